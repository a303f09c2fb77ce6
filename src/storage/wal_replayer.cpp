/*
 * Rebuilds metric states and free page numbers from logged records. Replay takes packets from the
 * reader until an empty one and passes each record to apply, which changes the metrics and notes
 * freed and taken page numbers in an index ledger and a data ledger. Order matters, since a record
 * may need the metric an earlier one added. The ledgers meet the snapshot's numbers only when the
 * caller asks, so those results are complete once Replay has succeeded.
 */
#include "storage/wal_replayer.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <unordered_set>

namespace zolt::storage {

// Touched numbers are skipped in the first pass and come back only if their latest change freed
// them. With initial {5, 7, 5, 9} and a log that frees 3, takes 7 and frees 7 again, the result is
// {5, 9, 3, 7}.
std::vector<uint32_t> PageNumberLedger::Apply(std::span<const uint32_t> initial) const {
  std::vector<uint32_t> out;
  out.reserve(initial.size() + last.size());
  std::unordered_set<uint32_t> seen;
  for (uint32_t n : initial) {
    if (last.contains(n) || !seen.insert(n).second) continue;
    out.push_back(n);
  }
  std::vector<std::pair<uint64_t, uint32_t>> freed;
  for (const auto& [n, c] : last) {
    if (c.freed) freed.emplace_back(c.seq, n);
  }
  // The map has no defined order, so the sort restores log order; seq differs for each entry, so
  // the page number never has to break a tie.
  std::sort(freed.begin(), freed.end());
  for (const auto& f : freed) out.push_back(f.second);
  return out;
}

std::vector<uint32_t> PageNumberLedger::Touched() const {
  std::vector<uint32_t> out;
  out.reserve(last.size());
  for (const auto& kv : last) out.push_back(kv.first);
  std::sort(out.begin(), out.end());
  return out;
}

bin::Result<std::unique_ptr<WALReplayer>> NewWALReplayer(WALReplayerOptions opts) {
  if (opts.WALReader == nullptr) return bin::Fail("required option: WALReader");
  if (opts.Metrics == nullptr) return bin::Fail("required option: Metrics");
  // The constructor is private, so make_unique cannot reach it; it dereferences both pointers,
  // hence the checks above.
  return std::unique_ptr<WALReplayer>(new WALReplayer(std::move(opts)));
}

bin::Result<void> WALReplayer::Replay() {
  for (;;) {
    auto p = reader.NextPacketView();
    if (!p) return bin::Fail(p.error());
    if (p->Records.empty()) return {};
    for (const RecordView& rec : p->Records) {
      if (auto r = apply(rec, p->IsLast); !r) return r;
    }
  }
}

bin::Result<void> WALReplayer::apply(const RecordView& rec, bool isLastPacket) {
  return std::visit(
      [&](const auto& r) -> bin::Result<void> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, MetricAddRecord>) {
          if (metrics.contains(r.MetricID))
            return bin::Fail(fmt::format("metric {} add failed: already added", r.MetricID));
          metrics.emplace(r.MetricID, ReplayMetric::New(r.MetricType, r.FracDigits));
          return {};
        } else if constexpr (std::is_same_v<T, MetricDeleteRecord>) {
          auto it = metrics.find(r.MetricID);
          // The lookup comes before the ledger changes, so deleting an unknown metric frees no
          // pages.
          if (it == metrics.end())
            return bin::Fail(fmt::format("metric {} deletion failed: not found", r.MetricID));
          metrics.erase(it);
          for (uint32_t n : r.FreeIndexPages) indexLedger.Free(n);
          for (uint32_t n : r.FreeDataPages) dataLedger.Free(n);
          return {};
        } else if constexpr (std::is_same_v<T, MeasuresDeleteRecord>) {
          auto it = metrics.find(r.MetricID);
          if (it == metrics.end())
            return bin::Fail(
                fmt::format("metric {} measures deletion failed: not found", r.MetricID));
          it->second.MeasuresDelete();
          for (uint32_t n : r.FreeIndexPages) indexLedger.Free(n);
          for (uint32_t n : r.FreeDataPages) dataLedger.Free(n);
          return {};
        } else if constexpr (std::is_same_v<T, MeasuresAppendView>) {
          auto it = metrics.find(r.MetricID);
          if (it == metrics.end())
            return bin::Fail(
                fmt::format("append measures failed: metric {} not found", r.MetricID));
          if (auto a = it->second.MeasuresAppend(r); !a)
            return bin::Fail(
                a.error().Wrap(fmt::format("append measures of metric {}", r.MetricID)));
          return {};
        } else {
          auto it = metrics.find(r.MetricID);
          if (it == metrics.end())
            return bin::Fail(
                fmt::format("append measures failed: metric {} not found", r.MetricID));
          auto g = it->second.MeasuresAppendWithGrow(isLastPacket, r);
          if (!g)
            return bin::Fail(
                g.error().Wrap(fmt::format("append measures of metric {}", r.MetricID)));
          // The writer syncs the pages of earlier packets before it logs the next one, so only the
          // last packet's pages are kept for rewriting.
          if (isLastPacket) {
            for (PageToWrite& p : g->IndexPagesToRewrite) indexPages.push_back(std::move(p));
            for (PageToWrite& p : g->DataPagesToRewrite) dataPages.push_back(std::move(p));
          }
          // Taken numbers count in every packet, not just the last: a number freed earlier and
          // sealed here must not be offered as free.
          for (uint32_t n : g->IndexPagesTaken) indexLedger.Take(n);
          for (uint32_t n : g->DataPagesTaken) dataLedger.Take(n);
          return {};
        }
      },
      rec);
}

}  // namespace zolt::storage
