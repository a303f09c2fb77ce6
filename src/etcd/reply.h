#pragma once
// The texts of etcd's JSON gateway: base64 for keys and values, and the parsers of each reply
// the client reads. A reply that is not what the gateway sends (not JSON, a field of the wrong
// type, a number that is not one, bad base64) is an error, never an exception or a crash.
// Plain functions; any task may call them. They use no HTTP: the fuzz build links them alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/io/error.h"
#include "etcd/etcd.h"

namespace zolt::etcd::reply {

// Returns in as standard base64 with padding.
std::string Base64(std::string_view in);
// Returns the bytes of standard (or URL-safe) base64 text, nothing when it is not base64.
std::optional<std::string> Unbase64(std::string_view in);

// Each returns what the reply to one call holds.
bin::Result<RangeResult> Range(std::string_view body);
bin::Result<int64_t> Revision(std::string_view body);  // a put's
bin::Result<int64_t> Deleted(std::string_view body);   // a delete's count
bin::Result<TxnResult> Txn(std::string_view body);
bin::Result<Lease> Grant(std::string_view body);
// A renewal's TTL; ErrLeaseLapsed when the lease is gone.
bin::Result<int64_t> KeepAlive(std::string_view body, int64_t id);
// etcd's message in an error reply, or "" when body holds none.
std::string ErrorMessage(std::string_view body);

// One message of a watch stream.
struct WatchMessage {
  bool Created = false;  // etcd confirmed the watch
  int64_t Revision = 0;  // the store's revision with the message
  std::vector<Event> Events;
};
// Returns one line of the watch stream; a compaction, a cancellation or an error message is an
// error saying so (the watch is over).
bin::Result<WatchMessage> Watch(std::string_view line);

}  // namespace zolt::etcd::reply
