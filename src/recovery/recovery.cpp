/*
 * Turns the files found in a database directory into a report that the worker and the writer can
 * start from. Recovery picks the snapshot and log through resolveRecoveryFiles, loads the
 * snapshot, then either replays the log or, when the snapshot has none, finishes pending free-list
 * merges and creates it. The metrics and free page numbers taken from the snapshot are passed
 * through the replay, which changes them in place, so the head-page check and the free lists must
 * come after it. Errors travel up as bin::Result and end the recovery at the step that met them.
 */
#include "recovery/recovery.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>

#include "enc/time_delta.h"
#include "enc/value_delta.h"
#include "file/dir.h"
#include "file/file.h"
#include "log/log.h"
#include "recovery/recovery_files.h"
#include "recovery/way_back.h"
#include "snapshot/snapshot.h"
#include "storage/head_page.h"
#include "storage/wal_reader.h"
#include "storage/wal_replayer.h"
#include "storage/writer.h"
#include "zolt/filenames.h"

namespace zolt::recovery {

namespace {

// Adds the quotes only; a quote or backslash inside s is left unescaped, so the result is for
// reading, not for parsing.
std::string quote(const std::string& s) {
  return "\"" + s + "\"";
}

struct FreeListFiles {
  freelist::Options index;
  freelist::Options data;
};

// The frozen counts come from the snapshot and stay 0 without one, so Recovery calls this only
// after the snapshot is loaded. The initializer order matters: index first, then data, as the
// fields of FreeListFiles are declared.
FreeListFiles freeListFiles(const std::string& dir, const std::string& name, int64_t frozenIndex,
                            int64_t frozenData) {
  return FreeListFiles{
      freelist::Options{freelist::FreeListPageSize, GetIndexFreeListFilePath(dir, name),
                        GetIndexFreeListDeltaFilePath(dir, name), frozenIndex},
      freelist::Options{freelist::FreeListPageSize, GetDataFreeListFilePath(dir, name),
                        GetDataFreeListDeltaFilePath(dir, name), frozenData},
  };
}

// The free numbers the free lists start from: the snapshot's, moved by the log.
struct FreeNumbers {
  // The numbers that are free: filled from the snapshot, then replaced by the replayer's result.
  std::vector<uint32_t> index, data;
  // The numbers the replay touched, empty when no log was replayed. buildFreeList takes them out
  // of the list before it adds the free ones.
  std::vector<uint32_t> touchedIndex, touchedData;
};

// Replays the log `name` onto the metrics and writes back the pages of its last packet.
bin::Result<void> replayLog(const std::string& dir, const std::string& databaseName,
                            const std::string& name, storage::ReplayMetrics& metrics,
                            FreeNumbers& free, int64_t& replayed) {
  const std::string path = JoinPath(dir, name);
  auto log = file::File::Open(path, O_RDONLY, 0);
  if (!log) return bin::Fail(log.error());
  auto size = log->Size();
  if (!size) return bin::Fail(size.error());
  replayed = *size;
  // The replayer gets plain pointers to the reader and the metrics. The reader stays owned here,
  // since it is asked for the damage offset after a failed replay.
  std::unique_ptr<storage::WALReader> reader = storage::NewWALReader(*log, *size);
  auto replayer = storage::NewWALReplayer(
      storage::WALReplayerOptions{reader.get(), &metrics, free.index, free.data});
  if (!replayer) return bin::Fail(replayer.error());

  log::Line(log::Level::Info, "before replay");
  if (auto r = (*replayer)->Replay(); !r) {
    // Without a damage offset the packets were readable but the replay failed for another reason,
    // and cutting the log would not help: the error goes up under the log's name.
    const std::optional<int64_t> at = reader->DamagedAt();
    if (!at) return bin::Fail(r.error().Wrap(name));
    // Tells a torn end from damage in the middle. A valid packet further on means that later
    // changes were logged, and cutting at the damage would silently drop them, so the start is
    // refused.
    auto next = storage::FindPacketAfter(*log, *at, *size);
    if (!next) return bin::Fail(next.error());
    if (*next)
      return bin::Fail(fmt::format(
          "{}: damaged packet at offset {} ({}) is followed by a valid packet at offset {}; {}",
          name, *at, r.error().Text(), **next, WayBackHint(dir, databaseName)));
    // Never acknowledged: the writer appends after the last whole packet.
    auto cut = file::File::Open(path, O_WRONLY, 0);
    // The first handle is read-only, hence the second one for writing. Truncating to the offset
    // keeps the bytes before it: with a size of 1000 and damage at 960, 40 bytes are dropped. The
    // replayer's state up to that point is still used below.
    if (!cut) return bin::Fail(cut.error());
    if (auto t = cut->Truncate(*at); !t) return t;
    // The cut must be on disk before the start goes on, or a crash could bring the torn bytes back
    // behind packets appended later.
    if (auto s = cut->Sync(); !s) return s;
    log::Line(log::Level::Error,
              fmt::format("recovery: {} ends in a torn packet ({}): dropped {} bytes at offset {}",
                          name, r.error().Text(), *size - *at, *at));
  }
  log::Line(log::Level::Info, "after replay");

  // Runs after a torn end as well as after a full replay. The flag selects the page kind: true for
  // data pages, false for index pages.
  if (auto w = WritePagesBack(GetDataFilePath(dir, databaseName), (*replayer)->DataPagesToRewrite(),
                              true);
      !w)
    return w;
  if (auto w = WritePagesBack(GetIndexFilePath(dir, databaseName),
                              (*replayer)->IndexPagesToRewrite(), false);
      !w)
    return w;
  // Replaces the snapshot's numbers, which were only the starting point of the replay.
  free.index = (*replayer)->FreeIndexPages();
  free.data = (*replayer)->FreeDataPages();
  free.touchedIndex = (*replayer)->TouchedIndexPages();
  free.touchedData = (*replayer)->TouchedDataPages();
  return {};
}

// The whole pages of the file at path, 0 when it is missing.
int64_t pagesOf(const std::string& path, int64_t pageSize) {
  // A failed open or size query also gives 0, which is acceptable because the count only feeds the
  // report. The division drops a partial page: 10000 bytes with pages of 4096 count as 2.
  auto f = file::File::Open(path, O_RDONLY, 0);
  if (!f) return 0;
  auto size = f->Size();
  return size ? *size / pageSize : 0;
}

// The worker rebuilds its compressors from the head pages; streams that do not read are
// refused here rather than met there.
bin::Result<void> checkHeadPages(storage::ReplayMetrics& metrics) {
  // Both streams of a metric are restored from the same head payload, each with its own stored
  // size. The first one that fails ends the check with the metric's ID in the error. The restored
  // compressors are dropped; only what their Resumable calls return is kept in Checked.
  for (auto& [id, m] : metrics) {
    const std::span<uint8_t> payload = storage::HeadPayload(m.Buf);
    auto t = enc::TimeDeltaCompressor::Restore(payload, m.TimestampsSize);
    if (!t) return bin::Fail(t.error().Wrap(fmt::format("metric {} head page", id)));
    auto v = enc::ValueDeltaCompressor::Restore(m.MetricType, m.FracDigits, payload, m.ValuesSize);
    if (!v) return bin::Fail(v.error().Wrap(fmt::format("metric {} head page", id)));
    m.Checked = storage::ReplayMetric::CheckedHead{t->Resumable(), v->Resumable()};
  }
  return {};
}

bin::Result<std::shared_ptr<freelist::FreeList>> buildFreeList(
    const freelist::Options& opts, const std::vector<uint32_t>& touched,
    const std::vector<uint32_t>& numbers) {
  auto fl = freelist::New(opts);
  if (!fl) return bin::Fail(fl.error());
  // Removal must come before adding. With touched {4, 7} and free numbers {7}, both leave the list
  // and 7 returns; in the reverse order 7 would be lost from it.
  if (auto r = (*fl)->RemovePageNumbers(touched); !r) return bin::Fail(r.error());
  if (auto r = (*fl)->AddPageNumbers(numbers); !r) return bin::Fail(r.error());
  return *fl;
}

// A directory with neither snapshot nor log is a new database only while its data and index
// files hold no page: pages without the state that names them are a lost log, never a fresh
// start.
bin::Result<void> refusePagesWithoutState(const std::string& dir, const std::string& databaseName) {
  // Looks the files up in the directory listing first, so that a missing file is skipped while one
  // that exists but cannot be opened is an error.
  auto entries = file::ListDir(dir);
  if (!entries) return bin::Fail(entries.error());
  struct Kind {
    std::string path;
    int64_t pageSize;
  };
  for (const Kind& k : {Kind{GetDataFilePath(dir, databaseName), storage::DataPageSize},
                        Kind{GetIndexFilePath(dir, databaseName), storage::IndexPageSize}}) {
    const std::string name = k.path.substr(k.path.rfind('/') + 1);
    const bool listed = std::any_of(entries->begin(), entries->end(), [&](const file::DirEntry& e) {
      return !e.IsDir && e.Name == name;
    });
    if (!listed) continue;
    auto f = file::File::Open(k.path, O_RDONLY, 0);
    if (!f) return bin::Fail(f.error());
    auto size = f->Size();
    if (!size) return bin::Fail(size.error());
    // One full page is enough to refuse. A shorter file, even a non-empty one, holds no whole page
    // and passes.
    if (*size >= k.pageSize)
      return bin::Fail(fmt::format("{}: data pages but no snapshot or log ({} holds {} bytes)", dir,
                                   name, *size));
  }
  return {};
}

}  // namespace

bin::Result<void> WritePagesBack(const std::string& path,
                                 std::span<const storage::PageToWrite> pages, bool data) {
  // With nothing to write the file is neither created nor synced.
  if (pages.empty()) return {};
  auto f = file::File::Open(path, O_WRONLY | O_CREAT, 0666);
  if (!f) return bin::Fail(f.error());
  auto w = data ? storage::WriteDataPages(*f, pages) : storage::WriteIndexPages(*f, pages);
  if (!w) return bin::Fail(w.error());
  // Synced before the close so that the pages are durable when recovery reports success; a failed
  // close is an error too.
  if (auto s = f->Sync(); !s) return s;
  return f->Close();
}

bin::Result<RecoveryReport> Recovery(const std::string& dir, const std::string& databaseName) {
  auto files = resolveRecoveryFiles(dir, databaseName);
  if (!files) return bin::Fail(files.error());
  if (log::TraceOn()) log::Line(log::Level::Info, "recovery files: " + ToString(*files));
  // Only this case can be a new database. If the check passes, the steps below run with no metrics
  // and empty number lists, and report.WAL stays empty.
  if (files->Snapshot.empty() && files->WAL.empty()) {
    if (auto p = refusePagesWithoutState(dir, databaseName); !p) return bin::Fail(p.error());
  }

  RecoveryReport report;
  report.SnapshotNumber = files->SnapshotNumber;
  report.WAL = files->WAL;
  FreeNumbers free;
  int64_t frozenIndex = 0, frozenData = 0;
  if (!files->Snapshot.empty()) {
    auto snap = snapshot::ReadSnapshot(JoinPath(dir, files->Snapshot));
    if (!snap)
      return bin::Fail(
          bin::Error(fmt::format("{}; {}", snap.error().Text(), WayBackHint(dir, databaseName))));
    if (log::TraceOn()) log::Line(log::Level::Info, "snapshot: " + snapshot::ToString(*snap));
    report.ReplayMetrics = std::move(snap->Metrics);
    // Needed by freeListFiles below, for the merge as well as for building the lists.
    frozenIndex = snap->FrozenIndexPagesCount;
    frozenData = snap->FrozenDataPagesCount;
    free.index = std::move(snap->IndexPageNumbers);
    free.data = std::move(snap->DataPageNumbers);
  }
  const FreeListFiles lists = freeListFiles(dir, databaseName, frozenIndex, frozenData);

  if (!files->Snapshot.empty() && files->WAL.empty()) {
    // The writer stopped after this snapshot and before it opened the snapshot's log.
    for (const freelist::Options* o : {&lists.index, &lists.data}) {
      // Both merges must finish before the log is created. Once the log exists, the next start
      // takes the replay branch, which never calls FinishMerge, so a stop in between would leave a
      // merge half done.
      auto copied = freelist::FinishMerge(*o);
      if (!copied) return bin::Fail(copied.error());
      if (*copied > 0)
        log::Line(log::Level::Info,
                  fmt::format("recovery: {}: finished a cut-short merge of {} pages",
                              o->BaseFilePath, *copied));
    }
    const std::string walPath = GetWALFilePath(dir, databaseName, files->SnapshotNumber);
    auto log = file::File::Open(walPath, O_WRONLY | O_CREAT, storage::filePerm);
    if (!log) return bin::Fail(log.error());
    if (auto c = log->Close(); !c) return bin::Fail(c.error());
    // Makes the new log's directory entry durable; syncing a file alone does not promise that.
    if (auto s = file::SyncDir(dir); !s) return bin::Fail(s.error());
    report.WAL = walPath.substr(walPath.rfind('/') + 1);
  } else if (!files->WAL.empty()) {
    if (auto r = replayLog(dir, databaseName, files->WAL, report.ReplayMetrics, free,
                           report.LogBytesReplayed);
        !r)
      return bin::Fail(r.error());
  }
  // Placed after the replay because the log can change the head pages, and what the worker
  // receives is their final state.
  if (auto c = checkHeadPages(report.ReplayMetrics); !c) return bin::Fail(c.error());

  auto index = buildFreeList(lists.index, free.touchedIndex, free.index);
  if (!index) return bin::Fail(index.error());
  auto data = buildFreeList(lists.data, free.touchedData, free.data);
  if (!data) return bin::Fail(data.error());
  report.IndexFreeList = std::move(*index);
  report.DataFreeList = std::move(*data);
  // Counted after the pages were written back, so a file that grew by them is counted in full.
  report.DataPages = pagesOf(GetDataFilePath(dir, databaseName), storage::DataPageSize);
  report.IndexPages = pagesOf(GetIndexFilePath(dir, databaseName), storage::IndexPageSize);
  return report;
}

std::string Summary(const RecoveryReport& r, std::chrono::steady_clock::duration took) {
  // A null list counts as 0 free pages, so a report that was never filled can still be printed.
  const auto free = [](const std::shared_ptr<freelist::FreeList>& fl) -> int64_t {
    return fl ? fl->FreeNumbers() : 0;
  };
  // Number 0 reads as no snapshot. The duration is cut to whole milliseconds, so 1999.9 ms prints
  // as 1999.
  const std::string snapshot =
      r.SnapshotNumber > 0 ? fmt::format("snapshot {}", r.SnapshotNumber) : "no snapshot";
  const std::string log =
      r.WAL.empty() ? "no log"
                    : fmt::format("log {} ({} bytes replayed)", r.WAL, r.LogBytesReplayed);
  return fmt::format(
      "recovery: {}, {}, {} metrics, {} data and {} index pages, {} data and {} index pages "
      "free, in {} ms",
      snapshot, log, r.ReplayMetrics.size(), r.DataPages, r.IndexPages, free(r.DataFreeList),
      free(r.IndexFreeList), std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

std::string ToString(const RecoveryReport& r) {
  // Doubled braces in the format strings print as single ones. Metrics appear as a count only,
  // which keeps the line short whatever the database holds.
  const auto list = [](const std::shared_ptr<freelist::FreeList>& fl) {
    if (!fl) return std::string("<nil>");
    return fmt::format("{{Pages:{}, Cached:{}}}", fl->Pages(), fl->Cached().size());
  };
  return fmt::format(
      "recovery.RecoveryReport{{SnapshotNumber:{}, WAL:{}, ReplayMetrics:map[...] ({} metrics), "
      "IndexFreeList:{}, DataFreeList:{}}}",
      r.SnapshotNumber, quote(r.WAL), r.ReplayMetrics.size(), list(r.IndexFreeList),
      list(r.DataFreeList));
}

}  // namespace zolt::recovery
