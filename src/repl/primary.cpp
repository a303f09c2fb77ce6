/*
 * Accepts followers and gives each its own thread, which checks the peer in handshake() and then
 * streams the database to it through ship(). A second thread per session reads acknowledgements
 * from the same connection and passes them to opts.Ship, which also tells ship() how far the log
 * may be sent. ship() tracks the position sent so far and chooses between more log, the next
 * generation and a full copy. The full copy is the fallback whenever the follower's position
 * cannot be continued from the files at hand.
 */
#include "repl/primary.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <thread>

#include "file/file.h"
#include "freelist/freelist.h"
#include "repl/auth.h"
#include "snapshot/snapshot.h"
#include "zolt/filenames.h"

namespace zolt::repl {

namespace {

constexpr std::chrono::milliseconds handshakeLimit{5000};

// The size of the file at path, nullopt when it is missing.
std::optional<int64_t> sizeOf(const std::string& path) {
  // A file that cannot be opened or measured counts as missing too; in ship() this leads to a full
  // copy instead of an error.
  auto f = file::File::Open(path, O_RDONLY, 0);
  if (!f) return std::nullopt;
  auto s = f->Size();
  if (!s) return std::nullopt;
  return *s;
}

}  // namespace

// The port is bound before the object exists, so a failed listen reaches the caller and does not
// surface later in Run().
bin::Result<std::unique_ptr<Primary>> NewPrimary(PrimaryOptions opts, int port,
                                                 const std::string& address) {
  auto l = Listener::Listen(port, address);
  if (!l) return bin::Fail(l.error().Wrap("replication listen"));
  return std::make_unique<Primary>(std::move(opts), std::move(*l));
}

Primary::Primary(PrimaryOptions o, std::unique_ptr<Listener> l)
    : opts(std::move(o)), listener(std::move(l)) {}

// Session threads use this object, so they must end before it is destroyed; destroying a joinable
// std::thread would also terminate the process. After a completed Run() the list is already empty.
Primary::~Primary() {
  for (std::thread& t : sessions)
    if (t.joinable()) t.join();
}

void Primary::Run() {
  while (!opts.Stopped()) {
    auto fd = listener->Accept();
    if (!fd) {
      opts.Warn(fmt::format("replication accept: {}", fd.error().Text()));
      // Pauses so that a lasting accept failure does not spin or flood the log.
      std::this_thread::sleep_for(stopCheck);
      continue;
    }
    // A negative descriptor carries no connection; going round again lets the loop look at
    // Stopped.
    if (*fd < 0) continue;
    auto conn = std::make_unique<Conn>(*fd, opts.Stopped);
    std::lock_guard<std::mutex> lock(mu);
    sessions.emplace_back([this, c = std::move(conn)]() mutable { session(std::move(c)); });
  }
  std::lock_guard<std::mutex> lock(mu);
  for (std::thread& t : sessions)
    if (t.joinable()) t.join();
  sessions.clear();
}

// Reads the hello, sends a new nonce and expects a proof made over it. Protocol and identity
// failures go through refuse(), which tells the peer the reason; a failed send returns directly,
// as the peer can no longer be told.
bin::Result<Hello> Primary::handshake(Conn& conn) {
  const auto refuse = [&](const std::string& why) -> bin::Result<Hello> {
    const std::string text = "replication refused: " + why;
    (void)conn.Send(MsgRefused,
                    std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    opts.Warn(fmt::format("replication: a peer was refused: {}", why));
    return bin::Fail(text);
  };
  Frame f;
  if (auto r = conn.Read(f, handshakeLimit); !r) return refuse(r.error().Text());
  if (f.Type != MsgHello) return refuse(fmt::format("message type {} before hello", f.Type));
  auto hello = ParseHello(f.Payload);
  if (!hello) return refuse(hello.error().Text());
  auto nonce = NewNonce();
  if (!nonce) return refuse(nonce.error().Text());
  if (auto s = conn.Send(MsgChallenge, *nonce); !s) return bin::Fail(s.error());
  if (auto r = conn.Read(f, handshakeLimit); !r) return refuse(r.error().Text());
  if (f.Type != MsgProof) return refuse(fmt::format("message type {} instead of a proof", f.Type));
  if (hello->Cluster != opts.Cluster)
    return refuse(fmt::format("cluster \"{}\" is not this shard's cluster", hello->Cluster));
  if (hello->Shard != opts.Shard)
    return refuse(fmt::format("shard {} is not shard {}", hello->Shard, opts.Shard));
  // The proof covers the nonce, cluster and shard as well as the key, so one made for another
  // connection or shard does not match.
  if (!CheckProof(opts.Key, *nonce, hello->Cluster, hello->Shard, f.Payload))
    return refuse("the proof of the replication key does not match");
  if (auto s = conn.Send(MsgWelcome, {}); !s) return bin::Fail(s.error());
  return hello;
}

void Primary::session(std::unique_ptr<Conn> conn) {
  auto hello = handshake(*conn);
  if (!hello) return;
  opts.Info(fmt::format("replication: follower connected at {}",
                        hello->HasPosition ? fmt::format("{}:{}", hello->At.Log, hello->At.Offset)
                                           : std::string("no database")));
  // The follower's acknowledgements come back on the same connection.
  std::atomic<bool> ended = false;
  // Reading happens only here after the handshake, and sending only in ship(), so neither waits
  // for the other. An unexpected message type or a malformed position ends the session.
  std::thread acks([&] {
    Frame f;
    while (!ended.load()) {
      if (auto r = conn->Read(f); !r) break;
      if (f.Type != MsgAck) break;
      auto at = ParsePosition(f.Payload);
      if (!at) break;
      opts.Ship->Acked(*at);
    }
    ended.store(true);
    conn->Shutdown();
  });
  auto r = ship(*conn, *hello);
  // Warns only when shipping itself failed. If the reader ended first or the server is stopping,
  // the error from ship() is just a consequence.
  if (!r && !opts.Stopped() && !ended.load())
    opts.Warn(fmt::format("replication: follower session ended: {}", r.error().Text()));
  // The reader refers to locals of this function and must be joined before they go. The flag and
  // the shutdown come first so that the join does not wait on a blocked Read.
  ended.store(true);
  conn->Shutdown();
  acks.join();
  opts.Info("replication: follower disconnected");
}

// Suppose the follower is at 4:900, the primary at 5:300, and log 4 is 1200 bytes long. The loop
// sends bytes 900 to 1200 of log 4, then generation 5, and sets pos to 5:0. The next turn sends
// bytes 0 to 300 of log 5.
bin::Result<void> Primary::ship(Conn& conn, const Hello& hello) {
  Position pos = hello.At;
  bool full = !hello.HasPosition;
  if (!full) {
    const auto size = sizeOf(GetWALFilePath(opts.Dir, opts.DatabaseName, pos.Log));
    // The position is usable only if its log still exists, is at least that long, and the primary
    // itself is not behind it.
    full = !size || *size < pos.Offset || opts.Ship->Current() < pos;
  }
  const std::function<bool()> stopped = [&] { return opts.Stopped(); };
  for (;;) {
    if (opts.Stopped()) return {};
    if (full) {
      auto p = sendFull(conn);
      if (!p) return bin::Fail(p.error());
      pos = *p;
      full = false;
    }
    Position cur = opts.Ship->Current();
    if (cur == pos) cur = opts.Ship->WaitPast(pos, stopped);
    // No progress means the wait ended without new log, so the loop goes back to check Stopped.
    if (cur == pos) continue;
    if (cur.Log == pos.Log) {
      if (auto s = sendLog(conn, pos.Log, pos.Offset, cur.Offset); !s) return s;
      pos.Offset = cur.Offset;
      continue;
    }
    if (cur < pos) {
      full = true;
      continue;
    }
    // The follower's log is closed here: the rest of it, then the next generation.
    const auto size = sizeOf(GetWALFilePath(opts.Dir, opts.DatabaseName, pos.Log));
    if (!size || *size < pos.Offset) {
      full = true;
      continue;
    }
    if (auto s = sendLog(conn, pos.Log, pos.Offset, *size); !s) return s;
    const int64_t next = pos.Log + 1;
    // Only one generation can be stepped over. If the primary is already two or more ahead, the
    // follower needs a full copy.
    if (next != cur.Log) {
      full = true;
      continue;
    }
    auto g = sendGeneration(conn, next);
    if (!g) return bin::Fail(g.error());
    // The primary rotated while the generation was being sent. No end message went out, and the
    // begin of the full copy makes the follower discard the partial files.
    if (!*g) {
      full = true;
      continue;
    }
    pos = Position{next, 0};
  }
}

// Sends whole packets only. If a read of 100 bytes holds packets of 40 and 40 and part of a third,
// 80 bytes are sent and the next read starts at the third packet.
bin::Result<void> Primary::sendLog(Conn& conn, int64_t log, int64_t from, int64_t to) {
  if (from >= to) return {};
  auto f = file::File::Open(GetWALFilePath(opts.Dir, opts.DatabaseName, log), O_RDONLY, 0);
  if (!f) return bin::Fail(f.error());
  std::vector<uint8_t> frame;
  std::vector<uint8_t> buf;
  int64_t off = from;
  size_t want = chunkBytes;
  // The position header shares the frame with the packets, so they cannot use the full payload.
  constexpr size_t packetsRoom = maxFramePayload - 16;
  while (off < to) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(to - off, static_cast<int64_t>(want)));
    buf.resize(n);
    bin::IoResult r = f->ReadAt(buf, off);
    if (r.err) return bin::Fail(*r.err);
    if (r.n != static_cast<int64_t>(n))
      return bin::Fail(fmt::format("log {} ends at {} before {}", log, off + r.n, to));
    size_t used = 0;
    while (used < n) {
      auto s = LogPacketSize(std::span<const uint8_t>(buf).subspan(used));
      if (!s) break;
      used += *s;
    }
    if (used == 0) {
      // One packet larger than the buffer, or damage.
      if (n == static_cast<size_t>(to - off) || want >= packetsRoom)
        return bin::Fail(fmt::format("log {} at offset {}: no whole packet", log, off));
      want = std::min(want * 2, packetsRoom);
      continue;
    }
    frame.clear();
    EncodePacketsHeader(frame, Position{log, off});
    frame.insert(frame.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
    if (auto s = conn.Send(MsgPackets, frame); !s) return s;
    off += static_cast<int64_t>(used);
    want = chunkBytes;
  }
  return {};
}

// Sends exactly the first size bytes, even if the file grows meanwhile; a file that turns out
// shorter is an error. Size 0 sends no chunk, and the follower keeps the empty file it created at
// begin.
bin::Result<void> Primary::sendFile(Conn& conn, CopiedFile kind, const std::string& path,
                                    int64_t size) {
  auto f = file::File::Open(path, O_RDONLY, 0);
  if (!f) return bin::Fail(f.error());
  std::vector<uint8_t> buf;
  for (int64_t off = 0; off < size;) {
    buf.resize(static_cast<size_t>(std::min<int64_t>(size - off, chunkBytes)));
    bin::IoResult r = f->ReadAt(buf, off);
    if (r.err) return bin::Fail(*r.err);
    if (r.n != static_cast<int64_t>(buf.size()))
      return bin::Fail(fmt::format("{} ends at {} before {}", path, off + r.n, size));
    if (auto s = conn.Send(MsgChunk, EncodeChunk(kind, buf)); !s) return s;
    off += r.n;
  }
  return {};
}

bin::Result<void> Primary::sendSnapshot(Conn& conn, int64_t log) {
  const std::string path = GetSnapshotFilePath(opts.Dir, opts.DatabaseName, log);
  // Parsed here for its frozen page counts, which say how much of each free list belongs to this
  // snapshot: with 3 frozen index pages, 3 * pageSize bytes are sent.
  auto snap = snapshot::ReadSnapshot(path);
  if (!snap) return bin::Fail(snap.error());
  const auto size = sizeOf(path);
  if (!size) return bin::Fail(fmt::format("{} is gone", path));
  if (auto s = sendFile(conn, CopiedFile::Snapshot, path, *size); !s) return s;
  // The frozen base pages stay as they are until the free lists merge at the next rotation,
  // which comes after the next snapshot: the caller checks that none appeared meanwhile.
  const int64_t pageSize = freelist::FreeListPageSize;
  if (auto s = sendFile(conn, CopiedFile::IndexFreeList,
                        GetIndexFreeListFilePath(opts.Dir, opts.DatabaseName),
                        snap->FrozenIndexPagesCount * pageSize);
      !s)
    return s;
  return sendFile(conn, CopiedFile::DataFreeList,
                  GetDataFreeListFilePath(opts.Dir, opts.DatabaseName),
                  snap->FrozenDataPagesCount * pageSize);
}

bin::Result<bool> Primary::sendGeneration(Conn& conn, int64_t log) {
  if (auto s = conn.Send(MsgBegin, EncodeBegin(Begin{false, log, true})); !s)
    return bin::Fail(s.error());
  if (auto s = sendSnapshot(conn, log); !s) return bin::Fail(s.error());
  // Must come after the free lists were read. If the log number is still the same, no later merge
  // can have altered the pages just sent.
  if (opts.Ship->Current().Log != log) return false;
  if (auto s = conn.Send(MsgEnd, EncodePosition(Position{log, 0})); !s) return bin::Fail(s.error());
  return true;
}

// Retries with a fresh begin until a copy completes without a rotation in between. The follower
// restarts its files at each begin, so an abandoned attempt leaves nothing to undo.
bin::Result<Position> Primary::sendFull(Conn& conn) {
  for (;;) {
    if (opts.Stopped()) return bin::Fail("stopped");
    const int64_t log = opts.Ship->Current().Log;
    // Only generation 0 may lack a snapshot. For a later one it is required, and a missing file
    // makes sendSnapshot() fail.
    const bool hasSnapshot =
        sizeOf(GetSnapshotFilePath(opts.Dir, opts.DatabaseName, log)) || log > 0;
    if (auto s = conn.Send(MsgBegin, EncodeBegin(Begin{true, log, hasSnapshot})); !s)
      return bin::Fail(s.error());
    if (hasSnapshot) {
      if (auto s = sendSnapshot(conn, log); !s) return bin::Fail(s.error());
    }
    for (const auto& [kind, path] :
         {std::pair{CopiedFile::Data, GetDataFilePath(opts.Dir, opts.DatabaseName)},
          std::pair{CopiedFile::Index, GetIndexFilePath(opts.Dir, opts.DatabaseName)}}) {
      const int64_t size = sizeOf(path).value_or(0);
      if (auto s = sendFile(conn, kind, path, size); !s) return bin::Fail(s.error());
    }
    // Pages written while the files were read belong to packets synced before them: the log
    // up to the position now rewrites every one of them.
    const Position end = opts.Ship->Current();
    if (end.Log != log) continue;  // rotated meanwhile: a new copy replaces this one
    if (auto s = conn.Send(MsgEnd, EncodePosition(end)); !s) return bin::Fail(s.error());
    opts.Info(fmt::format("replication: sent a copy of generation {} to a follower", log));
    // Returns the start of the log, not end, because the log is not part of the copy. ship() then
    // sends it from offset 0, and the follower counts the copy as whole once it reaches end.
    return Position{log, 0};
  }
}

}  // namespace zolt::repl
