// The progress line: its text for the states of a run, and what it draws on a stream with a
// clock the test moves by hand.

#include "cli/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zolt::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Time left follows from the part done: 250 of 1000 in 10 s leaves 750 at 25 a second, or 30 s; 1
// of 100 in 40 s leaves 99 times 40, or 3960 s, shown as 1:06:00. With no time elapsed there is
// neither rate nor time left. A total of 0 gives 100%, while an absent one gives no percentage.
TEST(ProgressText, StatesOfARun) {
  const struct {
    const char* name;
    ProgressFigures figures;
    std::string want;
  } cases[] = {
      {"start, nothing known yet", {.Count = 0}, "0 measures"},
      {"start of a file", {.Count = 0, .Total = 1000}, "0 measures, 0%"},
      {"no total: count and rate",
       {.Count = 1500000, .Elapsed = seconds(3)},
       "1500000 measures, 500000/s"},
      {"mid-file: part done and time left from the bytes' rate",
       {.Count = 250000, .Elapsed = seconds(10), .Done = 250, .Total = 1000},
       "250000 measures, 25000/s, 25%, 0:30 left"},
      {"hours left",
       {.Count = 1, .Elapsed = seconds(40), .Done = 1, .Total = 100},
       "1 measures, 0/s, 1%, 1:06:00 left"},
      {"end of the file",
       {.Count = 10, .Elapsed = milliseconds(500), .Done = 80, .Total = 80},
       "10 measures, 20/s, 100%, 0:00 left"},
      {"a file that grew past its size stays at 100%",
       {.Count = 10, .Elapsed = seconds(1), .Done = 90, .Total = 80},
       "10 measures, 10/s, 100%, 0:00 left"},
      {"an empty file", {.Count = 0, .Elapsed = seconds(1), .Total = 0}, "0 measures, 0/s, 100%"},
      {"another unit", {.Count = 7, .Elapsed = seconds(7), .Unit = "records"}, "7 records, 1/s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressText(c.figures), c.want) << c.name;
  }
}

// A stream in memory and a clock that only moves when told.
class ProgressDrawing : public ::testing::Test {
 protected:
  void SetUp() override { stream = ::open_memstream(&buf, &len); }
  // Closing may still write to buf, which the caller owns, so it is freed only afterwards.
  void TearDown() override {
    if (stream) std::fclose(stream);
    std::free(buf);
  }
  // A memory stream brings buf and len up to date only on a flush or close.
  std::string Drawn() {
    std::fflush(stream);
    return std::string(buf, len);
  }

  ProgressClock::time_point t{seconds(1000)};
  // Now reads t at each call, so moving t also moves the clock of a copied Console.
  Console console{.IsTerminal = [](std::FILE*) { return true; }, .Now = [this] { return t; }};
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* stream = nullptr;
};

TEST_F(ProgressDrawing, RedrawsInPlaceAtMostEveryIntervalAndClearsAtTheEnd) {
  {
    Progress p(stream, true, console, "measures", 1000);
    p.Update(10, 100);  // before the first interval: a short run draws nothing
    EXPECT_EQ(Drawn(), "");
    // The rate expected below pins the interval: 100000 measures at 400000/s took 0.25 s.
    t += ProgressInterval;
    p.Update(100000, 250);
    EXPECT_EQ(Drawn(), "\r100000 measures, 400000/s, 25%, 0:01 left");
    t += ProgressInterval / 2;  // too soon
    p.Update(100001, 260);
    EXPECT_EQ(Drawn(), "\r100000 measures, 400000/s, 25%, 0:01 left");
    // A shorter text is padded over the longer one before it.
    t += seconds(10) - ProgressInterval * 3 / 2;
    // The steps add up to exactly 10 s since the start, so 2 measures round to 0/s and the half
    // still to do needs another 10 s.
    p.Update(2, 500);
    const std::string first = "\r100000 measures, 400000/s, 25%, 0:01 left";
    const std::string second = "\r2 measures, 0/s, 50%, 0:10 left";
    EXPECT_EQ(Drawn(), first + second + std::string(first.size() - second.size(), ' '));
  }
  // Leaving clears the line and puts the cursor at its start.
  const std::string drawn = Drawn();
  // The last text has 31 characters, blanked between two carriage returns: 33 in all. The check
  // keeps the subtraction below from wrapping.
  ASSERT_GT(drawn.size(), 33u);
  EXPECT_EQ(drawn.substr(drawn.size() - 33), "\r" + std::string(31, ' ') + "\r");
}

TEST_F(ProgressDrawing, NothingWithoutATerminalOrWithQuiet) {
  Console pipe = console;
  pipe.IsTerminal = [](std::FILE*) { return false; };
  EXPECT_TRUE(Progress::ShouldDraw(console, stream, false));
  EXPECT_FALSE(Progress::ShouldDraw(console, stream, true));
  EXPECT_FALSE(Progress::ShouldDraw(pipe, stream, false));
  EXPECT_FALSE(Progress::ShouldDraw(Console{}, stream, false));
  {
    // The console still reports a terminal here, so the false flag alone must keep the line from
    // being drawn.
    Progress p(stream, false, console, "measures");
    for (int i = 1; i <= 5; ++i) {
      t += seconds(1);
      p.Update(i * 1000);
    }
  }
  EXPECT_EQ(Drawn(), "");
}

TEST_F(ProgressDrawing, FinishBeforeAnyDrawingLeavesNothingAndLaterUpdatesDrawNothing) {
  Progress p(stream, true, console, "records");
  p.Finish();
  // Well past the interval, so only the earlier Finish can hold this update back.
  t += seconds(5);
  p.Update(5);
  p.Finish();
  EXPECT_EQ(Drawn(), "");
}

}  // namespace
}  // namespace zolt::cli
