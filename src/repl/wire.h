#pragma once
// The messages of the replication port and their frames. Every message is one frame: a type
// byte, the payload's length (uint32, little-endian) and the payload's CRC-32C (uint32), then
// the payload. A frame's length is checked against maxFramePayload before anything is
// allocated for it, and its checksum before its payload is parsed; every parse checks each
// field against the bytes left. Used by both ends of a replication connection.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bin/io/error.h"

namespace zolt::repl {

inline constexpr uint8_t MsgHello = 1;      // follower: cluster, shard, its position
inline constexpr uint8_t MsgChallenge = 2;  // primary: a random nonce
inline constexpr uint8_t MsgProof = 3;      // follower: the HMAC-SHA256 over the nonce
inline constexpr uint8_t MsgRefused = 4;    // primary: why, then the connection closes
inline constexpr uint8_t MsgWelcome = 5;    // primary: the handshake passed
inline constexpr uint8_t MsgBegin = 6;      // primary: a copy of files begins
inline constexpr uint8_t MsgChunk = 7;      // primary: the next bytes of one copied file
inline constexpr uint8_t MsgEnd = 8;        // primary: the copy is whole
inline constexpr uint8_t MsgPackets = 9;    // primary: whole log packets, as written
inline constexpr uint8_t MsgAck = 10;       // follower: its synced position

inline constexpr size_t frameHeaderSize = 9;
// The largest payload of a frame: room for a log packet of a large batch.
inline constexpr uint32_t maxFramePayload = 64u << 20;
// The bytes of file content one chunk carries at most.
inline constexpr size_t chunkBytes = 1u << 20;
inline constexpr size_t nonceSize = 32;
inline constexpr size_t proofSize = 32;
inline constexpr size_t maxClusterName = 255;
inline constexpr size_t maxRefusalText = 1024;

struct FrameHeader {
  uint8_t Type = 0;
  uint32_t Length = 0;
  uint32_t CRC = 0;
};

// Reads a frame header; fails on an unknown type or a length above maxFramePayload.
bin::Result<FrameHeader> ParseFrameHeader(std::span<const uint8_t, frameHeaderSize> b);
// Fails unless payload is the header's length and its CRC-32C matches.
bin::Result<void> CheckFramePayload(const FrameHeader& h, std::span<const uint8_t> payload);
// Appends the frame of a message to out.
void AppendFrame(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> payload);

// A place in the primary's history: the log (by its number) and the byte offset just after
// its last whole packet. Positions order by log, then offset.
struct Position {
  int64_t Log = 0;
  int64_t Offset = 0;
  auto operator<=>(const Position&) const = default;
};

struct Hello {
  std::string Cluster;
  uint32_t Shard = 0;
  bool HasPosition = false;  // false: the follower holds no database yet
  Position At;
  bool operator==(const Hello&) const = default;
};

// The files a copy carries, in the order they are sent.
enum class CopiedFile : uint8_t {
  Snapshot = 1,
  IndexFreeList = 2,  // the frozen pages of the index free list's base file
  DataFreeList = 3,
  Data = 4,  // only in a full copy
  Index = 5,
};

struct Begin {
  // Full: the follower's database is replaced by the copy (snapshot, free lists, data and
  // index files) and follows the log from its start. Otherwise a new generation: the
  // snapshot that the primary wrote at a rotation and its free lists' frozen pages.
  bool Full = false;
  int64_t Log = 0;  // the log that follows the copy: the snapshot's number
  bool HasSnapshot = false;
  bool operator==(const Begin&) const = default;
};

struct Chunk {
  CopiedFile File = CopiedFile::Snapshot;
  std::span<const uint8_t> Bytes;  // a view into the parsed payload
};

struct End {
  // A full copy is a database once the follower's log reaches this position: the pages it
  // copied may be newer than the snapshot, and the log up to here rewrites them.
  Position WholeAt;
  bool operator==(const End&) const = default;
};

struct Packets {
  Position At;                     // where the first packet starts
  std::span<const uint8_t> Bytes;  // whole packets, a view into the parsed payload
};

std::vector<uint8_t> EncodeHello(const Hello& m);
bin::Result<Hello> ParseHello(std::span<const uint8_t> p);
std::vector<uint8_t> EncodeBegin(const Begin& m);
bin::Result<Begin> ParseBegin(std::span<const uint8_t> p);
std::vector<uint8_t> EncodeChunk(CopiedFile f, std::span<const uint8_t> bytes);
bin::Result<Chunk> ParseChunk(std::span<const uint8_t> p);
std::vector<uint8_t> EncodePosition(const Position& m);  // End and Ack
bin::Result<Position> ParsePosition(std::span<const uint8_t> p);
// The payload of a Packets message: the position, then the packets' bytes.
void EncodePacketsHeader(std::vector<uint8_t>& out, const Position& at);
bin::Result<Packets> ParsePackets(std::span<const uint8_t> p);
// Refused: the reason as text (at most maxRefusalText bytes).
bin::Result<std::string> ParseRefused(std::span<const uint8_t> p);

// Returns the size of the whole log packet at the start of b (its size field, body and
// checksum), checking the checksum; fails when b ends first or the checksum does not match.
bin::Result<size_t> LogPacketSize(std::span<const uint8_t> b);

}  // namespace zolt::repl
