// Base64, the signed texts, Ed25519 against RFC 8032's vectors, and the key chain's walk.
#include "launcher/Update.h"
#include "launcher/UpdateKeys.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace qs::update {
namespace {

using test::TestKey;

// Takes two digits at a time: "af82" gives 0xaf, 0x82. The bound `i + 1 < hex.size()` drops a
// trailing odd digit and gives no bytes for an empty string; a pair that doesn't start with a hex
// digit makes std::stoi throw.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Builds the string from the iterator range, not from a C string, so a zero byte in a message
// would not cut it short.
std::string FromHexText(const std::string& hex) {
  const auto bytes = FromHex(hex);
  return std::string(bytes.begin(), bytes.end());
}

TEST(UpdateBase64, EncodesAndDecodesAsStandardBase64) {
  struct Case {
    // The last row reaches the two alphabet characters that aren't letters or digits: 0xfb 0xff
    // splits into the six-bit values 62, 63 and 60, which are '+', '/' and '8', with one '=' to
    // fill the group.
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeBase64(std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end())), c.text) << c.bytes;
    // Starts with three bytes so that a decoder which appends, or which leaves its output alone
    // for empty text, fails the comparison below.
    std::vector<std::uint8_t> decoded{1, 2, 3};
    EXPECT_TRUE(DecodeBase64(c.text, decoded)) << c.text;
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.bytes) << c.text;
  }
  // 64 bytes, the length of an Ed25519 signature, need 22 groups of three with the last one
  // padded, and 22 * 4 is 88 characters.
  EXPECT_EQ(EncodeBase64(std::vector<std::uint8_t>(64, 0)).size(), 88u);
}

TEST(UpdateBase64, DecodingRefusesWhatIsNotPlainBase64) {
  // The rows fix how lenient the decoder is. Padding may be missing or short ("Zg", "Zg=") and up
  // to two '=' pass even where none is needed ("Zm9v=="), but a third '=', a letter after '=',
  // white space and the URL-safe '-' and '_' are refused.
  struct Case {
    const char* text;
    bool decodes;
    std::size_t bytes;
  } cases[] = {
      {"Zm9v", true, 3},  {"Zg", true, 1},       {"Zm8", true, 2},     {"Zg=", true, 1},
      {"Zg===", false, 0}, {"Zg=a", false, 0},   {"-_8=", false, 0},   {"+/8_", false, 0},
      {"Zm 9v", false, 0}, {"Zm9v\n", false, 0}, {"Zm9v==", true, 3},
  };
  for (const Case& c : cases) {
    // The leftover byte shows that a refused text empties the output: those rows expect a size of
    // 0, not 1.
    std::vector<std::uint8_t> bytes{9};
    EXPECT_EQ(DecodeBase64(c.text, bytes), c.decodes) << c.text;
    EXPECT_EQ(bytes.size(), c.bytes) << c.text;
  }
}

TEST(UpdateSignatures, VerifyRfc8032Vectors) {
  struct Vector {
    const char* publicKey;
    const char* message;
    const char* signature;
  } vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Vector& v : vectors) {
    // VerifySignature takes the key and the signature as Base64 but the message as raw bytes, so
    // the vectors' hex is converted in two different ways.
    const std::string key = EncodeBase64(FromHex(v.publicKey));
    const std::string sig = EncodeBase64(FromHex(v.signature));
    const std::string message = FromHexText(v.message);
    EXPECT_TRUE(VerifySignature(key, sig, message)) << v.publicKey;
    EXPECT_FALSE(VerifySignature(key, sig, message + "x")) << v.publicKey;
    std::vector<std::uint8_t> bent = FromHex(v.signature);
    // Flips the lowest bit of one byte in the signature's first half. The length stays 64, so the
    // refusal has to come from the Ed25519 check and not from a length check.
    bent[10] ^= 1;
    EXPECT_FALSE(VerifySignature(key, EncodeBase64(bent), message)) << v.publicKey;
  }
  // Keys and signatures of the wrong length never verify.
  const std::string sig = EncodeBase64(FromHex(vectors[0].signature));
  EXPECT_FALSE(VerifySignature(EncodeBase64(std::vector<std::uint8_t>(31, 1)), sig, ""));
  // 84 of the 88 characters are 21 whole groups, which decode cleanly to 63 bytes. The text is
  // valid Base64 and fails for its length.
  EXPECT_FALSE(VerifySignature(EncodeBase64(FromHex(vectors[0].publicKey)), sig.substr(0, 84), ""));
}

TEST(UpdateSignatures, SignedTextsHoldTheFeedsValuesLineByLine) {
  Info info;
  info.version = "1.2.3";
  info.sha512 = "abc==";
  // The size was never set here, and its line is still written, as 0. The number of lines is
  // therefore the same for feeds with and without a size.
  EXPECT_EQ(SignedText("game", info), "Emberwell update 1\ngame\nwindows\n1.2.3\nabc==\n0\n");
  info.size = 1048576;
  EXPECT_EQ(SignedText("game", info), "Emberwell update 1\ngame\nwindows\n1.2.3\nabc==\n1048576\n");
  // The change's own signature, "SIG", is not part of the text. A change can therefore be signed
  // while its `sig` is still empty, which is what Chain does below.
  EXPECT_EQ(KeyChangeText("game", {"KEY=", "SIG"}), "Emberwell update key 1\ngame\nKEY=\n");
}

// A feed signed by the last key of the chain, each change signed by the key before it.
struct Chain {
  TestKey k0{10}, k1{11}, k2{12};
  Info info;

  // Signs each change with `previous` and then makes that change's key the next `previous`. The
  // update itself is signed by `signer`, which need not be the last key, so a test can break the
  // final link on purpose. With no changes, `previous` is never used.
  explicit Chain(const std::vector<const TestKey*>& changes, const TestKey* previous, const TestKey& signer) {
    info.version = "2.0";
    // 86 characters and two '=' make 88, the Base64 length of a 64-byte SHA-512 digest.
    info.sha512 = std::string(86, 'A') + "==";
    info.size = 1234;
    for (const TestKey* key : changes) {
      KeyChange change{key->publicKey, ""};
      change.sig = previous->Sign(KeyChangeText("game", change));
      info.key_chain.push_back(change);
      previous = key;
    }
    // Has to come after version, digest and size are set, since the signature covers their text.
    // The key chain is not in that text, so adding an entry later leaves this signature valid.
    info.sig = signer.Sign(SignedText("game", info));
  }
};

TEST(UpdateKeyChain, WalksFromTheConfiguredKeyToTheSigner) {
  TestKey k0{10}, k1{11}, k2{12};
  // The walk starts after the configured key's place in the chain, or at the first change if the
  // key isn't there. With K1, K2 and K2 configured nothing is left to check; with K0 configured
  // both changes are checked. With K1 configured the walk still moves on to K2, so an update
  // signed by K1 is refused.
  struct Case {
    const char* what;
    std::vector<const TestKey*> chain;
    const TestKey* firstSigner;  // signs the first change
    const TestKey* signer;       // signs the update
    const TestKey* configured;
    bool ok;
    // True where a successful walk passes at least one change of key. Skipped history and refused
    // feeds must not log the line.
    bool newKeyLine;
  } cases[] = {
      {"no chain, signed by the key", {}, &k1, &k1, &k1, true, false},
      {"no chain, another signer", {}, &k1, &k2, &k1, false, false},
      {"K1->K2, configured K1", {&k2}, &k1, &k2, &k1, true, true},
      {"K1,K2, configured K2: history skipped", {&k1, &k2}, &k0, &k2, &k2, true, false},
      {"K1,K2, configured K0 not in the chain", {&k1, &k2}, &k0, &k2, &k0, true, true},
      {"K1,K2 from K0, configured K1 but update signed by K1", {&k1, &k2}, &k0, &k1, &k1, false, false},
      {"a change the configured key didn't sign", {&k2}, &k0, &k2, &k1, false, false},
  };
  for (const Case& c : cases) {
    Chain chain(c.chain, c.firstSigner, *c.signer);
    // Has to exist before VerifyChain runs, or the line about the new key would be missed.
    test::LogCapture log;
    std::string reason;
    EXPECT_EQ(VerifyChain("game", chain.info, c.configured->publicKey, &reason), c.ok) << c.what << ": " << reason;
    EXPECT_EQ(log.Contains("Update: signed by this game's maker's new key"), c.newKeyLine) << c.what;
  }
}

TEST(UpdateKeyChain, ReasonsComeInTheirOrder) {
  TestKey k1{11}, k2{12};
  Chain good({}, &k1, k1);
  // Each row spoils one valid feed or its configured key. With both `sig` and `sha512` gone, the
  // missing signature is the reason given; with only the digest gone, the signature no longer
  // matches. The empty chain entry leaves the update's signature intact, so its reason must come
  // from the walk.
  struct Case {
    const char* what;
    std::function<void(Info&, std::string&)> change;
    const char* reason;
  } cases[] = {
      {"key of 31 bytes", [](Info&, std::string& key) { key = EncodeBase64(std::vector<std::uint8_t>(31, 1)); },
       "the game's update key isn't valid"},
      {"key of 33 bytes", [](Info&, std::string& key) { key = EncodeBase64(std::vector<std::uint8_t>(33, 1)); },
       "the game's update key isn't valid"},
      {"empty key", [](Info&, std::string& key) { key.clear(); }, "the game's update key isn't valid"},
      {"key with a line break", [](Info&, std::string& key) { key.insert(4, "\n"); },
       "the game's update key isn't valid"},
      {"no sig and no sha512", [](Info& i, std::string&) { i.sig.clear(), i.sha512.clear(); }, "the update isn't signed"},
      {"no sha512", [](Info& i, std::string&) { i.sha512.clear(); }, "the update isn't signed by this game's maker"},
      {"version changed", [](Info& i, std::string&) { i.version = "2.1"; }, "the update isn't signed by this game's maker"},
      {"digest changed", [](Info& i, std::string&) { i.sha512[3] = 'B'; }, "the update isn't signed by this game's maker"},
      {"size changed", [](Info& i, std::string&) { i.size += 1; }, "the update isn't signed by this game's maker"},
      {"empty chain entry after the key", [](Info& i, std::string&) { i.key_chain.push_back({}); },
       "the update's change of key isn't signed by this game's maker"},
  };
  for (const Case& c : cases) {
    // Works on copies, so one row's damage doesn't reach the next.
    Info info = good.info;
    std::string key = k1.publicKey;
    c.change(info, key);
    std::string reason;
    EXPECT_FALSE(VerifyChain("game", info, key, &reason)) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
  }
  std::string reason;
  // The game's name is a line of the signed text, so a feed signed for one game fails for another.
  // The call after it shows that the feed itself is still valid.
  EXPECT_FALSE(VerifyChain("other-game", good.info, k1.publicKey, &reason));
  EXPECT_TRUE(VerifyChain("game", good.info, k1.publicKey, &reason));

  // The configured key twice: the walk starts after its last appearance.
  Chain twice({&k1, &k2, &k1}, &k1, k1);
  EXPECT_TRUE(VerifyChain("game", twice.info, k1.publicKey, &reason)) << reason;
  // A size of 0 and an absent size sign the same text.
  Info zero = good.info;
  // The feed was signed with a size of 1234, so the zero is set here. Comparing the last three
  // characters, line breaks included, proves that the 0 stands alone on its line.
  zero.size = 0;
  EXPECT_EQ(SignedText("game", zero).substr(SignedText("game", zero).size() - 3), "\n0\n");
}

}  // namespace
}  // namespace qs::update
