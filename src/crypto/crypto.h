// Cryptographic primitives of the update run: SHA-256, BLAKE2b-512 and the Ed25519 signature check.
//
// A thin layer over the system's crypto library, so that no other file includes it and the algorithms are named
// once. Nothing here throws; a failure of the library (out of memory, an algorithm it refuses) comes back as an
// empty result or false, which every caller treats as "does not verify". Use from one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Blake2b512Digest = std::array<std::uint8_t, 64>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// SHA-256 over data given in pieces of any size (a file read block by block).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, std::size_t size);
  // The digest of everything given so far; empty when the library could not hash. Call once.
  std::optional<Sha256Digest> Final();

 private:
  void* context_ = nullptr;
};

// BLAKE2b-512 of one buffer; empty when the library could not hash.
std::optional<Blake2b512Digest> Blake2b512(const void* data, std::size_t size);

// Whether signature is a valid Ed25519 signature (RFC 8032, pure form) of message under publicKey.
bool Ed25519Verify(const Ed25519PublicKey& publicKey, const Ed25519Signature& signature, const void* message,
                   std::size_t size);

}  // namespace crypto
