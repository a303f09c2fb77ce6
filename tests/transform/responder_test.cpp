/*
 * Pins down how ChunkedResponder frames records: a five-byte header with 255 and the record count,
 * the records, and a final 254. BufferRecord only adds to the pending chunk, AppendRecord adds and
 * sends once the chunk is full, and Flush sends the remainder and ends the stream. The failure
 * tests script how many bytes a write takes and separate three outcomes: a chunk of which nothing
 * went out is retried, one that went out whole is not repeated, and one cut in the middle stops
 * further sending.
 */
#include "transform/responder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "log/log.h"
#include "stream_util.h"

namespace zolt::transform {
namespace {

using testing::Bytes;
using testing::ParseStream;
using testing::Rec;
using testing::ScriptedWriter;
using testing::StreamOf;

// A 16-byte record that tells its number.
Bytes Record16(uint32_t i) {
  // The second field is the complement of the first and the double adds a half, so shifted or
  // overwritten bytes cannot pass for another valid record.
  return Rec().u32(i).u32(~i).f64(i + 0.5);
}

std::vector<Bytes> Records16(uint32_t from, uint32_t to) {
  std::vector<Bytes> out;
  for (uint32_t i = from; i < to; ++i) out.push_back(Record16(i));
  return out;
}

TEST(ChunkedResponderTest, EmptyStreamIsTheEndByteAlone) {
  ScriptedWriter w;
  ChunkedResponder r = NewChunkedResponder(w);
  ASSERT_TRUE(r.Flush());
  EXPECT_EQ(w.writes, (std::vector<Bytes>{{254}}));
}

TEST(ChunkedResponderTest, TheRecordThatReaches1500BytesSendsTheChunk) {
  ScriptedWriter w;
  ChunkedResponder r(w);
  for (uint32_t i = 0; i < 93; ++i) ASSERT_TRUE(r.AppendRecord(Record16(i)));
  EXPECT_TRUE(w.writes.empty()) << "93 records make 1493 bytes: nothing sent yet";

  // 5 + 94 * 16 = 1509 is the first size to reach 1500. The record that crosses the line travels
  // in this chunk and is not left for the next.
  ASSERT_TRUE(r.AppendRecord(Record16(93)));
  ASSERT_EQ(w.writes.size(), 1u);
  const Bytes& chunk = w.writes[0];
  EXPECT_EQ(chunk.size(), 1509u);
  EXPECT_EQ(Bytes(chunk.begin(), chunk.begin() + 5), (Bytes{255, 94, 0, 0, 0}));
  Bytes want = StreamOf({Records16(0, 94)});
  // StreamOf closes with the 254 that only Flush sends, so it is removed before comparing with a
  // chunk sent by AppendRecord.
  want.pop_back();
  EXPECT_EQ(chunk, want);

  // The next chunk starts empty; a flush with no record pending sends the end byte only.
  ASSERT_TRUE(r.Flush());
  EXPECT_EQ(w.writes.size(), 2u);
  EXPECT_EQ(w.writes[1], Bytes{254});
}

TEST(ChunkedResponderTest, AppendedRecordsArriveInOrderInChunksOfAtMost94) {
  ScriptedWriter w;
  ChunkedResponder r(w);
  for (uint32_t i = 0; i < 200; ++i) ASSERT_TRUE(r.AppendRecord(Record16(i)));
  ASSERT_TRUE(r.Flush());
  EXPECT_EQ(w.wire, StreamOf({Records16(0, 94), Records16(94, 188), Records16(188, 200)}));
  EXPECT_EQ(w.writes.size(), 3u) << "each chunk in one write, the last with the end byte";
}

TEST(ChunkedResponderTest, BufferedRecordsAreSentWholeByFlushOrTheNextAppend) {
  {
    ScriptedWriter w;
    ChunkedResponder r(w);
    for (uint32_t i = 0; i < 200; ++i) r.BufferRecord(Record16(i));
    EXPECT_TRUE(w.writes.empty());
    ASSERT_TRUE(r.Flush());
    ASSERT_EQ(w.writes.size(), 1u) << "one write for the whole chunk and the end byte";
    EXPECT_EQ(w.writes[0].size(), 5u + 200 * 16 + 1);
    EXPECT_EQ(w.wire, StreamOf({Records16(0, 200)}));
  }
  {
    ScriptedWriter w;
    ChunkedResponder r(w);
    for (uint32_t i = 0; i < 100; ++i) r.BufferRecord(Record16(i));
    // The 100 buffered records already take 1605 bytes, so this append sends 101 records in one
    // chunk and the following record starts a new one.
    ASSERT_TRUE(r.AppendRecord(Record16(100)));
    ASSERT_EQ(w.writes.size(), 1u);
    ASSERT_TRUE(r.AppendRecord(Record16(101)));
    ASSERT_TRUE(r.Flush());
    EXPECT_EQ(w.wire, StreamOf({Records16(0, 101), Records16(101, 102)}));
  }
}

TEST(ChunkedResponderTest, AFailedChunkStaysPendingAndIsResentWithLaterRecords) {
  ScriptedWriter w;
  w.plan = {0};  // the first write takes nothing and fails
  ChunkedResponder r(w);
  for (uint32_t i = 0; i < 93; ++i) ASSERT_TRUE(r.AppendRecord(Record16(i)));
  auto failed = r.AppendRecord(Record16(93));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "broken pipe");
  // The record whose append failed is kept and counted, so a caller that appended it again would
  // put it in the stream twice.
  EXPECT_EQ(r.RecordsQty(), 94);

  ASSERT_TRUE(r.AppendRecord(Record16(94)));  // resent under the recomputed count
  ASSERT_TRUE(r.Flush());
  EXPECT_EQ(w.wire, StreamOf({Records16(0, 95)}));
}

TEST(ChunkedResponderTest, FlushFailuresAreReturnedAndTheEndByteWaitsForTheChunk) {
  {
    ScriptedWriter w;
    w.plan = {0};
    ChunkedResponder r(w);
    r.BufferRecord(Record16(1));
    EXPECT_FALSE(r.Flush());
    EXPECT_TRUE(w.wire.empty()) << "no end byte after a failed chunk";
    ASSERT_TRUE(r.Flush());
    EXPECT_EQ(w.wire, StreamOf({Records16(1, 2)}));
  }
  {
    ScriptedWriter w;
    // The chunk is 5 + 16 = 21 bytes, so of the 22 offered only the end byte is refused. The chunk
    // counts as sent and must not go out again.
    w.plan = {21};  // the chunk goes out, the end byte after it does not
    ChunkedResponder r(w);
    r.BufferRecord(Record16(1));
    auto res = r.Flush();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "broken pipe");
    ASSERT_TRUE(r.Flush()) << "the end byte alone is tried again";
    EXPECT_EQ(w.writes.back(), Bytes{254});
    EXPECT_EQ(w.wire, StreamOf({Records16(1, 2)}));
  }
}

TEST(ChunkedResponderTest, APartlyWrittenChunkIsNeverResent) {
  ScriptedWriter w;
  // Only the header and five bytes of the first record get through. The header has announced 94
  // records, so a resent chunk would be read as the rest of that record.
  w.plan = {10};
  ChunkedResponder r(w);
  for (uint32_t i = 0; i < 93; ++i) ASSERT_TRUE(r.AppendRecord(Record16(i)));
  ASSERT_FALSE(r.AppendRecord(Record16(93)));
  ASSERT_EQ(w.wire.size(), 10u);

  EXPECT_FALSE(r.AppendRecord(Record16(94)));
  r.BufferRecord(Record16(95));
  auto res = r.Flush();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "broken pipe");
  EXPECT_EQ(w.wire.size(), 10u) << "nothing more may follow the cut chunk";
  // The single entry is the cut write itself: the later append and Flush fail without trying the
  // connection again.
  EXPECT_EQ(w.failed.size(), 1u);
}

TEST(ChunkedResponderTest, ALargerSendSizeMakesFewerChunksBoundedInBytesAndRecords) {
  struct Case {
    size_t sendSize;
    uint32_t firstChunk;  // records of the first chunk AppendRecord sends
  };
  // In the last case 65535 records make 5 + 65535 * 16 = 1048565 bytes, far below 4 MiB, so the
  // 16-bit count in the header closes the chunk and not its size.
  for (const Case& c : std::vector<Case>{
           {64 * 1024, 4096},         // 5 + 4096 * 16 = 65541 is the first size >= 65536
           {100, 94},                 // never below the 1500 bytes of a plain stream
           {4 * 1024 * 1024, 65535},  // a chunk holds at most 65535 records
       }) {
    SCOPED_TRACE(c.sendSize);
    ScriptedWriter w;
    ChunkedResponder r(w);
    r.SetSendSize(c.sendSize);
    EXPECT_EQ(r.SendSize(), std::max<size_t>(c.sendSize, 1500));
    const uint32_t n = 2 * c.firstChunk + 7;
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_TRUE(r.AppendRecord(Record16(i)));
      // Checked after each append, so a chunk sent one record early or late is caught at that
      // record. The 7 extra records stay pending for Flush.
      ASSERT_EQ(w.writes.size(), (i + 1) / c.firstChunk) << i;
    }
    ASSERT_TRUE(r.Flush());
    EXPECT_EQ(w.wire,
              StreamOf({Records16(0, c.firstChunk), Records16(c.firstChunk, 2 * c.firstChunk),
                        Records16(2 * c.firstChunk, n)}));
  }
}

TEST(ChunkedResponderTest, RecordsFilledInPlaceMakeTheSameStreamAsCopiedOnes) {
  ScriptedWriter copied, inPlace;
  ChunkedResponder a(copied), b(inPlace);
  for (uint32_t i = 0; i < 300; ++i) {
    const Bytes rec = Record16(i);
    // The mix moves the chunk border: record 93 is buffered, so the chunk reaches 1509 bytes
    // unsent and goes out with record 94, as 95 records. Both responders must agree on this at
    // every step.
    if (i % 3 == 0) {
      a.BufferRecord(rec);
      std::memcpy(b.NewRecord(rec.size()), rec.data(), rec.size());
    } else {
      ASSERT_TRUE(a.AppendRecord(rec));
      // NewAppendedRecord hands out room without sending. The bytes have to be filled in before
      // SendIfFull, which may write the chunk out.
      std::memcpy(b.NewAppendedRecord(rec.size()), rec.data(), rec.size());
      ASSERT_TRUE(b.SendIfFull());
    }
    ASSERT_EQ(inPlace.writes, copied.writes) << i;
  }
  ASSERT_TRUE(a.Flush());
  ASSERT_TRUE(b.Flush());
  EXPECT_EQ(inPlace.writes, copied.writes);

  // Once a chunk was cut, records filled in place go nowhere and every send fails.
  ScriptedWriter cut;
  cut.plan = {10};
  ChunkedResponder r(cut);
  for (uint32_t i = 0; i < 94; ++i) std::memcpy(r.NewAppendedRecord(16), Record16(i).data(), 16);
  ASSERT_FALSE(r.SendIfFull());
  // Even after the cut both calls must return 16 writable bytes, so a caller can fill a record
  // first and learn of the error from SendIfFull.
  std::memset(r.NewRecord(16), 0xAB, 16);
  std::memset(r.NewAppendedRecord(16), 0xAB, 16);
  EXPECT_FALSE(r.SendIfFull());
  EXPECT_FALSE(r.Flush());
  EXPECT_EQ(cut.wire.size(), 10u);
}

TEST(ChunkedResponderTest, ShortWriteWithoutErrorIsReported) {
  // Each write takes all but its last byte: the chunk goes out, its end byte does not.
  struct Short final : bin::Writer {
    bin::IoResult Write(std::span<const uint8_t> p) override {
      sizes.push_back(p.size());
      return {int64_t(p.size()) - 1, std::nullopt};
    }
    std::vector<size_t> sizes;
  } w;
  ChunkedResponder r(w);
  r.BufferRecord(Record16(0));
  auto res = r.Flush();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "incomplete write 21 bytes instead of 22");
  res = r.Flush();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "incomplete write 0 bytes instead of 1");
  EXPECT_EQ(w.sizes, (std::vector<size_t>{22, 1})) << "the chunk is not sent twice";
}

TEST(ChunkedResponderTest, AStreamEndsOnce) {
  ScriptedWriter w;
  ChunkedResponder r(w);
  ASSERT_TRUE(r.Flush());
  // Once the end byte is out, another Flush or append is an error even though the connection still
  // works, and neither adds a byte.
  EXPECT_FALSE(r.Flush());
  EXPECT_FALSE(r.AppendRecord(Record16(0)));
  EXPECT_EQ(w.wire, Bytes{254});
}

TEST(ChunkedResponderTest, TraceLinesShowTheChunkAsSent) {
  ScriptedWriter w;
  ChunkedResponder r(w);
  ::testing::internal::CaptureStdout();
  log::SetTrace(true);
  ASSERT_TRUE(r.AppendRecord(Bytes{7, 8}));
  r.BufferRecord(Bytes{9});
  ASSERT_TRUE(r.Flush());
  log::SetTrace(false);
  // Output is still being captured here, so a line printed with tracing off would break the
  // comparison below.
  ASSERT_TRUE(ChunkedResponder(w).Flush());  // traces off: prints nothing
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "AppendRecord 1\n"
            "BufferRecord 2\n"
            "Flush 2\n"
            "sendBuffered 2\n"
            "put uint16: [255 2 0]\n"
            "send 2 records\n"
            "send buffered: [255 2 0 0 0 7 8 9], qty: 2\n");
}

}  // namespace
}  // namespace zolt::transform
