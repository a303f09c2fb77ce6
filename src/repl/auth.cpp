/*
 * Loads the shared key and makes and checks the keyed hash a follower answers with; CheckProof
 * recomputes the proof through MakeProof, so both sides always hash the same layout.
 */
#include "repl/auth.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "bin/little/little.h"
#include "file/file.h"

namespace zolt::repl {

bin::Result<std::vector<uint8_t>> LoadKey(const std::string& path) {
  auto bytes = file::ReadFile(path);
  if (!bytes) return bin::Fail(bytes.error().Wrap("replication key file"));
  while (!bytes->empty() && (bytes->back() == '\n' || bytes->back() == '\r')) bytes->pop_back();
  // Measured after the line ends are cut: 16 characters and a newline pass, 15 and a newline do
  // not.
  if (bytes->size() < 16)
    return bin::Fail(fmt::format("replication key file {}: key too short ({} bytes, 16 at least)",
                                 path, bytes->size()));
  return std::move(*bytes);
}

bin::Result<Nonce> NewNonce() {
  Nonce n;
  if (RAND_bytes(n.data(), static_cast<int>(n.size())) != 1)
    return bin::Fail("no random bytes for a replication nonce");
  return n;
}

Proof MakeProof(const std::vector<uint8_t>& key, const Nonce& nonce, const std::string& cluster,
                uint32_t shard) {
  // The nonce and the shard have fixed sizes, so the cluster name between them needs no length for
  // the message to be unambiguous.
  std::vector<uint8_t> msg(nonce.begin(), nonce.end());
  msg.insert(msg.end(), cluster.begin(), cluster.end());
  uint8_t s[4];
  bin::little::StoreUint32(s, shard);
  msg.insert(msg.end(), s, s + 4);
  Proof out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(),
       &len);
  return out;
}

bool CheckProof(const std::vector<uint8_t>& key, const Nonce& nonce, const std::string& cluster,
                uint32_t shard, std::span<const uint8_t> proof) {
  // The size must be checked first, because the comparison reads proofSize bytes from proof. An
  // empty key is refused, since anyone could compute its proof.
  if (key.empty() || proof.size() != proofSize) return false;
  const Proof want = MakeProof(key, nonce, cluster, shard);
  return CRYPTO_memcmp(want.data(), proof.data(), proofSize) == 0;
}

}  // namespace zolt::repl
