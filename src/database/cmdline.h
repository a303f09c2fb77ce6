#pragma once
// The command line of the `database` program: -c names the INI file; -check DIR (with
// -name NAME to choose among several databases) checks a database directory instead of
// serving it; -recover-from N starts from generation N, past a damaged newer snapshot or log;
// -version (or --version) prints the version and the source revision. Used by the program
// entry only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::database {

struct CommandLine {
  std::string ConfigPath = "database.ini";
  std::string CheckDir;      // -check: check this directory and exit; empty to serve
  std::string Name;          // -name: the database to check; empty to find it from the files
  int64_t RecoverFrom = -1;  // -recover-from: the generation to start from; -1 for none
};

// The usage text: title, credit, an INI example, the synopsis with `programName`, the flags.
std::string UsageText(std::string_view programName);

// What parsing the arguments (program name excluded) gave: the flags, or a request for help
// or for the version, or the parser's error line.
struct ParseOutcome {
  enum Kind { Ok, Help, Version, Error } kind = Ok;
  CommandLine flags;
  std::string error;  // without a line end
};
ParseOutcome ParseArgs(const std::vector<std::string>& args);

// Parses argv; on a request for help prints the usage to standard error and exits with 0, on
// one for the version prints "database <version> (revision <revision>)" to standard output and
// exits with 0, on a malformed command line prints the error line and the usage there and exits
// with 2.
CommandLine ParseCommandLine(int argc, char** argv);

}  // namespace zolt::database
