#pragma once
// The event front: a few event tasks that serve every connection of the server. Each event
// task waits on the sockets of its connections with epoll, takes the complete requests out
// of what it read, pushes the appends of one round into the worker inbox at once and writes
// their replies itself when the worker's answers come back, so that a batch of appends costs
// one wake-up of the event task rather than one per request. Every other request (lists,
// scans of stored pages, metric changes) goes to a bounded pool of blocking tasks, which
// serve it as a connection task would, so that a long answer never stalls the event tasks.
// A blocking task writes the answer into its connection's bounded outgoing buffer; when the
// client does not read it, the request is set aside on its own stack (fiber.h) and the task
// goes back to the pool, the event task sends on as the client reads and the pool resumes
// the request once the buffer is sent. A client that reads nothing for the send timeout is
// let go as a blocking send lets it go.
// A connection serves one request at a time, in the order it sent them: the next one is read
// only once the answer before it has reached the socket.
//
// Owned by the Database; the accept loop calls Adopt, the other members belong to the front's
// own tasks.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "database/fiber.h"
#include "database/net.h"

namespace zolt::database {

class Database;
class EventLoop;
struct FrontConn;

// The size of the request at the front of b, its type byte included: 0 while b is too short
// to tell, requestSizeUnknown for a type whose size is not known here (served by the blocking
// pool as it arrives). A type no route serves counts as its type byte alone.
inline constexpr size_t requestSizeUnknown = SIZE_MAX;
size_t RequestSize(std::span<const uint8_t> b);

class Front {
 public:
  // Starts `eventThreads` event tasks and `poolThreads` blocking tasks (at least one each)
  // serving requests through db, which must outlive the front. Throws std::system_error when
  // an event task's epoll set cannot be made; a task that cannot be started ends the process.
  Front(Database& db, int eventThreads, int poolThreads);
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;
  // The tasks end with the process; a Front is never destroyed while they run.
  ~Front();

  // Hands an accepted connection to the next event task. Called by the accept loop.
  void Adopt(std::unique_ptr<TCPConn> conn);

  // Queues a connection whose request the blocking pool serves; called by an event task.
  void ToPool(FrontConn* conn);

 private:
  void poolRun();
  // The body of a blocking-pool request, on its connection's fiber (arg: the FrontConn):
  // serves the request at the front of what the connection read through the request table.
  static void servePooled(void* arg);
  // A fiber for a request, a spare one where there is one; null when none can be made.
  std::unique_ptr<Fiber> takeFiber();
  void giveFiber(std::unique_ptr<Fiber> f);

  Database& db;
  std::vector<std::unique_ptr<EventLoop>> loops;
  size_t nextLoop = 0;  // the accept loop's alone

  std::mutex poolMu;
  std::condition_variable poolCv;
  std::deque<FrontConn*> poolQueue;                 // guarded by poolMu
  std::vector<std::unique_ptr<Fiber>> spareFibers;  // guarded by poolMu
  size_t spareCap = 0;                              // set before the tasks start
  std::vector<std::thread> threads;
};

}  // namespace zolt::database
