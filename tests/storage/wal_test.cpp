/*
 * Checks the log's encoding byte by byte, then the reader that turns logs back into records. Small
 * builders pack records, frame them as size, body and checksum, and join the packets into logs
 * held in memory or written to a temporary file. The record tests feed bare bodies to the parser,
 * while the reader tests take packets until one comes back without records or an error ends the
 * run. Records are compared by packing them again, so most expectations rest on the layouts that
 * the two layout tests pin down with literal bytes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bin/little/little.h"
#include "file/file.h"
#include "storage/wal_reader.h"
#include "storage/wal_records.h"
#include "support/files.h"
#include "util/crc32.h"

namespace zolt::storage {
namespace {

using Bytes = std::vector<uint8_t>;

// Gives the bare bytes of one record, type code first, with no size or checksum around them. The
// visit picks the Pack of whichever kind the variant holds.
Bytes PackRecord(const Record& rec) {
  Bytes out;
  bin::VectorWriter w(out);
  std::visit([&](const auto& r) { r.Pack(w); }, rec);
  return out;
}

// Builds a packet the way a writer would: room for the size is kept at the front, the records are
// packed behind it while the sink sums them, and finalizePacket adds the size and checksum. The
// result is copied out because it points into the local buffer. An empty list gives a valid packet
// with an empty body.
Bytes Packet(const std::vector<Record>& recs) {
  Bytes buffer(packetSizeReserve, 0);
  PacketSink sink(buffer);
  for (const Record& r : recs) std::visit([&](const auto& x) { x.Pack(sink); }, r);
  auto p = finalizePacket(buffer, sink.Sum32());
  return Bytes(p.begin(), p.end());
}

// Frames any bytes as a packet with a matching checksum, so a test can reach the record parser
// with a body that no record packs to, such as a lone unknown code.
Bytes RawPacket(const Bytes& body) {
  Bytes buffer(packetSizeReserve, 0);
  buffer.insert(buffer.end(), body.begin(), body.end());
  auto p = finalizePacket(buffer, util::CalculateCRC32(body));
  return Bytes(p.begin(), p.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The checksum as it ends a packet: four bytes, lowest first.
Bytes Crc(const Bytes& body) {
  Bytes c(4);
  bin::little::PutUint32(c, util::CalculateCRC32(body));
  return c;
}

// The pattern wraps at 256. Because 31 is odd, 256 neighbouring bytes all differ, and pages with
// different seeds differ at every position, so a shifted or swapped page shows up in a comparison.
PageBuffer FilledPage(size_t size, uint8_t seed) {
  PageBuffer p = NewPageBuffer(size);
  for (size_t i = 0; i < size; ++i) (*p)[i] = static_cast<uint8_t>(i * 31 + seed);
  return p;
}

// A code-5 record with every part present: a further data page, a level with a head page
// and a further index page, and a level without a head page.
MeasuresAppendWithGrowRecord FullGrow() {
  MeasuresAppendWithGrowRecord g;
  g.MetricID = 9;
  // In order: page number, reused flag, previous page, checksum, then the rewind offset and new
  // bytes for timestamps, and the same pair for values.
  g.DataPageTail = {11, true, 10, 0xDEADBEEF, 1, {1, 2}, 2, {3}};
  g.DataPages = {{12, false, FilledPage(DataPageSize, 1)}, {13, true, FilledPage(DataPageSize, 2)}};
  g.TailTimestamps = {4, 5, 6};
  g.TailValues = {7};
  ChangedIndexLevel l0;
  // Index records are counted in units of 8 bytes, so byte strings here must be multiples of 8:
  // these 16 bytes pack as a count of 2, and the 24 bytes of the second level as 3.
  l0.IndexPageTail = IndexPageTail{20, true, 0x01020304, Bytes(16, 0x44)};
  l0.IndexPages = {{21, false, FilledPage(IndexPageSize, 3)}};
  l0.TailRecords = Bytes(8, 0x55);
  ChangedIndexLevel l1;
  l1.TailRecords = Bytes(24, 0x66);
  g.ChangedIndexLevels = {l0, l1};
  return g;
}

// The order matters: EveryKindRoundTrips looks up the append record at index 3 and the grow record
// at index 4. The values probe edges: 4000000000 does not fit a signed 32-bit number, 15 is the
// largest rewind offset half a byte can hold, 200 bytes need a two-byte length, and the last
// record has every part empty.
std::vector<Record> AllKinds() {
  return {
      MetricAddRecord{7, Instant, 3},
      MetricDeleteRecord{8, {1, 2, 3}, {}},
      MeasuresDeleteRecord{8, {}, {4000000000u}},
      MeasuresAppendRecord{9, 15, Bytes{1, 2, 3}, 0, Bytes(200, 9)},
      FullGrow(),
      MeasuresAppendRecord{9, 0, {}, 0, {}},
  };
}

// A parse error fails the calling test but does not stop it; the records parsed so far are
// returned, so callers that index the result check its size first.
std::vector<Record> ParseAll(const Bytes& body) {
  std::vector<Record> out;
  auto r = ParseBody(body, out);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return out;
}

// Records compare by their bytes: a record equals another when both pack alike.
Bytes PackAll(const std::vector<Record>& recs) {
  Bytes out;
  for (const Record& r : recs) {
    Bytes b = PackRecord(r);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

TEST(WALRecordsTest, RecordLayouts) {
  struct Case {
    const char* name;
    Record rec;
    Bytes want;
  };
  // The two levels cover both forms of the head flag: one with a head page and nothing else, one
  // with no head page but a tail record. The checksums are chosen so that their bytes, written
  // lowest first, read as rising runs: 0x04030201 becomes 01 02 03 04.
  MeasuresAppendWithGrowRecord grow;
  grow.MetricID = 9;
  grow.DataPageTail = {11, true, 10, 0x04030201, 1, {0xAA}, 2, {0xBB, 0xCC}};
  grow.TailTimestamps = {0xDD};
  ChangedIndexLevel head;
  head.IndexPageTail = IndexPageTail{20, false, 0x08070605, {1, 2, 3, 4, 5, 6, 7, 8}};
  ChangedIndexLevel noHead;
  noHead.TailRecords = {9, 9, 9, 9, 8, 8, 8, 8};
  grow.ChangedIndexLevels = {head, noHead};

  // Fixed-width numbers are little-endian. Counts and lengths take seven bits per byte, lowest
  // first, and the high bit marks the final byte, so 0x80 is 0 and 0x82 is 2. Both rewind offsets
  // share one byte, timestamps in the low half and values in the high half: offsets 1 and 2 give
  // 0x21.
  const std::vector<Case> cases = {
      {"metric add", MetricAddRecord{1, Instant, 3}, {0x01, 0x01, 0, 0, 0, 0x02, 0x03}},
      {"metric delete",
       MetricDeleteRecord{0x0A0B0C0D, {}, {5}},
       {0x02, 0x0D, 0x0C, 0x0B, 0x0A, 0x80, 0x81, 0x05, 0, 0, 0}},
      {"measures delete",
       MeasuresDeleteRecord{1, {0x01020304, 2}, {}},
       {0x07, 1, 0, 0, 0, 0x82, 0x04, 0x03, 0x02, 0x01, 2, 0, 0, 0, 0x80}},
      {"measures append",
       MeasuresAppendRecord{7, 1, {0xAA, 0xBB}, 2, {0xCC}},
       {0x06, 7, 0, 0, 0, 0x21, 0x82, 0xAA, 0xBB, 0x81, 0xCC}},
      {"grow", grow, {0x05, 9,    0,    0,    0,           // metric
                      11,   0,    0,    0,    1,           // head page number, reused
                      10,   0,    0,    0,                 // previous page
                      0x01, 0x02, 0x03, 0x04,              // checksum
                      0x21, 0x81, 0xAA, 0x82, 0xBB, 0xCC,  // rewinds, timestamps, values
                      0x80,                                // no further data pages
                      0x81, 0xDD, 0x80,                    // tail timestamps, tail values
                      0x82,                                // two levels
                      0x01, 20,   0,    0,    0,    0,    0x05, 0x06, 0x07, 0x08,  // head page
                      0x81, 1,    2,    3,    4,    5,    6,    7,    8,  // its new records
                      0x80, 0x80,  // no pages, no tail records
                      0x00, 0x80, 0x81, 9,    9,    9,    9,    8,    8,    8,    8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PackRecord(c.rec), c.want);
    // Parsing the literal bytes and packing the outcome ties the parser to the same layout, so
    // Pack and ParseBody cannot drift together unnoticed.
    EXPECT_EQ(PackAll(ParseAll(c.want)), c.want);
  }
}

TEST(WALRecordsTest, EveryKindRoundTrips) {
  const std::vector<Record> recs = AllKinds();
  const Bytes body = PackAll(recs);
  std::vector<Record> back = ParseAll(body);
  ASSERT_EQ(back.size(), recs.size());
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(back[i].index(), recs[i].index()) << i;
  EXPECT_EQ(PackAll(back), body);

  // Equal bytes would not reveal a field that Pack leaves out, since it would be missing on both
  // sides. These checks therefore look at the parsed fields themselves.
  const auto& g = std::get<MeasuresAppendWithGrowRecord>(back[4]);
  EXPECT_TRUE(g.DataPageTail.Reused);
  EXPECT_EQ(g.DataPageTail.CRC32, 0xDEADBEEFu);
  ASSERT_EQ(g.DataPages.size(), 2u);
  EXPECT_EQ(*g.DataPages[1].Content, *FilledPage(DataPageSize, 2));
  ASSERT_EQ(g.ChangedIndexLevels.size(), 2u);
  EXPECT_FALSE(g.ChangedIndexLevels[1].IndexPageTail.has_value());
  EXPECT_EQ(g.ChangedIndexLevels[1].TailRecords, Bytes(24, 0x66));
  const auto& a = std::get<MeasuresAppendRecord>(back[3]);
  EXPECT_EQ(a.TimestampsRewindOffset, 15);
  EXPECT_EQ(a.ValuesRewindOffset, 0);
}

TEST(WALRecordsTest, FlagBytesOtherThanOneReadAsFalse) {
  MeasuresAppendWithGrowRecord g;
  g.DataPageTail.PageNo = 3;
  ChangedIndexLevel l;
  l.TailRecords = Bytes(8, 1);
  g.ChangedIndexLevels = {l};
  Bytes b = PackRecord(g);
  // Offset 9 follows the type code (1 byte), the metric (4) and the page number (4).
  b[9] = 2;                                        // DataPageTail.Reused
  // Counted from the end: 8 bytes of records, their one-byte count, the one-byte page count and
  // the flag itself make 11 bytes. Were a 2 taken as true, the parser would read the page count
  // and the records as a head page, and the checks on the level below would fail.
  const size_t flagAt = b.size() - 1 - 8 - 1 - 1;  // head flag, page count, records
  ASSERT_EQ(b[flagAt], 0);
  b[flagAt] = 2;
  std::vector<Record> back = ParseAll(b);
  ASSERT_EQ(back.size(), 1u);
  const auto& r = std::get<MeasuresAppendWithGrowRecord>(back[0]);
  EXPECT_FALSE(r.DataPageTail.Reused);
  ASSERT_EQ(r.ChangedIndexLevels.size(), 1u);
  EXPECT_FALSE(r.ChangedIndexLevels[0].IndexPageTail.has_value());
  EXPECT_EQ(r.ChangedIndexLevels[0].TailRecords, Bytes(8, 1));
}

TEST(WALRecordsTest, BadBodiesAreErrors) {
  struct Case {
    const char* name;
    Bytes body;
    std::string want;
  };
  const Bytes add = PackRecord(MetricAddRecord{1, Cumulative, 0});
  const Bytes append = PackRecord(MeasuresAppendRecord{1, 0, Bytes(5, 1), 0, Bytes(5, 2)});
  // Nine bytes of 0x7F decode to the largest signed 64-bit number. A parser that reserved memory
  // for such a count, or multiplied it by the element size before checking what is left, would
  // fail or overflow instead of reporting EOF.
  Bytes hugeList = {0x02, 1, 0, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F};
  Bytes hugeBytes = {0x06, 1, 0, 0, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F};
  Bytes hugePages = PackRecord(MeasuresAppendWithGrowRecord{});
  // An empty grow record is 18 bytes of fixed fields, the rewind byte and six one-byte counts. The
  // first two counts belong to the head page's timestamps and values, so the data page count sits
  // at offset 21. The assertions stop the test if that layout moves.
  ASSERT_EQ(hugePages.size(), 25u);
  ASSERT_EQ(hugePages[21], 0x80);
  hugePages[21] = 0x00;  // the data page count becomes 2^21
  // The count now reads 00 00 81, the three-byte form that PacketLayouts expects for 16384, while
  // three bytes of the body follow it.
  hugePages.insert(hugePages.begin() + 22, {0x00, 0x81});
  // Code 4 comes after a whole record, which shows that the parser checks the code of each record
  // and not just the first. The cut bodies lose their final byte, so the last field is the one
  // that runs out.
  const std::vector<Case> cases = {
      {"code 0", {0x00}, "unknown record type code: 0"},
      {"code 3", {0x03, 1, 2}, "unknown record type code: 3"},
      {"code 4", Concat({add, {0x04}}), "unknown record type code: 4"},
      {"code 8", {0x08}, "unknown record type code: 8"},
      {"code 255", {0xFF}, "unknown record type code: 255"},
      {"cut add", Bytes(add.begin(), add.end() - 1), "EOF"},
      {"cut append", Bytes(append.begin(), append.end() - 1), "EOF"},
      {"list longer than the body", hugeList, "EOF"},
      {"bytes longer than the body", hugeBytes, "EOF"},
      {"pages longer than the body", hugePages, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> out;
    auto r = ParseBody(c.body, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(WALPacketTest, PacketLayouts) {
  // The size 0 is the single byte 0x80, and the CRC32 of no bytes is 0.
  EXPECT_EQ(Packet({}), (Bytes{0x80, 0, 0, 0, 0}));

  const Bytes addBody = {0x01, 0x01, 0, 0, 0, 0x02, 0x03};
  const Bytes add = Packet({MetricAddRecord{1, Instant, 3}});
  // One size byte, seven body bytes and four checksum bytes.
  EXPECT_EQ(add.size(), 12u);
  EXPECT_EQ(add, Concat({{0x87}, addBody, Crc(addBody)}));

  struct Case {
    size_t bodySize;
    Bytes size;
  };
  // The sizes sit at the steps of the encoding: 127 is the last to fit one byte, 128 the first to
  // need two, and 16384 the first to need three.
  for (Case c : {Case{127, {0xFF}}, Case{128, {0x00, 0x81}}, Case{16384, {0x00, 0x00, 0x81}}}) {
    SCOPED_TRACE(c.bodySize);
    Bytes body(c.bodySize, 0x5A);
    EXPECT_EQ(RawPacket(body), Concat({c.size, body, Crc(body)}));
  }

  // The body stays where it was written; the size goes in front of it.
  Bytes buffer(packetSizeReserve, 0xEE);
  buffer.insert(buffer.end(), 200, 1);
  auto p = finalizePacket(buffer, 0);
  // A body of 200 bytes needs a two-byte size, so the packet starts two bytes before the end of
  // the reserve. The filler at index 6 lies ahead of that start and must stay untouched.
  EXPECT_EQ(p.data() + 2, buffer.data() + packetSizeReserve);
  EXPECT_EQ(buffer[6], 0xEE);
  EXPECT_EQ(p.size(), 2u + 200 + 4);
}

// Reads every packet of a log held in memory.
struct ReadAll {
  std::vector<std::vector<Record>> packets;
  std::vector<bool> last;
  std::optional<bin::Error> err;
  std::optional<int64_t> damagedAt;

  explicit ReadAll(const Bytes& log) {
    bin::SpanReader src(log);
    WALReader r(src, static_cast<int64_t>(log.size()));
    // The bound turns a reader that never reaches its end into a test failure instead of a hang.
    for (int guard = 0; guard < 1000; ++guard) {
      auto p = r.NextPacket();
      if (!p) {
        err = p.error();
        damagedAt = r.DamagedAt();
        return;
      }
      // A packet without records and without an error is how the reader reports the end of the
      // log; empty packets in the log itself are never handed out.
      if (p->Records.empty()) return;
      packets.push_back(std::move(p->Records));
      last.push_back(p->IsLast);
    }
    ADD_FAILURE() << "reader never ended";
  }
};

TEST(WALReaderTest, EmptyPacketsAreSkippedAndMarkTheLastOne) {
  const std::vector<Record> p1 = {MetricAddRecord{1, Cumulative, 2}};
  const std::vector<Record> p2 = {MeasuresAppendRecord{1, 0, {1}, 0, {2}}, FullGrow()};
  const std::vector<Record> p3 = {MetricDeleteRecord{1, {5}, {6}}};
  const Bytes log =
      Concat({Packet({}), Packet({}), Packet(p1), Packet(p2), Packet({}), Packet(p3)});

  ReadAll got(log);
  ASSERT_FALSE(got.err) << got.err->Text();
  ASSERT_EQ(got.packets.size(), 3u);
  EXPECT_EQ(PackAll(got.packets[0]), PackAll(p1));
  EXPECT_EQ(PackAll(got.packets[1]), PackAll(p2));
  EXPECT_EQ(PackAll(got.packets[2]), PackAll(p3));
  // Only the packet that no packet with records follows is the last one: the empty packet
  // after p2 does not make it the last.
  EXPECT_EQ(got.last, (std::vector<bool>{false, false, true}));

  ReadAll empty(Concat({Packet({}), Packet({})}));
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.packets.empty());
}

TEST(WALReaderTest, DamagedPacketsAreErrors) {
  const Bytes good = Packet({MetricAddRecord{1, Cumulative, 2}});
  struct Case {
    const char* name;
    Bytes log;
    std::string want;
    std::optional<int64_t> damagedAt;  // the bad packet's offset when it cannot be read
  };
  Bytes flipped = good;
  // Offset 3 lies in the metric number, past the size byte and the type code, so the packet keeps
  // its length and the damage shows in the checksum alone.
  flipped[3] ^= 0x10;
  // The stored checksum starts after one size byte and seven body bytes.
  const uint32_t stored = bin::little::LoadUint32(good.data() + 8);
  Bytes flippedBody(good.begin() + 1, good.end() - 4);
  const uint32_t calculated =
      util::CalculateCRC32(flippedBody = Bytes(flipped.begin() + 1, flipped.end() - 4));
  // The ninth size byte counts with all eight bits, so eight bytes of 0x7F and a ninth make 2^63 -
  // 1.
  Bytes hugeSize = {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 1, 2, 3, 4};
  // With 0xFF as the ninth byte the sign bit is set and the size becomes -2^56. In both logs the
  // four bytes after the size are set aside for the checksum, which leaves 0 for the body.
  Bytes negativeSize = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 1, 2, 3, 4};
  const int64_t second = static_cast<int64_t>(good.size());
  // In the last case the checksum matches and the fault lies in the record code, so no damage
  // offset is expected. In the others the packet itself is unreadable, and the offset is that of
  // its size field.
  const std::vector<Case> cases = {
      {"flipped bit", Concat({good, flipped}),
       "written CRC " + std::to_string(stored) + " != calculated CRC " + std::to_string(calculated),
       second},
      {"size beyond the file", Concat({good, hugeSize}),
       "packet size 9223372036854775807 exceeds the 0 bytes left in the log", second},
      {"negative size", Concat({good, negativeSize}),
       "packet size -72057594037927936 exceeds the 0 bytes left in the log", second},
      {"size cut short", Concat({good, Bytes{0x01}}), "packet size cut short by the end of the log",
       second},
      {"unknown code", Concat({good, RawPacket({0x04})}), "unknown record type code: 4",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAll got(c.log);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err->Text(), c.want);
    EXPECT_EQ(got.damagedAt, c.damagedAt);
    // An unreadable packet is damage by its kind as well; a record the reader does not know
    // is not.
    EXPECT_EQ(got.err->IsDamaged(), c.damagedAt.has_value());
    // The packet before the bad one is handed out first, as the last one.
    ASSERT_EQ(got.packets.size(), 1u);
    EXPECT_EQ(got.last, std::vector<bool>{true});
  }
}

// A small log: packets with one-byte and two-byte sizes, an empty packet among them.
struct SmallLog {
  std::vector<std::vector<Record>> packets = {
      {MetricAddRecord{1, Cumulative, 2}},
      {MeasuresAppendRecord{1, 1, Bytes(150, 7), 0, {2}}},
      {},
      {MetricDeleteRecord{1, {3}, {4, 5}}},
  };
  Bytes log;
  std::vector<size_t> ends;  // offset after each packet
  SmallLog() {
    for (const auto& p : packets) {
      Bytes b = Packet(p);
      log.insert(log.end(), b.begin(), b.end());
      ends.push_back(log.size());
    }
  }
};

TEST(WALReaderTest, TruncationAtEveryOffsetIsACleanEndOrATornPacket) {
  SmallLog small;
  for (size_t cut = 0; cut <= small.log.size(); ++cut) {
    SCOPED_TRACE(cut);
    // Whole packets before the cut.
    size_t whole = 0, start = 0;
    for (size_t i = 0; i < small.ends.size(); ++i) {
      if (small.ends[i] > cut) break;
      whole = i + 1;
      start = small.ends[i];
    }
    ReadAll got(Bytes(small.log.begin(), small.log.begin() + cut));
    const bool clean = cut == start;
    EXPECT_EQ(!got.err, clean) << (got.err ? got.err->Text() : "");
    // A cut inside a packet, its size field included, is damage at the packet's start.
    if (!clean) {
      EXPECT_EQ(got.damagedAt, std::optional<int64_t>(static_cast<int64_t>(start)));
    }
    // The empty packet counts as whole but is never handed out, so after a cut at 183 three
    // packets are whole and two are expected.
    size_t nonEmpty = 0;
    for (size_t i = 0; i < whole; ++i) nonEmpty += small.packets[i].empty() ? 0 : 1;
    ASSERT_EQ(got.packets.size(), nonEmpty);
    for (size_t i = 0, k = 0; i < whole; ++i) {
      if (!small.packets[i].empty()) {
        EXPECT_EQ(PackAll(got.packets[k++]), PackAll(small.packets[i]));
      }
    }
    if (nonEmpty > 0) {
      // Whatever follows the last packet with records, be it nothing, an empty packet or a torn
      // one, that packet must be marked as the last.
      EXPECT_TRUE(got.last.back());
    }
  }
}

TEST(WALReaderTest, DamageAtEveryOffsetNeverYieldsWrongRecords) {
  SmallLog small;
  Bytes all;
  for (const auto& p : small.packets) all.push_back(static_cast<uint8_t>(p.size()));
  for (size_t at = 0; at < small.log.size(); ++at) {
    // The masks flip the lowest bit, the highest bit and all bits. The highest bit matters in a
    // size field, where it marks the final byte: flipping it makes the field run on or stop early.
    // The checksum covers the body and not the size, so such damage moves the place where the
    // checksum is looked for.
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      SCOPED_TRACE(testing::Message() << at << " ^ " << int(mask));
      Bytes log = small.log;
      log[at] ^= mask;
      ReadAll got(log);
      // Whatever comes out before the end or the error is a prefix of the real log.
      std::vector<Bytes> real;
      for (const auto& p : small.packets) {
        if (!p.empty()) real.push_back(PackAll(p));
      }
      ASSERT_LE(got.packets.size(), real.size());
      for (size_t i = 0; i < got.packets.size(); ++i) EXPECT_EQ(PackAll(got.packets[i]), real[i]);
      // Damage must also leave a trace: getting every packet back with no error would mean that
      // the changed byte went unnoticed.
      EXPECT_TRUE(got.err.has_value() || got.packets.size() < real.size());
    }
  }
}

TEST(WALReaderTest, ReadsALogFile) {
  const testsupport::TempDir dir("wal_test");
  const std::string path = dir.File("db.wal_0");
  std::vector<std::vector<Record>> packets;
  Bytes log;
  for (int i = 0; i < 50; ++i) {
    packets.push_back(AllKinds());
    Bytes b = Packet(packets.back());
    log.insert(log.end(), b.begin(), b.end());
  }
  ASSERT_TRUE(testsupport::WriteBytes(path, log));

  auto f = file::File::Open(path, O_RDONLY, 0);
  ASSERT_TRUE(f.has_value());
  file::FileReader src(*f, 4096);  // smaller than a packet
  auto r = NewWALReader(src, *f->Size());
  for (int i = 0; i < 50; ++i) {
    auto p = r->NextPacket();
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(PackAll(p->Records), PackAll(packets[i]));
    EXPECT_EQ(p->IsLast, i == 49);
  }
  // Asking again after the last packet gives an empty one and no error.
  auto end = r->NextPacket();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->Records.empty());
}

// A log file read in place: packets larger than the reader's block, packets that straddle
// a block's end and small ones between them. Each packet's records must still read whole
// after the reader has read ahead, and a cut anywhere in a large packet is a torn packet
// at its start.
TEST(WALReaderTest, ReadsALogFileInPlaceAcrossBlocks) {
  const testsupport::TempDir dir("wal_test");
  const std::string path = dir.File("db.wal_0");
  const size_t MiB = size_t{1} << 20;
  std::vector<std::vector<Record>> packets;
  std::vector<int64_t> offsets;
  Bytes log;
  int seed = 0;
  // Each size gives two packets, a large or small append and then one with every record kind, so
  // even indices hold the appends. The seed changes with each round, so bytes taken from the wrong
  // packet do not match.
  for (size_t bytes : {size_t{100}, 3 * MiB, 3 * MiB, 9 * MiB, size_t{10}, 5 * MiB}) {
    Bytes ts(bytes);
    for (size_t i = 0; i < ts.size(); ++i) ts[i] = static_cast<uint8_t>(i * 7 + seed);
    packets.push_back({MeasuresAppendRecord{1, 0, ts, 0, Bytes(3, static_cast<uint8_t>(seed))}});
    packets.push_back(AllKinds());
    ++seed;
  }
  for (const auto& p : packets) {
    // Taken before the packet is appended, so each offset points at the packet's size field.
    offsets.push_back(static_cast<int64_t>(log.size()));
    Bytes b = Packet(p);
    log.insert(log.end(), b.begin(), b.end());
  }

  struct Case {
    const char* name;
    size_t cut;    // bytes of the log kept
    size_t whole;  // packets read before the end or the torn one
  };
  // The fourth size in the list above, and with two packets per size that is index 2 * 3.
  const size_t big = 6;  // the 9 MiB packet
  // The size of the 9 MiB packet takes four bytes, so keeping one byte of it cuts the field short.
  // Dropping the last two bytes of the log leaves half of the final checksum.
  const std::vector<Case> cases = {
      {"whole", log.size(), packets.size()},
      {"inside the large packet's body", static_cast<size_t>(offsets[big]) + 4 * MiB + 5, big},
      {"in the large packet's size field", static_cast<size_t>(offsets[big]) + 1, big},
      {"in the last packet's checksum", log.size() - 2, packets.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testsupport::WriteBytes(path, Bytes(log.begin(), log.begin() + c.cut)));
    auto f = file::File::Open(path, O_RDONLY, 0);
    ASSERT_TRUE(f.has_value());
    auto r = NewWALReader(*f, *f->Size());
    for (size_t i = 0; i < c.whole; ++i) {
      auto p = r->NextPacketView();
      ASSERT_TRUE(p.has_value()) << i << ": " << p.error().Text();
      std::vector<Record> got;
      // The views are turned into records before the next call to the reader, so nothing here
      // depends on how long they stay readable after it.
      for (const RecordView& v : p->Records) got.push_back(ToRecord(v));
      ASSERT_EQ(PackAll(got), PackAll(packets[i])) << i;
      EXPECT_EQ(p->Offset, offsets[i]);
      // The packet before a torn one is the last, just as the final packet of a whole log is.
      EXPECT_EQ(p->IsLast, i + 1 == c.whole) << i;
    }
    auto end = r->NextPacketView();
    if (c.whole == packets.size()) {
      ASSERT_TRUE(end.has_value()) << end.error().Text();
      EXPECT_TRUE(end->Records.empty());
    } else {
      ASSERT_FALSE(end.has_value());
      EXPECT_TRUE(end.error().IsDamaged()) << end.error().Text();
      EXPECT_EQ(r->DamagedAt(), offsets[c.whole]);
    }
  }
}

// After damage at some offset, what follows either holds a packet the writer could have
// written (damage inside the log) or does not (a torn tail).
TEST(WALReaderTest, FindPacketAfterTellsATornTailFromDamageInside) {
  const testsupport::TempDir dir("wal_test");
  const std::string path = dir.File("log");
  const Bytes good = Packet({MetricAddRecord{1, Cumulative, 2}});
  const Bytes empty = Packet({});
  Bytes damaged = good;
  damaged[3] ^= 1;
  Bytes nonMinimal = {0x01, 0x80};  // the size 1 in two bytes: never written so
  nonMinimal.insert(nonMinimal.end(), good.begin() + 1, good.end());
  Bytes emptyLookalike = {0x80, 0, 0, 0, 0, 0x33, 0x17, 0x99};  // 5 bytes that parse, then junk
  struct Case {
    const char* name;
    Bytes after;                   // what follows a damaged packet
    std::optional<int64_t> found;  // offset in `after`
  };
  // Zeros are a case of their own: nine of them decode to the size 0 and the next four match the
  // checksum of an empty body, so a search that accepted long forms of a size would find a packet
  // there.
  const std::vector<Case> cases = {
      {"a packet", Concat({Bytes{0x44, 0x45}, good}), 2},
      {"an empty packet at the end", Concat({Bytes{0x44}, empty}), 1},
      {"an empty packet, then a packet", Concat({empty, good}), 0},
      {"nothing", {}, std::nullopt},
      {"zeros", Bytes(40, 0), std::nullopt},
      {"a prefix of a packet", Bytes(good.begin(), good.end() - 1), std::nullopt},
      {"a damaged packet", damaged, std::nullopt},
      {"a size field the writer never writes", nonMinimal, std::nullopt},
      {"an empty packet followed by junk", emptyLookalike, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes log = Concat({good, damaged, c.after});
    ASSERT_TRUE(testsupport::WriteBytes(path, log));
    auto f = file::File::Open(path, O_RDONLY, 0);
    ASSERT_TRUE(f.has_value());
    const int64_t at = static_cast<int64_t>(good.size());
    auto got = FindPacketAfter(*f, at, static_cast<int64_t>(log.size()));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Results are offsets in the whole log. Both leading packets are 12 bytes long, so a packet at
    // offset 2 of `after` is expected at 26.
    const int64_t base = at + static_cast<int64_t>(damaged.size());
    EXPECT_EQ(*got, c.found ? std::optional<int64_t>(base + *c.found) : std::nullopt);
  }
}

}  // namespace
}  // namespace zolt::storage
