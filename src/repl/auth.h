#pragma once
// The proof that a replication peer holds the shard's shared key: the primary sends a random
// nonce, the follower answers HMAC-SHA256(key, nonce | cluster | shard). The key is read from
// its own file and never printed. Any task may use these functions.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bin/io/error.h"
#include "repl/wire.h"

namespace zolt::repl {

using Nonce = std::array<uint8_t, nonceSize>;
using Proof = std::array<uint8_t, proofSize>;

// Returns the key held by the file at path: its bytes without a trailing line end. Fails when
// the file cannot be read, or the key is shorter than 16 bytes ("... too short"); the error
// never shows the key.
bin::Result<std::vector<uint8_t>> LoadKey(const std::string& path);
// A fresh random nonce.
bin::Result<Nonce> NewNonce();
// The proof over nonce, cluster and shard with key.
Proof MakeProof(const std::vector<uint8_t>& key, const Nonce& nonce, const std::string& cluster,
                uint32_t shard);
// Whether proof is the one MakeProof gives (compared in constant time).
bool CheckProof(const std::vector<uint8_t>& key, const Nonce& nonce, const std::string& cluster,
                uint32_t shard, std::span<const uint8_t> proof);

}  // namespace zolt::repl
