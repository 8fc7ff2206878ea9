#pragma once

#include <string>
#include <string_view>

namespace halvyn::crypto {

// Ed25519 (RFC 8032) over raw keys: a 32-byte private seed, a 32-byte public key and 64-byte
// signatures. Failures of the library throw CryptoError.
struct Ed25519KeyPair {
  std::string privateSeed;
  std::string publicKey;
};

Ed25519KeyPair ed25519Generate();
// The public key that belongs to a 32-byte seed.
std::string ed25519PublicKey(std::string_view privateSeed);
std::string ed25519Sign(std::string_view privateSeed, std::string_view message);
// False for a wrong signature and for keys or signatures of the wrong size.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

}  // namespace halvyn::crypto
