/*
 * Creates Ed25519 key pairs, signs and verifies through OpenSSL's EVP interface, with keys and
 * signatures carried as raw bytes in strings. A pair stores its seed and signing rebuilds the
 * OpenSSL key from it, so no OpenSSL object outlives a call. Creating and signing throw
 * CryptoError on failure, while verifying answers false.
 */
#include "services/crypto/ed25519.h"

#include <openssl/evp.h>

#include <memory>

#include "services/crypto/crypto.h"

namespace halvyn::crypto {

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdDeleter>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Ed25519KeyPair Ed25519KeyPair::generate() { return fromSeed(secureRandomBytes(32)); }

Ed25519KeyPair Ed25519KeyPair::fromSeed(std::string_view seed) {
  if (seed.size() != 32) throw CryptoError("Ed25519 seed must be 32 bytes");
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!key) throw CryptoError("Ed25519 key cannot be made");
  std::string publicKey(32, '\0');
  // Goes in as the room in the buffer and comes back as the bytes written, so it is checked again
  // after the call.
  std::size_t length = publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()),
                                  &length) != 1 ||
      length != 32) {
    throw CryptoError("Ed25519 public key cannot be derived");
  }
  return Ed25519KeyPair{std::string(seed), publicKey};
}

std::string Ed25519KeyPair::sign(std::string_view message) const {
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  MdContext ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 hashes the message itself; OpenSSL refuses a
  // separate digest here.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    throw CryptoError("Ed25519 signing failed");
  }
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  // Ed25519 needs the whole message in one call and does not support EVP's update and final steps.
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     bytes(message), message.size()) != 1 ||
      length != 64) {
    throw CryptoError("Ed25519 signing failed");
  }
  return signature;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  Key key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()));
  MdContext ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a match; a failed call can return a negative number, which a plain truth test
  // would accept.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                          message.size()) == 1;
}

}  // namespace halvyn::crypto
