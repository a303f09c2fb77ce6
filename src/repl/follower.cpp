/*
 * Keeps a local copy of a primary's database by looping through recovery from its own files,
 * dialing, and applying messages until the connection fails or a stop is asked for. follow() does
 * the handshake and then hands each message to one step: log packets go to applyPackets(), while a
 * copy runs through begin(), chunk() and end() in that order. The steps share the position, the
 * metric states and the open log, data and index files, so they run one at a time on the task's
 * thread. A full copy is not finished by end(): the log packets after it must first reach wholeAt,
 * and then finishFullCopy() gives the files their final names. An error in a step leaves the
 * memory state as it is, because recover() rebuilds it before the next dial.
 */
#include "repl/follower.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

#include "bin/io/io.h"
#include "file/dir.h"
#include "freelist/freelist.h"
#include "recovery/recovery.h"
#include "repl/auth.h"
#include "snapshot/snapshot.h"
#include "storage/wal_reader.h"
#include "storage/wal_replayer.h"
#include "storage/writer.h"
#include "zolt/filenames.h"

namespace zolt::repl {

namespace {

constexpr std::chrono::milliseconds dialLimit{2000};
// Bounds each wait for a handshake reply. The message loop after the welcome reads without it,
// since a primary with nothing new to ship stays silent.
constexpr std::chrono::milliseconds handshakeLimit{5000};
constexpr std::chrono::milliseconds retryPause{300};

// A copied snapshot keeps this name until it has been synced and read back. end() then renames it
// for a new generation, and finishFullCopy() does so for a full copy.
std::string tmpSnapshotPath(const std::string& dir, const std::string& name, int64_t n) {
  return GetSnapshotFilePath(dir, name, n) + ".tmp";
}

// Used for the log of a full copy only; the log of a following generation is created under its
// final name in end().
std::string tmpLogPath(const std::string& dir, const std::string& name, int64_t n) {
  return GetWALFilePath(dir, name, n) + ".tmp";
}

// A short write without an error is turned into a failure, so callers may take success to mean
// that the whole span was written.
bin::Result<void> writeAll(file::File& f, std::span<const uint8_t> b) {
  bin::IoResult w = f.Write(b);
  if (w.err) return bin::Fail(*w.err);
  if (w.n != static_cast<int64_t>(b.size()))
    return bin::Fail(fmt::format("{}: wrote {} of {} bytes", f.Path(), w.n, b.size()));
  return {};
}

// The number after `prefix` in name, when the rest is decimal digits (and `suffix`).
std::optional<int64_t> numberAfter(std::string_view name, std::string_view prefix,
                                   std::string_view suffix) {
  // With prefix "db.snapshot_" and an empty suffix, "db.snapshot_12" gives 12, but
  // "db.snapshot_12.tmp" gives nothing because parsing stops at the dot. With suffix ".tmp" the
  // second name gives 12.
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  int64_t n = 0;
  // from_chars would accept a leading minus, so the first character has to be a digit. A number
  // too large for int64_t is turned away by the ec check below.
  if (name.empty() || name.front() < '0' || name.front() > '9') return std::nullopt;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || ptr != name.data() + name.size()) return std::nullopt;
  return n;
}

// Sleeps in 20 ms steps so that a stop is noticed soon, not after the whole pause. It returns
// success whether the time ran out or a stop came.
bin::Result<void> sleepUnlessStopped(const std::function<bool()>& stopped,
                                     std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!stopped() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return {};
}

}  // namespace

std::string CatchUpFilePath(const std::string& dir, const std::string& databaseName) {
  return JoinPath(dir, databaseName + ".catchup");
}

// Does nothing unless the marker file can be opened. It may be cut short itself and run again: the
// marker goes last, so the next call finds it and removes what is left.
bin::Result<bool> DropCutShortCopy(const std::string& dir, const std::string& databaseName) {
  const std::string marker = CatchUpFilePath(dir, databaseName);
  if (!file::File::Open(marker, O_RDONLY, 0)) return false;
  auto entries = file::ListDir(dir);
  if (!entries) return bin::Fail(entries.error());
  const std::string snap = databaseName + ".snapshot_";
  const std::string wal = databaseName + ".wal_";
  for (const file::DirEntry& e : *entries) {
    if (e.IsDir) continue;
    // Matching by prefix alone also catches the .tmp names, which a cut-short copy leaves behind.
    if (e.Name.starts_with(snap) || e.Name.starts_with(wal)) {
      if (auto r = file::Remove(JoinPath(dir, e.Name)); !r) return bin::Fail(r.error());
    }
  }
  for (const std::string& p :
       {GetDataFilePath(dir, databaseName), GetIndexFilePath(dir, databaseName),
        GetIndexFreeListFilePath(dir, databaseName),
        GetIndexFreeListDeltaFilePath(dir, databaseName),
        GetDataFreeListFilePath(dir, databaseName),
        GetDataFreeListDeltaFilePath(dir, databaseName)}) {
    // The copy may have stopped before creating some of these, so a file that does not open is
    // skipped.
    if (file::File::Open(p, O_RDONLY, 0)) {
      if (auto r = file::Remove(p); !r) return bin::Fail(r.error());
    }
  }
  // The removals must be durable before the marker goes. Otherwise a crash could leave half-copied
  // files with nothing to say that they belong to no state.
  if (auto s = file::SyncDir(dir); !s) return bin::Fail(s.error());
  if (auto r = file::Remove(marker); !r) return bin::Fail(r.error());
  if (auto s = file::SyncDir(dir); !s) return bin::Fail(s.error());
  return true;
}

Follower::Follower(FollowerOptions o) : opts(std::move(o)) {}

// Recovery runs again on each turn, even after a failed dial, so follow() starts from what the
// files hold and not from what a broken session left in memory.
void Follower::Run() {
  bool reported = false;
  while (!opts.Stopped()) {
    if (auto r = recover(); !r) {
      opts.Error(
          fmt::format("replication: the follower's files do not recover: {}", r.error().Text()));
      sleepUnlessStopped(opts.Stopped, std::chrono::seconds(2));
      continue;
    }
    auto conn = Dial(opts.Primary, dialLimit, opts.Stopped);
    if (!conn) {
      // An unreachable primary is reported once, not on each retry. The flag is cleared by the
      // next successful dial, so a later outage is reported again.
      if (!reported) opts.Error(fmt::format("replication: {}", conn.error().Text()));
      reported = true;
      sleepUnlessStopped(opts.Stopped, retryPause);
      continue;
    }
    reported = false;
    auto r = follow(**conn);
    if (!r && !opts.Stopped()) {
      opts.Error(
          fmt::format("replication: following {} ended: {}", opts.Primary, r.error().Text()));
      sleepUnlessStopped(opts.Stopped, retryPause);
    }
  }
}

// Clears what the last session left, then derives the position from the files. Copy state is
// dropped first, and the marker is checked before recovery so that recovery never reads
// half-copied files.
bin::Result<void> Follower::recover() {
  copying.reset();
  copyFiles.clear();
  wholeAt.reset();
  pagesUnsynced = false;
  logFile = file::File();
  if (auto d = DropCutShortCopy(opts.Dir, opts.DatabaseName); !d) return bin::Fail(d.error());
  auto report = recovery::Recovery(opts.Dir, opts.DatabaseName);
  if (!report) return bin::Fail(report.error());
  metrics = std::move(report->ReplayMetrics);
  // Without a log the follower has no position to offer, and its hello asks for a full copy by way
  // of HasPosition.
  hasPosition = !report->WAL.empty();
  pos = Position{report->SnapshotNumber, 0};
  if (hasPosition) {
    // Opened for appending, with its size as the offset: a 700-byte log of generation 3 gives
    // position 3:700, and the next packet must start exactly there.
    auto log = file::File::Open(JoinPath(opts.Dir, report->WAL), O_WRONLY | O_APPEND, 0);
    if (!log) return bin::Fail(log.error());
    auto size = log->Size();
    if (!size) return bin::Fail(size.error());
    pos.Offset = *size;
    logFile = std::move(*log);
  }
  // Created when missing but not truncated, since the pages already there belong to the recovered
  // state.
  auto data =
      file::File::Open(GetDataFilePath(opts.Dir, opts.DatabaseName), O_WRONLY | O_CREAT, 0666);
  if (!data) return bin::Fail(data.error());
  auto index =
      file::File::Open(GetIndexFilePath(opts.Dir, opts.DatabaseName), O_WRONLY | O_CREAT, 0666);
  if (!index) return bin::Fail(index.error());
  dataFile = std::move(*data);
  indexFile = std::move(*index);
  return {};
}

// The handshake is hello, challenge, proof, welcome, and the primary may send a refusal in place
// of either of its replies. After that the loop ends only by returning an error, which makes Run()
// recover and dial again.
bin::Result<void> Follower::follow(Conn& conn) {
  Hello hello{opts.Cluster, opts.Shard, hasPosition, pos};
  if (auto s = conn.Send(MsgHello, EncodeHello(hello)); !s) return s;
  Frame f;
  if (auto r = conn.Read(f, handshakeLimit); !r) return r;
  if (f.Type == MsgRefused) {
    auto why = ParseRefused(f.Payload);
    return bin::Fail(why ? *why : why.error().Text());
  }
  // The size check comes before the copy below, which would otherwise write past the fixed-size
  // nonce or leave part of it unset.
  if (f.Type != MsgChallenge || f.Payload.size() != nonceSize)
    return bin::Fail(fmt::format("message type {} instead of a challenge", f.Type));
  Nonce nonce;
  std::copy(f.Payload.begin(), f.Payload.end(), nonce.begin());
  const Proof proof = MakeProof(opts.Key, nonce, opts.Cluster, opts.Shard);
  if (auto s = conn.Send(MsgProof, proof); !s) return s;
  if (auto r = conn.Read(f, handshakeLimit); !r) return r;
  if (f.Type == MsgRefused) {
    auto why = ParseRefused(f.Payload);
    return bin::Fail(why ? *why : why.error().Text());
  }
  if (f.Type != MsgWelcome)
    return bin::Fail(fmt::format("message type {} instead of welcome", f.Type));
  opts.Info(fmt::format(
      "replication: following {} from {}", opts.Primary,
      hasPosition ? fmt::format("{}:{}", pos.Log, pos.Offset) : std::string("no database")));

  // Parses first and calls the step only with a parsed message, so the steps never see a malformed
  // payload.
  const auto run = [](auto parsed, auto step) -> bin::Result<void> {
    if (!parsed) return bin::Fail(parsed.error());
    return step(*parsed);
  };
  for (;;) {
    if (auto r = conn.Read(f); !r) return r;
    bin::Result<void> done;
    switch (f.Type) {
      case MsgPackets:
        done = run(ParsePackets(f.Payload), [this](const Packets& m) { return applyPackets(m); });
        break;
      case MsgBegin:
        done = run(ParseBegin(f.Payload), [this](const Begin& m) { return begin(m); });
        break;
      case MsgChunk:
        done = run(ParseChunk(f.Payload), [this](const Chunk& m) { return chunk(m); });
        break;
      case MsgEnd:
        done = run(ParsePosition(f.Payload), [this](const Position& m) { return end(m); });
        break;
      default:
        return bin::Fail(fmt::format("unexpected message type {}", f.Type));
    }
    if (!done) return done;
    // What is synced is reported once it is a database.
    if ((f.Type == MsgPackets || f.Type == MsgEnd) && !wholeAt) {
      if (auto s = conn.Send(MsgAck, EncodePosition(pos)); !s) return s;
    }
  }
}

// The flag is cleared only after both files are synced. If the second sync fails, it stays set and
// a later call syncs both again.
bin::Result<void> Follower::syncPages() {
  if (!pagesUnsynced) return {};
  if (auto s = dataFile.DataSync(); !s) return s;
  if (auto s = indexFile.DataSync(); !s) return s;
  pagesUnsynced = false;
  return {};
}

// Takes packets only at exactly the current position, so the log gets neither gaps nor repeats.
// For each packet the order is fixed: sync older pages, append to the log, sync the log, replay,
// write pages. A page on disk therefore always has its packet in the synced log.
bin::Result<void> Follower::applyPackets(const Packets& m) {
  if (copying) return bin::Fail("packets in the middle of a copy");
  if (!hasPosition) return bin::Fail("packets before any database");
  if (m.At != pos)
    return bin::Fail(fmt::format("packets at {}:{} while the follower is at {}:{}", m.At.Log,
                                 m.At.Offset, pos.Log, pos.Offset));
  // Every packet is checked before any is written.
  std::vector<size_t> sizes;
  // Finds the packet boundaries in the message; a bad packet anywhere in it rejects the whole
  // message, with the log untouched.
  for (size_t at = 0; at < m.Bytes.size();) {
    auto s = LogPacketSize(m.Bytes.subspan(at));
    if (!s)
      return bin::Fail(s.error().Wrap(
          fmt::format("packet at {}:{}", pos.Log, pos.Offset + static_cast<int64_t>(at))));
    sizes.push_back(*s);
    at += *s;
  }
  size_t at = 0;
  for (const size_t size : sizes) {
    const std::span<const uint8_t> packet = m.Bytes.subspan(at, size);
    at += size;
    // As on the primary: replay rebuilds only the last packet's pages, so the earlier
    // packets' pages are synced before a later packet is logged.
    if (auto s = syncPages(); !s) return s;
    if (auto w = writeAll(logFile, packet); !w) return w;
    if (auto s = logFile.DataSync(); !s) return s;
    // Advanced once the log holds the packet durably, before the replay. If the replay fails, the
    // session ends and recovery works from the log.
    pos.Offset += static_cast<int64_t>(size);

    // Replays from the received bytes, not from the log file, on top of metrics, which must be the
    // states just before this packet.
    bin::SpanReader src(packet);
    auto reader = storage::NewWALReader(src, static_cast<int64_t>(size));
    auto replayer =
        storage::NewWALReplayer(storage::WALReplayerOptions{reader.get(), &metrics, {}, {}});
    if (!replayer) return bin::Fail(replayer.error());
    if (auto r = (*replayer)->Replay(); !r)
      return bin::Fail(
          r.error().Wrap(fmt::format("replay of the packet before {}:{}", pos.Log, pos.Offset)));
    const auto& data = (*replayer)->DataPagesToRewrite();
    const auto& index = (*replayer)->IndexPagesToRewrite();
    if (auto w = storage::WriteDataPages(dataFile, data); !w) return w;
    if (auto w = storage::WriteIndexPages(indexFile, index); !w) return w;
    // Pages are only written here; the sync waits for the next packet, a new copy or
    // finishFullCopy(). After the last packet they may stay unsynced, as replay can rebuild them.
    pagesUnsynced = pagesUnsynced || !data.empty() || !index.empty();
  }
  // Tested after the whole message, so the position may pass the mark. With wholeAt at 5:1000, a
  // message that moves the position from 5:800 to 5:1200 completes the copy.
  if (wholeAt && pos >= *wholeAt) return finishFullCopy();
  return {};
}

// Depends on copying, which begin() must set before it asks for paths. A full copy writes the base
// free lists directly, while a new generation writes to the delta files, so the base lists stay
// intact until end() merges them.
std::string Follower::path(CopiedFile f) const {
  const std::string& d = opts.Dir;
  const std::string& n = opts.DatabaseName;
  const bool full = copying && copying->Full;
  const int64_t log = copying ? copying->Log : 0;
  switch (f) {
    case CopiedFile::Snapshot:
      return tmpSnapshotPath(d, n, log);
    case CopiedFile::IndexFreeList:
      return full ? GetIndexFreeListFilePath(d, n) : GetIndexFreeListDeltaFilePath(d, n);
    case CopiedFile::DataFreeList:
      return full ? GetDataFreeListFilePath(d, n) : GetDataFreeListDeltaFilePath(d, n);
    case CopiedFile::Data:
      return GetDataFilePath(d, n);
    case CopiedFile::Index:
      return GetIndexFilePath(d, n);
  }
  return {};
}

bin::Result<void> Follower::removeGenerations(int64_t below, bool tmpToo) {
  auto entries = file::ListDir(opts.Dir);
  if (!entries) return bin::Fail(entries.error());
  const std::string snap = opts.DatabaseName + ".snapshot_";
  const std::string wal = opts.DatabaseName + ".wal_";
  std::vector<std::string> snapshots, logs;
  for (const file::DirEntry& e : *entries) {
    if (e.IsDir) continue;
    const auto s = numberAfter(e.Name, snap, "");
    const auto st = numberAfter(e.Name, snap, ".tmp");
    const auto w = numberAfter(e.Name, wal, "");
    const auto wt = numberAfter(e.Name, wal, ".tmp");
    if ((s && *s < below) || (tmpToo && st)) snapshots.push_back(e.Name);
    if ((w && *w < below) || (tmpToo && wt)) logs.push_back(e.Name);
  }
  // Snapshots first: a log left without its snapshot is refused or passed over at start-up,
  // never replayed onto another state.
  for (auto* list : {&snapshots, &logs})
    for (const std::string& name : *list)
      if (auto r = file::Remove(JoinPath(opts.Dir, name)); !r) return bin::Fail(r.error());
  return file::SyncDir(opts.Dir);
}

// Opens the files that the following chunks will fill. A full copy gives up the present database
// at this point, while a new generation leaves it in place and must continue it directly.
bin::Result<void> Follower::begin(const Begin& m) {
  if (auto s = syncPages(); !s) return s;
  copyFiles.clear();
  copying = m;
  wholeAt.reset();
  std::vector<CopiedFile> files;
  if (m.HasSnapshot)
    files.insert(files.end(),
                 {CopiedFile::Snapshot, CopiedFile::IndexFreeList, CopiedFile::DataFreeList});
  if (m.Full) {
    // From here the directory holds no state until the copy is whole: the marker says so
    // to the next start, which drops what is here.
    auto marker =
        file::File::Open(CatchUpFilePath(opts.Dir, opts.DatabaseName), O_WRONLY | O_CREAT, 0666);
    if (!marker) return bin::Fail(marker.error());
    // The marker and its directory entry must be durable before the first removal below. A crash
    // in between would otherwise leave a damaged database that looks like an ordinary one.
    if (auto s = marker->Sync(); !s) return s;
    if (auto s = file::SyncDir(opts.Dir); !s) return s;
    logFile = file::File();
    hasPosition = false;
    if (auto r = removeGenerations(std::numeric_limits<int64_t>::max(), true); !r) return r;
    files.insert(files.end(), {CopiedFile::Data, CopiedFile::Index});
    // No free-list bytes will arrive without a snapshot, yet the files are still listed so that
    // opening them truncates the old contents.
    if (!m.HasSnapshot)
      files.insert(files.end(), {CopiedFile::IndexFreeList, CopiedFile::DataFreeList});
  } else if (!hasPosition || m.Log != pos.Log + 1 || !m.HasSnapshot) {
    return bin::Fail(fmt::format("generation {} does not follow log {}", m.Log, pos.Log));
  }
  for (const CopiedFile f : files) {
    // Truncation matters because chunks are only appended, and a file for which none arrive must
    // end up empty.
    auto file = file::File::Open(path(f), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file) return bin::Fail(file.error());
    copyFiles.emplace_back(f, std::move(*file));
  }
  if (m.Full) {
    // The old handles and metric states belong to the replaced database; end() opens the files
    // again and takes the states from the copied snapshot.
    dataFile = file::File();
    indexFile = file::File();
    metrics.clear();
  }
  return {};
}

// Chunks carry no offset, so their order on the connection decides where the bytes land. Chunks of
// different files may be mixed, since each kind has its own open file.
bin::Result<void> Follower::chunk(const Chunk& m) {
  if (!copying) return bin::Fail("file bytes outside a copy");
  for (auto& [kind, f] : copyFiles)
    if (kind == m.File) return writeAll(f, m.Bytes);
  return bin::Fail(fmt::format("file {} is not part of this copy", static_cast<int>(m.File)));
}

// Syncs the received files, then splits. A full copy gets an empty temporary log and waits for
// packets, while a new generation takes over from the old one here. The position in the message
// matters only for a full copy.
bin::Result<void> Follower::end(const Position& at) {
  if (!copying) return bin::Fail("end outside a copy");
  // Copied out because copying is reset below, while the generation number and flags are needed
  // until the end.
  const Begin b = *copying;
  for (auto& [kind, f] : copyFiles) {
    if (auto s = f.Sync(); !s) return s;
    if (auto c = f.Close(); !c) return c;
  }
  copyFiles.clear();
  copying.reset();
  const std::string d = opts.Dir;
  const std::string& n = opts.DatabaseName;
  std::optional<snapshot::ReadSnapshotOut> snap;
  if (b.HasSnapshot) {
    // Read under its temporary name, so a snapshot that does not parse fails here before a rename
    // or merge has changed the current state.
    auto s = snapshot::ReadSnapshot(tmpSnapshotPath(d, n, b.Log));
    if (!s) return bin::Fail(s.error().Wrap("copied snapshot"));
    snap = std::move(*s);
  }
  if (b.Full) {
    auto data = file::File::Open(GetDataFilePath(d, n), O_WRONLY | O_CREAT, 0666);
    if (!data) return bin::Fail(data.error());
    auto index = file::File::Open(GetIndexFilePath(d, n), O_WRONLY | O_CREAT, 0666);
    if (!index) return bin::Fail(index.error());
    dataFile = std::move(*data);
    indexFile = std::move(*index);
    // A full copy puts its free lists in the base files, so delta pages left from the old database
    // must not remain to be merged into them.
    for (const std::string& p :
         {GetIndexFreeListDeltaFilePath(d, n), GetDataFreeListDeltaFilePath(d, n)}) {
      auto f = file::File::Open(p, O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (!f) return bin::Fail(f.error());
    }
    auto log = file::File::Open(tmpLogPath(d, n, b.Log), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND,
                                storage::filePerm);
    if (!log) return bin::Fail(log.error());
    logFile = std::move(*log);
    metrics = snap ? std::move(snap->Metrics) : storage::ReplayMetrics{};
    // Kept for finishFullCopy(), which runs after copying has been reset.
    fullHasSnapshot = b.HasSnapshot;
    hasPosition = true;
    // The log was not part of the copy, so its packets are expected from offset 0 until at is
    // reached.
    pos = Position{b.Log, 0};
    wholeAt = at;
    // An end position at offset 0 means there is no log to replay, so the copy is already whole
    // and no packet message would come to finish it.
    if (pos >= at) return finishFullCopy();
    return {};
  }

  // A new generation, in the order of the writer's rotation: the old log is whole and its
  // pages are synced; the snapshot appears; the free lists merge (the delta files hold the
  // new frozen pages, which recovery would copy in itself were this cut short); the new log.
  if (auto s = syncPages(); !s) return s;
  if (auto s = logFile.DataSync(); !s) return s;
  logFile = file::File();
  if (auto r = file::Rename(tmpSnapshotPath(d, n, b.Log), GetSnapshotFilePath(d, n, b.Log)); !r)
    return r;
  if (auto s = file::SyncDir(d); !s) return s;
  const std::pair<std::string, std::string> lists[] = {
      {GetIndexFreeListFilePath(d, n), GetIndexFreeListDeltaFilePath(d, n)},
      {GetDataFreeListFilePath(d, n), GetDataFreeListDeltaFilePath(d, n)}};
  // Same order as lists: index first, then data.
  const int64_t frozen[] = {snap->FrozenIndexPagesCount, snap->FrozenDataPagesCount};
  for (int i = 0; i < 2; ++i) {
    const freelist::Options o{freelist::FreeListPageSize, lists[i].first, lists[i].second,
                              frozen[i]};
    auto copied = freelist::FinishMerge(o);
    if (!copied) return bin::Fail(copied.error());
    // Emptied only after the merge has succeeded, because until then the delta holds the sole
    // local copy of the new frozen pages.
    auto delta = file::File::Open(lists[i].second, O_WRONLY | O_TRUNC, 0);
    if (!delta) return bin::Fail(delta.error());
    if (auto s = delta->Sync(); !s) return s;
  }
  auto log = file::File::Open(GetWALFilePath(d, n, b.Log), O_WRONLY | O_CREAT | O_APPEND,
                              storage::filePerm);
  if (!log) return bin::Fail(log.error());
  if (auto s = file::SyncDir(d); !s) return s;
  logFile = std::move(*log);
  metrics = std::move(snap->Metrics);
  pos = Position{b.Log, 0};
  // As the writer's retention keeps one generation besides the newest.
  if (auto r = removeGenerations(b.Log - 1, false); !r) return r;
  opts.Info(fmt::format("replication: generation {} follows", b.Log));
  return {};
}

// Turns a copy that has reached wholeAt into a database. Pages and log are synced first, the
// renames follow, and the marker goes last, so a stop at an earlier step makes the next start drop
// the copy.
bin::Result<void> Follower::finishFullCopy() {
  const std::string d = opts.Dir;
  const std::string& n = opts.DatabaseName;
  const int64_t log = pos.Log;
  if (auto s = syncPages(); !s) return s;
  if (auto s = logFile.DataSync(); !s) return s;
  logFile = file::File();
  // The log first: a log without its snapshot is refused at start-up, while a snapshot
  // without its log would be taken for a whole state.
  if (auto r = file::Rename(tmpLogPath(d, n, log), GetWALFilePath(d, n, log)); !r) return r;
  if (auto s = file::SyncDir(d); !s) return s;
  if (fullHasSnapshot) {
    if (auto r = file::Rename(tmpSnapshotPath(d, n, log), GetSnapshotFilePath(d, n, log)); !r)
      return r;
    if (auto s = file::SyncDir(d); !s) return s;
  }
  // This is the point where the copy becomes valid, so the files and their final names must be
  // durable by now.
  if (auto r = file::Remove(CatchUpFilePath(d, n)); !r) return r;
  if (auto s = file::SyncDir(d); !s) return s;
  // Opened again under the final name; position and metrics carry on unchanged, and the next
  // packet is appended at pos.Offset.
  auto f = file::File::Open(GetWALFilePath(d, n, log), O_WRONLY | O_APPEND, 0);
  if (!f) return bin::Fail(f.error());
  logFile = std::move(*f);
  // With this cleared, follow() acknowledges the packet or end message that completed the copy.
  wholeAt.reset();
  opts.Info(fmt::format("replication: caught up with a copy of generation {} at {}:{}", log,
                        pos.Log, pos.Offset));
  return {};
}

}  // namespace zolt::repl
