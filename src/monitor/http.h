#pragma once
// The monitoring listener: an HTTP server beside the database's own protocol, answering
// GET /metrics (the server's figures in the Prometheus text format) and GET /healthz ("ok"
// while the server serves, 503 once it stops). It runs its own threads and reads only what
// its callbacks hand it, so it never holds up the worker or the storage writer. Built, started
// and stopped by the server's main task.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bin/io/error.h"

namespace httplib {
class Server;
}

namespace zolt::monitor {

struct Options {
  std::string Address;  // an IPv4 or IPv6 literal; empty: every address
  int Port = 0;
  std::function<std::string()> Metrics;  // the exposition text; called on the listener's threads
  std::function<bool()> Healthy;         // false once the server stops
  // Registers more routes on the listener before it binds (the HTTP API); may be empty.
  std::function<void(httplib::Server&)> Routes;
};

class HttpServer {
 public:
  // Binds the port; fails with "listen http <address>:<port>: <reason>".
  static bin::Result<std::unique_ptr<HttpServer>> Listen(Options opts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves on a thread of its own until Stop.
  void Start();
  // Stops serving and waits for the listener's thread. Later calls do nothing.
  void Stop();

 private:
  explicit HttpServer(Options opts);

  Options opts;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
};

}  // namespace zolt::monitor
