// One server per database: the second server on a directory and database name is refused
// before it touches a file, a killed server's lock never blocks a restart, and databases of
// other names in the same directory run beside it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>

#include "server_harness.h"

namespace itest {
namespace {

// Every file of a directory with its content.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (const std::string& name : ListDir(dir)) m[name] = ReadFile(dir + "/" + name);
  return m;
}

// Another server on dataDir: its configuration and output in a directory of its own.
struct Neighbour {
  explicit Neighbour(const std::string& dataDir, const std::string& name)
      : db({.dir = dir.Path(), .dataDir = dataDir, .databaseName = name}) {}
  TempDir dir{"marvek-neighbour"};
  testsupport::Database db;
};

TEST(OneServerPerDatabase, ASecondServerIsRefusedAndTouchesNothing) {
  Server first;
  ASSERT_TRUE(first.Start()) << first.Err();
  {
    WireClient c(first.Port());
    ASSERT_EQ(c.Status(AddMetric(1, kInstant, 0)), 0);
    ASSERT_EQ(c.Append(1, {{1, 1.0}, {2, 2.0}}).Written, 2);
  }
  const auto before = Contents(first.DataDir());
  ASSERT_EQ(before.at("test.lock"), std::to_string(first.Pid()) + "\n");

  Neighbour second(first.DataDir(), "test");
  second.db.Spawn();
  EXPECT_EQ(second.db.WaitExit(std::chrono::seconds(30)), 1);
  EXPECT_TRUE(std::regex_match(
      second.db.Output(),
      std::regex(std::string(testsupport::kLogStamp) + "database \"test\" in " + first.DataDir() +
                 " is in use by another server \\(pid " + std::to_string(first.Pid()) + "\\)\n")))
      << second.db.Output();
  EXPECT_EQ(Contents(first.DataDir()), before);
  EXPECT_FALSE(testsupport::Accepts(second.db.Port()));

  // The first server goes on as before.
  {
    WireClient c(first.Port());
    ASSERT_EQ(c.Append(1, {{3, 3.0}}).Written, 1);
    auto ms = c.ListAllInstant(1);
    ASSERT_TRUE(ms.has_value());
    EXPECT_EQ(ms->size(), 3u);
  }
  EXPECT_EQ(first.Stop(), 0);
}

TEST(OneServerPerDatabase, AKilledServerNeverBlocksARestart) {
  Server s;
  ASSERT_TRUE(s.Start()) << s.Err();
  const pid_t killed = s.Pid();
  {
    WireClient c(s.Port());
    ASSERT_EQ(c.Status(AddMetric(1, kInstant, 0)), 0);
    ASSERT_EQ(c.Append(1, {{1, 1.0}}).Written, 1);
  }
  s.Kill();
  // The lock file stays behind with the killed server's ID in it.
  ASSERT_EQ(ReadFile(s.DataDir() + "/test.lock"), std::to_string(killed) + "\n");
  ASSERT_TRUE(s.Start()) << s.Err();
  EXPECT_EQ(ReadFile(s.DataDir() + "/test.lock"), std::to_string(s.Pid()) + "\n");
  {
    WireClient c(s.Port());
    auto ms = c.ListAllInstant(1);
    ASSERT_TRUE(ms.has_value());
    EXPECT_EQ(ms->size(), 1u);
  }
  EXPECT_EQ(s.Stop(), 0);
}

TEST(OneServerPerDatabase, DatabasesOfOtherNamesInOneDirectoryRunSideBySide) {
  Server::Config cfg;
  cfg.databaseName = "a";
  Server a(cfg);
  ASSERT_TRUE(a.Start()) << a.Err();
  Neighbour b(a.DataDir(), "b");
  ASSERT_TRUE(b.db.Start()) << b.db.Output();
  for (int port : {a.Port(), b.db.Port()}) {
    WireClient c(port);
    EXPECT_EQ(c.Status(AddMetric(1, kInstant, 0)), 0);
    EXPECT_EQ(c.Append(1, {{1, 1.0}}).Written, 1);
  }
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.db.Stop(), 0);
  const auto files = ListDir(a.DataDir());
  EXPECT_NE(std::find(files.begin(), files.end(), "a.lock"), files.end());
  EXPECT_NE(std::find(files.begin(), files.end(), "b.lock"), files.end());
}

}  // namespace
}  // namespace itest
