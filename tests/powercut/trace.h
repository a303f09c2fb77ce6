#pragma once
// The trace the recording build of the server writes: one record per change it made to a
// file or a directory, in the order the changes happened, each appended before the call
// that made it returns. Written by recorder.cpp (in the server) and read by the power-cut
// test.

#include <cstdint>
#include <string>
#include <vector>

namespace powercut {

// The environment variable naming the trace file; the recording build refuses to run
// without it.
inline constexpr const char* kTraceEnv = "MARVEK_POWERCUT_TRACE";

enum class Kind : uint8_t {
  Write = 1,     // file, offset, the bytes
  Sync = 2,      // file
  DataSync = 3,  // file
  Truncate = 4,  // file, offset = the new size
  Create = 5,    // file, name: a new entry for a new file
  Rename = 6,    // name -> name2
  Unlink = 7,    // name
  DirSync = 8,   // name: the directory
};

// Every record starts with this head, followed by name, name2 and the bytes of a write.
struct Head {
  uint32_t magic = kMagic;
  uint8_t kind = 0;
  uint8_t pad[3] = {0, 0, 0};
  uint64_t file = 0;  // the recorder's own number of the file, never reused
  int64_t offset = 0;
  uint64_t length = 0;  // bytes of a write
  uint32_t nameLength = 0;
  uint32_t name2Length = 0;

  static constexpr uint32_t kMagic = 0x54435050;  // "PPCT"
};
static_assert(sizeof(Head) == 40);

struct Record {
  Kind kind{};
  uint64_t file = 0;
  int64_t offset = 0;
  std::string name, name2;
  std::vector<uint8_t> bytes;
  int64_t end = 0;  // the trace's size once this record was appended
};

// Reads a whole trace; false with a reason in *err when it is malformed.
bool ReadTrace(const std::string& path, std::vector<Record>* out, std::string* err);

}  // namespace powercut
