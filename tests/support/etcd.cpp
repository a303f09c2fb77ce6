/*
 * Runs one etcd at a time on two ports and a data directory chosen once per object, so a later
 * Start finds the data of the earlier run. Start launches the process and polls EtcdHealthy until
 * it answers, ends or runs out of time. Stop and Kill both wait for the end and drop the process
 * object, and the next Start makes a new one.
 */
#include "support/etcd.h"

#include <httplib.h>
#include <unistd.h>

#include <thread>

namespace testsupport {

LocalEtcd::LocalEtcd() {
  clientPort = FreePort();
  // FreePort does not hold the port it found, so a second call can return the same one; the two
  // listeners need different ports.
  do peerPort = FreePort();
  while (peerPort == clientPort);
}

LocalEtcd::~LocalEtcd() {
  // The members are destroyed after this body, so etcd has ended before its data directory is
  // removed.
  if (process) Stop();
}

bool EtcdHealthy(int port) {
  httplib::Client c("127.0.0.1", port);
  // The timeouts bound a single probe, so that Start gets back to its deadline even when the port
  // accepts but stays silent.
  c.set_connection_timeout(std::chrono::seconds(1));
  c.set_read_timeout(std::chrono::seconds(2));
  auto res = c.Get("/health");
  return res && res->status == 200 && res->body.find("\"true\"") != std::string::npos;
}

std::string LocalEtcd::Start(std::chrono::milliseconds limit) {
  if (access(kProgram, X_OK) != 0)
    return std::string(kProgram) + " is missing: scripts/deps test installs etcd-server";
  if (process && process->Running()) return "";
  std::string client = "http://127.0.0.1:" + std::to_string(clientPort);
  std::string peer = "http://127.0.0.1:" + std::to_string(peerPort);
  ProcessOptions opt;
  opt.out = dir.File("etcd.out");
  opt.err = opt.out;
  process = std::make_unique<Process>(
      kProgram,
      std::vector<std::string>{"--name", "test", "--data-dir", dir.File("data"),
                               "--listen-client-urls", client, "--advertise-client-urls", client,
                               "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
                               "--initial-cluster", "test=" + peer, "--log-outputs", "stderr"},
      opt);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!EtcdHealthy(clientPort)) {
    // Checked in each round so that an etcd that ends early is reported at once, with its output,
    // instead of at the deadline.
    if (!process->Running()) return "etcd ended at start-up:\n" + Output();
    if (std::chrono::steady_clock::now() > deadline)
      return "etcd did not answer its health request in time:\n" + Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

void LocalEtcd::Stop() {
  if (process) process->Stop(15, std::chrono::seconds(30));
  process.reset();
}

void LocalEtcd::Kill() {
  if (process) process->Kill();
  process.reset();
}

bool LocalEtcd::Running() {
  return process && process->Running();
}

std::string LocalEtcd::Output() const {
  std::string out = ReadFile(dir.File("etcd.out"));
  // Keeps the end, where the reason for a failure is likely to be: of 5000 bytes the first 1000
  // are dropped.
  return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
}

}  // namespace testsupport
