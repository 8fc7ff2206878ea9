/*
 * Pins the Ed25519 and SHA-256 helpers to known answers and checks that changed input is refused:
 * verification reports it by returning false, while opening a sealed text throws.
 */
#include "base/crypto/crypto.h"

#include <gtest/gtest.h>

#include "base/codec/base64.h"
#include "base/crypto/ed25519.h"

namespace halvyn::crypto {
namespace {

std::string fromHex(const std::string& hex) {
  std::string out;
  // Two digits make one byte, so "9d61" gives 0x9d, 0x61; the i + 1 bound drops a lone last digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(Ed25519Test, Rfc8032VectorAndTampering) {
  // RFC 8032 section 7.1, test 1 (empty message).
  const auto seed = fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Ed25519KeyPair pair{seed, ed25519PublicKey(seed)};
  EXPECT_EQ(toHex(pair.publicKey),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto signature = ed25519Sign(pair.privateSeed, "");
  EXPECT_EQ(toHex(signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519Verify(pair.publicKey, "", signature));
  EXPECT_FALSE(ed25519Verify(pair.publicKey, "x", signature));
  auto flipped = signature;
  // One bit changed in the signature's first half, its length still 64 bytes.
  flipped[10] ^= 1;
  EXPECT_FALSE(ed25519Verify(pair.publicKey, "", flipped));
  // Inputs one byte short, a 31-byte key and then a 63-byte signature, must give false and not
  // throw.
  EXPECT_FALSE(ed25519Verify(pair.publicKey.substr(1), "", signature));
  EXPECT_FALSE(ed25519Verify(pair.publicKey, "", signature.substr(1)));
  const auto other = ed25519Generate();
  EXPECT_FALSE(ed25519Verify(other.publicKey, "", signature));
}

TEST(CryptoTest, Sha256AndSealing) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 32 bytes, the key length of AES-256.
  const std::string key(32, 'k');
  const auto sealed = aesGcmSeal(key, "plain text", "aad");
  EXPECT_EQ(aesGcmOpen(key, sealed, "aad"), "plain text");
  // The additional data is authenticated but not encrypted, so opening needs the same value as
  // sealing.
  EXPECT_THROW(aesGcmOpen(key, sealed, "other aad"), CryptoError);
  EXPECT_NE(aesGcmSeal(key, "plain text", "aad"), sealed) << "every seal has its own nonce";
}

}  // namespace
}  // namespace halvyn::crypto
