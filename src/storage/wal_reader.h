#pragma once
// WALReader reads a write-ahead log back packet by packet, checking each packet's size
// against what is left of the log and its checksum before it parses the records. It reads
// one packet ahead to tell the caller which packet is the last. Used by recovery alone.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bin/little/error.h"
#include "bin/little/io.h"
#include "storage/wal_records.h"

namespace zolt::storage {

struct WALPacket {
  std::vector<Record> Records;  // empty when the log is exhausted
  bool IsLast = false;
};

class WALReader {
 public:
  // Reads from `src`, which yields the `logSize` bytes of the log from its start; `src`
  // must outlive the reader.
  WALReader(bin::Reader& src, int64_t logSize) : src(src), left(logSize) {}
  WALReader(const WALReader&) = delete;
  WALReader& operator=(const WALReader&) = delete;

  // Returns the records of the next packet that has any, and whether it is the last: its
  // successor is missing or empty. No records (and no error) once the log is exhausted;
  // the size of a packet cut short by the end of the log counts as that end. A damaged or
  // cut body, a checksum mismatch or an unknown record is an error.
  bin::Result<WALPacket> NextPacket();

 private:
  // One packet's records; nullopt at the clean end of the log.
  bin::Result<std::optional<std::vector<Record>>> readPacket();
  bin::Result<std::optional<int64_t>> readSize();

  bin::Reader& src;
  int64_t left;
  std::optional<std::vector<Record>> ahead;
  bool eof = false;
  std::vector<uint8_t> body;
};

// Returns a reader of the log that `src` yields (`logSize` bytes); `src` must outlive it.
inline std::unique_ptr<WALReader> NewWALReader(bin::Reader& src, int64_t logSize) {
  return std::make_unique<WALReader>(src, logSize);
}

}  // namespace zolt::storage
