/*
 * Turns the gateway's JSON replies into the client's types and converts base64 both ways. Nearly
 * every parser hands its text to Parsed, which insists on a JSON object and runs a small lambda on
 * it. The field helpers throw on a malformed field, and Parsed catches that and returns it as an
 * error, so they may only be called from inside such a lambda. ErrorMessage stands apart: it reads
 * the body leniently and falls back to an empty string.
 */
#include "etcd/reply.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "fmt/format.h"

namespace zolt::etcd::reply {

namespace {

using nlohmann::json;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reads a 64-bit number the gateway writes as a decimal string (or, leniently, a number);
// an absent field is 0.
int64_t Int(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Both checks are needed: "12x" yields 12 without an error but stops at the x, while an empty
    // or overflowing string sets ec.
    if (ec != std::errc() || p != s.data() + s.size())
      throw std::invalid_argument(fmt::format("{}: not a number: {:?}", name, s));
    return v;
  }
  throw std::invalid_argument(fmt::format("{}: not a number", name));
}

// An absent field gives an empty string, because the gateway leaves out empty fields; a key stored
// with an empty value arrives without "value".
std::string Bytes(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return {};
  if (!it->is_string()) throw std::invalid_argument(fmt::format("{}: not a string", name));
  auto v = Unbase64(it->get_ref<const std::string&>());
  if (!v) throw std::invalid_argument(fmt::format("{}: bad base64", name));
  return std::move(*v);
}

// Unlike Int and Bytes, this treats a field of the wrong type as absent instead of throwing.
std::string Text(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

KeyValue ParseKv(const json& j) {
  KeyValue kv;
  kv.Key = Bytes(j, "key");
  kv.Value = Bytes(j, "value");
  kv.CreateRevision = Int(j, "create_revision");
  kv.ModRevision = Int(j, "mod_revision");
  kv.Version = Int(j, "version");
  kv.Lease = Int(j, "lease");
  return kv;
}

std::vector<KeyValue> ParseKvs(const json& j) {
  std::vector<KeyValue> kvs;
  if (auto it = j.find("kvs"); it != j.end() && it->is_array())
    for (const json& e : *it) kvs.push_back(ParseKv(e));
  return kvs;
}

int64_t HeaderRevision(const json& j) {
  auto it = j.find("header");
  return it == j.end() || !it->is_object() ? 0 : Int(*it, "revision");
}

// Parses a reply body; fails on what the gateway would never send.
bin::Result<json> ParseBody(std::string_view body) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests for.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bin::Fail("etcd: reply is not a JSON object");
  return j;
}

// Runs parse on a reply and turns the JSON library's complaints into errors.
template <class F>
auto Parsed(std::string_view body, F parse) -> decltype(parse(json())) {
  auto j = ParseBody(body);
  if (!j) return std::unexpected(j.error());
  try {
    return parse(*j);
  } catch (const std::exception& e) {
    return bin::Fail(fmt::format("etcd: malformed reply: {}", e.what()));
  }
}

}  // namespace

std::string Base64(std::string_view in) {
  std::string out;
  // Four characters for every three bytes, rounded up: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Each char goes through uint8_t first, since a signed char of 0x80 or more would otherwise
    // spread its sign over the higher bits. "Man" makes 0x4D616E, whose 6-bit groups 19, 22, 5, 46
    // give "TWFu".
    uint32_t v =
        uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One or two bytes remain; the missing ones count as zero bits and '=' fills the group to four
  // characters: "M" gives "TQ==", "Ma" gives "TWE=".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Collects 6 bits a character in acc and emits a byte whenever 8 are waiting, so bits runs 6, 12
// to 4, 10 to 2, 8 to 0 over a group of four. Older bits stay in acc and are masked off on output.
// Padding may be left out: "TQ" and "TQ==" both give "M".
std::optional<std::string> Unbase64(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    else if (c == '=') {
      ++pad;
      continue;
    } else
      return std::nullopt;
    // Padding may only end the text, so a digit after '=' is rejected.
    if (pad > 0) return std::nullopt;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  if (pad > 2) return std::nullopt;
  return out;
}

bin::Result<RangeResult> Range(std::string_view body) {
  return Parsed(body, [](const json& j) {
    return bin::Result<RangeResult>(RangeResult{ParseKvs(j), HeaderRevision(j)});
  });
}

bin::Result<int64_t> Revision(std::string_view body) {
  return Parsed(body, [](const json& j) { return bin::Result<int64_t>(HeaderRevision(j)); });
}

bin::Result<int64_t> Deleted(std::string_view body) {
  return Parsed(body, [](const json& j) { return bin::Result<int64_t>(Int(j, "deleted")); });
}

bin::Result<TxnResult> Txn(std::string_view body) {
  return Parsed(body, [](const json& j) {
    TxnResult r;
    r.Succeeded = j.value("succeeded", false);
    r.Revision = HeaderRevision(j);
    // Only range responses add an entry, so puts and deletes leave no gap in Gets. A Get that
    // found nothing still adds an empty list, which keeps the later ones in their places.
    if (auto it = j.find("responses"); it != j.end() && it->is_array())
      for (const json& resp : *it)
        if (auto rr = resp.find("response_range"); rr != resp.end())
          r.Gets.push_back(ParseKvs(*rr));
    return bin::Result<TxnResult>(std::move(r));
  });
}

bin::Result<Lease> Grant(std::string_view body) {
  return Parsed(body, [](const json& j) -> bin::Result<Lease> {
    if (std::string e = Text(j, "error"); !e.empty()) return bin::Fail("etcd: lease grant: " + e);
    Lease l{Int(j, "ID"), Int(j, "TTL")};
    // Zero stands for "no lease" in a put, so it cannot be accepted as a granted ID.
    if (l.ID == 0) return bin::Fail("etcd: lease grant: no lease in the reply");
    return l;
  });
}

// A missing "result" is a failed renewal, whereas a result whose TTL is absent or zero means the
// lease is gone. Only the second wraps ErrLeaseLapsed, so a caller can tell the two apart. Without
// a newline, substr takes the whole body.
bin::Result<int64_t> KeepAlive(std::string_view body, int64_t id) {
  // The renewal stream answers one message for the one request and ends.
  return Parsed(body.substr(0, body.find('\n')), [id](const json& j) -> bin::Result<int64_t> {
    auto it = j.find("result");
    if (it == j.end() || !it->is_object()) {
      auto e = j.find("error");
      return bin::Fail(
          fmt::format("etcd: lease {:x}: {}", id,
                      e != j.end() && e->is_object() ? Text(*e, "message") : "renewal failed"));
    }
    int64_t ttl = Int(*it, "TTL");
    if (ttl <= 0) return std::unexpected(ErrLeaseLapsed.Wrap(fmt::format("etcd: lease {:x}", id)));
    return ttl;
  });
}

std::string ErrorMessage(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  // A discarded parse is not an object either, so this covers bad JSON too.
  if (!j.is_object()) return {};
  for (const char* name : {"message", "error"})
    if (auto it = j.find(name); it != j.end() && it->is_string()) return it->get<std::string>();
  return {};
}

bin::Result<WatchMessage> Watch(std::string_view line) {
  return Parsed(line, [](const json& j) -> bin::Result<WatchMessage> {
    auto rit = j.find("result");
    if (rit == j.end() || !rit->is_object()) {
      auto e = j.find("error");
      return bin::Fail(fmt::format(
          "watch: {}", e != j.end() && e->is_object() ? Text(*e, "message") : "stream error"));
    }
    const json& r = *rit;
    WatchMessage m;
    m.Created = r.value("created", false);
    m.Revision = HeaderRevision(r);
    // Tested before "canceled", so that a message carrying both reports the compacted revision
    // rather than the general cancellation.
    if (int64_t compact = Int(r, "compact_revision"); compact > 0)
      return bin::Fail(fmt::format("watch: revision {} was compacted", compact));
    if (r.value("canceled", false))
      return bin::Fail(fmt::format("watch cancelled: {}", Text(r, "cancel_reason")));
    if (auto it = r.find("events"); it != r.end() && it->is_array())
      for (const json& e : *it) {
        Event ev;
        // The gateway omits an enum's default value, so an event without a type is a put.
        ev.What = Text(e, "type") == "DELETE" ? Event::Kind::Delete : Event::Kind::Put;
        if (auto kv = e.find("kv"); kv != e.end() && kv->is_object()) ev.Kv = ParseKv(*kv);
        m.Events.push_back(std::move(ev));
      }
    return m;
  });
}

}  // namespace zolt::etcd::reply
