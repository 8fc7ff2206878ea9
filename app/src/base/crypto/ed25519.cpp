/*
 * Makes keys, signs and verifies with OpenSSL's Ed25519 over raw byte strings. Each call that
 * needs a key object builds it from the bytes and frees it on the way out, so nothing is kept
 * between calls. Verification tells a bad key or signature, which gives false, from a library that
 * could not start, which throws.
 */
#include "base/crypto/ed25519.h"

#include <openssl/evp.h>

#include <memory>

#include "base/crypto/crypto.h"

namespace halvyn::crypto {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Signing and public key derivation both come through here, so a seed of the wrong size throws in
// either.
Key privateKey(std::string_view seed) {
  if (seed.size() != kKeySize) throw CryptoError("Ed25519 private key must be 32 bytes");
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!key) throw CryptoError("Ed25519 private key rejected");
  return key;
}

}  // namespace

Ed25519KeyPair ed25519Generate() {
  Ed25519KeyPair pair;
  // Any 32 bytes form a valid Ed25519 seed, so random ones need no test or retry.
  pair.privateSeed = secureRandomBytes(kKeySize);
  pair.publicKey = ed25519PublicKey(pair.privateSeed);
  return pair;
}

std::string ed25519PublicKey(std::string_view privateSeed) {
  Key key = privateKey(privateSeed);
  std::string out(kKeySize, '\0');
  // Goes in as the room available and comes back as the bytes written, hence the check after the
  // call.
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()),
                                  &length) != 1 ||
      length != kKeySize) {
    throw CryptoError("Ed25519 public key derivation failed");
  }
  return out;
}

std::string ed25519Sign(std::string_view privateSeed, std::string_view message) {
  Key key = privateKey(privateSeed);
  DigestContext ctx(EVP_MD_CTX_new());
  std::string out(kSignatureSize, '\0');
  std::size_t length = out.size();
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL signs it only in
  // one call over the whole message.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                     bytes(message), message.size()) != 1 ||
      length != kSignatureSize) {
    throw CryptoError("Ed25519 signing failed");
  }
  return out;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != kKeySize || signature.size() != kSignatureSize) return false;
  Key key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()));
  // A key that OpenSSL refuses counts as a failed verification.
  if (!key) return false;
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    throw CryptoError("Ed25519 verification could not start");
  }
  // Only 1 means a match; zero and negative results both become false.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                          message.size()) == 1;
}

}  // namespace halvyn::crypto
