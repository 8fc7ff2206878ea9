/*
 * Wraps OpenSSL's EVP and random functions for hashing, random bytes and AES-256-GCM, and turns
 * their failures into CryptoError. Sealing lays out nonce, ciphertext and tag in one string, and
 * opening cuts it at the same offsets. The associated data is authenticated but not stored, so
 * both sides must pass the same value.
 */
#include "base/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace halvyn::crypto {

namespace {

// Both sizes are part of the sealed layout: a change makes strings sealed before it impossible to
// open.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw CryptoError("SHA-256 failed");
  }
  // The length is passed because a digest may contain zero bytes.
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string sha256Hex(std::string_view data) { return toHex(sha256(data)); }

std::string toHex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // Unsigned, so that c >> 4 stays within 0 to 15; a negative char would index before the table.
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

std::string secureRandomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw CryptoError("secure random source failed");
  }
  return out;
}

std::string aesGcmSeal(std::string_view key, std::string_view plaintext, std::string_view aad) {
  if (key.size() != 32) throw CryptoError("AES-256-GCM needs a 32-byte key");
  // Each call needs a fresh nonce: in GCM, one used twice with the same key exposes relations
  // between the plaintexts and lets tags be forged.
  const std::string nonce = secureRandomBytes(kNonceSize);
  CipherContext ctx(EVP_CIPHER_CTX_new());
  std::string out = nonce;
  // Sized up front so that ciphertext and tag are written in place: 5 bytes of plaintext need 12 +
  // 5 + 16 = 33.
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int length = 0;
  int total = 0;
  // The order is fixed: key and nonce, then the associated data, which a null output pointer marks
  // as such, then the plaintext.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes(aad),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), cipher, &length, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1) {
    throw CryptoError("AES-256-GCM encryption failed");
  }
  total = length;
  // The tag exists only after the final step. GCM does not pad, so the tag starts right behind
  // plaintext.size() bytes of ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + total, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + plaintext.size()) !=
          1) {
    throw CryptoError("AES-256-GCM encryption failed");
  }
  return out;
}

std::string aesGcmOpen(std::string_view key, std::string_view sealed, std::string_view aad) {
  if (key.size() != 32) throw CryptoError("AES-256-GCM needs a 32-byte key");
  // Exactly 28 bytes are enough: that is a sealed empty plaintext.
  if (sealed.size() < kNonceSize + kTagSize) throw CryptoError("sealed data is too short");
  const auto nonce = sealed.substr(0, kNonceSize);
  const auto cipher = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // A copy, because the control call takes a pointer to non-const data.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherContext ctx(EVP_CIPHER_CTX_new());
  std::string plain(cipher.size(), '\0');
  int length = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes(aad),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                        bytes(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    throw CryptoError("AES-256-GCM decryption failed");
  }
  int finalLength = 0;
  // This step compares the tag. Until it succeeds the decrypted bytes are unproven, and the throw
  // discards them before a caller can see them.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + length,
                          &finalLength) != 1) {
    throw CryptoError("sealed data failed its integrity check");
  }
  plain.resize(static_cast<std::size_t>(length + finalLength));
  return plain;
}

}  // namespace halvyn::crypto
