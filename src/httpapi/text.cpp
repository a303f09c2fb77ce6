/*
 * Renders answer rows into one buffer and cuts a chunked record stream into fixed-size records.
 * The field calls of Rows go through key(), which writes the separator and advances the column, so
 * fields must come in constructor order. Bytes reach the sink only from End and Finish, and one
 * refused send is remembered so that nothing more is sent. RecordText keeps its state, its partial
 * bytes and the count of records left between writes, so a chunk or record border may fall
 * anywhere in a write.
 */
#include "httpapi/text.h"

#include <algorithm>
#include <utility>

#include "bin/little/little.h"
#include "proto/proto.h"
#include "textfmt/numbers.h"

namespace zolt::httpapi {

namespace {

// The answer goes out in pieces of about this many bytes.
constexpr size_t sendSize = 64 * 1024;

}  // namespace

Rows::Rows(Format format, std::vector<std::string> cols, Sink sink, bool single)
    : format(format), single(single), columns(std::move(cols)), sink(std::move(sink)) {
  for (const std::string& c : columns) keys.push_back(textfmt::JSONString(c) + ": ");
  // The size is tested only after a whole row, so the buffer can pass sendSize by nearly one row;
  // the extra 1024 bytes take a short row's overrun without a reallocation.
  buf.reserve(sendSize + 1024);
  if (format == Format::CSV) {
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) buf += ',';
      textfmt::AppendCSVField(buf, columns[c]);
    }
    buf += '\n';
  }
}

void Rows::Begin() {
  column = 0;
  // count still holds the rows already ended, so zero means this row opens the array. Two rows of
  // a column a give "[\n  {"a": 1},\n  {"a": 2}\n]\n" once Finish has closed it.
  if (format == Format::JSON) buf += single ? "{" : count == 0 ? "[\n  {" : ",\n  {";
}

void Rows::key() {
  if (format == Format::JSON) {
    if (column > 0) buf += ", ";
    buf += keys[column];
  } else if (column > 0) {
    buf += ',';
  }
  ++column;
}

std::string& Rows::Number() {
  key();
  return buf;
}

void Rows::Text(std::string_view s) {
  key();
  if (format == Format::JSON)
    textfmt::AppendJSONString(buf, s);
  else
    textfmt::AppendCSVField(buf, s);
}

std::string& Rows::BeginText() {
  key();
  if (format == Format::JSON) buf += '"';
  return buf;
}

void Rows::EndText() {
  if (format == Format::JSON) buf += '"';
}

void Rows::Null() {
  key();
  // In CSV a null is an empty field: key() has written the separator and nothing follows it.
  if (format == Format::JSON) buf += "null";
}

bool Rows::End() {
  buf += format == Format::JSON ? "}" : "\n";
  ++count;
  if (buf.size() < sendSize || failed) return !failed;
  failed = !sink(buf);
  buf.clear();
  return !failed;
}

bool Rows::Finish() {
  if (failed) return false;
  if (format == Format::JSON && single)
    buf += "\n";
  else if (format == Format::JSON)
    buf += count == 0 ? "[]\n" : "\n]\n";
  failed = !sink(buf);
  buf.clear();
  return !failed;
}

RecordText::RecordText(size_t recordSize, std::function<bool(std::span<const uint8_t>)> onRecord)
    : recordSize(recordSize), onRecord(std::move(onRecord)) {
  part.reserve(std::max<size_t>(recordSize, 5));
}

bin::IoResult RecordText::Write(std::span<const uint8_t> p) {
  const int64_t n = static_cast<int64_t>(p.size());
  // A failed write reports 0 bytes taken, even when records from the same piece have already gone
  // to onRecord.
  auto fail = [&](const char* why) { return bin::IoResult{0, bin::Error(why)}; };
  while (!p.empty()) {
    switch (state) {
      case State::Ended:
        return fail("record stream: bytes after its end");
      case State::Header: {
        if (part.empty()) {
          if (p[0] == proto::RespEndOfValue) {
            state = State::Ended;
            p = p.subspan(1);
            continue;
          }
          if (p[0] != proto::RespPartOfValue) return fail("record stream: not a chunk");
        }
        // A chunk header is the tag byte and a little-endian uint32 count of records, 5 bytes in
        // all. When it arrives as 2 and then 3 bytes, part holds the first 2 until the rest comes.
        const size_t take = std::min(p.size(), 5 - part.size());
        part.insert(part.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(take));
        p = p.subspan(take);
        if (part.size() < 5) continue;
        left = bin::little::LoadUint32(part.data() + 1);
        part.clear();
        state = left == 0 ? State::Header : State::Records;
        continue;
      }
      case State::Records: {
        // A record begun in an earlier write must be completed first, or the bytes would be
        // misaligned. With 16-byte records, 3 left and a write of 40 bytes, two records are passed
        // on in place and 8 bytes wait in part for the next write.
        if (part.empty()) {
          // Whole records straight from the write.
          while (left > 0 && p.size() >= recordSize) {
            if (!onRecord(p.first(recordSize))) return fail("record stream: stopped");
            p = p.subspan(recordSize);
            --left;
          }
          if (left == 0) {
            state = State::Header;
            continue;
          }
          if (p.empty()) continue;
        }
        const size_t take = std::min(p.size(), recordSize - part.size());
        part.insert(part.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(take));
        p = p.subspan(take);
        if (part.size() < recordSize) continue;
        if (!onRecord(part)) return fail("record stream: stopped");
        part.clear();
        if (--left == 0) state = State::Header;
        continue;
      }
    }
  }
  return {n, std::nullopt};
}

}  // namespace zolt::httpapi
