#pragma once

#include <string>
#include <string_view>

namespace halvyn::crypto {

// An Ed25519 key pair as raw bytes: the 32-byte private seed and the 32-byte public key.
struct Ed25519KeyPair {
  std::string seed;
  std::string publicKey;

  static Ed25519KeyPair generate();
  // The pair of a given seed (the public key is derived).
  static Ed25519KeyPair fromSeed(std::string_view seed);

  // The 64-byte signature of `message`. Throws CryptoError.
  std::string sign(std::string_view message) const;
};

// True when `signature` is a valid Ed25519 signature of `message` under the 32-byte `publicKey`.
// Malformed keys or signatures verify as false.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

}  // namespace halvyn::crypto
