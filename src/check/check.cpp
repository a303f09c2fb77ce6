/*
 * Checks the files of one database, opening them read-only, and gathers faults and notes in a
 * Report. Check takes the lock if there is a lock file and starts Checker::Run, which tests the
 * snapshots and logs one by one and then rebuilds the newest generation in memory. The metric walk
 * over that state claims pages in dataOwner and indexOwner, and the free list check compares its
 * numbers with these claims, so the walk has to come first. If the newest generation cannot be
 * rebuilt, the walk and the free list check are left out.
 */
#include "check/check.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "bin/little/little.h"
#include "enc/time_delta.h"
#include "enc/value_delta.h"
#include "file/dir.h"
#include "file/file.h"
#include "freelist/freelist.h"
#include "recovery/recovery.h"
#include "recovery/recovery_files.h"
#include "recovery/way_back.h"
#include "snapshot/snapshot.h"
#include "storage/decoded_page.h"
#include "storage/head_page.h"
#include "storage/page_index.h"
#include "storage/page_reader.h"
#include "storage/wal_reader.h"
#include "storage/wal_replayer.h"
#include "util/crc32.h"
#include "zolt/filenames.h"

namespace zolt::check {

namespace little = bin::little;

// Notes do not count against the database, and a report with no findings is sound.
bool Report::Sound() const {
  return std::none_of(Findings.begin(), Findings.end(), [](const Finding& f) { return f.Fault; });
}

// Gives one line for each finding in the order found, then a summary. The notes are what remains
// after the faults: 5 findings with 2 faults make 3 notes.
std::vector<std::string> Report::Lines() const {
  std::vector<std::string> out;
  int64_t faults = 0;
  for (const Finding& f : Findings) {
    out.push_back((f.Fault ? "fault: " : "note: ") + f.Text);
    faults += f.Fault ? 1 : 0;
  }
  const Counts& c = Count;
  out.push_back(fmt::format(
      "check {} database {}: {}: {} generations, {} packets, {} metrics, {} pages in use ({} "
      "data, {} index), {} free ({} data, {} index), {} lost ({} data, {} index), {} faults, "
      "{} notes",
      Dir, DatabaseName, Sound() ? "sound" : "unsound", c.Generations, c.Packets, c.Metrics,
      c.DataPagesInUse + c.IndexPagesInUse, c.DataPagesInUse, c.IndexPagesInUse,
      c.FreeDataPages + c.FreeIndexPages, c.FreeDataPages, c.FreeIndexPages,
      c.LostDataPages + c.LostIndexPages, c.LostDataPages, c.LostIndexPages, faults,
      static_cast<int64_t>(Findings.size()) - faults));
  return out;
}

namespace {

// A log is read through a buffer no larger than the log (most are far below the size
// start-up reads with).
size_t readBufferFor(int64_t logSize) {
  // A 100-byte log gets the lower bound of 4096 bytes. The clamp is defined only while
  // walReadBufferSize is at least 4096.
  return static_cast<size_t>(
      std::clamp<int64_t>(logSize, 4096, static_cast<int64_t>(recovery::walReadBufferSize)));
}

// Answers from the directory listing taken at the start, by the last part of the path alone, so
// every path passed in must lie in the listed directory. A subdirectory of that name does not
// count.
bool listed(const std::vector<file::DirEntry>& entries, const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  return std::any_of(entries.begin(), entries.end(),
                     [&](const file::DirEntry& e) { return !e.IsDir && e.Name == name; });
}

std::string fileName(const std::string& path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the name.
  return path.substr(path.rfind('/') + 1);
}

// A page file opened read-only, when it exists.
struct PageFile {
  // Stays empty when the file is not listed or could not be opened or measured; size is then 0 and
  // so is Pages().
  std::optional<file::File> f;
  int64_t size = 0;
  int pageSize = 0;
  // Rounds down, so a partial page at the end is not counted: with pages of 4096 bytes, 10000
  // bytes are 2 pages. pageSize must be set first, or this divides by zero.
  uint32_t Pages() const { return static_cast<uint32_t>(size / pageSize); }
};

// What start-up would bring back of the newest generation.
struct Newest {
  bool replayed = false;  // the state below is known
  storage::ReplayMetrics metrics;
  std::vector<uint32_t> freeIndex, freeData;  // the snapshot's numbers moved by the log
  // Page numbers the replayed log touched. checkFreeList strikes them from the frozen free list,
  // whose view of them is out of date.
  std::vector<uint32_t> touchedIndex, touchedData;
  // How many pages at the start of each free list's base file the snapshot counts on.
  int64_t frozenIndex = 0, frozenData = 0;
  bool mergeMayBeCutShort = false;  // the snapshot has no log yet
  // The pages of the last packet, as start-up writes them back.
  std::unordered_map<uint32_t, storage::PageBuffer> dataOverlay, indexOverlay;
};

// One object serves one Run: the owner maps are never cleared, so a second walk would report the
// pages of the first as used again.
class Checker {
 public:
  Checker(std::string dir, std::string name, Report& rep)
      : dir(std::move(dir)), name(std::move(name)), rep(rep) {}

  void Run(const std::vector<file::DirEntry>& entries);

 private:
  void fault(std::string s) { rep.Findings.push_back({true, std::move(s)}); }
  void note(std::string s) { rep.Findings.push_back({false, std::move(s)}); }

  PageFile openPages(const std::vector<file::DirEntry>& entries, const std::string& path,
                     int pageSize);
  void checkSnapshots(const std::set<int64_t>& numbers);
  void checkLogs(const std::set<int64_t>& numbers, int64_t replayed);
  void replayNewest();
  void compareLastPacket(const storage::WALReplayer& r);
  void walkMetrics();
  void walkMetric(uint32_t id, storage::ReplayMetric& m);
  void checkFreeList(bool data);

  const std::string dir, name;
  Report& rep;
  // Filled by checkLogs and read by replayNewest, to tell a log with a real fault from one that
  // merely ends in a torn packet.
  std::set<int64_t> faultyLogs;
  Newest newest;
  PageFile dataFile, indexFile;
  // Null until walkMetrics, and afterwards too unless both page files are open; then only pages in
  // the overlays can be examined.
  std::unique_ptr<storage::PageReader> reader;
  std::unordered_map<uint32_t, uint32_t> dataOwner, indexOwner;  // page -> metric
};

// A file that is not listed gives an empty PageFile and no finding here. The page size is filled
// in before any return, because Pages() divides by it.
PageFile Checker::openPages(const std::vector<file::DirEntry>& entries, const std::string& path,
                            int pageSize) {
  PageFile p;
  p.pageSize = pageSize;
  if (!listed(entries, path)) return p;
  auto f = file::File::Open(path, O_RDONLY, 0);
  if (!f) {
    fault(f.error().Text());
    return p;
  }
  auto size = f->Size();
  if (!size) {
    fault(size.error().Text());
    return p;
  }
  p.size = *size;
  if (p.size % pageSize != 0)
    note(fmt::format("{} ends in a part of a page ({} bytes after page {})", fileName(path),
                     p.size % pageSize, p.size / pageSize));
  p.f = std::move(*f);
  return p;
}

// Reads each snapshot only to see whether it can be read. The contents are dropped, and
// replayNewest reads the newest one again.
void Checker::checkSnapshots(const std::set<int64_t>& numbers) {
  for (int64_t n : numbers) {
    auto s = snapshot::ReadSnapshot(GetSnapshotFilePath(dir, name, n));
    if (!s) fault(fmt::format("snapshot {}: {}", n, s.error().Text()));
  }
}

// Reads every log to its end or to its first bad packet. The argument replayed is the number of
// the log start-up goes on with, or -1 for none; only that log may end in a torn packet without a
// fault.
void Checker::checkLogs(const std::set<int64_t>& numbers, int64_t replayed) {
  for (int64_t n : numbers) {
    const std::string path = GetWALFilePath(dir, name, n);
    auto log = file::File::Open(path, O_RDONLY, 0);
    if (!log) {
      fault(fmt::format("log {}: {}", n, log.error().Text()));
      faultyLogs.insert(n);
      continue;
    }
    auto size = log->Size();
    if (!size) {
      fault(fmt::format("log {}: {}", n, size.error().Text()));
      faultyLogs.insert(n);
      continue;
    }
    file::FileReader src(*log, readBufferFor(*size));
    storage::WALReader r(src, *size);
    for (;;) {
      auto p = r.NextPacket();
      // A packet without records marks the end of the log.
      if (p && p->Records.empty()) break;
      if (p) {
        rep.Count.Packets++;
        continue;
      }
      // An error with no damaged offset did not come from a broken packet, so there is no place to
      // search on from and it is a fault at once.
      const std::optional<int64_t> at = r.DamagedAt();
      if (!at) {
        fault(fmt::format("log {}: {}", n, p.error().Text()));
        faultyLogs.insert(n);
        break;
      }
      // What follows the damage decides. A valid packet further on means the log is broken in the
      // middle. With none, a 1000-byte log damaged at offset 900 has a torn end of 100 bytes: a
      // note for the log start-up continues, a fault for any other.
      auto next = storage::FindPacketAfter(*log, *at, *size);
      if (!next) {
        fault(fmt::format("log {}: {}", n, next.error().Text()));
      } else if (*next) {
        fault(
            fmt::format("log {}: damaged packet at offset {} ({}) is followed by a valid packet "
                        "at offset {}",
                        n, *at, p.error().Text(), **next));
      } else if (n == replayed) {
        note(
            fmt::format("log {} ends in a torn packet at offset {} ({} bytes): never "
                        "acknowledged, start-up cuts it off",
                        n, *at, *size - *at));
        // Leaves before the log is entered in faultyLogs, so replayNewest still accepts the state
        // up to the torn packet.
        break;
      } else {
        fault(
            fmt::format("log {}, which start-up no longer continues, ends in a torn packet at "
                        "offset {} ({} bytes)",
                        n, *at, *size - *at));
      }
      faultyLogs.insert(n);
      break;
    }
  }
}

// Loads the newest snapshot, if there is one, and applies its log. A return that leaves
// newest.replayed false makes Run stop, so the flag may be set only once the state is complete.
void Checker::replayNewest() {
  auto files = recovery::resolveRecoveryFiles(dir, name);
  if (!files) {
    fault(files.error().Is(recovery::ErrLostSnapshot)
              ? "the newest log is newer than every snapshot (lost snapshot)"
              : files.error().Text());
    return;
  }
  // A database with neither snapshot nor log is taken as empty. Its page files must hold no whole
  // page, and the checks that follow run on no metrics at all.
  if (files->Snapshot.empty() && files->WAL.empty()) {
    for (const std::string& path : {GetDataFilePath(dir, name), GetIndexFilePath(dir, name)}) {
      const PageFile& p = path == GetDataFilePath(dir, name) ? dataFile : indexFile;
      if (p.Pages() > 0)
        fault(fmt::format("{}: data pages but no snapshot or log ({} holds {} pages)", dir,
                          fileName(path), p.Pages()));
    }
    newest.replayed = true;
    return;
  }
  if (!files->Snapshot.empty()) {
    auto snap = snapshot::ReadSnapshot(JoinPath(dir, files->Snapshot));
    if (!snap) {
      fault(
          fmt::format("the newest generation ({}) cannot be replayed: its snapshot is damaged; {}",
                      files->SnapshotNumber, recovery::WayBackHint(dir, name)));
      return;
    }
    newest.metrics = std::move(snap->Metrics);
    newest.freeIndex = std::move(snap->IndexPageNumbers);
    newest.freeData = std::move(snap->DataPageNumbers);
    newest.frozenIndex = snap->FrozenIndexPagesCount;
    newest.frozenData = snap->FrozenDataPagesCount;
  }
  // The snapshot alone is then the whole state, and there is nothing to replay.
  if (files->WAL.empty()) {
    note(
        fmt::format("snapshot {} has no log yet: start-up finishes the free lists' merge and "
                    "creates log {}",
                    files->SnapshotNumber, files->SnapshotNumber));
    newest.mergeMayBeCutShort = true;
    newest.replayed = true;
    return;
  }
  // A snapshot and the log that continues it share one number.
  const int64_t walNumber = files->SnapshotNumber;
  auto log = file::File::Open(JoinPath(dir, files->WAL), O_RDONLY, 0);
  if (!log) return;  // reported with the logs
  auto size = log->Size();
  if (!size) return;
  file::FileReader src(*log, readBufferFor(*size));
  storage::WALReader wr(src, *size);
  // The replayer works on newest.metrics through the pointer, so the snapshot's metrics must be in
  // place before this. The free numbers are fetched from it after the replay.
  auto replayer = storage::NewWALReplayer(
      storage::WALReplayerOptions{&wr, &newest.metrics, newest.freeIndex, newest.freeData});
  if (!replayer) {
    fault(replayer.error().Text());
    return;
  }
  // A failed replay has three outcomes. A log already found faulty gives a fault with a hint at
  // the way back; an error without a damaged offset is a fault of the replay itself; what is left
  // is a torn last packet, and the state before it is kept.
  if (auto r = (*replayer)->Replay(); !r) {
    if (faultyLogs.contains(walNumber)) {
      fault(fmt::format("the newest generation ({}) cannot be replayed whole; {}", walNumber,
                        recovery::WayBackHint(dir, name)));
      return;
    }
    if (!wr.DamagedAt()) {
      fault(fmt::format("replay of log {}: {}", walNumber, r.error().Text()));
      return;
    }
  }
  newest.freeIndex = (*replayer)->FreeIndexPages();
  newest.freeData = (*replayer)->FreeDataPages();
  newest.touchedIndex = (*replayer)->TouchedIndexPages();
  newest.touchedData = (*replayer)->TouchedDataPages();
  compareLastPacket(**replayer);
  newest.replayed = true;
}

// Puts every page of the last packet into the overlays, whether or not it differs from the file,
// so that walkMetric sees the pages as they will be after start-up. A difference is only a note,
// since start-up repairs it.
void Checker::compareLastPacket(const storage::WALReplayer& r) {
  struct Kind {
    const std::vector<storage::PageToWrite>& pages;
    PageFile& file;
    std::unordered_map<uint32_t, storage::PageBuffer>& overlay;
    const char* what;
  };
  std::vector<uint8_t> buf;
  for (const Kind& k : {Kind{r.DataPagesToRewrite(), dataFile, newest.dataOverlay, "data"},
                        Kind{r.IndexPagesToRewrite(), indexFile, newest.indexOverlay, "index"}}) {
    buf.resize(static_cast<size_t>(k.file.pageSize));
    for (const storage::PageToWrite& p : k.pages) {
      k.overlay[p.PageNo] = p.Content;
      bool same = false;
      // Page numbers begin at 1, so page 1 lies at offset 0 and page 3 at twice the page size.
      // Page 0 would give a negative offset.
      if (k.file.f && p.PageNo > 0) {
        const bin::IoResult got =
            k.file.f->ReadAt(buf, static_cast<int64_t>(p.PageNo - 1) * k.file.pageSize);
        // A short read, such as one past the end of the file, counts as a difference. The
        // comparison reads a full page from Content, which must be at least that long.
        same = !got.err && got.n == k.file.pageSize &&
               std::equal(buf.begin(), buf.end(), p.Content->begin());
      }
      if (!same)
        note(
            fmt::format("{} page {} differs from the one the last packet logged: start-up "
                        "writes it back",
                        k.what, p.PageNo));
    }
  }
}

void Checker::walkMetrics() {
  storage::PageReaderOptions o{GetDataFilePath(dir, name), GetIndexFilePath(dir, name)};
  if (dataFile.f && indexFile.f) {
    auto r = storage::NewPageReader(o);
    if (r) reader = std::move(*r);
  }
  std::vector<uint32_t> ids;
  for (const auto& [id, m] : newest.metrics) ids.push_back(id);
  // The map has no fixed order. Sorting keeps the findings in a steady order and makes the lowest
  // id the first owner of a page that two metrics claim.
  std::sort(ids.begin(), ids.end());
  for (uint32_t id : ids) walkMetric(id, newest.metrics.at(id));
}

// Goes down the index from the top level to level 0, gathering each level's records from the pages
// the level above leads to, then follows the level 0 records to the data pages, and last tries the
// head page.
void Checker::walkMetric(uint32_t id, storage::ReplayMetric& m) {
  int reported = 0;
  const auto bad = [&](std::string s) {
    // One broken metric could flood the report, so four faults are written out and the rest are
    // counted: 7 faults give four lines and one saying 3 more.
    if (++reported <= 4) fault(fmt::format("metric {}: {}", id, s));
  };
  std::vector<uint8_t> buf(storage::DataPageSize);

  // The records of one level, oldest first, each leading to a page of the level below (a
  // data page below level 0).
  std::vector<storage::IndexRecord> above;
  const size_t levels = m.IndexLevelTails.size();
  // The test lowers level before the body runs, so 3 levels are visited as 2, 1, 0. With no levels
  // the loop is skipped and above stays empty.
  for (size_t level = levels; level-- > 0;) {
    std::vector<storage::IndexRecord> recs;
    for (const storage::IndexRecord& up : above) {
      // The page is claimed before it is read, so one that cannot be read still counts as in use
      // and not as lost. A page already claimed is not entered again, which also ends any loop in
      // the index.
      auto [it, fresh] = indexOwner.emplace(up.PageNo, id);
      if (!fresh) {
        bad(fmt::format("index page {} is used again (first by metric {})", up.PageNo, it->second));
        continue;
      }
      std::span<const uint8_t> page;
      // A page from the last packet takes precedence over the one in the file. It is taken to be
      // full, with maxRecordsOnIndexPage records.
      if (auto o = newest.indexOverlay.find(up.PageNo); o != newest.indexOverlay.end()) {
        page = std::span<const uint8_t>(*o->second)
                   .first(storage::maxRecordsOnIndexPage * storage::IndexRecordSize);
      } else if (!reader) {
        bad(fmt::format("index page {}: no index file to read it from", up.PageNo));
        continue;
      } else {
        auto r = reader->ReadIndexPage(up.PageNo, static_cast<int>(level), buf);
        if (!r) {
          bad(r.error().Text());
          continue;
        }
        page = *r;
      }
      const int n = static_cast<int>(page.size() / storage::IndexRecordSize);
      // A record carries the timestamp at which the page it leads to starts.
      if (storage::IndexRecordAt(page, 0).Timestamp != up.Timestamp)
        bad(fmt::format("index page {} starts at {} where the level above says {}", up.PageNo,
                        storage::IndexRecordAt(page, 0).Timestamp, up.Timestamp));
      for (int i = 0; i < n; ++i) recs.push_back(storage::IndexRecordAt(page, i));
    }
    // The tail holds the newest records of the level, so it goes after those from the pages. At
    // the top level, where above is empty, it is the only source.
    const storage::IndexLevelTail& t = m.IndexLevelTails[level];
    // These bounds keep IndexRecordAt from reading beyond the tail's buffer.
    if (t.RecordsCount < 1 || t.RecordsCount > storage::maxRecordsOnIndexPage || !t.Buffer ||
        t.Buffer->size() < static_cast<size_t>(t.RecordsCount) * storage::IndexRecordSize) {
      bad(fmt::format("index level {}: its tail holds {} records", level, t.RecordsCount));
    } else {
      for (int i = 0; i < t.RecordsCount; ++i) recs.push_back(storage::IndexRecordAt(*t.Buffer, i));
    }
    for (size_t i = 0; i < recs.size(); ++i) {
      if (recs[i].PageNo == 0)
        bad(fmt::format("index level {}: record {} leads to page 0", level, i));
      if (i > 0 && recs[i].Timestamp <= recs[i - 1].Timestamp) {
        bad(
            fmt::format("index level {}: record {} (timestamp {}) is not newer than the one "
                        "before it",
                        level, i, recs[i].Timestamp));
        // One break in the order is enough for a level; the records after it would mostly repeat
        // the same fault.
        break;
      }
    }
    // Already reported, these records lead nowhere and must not be followed on the level below.
    std::erase_if(recs, [](const storage::IndexRecord& r) { return r.PageNo == 0; });
    above = std::move(recs);
  }

  // The data pages, oldest first: each links to the one before it and starts where its
  // index record says, after the newest measure of the page before.
  uint32_t prevNo = 0;
  // 0 means that no page has been read yet. An unreadable page leaves this value alone, so the
  // next page is compared with the last one that could be read.
  uint32_t prevNewest = 0;
  for (const storage::IndexRecord& rec : above) {
    auto [it, fresh] = dataOwner.emplace(rec.PageNo, id);
    if (!fresh) {
      bad(fmt::format("data page {} is used again (first by metric {})", rec.PageNo, it->second));
      // The link is moved on even when a page is skipped. If the index lists pages 5, 8 and 9 and
      // page 8 is bad, page 9 is still expected to link to 8, and no second fault arises from the
      // first.
      prevNo = rec.PageNo;
      continue;
    }
    bin::Result<storage::DataPage> page = bin::Fail("unread");
    if (auto o = newest.dataOverlay.find(rec.PageNo); o != newest.dataOverlay.end()) {
      const std::vector<uint8_t>& b = *o->second;
      storage::DataPage p;
      p.PageNo = rec.PageNo;
      p.PrevPageNo = little::LoadUint32(b.data() + storage::prevPageIdx);
      const size_t vs = little::LoadUint16(b.data() + storage::valuesSizeIdx);
      const size_t ts = little::LoadUint16(b.data() + storage::timestampsSizeIdx);
      // Values grow from the front of the payload and timestamps lie at its end. Sizes of 100 and
      // 40 put the timestamps at DataPagePayloadSize - 40. The test keeps the two apart and the
      // subtraction below from wrapping.
      if (vs + ts <= static_cast<size_t>(storage::DataPagePayloadSize)) {
        p.Values = std::span<const uint8_t>(b).first(vs);
        p.Timestamps = std::span<const uint8_t>(b).subspan(storage::DataPagePayloadSize - ts, ts);
        page = p;
      } else {
        page = bin::Fail(fmt::format("data page {}: logged stream sizes do not fit", rec.PageNo));
      }
    } else if (!reader) {
      page = bin::Fail(fmt::format("data page {}: no data file to read it from", rec.PageNo));
    } else {
      // The next read uses buf again, so nothing that points into this page may be kept past this
      // turn of the loop.
      page = reader->ReadDataPage(rec.PageNo, buf);
    }
    if (!page) {
      bad(page.error().Text());
      prevNo = rec.PageNo;
      continue;
    }
    auto ms = storage::PageMeasures::Open(*page, m.MetricType, m.FracDigits);
    if (!ms) {
      bad(fmt::format("data page {}: {}", rec.PageNo, ms.error().Text()));
      prevNo = rec.PageNo;
      continue;
    }
    if (page->PrevPageNo != prevNo)
      bad(fmt::format("data page {} links to page {} where the index has page {} before it",
                      rec.PageNo, page->PrevPageNo, prevNo));
    if (ms->Oldest() != rec.Timestamp)
      bad(fmt::format("data page {} starts at {} where the index says {}", rec.PageNo, ms->Oldest(),
                      rec.Timestamp));
    if (prevNewest != 0 && ms->Oldest() <= prevNewest)
      bad(
          fmt::format("data page {} starts at {}, not after the newest measure ({}) of the page "
                      "before it",
                      rec.PageNo, ms->Oldest(), prevNewest));
    prevNo = rec.PageNo;
    prevNewest = ms->Newest();
  }
  // With no data pages prevNo is still 0, and the metric must then name page 0 as its last.
  if (m.LastPageNo != prevNo)
    bad(fmt::format("its newest sealed page is {} where the index ends at page {}", m.LastPageNo,
                    prevNo));

  const std::span<uint8_t> payload = storage::HeadPayload(m.Buf);
  // Only whether the two head streams can be restored matters here; the restored compressors are
  // dropped.
  if (auto t = enc::TimeDeltaCompressor::Restore(payload, m.TimestampsSize); !t)
    bad(fmt::format("head page timestamps: {}", t.error().Text()));
  if (auto v =
          enc::ValueDeltaCompressor::Restore(m.MetricType, m.FracDigits, payload, m.ValuesSize);
      !v)
    bad(fmt::format("head page values: {}", v.error().Text()));
  if (reported > 4) fault(fmt::format("metric {}: {} more faults", id, reported - 4));
}

// Rebuilds one free list as start-up would see it: the numbers in the frozen pages, less those the
// log touched, plus those held in newest. Each number is then compared with the file's size and
// with the pages the metrics claimed.
void Checker::checkFreeList(bool data) {
  const char* what = data ? "data" : "index";
  const freelist::Options o{
      freelist::FreeListPageSize,
      data ? GetDataFreeListFilePath(dir, name) : GetIndexFreeListFilePath(dir, name),
      data ? GetDataFreeListDeltaFilePath(dir, name) : GetIndexFreeListDeltaFilePath(dir, name),
      data ? newest.frozenData : newest.frozenIndex};
  const int ps = o.PageSize;
  // With pages of 4096 bytes and 4 bytes each for the checksum and a number, a page holds 1023
  // numbers.
  const int perPage = (ps - freelist::crcSize) / freelist::ptrSize;

  // The frozen base pages start-up reads, with the delta pages a cut-short merge copies over
  // the last of them.
  std::vector<std::vector<uint8_t>> pages;
  if (o.FrozenPageCount > 0) {
    auto base = file::File::Open(o.BaseFilePath, O_RDONLY, 0);
    // A base file that cannot be opened counts as 0 pages. It is then reported as too short, and
    // the loop below never touches it.
    auto size = base ? base->Size() : bin::Result<int64_t>(int64_t{0});
    const int64_t have = size ? *size / ps : 0;
    if (have < o.FrozenPageCount)
      fault(fmt::format("{} holds {} whole pages where the snapshot counts on {}",
                        fileName(o.BaseFilePath), have, o.FrozenPageCount));
    for (int64_t i = 0; i < std::min(have, o.FrozenPageCount); ++i) {
      std::vector<uint8_t> p(static_cast<size_t>(ps));
      const bin::IoResult r = base->ReadAt(p, i * ps);
      if (r.err || r.n != ps) {
        fault(fmt::format("{}: page {} cannot be read", fileName(o.BaseFilePath), i));
        break;
      }
      pages.push_back(std::move(p));
    }
    if (newest.mergeMayBeCutShort) {
      auto delta = file::File::Open(o.DeltaFilePath, O_RDONLY, 0);
      auto dsize = delta ? delta->Size() : bin::Result<int64_t>(int64_t{0});
      const int64_t d = dsize ? *dsize / ps : 0;
      // With 5 base pages and 2 delta pages, the delta goes over pages[3] and pages[4]. Only the
      // copies in memory change. A delta that is empty, ends in a partial page or is longer than
      // the pages read is not applied.
      if (dsize && d > 0 && *dsize % ps == 0 && d <= static_cast<int64_t>(pages.size())) {
        for (int64_t i = 0; i < d; ++i) {
          std::vector<uint8_t>& p = pages[pages.size() - static_cast<size_t>(d - i)];
          const bin::IoResult r = delta->ReadAt(p, i * ps);
          if (r.err || r.n != ps)
            fault(fmt::format("{}: page {} cannot be read", fileName(o.DeltaFilePath), i));
        }
      }
    }
  }
  std::vector<uint32_t> numbers;
  for (size_t i = 0; i < pages.size(); ++i) {
    const std::span<const uint8_t> p(pages[i]);
    // The checksum at the front covers the rest of the page. The numbers of a damaged page are
    // left out, so pages listed only there will show up as lost.
    if (util::CalculateCRC32(p.subspan(freelist::crcSize)) != little::LoadUint32(p.data())) {
      fault(fmt::format("{} free list: frozen page {} is damaged (checksum)", what, i));
      continue;
    }
    for (int k = 0; k < perPage; ++k)
      numbers.push_back(little::LoadUint32(p.data() + freelist::crcSize + k * freelist::ptrSize));
  }
  const std::vector<uint32_t>& touched = data ? newest.touchedData : newest.touchedIndex;
  const std::unordered_set<uint32_t> stale(touched.begin(), touched.end());
  // This must come before the moved numbers are added, or they would be struck out too. Frozen 3,
  // 4, 5 with 4 and 5 touched and 5 moved gives 3 and 5.
  std::erase_if(numbers, [&](uint32_t n) { return stale.contains(n); });
  const std::vector<uint32_t>& moved = data ? newest.freeData : newest.freeIndex;
  numbers.insert(numbers.end(), moved.begin(), moved.end());

  const PageFile& pf = data ? dataFile : indexFile;
  const auto& owner = data ? dataOwner : indexOwner;
  // Holds each non-zero number once, even one past the end of the file or in use, and its size
  // becomes the count of free pages.
  std::unordered_set<uint32_t> free;
  int64_t repeats = 0, zero = 0, past = 0, used = 0;
  uint32_t firstRepeat = 0, firstPast = 0, firstUsed = 0;
  // A repeated number is tallied once more as a repeat but not tested again. In a 10-page file the
  // list 7, 0, 7, 12 gives one zero, one repeat (7) and one past the end (12).
  for (uint32_t n : numbers) {
    if (n == 0) {
      ++zero;
      continue;
    }
    if (!free.insert(n).second) {
      if (repeats++ == 0) firstRepeat = n;
      continue;
    }
    if (n > pf.Pages() && past++ == 0) firstPast = n;
    if (owner.contains(n) && used++ == 0) firstUsed = n;
  }
  // Start-up drops the repeats only when the log touched a number.
  if (repeats > 0 && touched.empty())
    fault(fmt::format("{} free list: {} numbers are listed twice (first {})", what, repeats,
                      firstRepeat));
  if (zero > 0) fault(fmt::format("{} free list: {} numbers are 0", what, zero));
  if (past > 0)
    fault(fmt::format("{} free list: {} numbers lie past the end of the {}-page file (first {})",
                      what, past, pf.Pages(), firstPast));
  if (used > 0)
    fault(
        fmt::format("{} free list: {} numbers are pages in use (first {})", what, used, firstUsed));

  int64_t lost = 0;
  uint32_t firstLost = 0;
  // Every page from 1 to the last must be claimed or free. In a 4-page file with 1 and 2 in use
  // and 4 free, page 3 is lost. That wastes space but harms no data, hence a note.
  for (uint32_t n = 1; n <= pf.Pages(); ++n) {
    if (!owner.contains(n) && !free.contains(n) && lost++ == 0) firstLost = n;
  }
  if (lost > 0)
    note(fmt::format("{} pages neither in use nor free: {} (first {}), lost space", what, lost,
                     firstLost));
  (data ? rep.Count.FreeDataPages : rep.Count.FreeIndexPages) = static_cast<int64_t>(free.size());
  (data ? rep.Count.LostDataPages : rep.Count.LostIndexPages) = lost;
  (data ? rep.Count.DataPagesInUse : rep.Count.IndexPagesInUse) =
      static_cast<int64_t>(owner.size());
}

void Checker::Run(const std::vector<file::DirEntry>& entries) {
  const auto versions = [&](std::string_view prefix) {
    auto v = recovery::ListVersions(dir, name, prefix);
    if (!v) fault(v.error().Text());
    // A listing that fails is reported as a fault and then treated as empty, so the rest of the
    // check can go on.
    return v ? std::set<int64_t>(v->begin(), v->end()) : std::set<int64_t>();
  };
  const std::set<int64_t> snapshots = versions("snapshot_");
  const std::set<int64_t> logs = versions("wal_");
  std::set<int64_t> generations = snapshots;
  // A generation may have a snapshot, a log or both: snapshots 3 and 4 with logs 2 and 3 make
  // three generations.
  generations.insert(logs.begin(), logs.end());
  rep.Count.Generations = static_cast<int64_t>(generations.size());
  for (const file::DirEntry& e : entries) {
    if (!e.IsDir && e.Name.starts_with(name + ".snapshot_") && e.Name.ends_with(".tmp"))
      note(fmt::format("{} is a snapshot never finished; start-up ignores it", e.Name));
  }

  // Both page files are opened before the replay, which needs their page counts and contents.
  dataFile = openPages(entries, GetDataFilePath(dir, name), storage::DataPageSize);
  indexFile = openPages(entries, GetIndexFilePath(dir, name), storage::IndexPageSize);

  checkSnapshots(snapshots);
  // A failure is not reported here, because replayNewest resolves the files again and reports it.
  // Until then no log is treated as the one to continue.
  auto files = recovery::resolveRecoveryFiles(dir, name);
  checkLogs(logs, files && !files->WAL.empty() ? files->SnapshotNumber : -1);
  replayNewest();
  if (!newest.replayed) return;
  rep.Count.Metrics = static_cast<int64_t>(newest.metrics.size());
  walkMetrics();
  checkFreeList(true);
  checkFreeList(false);
}

// Takes the part of a file name after its last dot. The numbered kinds count only if ParseVersion
// accepts what follows the prefix.
bool knownExtension(std::string_view ext) {
  static constexpr std::string_view plain[] = {
      "data", "index", "data_free", "data_free_delta", "index_free", "index_free_delta", "lock"};
  if (std::find(std::begin(plain), std::end(plain), ext) != std::end(plain)) return true;
  for (std::string_view prefix : {std::string_view("wal_"), std::string_view("snapshot_")}) {
    int64_t v = 0;
    if (ext.substr(0, prefix.size()) == prefix &&
        recovery::ParseVersion(ext.substr(prefix.size()), v))
      return true;
  }
  return false;
}

}  // namespace

// Fails only when the directory cannot be listed or the lock cannot be had. Whatever is wrong with
// the database files themselves comes back as findings in the report.
bin::Result<Report> Check(const std::string& dir, const std::string& databaseName) {
  auto entries = file::ListDir(dir);
  if (!entries) return bin::Fail(entries.error());
  // Held while the check reads: no server starts on the files meanwhile. A lock file that is
  // missing is not created.
  std::optional<file::File> lock;
  const std::string lockPath = GetLockFilePath(dir, databaseName);
  if (listed(*entries, lockPath)) {
    auto f = file::File::Open(lockPath, O_RDONLY, 0);
    if (!f) return bin::Fail(f.error());
    // An error means the lock could not be tried, while false means that another holder has it;
    // each ends the check with its own message.
    auto held = f->TryLock();
    if (!held) return bin::Fail(held.error());
    if (!*held)
      return bin::Fail(fmt::format("{}: a running server holds the lock of database {} ({})", dir,
                                   databaseName, lockPath));
    // Moved out of the block so that the file, and the lock with it, lasts until the check has
    // returned its report.
    lock = std::move(*f);
  }
  Report rep;
  rep.Dir = dir;
  rep.DatabaseName = databaseName;
  Checker(dir, databaseName, rep).Run(*entries);
  return rep;
}

// Derives the name from the files present and succeeds only if they all point to the same one. The
// set merges the many files of one database and sorts the names for the message.
bin::Result<std::string> FindDatabaseName(const std::string& dir) {
  auto entries = file::ListDir(dir);
  if (!entries) return bin::Fail(entries.error());
  std::set<std::string> names;
  for (const file::DirEntry& e : *entries) {
    // The last dot is the divider, so a name may contain dots: a.b.wal_12 belongs to database a.b.
    // A file whose only dot comes first has no name before it and is passed over.
    const size_t dot = e.Name.rfind('.');
    if (e.IsDir || dot == std::string::npos || dot == 0) continue;
    if (knownExtension(std::string_view(e.Name).substr(dot + 1)))
      names.insert(e.Name.substr(0, dot));
  }
  if (names.empty()) return bin::Fail(fmt::format("{}: no database files", dir));
  if (names.size() > 1) {
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    return bin::Fail(
        fmt::format("{}: the files of several databases ({}): choose one with -name", dir, list));
  }
  return *names.begin();
}

}  // namespace zolt::check
