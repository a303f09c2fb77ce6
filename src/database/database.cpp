/*
 * Builds the server object, runs its tasks and shuts them down, and holds the lock that keeps one
 * process on a database. New recovers the files first, because the writer and the worker both
 * start from the recovered state, and connects those two through inboxes that the Database owns.
 * Listen then binds the ports, Start launches the threads and Serve hands accepted connections to
 * the event front or to threads of their own. Stop reverses this from the outside in: HTTP first,
 * then the worker, then the storage writer, whose last rotation may still need work from the
 * stopped worker.
 */
#include "database/database.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <span>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "console/console.h"
#include "database/helpers.h"
#include "file/file.h"
#include "freelist/freelist.h"
#include "httpapi/api.h"
#include "recovery/recovery.h"
#include "version/version.h"
#include "zolt/filenames.h"

namespace zolt::database {

// Moves Dir and DatabaseName out of opt, so New must read the fields afterwards and not opt's
// strings. ExitCh and WaitGroup are dereferenced here, which is why New checks them for null
// before it constructs the object.
Database::Database(Options& opt)
    : dir(std::move(opt.Dir)),
      databaseName(std::move(opt.DatabaseName)),
      tcpPort(opt.TCPPort),
      logfile(opt.Logfile),
      logger(opt.Logfile),
      requestLog(opt.RequestLog),
      httpPort(opt.HttpPort),
      httpWrite(opt.HttpWrite),
      listenAddress(opt.ListenAddress),
      eventThreads(opt.EventThreads),
      blockingThreads(opt.BlockingThreads),
      exitCh(*opt.ExitCh),
      waitGroup(*opt.WaitGroup),
      replication(opt.Replication) {
  nameRequests();
}

Database::~Database() {
  // The tasks end with the process; a Database is destroyed only when none was started.
  if (writerThread.joinable()) writerThread.detach();
  if (workerThread.joinable()) workerThread.detach();
  // A std::thread destroyed while joinable terminates the process, hence the detaching. Releasing
  // front gives up the pointer without running Front's destructor.
  if (replThread.joinable()) replThread.detach();
  (void)front.release();
}

bin::Result<std::unique_ptr<Database>> New(Options opt) {
  if (opt.TCPPort <= 0) return bin::Fail("TCPPort option is required");
  if (opt.Dir.empty()) return bin::Fail("Dir option is required");
  if (opt.DatabaseName.empty()) return bin::Fail("DatabaseName option is required");
  if (opt.Logfile == nullptr) return bin::Fail("Logfile option is required");
  if (opt.ExitCh == nullptr) return bin::Fail("ExitCh option is required");
  if (opt.WaitGroup == nullptr) return bin::Fail("WaitGroup option is required");

  std::unique_ptr<Database> db(new Database(opt));
  if (auto r = db->prepareReplication(); !r) return bin::Fail(r.error());

  const auto began = std::chrono::steady_clock::now();
  auto report = recovery::Recovery(db->dir, db->databaseName);
  if (!report) return bin::Fail(report.error().Wrap("recovery.Recovery"));
  // The whole report record only with the trace on; a summary line always.
  if (log::TraceOn()) log::Line(log::Level::Info, recovery::ToString(*report));
  log::Line(log::Level::Info, recovery::Summary(*report, std::chrono::steady_clock::now() - began));

  // Both inboxes exist before the writer and the worker, which keep raw pointers to them. They are
  // also declared ahead of those two in the class, so they are destroyed after them.
  db->storageInbox = std::make_unique<storage::StorageInbox>();
  db->workerInbox = std::make_unique<worker::WorkerInbox>();

  storage::WriterOptions wo;
  wo.Inbox = db->storageInbox.get();
  worker::WorkerInbox* workerInbox = db->workerInbox.get();
  wo.WorkerInbox = [workerInbox](storage::Changes changes) {
    workerInbox->Push(std::move(changes));
  };
  wo.Dir = db->dir;
  wo.DatabaseName = db->databaseName;
  wo.WAL = report->WAL;
  wo.SnapshotNumber = report->SnapshotNumber;
  wo.DataFreeList = report->DataFreeList;
  wo.IndexFreeList = report->IndexFreeList;
  wo.ExitCh = &db->exitCh;
  wo.WaitGroup = &db->waitGroup;
  wo.RotateAfterBytes = opt.RotateAfterBytes;
  wo.Hold = &db->freeHold;
  wo.Stats = &db->stats;
  wo.KeepGenerations = opt.KeepGenerations;
  // Must run before wo is moved into NewWriter, as it adds the replication hook to these options.
  db->setUpReplication(wo);
  auto writer = storage::NewWriter(std::move(wo));
  if (!writer) return bin::Fail(writer.error().Wrap("storage.NewWriter"));
  db->storage = std::move(*writer);
  // The starting position pairs the recovered snapshot number with the log position the new writer
  // reports, so it can be set only once the writer exists.
  if (db->shipping)
    db->shipping->Start(repl::Position{report->SnapshotNumber, db->storage->Written()});
  log::Line(log::Level::Info, "storage created");

  auto pages = storage::NewPageReader(storage::PageReaderOptions{
      GetDataFilePath(db->dir, db->databaseName), GetIndexFilePath(db->dir, db->databaseName)});
  if (!pages) return bin::Fail(pages.error().Wrap("storage.NewPageReader"));
  db->pages = std::move(*pages);

  worker::Options wopt;
  wopt.Inbox = db->workerInbox.get();
  wopt.StorageInbox = db->storageInbox.get();
  wopt.Dir = db->dir;
  wopt.DatabaseName = db->databaseName;
  wopt.ExitCh = &db->exitCh;
  wopt.WaitGroup = &db->waitGroup;
  wopt.SnapshotNumber = report->SnapshotNumber;
  wopt.Pages = db->pages.get();
  const log::Logger* logger = &db->logger;
  wopt.Log = [logger](std::string_view line) { logger->Print(log::Level::Error, line); };
  // Moves the replayed metrics out of the report; nothing may read them from it after this line.
  wopt.ReplayMetrics = std::move(report->ReplayMetrics);
  wopt.Hold = &db->freeHold;
  wopt.Stats = &db->stats;
  db->worker = worker::New(std::move(wopt));
  log::Line(log::Level::Info, "worker created");
  return db;
}

bin::Result<void> Database::Listen() {
  auto l = TCPListener::Listen(tcpPort, listenAddress);
  if (!l) return bin::Fail(fmt::format("net.Listen: {}; port={}", l.error().Text(), tcpPort));
  listener = std::move(*l);
  if (httpPort != 0) {
    // The callbacks capture this and run on the HTTP listener's threads, so the Database must
    // outlive that listener.
    auto h = monitor::HttpServer::Listen(monitor::Options{
        .Address = listenAddress,
        .Port = static_cast<int>(httpPort),
        .Metrics = [this] { return MetricsText(); },
        .Healthy = [this] { return !Stopping(); },
        .Routes =
            [this](httplib::Server& s) {
              httpapi::Register(
                  s, httpapi::Options{
                         .Server = this, .Write = httpWrite, .Log = [this](std::string_view line) {
                           logger.Print(log::Level::Error, line);
                         }});
              console::Register(s);
            },
    });
    if (!h) return bin::Fail(fmt::format("http.Listen: {}", h.error().Text()));
    http = std::move(*h);
  }
  if (auto r = listenReplication(); !r) return r;
  return {};
}

std::string Database::MetricsText() const {
  // The clock is read once, and on the same clock as startTime, so start time plus uptime gives
  // the moment of this call. A start at 1000.0 and a reading at 1002.5 give an uptime of 2.5
  // seconds.
  const auto now = std::chrono::system_clock::now();
  const auto seconds = [](std::chrono::system_clock::duration d) {
    return std::chrono::duration<double>(d).count();
  };
  return stats::Render(stats, stats::Process{
                                  .version = version::Version(),
                                  .revision = version::Revision(),
                                  .startTime = seconds(startTime.time_since_epoch()),
                                  .uptime = seconds(now - startTime),
                                  .residentBytes = stats::ResidentBytes(),
                              });
}

void Database::Start() {
  if (!follower) writerThread = std::thread([this] { storage->Run(); });
  if (primary) replThread = std::thread([this] { primary->Run(); });
  if (follower) replThread = std::thread([this] { follower->Run(); });
  // Counted before the thread exists; otherwise Stop's Wait could find a count of zero and pass
  // before the worker had registered.
  waitGroup.Add(1);
  workerThread = std::thread([this] { worker->Run(); });
  tasksStarted = true;
  if (http) http->Start();
  logger.Print(log::Level::Info, "database started");
}

void Database::Serve() {
  // If the front's threads cannot be created, front stays null and the loop below falls back to
  // one thread per connection.
  if (eventThreads > 0) {
    try {
      front = std::make_unique<Front>(*this, static_cast<int>(eventThreads),
                                      static_cast<int>(blockingThreads));
    } catch (const std::system_error& e) {
      logger.Printf(log::Level::Error, "event front: {}; one task per connection\n", e.what());
    }
  }
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) {
      logger.Printf(log::Level::Error, "listener.Accept: {}\n", conn.error().Text());
      ::sleep(1);
      continue;
    }
    if (front) {
      front->Adopt(std::move(*conn));
      continue;
    }
    try {
      std::thread([this, c = std::move(*conn)]() mutable { handleTCPConn(std::move(c)); }).detach();
    } catch (const std::system_error& e) {
      // No task for this client (the connection is closed); the server goes on.
      logger.Printf(log::Level::Error, "listener.Accept: {}\n", e.what());
      ::sleep(1);
    }
  }
}

void Database::Stop(std::chrono::milliseconds writerTimeout) {
  // The HTTP listener stops first, while the worker still answers the requests it has
  // running (its streams end at their next piece); then the exit signal.
  httpStopping.store(true, std::memory_order_relaxed);
  if (http) http->Stop();
  exitCh.Fire();
  // Without Start there is no worker thread, and joining a thread that was never started would
  // throw.
  if (!tasksStarted) return;
  waitGroup.Wait();
  workerThread.join();
  // A follower never started writerThread, so there is no final batch to wait for.
  if (follower) {
    replThread.join();
    return;
  }
  // A clean stop must not leave a torn packet at the end of the log: wait for the writer's
  // final batch. A rotation the writer began before the stop waits for the snapshot the
  // worker writes; the worker has ended, so its commits are applied here, on this task,
  // until the writer is through (the requests that came after the stop stay unserved).
  const auto end = std::chrono::steady_clock::now() + writerTimeout;
  std::vector<worker::WorkerItem> items;
  while (!storage->WaitDone(std::chrono::milliseconds(20))) {
    // Tested after each wait of up to 20 ms, so the limit can be overrun by about one round. On
    // this return the writer and replication threads are left unjoined.
    if (std::chrono::steady_clock::now() >= end) return;
    workerInbox->DrainInto(items);
    bool commits = false;
    for (worker::WorkerItem& item : items) {
      if (!std::holds_alternative<storage::Changes>(item)) continue;
      // Goes back into the inbox because doWork is called without arguments. Calling it from this
      // thread is possible only because workerThread has been joined, so nothing else is using the
      // worker.
      workerInbox->Push(std::move(item));
      commits = true;
    }
    if (commits) worker->doWork();
  }
  writerThread.join();
  if (replThread.joinable()) replThread.join();
}

namespace {

// The process ID a lock file holds, or 0 when it holds none.
long heldBy(const std::string& path) {
  auto bytes = file::ReadFile(path);
  if (!bytes) return 0;
  long pid = 0;
  size_t digits = 0;
  for (uint8_t b : *bytes) {
    if (b == '\n' && digits > 0) break;
    // "4217\n" builds 4, 42, 421, 4217 and stops at the newline; a missing newline is accepted
    // too. An empty file, a leading newline or any other character gives 0. The cap of 18 digits
    // keeps the multiplication within a 64-bit long.
    if (b < '0' || b > '9' || digits == 18) return 0;
    pid = pid * 10 + (b - '0');
    ++digits;
  }
  return pid;
}

}  // namespace

bin::Result<file::Lock> LockDatabase(const std::string& dir, const std::string& databaseName) {
  const std::string path = GetLockFilePath(dir, databaseName);
  auto lock = file::Lock::Acquire(path);
  if (!lock) {
    // Only a lock held elsewhere gets the "in use" text; other failures, such as a file that
    // cannot be opened, pass through unchanged.
    if (!lock.error().Is(file::ErrLocked)) return bin::Fail(lock.error());
    std::string text =
        fmt::format("database {} in {} is in use by another server", Quote(databaseName), dir);
    if (const long pid = heldBy(path); pid > 0) text += fmt::format(" (pid {})", pid);
    return bin::Fail(std::move(text));
  }
  // The holder's ID is for the refusal's line only, so it is written where it can be (not on
  // a full disk, say); through a second handle, as the lock stays with the first one.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (auto f = file::File::Open(path, O_WRONLY, 0)) {
    const bin::IoResult w =
        f->WriteAt(std::span(reinterpret_cast<const uint8_t*>(pid.data()), pid.size()), 0);
    // Opening did not truncate, so a longer old ID leaves a tail: "987\n" written over "12345\n"
    // reads "987\n5\n" until it is cut to 4 bytes. After a failed or short write the file is cut
    // to nothing, so heldBy reports no ID instead of a partial one.
    const bool whole = !w.err && w.n == static_cast<int64_t>(pid.size());
    (void)f->Truncate(whole ? static_cast<int64_t>(pid.size()) : 0);
  }
  return lock;
}

}  // namespace zolt::database
