/*
 * Finds a generation a damaged database can go back to and performs the return. WayBackHint only
 * reads: it tries generations from the newest down and words the command-line advice. RecoverFrom
 * carries one metrics map through all its steps: filled from the snapshot, advanced by each log,
 * walked to find the pages in use and turned into the records of the new snapshot. The order of
 * its disk changes matters: pages are written back before they are walked, unusable files are
 * renamed before the free lists are rebuilt, and the new snapshot is written before its log.
 */
#include "recovery/way_back.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

#include "file/dir.h"
#include "file/file.h"
#include "freelist/freelist.h"
#include "recovery/recovery.h"
#include "recovery/recovery_files.h"
#include "storage/head_page.h"
#include "storage/page_index.h"
#include "storage/page_reader.h"
#include "storage/wal_reader.h"
#include "storage/wal_replayer.h"
#include "storage/writer.h"
#include "zolt/filenames.h"

namespace zolt::recovery {

namespace {

// A path without a slash comes back whole: rfind gives npos, and npos + 1 wraps to 0.
std::string fileName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// Both ends are included and callers pass from <= to: (4, 4) gives "log 4", (4, 6) gives "logs
// 4-6".
std::string logRange(int64_t from, int64_t to) {
  return from == to ? fmt::format("log {}", from) : fmt::format("logs {}-{}", from, to);
}

// Whether log n reads whole: every packet's checksum and records, a torn tail allowed only
// for the newest log (it was never acknowledged).
bool logReadsWhole(const std::string& dir, const std::string& name, int64_t n, bool newest) {
  // Packets are read until one without records, which marks the end of the log. A read that fails
  // with no damage offset counts as not whole, even in the newest log.
  auto log = file::File::Open(GetWALFilePath(dir, name, n), O_RDONLY, 0);
  if (!log) return false;
  auto size = log->Size();
  if (!size) return false;
  storage::WALReader r(*log, *size);
  for (;;) {
    auto p = r.NextPacket();
    if (p && p->Records.empty()) return true;
    if (p) continue;
    if (!newest || !r.DamagedAt()) return false;
    // A torn tail has nothing readable behind it. If a packet is found after the damage, the
    // damage lies in the middle and acknowledged data would be lost, so the log is not whole. A
    // failed search counts as not whole too.
    auto next = storage::FindPacketAfter(*log, *r.DamagedAt(), *size);
    return next && !*next;
  }
}

// Syncing the file does not make its name durable; the caller has to sync the directory
// afterwards.
bin::Result<void> syncedCreate(const std::string& path) {
  auto f = file::File::Open(path, O_WRONLY | O_CREAT, storage::filePerm);
  if (!f) return bin::Fail(f.error());
  if (auto s = f->Sync(); !s) return s;
  return f->Close();
}

}  // namespace

std::string WayBackHint(const std::string& dir, const std::string& name) {
  auto snaps = ListVersions(dir, name, "snapshot_");
  auto logs = ListVersions(dir, name, "wal_");
  if (!snaps || !logs || logs->empty()) return "no older generation reads whole";
  const std::set<int64_t> logSet(logs->begin(), logs->end());
  const int64_t newestLog = logs->back();
  // Newest first, so the first candidate that passes loses the least. Generation 0 has no snapshot
  // file, so it is added last, when log 0 is there to replay.
  std::vector<int64_t> candidates(snaps->rbegin(), snaps->rend());
  if (logSet.contains(0) && !std::binary_search(snaps->begin(), snaps->end(), int64_t{0}))
    candidates.push_back(0);
  for (int64_t k : candidates) {
    if (k > 0 && !snapshot::ReadSnapshot(GetSnapshotFilePath(dir, name, k))) continue;
    // last stays k - 1 when log k is missing or damaged, and the generation is then passed over.
    // With snapshots 3 and 5, logs 3 to 5, snapshot 5 unreadable and log 4 damaged, k = 3 ends
    // with last = 3, and the hint names log 4 as the place of the loss.
    int64_t last = k - 1;
    for (int64_t j = k; logSet.contains(j) && logReadsWhole(dir, name, j, j == newestLog); ++j)
      last = j;
    if (last < k) continue;
    std::string hint = fmt::format(
        "generation {} reads whole ({}, {}): start with -recover-from {} to go back to it", k,
        k > 0 ? fmt::format("snapshot {}", k) : std::string("no snapshot"), logRange(k, last), k);
    if (last < newestLog)
      hint += fmt::format(" (what follows the damage in log {} is lost)", last + 1);
    return hint;
  }
  return "no older generation reads whole";
}

snapshot::MetricRecord RecordOf(uint32_t id, const storage::ReplayMetric& m) {
  snapshot::MetricRecord r;
  r.MetricID = id;
  r.MetricType = m.MetricType;
  r.FracDigits = m.FracDigits;
  r.LastPageNo = m.LastPageNo;
  r.Timestamps = storage::HeadTimestamps(m.Buf, m.TimestampsSize);
  r.Values = storage::HeadValues(m.Buf, m.ValuesSize);
  r.IndexLevelTails = m.IndexLevelTails;
  return r;
}

bin::Result<RecoverFromReport> RecoverFrom(const std::string& dir, const std::string& name,
                                           int64_t from) {
  RecoverFromReport rep;
  const auto say = [&](std::string s) {
    rep.Lines.push_back(fmt::format("recover-from {}: {}", from, s));
  };
  // The checks down to the listing of the directory come before the first change on disk, so a
  // wrong number leaves the files as they were.
  if (from < 0) return bin::Fail(fmt::format("-recover-from {}: no such generation", from));
  auto snaps = ListVersions(dir, name, "snapshot_");
  if (!snaps) return bin::Fail(snaps.error());
  auto logs = ListVersions(dir, name, "wal_");
  if (!logs) return bin::Fail(logs.error());
  const std::set<int64_t> logSet(logs->begin(), logs->end());
  if (from > 0 && !std::binary_search(snaps->begin(), snaps->end(), from))
    return bin::Fail(fmt::format("-recover-from {}: {} is not in {}", from,
                                 fileName(GetSnapshotFilePath(dir, name, from)), dir));
  if (from == 0 && !logSet.contains(0))
    return bin::Fail(fmt::format("-recover-from 0: {} is not in {}",
                                 fileName(GetWALFilePath(dir, name, 0)), dir));

  // The new generation lies above every number present or moved aside.
  auto entries = file::ListDir(dir);
  if (!entries) return bin::Fail(entries.error());
  // Numbers in moved-aside names count too, because an earlier run may have stopped after its
  // renames and before writing its snapshot. With snapshot 5, log 5 and a file ending in
  // ".moved-7", top is 7 and the new generation is 8.
  int64_t top = 0;
  if (!snaps->empty()) top = std::max(top, snaps->back());
  if (!logs->empty()) top = std::max(top, logs->back());
  for (const file::DirEntry& e : *entries) {
    const size_t at = e.Name.rfind(movedAsideSuffix);
    int64_t v = 0;
    if (e.Name.starts_with(name + ".") && at != std::string::npos &&
        ParseVersion(std::string_view(e.Name).substr(at + movedAsideSuffix.size()), v))
      top = std::max(top, v);
  }
  rep.Generation = top + 1;
  const int64_t m = rep.Generation;

  storage::ReplayMetrics metrics;
  if (from > 0) {
    auto snap = snapshot::ReadSnapshot(GetSnapshotFilePath(dir, name, from));
    if (!snap) return bin::Fail(snap.error().Wrap(fmt::format("-recover-from {}", from)));
    // Only the metrics are taken from the snapshot; its free lists are not used, as both are
    // rebuilt below. For generation 0 the map starts empty.
    metrics = std::move(snap->Metrics);
  }

  // Every log from `from` on, in order, up to the first damage.
  const int64_t newestLog = logs->empty() ? -1 : logs->back();
  std::vector<storage::PageToWrite> dataPages, indexPages;
  std::set<int64_t> replayedWhole;
  // With no logs at all newestLog is -1 and the loop does not run. A gap ends the replay, since a
  // later log continues from the state the missing one would have left.
  for (int64_t j = from; j <= newestLog; ++j) {
    if (!logSet.contains(j)) {
      say(fmt::format("log {} is missing: logs {}-{} are not replayed", j, j, newestLog));
      break;
    }
    const std::string path = GetWALFilePath(dir, name, j);
    auto log = file::File::Open(path, O_RDONLY, 0);
    if (!log) return bin::Fail(log.error());
    auto size = log->Size();
    if (!size) return bin::Fail(size.error());
    storage::WALReader reader(*log, *size);
    auto replayer = storage::NewWALReplayer(storage::WALReplayerOptions{&reader, &metrics, {}, {}});
    if (!replayer) return bin::Fail(replayer.error());
    auto r = (*replayer)->Replay();
    // Fetched before the result is looked at, so a log that stops at damage hands over its pages
    // as well. Each log's pages replace those of the log before it.
    dataPages = (*replayer)->DataPagesToRewrite();
    indexPages = (*replayer)->IndexPagesToRewrite();
    if (r) {
      replayedWhole.insert(j);
      continue;
    }
    const std::optional<int64_t> at = reader.DamagedAt();
    // Same rule as in logReadsWhole: in the newest log, damage with no packet after it is a torn
    // tail. The log then counts as replayed whole and is not moved aside below.
    if (at && j == newestLog) {
      auto next = storage::FindPacketAfter(*log, *at, *size);
      if (next && !*next) {
        say(fmt::format("log {} ends in a torn packet at offset {}, never acknowledged", j, *at));
        replayedWhole.insert(j);
        continue;
      }
    }
    // What was replayed before the damage stays in metrics and so reaches the new snapshot,
    // although the log itself is moved aside. For damage in log 4 with log 6 the newest, the line
    // says that the rest of it and logs 5-6 are lost.
    say(fmt::format("log {} is damaged{} ({}): {} and what follows are lost", j,
                    at ? fmt::format(" at offset {}", *at) : std::string(), r.error().Text(),
                    j < newestLog ? fmt::format("the rest of it and {}", logRange(j + 1, newestLog))
                                  : std::string("the rest of it")));
    break;
  }
  // The loop stops at the first log it cannot finish, so the set has no gaps and its two ends
  // describe it fully.
  if (!replayedWhole.empty())
    say(fmt::format("replayed {} onto {}",
                    logRange(*replayedWhole.begin(), *replayedWhole.rbegin()),
                    from > 0 ? fmt::format("snapshot {}", from) : std::string("no snapshot")));

  // The last replayed packet's pages may never have reached the files.
  for (const auto& [path, pages, data] :
       {std::tuple{GetDataFilePath(dir, name), &dataPages, true},
        std::tuple{GetIndexFilePath(dir, name), &indexPages, false}}) {
    // This has to come before the walk over the metrics' pages below, which reads these same
    // files.
    if (auto w = WritePagesBack(path, *pages, data); !w) return bin::Fail(w.error());
  }

  // Out of start-up's way, never deleted.
  for (int64_t s : *snaps) {
    // Snapshot `from` stays in place, so the same call can load it again after a stop.
    if (s <= from) continue;
    const std::string path = GetSnapshotFilePath(dir, name, s);
    const std::string to = fmt::format("{}{}{}", path, movedAsideSuffix, m);
    if (auto r = file::Rename(path, to); !r) return bin::Fail(r.error());
    say(fmt::format("moved {} aside to {}", fileName(path), fileName(to)));
  }
  for (int64_t j : *logs) {
    // Logs older than `from` are left alone. Going back to 3 with snapshots 3 and 5, logs 3 to 5
    // and damage inside log 4 moves snapshot 5 and logs 4 and 5, while log 3 stays.
    if (j < from || replayedWhole.contains(j)) continue;
    const std::string path = GetWALFilePath(dir, name, j);
    const std::string to = fmt::format("{}{}{}", path, movedAsideSuffix, m);
    if (auto r = file::Rename(path, to); !r) return bin::Fail(r.error());
    say(fmt::format("moved {} aside to {}", fileName(path), fileName(to)));
  }
  // Makes the renames durable before the free lists are rewritten.
  if (auto s = file::SyncDir(dir); !s) return bin::Fail(s.error());

  // The merges after snapshot `from` overwrote the free pages it counted on: both lists are
  // rebuilt from the pages in use.
  std::set<uint32_t> usedData, usedIndex;
  std::unique_ptr<storage::PageReader> pr;
  // A reader that cannot be opened does not end the recovery; pr then stays null.
  if (auto p = storage::NewPageReader({GetDataFilePath(dir, name), GetIndexFilePath(dir, name)}); p)
    pr = std::move(*p);
  for (const auto& [id, metric] : metrics) {
    storage::MetricPages pages = storage::CollectMetricPages(pr.get(), metric.IndexLevelTails);
    if (pages.Damage)
      say(fmt::format("metric {}: {}: the pages reached stay in use", id, pages.Damage->Text()));
    usedData.insert(pages.DataPages.begin(), pages.DataPages.end());
    usedIndex.insert(pages.IndexPages.begin(), pages.IndexPages.end());
  }
  // What one free list is rebuilt from: its own base and delta files, the page file it describes
  // and the pages in use there. used refers to the sets above, which must outlive the list.
  struct List {
    std::string base, delta, file;
    int64_t pageSize;
    const std::set<uint32_t>& used;
    std::shared_ptr<freelist::FreeList> fl;
  };
  List lists[2] = {{GetDataFreeListFilePath(dir, name), GetDataFreeListDeltaFilePath(dir, name),
                    GetDataFilePath(dir, name), storage::DataPageSize, usedData, nullptr},
                   {GetIndexFreeListFilePath(dir, name), GetIndexFreeListDeltaFilePath(dir, name),
                    GetIndexFilePath(dir, name), storage::IndexPageSize, usedIndex, nullptr}};
  std::string counts;
  for (List& l : lists) {
    int64_t size = 0;
    // A page file that cannot be opened counts as empty, which gives no free pages.
    if (auto f = file::File::Open(l.file, O_RDONLY, 0); f) {
      auto s = f->Size();
      if (!s) return bin::Fail(s.error());
      size = *s;
    }
    std::vector<uint32_t> free;
    // Pages are numbered from 1, so the count of full pages is also the highest number; page 0 is
    // never listed and a partial page at the end is ignored. A file of 5 pages with 2 and 4 in use
    // gives 5, 3, 1.
    for (uint32_t n = static_cast<uint32_t>(size / l.pageSize); n >= 1; --n) {
      if (!l.used.contains(n)) free.push_back(n);
    }
    auto fl = freelist::New(freelist::Options{freelist::FreeListPageSize, l.base, l.delta, 0});
    if (!fl) return bin::Fail(fl.error());
    if (auto a = (*fl)->AddPageNumbers(free); !a) return bin::Fail(a.error());
    if (auto g = (*fl)->Merge(); !g) return bin::Fail(g.error());
    // Kept open because the snapshot below records the list's own pages and cached numbers, which
    // are settled only after the merge.
    l.fl = *fl;
    counts += fmt::format("{}{} in use and {} free", counts.empty() ? "" : "; ", l.used.size(),
                          free.size());
  }
  say(fmt::format("free lists rebuilt: data pages {}, index pages", counts));

  // The records view the buffers inside metrics, so the map must not change until the snapshot is
  // written.
  std::vector<snapshot::MetricRecord> records;
  records.reserve(metrics.size());
  for (const auto& [id, metric] : metrics) records.push_back(RecordOf(id, metric));
  // Puts the metrics into the snapshot in ascending id order, whatever order the map yields.
  std::sort(records.begin(), records.end(),
            [](const snapshot::MetricRecord& a, const snapshot::MetricRecord& b) {
              return a.MetricID < b.MetricID;
            });
  snapshot::RecordList source(records);
  snapshot::WriteSnapshotIn in;
  in.SnapshotNumber = m;
  in.WriteBufferSize = snapshot::snapshotWriteBufferSize;
  in.Metrics = &source;
  in.FrozenDataPagesCount = lists[0].fl->Pages();
  in.DataPageNumbers = lists[0].fl->Cached();
  in.FrozenIndexPagesCount = lists[1].fl->Pages();
  in.IndexPageNumbers = lists[1].fl->Cached();
  // The snapshot must come before the log. A stop between the two leaves a snapshot newer than
  // every log in place, and start-up then just leaves the older log out. A log M without its
  // snapshot would make resolveRecoveryFiles fail with ErrLostSnapshot.
  if (auto w = snapshot::writeSnapshot(GetSnapshotFilePath(dir, name, m), in); !w)
    return bin::Fail(w.error());
  if (auto c = syncedCreate(GetWALFilePath(dir, name, m)); !c) return bin::Fail(c.error());
  // Makes the new log's name durable before success is reported.
  if (auto s = file::SyncDir(dir); !s) return bin::Fail(s.error());
  say(fmt::format("wrote generation {} (snapshot {} with {} metrics, log {})", m, m, records.size(),
                  m));
  return rep;
}

}  // namespace zolt::recovery
