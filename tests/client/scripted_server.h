#pragma once
// A loopback TCP server for client tests: it accepts a connection and plays a script of
// exchanges, each reading a request of a known size and answering with given bytes (an
// exchange may ask for the client's next connection first), then keeps what the client sent
// so that the test can check the requests byte for byte.

#include <bit>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace zolt::client::testing {

using Bytes = std::vector<uint8_t>;

// Little-endian byte builders for scripted replies and expected requests.
struct B {
  Bytes b;
  B& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  B& u16(uint16_t v) { return u8(v & 0xff).u8(v >> 8); }
  B& u32(uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
  B& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
  B& f64(double v) { return u64(std::bit_cast<uint64_t>(v)); }
  B& add(const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
  operator Bytes() const { return b; }  // NOLINT
};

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
