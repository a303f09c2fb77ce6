// The printer: the date prefix, the trace switch, the line ends of each kind of call, whole
// lines under concurrent writers, and the two calls that end the process.

#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace {

// An argument that counts how often it is formatted.
struct Counted {
  // Points at a counter owned by the test, because the formatter is handed a const Counted and
  // still has to change the count.
  int* formats;
};

}  // namespace

// Inherits the parsing of format specs from the int formatter, so "{}" works with no parse method
// here. The specialisation has to stand before the first use of Counted in a format call.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    // The count goes up before it is printed, so the first formatting of a fresh counter prints 1
    // and not 0.
    ++*c.formats;
    return fmt::formatter<int>::format(*c.formats, ctx);
  }
};

namespace zolt::log {
namespace {

// Matches exactly 20 characters: 10 of date, a space, 8 of time, a space. The concurrent writers
// test cuts that many off a dated line. Digits are bracket ranges because the pattern also goes to
// a death test, whose POSIX expressions have no \d.
const char* const kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Sends standard output (the descriptor and the stream) to a file while it lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) {
    // What the stream already holds belongs to the old target; unflushed, it would come out in the
    // file after the switch.
    std::fflush(stdout);
    // A second descriptor for the old target, the only way back once dup2 has replaced standard
    // output.
    saved = ::dup(STDOUT_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Ends the process at once with a status that no death test here expects, so a file that
    // cannot be opened shows as a failure.
    if (fd < 0) std::_Exit(99);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    // Flushed before the descriptor is put back, or the buffered tail would miss the file. A
    // process ended by Fatal or Last never gets here, as they do not return.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  int saved = -1;
};

TEST(Stamp, LocalDateAndTime) {
  const char* old = std::getenv("TZ");
  // A copy is kept because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  struct Case {
    const char* zone;
    std::time_t t;
    const char* want;
  };
  // POSIX zones count westward, so JST-9 is nine hours ahead of UTC. 1699973999 is 14:59:59 UTC
  // and becomes 23:59:59, the last second of the local day.
  const Case cases[] = {
      {"UTC0", 0, "1970/01/01 00:00:00 "},
      {"UTC0", 1700000000, "2023/11/14 22:13:20 "},
      {"JST-9", 0, "1970/01/01 09:00:00 "},  // a POSIX zone: no zone files needed
      {"JST-9", 1699973999, "2023/11/14 23:59:59 "},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(Stamp(c.t), c.want) << c.zone << " " << c.t;
  }
  // The pointer is only compared with null here: it tells a TZ that was unset from one set to an
  // empty string, which the saved copy cannot.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Trace, OffByDefaultAndFormatsNothingWhenOff) {
  // Needs the switch untouched so far in this process, so a test that turns tracing on has to turn
  // it off again.
  EXPECT_FALSE(TraceOn());
  int formats = 0;
  testing::internal::CaptureStdout();
  ZOLT_TRACE("value: {}", Counted{&formats});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Empty output alone would not show this: the text could have been formatted and then dropped.
  EXPECT_EQ(formats, 0);

  SetTrace(true);
  testing::internal::CaptureStdout();
  ZOLT_TRACE("value: {}", Counted{&formats});
  // The 1 shows that the argument was formatted once for this call and not at all for the earlier
  // one. The macro also supplies the line end.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "value: 1\n");
  SetTrace(false);
}

TEST(Lines, EachCallKeepsItsLineEnd) {
  // Bare lines always get a line end; text goes as it is.
  struct Case {
    bool line;
    std::string text;
    std::string want;
  };
  // Line adds its end without looking at the text, so "ends in one\n" comes out with two and an
  // empty text becomes a blank line. Text adds nothing, even to an open line.
  const Case cases[] = {
      {true, "worker done", "worker done\n"},
      {true, "ends in one\n", "ends in one\n\n"},
      {true, "", "\n"},
      {false, "query done", "query done"},
      {false, "a\nb\n", "a\nb\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    if (c.line)
      Line(Level::Info, c.text);
    else
      Text(Level::Info, c.text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want) << c.text;
  }

  testing::internal::CaptureStderr();
  Line(Level::Error, "to the other stream", stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to the other stream\n");
}

TEST(Logger, DatesEachLineAndAddsALineEndOnlyWhenMissing) {
  const testsupport::TempDir dir("log_test");
  const std::string path = dir.File("log");
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  const Logger logger(f);
  logger.Print(Level::Info, "database started");
  // Here the formatted text brings its own line end and must not get a second; the empty text
  // after it still yields a date and a line end.
  logger.Printf(Level::Error, "listener.Accept: {}\n", "too many open files");
  logger.Print(Level::Error, "");
  // Closing flushes the stream, so the file is complete before it is read back.
  std::fclose(f);
  const std::string s = kStamp;
  // regex_match has to cover the whole file, so a surplus blank line or a missing date fails too.
  EXPECT_TRUE(std::regex_match(testsupport::ReadFile(path),
                               std::regex(s + "database started\n" + s +
                                          "listener.Accept: too many open files\n" + s + "\n")))
      << testsupport::ReadFile(path);
}

// A stamped log (the server's) puts the time to the millisecond and the level before every
// line of every kind of call, each line of a block too; a text left open stays open.
TEST(Stamped, EveryLineCarriesTheTimeAndItsLevel) {
  const std::string st = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} )";
  struct Case {
    Level level;
    bool line;
    std::string text;
    std::string want;  // a regular expression
  };
  // The last case gives three lines: Line adds an end to a text that already has one, which leaves
  // an empty line, and that line is stamped as well. Text with "a\nb\n" gives just two.
  const Case cases[] = {
      {Level::Info, true, "worker done", st + "INFO worker done\n"},
      {Level::Warn, true, "warning: x", st + "WARN warning: x\n"},
      {Level::Error, true, "", st + "ERROR \n"},
      {Level::Trace, false, "a\nb\n", st + "TRACE a\n" + st + "TRACE b\n"},
      {Level::Info, false, "open", st + "INFO open"},
      {Level::Info, true, "block:\nx = 1\n",
       st + "INFO block:\n" + st + "INFO x = 1\n" + st + "INFO \n"},
  };
  // The setting outlives the test unless it is reset. Only EXPECT checks stand between here and
  // the reset, so a mismatch does not leave later tests stamped.
  SetStamped(true);
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    if (c.line)
      Line(c.level, c.text);
    else
      Text(c.level, c.text);
    const std::string got = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(got, std::regex(c.want))) << got;
  }
  testing::internal::CaptureStderr();
  // In stamped mode a Logger line has one prefix, the stamped one, and not its usual date in
  // addition.
  const Logger logger(stderr);
  logger.Print(Level::Error, "listener.Accept: too many open files");
  const std::string got = testing::internal::GetCapturedStderr();
  SetStamped(false);
  EXPECT_TRUE(
      std::regex_match(got, std::regex(st + "ERROR listener.Accept: too many open files\n")))
      << got;

  // 7999999 ns is 7.999999 ms: the prefix must show .007, cut and not rounded to .008, and padded
  // to three digits.
  std::timespec t{};
  t.tv_sec = 86400 * 365;
  t.tv_nsec = 7999999;
  EXPECT_TRUE(std::regex_match(StampedPrefix(t, Level::Fatal), std::regex(st + "FATAL ")));
  EXPECT_NE(StampedPrefix(t, Level::Fatal).find(".007 "), std::string::npos);
}

TEST(Lines, StayWholeUnderConcurrentWriters) {
  // Lines longer than the stream's buffer are written in more than one piece by the stream:
  // only the print lock keeps another task's line out of the middle.
  constexpr int kWriters = 6;
  constexpr int kLines = 200;
  const testsupport::TempDir dir("log_test");
  const std::string path = dir.File("out");
  {
    const StdoutToFile redirect(path);
    const Logger logger(stdout);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([w, &logger] {
        // Each writer has its own letter and length, from 3000 times 'a' to 8000 times 'f', so
        // bytes of a foreign line show up in the comparison below.
        const std::string body(3000 + w * 1000, static_cast<char>('a' + w));
        for (int i = 0; i < kLines; ++i) {
          const std::string line = fmt::format("{} {} {}", w, i, body);
          // Rotates through the three ways to print a line, so they also compete with one another.
          // Only the last, where i % 3 is 2, puts a date in front.
          switch (i % 3) {
            case 0:
              Line(Level::Info, line);
              break;
            case 1:
              Text(Level::Info, line + "\n");
              break;
            default:
              logger.Print(Level::Info, line);
          }
        }
      });
    }
    // The writers must be done before the block ends, because leaving it flushes the stream and
    // gives standard output back.
    for (std::thread& t : writers) t.join();
  }
  const std::string out = testsupport::ReadFile(path);
  // A line is an optional date, the writer, its line number and the writer's letter repeated.
  const std::regex stamp(std::string("^") + kStamp);
  std::set<std::pair<int, int>> seen;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
    std::string line = out.substr(start, end - start);
    start = end + 1;
    const bool dated = std::regex_search(line.substr(0, 20), stamp);
    if (dated) line.erase(0, 20);
    int w = -1;
    int i = -1;
    int skip = 0;
    // %n stores the offset of the body without counting as a conversion, hence 2. The values must
    // be good before w is used for a length.
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %n", &w, &i, &skip), 2) << line.substr(0, 80);
    ASSERT_TRUE(w >= 0 && w < kWriters) << line.substr(0, 80);
    EXPECT_EQ(line.substr(static_cast<size_t>(skip)),
              std::string(3000 + w * 1000, static_cast<char>('a' + w)))
        << "line " << w << " " << i << " holds bytes of another";
    EXPECT_EQ(dated, i % 3 == 2) << "line " << w << " " << i;
    // No pair twice, together with the final count of 6 * 200 = 1200, means that no line was lost
    // or repeated.
    EXPECT_TRUE(seen.emplace(w, i).second) << "line " << w << " " << i << " twice";
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLines));
}

TEST(Fatal, WritesWhatStdoutHoldsThenOneDatedLineAndExitsWithOne) {
  const testsupport::TempDir dir("log_test");
  const std::string path = dir.File("out");
  // With or without its own line end, the text must come out as one line with one end.
  for (const char* text : {"database.New: bad\n", "database.New: bad"}) {
    // Runs in a child process, as Fatal does not return. The full buffer keeps "pending" in memory
    // until then, and the exit handler would add a line to the same file if it ran. The pattern is
    // matched against the child's standard error.
    EXPECT_EXIT(
        {
          const StdoutToFile redirect(path);
          std::setvbuf(stdout, nullptr, _IOFBF, 4096);
          std::fputs("pending\n", stdout);
          std::atexit([] { std::fputs("exit handler ran\n", stdout); });
          Fatal(text);
        },
        testing::ExitedWithCode(1), std::string("^") + kStamp + "database.New: bad\n$");
    // Holds both halves: the buffered text was written out, and the exit handler added nothing.
    EXPECT_EQ(testsupport::ReadFile(path), "pending\n");
  }
}

TEST(Last, NoLineFollowsTheLastLine) {
  const testsupport::TempDir dir("log_test");
  const std::string path = dir.File("out");
  // The detached thread keeps printing while Last runs, and the wait makes sure that it has
  // printed at least once. Its reference to the local flag stays valid because Last ends the
  // process before the block is left.
  EXPECT_EXIT(
      {
        const StdoutToFile redirect(path);
        std::atomic<bool> printed{false};
        std::thread([&printed] {
          for (;;) {
            Line(Level::Info, "client connected");
            printed.store(true);
          }
        }).detach();
        while (!printed.load()) {
        }
        Last(Level::Info, "database stopped.", 3);
      },
      testing::ExitedWithCode(3), "");
  const std::string out = testsupport::ReadFile(path);
  // The leading line end shows that the last line starts on a line of its own; the client line
  // awaited above supplies it.
  const std::string last = "\ndatabase stopped.\n";
  // Guards the subtraction below, which would wrap around on a shorter output.
  ASSERT_GE(out.size(), last.size());
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

}  // namespace
}  // namespace zolt::log
