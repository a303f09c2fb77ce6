// Treats arbitrary bytes as the stored timestamp stream of a page, as a snapshot or the log
// hands it back. The checked openers and Restore must agree on what is a stream; a stream
// they accept must read back strictly decreasing to its anchor (a head page) or from it (a
// sealed page), and a restored compressor must go on appending: its committed bytes stay
// the stored ones, and the grown stream reads back as the new timestamps, then the old.
//
// Input: byte 0 is the number of timestamps to append (mod 32), then two bytes per
// timestamp give its delta (0 stands for 2^31), the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "bin/io/io.h"
#include "bin/little/little.h"
#include "enc/time_delta.h"
#include "storage/items.h"

namespace {

using namespace zolt;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Every timestamp of the reader, newest first; the stream bounds how many there can be.
std::vector<uint32_t> readAll(enc::TimeDeltaDecompressor d, size_t streamSize) {
  std::vector<uint32_t> out;
  const size_t most = streamSize * 129 + 1;
  for (;;) {
    const NextTimestamp t = d.NextValue();
    if (t.done) break;
    if (!out.empty() && t.value >= out.back()) fail("timestamps do not decrease");
    out.push_back(t.value);
    if (out.size() > most) fail("more timestamps than the stream can hold");
  }
  return out;
}

// Room of the one-pass decodes: larger streams are decoded in part and counted whole.
constexpr size_t decodeRoom = 300;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t appends = data[0] % 32;
  if (size < 1 + 2 * appends) return 0;
  const uint8_t* deltas = data + 1;
  std::span<const uint8_t> stream(data + 1 + 2 * appends, size - 1 - 2 * appends);
  if (stream.size() > static_cast<size_t>(storage::DataPagePayloadSize)) return 0;

  auto head = enc::TimeDeltaDecompressor::OpenHead(stream);
  auto sealed = enc::TimeDeltaDecompressor::OpenSealed(stream);
  std::vector<uint8_t> page(storage::DataPagePayloadSize);
  std::copy(stream.begin(), stream.end(), page.end() - static_cast<ptrdiff_t>(stream.size()));
  auto c = enc::TimeDeltaCompressor::Restore(page, static_cast<int>(stream.size()));

  if (stream.empty()) {
    if (head || sealed || !c) fail("the empty stream is not refused by the openers alone");
    return 0;
  }
  if (head.has_value() != c.has_value()) fail("OpenHead and Restore disagree");
  if (!sealed) {
    std::vector<uint32_t> out(decodeRoom);
    auto n = enc::TimeDeltaDecompressor::DecodeSealed(stream, out);
    if (n || n.error().Text() != sealed.error().Text())
      fail("DecodeSealed does not refuse what OpenSealed refuses, with its error");
  }
  if (!head && !sealed) return 0;

  const uint32_t anchor = bin::little::LoadUint32(stream.data() + stream.size() - 4);
  if (sealed) {
    const std::vector<uint32_t> ts = readAll(*sealed, stream.size());
    if (ts.empty() || ts.front() != anchor) fail("a sealed stream does not start at its anchor");
    // The one-pass decode gives the reader's timestamps, as many as fit, and their count.
    std::vector<uint32_t> out(decodeRoom);
    auto n = enc::TimeDeltaDecompressor::DecodeSealed(stream, out);
    if (!n) fail("DecodeSealed refuses a stream OpenSealed accepts");
    if (*n != ts.size()) fail("DecodeSealed counts other timestamps than the reader");
    if (!std::equal(out.begin(), out.begin() + static_cast<ptrdiff_t>(std::min(*n, out.size())),
                    ts.begin()))
      fail("DecodeSealed decodes other timestamps than the reader");
  }
  if (!head) return 0;

  const std::vector<uint32_t> old = readAll(*head, stream.size());
  if (old.empty() || old.back() != anchor) fail("a head stream does not end at its anchor");
  if (c->LastTimestamp() != old.front()) fail("Restore's last timestamp is not the newest");
  if (c->Size() != static_cast<int>(stream.size())) fail("Restore's size is not the stream's");

  c->CaptureState();
  std::vector<uint32_t> added;
  uint8_t tmp[enc::tmpTimeSize];
  uint32_t last = old.front();
  for (size_t i = 0; i < appends; ++i) {
    const uint32_t d = bin::little::LoadUint16(deltas + 2 * i);
    const uint64_t next = uint64_t{last} + (d == 0 ? uint64_t{1} << 31 : d);
    if (next > UINT32_MAX) break;
    const TimeEvaluationReport rep = c->Evaluate(tmp, static_cast<uint32_t>(next));
    if (rep.TotalSpace > storage::DataPagePayloadSize) break;
    c->Append(rep.RewindOffset, std::span<const uint8_t>(tmp, rep.ChangeSize),
              static_cast<uint32_t>(next));
    if (c->Size() != rep.TotalSpace) fail("the stream's size is not the evaluated one");
    last = static_cast<uint32_t>(next);
    added.push_back(last);
  }

  std::vector<uint8_t> committed;
  bin::VectorWriter w(committed);
  if (!c->WriteCommitedTo(w)) fail("WriteCommitedTo failed into memory");
  if (committed.size() != static_cast<size_t>(c->CommitedSize()) ||
      !std::equal(committed.begin(), committed.end(), stream.begin(), stream.end()))
    fail("the committed stream is not the stored one");
  if (auto d = c->CreateDecompressor(); !d || readAll(*d, stream.size()) != old)
    fail("the committed stream does not read back as stored");

  c->ForgetCapturedState();
  std::vector<uint32_t> want(added.rbegin(), added.rend());
  want.insert(want.end(), old.begin(), old.end());
  const std::span<const uint8_t> grown = c->Tail(0);
  auto reopened = enc::TimeDeltaDecompressor::OpenHead(grown);
  if (!reopened) fail("the grown stream does not open");
  if (readAll(*reopened, grown.size()) != want) fail("the grown stream reads back wrong");
  if (auto d = c->CreateDecompressor(); !d || readAll(*d, grown.size()) != want)
    fail("the compressor's reader reads the grown stream wrong");
  return 0;
}
