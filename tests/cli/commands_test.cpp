// The command line: what it parses to, its help, and the usage errors that stop a command
// before anything is sent (these run against an address where nothing listens), and a list
// over a scripted server that breaks off.

#include "cli/commands.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <regex>
#include <tuple>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/pieces.h"
#include "scripted_server.h"
#include "support/process.h"

namespace zolt::cli {
namespace {

using client::testing::B;
using client::testing::Bytes;

std::expected<Invocation, UsageError> Parse(std::vector<std::string_view> args) {
  return ParseCommandLine(args);
}

TEST(MarvekCommandLine, Parses) {
  auto inv = Parse({"-a", "db:1", "list", "7", "--since", "2024-03-01", "--until=100", "--csv",
                    "--utc", "--unix"});
  ASSERT_TRUE(inv.has_value()) << inv.error().Message;
  EXPECT_EQ(inv->Command, "list");
  EXPECT_EQ(inv->Args, std::vector<std::string>{"7"});
  EXPECT_EQ(inv->Values,
            (std::map<std::string, std::string>{{"since", "2024-03-01"}, {"until", "100"}}));
  EXPECT_EQ(inv->Address, "db:1");
  EXPECT_EQ(inv->Format, OutputFormat::CSV);
  EXPECT_EQ(inv->TimeZone, Zone::UTC);
  EXPECT_TRUE(inv->UnixTimes);
  EXPECT_FALSE(inv->Help);

  inv = Parse({"current", "1", "--json", "2", "-a=:9", "3"});
  ASSERT_TRUE(inv.has_value()) << inv.error().Message;
  EXPECT_EQ(inv->Args, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(inv->Address, ":9");
  EXPECT_EQ(inv->Format, OutputFormat::JSON);
  EXPECT_EQ(inv->TimeZone, Zone::Local);
  EXPECT_FALSE(inv->UnixTimes);

  EXPECT_FALSE(inv->Quiet);
  EXPECT_TRUE(inv->Flags.empty());

  // The words are kept as given, for the command a message tells to run again.
  inv = Parse({"-q", "append", "7", "in.json", "--resume", "--format", "json"});
  ASSERT_TRUE(inv.has_value()) << inv.error().Message;
  EXPECT_TRUE(inv->Quiet);
  EXPECT_EQ(inv->Flags, std::set<std::string>{"resume"});
  EXPECT_EQ(inv->Values, (std::map<std::string, std::string>{{"format", "json"}}));
  EXPECT_EQ(inv->Words, (std::vector<std::string>{"-q", "append", "7", "in.json", "--resume",
                                                  "--format", "json"}));

  inv = Parse({"get", "5"});
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->Address, ":12345");
  EXPECT_EQ(inv->Format, OutputFormat::Table);

  // After "--" everything is an argument; "-" alone always is.
  inv = Parse({"append", "--", "5", "--csv"});
  ASSERT_TRUE(inv.has_value()) << inv.error().Message;
  EXPECT_EQ(inv->Args, (std::vector<std::string>{"5", "--csv"}));
  EXPECT_EQ(inv->Format, OutputFormat::Table);
  inv = Parse({"append", "5", "-"});
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->Args, (std::vector<std::string>{"5", "-"}));
}

TEST(MarvekCommandLine, HelpWherever) {
  const struct {
    std::vector<std::string_view> args;
    const char* command;
  } cases[] = {
      {{"--help"}, ""},
      {{"-h"}, ""},
      {{"help"}, ""},
      {{"help", "periods"}, "periods"},
      {{"periods", "--help"}, "periods"},
      {{"--help", "add"}, "add"},
      {{"add", "-h", "too", "many", "args", "here"}, "add"},
  };
  for (const auto& c : cases) {
    auto inv = Parse(c.args);
    ASSERT_TRUE(inv.has_value()) << c.args[0] << ": " << inv.error().Message;
    EXPECT_TRUE(inv->Help);
    EXPECT_EQ(inv->Command, c.command);
  }
}

TEST(MarvekCommandLine, Refused) {
  const struct {
    std::vector<std::string_view> args;
    const char* message;
  } cases[] = {
      {{}, "no command given"},
      {{"--csv"}, "no command given"},
      {{"lst", "5"}, "unknown command \"lst\""},
      {{"help", "lst"}, "unknown command \"lst\""},
      {{"get", "5", "--since", "1"}, "unknown option --since"},
      {{"get", "5", "-x"}, "unknown option -x"},
      {{"list", "5", "--since"}, "--since needs a value"},
      {{"get", "5", "-a"}, "-a needs host:port"},
      {{"get", "5", "-a", "12345"}, "address 12345: missing port in address"},
      {{"get", "5", "-a", ":99999"}, "address :99999: port 99999 is not a number from 1 to 65535"},
      {{"get", "5", "--timeout", "x"}, "--timeout needs a number of seconds"},
      {{"get", "5", "--timeout", "-1"}, "--timeout needs a number of seconds"},
      {{"get", "5", "--csv=yes"}, "--csv takes no value"},
      {{"get", "5", "--csv", "--json"}, "--csv and --json exclude each other"},
      {{"get", "5", "--resume"}, "unknown option --resume"},
      {{"append", "5", "--resume=yes"}, "--resume takes no value"},
      {{"append", "5", "--format"}, "--format needs a value"},
      {{"append", "5", "--quiet=1"}, "--quiet takes no value"},
      {{"get"}, "missing arguments; want get ID"},
      {{"get", "5", "6"}, "too many arguments; want get ID"},
      {{"add", "5", "instant"}, "missing arguments; want add ID cumulative|instant DIGITS"},
      {{"append", "5", "a", "b"}, "too many arguments; want append ID [FILE]"},
      {{"periods", "5"}, "missing arguments; want periods ID hour|day|month --from YYYY-MM-DD"},
      {{"current"}, "missing arguments; want current ID..."},
  };
  for (const auto& c : cases) {
    auto inv = Parse(c.args);
    ASSERT_FALSE(inv.has_value()) << c.message;
    EXPECT_EQ(inv.error().Message.rfind(c.message, 0), 0u) << inv.error().Message;
  }
}

// An address on this machine where nothing listens: a port bound and closed again.
std::string DeadAddress() {
  return "127.0.0.1:" + std::to_string(testsupport::FreePort());
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs Main with the words of line after "-a <dead address>" and stdin as its input.
// The console tells whether err is a terminal and gives the progress line's clock.
Outcome RunMain(std::vector<std::string> words, const std::string& stdinText = "",
                const Console& console = SystemConsole()) {
  static const std::string dead = DeadAddress();
  words.insert(words.begin(), {"-a", dead});
  const std::vector<std::string_view> args(words.begin(), words.end());
  char* outBuf = nullptr;
  char* errBuf = nullptr;
  size_t outLen = 0, errLen = 0;
  std::FILE* out = ::open_memstream(&outBuf, &outLen);
  std::FILE* err = ::open_memstream(&errBuf, &errLen);
  std::FILE* in = std::tmpfile();
  std::fputs(stdinText.c_str(), in);
  std::rewind(in);
  Outcome o;
  o.status = Main(args, in, out, err, console);
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  o.out.assign(outBuf, outLen);
  o.err.assign(errBuf, errLen);
  std::free(outBuf);
  std::free(errBuf);
  return o;
}

TEST(MarvekMain, BadArgumentsStopBeforeConnecting) {
  const struct {
    std::vector<std::string> words;
    const char* err;
  } cases[] = {
      {{"get", "x"},
       "marvek: get: bad metric ID \"x\": want a number from 0 to 4294967295 (see \"marvek get "
       "--help\")\n"},
      {{"get", "4294967296"}, "marvek: get: bad metric ID \"4294967296\""},
      {{"get", "-1"}, "marvek: get: unknown option -1"},
      {{"add", "5", "counter", "2"},
       "marvek: add: bad metric type \"counter\": want cumulative or instant"},
      {{"add", "5", "instant", "256"}, "marvek: add: bad DIGITS \"256\": want a number of "},
      {{"add", "5", "instant", "two"}, "marvek: add: bad DIGITS \"two\""},
      {{"list", "5", "--until", "yesterday"}, "marvek: list: --until: bad time \"yesterday\""},
      {{"periods", "5", "week", "--from", "2024-03-01", "--to", "2024-03-02"},
       "marvek: periods: bad grouping \"week\": want hour, day or month"},
      {{"periods", "5", "day", "--to", "2024-03-02"},
       "marvek: periods: --from YYYY-MM-DD is required"},
      {{"periods", "5", "day", "--from", "2024-03-01"},
       "marvek: periods: --to YYYY-MM-DD is required"},
      {{"periods", "5", "day", "--from", "2024-03-01T10:00", "--to", "2024-03-02"},
       "marvek: periods: --from: bad date \"2024-03-01T10:00\": want YYYY-MM-DD"},
      {{"periods", "5", "day", "--from", "2024-03-01", "--to", "2024-03-02", "--first-hour", "24"},
       "marvek: periods: --first-hour: bad hour \"24\": want 0 to 23"},
      {{"periods", "5", "day", "--from", "2024-03-01", "--to", "2024-03-02", "--agg", "min,med"},
       "marvek: periods: --agg: bad aggregate \"med\": want min, max or avg"},
      {{"periods", "5", "day", "--from", "2024-03-01", "--to", "2024-03-02", "--agg", ""},
       "marvek: periods: --agg: bad aggregate \"\""},
      {{"current", "1", "two"}, "marvek: current: bad metric ID \"two\""},
      {{"frobnicate"}, "marvek: unknown command \"frobnicate\" (see \"marvek --help\")\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = RunMain(c.words);
    EXPECT_EQ(o.status, 2) << c.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
  }
}

TEST(MarvekMain, FailuresAreOneLineWithStatusOne) {
  Outcome o = RunMain({"get", "5"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("marvek: get 5: dial tcp ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("Connection refused\n"), std::string::npos) << o.err;

  // The input is read and checked whole before the server is asked anything.
  o = RunMain({"append", "5"}, "100,1\n200,2\n300,\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "marvek: append 5: line 3: bad value \"\": want a number\n");
  o = RunMain({"append", "5"}, "100,1\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("dial tcp"), std::string::npos) << o.err;
}

// On a terminal, a long append draws its progress line while it reads, and clears it before
// the failure line; on anything else, or with --quiet or -q, nothing is drawn.
TEST(MarvekMain, ProgressOnlyOnATerminalAndNotWhenQuiet) {
  std::string in;
  for (int i = 1; i <= 5000; ++i) in += std::to_string(i) + ",1\n";
  ProgressClock::time_point t{};
  bool terminal = true;
  const Console console{.IsTerminal = [&](std::FILE*) { return terminal; },
                        .Now =
                            [&] {
                              t += std::chrono::seconds(1);
                              return t;
                            }};
  const std::string failure = "marvek: append 5: dial tcp ";

  Outcome o = RunMain({"append", "5"}, in, console);
  EXPECT_EQ(o.status, 1);
  // Drawn every 1024 measures read, a second apart on this clock, with the part of the input
  // read; cleared before the failure line.
  EXPECT_EQ(o.err,
            "\r1024 measures, 1024/s, 17%, 0:05 left\r2048 measures, 1024/s, 39%, 0:03 left"
            "\r3072 measures, 1024/s, 60%, 0:02 left\r4096 measures, 1024/s, 81%, 0:01 left\r" +
                std::string(37, ' ') + "\r" + o.err.substr(o.err.find(failure)));
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;

  for (const char* quiet : {"--quiet", "-q"}) {
    o = RunMain({"append", "5", quiet}, in, console);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind(failure, 0), 0u) << quiet << ": " << o.err;
  }
  terminal = false;
  o = RunMain({"append", "5"}, in, console);
  EXPECT_EQ(o.err.rfind(failure, 0), 0u) << o.err;
}

TEST(MarvekMain, HelpGoesToStandardOutput) {
  Outcome o = RunMain({"periods", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.rfind("Usage: marvek [options] periods ID hour|day|month --from YYYY-MM-DD "
                        "--to YYYY-MM-DD [--first-hour H] [--agg min,max,avg]\n",
                        0),
            0u)
      << o.out;
  EXPECT_NE(o.out.find("  -a host:port  server address"), std::string::npos);

  o = RunMain({"help"});
  EXPECT_EQ(o.status, 0);
  for (const char* c :
       {"add", "get", "delete", "delete-measures", "append", "list", "periods", "current"})
    EXPECT_NE(o.out.find(std::string("\n  ") + c + " "), std::string::npos) << c;
  EXPECT_NE(o.out.find("Exit status: 0 on success, 1 "), std::string::npos);
}

// MARVEK_ADDR is the address when -a is missing; a malformed one is a usage error.
TEST(MarvekMain, TheAddressFromTheEnvironment) {
  const std::string dead = DeadAddress();
  const auto run = [](std::vector<std::string> words) {
    const std::vector<std::string_view> args(words.begin(), words.end());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = Main(args, stdin, out, err);
    std::rewind(err);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), err));
    std::fclose(out);
    std::fclose(err);
    return std::pair(status, text);
  };
  ::setenv("MARVEK_ADDR", dead.c_str(), 1);
  auto [status, err] = run({"get", "5"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("dial tcp " + dead + ": connect:"), std::string::npos) << err;
  ::setenv("MARVEK_ADDR", "12345", 1);
  std::tie(status, err) = run({"get", "5"});
  EXPECT_EQ(status, 2);
  EXPECT_NE(err.find("MARVEK_ADDR: address 12345: missing port"), std::string::npos) << err;
  // -a wins over the environment.
  std::tie(status, err) = run({"-a", dead, "get", "5"});
  EXPECT_EQ(status, 1);
  ::unsetenv("MARVEK_ADDR");
}

// --version alone, or before or after a command, prints one line and connects nowhere.
TEST(MarvekMain, VersionNamesTheReleaseAndTheRevision) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"-version"}, {"list", "--version"}}) {
    Outcome o = RunMain(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(
        std::regex_match(o.out, std::regex("marvek 1\\.0 \\(revision [0-9a-f]{12}(-dirty)?\\)\n|"
                                           "marvek 1\\.0 \\(revision unknown\\)\n")))
        << o.out;
  }
  EXPECT_EQ(RunMain({"--version=x"}).status, 2);
}

using client::testing::B;
using client::testing::Bytes;

// Instant measures newest first from newest, one a second, valued 1.5.
B& Measures(B& b, uint32_t newest, size_t count) {
  b.u8(255).u32(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) b.u32(newest - static_cast<uint32_t>(i)).f64(1.5);
  return b;
}

// The first piece holds too much and is dropped, its oldest quarter comes whole and is printed,
// and the connection breaks inside the next piece: the printed rows stay, a JSON array stays
// open, and the failure says how many rows came.
TEST(MarvekOverScriptedServer, ACutAnswerKeepsThePrintedRows) {
  const uint32_t newest = 1000000;
  B tooMany;
  Measures(tooMany, newest, PieceOptions{}.FirstCap + 1).u8(254);
  B older;
  Measures(older, 300, 3).u8(254);
  B cut;
  Measures(cut, 900000, 4);
  cut.b.resize(cut.b.size() - 20);
  const struct {
    const char* format;
    const char* out;
  } cases[] = {
      {"--csv", "time,value\n298,1.5\n299,1.5\n300,1.5\n"},
      {"--json",
       "[\n  {\"time\": 298, \"value\": 1.5},\n  {\"time\": 299, \"value\": 1.5},\n"
       "  {\"time\": 300, \"value\": 1.5}\n"},
      {"--unix", "time  value\n 298    1.5\n 299    1.5\n 300    1.5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    client::testing::ScriptedServer srv({
        {.requestSize = 5, .reply = B().u8(251).u32(7).u8(Instant).u8(1)},
        {.requestSize = 7, .reply = B().u8(255).u32(1).u32(7).u32(newest).f64(1.5).u8(254)},
        {.requestSize = 13, .reply = tooMany},
        {.requestSize = 13, .reply = older, .nextConnection = true},
        {.requestSize = 13, .reply = cut, .closeAfter = true},
    });
    // The later -a is the one taken.
    const Outcome o = RunMain({"-a", srv.Address(), "--unix", c.format, "list", "7"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "marvek: list 7: answer cut short after 3 rows: EOF\n");
    const auto requests = srv.Requests();
    ASSERT_GE(requests.size(), 5u);
    // The oldest quarter of the dropped piece, then the rest up to the newest measure.
    EXPECT_EQ(requests[3], Bytes(B().u8(3).u32(7).u32(0).u32((newest + 1) / 4)));
    EXPECT_EQ(requests[4], Bytes(B().u8(3).u32(7).u32((newest + 1) / 4).u32(newest + 1)));
  }
}

}  // namespace
}  // namespace zolt::cli
