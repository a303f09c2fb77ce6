/*
 * Drives the buffered reader over a scripted source and checks three things side by side: the
 * bytes handed out, the errors and when they surface, and the sizes asked of the source. Each test
 * queues steps, wraps the source in a small buffer and then compares the recorded sizes, which
 * show whether a read was served from the buffer or from the source. Steps are consumed in order
 * and an exhausted script answers end-of-stream, so a source serves one reader and each scenario
 * builds a fresh one.
 */
#include "bufreader/bufreader.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "bin/little/little.h"

namespace zolt::bufreader {
namespace {

// One answer of the scripted source: the bytes it delivers, optionally a count that differs
// from the bytes (to misbehave), and an error.
struct Step {
  std::string data;
  // When set, this is reported in place of the number of bytes copied; the bytes themselves are
  // still delivered.
  std::optional<int64_t> count;
  std::optional<bin::Error> err;
};

Step Data(std::string d) {
  return {std::move(d), std::nullopt, std::nullopt};
}
// The error arrives in the same answer as the last bytes, not on a later read that delivers
// nothing.
Step DataEOF(std::string d) {
  return {std::move(d), std::nullopt, bin::ErrEOF};
}
Step Empty() {
  return {"", std::nullopt, std::nullopt};
}
Step Fails(const bin::Error& e) {
  return {"", std::nullopt, e};
}
// Claims n bytes while writing none, so the destination stays as it was.
Step Count(int64_t n) {
  return {"", n, std::nullopt};
}

// Answers each Read with the next step and records how many bytes each Read offered.
// Once the script is used up every Read returns end-of-stream.
class ScriptedSource final : public bin::Reader {
 public:
  explicit ScriptedSource(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  // The size is recorded before the script is looked at, so reads past the end of the script show
  // up in `asked` too.
  bin::IoResult Read(std::span<uint8_t> p) override {
    asked.push_back(p.size());
    if (steps_.empty()) return {0, bin::ErrEOF};
    Step s = std::move(steps_.front());
    steps_.pop_front();
    EXPECT_LE(s.data.size(), p.size()) << "script delivers more than was asked for";
    // EXPECT_LE above does not stop the function, so the copy is bounded here as well; without the
    // min an oversized step would write past p.
    const size_t n = std::min(s.data.size(), p.size());
    std::copy_n(s.data.begin(), n, p.begin());
    return {s.count.value_or(static_cast<int64_t>(n)), s.err};
  }

  std::vector<size_t> asked;

 private:
  std::deque<Step> steps_;
};

std::string Str(std::span<const uint8_t> b) {
  return std::string(b.begin(), b.end());
}

TEST(BufferedReader, SizeZeroOrLessUsesTheDefault) {
  for (int64_t size : {int64_t{0}, int64_t{-1}, int64_t{-1500}}) {
    ScriptedSource src({Data("x")});
    BufferedReader br = New(src, size);
    EXPECT_EQ(br.BufSize(), defaultBufSize);
    ASSERT_EQ(br.ReadByte().value(), 'x');
    // The recorded size proves that the default is really what a fill offers, not just what
    // BufSize reports.
    EXPECT_EQ(src.asked, std::vector<size_t>{static_cast<size_t>(defaultBufSize)});
  }
}

TEST(BufferedReader, LastBytesWithEndOfStreamAreDeliveredThenEndOfStream) {
  {
    ScriptedSource src({DataEOF("ab")});
    BufferedReader br = New(src, 16);
    EXPECT_EQ(br.ReadByte().value(), 'a');
    EXPECT_EQ(br.ReadByte().value(), 'b');
    auto e = br.ReadByte();
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().Is(bin::ErrEOF));
    EXPECT_EQ(e.error().Text(), "EOF");
    EXPECT_EQ(br.TotalRead(), 2);
  }
  {
    // The Read gets its fourth byte together with end-of-stream. Since 2 + 2 bytes satisfy the
    // request in full, it reports no error and the end shows only on the following ReadN.
    ScriptedSource src({Data("ab"), DataEOF("cd")});
    BufferedReader br = New(src, 16);
    uint8_t p[4];
    bin::IoResult res = br.Read(p);
    EXPECT_EQ(res.n, 4);
    EXPECT_FALSE(res.err.has_value());
    EXPECT_EQ(Str(p), "abcd");
    auto n = br.ReadN(1);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().IsEOF());
  }
}

TEST(BufferedReader, ShortReadServedFromTheBufferWithoutTouchingTheSource) {
  // The fill delivers 4 bytes; ReadByte takes one and leaves 3 buffered.
  ScriptedSource src({Data("abcd"), Data("never")});
  BufferedReader br = New(src, 128);
  // An array needs at least one element, so the empty request is a zero-length span over it.
  uint8_t none[1];
  EXPECT_EQ(br.Read(std::span<uint8_t>(none, 0)).n, 0);
  EXPECT_TRUE(src.asked.empty()) << "an empty Read never touches the source";
  ASSERT_EQ(br.ReadByte().value(), 'a');
  uint8_t two[2];
  bin::IoResult res = br.Read(two);
  EXPECT_EQ(res.n, 2);
  EXPECT_FALSE(res.err.has_value());
  EXPECT_EQ(Str(two), "bc");
  EXPECT_EQ(br.ReadByte().value(), 'd');
  EXPECT_EQ(src.asked, std::vector<size_t>{128}) << "one source read in all";
  EXPECT_EQ(br.TotalRead(), 4);
}

TEST(BufferedReader, BufferedThenUnbufferedRead) {
  // The fill delivers 4 bytes; one goes to ReadByte, 3 stay buffered. A Read of 10 takes the
  // 3 and asks the source for exactly the 7 it lacks, in as many reads as the source needs.
  ScriptedSource src({Data("0123"), Data("4567"), Data("89A"), Data("B")});
  BufferedReader br = New(src, 128);
  ASSERT_EQ(br.ReadByte().value(), '0');
  uint8_t p[10];
  bin::IoResult res = br.Read(p);
  EXPECT_EQ(res.n, 10);
  EXPECT_FALSE(res.err.has_value());
  EXPECT_EQ(Str(p), "123456789A");
  // The fill offers the whole buffer of 128. After the 3 buffered bytes 7 are lacking; "4567"
  // brings 4 of them, so the last read asks for 7 - 4 = 3.
  EXPECT_EQ(src.asked, (std::vector<size_t>{128, 7, 3}));
  // The buffer is empty now, so the next byte comes from a fresh fill.
  EXPECT_EQ(br.ReadByte().value(), 'B');
  EXPECT_EQ(src.asked, (std::vector<size_t>{128, 7, 3, 128}));
  // 1 byte, then 10, then 1 make 12, whether they passed through the buffer or not.
  EXPECT_EQ(br.TotalRead(), 12);
}

// One fill brings in all 10 bytes, yet the total goes 1, then 1 + 4 = 5, while the other 5 wait in
// the buffer.
TEST(BufferedReader, TotalReadCountsBytesHandedOutNotBytesRead) {
  ScriptedSource src({Data("0123456789")});
  BufferedReader br = New(src, 64);
  ASSERT_TRUE(br.ReadByte().has_value());
  EXPECT_EQ(br.TotalRead(), 1);
  auto b = br.ReadN(4);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(Str(*b), "1234");
  EXPECT_EQ(br.TotalRead(), 5);
}

// The fifth read decides: after four empty answers it may still bring data, but if it is empty too
// the reader stops with ErrNoProgress.
TEST(BufferedReader, EmptyReadsWithoutErrorGiveUpAfterFive) {
  struct Case {
    const char* name;
    int empties;
    bool ok;
  };
  const Case cases[] = {{"four then data", 4, true}, {"five", 5, false}};
  for (const auto& c : cases) {
    std::vector<Step> steps(static_cast<size_t>(c.empties), Empty());
    steps.push_back(Data("zz"));
    {
      ScriptedSource src(steps);
      BufferedReader br = New(src, 8);
      auto b = br.ReadByte();
      ASSERT_EQ(b.has_value(), c.ok) << c.name;
      if (c.ok) {
        EXPECT_EQ(*b, 'z');
      } else {
        EXPECT_TRUE(b.error().Is(bin::ErrNoProgress));
        EXPECT_EQ(b.error().Text(), "multiple Read calls return no data or error");
        EXPECT_EQ(src.asked.size(), 5u) << "no sixth attempt";
      }
    }
    {
      // The first block used up its script, so ReadN gets a source of its own. It must keep the
      // same limit as ReadByte.
      ScriptedSource src(steps);
      BufferedReader br = New(src, 8);
      auto b = br.ReadN(2);
      ASSERT_EQ(b.has_value(), c.ok) << c.name;
      if (!c.ok) {
        EXPECT_TRUE(b.error().Is(bin::ErrNoProgress));
      }
    }
  }
}

TEST(BufferedReader, EmptyReadsAreCountedPerSourceRead) {
  // Data between runs of empty reads starts the count afresh.
  ScriptedSource src({Data("a"), Empty(), Empty(), Empty(), Empty(), Data("b"), Empty(), Empty(),
                      Empty(), Empty(), Data("c")});
  // The script holds eight empty answers, more than the limit of five, but no run is longer than
  // four, so all three bytes arrive.
  BufferedReader br = New(src, 8);
  auto b = br.ReadN(3);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(Str(*b), "abc");
}

TEST(BufferedReader, MisbehavingCountsAreReported) {
  struct Case {
    const char* name;
    Step step;
    const bin::Error* want;
    const char* text;
  };
  // The count is judged before the error that comes with it: -3 or 100 together with end-of-stream
  // is still reported as a bad count. 9 is the smallest count too large for the buffer of 8. A
  // null text leaves the message unchecked.
  const Case cases[] = {
      {"negative", Count(-1), &ErrNegativeReadCount, "bufreader: reader returned negative 'n'"},
      {"negative with error", {"", -3, bin::ErrEOF}, &ErrNegativeReadCount, nullptr},
      {"oversized", Count(9), &ErrReadOverflow, "bufreader: reader returned 'n' > bufsize"},
      {"oversized with end-of-stream", {"", 100, bin::ErrEOF}, &ErrReadOverflow, nullptr},
  };
  for (const auto& c : cases) {
    {
      ScriptedSource src({c.step, Data("ok")});
      BufferedReader br = New(src, 8);
      auto b = br.ReadByte();
      ASSERT_FALSE(b.has_value()) << c.name;
      EXPECT_TRUE(b.error().Is(*c.want)) << c.name << ": " << b.error().Text();
      if (c.text) {
        EXPECT_EQ(b.error().Text(), c.text);
      }
      // The failed fill left nothing buffered: the next byte comes from the next source read.
      EXPECT_EQ(br.ReadByte().value(), 'o') << c.name;
      EXPECT_EQ(br.TotalRead(), 1);
    }
    {
      // Here the bad count comes after good data. The 2 bytes already copied are still counted,
      // and the false count is not added to them.
      ScriptedSource src({Data("ab"), c.step});
      BufferedReader br = New(src, 8);
      uint8_t p[8];
      bin::IoResult res = br.Read(p);
      EXPECT_EQ(res.n, 2) << c.name;
      ASSERT_TRUE(res.err.has_value()) << c.name;
      EXPECT_TRUE(res.err->Is(*c.want)) << c.name;
    }
  }
}

// The error is reported first, ahead of the bytes that came with it. They stay buffered, so the
// next two calls return 'x' and 'y' without a second source read.
TEST(BufferedReader, ErrorWithDataOnAFillKeepsTheData) {
  const bin::Error boom("connection reset");
  ScriptedSource src({{"xy", std::nullopt, boom}});
  BufferedReader br = New(src, 8);
  auto first = br.ReadByte();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "connection reset");
  EXPECT_EQ(br.ReadByte().value(), 'x');
  EXPECT_EQ(br.ReadByte().value(), 'y');
  EXPECT_EQ(src.asked.size(), 1u);
  EXPECT_TRUE(br.ReadByte().error().IsEOF());
}

TEST(BufferedReader, StreamCutShortInsideARead) {
  ScriptedSource src({Data("ab"), Data("cd"), Fails(bin::ErrEOF)});
  BufferedReader br = New(src, 8);
  ASSERT_EQ(br.ReadByte().value(), 'a');
  uint8_t p[6];
  bin::IoResult res = br.Read(p);
  // One byte left in the buffer plus "cd" gives 3 of the 6 wanted; the count tells the caller how
  // much of p is valid.
  EXPECT_EQ(res.n, 3);
  ASSERT_TRUE(res.err.has_value());
  EXPECT_TRUE(res.err->IsEOF());
  // Only the first 3 bytes were written; the rest of p is uninitialised and must not be compared.
  EXPECT_EQ(Str(std::span<uint8_t>(p, 3)), "bcd");

  ScriptedSource src2({Data("abc")});
  BufferedReader br2 = New(src2, 8);
  // ReadN has no partial result: with 3 of 5 bytes available the caller gets just the error.
  auto n = br2.ReadN(5);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().IsEOF());

  const bin::Error reset("read tcp: connection reset by peer");
  ScriptedSource src3({Data("a"), Fails(reset)});
  BufferedReader br3 = New(src3, 8);
  uint8_t q[4];
  res = br3.Read(q);
  EXPECT_EQ(res.n, 1);
  ASSERT_TRUE(res.err.has_value());
  EXPECT_EQ(res.err->Text(), reset.Text()) << "other errors pass unchanged";
}

TEST(BufferedReader, ReadNOfNegativeSizeFailsWithoutReading) {
  ScriptedSource src({Data("a")});
  BufferedReader br = New(src, 8);
  auto n = br.ReadN(-2);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "wrong n=-2");
  // Checked before the ReadN(0) below, so it speaks for the negative size alone.
  EXPECT_TRUE(src.asked.empty());
  auto z = br.ReadN(0);
  ASSERT_TRUE(z.has_value());
  EXPECT_TRUE(z->empty());
}

TEST(BufferedReader, ServesTheLittleEndianReaders) {
  // A message type byte followed by a 32-bit number and a float split across source reads.
  ScriptedSource src({Data("\x07\x78"), Data("\x56\x34"), Data("\x12"),
                      Data(std::string("\0\0\0\0\0\0\xf8\x3f", 8))});
  // The buffer of 2 is smaller than either number, so both must be put together across reads. The
  // fill leaves 0x78 buffered, then 56 34 and 12 complete the 32-bit value, lowest byte first. The
  // float's 8 bytes come in one step, which the source accepts only if it is offered room for at
  // least 8.
  BufferedReader br = New(src, 2);
  EXPECT_EQ(br.ReadByte().value(), 7);
  EXPECT_EQ(bin::little::ReadUint32(br).value(), 0x12345678u);
  EXPECT_EQ(bin::little::ReadFloat64(br).value(), 1.5);
  // 1 type byte, 4 for the integer and 8 for the float.
  EXPECT_EQ(br.TotalRead(), 13);
  auto more = bin::little::ReadUint16(br);
  ASSERT_FALSE(more.has_value());
  EXPECT_TRUE(more.error().IsEOF());
}

}  // namespace
}  // namespace zolt::bufreader
