// Treats arbitrary bytes as a reply of etcd's gateway, read by each parser the client has:
// every one must answer with a value or an error, never crash or throw. Base64 must give back
// what it was given.
//
// Input: byte 0 picks the parser, the rest is the reply.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "etcd/reply.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zolt::etcd;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      (void)reply::Range(body);
      break;
    case 1:
      (void)reply::Revision(body);
      (void)reply::Deleted(body);
      break;
    case 2:
      (void)reply::Txn(body);
      break;
    case 3:
      (void)reply::Grant(body);
      break;
    case 4:
      (void)reply::KeepAlive(body, 7);
      break;
    case 5:
      (void)reply::ErrorMessage(body);
      break;
    case 6:
      if (auto m = reply::Watch(body); m)
        for (const Event& e : m->Events)
          if (e.Kv.Key.size() > body.size()) fail("a key longer than the message");
      break;
    case 7: {
      auto back = reply::Unbase64(reply::Base64(body));
      if (!back || *back != body) fail("base64 does not give back its input");
      (void)reply::Unbase64(body);
      break;
    }
  }
  return 0;
}
