#pragma once
// A local etcd for the tests: /usr/bin/etcd on loopback with free client and peer ports and a
// data directory of its own, started and waited for until it answers a health request, stopped
// by SIGTERM (or SIGKILL), and started again on the same ports and data. It belongs to the
// thread that made it.

#include <chrono>
#include <memory>
#include <string>

#include "support/files.h"
#include "support/process.h"

namespace testsupport {

class LocalEtcd {
 public:
  // The etcd program the tests run.
  static constexpr const char* kProgram = "/usr/bin/etcd";

  // Picks the ports and the directory; does not start.
  LocalEtcd();
  ~LocalEtcd();
  LocalEtcd(const LocalEtcd&) = delete;
  LocalEtcd& operator=(const LocalEtcd&) = delete;

  // Starts etcd (again, on the same ports and data, after a stop) and waits until it answers
  // a health request; returns "" then, or why it is not serving (the program is missing, it
  // ended, or it did not answer within limit) with the end of its output.
  std::string Start(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Stops etcd with SIGTERM and waits for its end.
  void Stop();
  // Stops etcd with SIGKILL.
  void Kill();
  bool Running();

  int ClientPort() const { return clientPort; }
  // "127.0.0.1:<client port>", as the programs' etcd options take it.
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(clientPort); }
  // What etcd wrote so far.
  std::string Output() const;

 private:
  TempDir dir{"marvek_etcd"};
  int clientPort = 0;
  int peerPort = 0;
  std::unique_ptr<Process> process;
};

// Returns whether an etcd at 127.0.0.1:port answers its health request as healthy.
bool EtcdHealthy(int port);

}  // namespace testsupport
