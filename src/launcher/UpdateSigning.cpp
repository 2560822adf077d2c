// The signed texts of an update and the key chain from the configured key to the update's signer;
// base64 as keys, signatures and digests travel; Ed25519 through libsodium.
#include "launcher/Update.h"

#include "app/core/Log.h"

#include <sodium.h>

#include <mutex>

namespace qs::update {
namespace {

// Turns bytes to base64 and back and decides whether an update's description may be believed.
// VerifyChain is the entry for that: it starts from the configured key, lets each change of key be
// vouched for by the key before it, and checks the update itself with the key it ends on. Both
// kinds of check rebuild the signed text from the parsed fields and pass through VerifySignature,
// so these texts must match the signer's byte for byte. A failure at any point ends in false, with
// a reason for the player where one was asked for.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int AlphabetValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool StartSodium() {
  static std::once_flag once;
  static bool ready = false;
  // sodium_init gives 1 when the library was already started, so only a negative result is a
  // failure. call_once keeps the first outcome for the life of the process.
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

}  // namespace

std::string EncodeBase64(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read out as four 6-bit codes from the top: 4D 61 6E gives 19, 22,
    // 5, 46, which is "TWFu".
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(group >> shift) & 63];
  }
  // One byte left fills two characters and two pads: 4D gives "TQ==".
  if (bytes.size() - i == 1) {
    const std::uint32_t group = bytes[i] << 16;
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += "==";
  } else if (bytes.size() - i == 2) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
    text += '=';
  }
  return text;
}

// Empty text decodes to no bytes and still returns true, so callers must check the length they
// need.
bool DecodeBase64(const std::string& text, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  std::uint32_t pending = 0;
  int pendingBits = 0;
  int padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = AlphabetValue(c);
    // White space counts as a foreign character here, and nothing but more padding may follow a
    // "=".
    if (value < 0 || padding > 0) {
      bytes.clear();
      return false;
    }
    pending = (pending << 6) | static_cast<std::uint32_t>(value);
    pendingBits += 6;
    // A byte is ready once 8 bits wait: "TW" brings 12 bits, gives out 4D and keeps 4 for the next
    // character. Older bits stay above pendingBits and are masked off.
    if (pendingBits >= 8) {
      pendingBits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((pending >> pendingBits) & 0xFF));
    }
  }
  if (padding > 2) {
    bytes.clear();
    return false;
  }
  return true;
}

std::string SignedText(const std::string& id, const Info& info) {
  // Line 3 stays "windows": the maker's signing tool writes these exact bytes for every platform.
  return "Emberwell update 1\n" + id + "\nwindows\n" + info.version + "\n" + info.sha512 + "\n" +
         std::to_string(info.size) + "\n";
}

// The first line differs from SignedText's, so a signature over one kind of text can't pass for
// the other. The id ties the change to one game.
std::string KeyChangeText(const std::string& id, const KeyChange& change) {
  return "Emberwell update key 1\n" + id + "\n" + change.key + "\n";
}

bool VerifySignature(const std::string& publicKey, const std::string& signature, const std::string& message) {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> sig;
  // libsodium takes both buffers without a length, so a short key or signature would be read past
  // its end.
  if (!DecodeBase64(publicKey, key) || key.size() != crypto_sign_PUBLICKEYBYTES) return false;
  if (!DecodeBase64(signature, sig) || sig.size() != crypto_sign_BYTES) return false;
  if (!StartSodium()) return false;
  return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

bool VerifyChain(const std::string& id, const Info& info, const std::string& configuredKey, std::string* reason) {
  auto fail = [reason](const char* text) {
    if (reason) *reason = text;
    return false;
  };
  std::vector<std::uint8_t> key;
  if (!DecodeBase64(configuredKey, key) || key.size() != 32) return fail("the game's update key isn't valid");
  if (info.sig.empty()) return fail("the update isn't signed");

  std::string current = configuredKey;
  // A configured key that is already in the chain skips the links up to it. With links to K2 and
  // K3 and K2 configured, start is 1 and only the step to K3 is checked; with no match the whole
  // chain is.
  std::size_t start = 0;
  for (std::size_t i = 0; i < info.key_chain.size(); ++i)
    if (info.key_chain[i].key == configuredKey) start = i + 1;
  for (std::size_t i = start; i < info.key_chain.size(); ++i) {
    const KeyChange& change = info.key_chain[i];
    if (!VerifySignature(current, change.sig, KeyChangeText(id, change)))
      return fail("the update's change of key isn't signed by this game's maker");
    // The new key takes over only after the old one has vouched for it, so the chain must be
    // ordered oldest change first.
    current = change.key;
  }
  if (info.sha512.empty() || !VerifySignature(current, info.sig, SignedText(id, info)))
    return fail("the update isn't signed by this game's maker");
  if (current != configuredKey) Log("info ", "Update: signed by this game's maker's new key");
  return true;
}

}  // namespace qs::update
