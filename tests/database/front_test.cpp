// The server front's pure helpers: configuration parsing, the command line and the quoting of
// the database name.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "database/cmdline.h"
#include "database/config.h"
#include "database/helpers.h"

namespace zolt::database {
namespace {

TEST(Quote, EscapesQuotesBackslashesAndNonPrintables) {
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
      {{"-x"}, ParseOutcome::Error, "flag provided but not defined: -x"},
      {{"-cc"}, ParseOutcome::Error, "flag provided but not defined: -cc"},
      {{"-c"}, ParseOutcome::Error, "flag needs an argument: -c"},
      {{"-=c"}, ParseOutcome::Error, "bad flag syntax: -=c"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.args));
    ParseOutcome p = ParseArgs(k.args);
    EXPECT_EQ(p.kind, k.kind);
    if (k.kind == ParseOutcome::Ok) {
      EXPECT_EQ(p.flags.ConfigPath, k.path);
    }
    if (k.kind == ParseOutcome::Error) {
      EXPECT_EQ(p.error, k.path);
    }
  }
}

class ConfigTest : public ::testing::Test {
 protected:
  bin::Result<Config> Load(const std::string& text) {
    std::ofstream(path) << text;
    return loadConfig(path);
  }
  ~ConfigTest() override { ::unlink(path.c_str()); }
  const std::string path =
      ::testing::TempDir() + "front_test_" + std::to_string(::getpid()) + ".ini";
};

TEST_F(ConfigTest, TopLevelKeys) {
  auto c = Load(
      "; a comment\ntcpPort = 12345 ; inline comment\ndir = ./d\nredoDir = ./r\n"
      "databaseName = test\ntrace = On\n[other]\ndir = ignored\n");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->TcpPort, 12345);
  EXPECT_EQ(c->Dir, "./d");
  EXPECT_EQ(c->REDODir, "./r");
  EXPECT_EQ(c->DatabaseName, "test");
  EXPECT_TRUE(c->Trace);
  EXPECT_EQ(c->String(),
            "starting options:\ntcpPort      = 12345\ndir          = ./d\nredoDir      = ./r\n"
            "databaseName = test\n");

  auto bare = Load("tcpPort=-7\n");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->TcpPort, -7);  // New refuses it, not loadConfig
  EXPECT_EQ(bare->Dir, "");
  EXPECT_FALSE(bare->Trace);
}

TEST_F(ConfigTest, PortMustBeADecimalInteger) {
  for (const char* v : {"", "12a", "0x10", "1.5", "99999999999999999999", "+", "- 1"}) {
    SCOPED_TRACE(v);
    auto c = Load(std::string("tcpPort = ") + v + "\ndir = d\n");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), "'tcpPort' option is required in config file");
  }
  for (const char* v : {"+80", "0", "9223372036854775807"}) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(Load(std::string("tcpPort = ") + v + "\n").has_value());
  }
}

TEST_F(ConfigTest, TraceIsOnOrOff) {
  auto c = Load("tcpPort = 1\ntrace = yes\n");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "'trace' option must be on or off in config file");
  auto off = Load("tcpPort = 1\ntrace = OFF\n");
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->Trace);
}

TEST(Config, UnreadableAndMalformedFiles) {
  auto missing = loadConfig("/nonexistent/db.ini");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open /nonexistent/db.ini: no such file or directory");

  const std::string path = ::testing::TempDir() + "front_test_bad.ini";
  std::ofstream(path) << "tcpPort = 1\n[unclosed\n";
  auto bad = loadConfig(path);
  ::unlink(path.c_str());
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("line 2"), std::string::npos) << bad.error().Text();
}

}  // namespace
}  // namespace zolt::database
