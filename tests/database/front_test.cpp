// The server front's pure helpers: configuration parsing, the command line, the quoting of
// the database name and the sizes of requests that the event front reads them by.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

#include "database/cmdline.h"
#include "database/config.h"
#include "database/front.h"
#include "database/helpers.h"
#include "support/wire_format.h"

namespace zolt::database {
namespace {

// Runs the helpers over tables of input and expected result, and the configuration loader over
// real files. ConfigTest gives a test its own temporary directory; Load puts the directory's path
// in place of DIR, writes the text and hands it to loadConfig, and validBut supplies the required
// lines a case does not give itself. The request size tests draw on everyKind, which pairs encoded
// requests with the length of the prefix that settles their size. Many refusals are compared as
// whole messages, so a change of wording in the loader has to be made in these tables too.
TEST(Quote, EscapesQuotesBackslashesAndNonPrintables) {
  // The expected texts are escaped once more for C++: the five characters a"b\c become nine, two
  // of them the outer quotes and two the added backslashes. Inputs with a zero byte need the
  // constructor with a length, since a plain literal would end at the zero.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"test", "\"test\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"d\xc3\xa9j\xc3\xa0", "\"d\xc3\xa9j\xc3\xa0\""},  // printable UTF-8 stays
      {"\xc2\x85", "\"\\u0085\""},                       // a C1 control
      {"\xff", "\"\\xff\""},                             // not UTF-8
      {"\xc3", "\"\\xc3\""},                             // cut short
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(CommandLine, FlagForms) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string path;  // or the error
  };
  // Rows that parse and start with -check must keep the order -check, directory, -name, name, and
  // the row with -recover-from must have that flag third, because the loop below takes its
  // expectations from these positions.
  const std::vector<Case> cases = {
      {{}, ParseOutcome::Ok, "database.ini"},
      {{"-c", "a.ini"}, ParseOutcome::Ok, "a.ini"},
      {{"-c=a.ini"}, ParseOutcome::Ok, "a.ini"},
      {{"--c", "a.ini"}, ParseOutcome::Ok, "a.ini"},
      {{"-c="}, ParseOutcome::Ok, ""},
      {{"-c", "a", "-c", "b"}, ParseOutcome::Ok, "b"},
      {{"stray", "-c", "a"}, ParseOutcome::Ok, "database.ini"},  // flags end at a non-flag
      {{"--", "-c", "a"}, ParseOutcome::Ok, "database.ini"},
      {{"-c", "-x"}, ParseOutcome::Ok, "-x"},  // the argument is taken as it is
      {{"-help"}, ParseOutcome::Help, ""},
      {{"-version"}, ParseOutcome::Version, ""},
      {{"--version", "-x"}, ParseOutcome::Version, ""},
      {{"-version=1"}, ParseOutcome::Error, "flag provided but not defined: -version"},
      {{"-x"}, ParseOutcome::Error, "flag provided but not defined: -x"},
      {{"-cc"}, ParseOutcome::Error, "flag provided but not defined: -cc"},
      {{"-c"}, ParseOutcome::Error, "flag needs an argument: -c"},
      {{"-=c"}, ParseOutcome::Error, "bad flag syntax: -=c"},
      {{"-check", "d", "-name", "n"}, ParseOutcome::Ok, "database.ini"},
      {{"-c", "a.ini", "-recover-from", "3"}, ParseOutcome::Ok, "a.ini"},
      {{"-name", "n"}, ParseOutcome::Error, "flag -name needs -check"},
      {{"-check"}, ParseOutcome::Error, "flag needs an argument: -check"},
      {{"-recover-from", "x"},
       ParseOutcome::Error,
       "invalid value \"x\" for flag -recover-from: a generation number (0 or more)"},
      {{"-recover-from=-1"},
       ParseOutcome::Error,
       "invalid value \"-1\" for flag -recover-from: a generation number (0 or more)"},
      {{"-check", "d", "-recover-from", "2"},
       ParseOutcome::Error,
       "flags -check and -recover-from exclude each other"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.args));
    // The arguments come without the program name. A name in front would be a non-flag and end the
    // flags at once, as the row with "stray" shows.
    ParseOutcome p = ParseArgs(k.args);
    EXPECT_EQ(p.kind, k.kind);
    // For Help and Version neither branch below runs, so their rows check the kind alone and leave
    // the path empty.
    if (k.kind == ParseOutcome::Ok) {
      EXPECT_EQ(p.flags.ConfigPath, k.path);
      // The size is tested first because the first row has no arguments to index. Error rows such
      // as a lone -check do not get here, so reading args[3] below relies on a parsed -check row
      // having four arguments.
      const bool checks = k.args.size() > 1 && k.args[0] == "-check";
      EXPECT_EQ(p.flags.CheckDir, checks ? k.args[1] : "");
      EXPECT_EQ(p.flags.Name, checks ? k.args[3] : "");
      const bool recovers = k.args.size() == 4 && k.args[2] == "-recover-from";
      // The 3 is the number written in the one row that recovers; -1 is what the field holds when
      // the flag is not given.
      EXPECT_EQ(p.flags.RecoverFrom, recovers ? 3 : -1);
    }
    if (k.kind == ParseOutcome::Error) {
      EXPECT_EQ(p.error, k.path);
    }
  }
}

// A configuration file in a directory of its own, which also holds the data directory "d"
// that the texts below name as DIR.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    // mkdtemp writes the name it chose over the six X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/front_test_XXXXXX";
    root = ::mkdtemp(tmpl);
    // The data directory lies beside the configuration file, not around it, so files a test puts
    // in one do not meet the other.
    dir = root + "/d";
    ::mkdir(dir.c_str(), 0755);
    path = root + "/db.ini";
  }
  // Runs after failed tests as well, since a failed ASSERT merely returns from the test body, and
  // takes along whatever the test wrote below root.
  ~ConfigTest() override { std::filesystem::remove_all(root); }

  // Writes text, with DIR standing for the data directory, and loads it.
  bin::Result<Config> Load(std::string text) {
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // loader on the next line reads the whole text. Opening truncates the file, which lets one
    // test call Load again and again without remains of the text before.
    std::ofstream(path) << withDir(text);
    return loadConfig(path);
  }
  // Used on configuration texts and on expected messages alike, so that both name the same real
  // path.
  std::string withDir(std::string text) const {
    for (size_t p; (p = text.find("DIR")) != std::string::npos;) text.replace(p, 3, dir);
    return text;
  }
  // The lines that make a valid configuration but for the one key given.
  std::string validBut(const std::string& key, const std::string& line) const {
    std::string text;
    // The space added to the key makes the comparison cover the whole key, and rfind from position
    // 0 looks at the start of the line alone. With "dir" the second line is dropped and the other
    // two stay. With an optional key, or an empty one, no line matches and the three stay.
    for (const char* k : {"tcpPort = 12345\n", "dir = DIR\n", "databaseName = test\n"})
      if (std::string(k).rfind(key + " ", 0) != 0) text += k;
    return text + line;
  }

  // root holds everything the test writes, dir is root with "/d" and path is root with "/db.ini".
  std::string root, dir, path;
};

TEST_F(ConfigTest, TopLevelKeys) {
  // Covers a comment on its own line and one after a value, neither of which may end up in the
  // value. The relative redoDir is expected back as written, not joined to dir.
  auto c = Load(
      "; a comment\ntcpPort = 12345 ; inline comment\ndir = DIR\nredoDir = ./r\n"
      "databaseName = test\ntrace = On\n");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->TcpPort, 12345);
  EXPECT_EQ(c->Dir, dir);
  EXPECT_EQ(c->REDODir, "./r");
  EXPECT_EQ(c->DatabaseName, "test");
  EXPECT_TRUE(c->Trace);
  // The text sets neither this key nor the next, so these are the defaults: 2^30 bytes and one
  // generation.
  EXPECT_EQ(c->RotateAfterBytes, 1073741824);
  EXPECT_EQ(c->KeepGenerations, 1);
  EXPECT_TRUE(c->Warnings.empty());
  // The listing has these four options alone: trace is on here and still does not appear. The
  // names are padded to the longest, databaseName, so the equals signs line up.
  EXPECT_EQ(c->String(), "starting options:\ntcpPort      = 12345\ndir          = " + dir +
                             "\nredoDir      = ./r\ndatabaseName = test\n");

  // No spaces around the equals signs, and without the optional keys: redoDir comes back empty and
  // trace is off.
  auto bare = Load("tcpPort=7\ndir=DIR\ndatabaseName=x\n");
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  EXPECT_EQ(bare->REDODir, "");
  EXPECT_FALSE(bare->Trace);

  EXPECT_FALSE(bare->HttpWrite);

  auto keep = Load("tcpPort=7\ndir=DIR\ndatabaseName=x\nkeepGenerations = 3\nhttpWrite = On\n");
  ASSERT_TRUE(keep.has_value()) << keep.error().Text();
  EXPECT_EQ(keep->KeepGenerations, 3);
  EXPECT_TRUE(keep->HttpWrite);
  EXPECT_TRUE(keep->Warnings.empty());

  // The event front: a few event tasks by default, none (a task per client) when asked.
  EXPECT_GE(bare->EventThreads, 1);
  // The default is held to a range from 1 to 4 rather than to one number, so the test does not
  // depend on a single fixed value.
  EXPECT_LE(bare->EventThreads, 4);
  EXPECT_EQ(bare->BlockingThreads, 16);
  auto front = Load("tcpPort=7\ndir=DIR\ndatabaseName=x\neventThreads=0\nblockingThreads=3\n");
  ASSERT_TRUE(front.has_value()) << front.error().Text();
  EXPECT_EQ(front->EventThreads, 0);
  EXPECT_EQ(front->BlockingThreads, 3);
  EXPECT_TRUE(front->Warnings.empty());
}

// Every value the server accepts for each checked key, and the boundaries around them.
TEST_F(ConfigTest, AcceptedValues) {
  struct Case {
    std::string key, value;
  };
  // The rows sit at the edges of the ranges: 65535 is the last port and 9223372036854775807 is
  // 2^63 - 1, the largest signed 64-bit number. A plus sign before a number is accepted, and "..."
  // is a plain file name although "." and ".." are refused.
  const std::vector<Case> cases = {
      {"tcpPort", "1"},
      {"tcpPort", "65535"},
      {"tcpPort", "+80"},
      {"dir", "DIR"},
      {"dir", "DIR/"},
      {"dir", "DIR/../d"},
      {"databaseName", "t"},
      {"databaseName", "te\"st"},
      {"databaseName", "..."},
      {"databaseName", ".hid"},
      {"databaseName", "a.b"},
      {"trace", "off"},
      {"trace", "ON"},
      {"rotateAfterBytes", "1"},
      {"rotateAfterBytes", "9223372036854775807"},
      {"keepGenerations", "1"},
      {"keepGenerations", "30"},
      {"eventThreads", "0"},
      {"eventThreads", "256"},
      {"blockingThreads", "1"},
      {"blockingThreads", "1024"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key + " = " + k.value);
    // validBut leaves out its own line for a required key, so the key under test stands in the
    // file once, with the value of this row.
    auto c = Load(validBut(k.key, k.key + " = " + k.value + "\n"));
    // gtest evaluates the streamed text when the expectation fails and not before, so error() is
    // not asked of a result that holds a configuration.
    EXPECT_TRUE(c.has_value()) << c.error().Text();
  }
}

// Each refused value names its key and the value as written; a missing key names the key.
TEST_F(ConfigTest, RefusedValuesNameTheKeyAndTheValue) {
  struct Case {
    std::string key;
    std::optional<std::string> value;  // nullopt: the line is left out
    std::string text;                  // DIR stands for the data directory
  };
  // These are the middles of messages, starting at the quote that closes the key: "'tcpPort" +
  // port + "\"0\"" gives the whole text for the value 0.
  const std::string port = "' option must be a port number from 1 to 65535 in config file, not ";
  const std::string name =
      "' option must be a plain file name (no '/', not '.' or '..') in config file, not ";
  // A number out of range, one too large for 64 bits and a word that is no number share one
  // message per key. An empty value differs by key: for tcpPort it is a bad port number, for dir
  // and databaseName it counts as a missing option.
  const std::vector<Case> cases = {
      {"tcpPort", std::nullopt, "'tcpPort' option is required in config file"},
      {"tcpPort", "0", "'tcpPort" + port + "\"0\""},
      {"tcpPort", "-5", "'tcpPort" + port + "\"-5\""},
      {"tcpPort", "65536", "'tcpPort" + port + "\"65536\""},
      {"tcpPort", "70000", "'tcpPort" + port + "\"70000\""},
      {"tcpPort", "12a", "'tcpPort" + port + "\"12a\""},
      {"tcpPort", "0x10", "'tcpPort" + port + "\"0x10\""},
      {"tcpPort", "1.5", "'tcpPort" + port + "\"1.5\""},
      {"tcpPort", "99999999999999999999", "'tcpPort" + port + "\"99999999999999999999\""},
      {"tcpPort", "", "'tcpPort" + port + "\"\""},
      {"dir", std::nullopt, "'dir' option is required in config file"},
      {"dir", "", "'dir' option is required in config file"},
      {"dir", "DIR/nope",
       "'dir' option must be a writable directory in config file, not \"DIR/nope\": no such "
       "file or directory"},
      {"dir", "DIR/f",
       "'dir' option must be a writable directory in config file, not \"DIR/f\": not a "
       "directory"},
      {"databaseName", std::nullopt, "'databaseName' option is required in config file"},
      {"databaseName", "", "'databaseName' option is required in config file"},
      {"databaseName", "../../x", "'databaseName" + name + "\"../../x\""},
      {"databaseName", "a/b", "'databaseName" + name + "\"a/b\""},
      {"databaseName", "/abs", "'databaseName" + name + "\"/abs\""},
      {"databaseName", ".", "'databaseName" + name + "\".\""},
      {"databaseName", "..", "'databaseName" + name + "\"..\""},
      {"trace", "yes", "'trace' option must be on or off in config file, not \"yes\""},
      {"rotateAfterBytes", "0",
       "'rotateAfterBytes' option must be a positive integer in config file, not \"0\""},
      {"rotateAfterBytes", "-1",
       "'rotateAfterBytes' option must be a positive integer in config file, not \"-1\""},
      {"rotateAfterBytes", "1k",
       "'rotateAfterBytes' option must be a positive integer in config file, not \"1k\""},
      {"keepGenerations", "0",
       "'keepGenerations' option must be an integer of at least 1 in config file, not \"0\""},
      {"keepGenerations", "-2",
       "'keepGenerations' option must be an integer of at least 1 in config file, not \"-2\""},
      {"keepGenerations", "two",
       "'keepGenerations' option must be an integer of at least 1 in config file, not \"two\""},
      {"eventThreads", "-1",
       "'eventThreads' option must be an integer from 0 to 256 in config file, not \"-1\""},
      {"eventThreads", "257",
       "'eventThreads' option must be an integer from 0 to 256 in config file, not \"257\""},
      {"blockingThreads", "0",
       "'blockingThreads' option must be an integer from 1 to 1024 in config file, not \"0\""},
      {"blockingThreads", "1025",
       "'blockingThreads' option must be an integer from 1 to 1024 in config file, not "
       "\"1025\""},
  };
  // The row for DIR/f needs a regular file to exist there before the loop; without it the loader
  // would meet a missing path and not something that is no directory.
  std::ofstream(dir + "/f") << "";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key + " = " + k.value.value_or("(missing)"));
    // A row without a value adds no line at all, while one with an empty value adds "key = " with
    // nothing after it, so the two cases reach the loader as different files.
    auto c = Load(validBut(k.key, k.value ? k.key + " = " + *k.value + "\n" : ""));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), withDir(k.text));
  }
}

// The cluster identity and the replication keys: what a primary and a follower read, and
// the combinations that cannot run.
TEST_F(ConfigTest, ReplicationKeys) {
  // base uses tcpPort 7, which the first refused row below relies on.
  const std::string base = "tcpPort = 7\ndir = DIR\ndatabaseName = t\n";
  const std::string id = "cluster = north-1\nshard = 0\nreplicationKeyFile = /k\n";
  // SYNC is in capitals to show that the mode is matched in any case.
  auto primary = Load(base + id + "replicationPort = 9\nackMode = SYNC\nsyncTimeout = 750\n");
  ASSERT_TRUE(primary.has_value()) << primary.error().Text();
  EXPECT_EQ(primary->Cluster.Name, "north-1");
  EXPECT_EQ(primary->Cluster.Shard, 0);
  EXPECT_EQ(primary->ReplicationPort, 9);
  EXPECT_EQ(primary->ReplicationKeyFile, "/k");
  EXPECT_TRUE(primary->SyncAck);
  EXPECT_EQ(primary->SyncTimeoutMs, 750);
  EXPECT_TRUE(primary->Warnings.empty());
  // A follower gives neither ackMode nor syncTimeout, so the checks below see the defaults: no
  // synchronous acknowledgement and 2000 milliseconds.
  auto follower = Load(base + id + "follow = [::1]:9\n");
  ASSERT_TRUE(follower.has_value()) << follower.error().Text();
  EXPECT_EQ(follower->Follow, "[::1]:9");
  EXPECT_FALSE(follower->SyncAck);
  EXPECT_EQ(follower->SyncTimeoutMs, 2000);
  auto alone = Load(base + "cluster = c\nshard = 12\n");  // the identity without replication
  ASSERT_TRUE(alone.has_value()) << alone.error().Text();
  EXPECT_EQ(alone->Cluster.Shard, 12);

  struct Case {
    std::string lines;
    std::string text;
  };
  // Port 7 is in range but is already the tcpPort of base, so it is refused like port 0. The rows
  // that leave out id give just some of its lines, so that the one missing is what the message
  // names.
  const Case cases[] = {
      {"replicationPort = 7\n" + id, "'replicationPort' option must be a port number"},
      {"replicationPort = 0\n" + id, "'replicationPort' option must be a port number"},
      {"follow = host\n" + id, "'follow' option must be host:port"},
      {"follow = h:70000\n" + id, "'follow' option must be host:port"},
      {"follow = h:1\nreplicationPort = 9\n" + id, "exclude each other"},
      {"follow = h:1\ncluster = c\nreplicationKeyFile = /k\n", "'shard' option is required"},
      {"follow = h:1\ncluster = c\nshard = 1\n", "'replicationKeyFile' option is required"},
      {"ackMode = fast\n", "'ackMode' option must be async or sync"},
      {"ackMode = sync\n", "'ackMode' option sync needs 'replicationPort'"},
      {"syncTimeout = 0\n", "'syncTimeout' option must be a positive integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    auto r = Load(base + c.lines);
    ASSERT_FALSE(r.has_value());
    // Part of the message is enough here; a row holds the piece that tells its refusal from the
    // others.
    EXPECT_NE(r.error().Text().find(c.text), std::string::npos) << r.error().Text();
  }
}

// The keys of the cluster a server joins: their defaults, the advertised address taken from
// the listening one, and the values refused.
TEST_F(ConfigTest, ClusterKeys) {
  // With an empty key and line the file holds just the three required options, so what is read
  // here are defaults.
  auto none = Load(validBut("", ""));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->Cluster.Etcd.empty());
  EXPECT_EQ(none->Cluster.Name, "default");
  EXPECT_EQ(none->Cluster.LeaseSeconds, 5);

  struct Accepted {
    std::string lines;
    std::vector<std::string> etcd;
    std::string advertise;
  };
  const std::vector<Accepted> ok = {
      {"etcd = a:1, b:2\nshard = 0\n", {"a:1", "b:2"}, "127.0.0.1:12345"},
      {"etcd = a:1\nshard = 4095\nlistenAddress = 0.0.0.0\n", {"a:1"}, "127.0.0.1:12345"},
      {"etcd = a:1\nshard = 1\nlistenAddress = 10.1.2.3\n", {"a:1"}, "10.1.2.3:12345"},
      {"etcd = a:1\nshard = 1\nlistenAddress = ::1\n", {"a:1"}, "[::1]:12345"},
      {"etcd = a:1\nshard = 1\nadvertise = db7.example:7000\n", {"a:1"}, "db7.example:7000"},
  };
  for (const Accepted& a : ok) {
    SCOPED_TRACE(a.lines);
    auto c = Load(validBut("", a.lines));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->Cluster.Etcd, a.etcd);
    EXPECT_EQ(c->Cluster.Advertise, a.advertise);
    EXPECT_TRUE(c->Warnings.empty());
  }

  struct Refused {
    std::string lines, text;
  };
  // The shard range is checked also without etcd, as the rows for 4096 and -1 show, while a
  // missing shard is refused here because etcd is given.
  const std::vector<Refused> bad = {
      {"etcd = a:1\n", "'shard' option is required with 'etcd' in config file"},
      {"etcd = a\nshard = 0\n",
       "'etcd' option must be host:port[,host:port...] in config file, not \"a\""},
      {"shard = 4096\n",
       "'shard' option must be an integer from 0 to 4095 in config file, not \"4096\""},
      {"shard = -1\n",
       "'shard' option must be an integer from 0 to 4095 in config file, not \"-1\""},
      {"cluster = a/b\n",
       "'cluster' option must be 1 to 64 of A-Z a-z 0-9 _ - . in config file, not \"a/b\""},
      {"etcdLease = 0\n",
       "'etcdLease' option must be a number of seconds from 1 to 3600 in config file, not \"0\""},
      {"advertise = nohost\n",
       "'advertise' option must be host:port in config file, not \"nohost\""},
  };
  for (const Refused& r : bad) {
    SCOPED_TRACE(r.lines);
    auto c = Load(validBut("", r.lines));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), r.text);
  }
}

TEST_F(ConfigTest, TheFirstRefusedKeyIsNamed) {
  // Each of the three values is refused on its own in the table of refused values; the single
  // error that comes back must be the one for tcpPort.
  auto c = Load("tcpPort = 0\ndir = DIR/nope\ndatabaseName = ..\n");
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Text().find("'tcpPort'"), std::string::npos) << c.error().Text();
}

TEST_F(ConfigTest, AWriteProtectedDirIsRefused) {
  // Root passes the permission checks whatever the mode, so the directory would still count as
  // writable and the load would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write in any directory";
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  // The result is kept and the mode set back before the assertions, because a failing ASSERT
  // returns at once and would leave the directory write-protected.
  auto c = Load(validBut("dir", "dir = DIR\n"));
  ::chmod(dir.c_str(), 0755);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(),
            withDir("'dir' option must be a writable directory in config file, not \"DIR\": "
                    "permission denied"));
}

TEST_F(ConfigTest, UnknownKeysAreWarnedAboutInFileOrder) {
  // A known name inside a section is a different key: tcpPort under [server] is warned about with
  // its section in front. DATABASENAME draws no warning, since it is matched as databaseName.
  auto c = Load(
      "tcpPort = 1\nrotateAfterByte = 5\ndir = DIR\nDATABASENAME = t\n[server]\ntcpPort = 2\n"
      "[other]\nx = 1\n");
  // Unknown options alone do not make the load fail; they are collected in Warnings.
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->DatabaseName, "t");  // keys match in any case
  EXPECT_EQ(c->Warnings, (std::vector<std::string>{
                             "unknown option 'rotateAfterByte' in config file is ignored",
                             "unknown option '[server] tcpPort' in config file is ignored",
                             "unknown option '[other] x' in config file is ignored",
                         }));
}

TEST(Config, UnreadableAndMalformedFiles) {
  auto missing = loadConfig("/nonexistent/db.ini");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open /nonexistent/db.ini: no such file or directory");

  // This test has no fixture, so it makes a file of its own and removes it before the assertions,
  // which may return early.
  const std::string path = ::testing::TempDir() + "front_test_bad.ini";
  // The section header without its closing bracket stands on the second line, which is the number
  // looked for in the message below.
  std::ofstream(path) << "tcpPort = 1\n[unclosed\n";
  auto bad = loadConfig(path);
  ::unlink(path.c_str());
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("line 2"), std::string::npos) << bad.error().Text();
}

}  // namespace
}  // namespace zolt::database

namespace zolt::database {
namespace {

using testsupport::wire::Bytes;
namespace wire = testsupport::wire;

// One request of every kind, with the variable-size kinds at several sizes, and the bytes
// from which each one's size can be told.
struct Sized {
  Bytes req;
  // The fewest leading bytes that settle the size. For kinds of fixed size it is the type byte;
  // AppendMeasures needs 1 + 4 + 2 = 7 bytes to reach the end of its count, and ListCurrentValues
  // 1 + 2 = 3.
  size_t header;
};
// Both the test of cuts and the walk over a stream take their requests from here, so a kind
// missing from this list is missing from both.
std::vector<Sized> everyKind() {
  const std::vector<wire::Measure> three = {{1, 1.5}, {2, 2.5}, {3, 3}};
  const std::vector<uint32_t> two = {4, 5};
  return {
      {wire::AddMetric(1, wire::kInstant, 2), 1},
      {wire::GetMetric(1), 1},
      {wire::DeleteMetric(1), 1},
      {wire::DeleteMeasures(1, 0), 1},
      {wire::AppendMeasures(1, {}), 7},
      {wire::AppendMeasures(1, {{1, 1.5}}), 7},
      {wire::AppendMeasures(1, three), 7},
      {wire::ListAllInstant(1), 1},
      {wire::ListAllCumulative(1), 1},
      {wire::ListInstant(1, 0, 9), 1},
      {wire::ListCumulative(1, 0, 9), 1},
      {wire::ListInstantPeriods(1, {2023, 1, 1}, {2024, 1, 1}, wire::kByDay, 7, 3), 1},
      {wire::ListCumulativePeriods(1, {2023, 1, 1}, {2024, 1, 1}, wire::kByMonth, 0), 1},
      {wire::ListCurrentValues({}), 3},
      {wire::ListCurrentValues(two), 3},
      {wire::ListMetrics(7, 100, 0), 1},
      {wire::GetStatus(), 1},
  };
}

TEST(RequestSize, IsToldFromTheFirstBytesOfEveryKindAtEveryCut) {
  for (const Sized& k : everyKind()) {
    SCOPED_TRACE(::testing::PrintToString(k.req));
    for (size_t cut = 0; cut <= k.req.size(); ++cut) {
      // Zero asks for more bytes. An append of three measures is 7 + 3 * 12 = 43 bytes long: cuts
      // of 0 to 6 bytes give 0, and from 7 bytes on the answer is 43, although the rest has not
      // arrived yet.
      const size_t want = cut == 0 || cut < k.header ? 0 : k.req.size();
      EXPECT_EQ(RequestSize(std::span(k.req).first(cut)), want) << "cut at " << cut;
    }
    // What follows the request does not change its size.
    Bytes two = k.req;
    // A second copy of the request follows the first, as when a client sends without waiting; the
    // size must still be that of one.
    two.insert(two.end(), k.req.begin(), k.req.end());
    EXPECT_EQ(RequestSize(two), k.req.size());
  }
}

TEST(RequestSize, WalksAStreamOfManyRequestsToEachBoundary) {
  Bytes stream;
  // The end offset of each request, noted while the stream is built, to compare with the offsets
  // the walk finds.
  std::vector<size_t> boundaries;
  for (int round = 0; round < 3; ++round)
    for (const Sized& k : everyKind()) {
      stream.insert(stream.end(), k.req.begin(), k.req.end());
      boundaries.push_back(stream.size());
    }
  std::vector<size_t> walked;
  // The loop moves on by the size it is told, so both checks have to be fatal: a size of 0 would
  // keep it in place for ever, and the unknown mark is no length to add.
  for (size_t at = 0; at < stream.size();) {
    const size_t n = RequestSize(std::span(stream).subspan(at));
    ASSERT_GT(n, 0u);
    ASSERT_NE(n, requestSizeUnknown);
    at += n;
    walked.push_back(at);
  }
  EXPECT_EQ(walked, boundaries);
}

TEST(RequestSize, TheLargestCountsAndTheTypesOfNoKnownSize) {
  // The last two bytes are a count of 65535, so the request is 7 + 786420 = 786427 bytes, far more
  // than 16 bits hold. The size comes from the count alone, with no measure present.
  const Bytes bigAppend = {wire::kAppendMeasures, 1, 0, 0, 0, 0xFF, 0xFF};
  EXPECT_EQ(RequestSize(bigAppend), 1u + 6 + 12 * 65535);
  const Bytes bigCurrent = {wire::kListCurrentValues, 0xFF, 0xFF};
  EXPECT_EQ(RequestSize(bigCurrent), 1u + 2 + 4 * 65535);
  // Three bytes follow the type, so the answer is not a wait for more input: an unknown type must
  // give its own mark and not 0.
  for (uint8_t type : {0, 7, 9, 10, 15, 200, 255})
    EXPECT_EQ(RequestSize(Bytes{type, 1, 2, 3}), requestSizeUnknown) << int{type};
}

}  // namespace
}  // namespace zolt::database
