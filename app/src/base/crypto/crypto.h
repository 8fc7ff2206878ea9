#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvyn::crypto {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// SHA-256 of `data`: 32 raw bytes, or 64 lower-case hexadecimal digits.
std::string sha256(std::string_view data);
std::string sha256Hex(std::string_view data);

std::string toHex(std::string_view bytes);

// `count` bytes from the operating system's secure random source. Throws CryptoError.
std::string secureRandomBytes(std::size_t count);

// AES-256-GCM with a random 12-byte nonce: the result is nonce, ciphertext and 16-byte tag.
std::string aesGcmSeal(std::string_view key, std::string_view plaintext, std::string_view aad);
// Opens what aesGcmSeal made; throws CryptoError when the data was changed or the key is wrong.
std::string aesGcmOpen(std::string_view key, std::string_view sealed, std::string_view aad);

}  // namespace halvyn::crypto
