// Ed25519 keys for the updater's tests, made from fixed seeds; the private halves live only here.
#pragma once

#include "launcher/Update.h"

#include <sodium.h>

#include <string>
#include <vector>

namespace qs::test {

struct TestKey {
  std::vector<std::uint8_t> secret = std::vector<std::uint8_t>(crypto_sign_SECRETKEYBYTES);
  std::string publicKey;  // base64

  explicit TestKey(std::uint8_t seedByte) {
    if (sodium_init() < 0) return;
    std::vector<std::uint8_t> seed(crypto_sign_SEEDBYTES, seedByte);
    std::vector<std::uint8_t> pub(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
    publicKey = update::EncodeBase64(pub);
  }

  // The base64 signature of the message.
  std::string Sign(const std::string& message) const {
    std::vector<std::uint8_t> sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret.data());
    return update::EncodeBase64(sig);
  }
};

// The base64 SHA-512 of the bytes, as a feed's "sha512".
inline std::string Sha512Base64(const std::string& bytes) {
  std::vector<std::uint8_t> digest(crypto_hash_sha512_BYTES);
  crypto_hash_sha512(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return update::EncodeBase64(digest);
}

}  // namespace qs::test
