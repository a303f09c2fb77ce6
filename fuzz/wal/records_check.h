#pragma once
// Checks shared by the log targets: records that were parsed must pack into a body that
// parses back into records packing to the very same bytes, and never into more bytes than
// they were parsed from (the packed form is the shortest).

#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "bin/io/io.h"
#include "storage/wal_records.h"

namespace zolt::fuzz {

[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline std::vector<uint8_t> PackAll(std::span<const storage::Record> records) {
  std::vector<uint8_t> body;
  bin::VectorWriter w(body);
  for (const storage::Record& r : records) std::visit([&](const auto& rec) { rec.Pack(w); }, r);
  return body;
}

// `parsedFrom` is the number of body bytes the records were parsed from.
inline void CheckRepack(std::span<const storage::Record> records, size_t parsedFrom) {
  const std::vector<uint8_t> body = PackAll(records);
  if (body.size() > parsedFrom) Broken("records pack into more bytes than they came from");
  std::vector<storage::Record> again;
  if (!storage::ParseBody(body, again)) Broken("packed records do not parse");
  if (again.size() != records.size()) Broken("packed records parse into another count");
  if (PackAll(again) != body) Broken("packed records parse into other records");
}

}  // namespace zolt::fuzz
