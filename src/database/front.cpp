#include "database/front.h"

#include <fmt/format.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "bin/little/little.h"
#include "database/database.h"
#include "database/fiber.h"
#include "proto/proto.h"

namespace zolt::database {

namespace {

// Bytes one read of a socket takes at most.
constexpr size_t readChunk = 64 * 1024;
// A connection between requests keeps at most this much room in each of its buffers.
constexpr size_t keptRoom = 4 * 1024;
constexpr int maxEvents = 256;
// A blocking task's answer waits in its connection's outgoing buffer up to this many bytes;
// past them, while the socket takes no more, the request is set aside until it does.
constexpr size_t outBound = 256 * 1024;
// The stack of a request served by a blocking task. Only what it reaches becomes resident.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t requestStack = 2 * 1024 * 1024;
#else
constexpr size_t requestStack = 512 * 1024;
#endif

using Clock = std::chrono::steady_clock;

// The bytes a connection's front has read, then the connection itself (when given), then the
// error that ended it (end of stream when none is given).
class HeldBytes final : public bin::Reader {
 public:
  HeldBytes(std::span<const uint8_t> bytes, bin::Reader* rest, std::optional<bin::Error> end)
      : bytes(bytes), rest(rest), end(std::move(end)) {}
  bin::IoResult Read(std::span<uint8_t> p) override {
    if (pos < bytes.size()) {
      const size_t n = std::min(p.size(), bytes.size() - pos);
      std::memcpy(p.data(), bytes.data() + pos, n);
      pos += n;
      return {static_cast<int64_t>(n), std::nullopt};
    }
    if (rest) return rest->Read(p);
    return {0, end ? *end : bin::ErrEOF};
  }

 private:
  const std::span<const uint8_t> bytes;
  bin::Reader* const rest;
  const std::optional<bin::Error> end;
  size_t pos = 0;
};

// Replies written into a connection's output buffer.
class BufferWriter final : public bin::Writer {
 public:
  explicit BufferWriter(std::vector<uint8_t>& out) : out(out) {}
  bin::IoResult Write(std::span<const uint8_t> p) override {
    out.insert(out.end(), p.begin(), p.end());
    return {static_cast<int64_t>(p.size()), std::nullopt};
  }

 private:
  std::vector<uint8_t>& out;
};

void giveBackRoom(std::vector<uint8_t>& b) {
  if (b.empty() && b.capacity() > keptRoom) std::vector<uint8_t>().swap(b);
}

std::system_error systemError(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

size_t RequestSize(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  const auto body = [](size_t n) { return 1 + n; };
  switch (b[0]) {
    case proto::TypeDeleteMeasures:
      return body(proto::DeleteMeasuresReqSize);
    case proto::TypeListCurrentValues:
      if (b.size() < 3) return 0;
      return body(2 + 4 * size_t{bin::little::LoadUint16(&b[1])});
    case proto::TypeListInstantMeasures:
    case proto::TypeListCumulativeMeasures:
      return body(proto::ListMeasuresReqSize);
    case proto::TypeListInstantPeriods:
      return body(proto::ListInstantPeriodsReqSize);
    case proto::TypeListCumulativePeriods:
      return body(proto::ListCumulativePeriodsReqSize);
    case proto::TypeGetMetric:
    case proto::TypeDeleteMetric:
    case proto::TypeListAllInstantMeasures:
    case proto::TypeListAllCumulativeMeasures:
      return body(proto::GetMetricReqSize);
    case proto::TypeAddMetric:
      return body(proto::AddMetricReqSize);
    case proto::TypeListMetrics:
      return body(proto::ListMetricsReqSize);
    case proto::TypeGetStatus:
      return body(0);
    case proto::TypeAppendMeasures:
      if (b.size() < 1 + proto::AppendMeasuresPrefixSize) return 0;
      return body(proto::AppendMeasuresPrefixSize +
                  proto::MeasureSize * size_t{bin::little::LoadUint16(&b[5])});
    default:
      return requestSizeUnknown;
  }
}

// One client of the event front. Its event task alone touches it while it is Reading or
// Parked; while it waits for the worker or is away in the blocking pool, only the task
// serving it does, and it comes back to its event task through EventLoop::Ready. A request
// of the blocking pool whose answer meets a full socket is Parked: its fiber keeps its place,
// the event task sends what it left in `out` as the client reads, and the pool resumes it
// once all of that is sent (or the send failed or timed out).
struct FrontConn final : inbox::Waker {
  // Written by its event task alone; the pool hands a request set aside back as `parked`.
  enum class State : uint8_t { Reading, Waiting, Away, Parked };

  FrontConn(EventLoop& loop, std::unique_ptr<TCPConn> tcp) : loop(loop), tcp(std::move(tcp)) {}
  // The worker's answer to the append in flight has arrived (on the notifier's task).
  void Wake() override;

  EventLoop& loop;
  const std::unique_ptr<TCPConn> tcp;
  std::vector<uint8_t> in;   // read and not yet served: at most one request and a read more
  std::vector<uint8_t> out;  // replies not yet sent, from `sent` on
  size_t sent = 0;
  int64_t requests = 0;
  State state = State::Reading;
  bool readable = true;               // the socket may hold more bytes (epoll reports edges only)
  bool writable = true;               // the socket may take more bytes
  bool hangup = false;                // the peer closed its side: read on to the end of stream
  bool queued = false;                // in its event task's list of connections to serve this round
  std::optional<bin::Error> end;      // what a read met at the end: end of stream or an error
  std::optional<bin::Error> failure;  // a request that failed ends the connection
  bool slow = false;                  // in its event task's list of sends that wait for room
  bool timedOut = false;              // its parked request's send is to fail: no progress
  bool parked = false;                // set by the pool as it hands a request set aside back
  Clock::time_point lastSent;         // while slow: when the socket last took a byte
  std::unique_ptr<Fiber> job;         // the blocking pool's request, while Away or Parked
  Database::PendingAppend append;     // while Waiting
  bin::Result<bool> awayResult;       // set by the blocking pool before it hands back
};

// One event task: its epoll set, the connections it serves and the mailbox through which the
// accept loop, the notifier and the blocking pool hand it connections.
class EventLoop {
 public:
  EventLoop(Database& db, Front& front) : db(db), front(front), scratch(readChunk) {
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) throw systemError("epoll_create1");
    evfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (evfd < 0) {
      ::close(epfd);
      throw systemError("eventfd");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, evfd, &ev) != 0) {
      ::close(evfd);
      ::close(epfd);
      throw systemError("epoll_ctl");
    }
  }
  ~EventLoop() {
    ::close(evfd);
    ::close(epfd);
  }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The body of the event task; never returns.
  [[noreturn]] void Run();

  Database& DB() { return db; }

  // Takes a new connection; from the accept loop.
  void Adopt(std::unique_ptr<TCPConn> conn) {
    std::unique_lock<std::mutex> lock(mu);
    incoming.push_back(std::move(conn));
    signal(lock);
  }

  // Gives back a connection whose request was answered elsewhere; from any task. The
  // connection may be served and gone before this returns.
  void Ready(FrontConn* c) {
    std::unique_lock<std::mutex> lock(mu);
    ready.push_back(c);
    signal(lock);
  }

 private:
  // Wakes the event task once for everything in the mailbox; called with mu held, released.
  void signal(std::unique_lock<std::mutex>& lock) {
    const bool wake = !signalled;
    signalled = true;
    lock.unlock();
    if (wake) {
      const uint64_t one = 1;
      (void)!::write(evfd, &one, sizeof(one));
    }
  }
  void takeMail();
  void adopt(std::unique_ptr<TCPConn> tcp);
  void touch(FrontConn* c) {
    if (c->queued) return;
    c->queued = true;
    work.push_back(c);
  }
  // Takes back a connection whose request was answered by the worker or the pool.
  void answered(FrontConn* c);
  // Serves the connection as far as it can go without blocking.
  void progress(FrontConn* c);
  // Sends what is queued; true once nothing is left.
  bool flush(FrontConn* c);
  // One read of the socket into c->in.
  void fill(FrontConn* c);
  // Starts the complete (or, for a kind of unknown size, begun) request at the front of
  // c->in; false when the connection ended on it.
  bool start(FrontConn* c, size_t size);
  // The socket's end with no whole request left: logs why the client went, as a
  // connection task does, and closes.
  void finish(FrontConn* c);
  void close(FrontConn* c, const bin::Result<bool>& why);
  // A send that waits for room: listed, so that it fails once it makes no progress for
  // SendTimeout.
  void markSlow(FrontConn* c) {
    if (c->slow) return;
    c->slow = true;
    c->lastSent = Clock::now();
    slow.push_back(c);
  }
  void unmarkSlow(FrontConn* c) {
    if (!c->slow) return;
    c->slow = false;
    std::erase(slow, c);
  }
  // Hands a parked request back to the blocking pool.
  void resume(FrontConn* c) {
    unmarkSlow(c);
    c->state = FrontConn::State::Away;
    front.ToPool(c);
  }
  // The milliseconds until the first slow send times out; -1 with none.
  int nextTimeout() const;
  // Ends the slow sends that made no progress for SendTimeout.
  void expire();

  Database& db;
  Front& front;
  int epfd = -1;
  int evfd = -1;

  std::mutex mu;
  std::vector<std::unique_ptr<TCPConn>> incoming;  // guarded by mu
  std::vector<FrontConn*> ready;                   // guarded by mu
  bool signalled = false;                          // guarded by mu

  std::vector<FrontConn*> work;
  std::vector<worker::WorkerItem> batch;
  std::vector<uint8_t> scratch;
  std::vector<std::unique_ptr<TCPConn>> mailConns;
  std::vector<FrontConn*> mailReady;
  std::vector<FrontConn*> slow;
  std::vector<FrontConn*> expired;
};

void FrontConn::Wake() {
  loop.Ready(this);
}

namespace {

// A blocking task's answer on its way to the client: written into the connection's outgoing
// buffer, sent from there whenever the buffer holds outBound bytes; while the socket takes
// none of them the request suspends (its connection Parked) until the event task has sent
// them all. The buffer never holds more than outBound bytes. Once a send has failed (or
// timed out), every later write fails with its error.
class PoolWriter final : public bin::Writer {
 public:
  explicit PoolWriter(FrontConn& c) : c(c) {}
  // The error of the send that failed, if one did.
  const std::optional<bin::Error>& Failed() const { return failed; }
  bin::IoResult Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    while (done < p.size()) {
      if (failed) return {static_cast<int64_t>(done), *failed};
      if (pending() >= outBound) {
        if (!send()) continue;
        if (pending() >= outBound) {
          c.job->Suspend();
          if (c.timedOut) failed = c.tcp->SendTimedOut();
          continue;
        }
      }
      if (c.sent > 0) {
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.sent));
        c.sent = 0;
      }
      const size_t n = std::min(p.size() - done, outBound - pending());
      c.out.insert(c.out.end(), p.begin() + static_cast<std::ptrdiff_t>(done),
                   p.begin() + static_cast<std::ptrdiff_t>(done + n));
      done += n;
    }
    return {static_cast<int64_t>(done), std::nullopt};
  }

 private:
  size_t pending() const { return c.out.size() - c.sent; }
  // One send of what the buffer holds; false when it failed.
  bool send() {
    const bin::IoResult r = c.tcp->TrySend(std::span(c.out).subspan(c.sent));
    if (r.err) {
      failed = *r.err;
      return false;
    }
    c.sent += static_cast<size_t>(r.n);
    return true;
  }

  FrontConn& c;
  std::optional<bin::Error> failed;
};

}  // namespace

void EventLoop::Run() {
  epoll_event events[maxEvents];
  for (;;) {
    const int n = ::epoll_wait(epfd, events, maxEvents, nextTimeout());
    if (n < 0) {
      if (errno == EINTR) continue;
      db.logger.Print(log::Level::Error, fmt::format("epoll_wait: {}", std::strerror(errno)));
      continue;
    }
    bool mail = false;
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<FrontConn*>(events[i].data.ptr);
      if (c == nullptr) {
        mail = true;
        continue;
      }
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->readable = true;
      if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->hangup = true;
      if (events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c->writable = true;
      touch(c);
    }
    if (mail) takeMail();
    for (FrontConn* c : work) {
      c->queued = false;
      progress(c);
    }
    work.clear();
    // Every append read this round, in one push.
    db.workerInbox->PushAll(batch);
    if (!slow.empty()) expire();
  }
}

int EventLoop::nextTimeout() const {
  if (slow.empty()) return -1;
  Clock::time_point first = slow.front()->lastSent;
  for (const FrontConn* c : slow) first = std::min(first, c->lastSent);
  const auto left = first + SendTimeout - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: a wake-up before the time would find nothing to end.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void EventLoop::expire() {
  const Clock::time_point now = Clock::now();
  for (FrontConn* c : slow)
    if (now - c->lastSent >= SendTimeout) expired.push_back(c);
  for (FrontConn* c : expired) {
    if (c->state == FrontConn::State::Parked) {
      // The request's own send fails, and it ends as a blocking send that timed out ends.
      c->timedOut = true;
      resume(c);
    } else {
      close(c, bin::Fail(c->tcp->SendTimedOut()));
    }
  }
  expired.clear();
}

void EventLoop::takeMail() {
  uint64_t count = 0;
  (void)!::read(evfd, &count, sizeof(count));
  {
    std::lock_guard<std::mutex> lock(mu);
    mailConns.swap(incoming);
    mailReady.swap(ready);
    signalled = false;
  }
  for (std::unique_ptr<TCPConn>& tcp : mailConns) adopt(std::move(tcp));
  mailConns.clear();
  for (FrontConn* c : mailReady) {
    answered(c);
    touch(c);
  }
  mailReady.clear();
}

void EventLoop::adopt(std::unique_ptr<TCPConn> tcp) {
  db.stats.connectionsTotal.fetch_add(1, std::memory_order_relaxed);
  db.stats.connectionsOpen.fetch_add(1, std::memory_order_relaxed);
  log::Line(log::Level::Info, fmt::format("client connected from {}", tcp->Remote()));
  auto* c = new FrontConn(*this, std::move(tcp));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = c;
  if (!c->tcp->SetNonBlocking() || ::epoll_ctl(epfd, EPOLL_CTL_ADD, c->tcp->Fd(), &ev) != 0) {
    close(c, bin::Fail(fmt::format("event front: {}", std::strerror(errno))));
    return;
  }
  touch(c);
}

void EventLoop::answered(FrontConn* c) {
  if (c->parked) {
    // Not answered yet: the event task sends on from here.
    c->parked = false;
    c->state = FrontConn::State::Parked;
    return;
  }
  if (c->state == FrontConn::State::Waiting) {
    BufferWriter w(c->out);
    if (auto r = db.finishAppend(c->append, w); r)
      ++c->requests;
    else
      c->failure = r.error();
    c->append = {};
  } else {
    if (!c->awayResult)
      c->failure = c->awayResult.error();
    else if (*c->awayResult)
      ++c->requests;
  }
  c->state = FrontConn::State::Reading;
}

void EventLoop::progress(FrontConn* c) {
  if (c->state == FrontConn::State::Parked) {
    if (flush(c)) resume(c);
    return;
  }
  if (c->state != FrontConn::State::Reading) return;
  for (;;) {
    if (c->failure) {
      (void)flush(c);
      close(c, bin::Fail(*c->failure));
      return;
    }
    if (!flush(c)) return;  // the client reads its answers first
    const size_t size = RequestSize(c->in);
    if (size == requestSizeUnknown || (size != 0 && c->in.size() >= size)) {
      start(c, size);
      return;
    }
    if (c->end) {
      finish(c);
      return;
    }
    if (!c->readable) {
      giveBackRoom(c->in);
      return;
    }
    fill(c);
  }
}

bool EventLoop::flush(FrontConn* c) {
  while (c->sent < c->out.size()) {
    if (!c->writable) {
      markSlow(c);
      return false;
    }
    const bin::IoResult r = c->tcp->TrySend(std::span(c->out).subspan(c->sent));
    // A failed connection is met again by the next read on it, or by the parked request's
    // next send.
    if (r.err) break;
    if (r.n > 0 && c->slow) c->lastSent = Clock::now();
    c->sent += static_cast<size_t>(r.n);
    if (c->sent < c->out.size()) c->writable = false;
  }
  c->out.clear();
  c->sent = 0;
  giveBackRoom(c->out);
  unmarkSlow(c);
  return true;
}

void EventLoop::fill(FrontConn* c) {
  const bin::IoResult r = c->tcp->TryRead(scratch);
  if (r.n > 0) {
    c->in.insert(c->in.end(), scratch.begin(), scratch.begin() + r.n);
    // A short read took what the socket held; the end of stream that came with it gives
    // no edge of its own.
    if (static_cast<size_t>(r.n) < scratch.size() && !c->hangup) c->readable = false;
    return;
  }
  c->readable = false;
  if (r.err) c->end = *r.err;
}

bool EventLoop::start(FrontConn* c, size_t size) {
  const Database::Route* route = Database::routeOf(c->in[0]);
  if (route == nullptr) {
    // Not a request kind: answered as a connection task answers it, ending the connection.
    HeldBytes src(c->in, nullptr, c->end);
    bufreader::BufferedReader reader(src, ConnBufSize);
    BufferWriter w(c->out);
    close(c, db.processRequest(w, reader));
    return false;
  }
  // Appends go to the worker from here unless changes are refused now (a follower, a sync
  // primary without a follower): those are answered by the pool as every other request.
  if (c->in[0] == proto::TypeAppendMeasures && size != requestSizeUnknown &&
      db.changeRefused() == 0) {
    HeldBytes src(std::span(c->in).subspan(1, size - 1), nullptr, std::nullopt);
    bufreader::BufferedReader reader(src, ConnBufSize);
    auto r = db.startAppend(*route, reader, c, batch, c->append);
    c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(size));
    if (!r) {
      close(c, bin::Fail(r.error()));
      return false;
    }
    c->state = FrontConn::State::Waiting;
    return true;
  }
  c->state = FrontConn::State::Away;
  front.ToPool(c);
  return true;
}

void EventLoop::finish(FrontConn* c) {
  if (c->in.empty() && c->end->Is(bin::ErrEOF)) {
    close(c, false);
    return;
  }
  // What the client sent before it went is read again as a connection task reads it, for
  // the same error and the same count of a failed request.
  HeldBytes src(c->in, nullptr, c->end);
  bufreader::BufferedReader reader(src, ConnBufSize);
  BufferWriter w(c->out);
  close(c, db.processRequest(w, reader));
}

void EventLoop::close(FrontConn* c, const bin::Result<bool>& why) {
  unmarkSlow(c);
  db.logEnd(c->tcp->Remote(), c->requests, why, c->tcp->PeerGone());
  c->tcp->Close();
  db.stats.connectionsOpen.fetch_sub(1, std::memory_order_relaxed);
  delete c;
}

Front::Front(Database& db, int eventThreads, int poolThreads) : db(db) {
  eventThreads = std::max(eventThreads, 1);
  poolThreads = std::max(poolThreads, 1);
  spareCap = static_cast<size_t>(poolThreads);
  for (int i = 0; i < eventThreads; ++i) loops.push_back(std::make_unique<EventLoop>(db, *this));
  try {
    for (auto& l : loops) threads.emplace_back([loop = l.get()] { loop->Run(); });
    for (int i = 0; i < poolThreads; ++i) threads.emplace_back([this] { poolRun(); });
  } catch (const std::system_error& e) {
    // The tasks that did start use this front: the process ends here rather than free it.
    log::Fatal(fmt::format("event front: {}", e.what()));
  }
}

Front::~Front() {
  for (std::thread& t : threads)
    if (t.joinable()) t.detach();
}

void Front::Adopt(std::unique_ptr<TCPConn> conn) {
  loops[nextLoop]->Adopt(std::move(conn));
  nextLoop = (nextLoop + 1) % loops.size();
}

void Front::ToPool(FrontConn* c) {
  {
    std::lock_guard<std::mutex> lock(poolMu);
    poolQueue.push_back(c);
  }
  poolCv.notify_one();
}

// The body of a blocking-pool request, on the connection's fiber: serves the request at the
// front of c->in through the request table.
void Front::servePooled(void* arg) {
  auto* c = static_cast<FrontConn*>(arg);
  // A request of known size is whole in `in`; one of unknown size goes on on the socket,
  // which this task reads as a connection task would.
  const size_t size = RequestSize(c->in);
  const bool whole = size != requestSizeUnknown;
  HeldBytes src(whole ? std::span(c->in).first(size) : std::span(c->in),
                whole ? nullptr : c->tcp.get(), std::nullopt);
  bufreader::BufferedReader reader(src, ConnBufSize);
  PoolWriter out(*c);
  c->awayResult = c->loop.DB().processRequest(out, reader);
  // A list that met a failed send ends as served (the stream is cut); the connection is done.
  if (out.Failed() && c->awayResult) c->failure = *out.Failed();
  const size_t used = std::min(c->in.size(), static_cast<size_t>(reader.TotalRead()));
  c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(used));
}

std::unique_ptr<Fiber> Front::takeFiber() {
  {
    std::lock_guard<std::mutex> lock(poolMu);
    if (!spareFibers.empty()) {
      std::unique_ptr<Fiber> f = std::move(spareFibers.back());
      spareFibers.pop_back();
      return f;
    }
  }
  try {
    return std::make_unique<Fiber>(requestStack);
  } catch (const std::system_error& e) {
    db.logger.Print(log::Level::Error, fmt::format("event front: {}", e.what()));
    return nullptr;
  }
}

void Front::giveFiber(std::unique_ptr<Fiber> f) {
  std::lock_guard<std::mutex> lock(poolMu);
  // Enough for the requests the pool serves at once; parked ones made the others.
  if (spareFibers.size() < spareCap) spareFibers.push_back(std::move(f));
}

void Front::poolRun() {
  for (;;) {
    FrontConn* c = nullptr;
    {
      std::unique_lock<std::mutex> lock(poolMu);
      poolCv.wait(lock, [&] { return !poolQueue.empty(); });
      c = poolQueue.front();
      poolQueue.pop_front();
    }
    if (!c->job) {
      c->job = takeFiber();
      if (!c->job) {
        c->awayResult = bin::Fail("event front: no stack for the request");
        c->loop.Ready(c);
        continue;
      }
      c->job->Start(&Front::servePooled, c);
    }
    if (!c->job->Resume()) {
      // The socket takes no more of the answer: the event task sends on as the client reads.
      c->parked = true;
      c->loop.Ready(c);
      continue;
    }
    giveFiber(std::move(c->job));
    c->timedOut = false;
    // What the answer left is sent now where the socket takes it, sparing the event task.
    if (c->sent < c->out.size()) {
      const bin::IoResult r = c->tcp->TrySend(std::span(c->out).subspan(c->sent));
      if (!r.err) c->sent += static_cast<size_t>(r.n);
    }
    c->loop.Ready(c);
  }
}

}  // namespace zolt::database
