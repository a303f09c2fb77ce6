#pragma once
// The marvek program: its command line (a command, its arguments and options, and the
// options every command takes), the help texts, and the commands themselves, each sending
// its requests over one client connection and printing what came back. Runs on the
// program's one task.

#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cluster.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/times.h"
#include "client/client.h"

namespace zolt::cli {

inline constexpr std::string_view DefaultAddress = ":12345";

// What the command line asks for.
struct Invocation {
  std::string Command;                        // "" when only the program's help is asked for
  std::vector<std::string> Args;              // the command's arguments, in order
  std::map<std::string, std::string> Values;  // its options with values, by name ("since")
  std::set<std::string> Flags;                // its options without values ("resume")
  std::vector<std::string> Words;             // the command line as given, for hints
  std::string Address{DefaultAddress};
  bool AddressGiven = false;  // -a was on the command line (MARVEK_ADDR is used otherwise)
  // A cluster instead of one server: its shards' addresses in shard order (--shards), or the
  // etcd endpoints its map is read from (--etcd, else MARVEK_ETCD) and its name (--cluster,
  // else MARVEK_CLUSTER, else "default").
  std::vector<std::string> Shards;
  std::string Etcd;
  std::string Cluster{DefaultCluster};
  bool ClusterGiven = false;
  client::Timeouts Timeouts{};  // --timeout SECONDS sets both; 0 waits for ever
  OutputFormat Format = OutputFormat::Table;
  Zone TimeZone = Zone::Local;
  bool UnixTimes = false;
  bool Quiet = false;    // -q, --quiet: no progress line
  bool Help = false;     // print the help of Command (of the program when it is "")
  bool Version = false;  // print the version and the source revision
};

// A command line that cannot be run: what is wrong, and the command it was meant for.
struct UsageError {
  std::string Message;
  std::string Command;
};

// Returns what args (the words after the program's name) ask for, or what is wrong with
// them. Options may come before or after the command and its arguments; "--" ends them.
// Arguments are not checked here beyond their number.
std::expected<Invocation, UsageError> ParseCommandLine(std::span<const std::string_view> args);

// Returns the help text of a command, or of the program for "".
std::string HelpText(std::string_view command);

// Runs the program on its command line: prints help to out (status 0), a usage error as one
// line to err (status 2; a malformed address is one, from -a or from the environment variable
// MARVEK_ADDR, the default address when -a is missing), or connects to the server (or opens the
// cluster that --shards or --etcd names, whose map must load), runs the command
// and prints its output to out and any failure as one line to err (status 1). in is what `append`
// reads when no file is named. A long command draws its progress line on err when console
// says err is a terminal (and --quiet is not given). Returns the exit status.
int Main(std::span<const std::string_view> args, std::FILE* in, std::FILE* out, std::FILE* err,
         const Console& console = SystemConsole());

}  // namespace zolt::cli
