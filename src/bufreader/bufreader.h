#pragma once
// BufferedReader sits between a connection and the protocol readers. One-byte reads are
// served from a small buffer filled by one read of the source; longer reads drain the buffer
// and read the rest straight into the caller's memory. Every read of the source is guarded
// against negative counts, counts larger than the space offered and endless empty reads.
// A reader belongs to the one task that serves its connection.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "bin/io/error.h"
#include "bin/io/io.h"

namespace zolt::bufreader {

inline const bin::Error ErrReadOverflow =
    bin::Error::Named("bufreader: reader returned 'n' > bufsize");
inline const bin::Error ErrNegativeReadCount =
    bin::Error::Named("bufreader: reader returned negative 'n'");

inline constexpr int maxReadAttempts = 5;
inline constexpr int64_t defaultBufSize = 1024;

// The end of the source comes out as bin::ErrEOF unchanged, so that callers can tell a clean
// close from other errors; a source that keeps returning nothing gives bin::ErrNoProgress.
class BufferedReader final : public bin::Reader {
 public:
  // A reader over r with a buffer of bufsize bytes (defaultBufSize when bufsize <= 0).
  // r must outlive the reader.
  BufferedReader(bin::Reader& r, int64_t bufsize);

  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Returns the next byte of the stream. On an error the bytes that came with it stay
  // buffered for the next call.
  bin::Result<uint8_t> ReadByte();

  // Fills p completely unless an error comes first; n is the number of bytes placed in p.
  // Asks the source only for the bytes still missing, never for more.
  bin::IoResult Read(std::span<uint8_t> p) override;

  // Returns a new buffer of exactly size bytes from the stream, or an error and no bytes.
  bin::Result<std::vector<uint8_t>> ReadN(int64_t size);

  // Returns the number of bytes handed to callers so far (not the bytes read from the source).
  int64_t TotalRead() const { return totalRead; }

  // Returns the size of the internal buffer.
  int64_t BufSize() const { return bufSize; }

 private:
  bin::IoResult safeRead(std::span<uint8_t> p);

  bin::Reader& r;
  const int64_t bufSize;
  const std::unique_ptr<uint8_t[]> buf;
  int64_t idx = 0;
  int64_t end = 0;
  int64_t totalRead = 0;
};

// Returns a reader over r with a buffer of bufsize bytes; r must outlive it.
inline BufferedReader New(bin::Reader& r, int64_t bufsize) {
  return BufferedReader(r, bufsize);
}

}  // namespace zolt::bufreader
