#pragma once
// WALReader reads a write-ahead log back packet by packet, checking each packet's size
// against what is left of the log and its checksum before it parses the records. It reads
// ahead to the next packet that holds records, to tell the caller which packet is the last.
// When a packet cannot be read it says where that packet starts, so that recovery can tell
// a torn tail (the unacknowledged last write) from damage inside the log. Used by recovery
// alone.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bin/io/error.h"
#include "bin/io/io.h"
#include "file/file.h"
#include "storage/wal_records.h"

namespace zolt::storage {

struct WALPacket {
  std::vector<Record> Records;  // empty when the log is exhausted
  // No packet with records follows: its pages may not have been written before a stop.
  bool IsLast = false;
  int64_t Offset = 0;  // where the packet starts in the log
};

// A packet as NextPacketView hands it out: views into the reader's buffer, valid until the
// reader's next call.
struct WALPacketView {
  std::span<const RecordView> Records;  // empty when the log is exhausted
  bool IsLast = false;
  int64_t Offset = 0;
};

class WALReader {
 public:
  // Reads from `src`, which yields the `logSize` bytes of the log from its start; `src`
  // must outlive the reader.
  WALReader(bin::Reader& src, int64_t logSize) : src(&src), size(logSize), left(logSize) {}
  // Reads the `logSize` bytes of the log file `log` from its start with positioned reads
  // straight into the reader's own buffer; `log` must outlive the reader.
  WALReader(file::File& log, int64_t logSize) : log(&log), size(logSize), left(logSize) {}
  WALReader(const WALReader&) = delete;
  WALReader& operator=(const WALReader&) = delete;

  // Returns the records of the next packet that has any, and whether it is the last.
  // Empty packets are skipped. No records (and no error) once the log is exhausted. A
  // packet that cannot be read (see DamagedAt) or holds an unknown or malformed record is
  // an error; the packet before it is still handed out first, marked as the last.
  bin::Result<WALPacket> NextPacket();
  // The same packet as views of its records: nothing is copied. The log is read in large
  // blocks into two buffers that take turns, so that the packet handed out stays where it
  // is while the reader reads ahead.
  bin::Result<WALPacketView> NextPacketView();

  // After NextPacket failed on a packet that cannot be read, returns where that packet
  // starts: its size field, body or checksum is cut short by the end of the log, its size
  // runs past the end, or its checksum does not match. nullopt otherwise (no failure, a
  // read error of the source, or a packet whose checksum matches but whose records do not
  // parse).
  std::optional<int64_t> DamagedAt() const { return damagedAt; }

 private:
  struct Packet {
    std::vector<RecordView> records;
    int64_t offset = 0;
    int buffer = 0;  // the buffer that holds the packet's bytes
  };
  struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
  };
  // Reads the next packet with records into `into`; false at the clean end of the log.
  bin::Result<bool> readNonEmpty(Packet& into);
  // Reads one packet into `into` (its records may be none); false at the clean end.
  bin::Result<bool> readPacket(Packet& into);
  bin::Result<std::optional<int64_t>> readSize();
  // Makes `want` bytes from the read position available in the active buffer, fewer only
  // when the source ends first; returns how many are. Never moves or frees the bytes of
  // the packet handed out last.
  bin::Result<size_t> fill(size_t want);
  // Moves the unread bytes to the front of buffer `target`, which gets at least `capacity`
  // bytes of room, and makes it the active one.
  void moveUnread(int target, size_t capacity);
  // One read from the source into p.
  void readSource(std::span<uint8_t> p);
  std::unexpected<bin::Error> damaged(int64_t at, std::string text);

  bin::Reader* src = nullptr;
  file::File* log = nullptr;
  const int64_t size;
  int64_t left;         // bytes of the log from the read position on
  int64_t fetched = 0;  // bytes of the log taken from the source
  bool sourceEnded = false;
  int emptyReads = 0;
  std::optional<bin::Error> sourceErr;  // kept until the bytes it withheld are wanted
  Buffer buffers[2];
  int active = 0;   // the buffer being read
  int pinned = -1;  // the buffer that holds the packet handed out last, -1 if none
  size_t pos = 0;   // the read position in the active buffer
  size_t end = 0;   // the end of the bytes in the active buffer
  Packet current;
  Packet ahead;
  bool haveAhead = false;
  std::optional<bin::Error> aheadErr;  // the failure met while reading ahead
  bool ended = false;
  std::optional<int64_t> damagedAt;
};

// Returns a reader of the log that `src` yields (`logSize` bytes); `src` must outlive it.
inline std::unique_ptr<WALReader> NewWALReader(bin::Reader& src, int64_t logSize) {
  return std::make_unique<WALReader>(src, logSize);
}
// Returns a reader of the first `logSize` bytes of the file `log`; `log` must outlive it.
inline std::unique_ptr<WALReader> NewWALReader(file::File& log, int64_t logSize) {
  return std::make_unique<WALReader>(log, logSize);
}

// Looks in the `size` bytes of `log` for a packet that starts after `from` and that the
// writer could have written: a minimal size field, a checksum that matches and records that
// parse, or an empty packet followed by such a packet or by the end of the log. Returns
// the offset of the first one, nullopt when there is none: damage at `from` with nothing
// after it is a torn tail. Reads the file through positioned reads.
bin::Result<std::optional<int64_t>> FindPacketAfter(file::File& log, int64_t from, int64_t size);

}  // namespace zolt::storage
