/*
 * Checks that a lock file has one holder at a time, within a process and between two, and that the
 * lock comes free when its holder is destroyed or the holding process ends. ExpectHeld asserts the
 * refusal and its text for both cases.
 */
#include "file/lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/files.h"

namespace zolt::file {
namespace {

void ExpectHeld(const std::string& path) {
  auto again = Lock::Acquire(path);
  ASSERT_FALSE(again) << "a second lock of " << path << " was granted";
  EXPECT_TRUE(again.error().Is(ErrLocked));
  EXPECT_EQ(again.error().Text(), "lock " + path + ": held by another process");
}

TEST(Lock, OneHolderAtATimeUntilItGoes) {
  testsupport::TempDir dir;
  const std::string path = dir.File("LOCK");
  // The optional outlives the inner block and lets reset() destroy the holder at a chosen moment.
  std::optional<Lock> held;
  {
    auto first = Lock::Acquire(path);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(first->Path(), path);
    held.emplace(std::move(*first));
  }  // the moved-from lock goes here and must not release
  ExpectHeld(path);
  held.reset();
  auto after = Lock::Acquire(path);
  EXPECT_TRUE(after) << "the lock returns once its holder is gone";
  EXPECT_EQ(testsupport::ListDir(dir.Path()), std::vector<std::string>{"LOCK"})
      << "the lock file stays";
}

TEST(Lock, AnotherProcessHoldingItKeepsThisOneOut) {
  testsupport::TempDir dir;
  const std::string path = dir.File("LOCK");
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(held[0]);
    ::close(release[1]);
    // The child takes the lock after the fork, so the parent has no share in it.
    auto lock = Lock::Acquire(path);
    const char ok = lock ? 'y' : 'n';
    (void)::write(held[1], &ok, 1);
    char c;
    (void)::read(release[0], &c, 1);  // returns when the parent closes its end
    ::_exit(0);
  }
  ::close(held[1]);
  ::close(release[0]);
  char ok = 0;
  // Blocks until the child has tried the lock, so the check in ExpectHeld cannot come too early.
  ASSERT_EQ(::read(held[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  ExpectHeld(path);
  ::close(release[1]);
  int status = 0;
  // The child must have ended before the lock is tried again, or the result would depend on
  // timing.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(held[0]);
  EXPECT_TRUE(Lock::Acquire(path)) << "the lock returns when the holding process ends";
}

TEST(Lock, MissingDirectoryIsAnOpenError) {
  testsupport::TempDir dir;
  auto lock = Lock::Acquire(dir.File("no/LOCK"));
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().Is(ErrLocked));
  EXPECT_EQ(lock.error().Text(), "open " + dir.File("no/LOCK") + ": No such file or directory");
}

}  // namespace
}  // namespace zolt::file
