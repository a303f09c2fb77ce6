// The replication frames and messages: what each end parses from the bytes the other sends,
// and the damaged, short or oversized frames it must refuse before it allocates or parses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bin/little/little.h"
#include "repl/auth.h"
#include "repl/wire.h"
#include "util/crc32.h"

namespace zolt::repl {
namespace {

// Starting from an empty vector puts the frame at offset 0, so the fixed offsets the tests damage
// count from its type byte.
std::vector<uint8_t> frameOf(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  AppendFrame(out, type, payload);
  return out;
}

// A log packet as the writer frames it: the body's size (a var number), the body, its CRC.
std::vector<uint8_t> logPacket(const std::vector<uint8_t>& body) {
  // The size's length is not known before encoding, so the buffer starts at the longest var number
  // and is then cut to the length the encoder returns. The body must be inserted after that cut,
  // or unused bytes would separate it from its size.
  std::vector<uint8_t> out(bin::little::MaxVarUint64Len);
  out.resize(static_cast<size_t>(bin::little::EncodeVarUint64(out.data(), body.size())));
  out.insert(out.end(), body.begin(), body.end());
  uint8_t crc[4];
  // The checksum covers the body alone; the size in front is not part of it.
  bin::little::StoreUint32(crc, util::CalculateCRC32(body));
  out.insert(out.end(), crc, crc + 4);
  return out;
}

TEST(ReplWire, FramesRoundTripAndDamageIsRefused) {
  const std::vector<uint8_t> payload = EncodePosition({3, 1234});
  const std::vector<uint8_t> good = frameOf(MsgAck, payload);
  ASSERT_EQ(good.size(), frameHeaderSize + payload.size());
  // The header is parsed from exactly frameHeaderSize bytes, before any payload is looked at; its
  // Length then says how much payload belongs to the frame.
  auto h =
      ParseFrameHeader(std::span<const uint8_t, frameHeaderSize>(good.data(), frameHeaderSize));
  ASSERT_TRUE(h) << h.error().Text();
  const std::span<const uint8_t> body(good.data() + frameHeaderSize, h->Length);
  ASSERT_TRUE(CheckFramePayload(*h, body));
  EXPECT_EQ(*ParsePosition(body), (Position{3, 1234}));

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    // A part of the expected message, so a frame refused for a different reason fails the case.
    const char* error;
  };
  // The offsets follow the header: type at 0, payload length in the four bytes from 1, checksum
  // from 5, payload from frameHeaderSize.
  const Case cases[] = {
      {"unknown type", [](auto& f) { f[0] = 0; }, "unknown replication message type 0"},
      {"type past the last", [](auto& f) { f[0] = MsgAck + 1; }, "unknown replication message"},
      {"length over the bound",
       [](auto& f) { bin::little::StoreUint32(&f[1], maxFramePayload + 1); }, "exceeds the bound"},
      {"flipped payload bit", [](auto& f) { f[frameHeaderSize] ^= 1; }, "checksum"},
      {"flipped checksum bit", [](auto& f) { f[5] ^= 0x80; }, "checksum"},
      {"payload cut short", [](auto& f) { f.pop_back(); }, "announced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> f = good;
    c.damage(f);
    auto hd =
        ParseFrameHeader(std::span<const uint8_t, frameHeaderSize>(f.data(), frameHeaderSize));
    std::string err;
    // Damage may be refused at either stage: by the header parser, or by the payload check when
    // the header still reads well.
    if (!hd) {
      err = hd.error().Text();
    } else {
      // The cut frame still announces its full length, so the span is limited to the bytes that
      // are there; the payload check then sees one byte fewer than announced.
      const size_t len = std::min<size_t>(hd->Length, f.size() - frameHeaderSize);
      auto r = CheckFramePayload(*hd, std::span<const uint8_t>(f).subspan(frameHeaderSize, len));
      ASSERT_FALSE(r);
      err = r.error().Text();
    }
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

TEST(ReplWire, MessagesParseBackAndRefuseWhatDoesNotFit) {
  const Hello hello{"north-1", 7, true, {12, 4096}};
  EXPECT_EQ(*ParseHello(EncodeHello(hello)), hello);
  const Hello empty{"c", 0, false, {}};
  EXPECT_EQ(*ParseHello(EncodeHello(empty)), empty);
  const Begin begin{true, 5, false};
  EXPECT_EQ(*ParseBegin(EncodeBegin(begin)), begin);

  std::vector<uint8_t> h = EncodeHello(hello);
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
  };
  std::vector<uint8_t> longName = h;
  // Only the announced size changes; the name bytes behind it stay the same.
  bin::little::StoreUint16(&longName[1], maxClusterName + 1);
  std::vector<uint8_t> negative = EncodeHello(hello);
  // The offset is the last eight bytes, so 4096 becomes all ones, which is -1 as a signed number.
  bin::little::StoreUint64(&negative[negative.size() - 8], uint64_t(-1));
  const Case bad[] = {
      {"empty", {}},
      {"version 2",
       [&] {
         auto v = h;
         v[0] = 2;
         return v;
       }()},
      {"cut in the name", std::vector<uint8_t>(h.begin(), h.begin() + 5)},
      {"cut in the position", std::vector<uint8_t>(h.begin(), h.end() - 1)},
      {"a byte too many",
       [&] {
         auto v = h;
         v.push_back(0);
         return v;
       }()},
      {"name over the bound", longName},
      {"position flag 2",
       [&] {
         auto v = h;
         // One version byte, two for the name's size, seven for "north-1" and four more put the
         // flag at index 14.
         v[1 + 2 + hello.Cluster.size() + 4] = 2;
         return v;
       }()},
      {"negative offset", negative},
  };
  for (const Case& c : bad) EXPECT_FALSE(ParseHello(c.payload)) << c.name;

  EXPECT_FALSE(ParseChunk(std::vector<uint8_t>{0, 1, 2})) << "file kind 0";
  EXPECT_FALSE(ParseChunk(std::vector<uint8_t>{6})) << "file kind past the last";
  // One byte goes to the file kind, 4, which leaves chunkBytes + 1 of data, one over the bound.
  EXPECT_FALSE(ParseChunk(std::vector<uint8_t>(chunkBytes + 2, 4))) << "chunk over its bound";
  EXPECT_FALSE(ParsePackets(EncodePosition({1, 2}))) << "no packet";
  EXPECT_FALSE(ParseRefused(std::vector<uint8_t>(maxRefusalText + 1, 'x')));
}

TEST(ReplWire, LogPacketSizeChecksEachPacket) {
  const std::vector<uint8_t> a = logPacket({1, 2, 3, 4, 5});
  const std::vector<uint8_t> big = logPacket(std::vector<uint8_t>(300, 9));  // a 2-byte size
  std::vector<uint8_t> two = a;
  two.insert(two.end(), big.begin(), big.end());
  // Bytes after the first packet are no error: the result is that packet's size, here 1 + 5 + 4 =
  // 10, and so the step to the next one.
  EXPECT_EQ(*LogPacketSize(two), a.size());
  EXPECT_EQ(*LogPacketSize(std::span<const uint8_t>(two).subspan(a.size())), big.size());
  EXPECT_EQ(*LogPacketSize(logPacket({})), 5u);  // an empty packet: size byte and checksum

  // Every proper prefix is refused, from no bytes at all up to a checksum lacking its last byte.
  for (size_t cut = 0; cut < a.size(); ++cut)
    EXPECT_FALSE(LogPacketSize(std::span<const uint8_t>(a).first(cut))) << "cut at " << cut;
  for (size_t i = 0; i < a.size(); ++i) {
    std::vector<uint8_t> d = a;
    d[i] ^= 0x10;
    auto r = LogPacketSize(d);
    // A flip in the size byte turns 5 into 21, so a different size would also count as noticed;
    // only the original size would mean the damage went unseen.
    EXPECT_TRUE(!r || *r != a.size()) << "flipped byte " << i;
  }
}

TEST(ReplAuth, ProofBindsKeyNonceClusterAndShard) {
  const std::vector<uint8_t> key(32, 7);
  Nonce nonce{};
  nonce[0] = 1;
  const Proof p = MakeProof(key, nonce, "c", 1);
  EXPECT_TRUE(CheckProof(key, nonce, "c", 1, p));
  Nonce other = nonce;
  // Only the last of the nonce's 32 bytes differs, so a proof that left out its end would fail
  // here.
  other[31] = 1;
  std::vector<uint8_t> otherKey = key;
  otherKey[0] = 8;
  EXPECT_FALSE(CheckProof(key, other, "c", 1, p)) << "another nonce";
  EXPECT_FALSE(CheckProof(otherKey, nonce, "c", 1, p)) << "another key";
  EXPECT_FALSE(CheckProof(key, nonce, "d", 1, p)) << "another cluster";
  EXPECT_FALSE(CheckProof(key, nonce, "c", 2, p)) << "another shard";
  EXPECT_FALSE(CheckProof(key, nonce, "c", 1, std::span(p).first(31))) << "short proof";
  // Both sides use the same empty key, so the proofs would agree; the check must refuse an empty
  // key itself.
  EXPECT_FALSE(CheckProof({}, nonce, "c", 1, MakeProof({}, nonce, "c", 1))) << "no key";
}

}  // namespace
}  // namespace zolt::repl
