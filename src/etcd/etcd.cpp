/*
 * Talks to etcd's v3 JSON gateway over plain HTTP: single calls for keys, transactions and leases,
 * and a long-running watch on a key prefix. A call builds a JSON body with keys and values in
 * base64, sends it through Call, which tries the endpoints in turn, and passes the reply text to a
 * parser in reply:: by way of Then. A watch runs on its own thread, cuts the reply stream into
 * lines and gives the parsed events to a callback. Thread and owner coordinate through
 * Watcher::State under its mutex, and the destructor cuts the request short and waits for the
 * thread.
 */
#include "etcd/etcd.h"

#include <httplib.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "etcd/reply.h"
#include "fmt/format.h"

namespace zolt::etcd {

namespace {

using nlohmann::json;
using reply::Base64;

// An empty end leaves range_end out, which etcd takes as the single key rather than a range.
json RangeBody(std::string_view key, std::string_view end) {
  json j{{"key", Base64(key)}};
  if (!end.empty()) j["range_end"] = Base64(end);
  return j;
}

// The lease goes out as a decimal string, the JSON form of a 64-bit integer in protobuf; 0 means
// no lease and is left out.
json PutBody(std::string_view key, std::string_view value, int64_t lease) {
  json j{{"key", Base64(key)}, {"value", Base64(value)}};
  if (lease != 0) j["lease"] = std::to_string(lease);
  return j;
}

struct HostPort {
  std::string Host;
  int Port = 0;
};

std::optional<HostPort> SplitEndpoint(std::string_view e) {
  if (e.starts_with("http://")) e.remove_prefix(7);
  size_t colon = e.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = e.substr(0, colon), port = e.substr(colon + 1);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535)
    return std::nullopt;
  return HostPort{std::string(host), p};
}

void SetTimeouts(httplib::Client& c, const Options& o, std::chrono::milliseconds read) {
  c.set_connection_timeout(o.ConnectTimeout);
  c.set_read_timeout(read);
  c.set_write_timeout(o.Timeout);
  c.set_keep_alive(false);
}

// Only these errors show that no request was sent, so only after them may another endpoint be
// tried without the risk of applying a write twice.
bool IsConnectFailure(httplib::Error e) {
  return e == httplib::Error::Connection || e == httplib::Error::ConnectionTimeout;
}

// etcd's message from an error reply, or the status.
std::string ErrorMessage(const httplib::Response& res, const std::string& body) {
  std::string m = reply::ErrorMessage(body);
  return m.empty() ? fmt::format("HTTP status {}", res.status) : m;
}

// Returns what parse makes of a call's reply body.
template <class F>
auto Then(bin::Result<std::string> body, F parse) -> decltype(parse(std::string_view())) {
  // parse gets a view of the body held here, which dies on return, so its result must not point
  // into it.
  if (!body) return std::unexpected(body.error());
  return parse(*body);
}

}  // namespace

bin::Result<std::vector<std::string>> ParseEndpoints(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = list.find(',');
    std::string_view e = list.substr(0, comma);
    while (!e.empty() && e.front() == ' ') e.remove_prefix(1);
    while (!e.empty() && e.back() == ' ') e.remove_suffix(1);
    if (!SplitEndpoint(e)) return bin::Fail(fmt::format("etcd endpoint {:?}: want host:port", e));
    out.emplace_back(e);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// The smallest key after all keys with this prefix: "ab" gives "ac", and "a" followed by 0xFF
// gives "b", because a trailing 0xFF cannot be raised and is dropped. If nothing is left, the
// single zero byte tells etcd to go on to the end of the key space.
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    if (uint8_t(end.back()) < 0xFF) {
      end.back() = char(uint8_t(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

Client::Client(Options opts) : opts_(std::move(opts)) {}

bin::Result<std::string> Client::Call(std::string_view path, const std::string& body) const {
  if (opts_.Endpoints.empty()) return bin::Fail("etcd: no endpoints");
  size_t n = opts_.Endpoints.size();
  // Starts at the endpoint that last replied: with three endpoints and first 2, the order is 2, 0,
  // 1. The index is only a hint shared by concurrent calls, so relaxed order is enough; a stale
  // one costs at most some failed connects.
  size_t first = first_.load(std::memory_order_relaxed) % n;
  std::string failures;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (first + k) % n;
    const std::string& ep = opts_.Endpoints[i];
    auto hp = SplitEndpoint(ep);
    if (!hp) return bin::Fail(fmt::format("etcd {}: want host:port", ep));
    httplib::Client c(hp->Host, hp->Port);
    SetTimeouts(c, opts_, opts_.Timeout);
    httplib::Request req;
    req.method = "POST";
    req.path = std::string(path);
    req.body = body;
    req.set_header("Content-Type", "application/json");
    std::string reply;
    bool tooLarge = false;
    req.content_receiver = [&](const char* d, size_t len, uint64_t, uint64_t) {
      // Returning false makes send fail, so tooLarge is tested before ok to report the real cause.
      // A reply of exactly MaxReply bytes still passes.
      if (reply.size() + len > opts_.MaxReply) {
        tooLarge = true;
        return false;
      }
      reply.append(d, len);
      return true;
    };
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    bool ok = c.send(req, res, err);
    if (tooLarge)
      return bin::Fail(fmt::format("etcd {}: reply larger than {} bytes", ep, opts_.MaxReply));
    // An error reply ends its chunked body with trailers, which the HTTP library takes for a
    // broken body: the reply itself has arrived whole by then.
    if (!ok && err == httplib::Error::Read && res.status >= 400 && !reply.empty()) ok = true;
    if (!ok) {
      if (IsConnectFailure(err)) {
        if (!failures.empty()) failures += "; ";
        failures += fmt::format("{}: cannot connect", ep);
        continue;
      }
      // The connection was made, so etcd may already have carried out the request; the call ends
      // here instead of repeating it elsewhere.
      return bin::Fail(
          fmt::format("etcd {}: {}", ep,
                      err == httplib::Error::Read ? "no reply in time" : httplib::to_string(err)));
    }
    // An error status counts too: the endpoint could be reached, which is what the next call needs
    // to know.
    first_.store(i, std::memory_order_relaxed);
    if (res.status != 200)
      return bin::Fail(fmt::format("etcd {}: {}", ep, ErrorMessage(res, reply)));
    return reply;
  }
  return bin::Fail(fmt::format("etcd: {}", failures));
}

bin::Result<RangeResult> Client::Get(std::string_view key) const {
  return Then(Call("/v3/kv/range", RangeBody(key, {}).dump()), reply::Range);
}

bin::Result<RangeResult> Client::GetPrefix(std::string_view prefix) const {
  return Then(Call("/v3/kv/range", RangeBody(prefix, PrefixEnd(prefix)).dump()), reply::Range);
}

bin::Result<int64_t> Client::Put(std::string_view key, std::string_view value,
                                 int64_t lease) const {
  return Then(Call("/v3/kv/put", PutBody(key, value, lease).dump()), reply::Revision);
}

bin::Result<int64_t> Client::Delete(std::string_view key) const {
  return Then(Call("/v3/kv/deleterange", RangeBody(key, {}).dump()), reply::Deleted);
}

// etcd runs onSuccess if every comparison holds, which an empty list does, and otherwise
// onFailure.
bin::Result<TxnResult> Client::Txn(std::span<const Compare> when, std::span<const Op> onSuccess,
                                   std::span<const Op> onFailure) const {
  json cmp = json::array();
  for (const Compare& c : when) {
    json e{{"key", Base64(c.Key)}, {"result", "EQUAL"}};
    switch (c.What) {
      case Compare::Kind::Absent:
        e["target"] = "CREATE";
        // etcd reports creation revision 0 for a key that does not exist, so equality with 0 tests
        // absence.
        e["create_revision"] = "0";
        break;
      case Compare::Kind::ValueEquals:
        e["target"] = "VALUE";
        e["value"] = Base64(c.Value);
        break;
      case Compare::Kind::ModRevisionEquals:
        e["target"] = "MOD";
        e["mod_revision"] = std::to_string(c.ModRevision);
        break;
    }
    cmp.push_back(std::move(e));
  }
  auto ops = [](std::span<const Op> list) {
    // Starting from json::array() makes an empty list go out as [] and not as null.
    json a = json::array();
    for (const Op& o : list) {
      switch (o.What) {
        case Op::Kind::Put:
          a.push_back({{"request_put", PutBody(o.Key, o.Value, o.Lease)}});
          break;
        case Op::Kind::Delete:
          a.push_back({{"request_delete_range", RangeBody(o.Key, {})}});
          break;
        case Op::Kind::Get:
          a.push_back({{"request_range", RangeBody(o.Key, {})}});
          break;
      }
    }
    return a;
  };
  json body{{"compare", cmp}, {"success", ops(onSuccess)}, {"failure", ops(onFailure)}};
  return Then(Call("/v3/kv/txn", body.dump()), reply::Txn);
}

bin::Result<Lease> Client::Grant(int64_t ttl) const {
  json body{{"TTL", std::to_string(ttl)}};
  return Then(Call("/v3/lease/grant", body.dump()), reply::Grant);
}

bin::Result<int64_t> Client::KeepAlive(int64_t id) const {
  json body{{"ID", std::to_string(id)}};
  return Then(Call("/v3/lease/keepalive", body.dump()),
              [id](std::string_view b) { return reply::KeepAlive(b, id); });
}

bin::Result<void> Client::Revoke(int64_t id) const {
  json body{{"ID", std::to_string(id)}};
  auto reply = Call("/v3/lease/revoke", body.dump());
  if (!reply) {
    // A lease that has expired or was revoked before is already in the wanted state, so revoking
    // twice succeeds. The match relies on Call passing etcd's message through in its error text.
    if (reply.error().Text().find("lease not found") != std::string::npos) return {};
    return std::unexpected(reply.error());
  }
  return {};
}

// What the watcher's task and its owner share.
struct Watcher::State {
  std::mutex mu;
  std::condition_variable cv;
  bool created = false;
  bool ended = false;
  bool stop = false;
  httplib::Client* live = nullptr;  // the request in flight, to cut it short
};

Watcher::Watcher(Options opts, std::string prefix, int64_t fromRevision, EventsFn onEvents,
                 ErrorFn onError)
    : opts_(std::move(opts)), state_(std::make_shared<State>()) {
  // The thread uses this, so it starts once opts_ and state_ are set, and the Watcher must stay at
  // its address. Both callbacks run on this thread.
  task_ = std::thread([this, p = std::move(prefix), fromRevision, ev = std::move(onEvents),
                       er = std::move(onError)]() mutable {
    Run(std::move(p), fromRevision, std::move(ev), std::move(er));
  });
}

// Blocks until Run has finished, including a callback in progress, so a Watcher must not be
// destroyed from its own callbacks. wait_for releases mu between attempts, which lets Run clear
// live and set ended.
Watcher::~Watcher() {
  std::unique_lock lk(state_->mu);
  state_->stop = true;
  // A request that is just starting may not have its socket yet: cut it again until the task
  // has seen the stop.
  while (!state_->ended) {
    if (state_->live != nullptr) state_->live->stop();
    state_->cv.wait_for(lk, std::chrono::milliseconds(20));
  }
  lk.unlock();
  task_.join();
}

// False when the limit passes first, and also when the watch was created but has ended since.
bool Watcher::WaitCreated(std::chrono::milliseconds limit) {
  std::unique_lock lk(state_->mu);
  state_->cv.wait_for(lk, limit, [&] { return state_->created || state_->ended; });
  return state_->created && !state_->ended;
}

bool Watcher::Ended() {
  std::lock_guard lk(state_->mu);
  return state_->ended;
}

void Watcher::Run(std::string prefix, int64_t fromRevision, EventsFn onEvents, ErrorFn onError) {
  State& st = *state_;
  json create{{"key", Base64(prefix)}, {"range_end", Base64(PrefixEnd(prefix))}};
  // Without start_revision etcd reports changes from now on; with it, the watch first replays
  // events from that revision, so none are missed after an earlier read.
  if (fromRevision > 0) create["start_revision"] = std::to_string(fromRevision);
  std::string body = json{{"create_request", create}}.dump();

  std::optional<bin::Error> failure;
  // Set once a reply's headers arrive, and also at the foot of the loop after any failure other
  // than a connect failure, so the next endpoint is tried only if this one could not be reached.
  bool connected = false;
  for (size_t k = 0; k < opts_.Endpoints.size() && !connected; ++k) {
    const std::string& ep = opts_.Endpoints[k];
    failure.reset();
    auto hp = SplitEndpoint(ep);
    if (!hp) {
      failure = bin::Error(fmt::format("etcd {}: want host:port", ep));
      break;
    }
    httplib::Client c(hp->Host, hp->Port);
    // The stream stays quiet while nothing changes: the owner cancels it, not a deadline. A
    // peer that vanished without closing is noticed by the owner's own calls.
    SetTimeouts(c, opts_, std::chrono::hours(24));
    {
      std::lock_guard lk(st.mu);
      // Testing stop and publishing live under one lock leaves no gap: the owner's stop is either
      // seen here or finds the client to cut.
      if (st.stop) break;
      st.live = &c;
    }
    httplib::Request req;
    req.method = "POST";
    req.path = "/v3/watch";
    req.body = body;
    req.set_header("Content-Type", "application/json");
    std::string pending;
    int status = 0;
    req.response_handler = [&](const httplib::Response& r) {
      status = r.status;
      connected = true;
      return true;
    };
    req.content_receiver = [&](const char* d, size_t len, uint64_t, uint64_t) {
      // Chunks need not match messages, each of which is one line. After a chunk "A\nB", A is
      // handled and B waits in pending for its newline.
      pending.append(d, len);
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (status != 200) continue;
        auto m = reply::Watch(line);
        if (!m) {
          failure = m.error().Wrap(fmt::format("etcd {}", ep));
          return false;
        }
        if (m->Created) {
          std::lock_guard lk(st.mu);
          st.created = true;
          st.cv.notify_all();
        }
        // Called without mu held, so the callback may query the watcher and the owner is not
        // blocked by a slow one.
        if (!m->Events.empty()) onEvents(m->Events, m->Revision);
      }
      // A line that grows past the limit without its end.
      if (pending.size() > opts_.MaxReply) {
        failure = bin::Error(
            fmt::format("etcd {}: watch message larger than {} bytes", ep, opts_.MaxReply));
        return false;
      }
      return true;
    };
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    bool ok = c.send(req, res, err);
    {
      std::lock_guard lk(st.mu);
      st.live = nullptr;
      // A stop makes send fail as well; leaving here keeps that from being taken for a lost watch.
      if (st.stop) break;
    }
    // A failure set by the receiver names the cause, so it is kept over the general "watch ended"
    // below.
    if (failure) break;
    if (!ok && !connected && IsConnectFailure(err)) {
      failure = bin::Error(fmt::format("etcd {}: cannot connect", ep));
      continue;
    }
    if (status != 200 && connected) {
      failure = bin::Error(fmt::format("etcd {}: watch: HTTP status {}", ep, status));
    } else {
      failure = bin::Error(
          fmt::format("etcd {}: watch ended{}", ep, ok ? "" : ": " + httplib::to_string(err)));
    }
    connected = true;
  }
  bool stopped;
  {
    std::lock_guard lk(st.mu);
    stopped = st.stop;
  }
  // A watch that ends without a stop is reported here once, even if the server closed it normally;
  // Run does not reconnect. The fallback text serves an empty endpoint list, where the loop never
  // ran.
  if (!stopped) onError(failure.value_or(bin::Error("etcd: watch: no endpoints")));
  std::lock_guard lk(st.mu);
  // Set last, so whoever sees ended knows that no callback will run any more.
  st.ended = true;
  st.cv.notify_all();
}

}  // namespace zolt::etcd
