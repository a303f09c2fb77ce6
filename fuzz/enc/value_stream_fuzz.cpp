// Treats arbitrary bytes as the stored value stream of a page, for a metric of either kind
// and any number of fractional digits. The checked opener and Restore must agree on what is
// a stream; what they accept must read back without ending the process, Restore's last
// value must be the newest the opener reads, and a restored compressor must go on
// appending: its committed bytes stay the stored ones, and the grown stream reads back as
// the new values (exactly, when the base is small enough to keep them exact), then the old.
//
// Input: byte 0 bit 0 picks the kind (1 cumulative), bits 1 to 3 the digits and bit 4 adds
// 8 to them (refused); byte 1 is the number of values to append (mod 32), then two bytes
// per value give its step at the metric's precision; the rest is the stream.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "bin/io/io.h"
#include "bin/little/little.h"
#include "enc/value_delta.h"
#include "storage/items.h"

namespace {

using namespace zolt;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

bool same(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool sameAll(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

// Every value of the reader, newest first; the stream bounds how many there can be.
std::vector<double> readAll(enc::ValueDeltaDecompressor d, size_t streamSize) {
  std::vector<double> out;
  const size_t most = streamSize * 129;
  for (;;) {
    const NextValue v = d.NextValue();
    if (v.done) break;
    out.push_back(v.value);
    if (out.size() > most) fail("more values than the stream can hold");
  }
  return out;
}

// Room of the one-pass decode: larger streams are decoded in part and counted whole.
constexpr size_t decodeRoom = 300;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const MetricType kind = (data[0] & 1) ? Cumulative : Instant;
  const uint8_t digits = static_cast<uint8_t>(((data[0] >> 1) & 7) + ((data[0] & 16) ? 8 : 0));
  const size_t appends = data[1] % 32;
  if (size < 2 + 2 * appends) return 0;
  const uint8_t* steps = data + 2;
  std::span<const uint8_t> stream(data + 2 + 2 * appends, size - 2 - 2 * appends);
  if (stream.size() > static_cast<size_t>(storage::DataPagePayloadSize)) return 0;

  auto opened = enc::ValueDeltaDecompressor::Open(kind, digits, stream);
  std::vector<uint8_t> page(storage::DataPagePayloadSize);
  std::copy(stream.begin(), stream.end(), page.begin());
  auto c = enc::ValueDeltaCompressor::Restore(kind, digits, page, static_cast<int>(stream.size()));

  if (digits > MaxFracDigits) {
    if (opened || c) fail("too many fractional digits accepted");
    return 0;
  }
  if (stream.empty()) {
    if (opened || !c) fail("the empty stream is not refused by the opener alone");
    return 0;
  }
  if (opened.has_value() != c.has_value()) fail("Open and Restore disagree");
  std::vector<double> out(decodeRoom);
  auto decoded = enc::ValueDeltaDecompressor::Decode(kind, digits, stream, out);
  if (!opened) {
    if (decoded || decoded.error().Text() != opened.error().Text())
      fail("Decode does not refuse what Open refuses, with its error");
    return 0;
  }

  const std::vector<double> old = readAll(*opened, stream.size());
  if (old.empty()) fail("an accepted stream holds no value");
  // The one-pass decode gives the reader's values, as many as fit, and their count.
  if (!decoded) fail("Decode refuses a stream Open accepts");
  if (*decoded != old.size()) fail("Decode counts other values than the reader");
  for (size_t i = 0; i < std::min(*decoded, out.size()); ++i)
    if (!same(out[i], old[i])) fail("Decode decodes other values than the reader");
  // And from a later value on, the newer ones only counted.
  const size_t skip = old.size() / 2;
  auto later = enc::ValueDeltaDecompressor::Decode(kind, digits, stream, out, skip);
  if (!later || *later != old.size()) fail("Decode from a later value counts other values");
  for (size_t i = 0; i < std::min(old.size() - skip, out.size()); ++i)
    if (!same(out[i], old[skip + i])) fail("Decode from a later value decodes other values");
  if (!same(c->LastValue(), old.front())) fail("Restore's last value is not the newest");
  if (c->Size() != static_cast<int>(stream.size())) fail("Restore's size is not the stream's");

  // New values step away from the base at the metric's precision; they read back exactly
  // when the base's number is small (large ones lose digits in the float arithmetic).
  const enc::ValueConversion conv(kind, digits);
  const uint64_t baseNumber = bin::little::GetVarUint64(stream)->value;
  const int64_t base = kind == Cumulative ? static_cast<int64_t>(baseNumber & 0x7FFFFFFF)
                                          : bin::little::DecodeZigZag(baseNumber);
  const bool exact = kind == Cumulative ? baseNumber < (1u << 31)
                                        : base > -(int64_t{1} << 31) && base < (int64_t{1} << 31);

  c->CaptureState();
  std::vector<double> added;
  uint8_t tmp[enc::tmpValueSize];
  int64_t at = base;
  for (size_t i = 0; i < appends; ++i) {
    const uint16_t s = bin::little::LoadUint16(steps + 2 * i);
    at += kind == Cumulative ? s : static_cast<int16_t>(s);
    const double value = static_cast<double>(at) / conv.Coef();
    const ValueEvaluationReport rep = c->Evaluate(tmp, value);
    if (rep.TotalSpace > storage::DataPagePayloadSize) break;
    c->Append(rep.RewindOffset, std::span<const uint8_t>(tmp, rep.ChangeSize), value, rep.Delta);
    if (c->Size() != rep.TotalSpace) fail("the stream's size is not the evaluated one");
    added.push_back(value);
  }

  std::vector<uint8_t> committed;
  bin::VectorWriter w(committed);
  if (!c->WriteCommitedTo(w)) fail("WriteCommitedTo failed into memory");
  if (committed.size() != static_cast<size_t>(c->CommitedSize()) ||
      !std::equal(committed.begin(), committed.end(), stream.begin(), stream.end()))
    fail("the committed stream is not the stored one");
  if (auto d = c->CreateDecompressor(); !d || !sameAll(readAll(*d, stream.size()), old))
    fail("the committed stream does not read back as stored");

  c->ForgetCapturedState();
  const std::span<const uint8_t> grown = c->Tail(0);
  auto reopened = enc::ValueDeltaDecompressor::Open(kind, digits, grown);
  if (!reopened) fail("the grown stream does not open");
  const std::vector<double> now = readAll(*reopened, grown.size());
  if (now.size() != added.size() + old.size()) fail("the grown stream holds another count");
  if (!sameAll(std::vector<double>(now.begin() + static_cast<ptrdiff_t>(added.size()), now.end()),
               old))
    fail("the grown stream reads its old values wrong");
  if (exact) {
    for (size_t i = 0; i < added.size(); ++i)
      if (!same(now[i], added[added.size() - 1 - i])) fail("a new value reads back wrong");
  }
  if (auto d = c->CreateDecompressor(); !d || !sameAll(readAll(*d, grown.size()), now))
    fail("the compressor's reader reads the grown stream wrong");
  return 0;
}
