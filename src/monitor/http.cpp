/*
 * Serves metrics and health over HTTP from a listener bound in one step and started in another.
 * Listen registers the routes and binds, Start accepts requests on a new thread, and Stop ends the
 * serving and joins that thread, as the destructor also does.
 */
#include "monitor/http.h"

#include <fmt/format.h>
#include <httplib.h>

#include <cerrno>
#include <cstring>

namespace zolt::monitor {

HttpServer::HttpServer(Options o)
    : opts(std::move(o)), server(std::make_unique<httplib::Server>()) {}

HttpServer::~HttpServer() {
  Stop();
}

bin::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(Options opts) {
  std::unique_ptr<HttpServer> h(new HttpServer(std::move(opts)));
  httplib::Server& s = *h->server;
  // The handlers capture this reference to the heap object's member, which outlives the call,
  // unlike the parameter opts.
  const Options& o = h->opts;
  s.Get("/metrics", [&o](const httplib::Request&, httplib::Response& res) {
    res.set_content(o.Metrics ? o.Metrics() : std::string(),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
  s.Get("/healthz", [&o](const httplib::Request&, httplib::Response& res) {
    // With no callback set, the answer is healthy.
    const bool healthy = !o.Healthy || o.Healthy();
    res.status = healthy ? 200 : 503;
    res.set_content(healthy ? "ok\n" : "stopping\n", "text/plain; charset=utf-8");
  });
  if (o.Routes) o.Routes(s);
  // Every address: IPv6 any, which takes IPv4 too, or IPv4 any where IPv6 is missing.
  bool bound = false;
  if (o.Address.empty()) {
    bound = s.bind_to_port("::", o.Port) || s.bind_to_port("0.0.0.0", o.Port);
  } else {
    bound = s.bind_to_port(o.Address, o.Port);
  }
  if (!bound) {
    // Saved at once, before the formatting can change errno.
    const int err = errno;
    return bin::Fail(fmt::format("listen http {}:{}: {}", o.Address, o.Port,
                                 err != 0 ? std::strerror(err) : "cannot bind"));
  }
  return h;
}

void HttpServer::Start() {
  thread = std::thread([this] { server->listen_after_bind(); });
}

void HttpServer::Stop() {
  // The thread is joinable only between Start and the first join, so a Stop without Start returns
  // here too.
  if (!thread.joinable()) return;
  server->stop();
  thread.join();
}

}  // namespace zolt::monitor
