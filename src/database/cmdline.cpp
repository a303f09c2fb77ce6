/*
 * Turns the program's arguments into flags, or ends the process. ParseArgs only reports what it
 * found, with no output and no exit, and ParseCommandLine acts on that report: it returns the
 * flags, or prints and exits with 0 for help and version and with 2 for an error.
 */
#include "database/cmdline.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "version/version.h"

namespace zolt::database {

std::string UsageText(std::string_view programName) {
  std::string s;
  s += "Marvek project. Database. Version: 1.0\n";
  s += "Written by the Marvek team; released for study and experiment.\n";
  s += "\ndatabase.ini example:\n\ntcpPort      = 12345\ndir          = ../../datadir\n"
       "redoDir      = ../../datadir\ndatabaseName = test\ntrace        = off\n\n";
  s += fmt::format("Usage:\n\t{} -c path/to/config.ini\n\n", programName);
  s += "  -c string\n    \tpath to *.ini config file (default \"database.ini\")\n";
  return s;
}

// Reads left to right and returns at the first help, version or error, so "-h -bogus" asks for
// help while "-bogus -h" is an error. When a flag is repeated, the last value wins.
ParseOutcome ParseArgs(const std::vector<std::string>& args) {
  ParseOutcome out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag argument ends the flags
    // One dash and two mean the same: "-check" and "--check" both leave the name "check".
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the flags
    }
    std::string name = a.substr(dashes);
    // Catches "---c", whose name would be "-c", and "-=x", which has no name before the '='.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.kind = ParseOutcome::Error;
      out.error = "bad flag syntax: " + a;
      return out;
    }
    bool hasValue = false;
    std::string value;
    // Splits at the first '=', so "-c=a=b" gives the value "a=b". With "-c=" the value is empty
    // but counts as given, so the next argument is not consumed.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      out.kind = ParseOutcome::Help;
      return out;
    }
    if (name == "version" && !hasValue) {
      out.kind = ParseOutcome::Version;
      return out;
    }
    if (name != "c" && name != "check" && name != "name" && name != "recover-from") {
      out.kind = ParseOutcome::Error;
      out.error = "flag provided but not defined: -" + name;
      return out;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        out.kind = ParseOutcome::Error;
        out.error = "flag needs an argument: -" + name;
        return out;
      }
      // Takes the next argument whatever it looks like: "-c -h" sets the path to "-h". Advancing i
      // keeps the loop from reading the value again as a flag.
      value = args[++i];
    }
    if (name == "c") {
      out.flags.ConfigPath = value;
    } else if (name == "recover-from") {
      int64_t n = -1;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars stops at the first character it cannot use, so the end test is what refuses
      // "12x"; ec covers overflow and text without digits, and n < 0 refuses "-5".
      if (ec != std::errc() || end != value.data() + value.size() || n < 0) {
        out.kind = ParseOutcome::Error;
        out.error = fmt::format(
            "invalid value \"{}\" for flag -recover-from: a generation number "
            "(0 or more)",
            value);
        return out;
      }
      out.flags.RecoverFrom = n;
    } else if (name == "check")
      out.flags.CheckDir = value;
    else
      out.flags.Name = value;
  }
  // Flags that depend on each other are compared only after the loop, so their order on the
  // command line does not matter.
  if (out.flags.RecoverFrom >= 0 && !out.flags.CheckDir.empty()) {
    out.kind = ParseOutcome::Error;
    out.error = "flags -check and -recover-from exclude each other";
  }
  if (!out.flags.Name.empty() && out.flags.CheckDir.empty()) {
    out.kind = ParseOutcome::Error;
    out.error = "flag -name needs -check";
  }
  return out;
}

CommandLine ParseCommandLine(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string program = argc > 0 ? argv[0] : "database";
  ParseOutcome p = ParseArgs(args);
  if (p.kind == ParseOutcome::Help) {
    const std::string u = UsageText(program);
    std::fwrite(u.data(), 1, u.size(), stderr);
    std::exit(0);
  }
  if (p.kind == ParseOutcome::Version) {
    log::Line(log::Level::Info, version::Line("database"));
    std::exit(0);
  }
  if (p.kind == ParseOutcome::Error) {
    log::Line(log::Level::Error, p.error, stderr);
    const std::string u = UsageText(program);
    std::fwrite(u.data(), 1, u.size(), stderr);
    std::exit(2);
  }
  return p.flags;
}

}  // namespace zolt::database
