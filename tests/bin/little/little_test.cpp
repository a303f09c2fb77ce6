/*
 * Pins the byte layout of variable-length and fixed-width numbers, and the behaviour of the
 * functions that read and write them through a Reader or a Writer. The tests move from buffers to
 * streams: encoders fill local arrays that are compared with literal bytes and decoded again, and
 * later two fakes, ScriptedSource and RecordingSink, take the place of the stream ends. The fakes
 * count or record calls, so a test can also check that no read or write took place. Errors are
 * compared by identity, by exact text or by both.
 */
#include "bin/little/little.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace bin::little {
namespace {

struct VarCase {
  uint64_t value;
  // The forward encoding; the test mirrors it to get the expected reverse encoding, so one row
  // covers both directions.
  std::vector<uint8_t> bytes;
};

TEST(VarUint64, EncodesTheDocumentedExamples) {
  // Each byte carries seven bits, lowest group first, and 0x80 marks the last one: 300 is 2 * 128
  // + 44, hence 0x2C and then 0x80 | 2. A ninth byte holds eight plain bits and has no mark,
  // because its position already ends the number; that is why 2^56 ends in 0x01 and not in 0x81.
  const std::vector<VarCase> cases = {
      {0, {0x80}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x00, 0x00, 0x81}},
      {1ull << 56, {0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
      {~0ull, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}},
  };
  for (const auto& c : cases) {
    // Nine bytes hold the longest encoding: eight groups of seven bits and one full byte make 64
    // bits.
    uint8_t buf[9] = {};
    auto n = PutVarUint64(buf, c.value);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + *n), c.bytes) << c.value;
    EXPECT_EQ(CountVarUint64(c.value), static_cast<int>(c.bytes.size()));
    auto back = GetVarUint64(c.bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->value, c.value);
    EXPECT_EQ(back->n, static_cast<int>(c.bytes.size()));

    // The reverse form is the same bytes mirrored, meant to be decoded from the end of a buffer
    // towards its start.
    std::vector<uint8_t> rev(c.bytes.rbegin(), c.bytes.rend());
    uint8_t rbuf[9] = {};
    auto rn = ReversePutVarUint64(rbuf, c.value);
    ASSERT_TRUE(rn.has_value());
    EXPECT_EQ(std::vector<uint8_t>(rbuf, rbuf + *rn), rev) << c.value;
    auto rback = ReverseGetVarUint64(rev);
    ASSERT_TRUE(rback.has_value());
    EXPECT_EQ(rback->value, c.value);
  }
}

TEST(VarUint64, BufferTooShortFailsAndLeavesItUntouched) {
  struct Case {
    uint64_t value;
    size_t room;
  };
  // The values need 2, 2, 3, 9 and 9 bytes, so all rows but the first are short by exactly one.
  const Case cases[] = {{300, 0}, {300, 1}, {16384, 2}, {1ull << 56, 8}, {~0ull, 8}};
  for (const auto& c : cases) {
    // The filler 0xAA occurs in none of these encodings, so even a write that stopped half way
    // would show.
    std::vector<uint8_t> buf(c.room, 0xAA);
    auto n = PutVarUint64(buf, c.value);
    ASSERT_FALSE(n.has_value()) << c.value;
    EXPECT_TRUE(n.error().Is(ErrNoSpace));
    EXPECT_EQ(n.error().Text(), "bin: no space");
    auto rn = ReversePutVarUint64(buf, c.value);
    ASSERT_FALSE(rn.has_value()) << c.value;
    EXPECT_TRUE(rn.error().Is(ErrNoSpace));
    EXPECT_EQ(buf, std::vector<uint8_t>(c.room, 0xAA)) << "buffer changed for " << c.value;
  }
  // An exact fit must succeed, which shows that the room check is not one byte too strict.
  uint8_t two[2] = {};
  ASSERT_EQ(PutVarUint64(two, 300).value(), 2);
  EXPECT_EQ(two[0], 0x2C);
  EXPECT_EQ(two[1], 0x82);
}

TEST(VarUint64, NegativeSizeIsRefusedBeforeTheRoomIsChecked) {
  uint8_t none[1];
  auto n = PutVarSize(std::span<uint8_t>(none, 0), -1);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrNegativeSize));
  EXPECT_EQ(n.error().Text(), "bin: negative size");
  uint8_t buf[9];
  EXPECT_EQ(PutVarSize(buf, 128).value(), 2);
  // -1 taken as unsigned is 2^64 - 1, which needs all nine bytes; counting gives a length where
  // PutVarSize gives an error.
  EXPECT_EQ(CountVarSize(128), 2);
  EXPECT_EQ(CountVarSize(-1), 9) << "a negative size counts as its unsigned pattern";
}

TEST(VarUint64, TruncatedInputFails) {
  const std::vector<std::vector<uint8_t>> numbers = {
      {0x2C, 0x82},
      {0x00, 0x00, 0x81},
      {0, 0, 0, 0, 0, 0, 0, 0, 0x01},
  };
  for (const auto& full : numbers) {
    // Every proper prefix, the empty one included, lacks the byte that ends the number. The two
    // directions report this differently: the forward reader with ErrNoSpace, the reverse one with
    // end of stream.
    for (size_t len = 0; len < full.size(); ++len) {
      std::vector<uint8_t> prefix(full.begin(), full.begin() + len);
      auto f = GetVarUint64(prefix);
      ASSERT_FALSE(f.has_value()) << "forward, " << len << " of " << full.size();
      EXPECT_TRUE(f.error().Is(ErrNoSpace));
      // The reverse reader starts at the end: the tail of the reversed bytes.
      std::vector<uint8_t> rev(full.rbegin(), full.rend());
      // For 0x2C 0x82 the reversed bytes are 0x82 0x2C, and a length of 1 leaves 0x2C: the low
      // group without a mark, after which the reader still needs another byte.
      std::vector<uint8_t> tail(rev.end() - len, rev.end());
      auto r = ReverseGetVarUint64(tail);
      ASSERT_FALSE(r.has_value()) << "reverse, " << len << " of " << full.size();
      EXPECT_TRUE(r.error().IsEOF());
      EXPECT_EQ(r.error().Text(), "EOF");
    }
  }
  // Eight bytes without a flag and no ninth byte, then with it.
  std::vector<uint8_t> eight(8, 0);
  EXPECT_TRUE(GetVarUint64(eight).error().Is(ErrNoSpace));
  eight.push_back(0x01);
  auto v = GetVarUint64(eight).value();
  EXPECT_EQ(v.value, 1ull << 56);
  EXPECT_EQ(v.n, 9);
}

TEST(VarUint64, ReadersStopAtTheFlaggedByte) {
  // Forward: trailing bytes after the number are not consumed.
  const uint8_t fwd[] = {0x2C, 0x82, 0xFF, 0x01};
  auto f = GetVarUint64(fwd).value();
  EXPECT_EQ(f.value, 300u);
  EXPECT_EQ(f.n, 2);
  // Reverse: bytes before the number (towards the start) are not consumed.
  const uint8_t rev[] = {0x01, 0x7F, 0x82, 0x2C};
  auto r = ReverseGetVarUint64(rev).value();
  EXPECT_EQ(r.value, 300u);
  EXPECT_EQ(r.n, 2);
  // A nine-byte reverse number with earlier bytes before it.
  uint8_t nine[10] = {0xEE};
  // The number fills nine[1] to nine[9]. Decoding runs downwards and has to stop at nine[1] by
  // count, leaving the 0xEE in nine[0] unread.
  ASSERT_EQ(ReversePutVarUint64(std::span<uint8_t>(nine + 1, 9), ~0ull).value(), 9);
  auto r9 = ReverseGetVarUint64(nine).value();
  EXPECT_EQ(r9.value, ~0ull);
  EXPECT_EQ(r9.n, 9);
}

TEST(FixedWidth, LittleEndianLayoutAndShortBuffers) {
  uint8_t b[8] = {};
  PutUint16(b, 0x1234);
  EXPECT_EQ(b[0], 0x34);
  EXPECT_EQ(b[1], 0x12);
  // Only the low 16 bits are kept, with no error for values out of range: -2 becomes 0xFFFE and
  // 70000 becomes 70000 - 65536 = 4464.
  PutIntAsUint16(b, -2);
  EXPECT_EQ(GetUint16(b).value(), 0xFFFE);
  PutIntAsUint16(b, 70000);
  EXPECT_EQ(GetUint16(b).value(), 70000 & 0xFFFF);
  PutUint32(b, 0xA1B2C3D4);
  EXPECT_EQ((std::vector<uint8_t>(b, b + 4)), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
  EXPECT_EQ(GetUint32(b).value(), 0xA1B2C3D4u);
  PutUint64(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 0x08);
  EXPECT_EQ(b[7], 0x01);

  ASSERT_TRUE(PutFloat64(b, -2.5).has_value());
  EXPECT_EQ(GetFloat64(b).value(), -2.5);
  // One byte too few for a float64; the distinct values show that the failed call changed none of
  // them.
  uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
  auto f = PutFloat64(seven, 1.0);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().Is(ErrNoSpace));
  EXPECT_EQ((std::vector<uint8_t>(seven, seven + 7)), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));

  // Filled with 0xFF because the number written is 0, so a stored byte would be visible.
  uint8_t small[3] = {0xFF, 0xFF, 0xFF};
  PutUint32(small, 0);
  EXPECT_EQ(small[0], 0xFF) << "a short buffer is left alone";
  EXPECT_FALSE(GetUint16(std::span<const uint8_t>(small, 1)).has_value());
  EXPECT_FALSE(GetUint32(small).has_value());
}

TEST(FixedWidth, UncheckedStoresLayTheSameBytesAsTheCheckedOnes) {
  // Stores at odd addresses: record writers place numbers wherever the record puts them.
  uint8_t stored[17] = {}, put[17] = {};
  // The numbers are packed at offsets 1, 3 and 7, taking 2, 4 and 8 bytes, with one free byte in
  // front and two behind. Comparing all 17 bytes therefore also catches a store that spills
  // outside its own width.
  StoreUint16(stored + 1, 0xBEEF);
  PutUint16(std::span<uint8_t>(put + 1, 2), 0xBEEF);
  StoreUint32(stored + 3, 0xA1B2C3D4);
  PutUint32(std::span<uint8_t>(put + 3, 4), 0xA1B2C3D4);
  StoreUint64(stored + 7, 0x0102030405060708ull);
  PutUint64(std::span<uint8_t>(put + 7, 8), 0x0102030405060708ull);
  EXPECT_EQ(std::vector<uint8_t>(stored, stored + 17), std::vector<uint8_t>(put, put + 17));
  EXPECT_EQ((std::vector<uint8_t>(stored + 3, stored + 7)),
            (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
  EXPECT_EQ(LoadUint64(stored + 7), 0x0102030405060708ull);

  uint8_t f[9] = {};
  StoreFloat64(f + 1, -2.5);
  EXPECT_EQ(GetFloat64(std::span<const uint8_t>(f + 1, 8)).value(), -2.5);
  EXPECT_EQ(f[0], 0) << "nothing before the number is touched";
}

TEST(ZigZag, MapsSmallMagnitudesToSmallNumbers) {
  struct Case {
    int64_t x;
    uint64_t u;
  };
  // A value x of zero or more maps to 2x and a negative one to -2x - 1, which puts the sign in the
  // lowest bit: 2 gives 4 and -2 gives 3. The two extremes land on the two highest codes, so the
  // whole signed range fits without a collision.
  const Case cases[] = {
      {0, 0},
      {-1, 1},
      {1, 2},
      {-2, 3},
      {2, 4},
      {std::numeric_limits<int64_t>::max(), ~0ull - 1},
      {std::numeric_limits<int64_t>::min(), ~0ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeZigZag(c.x), c.u) << c.x;
    EXPECT_EQ(DecodeZigZag(c.u), c.x) << c.u;
  }
}

// One answer of a scripted source: bytes delivered, an optional count that differs from the
// bytes (to misbehave) and an error. After the script every Read returns end-of-stream.
struct Step {
  std::string data;
  std::optional<int64_t> count;
  std::optional<Error> err;
};

// Serves one step per Read and counts every call in reads, including those made after the script
// has run out. Bytes of a step that do not fit into p are dropped, not kept for the next Read, so
// a step should be no longer than the room its caller still has.
class ScriptedSource final : public Reader {
 public:
  explicit ScriptedSource(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  IoResult Read(std::span<uint8_t> p) override {
    ++reads;
    if (steps_.empty()) return {0, ErrEOF};
    Step s = std::move(steps_.front());
    steps_.pop_front();
    const size_t n = std::min(s.data.size(), p.size());
    std::copy_n(s.data.begin(), n, p.begin());
    // An explicit count changes only the number reported, not the bytes copied, so a step can
    // claim -1 or 4 bytes while delivering none.
    return {s.count.value_or(static_cast<int64_t>(n)), s.err};
  }
  int reads = 0;

 private:
  std::deque<Step> steps_;
};

// Builds a well-behaved step: with no explicit count, Read reports the number of bytes it copied.
Step D(std::string d, std::optional<Error> err = std::nullopt) {
  return {std::move(d), std::nullopt, std::move(err)};
}
Step Empty() {
  return {"", std::nullopt, std::nullopt};
}

TEST(ReadNInto, ScriptedSources) {
  const Error reset("connection reset");
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const Error* want;  // nullptr: success with "abcd"
  };
  // Empty reads are limited in total, not in a row: four are accepted, and the fifth fails even
  // with data in between. An error that arrives with the last needed byte is ignored because the
  // buffer is full, but one that arrives earlier ends the read. Counts are judged against the room
  // left: after "a" only three bytes remain, so 4 is too many although the whole buffer has four.
  // An error reported together with a bad count takes precedence over it.
  const std::vector<Case> cases = {
      {"in pieces", {D("a"), D("bc"), D("d")}, nullptr},
      {"last bytes with end-of-stream", {D("ab"), D("cd", ErrEOF)}, nullptr},
      {"last bytes with another error", {D("abcd", reset)}, nullptr},
      {"four empty reads", {Empty(), D("ab"), Empty(), Empty(), Empty(), D("cd")}, nullptr},
      {"five empty reads with data between them",
       {Empty(), D("a"), Empty(), D("b"), Empty(), Empty(), D("c"), Empty(), D("d")},
       &ErrNoProgress},
      {"cut short", {D("ab"), D("", ErrEOF)}, &ErrEOF},
      {"partial data with an error", {D("ab", reset)}, &reset},
      {"negative count", {{"", -1, std::nullopt}}, &ErrNegativeReadCount},
      {"oversized count", {D("a"), {"", 4, std::nullopt}}, &ErrReadOverflow},
      {"negative count with an error", {{"", -1, reset}}, &reset},
  };
  for (const auto& c : cases) {
    ScriptedSource src(c.steps);
    uint8_t buf[4] = {};
    auto res = ReadNInto(src, buf);
    if (c.want == nullptr) {
      ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().Text();
      EXPECT_EQ(std::string(buf, buf + 4), "abcd") << c.name;
    } else {
      ASSERT_FALSE(res.has_value()) << c.name;
      EXPECT_EQ(res.error().Text(), c.want->Text()) << c.name;
      EXPECT_TRUE(res.error().Is(*c.want)) << c.name;
    }
  }
  EXPECT_EQ(ErrReadOverflow.Text(), "bin: reader returned 'n' > bufsize");
  EXPECT_EQ(ErrNegativeReadCount.Text(), "bin: reader returned negative 'n'");
}

TEST(ReadNInto, EmptyBufferNeverReads) {
  // With an empty script any Read would answer end of stream, so success here already means that
  // the source was not needed.
  ScriptedSource src({});
  EXPECT_TRUE(ReadNInto(src, {}).has_value());
  EXPECT_TRUE(ReadN(src, 0).value().empty());
  EXPECT_EQ(src.reads, 0);
}

TEST(ReadN, NegativeCountAndLongStreams) {
  ScriptedSource src({D("x")});
  auto n = ReadN(src, -7);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "wrong n=-7");
  EXPECT_EQ(src.reads, 0);

  // A long read in small pieces arrives whole.
  std::vector<uint8_t> data(300000);
  // Since 7 is odd, the low bytes repeat only after 256 positions, so a lost, doubled or swapped
  // piece changes the data unless it shifts it by a multiple of 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  SpanReader whole(data);
  EXPECT_EQ(ReadN(whole, static_cast<int64_t>(data.size())).value(), data);
}

TEST(ReadVarSized, HugeLengthOverAShortStreamFailsWithoutAllocatingIt) {
  // A damaged length field claims 2^55 bytes; only three follow.
  std::vector<uint8_t> wire(8, 0);
  // Seven zero groups come first, so this byte's payload starts at bit 49. Its 0x40 is bit 6,
  // giving 2^(49 + 6) = 2^55, and 0x80 ends the number.
  wire[7] = 0x80 | 0x40;
  wire.insert(wire.end(), {1, 2, 3});
  SpanReader r(wire);
  auto b = ReadVarSized(r);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().IsEOF());

  // A length of 2^63 or more reads as a negative size.
  std::vector<uint8_t> neg(8, 0);
  // The ninth byte counts in full and starts at bit 56, so 0x80 sets bit 63; as a signed size that
  // is the lowest int64_t.
  neg.push_back(0x80);
  SpanReader rn(neg);
  auto bn = ReadVarSized(rn);
  ASSERT_FALSE(bn.has_value());
  EXPECT_EQ(bn.error().Text(), "wrong n=-9223372036854775808");
}

TEST(SourceReaders, NumbersFlagsAndSizes) {
  const uint8_t wire[] = {
      0x34, 0x12,                                      // uint16
      0xFE, 0xFF,                                      // uint16 read as int
      0x78, 0x56, 0x34, 0x12,                          // uint32
      0,    0,    0,    0,    0,    0,    0xF0, 0x3F,  // float64 1.0
      0x01, 0x02, 0x00,                                // flags
      0x2C, 0x82,                                      // var size 300
      0x83, 'a',  'b',  'c',                           // var-sized "abc"
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // uint64
  };
  // One reader walks the whole array, so each call must consume exactly its own bytes; a wrong
  // width would shift all later values. The final ReadByte confirms that nothing is left over.
  SpanReader r(wire);
  EXPECT_EQ(ReadUint16(r).value(), 0x1234);
  // The two bytes are not sign-extended: 0xFFFE comes back as 65534, not as the -2 that
  // PutIntAsUint16 would store in the same form.
  EXPECT_EQ(ReadUint16AsInt(r).value(), 0xFFFE);
  EXPECT_EQ(ReadUint32(r).value(), 0x12345678u);
  EXPECT_EQ(ReadFloat64(r).value(), 1.0);
  EXPECT_TRUE(ReadBool(r).value());
  EXPECT_FALSE(ReadBool(r).value()) << "only the byte 1 is true";
  EXPECT_FALSE(ReadBool(r).value());
  EXPECT_EQ(ReadVarSize(r).value(), 300);
  EXPECT_EQ(ReadVarSized(r).value(), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(ReadUint64(r).value(), 0x0102030405060708ull);
  EXPECT_TRUE(ReadByte(r).error().IsEOF());
}

TEST(SourceReaders, VarSizeEndsWithTheFirstFailingByteRead) {
  const Error reset("connection reset");
  // 0x2C carries no end mark, so a second byte must be requested. The error of that read comes
  // back unchanged, and a count of two reads shows that it is not retried.
  ScriptedSource src({D("\x2C"), D("", reset)});
  auto v = ReadVarSize(src);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(), "connection reset");
  EXPECT_EQ(src.reads, 2);
}

// A sink that records each write separately and can fail.
class RecordingSink final : public Writer {
 public:
  IoResult Write(std::span<const uint8_t> p) override {
    // Recorded before the failure check, so a failed write is listed too; the broken sink below
    // relies on this when it expects exactly one write.
    writes.emplace_back(p.begin(), p.end());
    if (failWith) return {0, failWith};
    return {static_cast<int64_t>(p.size()), std::nullopt};
  }
  std::vector<std::vector<uint8_t>> writes;
  std::optional<Error> failWith;
};

TEST(SinkWriters, OneWriteEachAndErrorsPassThrough) {
  RecordingSink w;
  ASSERT_TRUE(WriteUint16(w, 0x0102).has_value());
  ASSERT_TRUE(WriteUint32(w, 0x03040506).has_value());
  ASSERT_TRUE(WriteBool(w, true).has_value());
  ASSERT_TRUE(WriteBool(w, false).has_value());
  IoResult n = WriteVarUint64(w, 300);
  EXPECT_EQ(n.n, 2);
  ASSERT_TRUE(WriteVarSized(w, std::vector<uint8_t>{9, 8}).has_value());
  // A var-sized value takes two writes, its length {0x82} and then its bytes {9, 8}, while each
  // plain number goes out in a single write.
  const std::vector<std::vector<uint8_t>> want = {
      {0x02, 0x01}, {0x06, 0x05, 0x04, 0x03}, {1}, {0}, {0x2C, 0x82}, {0x82}, {9, 8},
  };
  EXPECT_EQ(w.writes, want);

  RecordingSink neg;
  IoResult r = WriteVarSize(neg, -1);
  EXPECT_EQ(r.n, 0);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(r.err->Is(ErrNegativeSize));
  EXPECT_TRUE(neg.writes.empty()) << "nothing is written for a negative size";

  RecordingSink broken;
  broken.failWith = Error("broken pipe");
  auto e = WriteVarSized(broken, std::vector<uint8_t>{1, 2, 3});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "broken pipe");
  EXPECT_EQ(broken.writes.size(), 1u) << "the bytes are not written after the length failed";
  EXPECT_EQ(WriteUint32(broken, 1).error().Text(), "broken pipe");
}

}  // namespace
}  // namespace bin::little
