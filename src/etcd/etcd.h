#pragma once
// A small client of etcd's v3 API through its JSON gateway (HTTP POST of JSON bodies, keys and
// values in base64, 64-bit numbers as decimal strings): range reads, puts, deletes, compare-
// and-swap transactions, leases, and a watch of a prefix read by a task of its own.
//
// Every call makes one HTTP request with a deadline (a lost etcd never blocks a caller for
// longer than the configured timeouts) and tries the endpoints in turn when one refuses the
// connection, starting from the last one that answered. A reply larger than the configured
// limit is an error. Errors name the endpoint and carry etcd's own message; nothing throws.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bin/io/error.h"

namespace zolt::etcd {

struct Options {
  std::vector<std::string> Endpoints;  // "host:port", tried in turn
  std::chrono::milliseconds ConnectTimeout{1000};
  std::chrono::milliseconds Timeout{3000};  // for the whole of one reply
  size_t MaxReply = 16 << 20;               // bytes of one reply (or one watch message)
};

// Returns the endpoints of a list "host:port[,host:port...]"; fails naming a bad entry.
bin::Result<std::vector<std::string>> ParseEndpoints(std::string_view list);

// The error of a renewal of a lease that has lapsed or was never granted.
inline const bin::Error ErrLeaseLapsed = bin::Error::Named("lease has lapsed");

// A key as etcd holds it.
struct KeyValue {
  std::string Key;
  std::string Value;
  int64_t CreateRevision = 0;
  int64_t ModRevision = 0;
  int64_t Version = 0;
  int64_t Lease = 0;
};

// What a range read returns: the keys in key order and the store's revision it was read at.
struct RangeResult {
  std::vector<KeyValue> Kvs;
  int64_t Revision = 0;
};

// A condition of a transaction on one key.
struct Compare {
  enum class Kind : uint8_t {
    Absent,             // the key does not exist
    ValueEquals,        // the key exists with Value
    ModRevisionEquals,  // the key was last changed at ModRevision (0: absent)
  };
  Kind What = Kind::Absent;
  std::string Key;
  std::string Value;
  int64_t ModRevision = 0;

  static Compare Absent(std::string key) { return {Kind::Absent, std::move(key), {}, 0}; }
  static Compare ValueIs(std::string key, std::string value) {
    return {Kind::ValueEquals, std::move(key), std::move(value), 0};
  }
  static Compare ModRevisionIs(std::string key, int64_t rev) {
    return {Kind::ModRevisionEquals, std::move(key), {}, rev};
  }
};

// An operation of a transaction.
struct Op {
  enum class Kind : uint8_t { Put, Delete, Get };
  Kind What = Kind::Put;
  std::string Key;
  std::string Value;  // Put
  int64_t Lease = 0;  // Put: 0 for none

  static Op Put(std::string key, std::string value, int64_t lease = 0) {
    return {Kind::Put, std::move(key), std::move(value), lease};
  }
  static Op Delete(std::string key) { return {Kind::Delete, std::move(key), {}, 0}; }
  static Op Get(std::string key) { return {Kind::Get, std::move(key), {}, 0}; }
};

struct TxnResult {
  bool Succeeded = false;
  int64_t Revision = 0;
  // The keys each Get of the branch that ran read, in the order of its operations.
  std::vector<std::vector<KeyValue>> Gets;
};

// A lease: its ID and the seconds it lives without a renewal.
struct Lease {
  int64_t ID = 0;
  int64_t TTL = 0;
};

// One change seen by a watch.
struct Event {
  enum class Kind : uint8_t { Put, Delete };
  Kind What = Kind::Put;
  KeyValue Kv;  // a Delete has the key and its ModRevision only
};

// Returns the end of the range of every key that begins with prefix ("" for the empty prefix:
// every key).
std::string PrefixEnd(std::string_view prefix);

// The client. Holds no connection between calls, so any task may call it at any time.
class Client {
 public:
  explicit Client(Options opts);

  const Options& Opts() const { return opts_; }

  // Returns the key's value, and the revision read at; an absent key has no entry.
  bin::Result<RangeResult> Get(std::string_view key) const;
  // Returns every key that begins with prefix, in key order, read at one revision.
  bin::Result<RangeResult> GetPrefix(std::string_view prefix) const;
  // Sets key to value (under lease unless 0); returns the revision of the change.
  bin::Result<int64_t> Put(std::string_view key, std::string_view value, int64_t lease = 0) const;
  // Deletes key; returns how many keys went (0 or 1).
  bin::Result<int64_t> Delete(std::string_view key) const;
  // Runs onSuccess when every condition holds, else onFailure, as one atomic step.
  bin::Result<TxnResult> Txn(std::span<const Compare> when, std::span<const Op> onSuccess,
                             std::span<const Op> onFailure) const;

  // Grants a lease of ttl seconds.
  bin::Result<Lease> Grant(int64_t ttl) const;
  // Renews lease id once; returns its TTL again. A lease that has lapsed (or was never
  // granted) is ErrLeaseLapsed.
  bin::Result<int64_t> KeepAlive(int64_t id) const;
  // Revokes lease id, deleting the keys under it. A lapsed lease is not an error.
  bin::Result<void> Revoke(int64_t id) const;

 private:
  // Sends body to path ("/v3/kv/range") and returns the reply's body.
  bin::Result<std::string> Call(std::string_view path, const std::string& body) const;

  Options opts_;
  mutable std::atomic<size_t> first_{0};  // the endpoint that answered last
};

// A watch of every key under a prefix from a revision on: a task of the watcher's own keeps
// one streaming request open and calls onEvents with each batch of changes, in the store's
// order, with the revision of the batch. When the stream ends or fails (etcd went away, the
// revision was compacted), onError is called with why and the task ends; the owner makes a
// new watcher to go on. Destroying the watcher cancels the request and joins its task.
class Watcher {
 public:
  using EventsFn = std::function<void(std::span<const Event>, int64_t revision)>;
  using ErrorFn = std::function<void(const bin::Error&)>;

  // Starts the watch on a task of its own. The callbacks run on that task, must not destroy
  // the watcher and must return soon.
  Watcher(Options opts, std::string prefix, int64_t fromRevision, EventsFn onEvents,
          ErrorFn onError);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Waits until etcd has confirmed the watch (or it failed); returns whether it runs.
  bool WaitCreated(std::chrono::milliseconds limit);
  // True once the task has ended.
  bool Ended();

 private:
  struct State;
  void Run(std::string prefix, int64_t fromRevision, EventsFn onEvents, ErrorFn onError);

  Options opts_;
  std::shared_ptr<State> state_;
  std::thread task_;
};

}  // namespace zolt::etcd
