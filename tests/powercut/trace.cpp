/*
 * Loads a whole trace into memory and walks it from one head to the next, stopping at the first
 * record that is cut short or has a wrong magic or kind. Records parsed before a bad one stay in
 * *out, so a caller must go by the returned flag.
 */
#include "trace.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace powercut {

bool ReadTrace(const std::string& path, std::vector<Record>* out, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "cannot open " + path;
    return false;
  }
  const std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  size_t at = 0;
  while (at < all.size()) {
    Head h;
    if (all.size() - at < sizeof h) {
      *err = "a record head cut short at " + std::to_string(at);
      return false;
    }
    std::memcpy(&h, all.data() + at, sizeof h);
    const uint64_t rest = uint64_t{h.nameLength} + h.name2Length + h.length;
    if (h.magic != Head::kMagic || h.kind < 1 || h.kind > 8 || rest > all.size() - at - sizeof h) {
      *err = "a bad record at " + std::to_string(at);
      return false;
    }
    Record r;
    r.kind = static_cast<Kind>(h.kind);
    r.file = h.file;
    r.offset = h.offset;
    const char* p = reinterpret_cast<const char*>(all.data() + at + sizeof h);
    r.name.assign(p, h.nameLength);
    r.name2.assign(p + h.nameLength, h.name2Length);
    const uint8_t* b = all.data() + at + sizeof h + h.nameLength + h.name2Length;
    r.bytes.assign(b, b + h.length);
    at += sizeof h + rest;
    // The offset just past this record: a nameless write of 3 bytes at the start of a trace ends
    // at 43.
    r.end = static_cast<int64_t>(at);
    out->push_back(std::move(r));
  }
  return true;
}

}  // namespace powercut
