// Reads arbitrary bytes as a write-ahead log, packet after packet, as recovery does. The
// reader must end with records, the end of the log or an error, never a crash, a hang or an
// allocation larger than the log; once it reports the end it keeps reporting it; packets
// come in log order from inside the log; the records of every packet must pack back into a
// body that parses into the same records. Where the reader says a packet is damaged, the
// search for a packet after the damage must end inside the log, after it.
//
// Input: byte 0 chooses (bit 0) to fix up the checksums of the packets that the bytes
// outline, so that the bodies get parsed, (bit 1) empty reads and (bit 2) the last bytes
// delivered with the end of the file, (bit 3) reading through a buffered reader as recovery
// does; byte 1 seeds the piece sizes; the rest is the log.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "bin/little/little.h"
#include "bufreader/bufreader.h"
#include "file/file.h"
#include "records_check.h"
#include "storage/wal_reader.h"
#include "support/sources.h"
#include "util/crc32.h"

namespace {

using namespace zolt;

// Writes the right checksum behind every whole packet that the sizes outline.
void fixChecksums(std::vector<uint8_t>& log) {
  size_t pos = 0;
  while (pos < log.size()) {
    auto size = bin::little::GetVarUint64(std::span<const uint8_t>(log).subspan(pos));
    if (!size) return;
    pos += static_cast<size_t>(size->n);
    if (size->value > log.size() - pos || log.size() - pos - size->value < 4) return;
    const size_t body = static_cast<size_t>(size->value);
    const uint32_t crc = util::CalculateCRC32(std::span<const uint8_t>(log).subspan(pos, body));
    bin::little::PutUint32(std::span<uint8_t>(log).subspan(pos + body), crc);
    pos += body + 4;
  }
}

std::string logPath;

// Writes the log to a scratch file and looks for a packet after the damage at `at`.
void checkSearchAfter(const std::vector<uint8_t>& log, int64_t at) {
  if (!file::WriteFile(logPath, log, 0600)) fuzz::Broken("cannot write the scratch log");
  auto file = file::File::Open(logPath, O_RDONLY, 0);
  if (!file) fuzz::Broken("cannot open the scratch log");
  const int64_t size = static_cast<int64_t>(log.size());
  auto next = storage::FindPacketAfter(*file, at, size);
  if (!next) fuzz::Broken("the search after damage failed on a readable file");
  if (*next && (**next <= at || **next >= size)) fuzz::Broken("a packet found outside the log");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  logPath = std::string(base) + "/wal_reader_fuzz." + std::to_string(::getpid());
  std::atexit([] { ::unlink(logPath.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  std::vector<uint8_t> log(data + 2, data + size);
  if (flags & 1) fixChecksums(log);

  fuzz::ChunkySource file(log, data[1], {(flags & 2) != 0, (flags & 4) != 0, false});
  bufreader::BufferedReader buffered(file, 4096);
  bin::Reader& src = (flags & 8) ? static_cast<bin::Reader&>(buffered) : file;
  storage::WALReader reader(src, static_cast<int64_t>(log.size()));

  // Every packet takes at least one byte, so the loop is bounded by the log's size.
  int64_t last = -1;
  for (size_t i = 0; i <= log.size(); ++i) {
    auto packet = reader.NextPacket();
    if (!packet) {
      if (auto at = reader.DamagedAt()) {
        if (*at <= last || *at >= static_cast<int64_t>(log.size()))
          fuzz::Broken("damage reported outside the log or before a packet handed out");
        checkSearchAfter(log, *at);
      }
      return 0;
    }
    if (packet->Records.empty()) {
      auto again = reader.NextPacket();
      if (!again || !again->Records.empty()) fuzz::Broken("the end of the log did not stay");
      return 0;
    }
    if (packet->Offset <= last || packet->Offset >= static_cast<int64_t>(log.size()))
      fuzz::Broken("a packet out of log order");
    last = packet->Offset;
    fuzz::CheckRepack(packet->Records, log.size());
  }
  fuzz::Broken("more packets than bytes");
}
