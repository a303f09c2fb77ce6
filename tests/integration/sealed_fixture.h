#pragma once
// Helpers of the tests that list and delete metrics whose measures lie on sealed pages: the
// measures a test appends (its model of what the server holds), the answers the model gives
// for each list, and a look at the data file's pages from outside the server.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bin/little/little.h"
#include "client/client.h"

namespace itest {

using zolt::client::CumulativeMeasure;
using zolt::client::InstantMeasure;

// Measures with irregular gaps and values given at `digits` digits, so that they read back
// exactly and pages fill after one to two thousand of them. Cumulative values never decrease
// and stay below 10^9 units of their last digit, where every value converts exactly.
inline std::vector<zolt::proto::Measure> Irregular(int n, uint32_t seed, bool cumulative,
                                                   int digits, uint32_t start = 1000000) {
  std::mt19937 rng(seed);
  double coef = 1;
  for (int i = 0; i < digits; ++i) coef *= 10;
  std::vector<zolt::proto::Measure> out;
  out.reserve(static_cast<size_t>(n));
  uint32_t t = start;
  int64_t k = cumulative ? 0 : -5000000;
  for (int i = 0; i < n; ++i) {
    t += 1 + rng() % 900;
    if (cumulative)
      k += rng() % 4 == 0 ? 0 : rng() % 5000;
    else
      k = static_cast<int64_t>(rng() % 20000000) - 10000000;
    out.push_back({t, static_cast<double>(k) / coef});
  }
  return out;
}

// Appends in requests of at most the protocol's limit; returns false on any refusal.
inline bool AppendAll(zolt::client::Connection& c, uint32_t id,
                      const std::vector<zolt::proto::Measure>& ms) {
  for (size_t at = 0; at < ms.size(); at += zolt::client::MaxRequestItems) {
    const size_t n = std::min(ms.size() - at, zolt::client::MaxRequestItems);
    zolt::proto::AppendMeasuresReq req{id, {ms.begin() + at, ms.begin() + at + n}};
    auto r = c.AppendMeasures(req);
    if (!r || r->ErrorCode != 0 || r->WrittenCount != static_cast<int>(n)) return false;
  }
  return true;
}

inline std::unique_ptr<zolt::client::Connection> Connect(int port) {
  auto c = zolt::client::Connect(":" + std::to_string(port));
  if (!c) return nullptr;
  return std::move(*c);
}

// The instant list of [since, until) (until exclusive, as the request has it), newest first.
inline std::vector<InstantMeasure> InstantAnswer(const std::vector<zolt::proto::Measure>& ms,
                                                 uint64_t since, uint64_t until) {
  std::vector<InstantMeasure> out;
  for (auto it = ms.rbegin(); it != ms.rend(); ++it)
    if (it->Timestamp >= since && it->Timestamp < until) out.push_back({it->Timestamp, it->Value});
  return out;
}

// The cumulative list of [since, until): each measure with its increase over the measure
// before it, the metric's first measure with 0.
inline std::vector<CumulativeMeasure> CumulativeAnswer(const std::vector<zolt::proto::Measure>& ms,
                                                       uint64_t since, uint64_t until) {
  std::vector<CumulativeMeasure> out;
  for (size_t i = ms.size(); i-- > 0;) {
    if (ms[i].Timestamp < since || ms[i].Timestamp >= until) continue;
    const double total = i == 0 ? 0 : ms[i].Value - ms[i - 1].Value;
    out.push_back({ms[i].Timestamp, ms[i].Value, total});
  }
  return out;
}

// One sealed page of the data file as the trailer and the timestamp anchor tell it.
struct StoredPage {
  uint32_t PageNo = 0;
  uint32_t PrevPageNo = 0;
  uint32_t Newest = 0;  // a sealed page's anchor holds its newest timestamp
};

// The sealed pages of the data file, in page-number order.
inline std::vector<StoredPage> ReadStoredPages(const std::string& dataPath) {
  std::vector<StoredPage> out;
  const int fd = ::open(dataPath.c_str(), O_RDONLY);
  if (fd < 0) return out;
  std::vector<uint8_t> page(8192);
  for (uint32_t no = 1;; ++no) {
    if (::pread(fd, page.data(), page.size(), static_cast<off_t>(no - 1) * 8192) != 8192) break;
    out.push_back({no, bin::little::LoadUint32(page.data() + 8180),
                   bin::little::LoadUint32(page.data() + 8176)});
  }
  ::close(fd);
  return out;
}

// Flips one bit of the file at byte offset off.
inline bool FlipBit(const std::string& path, int64_t off) {
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  uint8_t b = 0;
  bool ok = ::pread(fd, &b, 1, off) == 1;
  b ^= 0x08;
  ok = ok && ::pwrite(fd, &b, 1, off) == 1;
  ::close(fd);
  return ok;
}

}  // namespace itest

namespace itest {

// "" when both lists are equal, else where and how they first differ.
inline std::string Describe(const InstantMeasure& m) {
  return "(" + std::to_string(m.Timestamp) + ", " + std::to_string(m.Value) + ")";
}
inline std::string Describe(const CumulativeMeasure& m) {
  return "(" + std::to_string(m.Timestamp) + ", " + std::to_string(m.Value) + ", " +
         std::to_string(m.Total) + ")";
}

template <class T>
std::string Difference(const std::vector<T>& got, const std::vector<T>& want) {
  const size_t n = std::min(got.size(), want.size());
  for (size_t i = 0; i < n; ++i) {
    if (got[i] == want[i]) continue;
    return "record " + std::to_string(i) + " of " + std::to_string(got.size()) + "/" +
           std::to_string(want.size()) + ": got " + Describe(got[i]) + ", want " +
           Describe(want[i]);
  }
  if (got.size() != want.size())
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
  return "";
}

}  // namespace itest
