/*
 * Plays a fixed script to a client over loopback from a background thread. The constructor listens
 * before it starts that thread, so a client may connect as soon as it has Address(). Only serve()
 * writes requests, and Requests() joins the thread before reading them, so they need no lock.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace zolt::client::testing {

ScriptedServer::ScriptedServer(std::vector<Exchange> s) : script(std::move(s)) {
  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd, 4) != 0)
    throw std::runtime_error("cannot listen on loopback");
  // Bind was given port 0, so the kernel chose a free port, which is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  thread = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  if (thread.joinable()) {
    ::shutdown(listenFd, SHUT_RDWR);
    thread.join();
  }
  ::close(listenFd);
}

std::string ScriptedServer::Address() const {
  return "127.0.0.1:" + std::to_string(port);
}

std::vector<std::vector<uint8_t>> ScriptedServer::Requests() {
  if (thread.joinable()) thread.join();
  return requests;
}

void ScriptedServer::serve() {
  int fd = ::accept(listenFd, nullptr, nullptr);
  if (fd < 0) return;
  timeval tv{10, 0};  // a client that hangs fails the test instead of blocking it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto readExactly = [&fd](size_t n, std::vector<uint8_t>& out) {
    // Asks for no more than is still missing, so bytes of the next request stay in the socket.
    while (out.size() < n) {
      uint8_t buf[4096];
      ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.insert(out.end(), buf, buf + got);
    }
    return true;
  };
  bool closed = false;
  for (const Exchange& ex : script) {
    if (ex.nextConnection) {
      ::close(fd);
      fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) return;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    std::vector<uint8_t> req;
    const bool complete = readExactly(ex.requestSize, req);
    requests.push_back(std::move(req));
    if (!complete) {
      closed = true;
      break;
    }
    // A 10-byte reply with pieceSize 4 goes out as 4, 4 and 2 bytes. An empty reply makes the step
    // 0, but then the loop never runs.
    const size_t piece = ex.pieceSize ? ex.pieceSize : ex.reply.size();
    for (size_t off = 0; off < ex.reply.size(); off += piece) {
      const size_t n = std::min(piece, ex.reply.size() - off);
      ::send(fd, ex.reply.data() + off, n, MSG_NOSIGNAL);
      if (ex.pieceSize) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ex.closeAfter) {
      closed = true;
      break;
    }
  }
  // The trailing entry is added even when empty, but not after closeAfter or a request cut short.
  if (!closed) {
    std::vector<uint8_t> rest;
    uint8_t buf[4096];
    for (;;) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      rest.insert(rest.end(), buf, buf + got);
    }
    requests.push_back(std::move(rest));
  }
  ::close(fd);
}

}  // namespace zolt::client::testing
