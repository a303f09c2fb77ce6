#pragma once
// A loopback TCP server for client tests: it accepts a connection and plays a script of
// exchanges, each reading a request of a known size and answering with given bytes (an
// exchange may ask for the client's next connection first), then keeps what the client sent
// so that the test can check the requests byte for byte.

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace zolt::client::testing {

struct Exchange {
  size_t requestSize = 0;       // bytes to read before replying
  std::vector<uint8_t> reply;   // bytes to write back
  size_t pieceSize = 0;         // when set, the reply goes out in pieces of this size
  bool closeAfter = false;      // close the connection after this reply
  bool nextConnection = false;  // drop the connection and read this request from the next one
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Exchange> script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Returns "127.0.0.1:<port>".
  std::string Address() const;
  // Waits until the script has been played and the client has closed (or the server closed)
  // and returns the requests read, one per exchange, then whatever came after the last.
  std::vector<std::vector<uint8_t>> Requests();

 private:
  void serve();

  int listenFd = -1;
  int port = 0;
  std::vector<Exchange> script;
  std::vector<std::vector<uint8_t>> requests;
  std::thread thread;
};

}  // namespace zolt::client::testing
