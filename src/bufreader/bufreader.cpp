/*
 * Serves bytes from a window of buf, from idx up to end, and goes to the source through safeRead
 * once the window is used up. ReadByte refills the window, Read empties it and then bypasses it,
 * and ReadN is built on Read. Both readers advance totalRead as they hand bytes over.
 */
#include "bufreader/bufreader.h"

#include <cstring>
#include <string>

namespace zolt::bufreader {

BufferedReader::BufferedReader(bin::Reader& r, int64_t bufsize)
    : r(r),
      bufSize(bufsize > 0 ? bufsize : defaultBufSize),
      buf(std::make_unique<uint8_t[]>(static_cast<size_t>(bufSize))) {}

bin::IoResult BufferedReader::safeRead(std::span<uint8_t> p) {
  for (int attempt = 0; attempt < maxReadAttempts; ++attempt) {
    bin::IoResult res = r.Read(p);
    if (res.n > 0) {
      if (res.n > static_cast<int64_t>(p.size())) return {0, ErrReadOverflow};
      // An end of stream that arrives together with bytes is dropped here, so the caller gets the
      // bytes first and meets the end on a later read, if the source reports it again.
      if (res.err && res.err->IsEOF()) return {res.n, std::nullopt};
      return res;
    }
    if (res.n < 0) return {0, ErrNegativeReadCount};
    if (res.err) return {0, res.err};
  }
  return {0, bin::ErrNoProgress};
}

bin::Result<uint8_t> BufferedReader::ReadByte() {
  if (idx == end) {
    bin::IoResult res = safeRead(std::span<uint8_t>(buf.get(), static_cast<size_t>(bufSize)));
    // The window is set before the error test. With no bytes read, idx and end are both 0 and the
    // next call asks the source again.
    idx = 0;
    end = res.n;
    if (res.err) return bin::Fail(*res.err);
  }
  const uint8_t c = buf[static_cast<size_t>(idx)];
  ++idx;
  ++totalRead;
  return c;
}

bin::IoResult BufferedReader::Read(std::span<uint8_t> p) {
  const int64_t size = static_cast<int64_t>(p.size());
  const int64_t avail = end - idx;
  if (size <= avail) {
    if (size > 0) std::memcpy(p.data(), buf.get() + idx, static_cast<size_t>(size));
    idx += size;
    totalRead += size;
    return {size, std::nullopt};
  }
  if (avail > 0) std::memcpy(p.data(), buf.get() + idx, static_cast<size_t>(avail));
  idx = 0;
  end = 0;
  int64_t n = avail;
  std::optional<bin::Error> err;
  while (n < size) {
    bin::IoResult res = safeRead(p.subspan(static_cast<size_t>(n)));
    n += res.n;
    if (res.err) {
      if (res.err->IsEOF() && n == size) {
        totalRead += n;
        return {n, std::nullopt};
      }
      err = std::move(res.err);
      break;
    }
  }
  totalRead += n;
  return {n, std::move(err)};
}

bin::Result<std::vector<uint8_t>> BufferedReader::ReadN(int64_t size) {
  if (size < 0) return bin::Fail("wrong n=" + std::to_string(size));
  std::vector<uint8_t> out(static_cast<size_t>(size));
  bin::IoResult res = Read(out);
  if (res.err) return bin::Fail(*res.err);
  return out;
}

}  // namespace zolt::bufreader
