#include "zolt/abort.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/files.h"

namespace zolt {
namespace {

// Runs the abort in a death-test child whose standard output goes to a file, so that the
// parent can check exactly what was printed.
class AbortTest : public ::testing::Test {
 protected:
  void RedirectStdout() const {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::_Exit(99);
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }

  std::string Printed() const { return testsupport::ReadFile(path_); }

  const testsupport::TempDir dir{"abort_test"};
  const std::string path_ = dir.File("stdout");
};

TEST_F(AbortTest, NoErrorPrintsNilAndExitsWithTheCode) {
  EXPECT_EXIT(
      {
        RedirectStdout();
        Abort(NoSpaceOnIndexPage, std::nullopt);
      },
      ::testing::ExitedWithCode(23), "");
  EXPECT_EQ(Printed(), "<nil>\n");
}

TEST_F(AbortTest, PrintsTheErrorTextIncludingWraps) {
  const bin::Error err =
      bin::Error("calculated CRC 1 not equal expected 2 of head data page 3").Wrap("replay");
  EXPECT_EXIT(
      {
        RedirectStdout();
        Abort(WALReplayFailed, err);
      },
      ::testing::ExitedWithCode(37), "");
  EXPECT_EQ(Printed(), "replay: calculated CRC 1 not equal expected 2 of head data page 3\n");

  EXPECT_EXIT(
      {
        RedirectStdout();
        Abort(WrongResultCodeBug, "bug: wrong result code");
      },
      ::testing::ExitedWithCode(6), "");
  EXPECT_EQ(Printed(), "bug: wrong result code\n");
}

TEST_F(AbortTest, NothingPendingRunsAfterwards) {
  // Buffered output and exit handlers would show up in the file if the process ended
  // through the normal exit path.
  EXPECT_EXIT(
      {
        RedirectStdout();
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
        std::fputs("pending buffered output\n", stdout);
        std::atexit([] { std::fputs("exit handler ran\n", stdout); });
        Abort(FailedWriteToTxLog, bin::Error("write /db/test.wal_0: no space left on device"));
      },
      ::testing::ExitedWithCode(4), "");
  EXPECT_EQ(Printed(), "write /db/test.wal_0: no space left on device\n");
}

}  // namespace
}  // namespace zolt
