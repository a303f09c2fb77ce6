// The `database` program from the outside: its command line, its configuration failures with
// their texts and exit statuses, its start-up lines and its shut-down on a signal.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "server_harness.h"

namespace itest {
namespace {

// For regex_search, which checks how the text begins and needs no match for the rest.
const std::regex kLogPrefix(std::string("^") + testsupport::kLogStamp);

// The tests compare this with the whole of standard error, so each tab, space and line end in it
// counts, including the last newline.
std::string Usage() {
  return "Marvek project. Database. Version: 1.0\n"
         "Written by the Marvek team; released for study and experiment.\n"
         "\ndatabase.ini example:\n\ntcpPort      = 12345\ndir          = ../../datadir\n"
         "redoDir      = ../../datadir\ndatabaseName = test\ntrace        = off\n\n"
         "Usage:\n\tdatabase -c path/to/config.ini\n\n"
         "  -c string\n    \tpath to *.ini config file (default \"database.ini\")\n";
}

TEST(DatabaseCommandLine, HelpAndMalformedFlags) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Asking for help ends with 0 and prints the usage alone. A malformed flag ends with 2 and puts
  // one line about the flag in front of the same usage.
  const std::vector<Case> cases = {
      {{"-h"}, 0, Usage()},
      {{"--help"}, 0, Usage()},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + Usage()},
      {{"-c"}, 2, "flag needs an argument: -c\n" + Usage()},
      {{"---c=a"}, 2, "bad flag syntax: ---c=a\n" + Usage()},
  };
  // The directory holds no database.ini, so a run that went past its flags to the configuration
  // would end with 1 and fail each case.
  TempDir dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0]);
    Finished f = RunDatabase(k.args, dir.Path());
    EXPECT_EQ(f.exitCode, k.code);
    EXPECT_EQ(f.err, k.err);
    EXPECT_EQ(f.out, "");
  }
}

// The version and the source revision, on standard output, before any configuration is read.
TEST(DatabaseCommandLine, VersionNamesTheReleaseAndTheRevision) {
  TempDir dir;
  for (const std::string flag : {"-version", "--version"}) {
    SCOPED_TRACE(flag);
    Finished f = RunDatabase({flag}, dir.Path());
    EXPECT_EQ(f.exitCode, 0);
    EXPECT_EQ(f.err, "");
    // regex_match has to consume the whole output, so a second line or a missing newline fails.
    // The revision is twelve hex digits with an optional "-dirty", or the word "unknown".
    EXPECT_TRUE(std::regex_match(
        f.out, std::regex(R"(database 1\.0 \(revision ([0-9a-f]{12}(-dirty)?|unknown)\)\n)")))
        << f.out;
  }
}

TEST(DatabaseCommandLine, TheDefaultConfigFileIsDatabaseIni) {
  TempDir dir;
  // No arguments and an empty working directory: the name in the error text is then the program's
  // own default, looked up relative to the directory it runs in.
  Finished f = RunDatabase({}, dir.Path());
  EXPECT_EQ(f.exitCode, 1);
  EXPECT_TRUE(std::regex_search(f.err, kLogPrefix)) << f.err;
  EXPECT_NE(f.err.find("open database.ini: no such file or directory\n"), std::string::npos)
      << f.err;
}

// A configuration the server cannot run with ends it with status 1 and one dated line naming
// the key and the value, before any file is made, any port bound or anything announced.
TEST(DatabaseConfig, FailuresEndWithStatusOneAndTheirText) {
  struct Case {
    const char* name;
    std::string ini;
    std::string text;
  };
  // The common middle of the port messages. A case puts the key before it and the quoted value
  // after it: "'tcpPort" + port + "\"0\"" reads 'tcpPort' option must be a port number from 1 to
  // 65535 in config file, not "0".
  const std::string port = "' option must be a port number from 1 to 65535 in config file, not ";
  // DATA stands for the case's own data directory in both the configuration and the expected text.
  // A key below a section header doesn't count as the plain key, so tcpPort under [server] gives
  // the same message as no tcpPort at all. That case also puts dir and databaseName in the
  // section, so it relies on tcpPort being reported first.
  const std::vector<Case> cases = {
      {"no tcpPort", "dir = DATA\ndatabaseName = t\n",
       "'tcpPort' option is required in config file"},
      {"tcpPort not a number", "tcpPort = 12a\ndir = DATA\ndatabaseName = t\n",
       "'tcpPort" + port + "\"12a\""},
      {"tcpPort in a section", "[server]\ntcpPort = 1234\ndir = DATA\ndatabaseName = t\n",
       "'tcpPort' option is required in config file"},
      {"tcpPort 0", "tcpPort = 0\ndir = DATA\ndatabaseName = t\n", "'tcpPort" + port + "\"0\""},
      {"negative tcpPort", "tcpPort = -5\ndir = DATA\ndatabaseName = t\n",
       "'tcpPort" + port + "\"-5\""},
      {"tcpPort too big", "tcpPort = 70000\ndir = DATA\ndatabaseName = t\n",
       "'tcpPort" + port + "\"70000\""},
      {"no dir", "tcpPort = 1234\ndatabaseName = t\n", "'dir' option is required in config file"},
      {"no name", "tcpPort = 1234\ndir = DATA\n",
       "'databaseName' option is required in config file"},
      {"a name outside dir", "tcpPort = 1234\ndir = DATA\ndatabaseName = ../../x\n",
       "'databaseName' option must be a plain file name (no '/', not '.' or '..') in config "
       "file, not \"../../x\""},
      {"bad trace", "tcpPort = 1234\ndir = DATA\ndatabaseName = t\ntrace = loud\n",
       "'trace' option must be on or off in config file, not \"loud\""},
      {"bad rotateAfterBytes",
       "tcpPort = 1234\ndir = DATA\ndatabaseName = t\nrotateAfterBytes = 0\n",
       "'rotateAfterBytes' option must be a positive integer in config file, not \"0\""},
      {"bad listenAddress", "tcpPort = 1234\ndir = DATA\ndatabaseName = t\nlistenAddress = host\n",
       "'listenAddress' option must be an IPv4 or IPv6 address in config file, not \"host\""},
      {"bad httpPort", "tcpPort = 1234\ndir = DATA\ndatabaseName = t\nhttpPort = 0\n",
       "'httpPort' option must be a port number from 1 to 65535 other than tcpPort in config "
       "file, not \"0\""},
      {"httpPort on tcpPort", "tcpPort = 1234\ndir = DATA\ndatabaseName = t\nhttpPort = 1234\n",
       "'httpPort' option must be a port number from 1 to 65535 other than tcpPort in config "
       "file, not \"1234\""},
      {"bad requestLog", "tcpPort = 1234\ndir = DATA\ndatabaseName = t\nrequestLog = some\n",
       "'requestLog' option must be on or off in config file, not \"some\""},
      {"bad httpWrite", "tcpPort = 1234\ndir = DATA\ndatabaseName = t\nhttpWrite = yes\n",
       "'httpWrite' option must be on or off in config file, not \"yes\""},
      {"missing dir", "tcpPort = 1234\ndir = DATA/nope\ndatabaseName = t\n",
       "'dir' option must be a writable directory in config file, not \"DATA/nope\": no such "
       "file or directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new directory for each case, so files left by one can't hide or cause a difference in the
    // next.
    TempDir dir;
    const std::string data = dir.File("data");
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    // Replaces each DATA with the real path, searching from the start again after every
    // replacement. The loop ends only if the path itself has no upper-case DATA in it; the "data"
    // at its end doesn't match.
    const auto fill = [&](std::string text) {
      for (size_t p; (p = text.find("DATA")) != std::string::npos;) text.replace(p, 4, data);
      return text;
    };
    WriteFile(dir.File("db.ini"), fill(k.ini));
    // Taken after db.ini and the data directory exist, so a difference later can only come from
    // the program.
    const auto before = ListDir(dir.Path());
    Finished f = RunDatabase({"-c", dir.File("db.ini")}, dir.Path());
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_TRUE(
        std::regex_match(f.err, std::regex(std::string(testsupport::kLogStamp) + "[^\n]*\n")))
        << f.err;
    // The newline after the text makes the message the end of its line, so nothing may follow the
    // quoted value.
    EXPECT_NE(f.err.find(fill(k.text) + "\n"), std::string::npos) << f.err;
    EXPECT_EQ(f.out, "");
    // No file is touched before the options are known to be good.
    EXPECT_TRUE(ListDir(data).empty());
    EXPECT_EQ(ListDir(dir.Path()), before);
  }
}

TEST(DatabaseConfig, UnknownKeysAreWarnedAboutAndTheServerStarts) {
  Server::Config cfg;
  // One misspelt key at the top level and one key inside a section. The second is reported with
  // its section in front, as '[server] port'.
  cfg.extra = "rotateAfterByte = 100\n[server]\nport = 1\n";
  Server s(cfg);
  ASSERT_TRUE(s.Start()) << s.Err();
  EXPECT_EQ(s.Stop(), 0);
  // Read after the stop, when no more output can come. The match below covers all of standard
  // error, so it allows these two warnings in this order and nothing else.
  const std::string err = s.Err();
  EXPECT_TRUE(std::regex_match(
      err, std::regex(std::string(testsupport::kLogStamp) +
                      "warning: unknown option 'rotateAfterByte' in config file is ignored\n" +
                      testsupport::kLogStamp +
                      "warning: unknown option '\\[server\\] port' in config file is ignored\n")))
      << err;
  EXPECT_NE(s.Out().find("worker done\n"), std::string::npos);
}

TEST(DatabaseLifecycle, StartUpLinesAndAStopOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Server::Config cfg;
    // The quote shows two ways of printing the name: the announcement escapes it as "te\"st",
    // while the list of options gives it as it was configured, te"st.
    cfg.databaseName = "te\"st";
    Server s(cfg);
    ASSERT_TRUE(s.Start()) << s.Err();
    EXPECT_EQ(s.Stop(sig), 0);
    // The block below spans several lines and holds no stamps, so it is looked for in the result
    // of LogText. The raw output is used where the stamp itself is part of the check.
    const std::string out = testsupport::LogText(s.Out());
    const std::string block = "database \"te\\\"st\" started on port " + std::to_string(s.Port()) +
                              ".\nstarting options:\ntcpPort      = " + std::to_string(s.Port()) +
                              "\ndir          = " + s.DataDir() +
                              "\nredoDir      = " + s.DataDir() + "\ndatabaseName = te\"st\n\n";
    EXPECT_NE(out.find(block), std::string::npos) << out;
    EXPECT_NE(out.find("storage created\nworker created\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        s.Out(), std::regex(std::string(testsupport::kLogStamp) + "database started\n")));
    // "database stopped." is the last line, after the worker's. (The harness's readiness
    // probe may print its "client connected" late.)
    const size_t done = out.find("worker done\n");
    ASSERT_NE(done, std::string::npos);
    const std::string stopped = "\ndatabase stopped.\n";
    // Without this check a shorter output would make the unsigned subtraction below wrap round,
    // and substr would throw instead of giving a readable failure.
    ASSERT_GE(out.size(), stopped.size());
    EXPECT_EQ(out.substr(out.size() - stopped.size()), stopped);
    EXPECT_LT(done, out.size() - stopped.size());
    // The search goes on one character past the first hit, so it finds only a second "worker
    // done"; the worker may report its end once.
    EXPECT_EQ(out.find("worker done", done + 1), std::string::npos);
    EXPECT_EQ(s.Err(), "");
  }
}

TEST(DatabaseLifecycle, ACleanStopWritesTheLastBatchWhole) {
  Server s;
  ASSERT_TRUE(s.Start());
  {
    WireClient c(s.Port());
    ASSERT_TRUE(c.Send(AddMetric(1, 2, 0)));
    ASSERT_EQ(c.ReadStatus(), 0);
    // Appends that are still in flight when the signal comes.
    std::vector<Measure> ms;
    for (uint32_t i = 1; i <= 1000; ++i) ms.push_back({i, 1.0 * i});
    ASSERT_TRUE(c.Send(AppendMeasures(1, ms)));
    // Once the reply is here the append has been handled, so the size taken below already contains
    // it and later growth belongs to the stop.
    ASSERT_TRUE(c.Read(4).has_value());
  }
  const std::string wal = s.DataDir() + "/test.wal_0";
  const size_t before = ReadFile(wal).size();
  ASSERT_GT(before, 0u);
  EXPECT_EQ(s.Stop(), 0);
  // The final batch (nothing pending here) adds whole empty packets of 5 bytes.
  const size_t after = ReadFile(wal).size();
  EXPECT_GT(after, before);
  // Growth of 5 or 10 bytes passes; 7 would leave a remainder of 2, a sign of a packet cut short.
  EXPECT_EQ((after - before) % 5, 0u);
}

// The start is announced only for a port that was bound.
TEST(DatabaseLifecycle, APortInUseEndsTheProcessBeforeTheAnnouncement) {
  // This server holds its port for the whole test. The second process gets a directory of its own,
  // so the port is the only thing the two can clash over.
  Server first;
  ASSERT_TRUE(first.Start());
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("data").c_str(), 0755), 0);
  WriteFile(dir.File("db.ini"), "tcpPort = " + std::to_string(first.Port()) +
                                    "\ndir = " + dir.File("data") + "\ndatabaseName = t\n");
  Finished f = RunDatabase({"-c", dir.File("db.ini")}, dir.Path());
  EXPECT_EQ(f.exitCode, 1);
  const std::string p = std::to_string(first.Port());
  EXPECT_NE(
      f.err.find("net.Listen: listen tcp :" + p + ": bind: address already in use; port=" + p),
      std::string::npos)
      << f.err;
  // Standard output may have other start-up lines by now; only the announcement must be absent.
  EXPECT_EQ(f.out.find("started on port"), std::string::npos) << f.out;
  EXPECT_EQ(first.Stop(), 0);
}

TEST(DatabaseLifecycle, AnExistingDatabaseIsContinued) {
  Server s;
  ASSERT_TRUE(s.Start());
  {
    WireClient c(s.Port());
    ASSERT_TRUE(c.Send(AddMetric(3, 1, 0)));
    EXPECT_EQ(c.ReadStatus(), 0);
  }
  EXPECT_EQ(s.Stop(), 0);
  // Copied while the server is down, so it is the complete log of the first run and can serve as
  // the expected beginning of the later one.
  const std::string wal = ReadFile(s.DataDir() + "/test.wal_0");
  // The same Server object starts again on the same directory, so the second process finds the
  // files of the first.
  ASSERT_TRUE(s.Start()) << s.Err();
  {
    WireClient c(s.Port());
    ASSERT_TRUE(c.Send(AddMetric(3, 1, 0)));
    EXPECT_EQ(c.ReadStatus(), 2);  // the metric came back: a duplicate
  }
  EXPECT_EQ(s.Stop(), 0);
  // The log is continued, never rewritten.
  EXPECT_EQ(ReadFile(s.DataDir() + "/test.wal_0").substr(0, wal.size()), wal);
}

TEST(DatabaseLifecycle, RedoDirIsOnlyEchoed) {
  // Left unset, redoDir would be the data directory, so both cases set it: one to the empty
  // string, which leaves the option out, and one to a path that doesn't exist. The server has to
  // start and store a metric with either.
  for (std::string redo : {"", "/nonexistent/anywhere"}) {
    SCOPED_TRACE(redo);
    Server::Config cfg;
    cfg.redoDir = redo;
    Server s(cfg);
    ASSERT_TRUE(s.Start()) << s.Err();
    {
      WireClient c(s.Port());
      ASSERT_TRUE(c.Send(AddMetric(3, 1, 0)));
      EXPECT_EQ(c.ReadStatus(), 0);
    }
    EXPECT_EQ(s.Stop(), 0);
    EXPECT_NE(
        testsupport::LogText(s.Out()).find("\nredoDir      = " + redo + "\ndatabaseName = test\n"),
        std::string::npos)
        << s.Out();
    // Nothing may have been created at the configured path. The empty case has no path to look at,
    // so it looks at /nonexistent instead.
    EXPECT_EQ(ListDir(redo.empty() ? "/nonexistent" : redo).size(), 0u);
  }
}

// The configuration that scripts/serve runs with stays valid: it starts (or, when another
// server holds its port, gets as far as listening).
TEST(DatabaseLifecycle, TheShippedConfigurationStarts) {
  TempDir dir;
  // The shipped configuration names ./datadir, which is resolved against the working directory, so
  // it must exist here before the program starts.
  ASSERT_EQ(::mkdir(dir.File("datadir").c_str(), 0755), 0);
  const std::string ini = std::string(MARVEK_SOURCE_DIR) + "/config/database.ini";
  auto db = SpawnDatabase({"-c", ini}, dir.Path(), dir.File("out"), dir.File("err"));
  std::optional<int> code;
  // Waits for the start line or for the exit, whichever is first. Each WaitExit doubles as the
  // pause, so 2000 rounds of 10 ms give about 20 seconds.
  for (int i = 0; i < 2000 && !code; ++i) {
    if (ReadFile(dir.File("out")).find("database started") != std::string::npos) break;
    code = db->WaitExit(std::chrono::milliseconds(10));
  }
  // No exit code means the process is still running, whether or not the start line came. If it
  // didn't, the check of the announcement below fails.
  if (!code) {
    code = db->Stop(SIGTERM, std::chrono::seconds(30));
    EXPECT_EQ(code, 0);
  }
  const std::string out = testsupport::LogText(ReadFile(dir.File("out")));
  const size_t announced = out.find(
      "database \"test\" started on port 12345.\nstarting options:\n"
      "tcpPort      = 12345\ndir          = ./datadir\n");
  // Status 0 means this process had the port and was stopped by the test. Otherwise it must have
  // ended by itself with 1 because the port was taken.
  if (code == 0) {
    EXPECT_NE(announced, std::string::npos) << out;
  } else {
    // Another server holds the port: nothing was announced.
    EXPECT_EQ(code, 1);
    EXPECT_NE(ReadFile(dir.File("err")).find("address already in use"), std::string::npos);
    EXPECT_EQ(announced, std::string::npos) << out;
  }
  // A "tReport" line is printed only with the trace on, so this keeps the shipped configuration
  // from switching it on.
  EXPECT_EQ(out.find("tReport"), std::string::npos);
  // Holds for both outcomes, since the storage files are made before the port is bound.
  EXPECT_FALSE(ListDir(dir.File("datadir")).empty());
}

}  // namespace
}  // namespace itest
