// The update check and the getter against a web server on loopback: feed size cap, status and
// transport failures, redirects, and the offer decided by version and signatures.
#include "launcher/Update.h"
#include "launcher/UpdateKeys.h"
#include "launcher/UpdateServer.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qs::update {
namespace {

using test::TempDir;
using test::TestKey;
using test::UpdateServer;
using test::WriteText;

// Pins down four things the updater rests on: how versions compare, how addresses are joined, what
// HttpGet reports, and when Check offers an update. The fixture serves a temporary folder, so a
// test writes a feed into it, calls Check with a game name, and the feed comes back over HTTP from
// "<name>.json". Check returns false both for "nothing newer" and for a failure, and only the
// error text tells them apart. For that reason the tests look at the text, and at which values
// reached Info, as closely as at the result.
TEST(UpdateVersions, CompareAsDottedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false}, {"1.10", "1.9", true}, {"1.9", "1.10", false},
      {"2.0-beta", "2.0", false}, {"2.0", "2.0-beta", false}, {"2.1-beta", "2.0", true}, {"x1", "0", false},
      {"1", "x1", true},         {"", "0.0", false},      {"1..2", "1.0.1", true}, {"-1", "0", false},
  };
  // The result answers "is a newer than b", so equal versions give false both ways round, as "1.2"
  // and "1.2.0" do: a missing part counts as 0. Parts compare as numbers, not text: 1.10 beats 1.9
  // because 10 > 9.
  for (const Case& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  // The suffix is dropped while parsing, which is why 2.0-beta and 2.0 count as the same version
  // above and a player on the beta isn't offered the release.
  EXPECT_EQ(ParseVersion("2.0-beta"), (std::vector<std::int64_t>{2, 0}));
  EXPECT_EQ(ParseVersion("1.2."), (std::vector<std::int64_t>{1, 2}));
  // Blanks and a sign before the digits are accepted, so a part can be negative.
  EXPECT_EQ(ParseVersion(" +3. -4"), (std::vector<std::int64_t>{3, -4}));
  EXPECT_TRUE(ParseVersion("").empty());
}

TEST(UpdateUrls, JoinKeepsOneSlash) {
  EXPECT_EQ(JoinUrl("http://h/games", "g.json"), "http://h/games/g.json");
  EXPECT_EQ(JoinUrl("http://h/games/", "g.json"), "http://h/games/g.json");
  EXPECT_EQ(JoinUrl("", "g.json"), "g.json");
  // An address with its own scheme replaces the base, so a feed can point to an archive on another
  // host.
  EXPECT_EQ(JoinUrl("http://h/", "https://cdn/u.zip"), "https://cdn/u.zip");
}

class UpdateServerTest : public ::testing::Test {
 protected:
  // Declared before the server because members are destroyed in reverse order: the server goes
  // first, while the folder it serves still exists.
  TempDir files;
  std::unique_ptr<UpdateServer> server;
  void SetUp() override {
    // At no more than 65536 bytes a piece, 200000 bytes need at least four calls of the sink, so
    // the body has to be put together from pieces.
    WriteText(files / "hello.txt", std::string(200000, 'h'));
    server = std::make_unique<UpdateServer>(files.path());
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // server.
    ASSERT_TRUE(server->Running()) << "python3 didn't start the test server";
  }

  // Fetches and returns the body, the error text and the totals the sink saw.
  struct Got {
    bool ok = false;
    std::string body, error;
    std::vector<std::uint64_t> totals;
    std::size_t biggestPiece = 0;
  };
  Got Get(const std::string& url, int timeoutMs = 5000) {
    Got got;
    // This sink returns true for each piece and so never stops a transfer; an error text in Got
    // comes from the getter itself.
    got.ok = HttpGet(url, timeoutMs,
                     [&got](const std::uint8_t* bytes, std::size_t count, std::uint64_t total) {
                       got.body.append(reinterpret_cast<const char*>(bytes), count);
                       got.totals.push_back(total);
                       got.biggestPiece = std::max(got.biggestPiece, count);
                       return true;
                     },
                     &got.error);
    return got;
  }
};

TEST_F(UpdateServerTest, GetterHandsTheBodyOverOrSaysWhy) {
  Got plain = Get(server->Url("hello.txt"));
  EXPECT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ(plain.body.size(), 200000u);
  EXPECT_EQ(plain.totals.front(), 200000u);
  EXPECT_LE(plain.biggestPiece, 65536u);

  Got noLength = Get(server->Url("nolength/hello.txt"));
  EXPECT_TRUE(noLength.ok) << noLength.error;
  EXPECT_EQ(noLength.body.size(), 200000u);
  EXPECT_EQ(noLength.totals.front(), 0u) << "no Content-Length hands a total of 0";

  Got missing = Get(server->Url("nothing.json"));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "the server answered 404 for " + server->Url("nothing.json"));
  // The 404 page's own body never reaches the sink, so a caller can't mistake it for content.
  EXPECT_TRUE(missing.body.empty());

  // Pieces may already have reached the sink when a transfer fails, so the body counts only when
  // the getter returns true.
  Got truncated = Get(server->Url("truncated/hello.txt"));
  EXPECT_FALSE(truncated.ok);
  EXPECT_EQ(truncated.error, "the download broke off");

  Got stalled = Get(server->Url("stall/hello.txt"), 1000);
  EXPECT_FALSE(stalled.ok);
  EXPECT_EQ(stalled.error, "the download broke off");

  // No answer at all has a different text from an answer that stops half-way, though both run into
  // the same one-second limit.
  Got silent = Get(server->Url("silent"), 1000);
  EXPECT_FALSE(silent.ok);
  EXPECT_EQ(silent.error, "couldn't reach " + server->Url("silent") + " (error 28)");

  Got redirected = Get(server->Url("redirect?" + server->Url("hello.txt")));
  EXPECT_TRUE(redirected.ok) << redirected.error;
  EXPECT_EQ(redirected.body.size(), 200000u);
}

TEST_F(UpdateServerTest, OnlyWebAddressesAreFetched) {
  WriteText(files / "secret.txt", "secret");
  const std::string fileUrl = "file://" + (files / "secret.txt").string();
  struct Case {
    std::string url, error;
  } cases[] = {
      {fileUrl, "not a web address: " + fileUrl},
      {"ftp://127.0.0.1/x", "not a web address: ftp://127.0.0.1/x"},
      {"g.json", "not a web address: g.json"},
      {"http://" + std::string(300, 'a') + "/x", "not a web address: http://" + std::string(300, 'a') + "/x"},
      {server->Url("redirect?" + fileUrl), "not a web address: " + fileUrl},
  };
  // In the redirect case the error names the target, not the address first asked for: the address
  // check is applied to the hop as well as to the start.
  for (const Case& c : cases) {
    Got got = Get(c.url);
    EXPECT_FALSE(got.ok) << c.url;
    EXPECT_EQ(got.error, c.error);
    EXPECT_TRUE(got.body.empty()) << c.url;
  }
  // Endless redirects stop after five hops with the redirect's own status.
  std::string url = server->Url("hello.txt");
  // Six nested redirects are one more than the getter follows, so the last one's 302 becomes the
  // result. The error still names the outermost address, the one the caller passed.
  for (int i = 0; i < 6; ++i) url = server->Url("redirect?" + url);
  Got tooMany = Get(url);
  EXPECT_FALSE(tooMany.ok);
  EXPECT_EQ(tooMany.error, "the server answered 302 for " + url);
}

TEST_F(UpdateServerTest, FeedIsCappedAtOneMebibyte) {
  // A valid feed padded with blanks to the size under test.
  auto feedOfSize = [](std::size_t size) {
    std::string feed = R"({"version": "1.0", "url": "u.zip"})";
    // Blanks after the closing brace are valid JSON, so the two feeds differ in nothing but size.
    // The size must not be below the feed's own length, or the unsigned subtraction wraps.
    feed.append(size - feed.size(), ' ');
    return feed;
  };
  // The two sizes lie on either side of the cap: 1048575 bytes are read, 1048576 are already too
  // many.
  WriteText(files / "small.json", feedOfSize(1048575));
  WriteText(files / "big.json", feedOfSize(1048576));
  Info info;
  std::string error;
  EXPECT_FALSE(Check(server->Url(), "small", "1.0", "", &info, 5000, &error));
  // Version 1.0 against 1.0 is no offer, and no failure either, so the text stays empty.
  EXPECT_EQ(error, "");
  EXPECT_EQ(info.version, "1.0") << "the whole feed was read";
  EXPECT_FALSE(Check(server->Url(), "big", "1.0", "", nullptr, 5000, &error));
  // Passing the cap gives the same text as a download stopped by its cancel flag.
  EXPECT_EQ(error, "cancelled");
}

TEST_F(UpdateServerTest, FeedsThatArentValidAreRefused) {
  const char* feeds[] = {
      R"({"version": "2.0", "sha512": "x"})", R"({"url": "u.zip"})", "not json", R"(["version", "url"])",
      R"({"version": 2, "url": "u.zip"})",    R"({"version": "2", "url": "u.zip", "size": "12"})",
      R"({"version": "2", "url": "u.zip", "notes": {}})",
  };
  for (const char* feed : feeds) {
    WriteText(files / "g.json", feed);
    Info info;
    // A marker value: a feed that fails validation must leave the caller's Info alone, unlike one
    // that is valid but not offered, whose values are still handed over.
    info.version = "untouched";
    std::string error;
    EXPECT_FALSE(Check(server->Url(), "g", "1.0", "", &info, 5000, &error)) << feed;
    EXPECT_EQ(error, "the update feed isn't valid") << feed;
    EXPECT_EQ(info.version, "untouched") << feed;
  }
}

TEST_F(UpdateServerTest, OfferFollowsVersionAndSignature) {
  TestKey maker{1}, stranger{2};
  Info offered;
  offered.version = "1.5";
  offered.url = "update.zip";
  // No update.zip is put on the server, so Check has to decide from the feed alone, without
  // fetching the archive.
  offered.sha512 = test::Sha512Base64("archive");
  offered.size = 7;
  offered.notes = "New boats";
  // The signature is passed apart from the values, so that a changed feed can go out with the
  // signature made for the original.
  auto write = [&](const Info& info, const std::string& sig, nlohmann::json chain = nlohmann::json::array()) {
    nlohmann::json feed = {{"version", info.version}, {"url", info.url},     {"sha512", info.sha512},
                           {"size", info.size},       {"notes", info.notes}, {"sig", sig},
                           {"key_chain", chain}};
    WriteText(files / "game.json", feed.dump());
  };
  const std::string goodSig = maker.Sign(SignedText("game", offered));

  write(offered, goodSig);
  Info info;
  std::string error;
  EXPECT_TRUE(Check(server->Url(), "game", "1.4.9", maker.publicKey, &info, 5000, &error)) << error;
  EXPECT_EQ(info.notes, "New boats");
  EXPECT_EQ(info.size, 7u);

  // Malformed chain entries keep their places, and fail the walk when they follow the key.
  write(offered, goodSig, nlohmann::json::array({{{"key", "k"}}, 5}));
  EXPECT_FALSE(Check(server->Url(), "game", "1.4.9", maker.publicKey, &info, 5000, &error));
  EXPECT_EQ(error, "the update's change of key isn't signed by this game's maker");
  ASSERT_EQ(info.key_chain.size(), 2u);
  // An entry lacking one of its two fields comes out wholly empty: the first had a key but no
  // signature, and its key is gone too.
  EXPECT_TRUE(info.key_chain[0].key.empty() && info.key_chain[1].sig.empty());
  // The walk begins at the game's own key, here the last entry. The malformed entry before it and
  // the signature "s" beside it therefore don't matter, and no change of key follows.
  write(offered, goodSig, nlohmann::json::array({{{"sig", "s"}}, {{"key", maker.publicKey}, {"sig", "s"}}}));
  EXPECT_TRUE(Check(server->Url(), "game", "1.4.9", maker.publicKey, &info, 5000, &error)) << error;
  write(offered, goodSig);

  {  // not newer: no offer, no text, no log line, but the values
    test::LogCapture log;
    Info seen;
    // Cleared first, so that an empty text afterwards says something about this call and not an
    // earlier one.
    error.clear();
    EXPECT_FALSE(Check(server->Url(), "game", "1.5.0", maker.publicKey, &seen, 5000, &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(seen.version, "1.5");
    EXPECT_FALSE(log.Contains("Update"));
  }

  struct Case {
    const char* what;
    std::function<void(Info&)> change;
    std::string key;
  } cases[] = {
      {"another key", [](Info&) {}, stranger.publicKey},
      {"changed version", [](Info& i) { i.version = "1.6"; }, maker.publicKey},
      {"changed digest", [](Info& i) { i.sha512 = test::Sha512Base64("other"); }, maker.publicKey},
      {"changed size", [](Info& i) { i.size = 8; }, maker.publicKey},
  };
  // The game is at 1.0 here, so each feed is newer and the refusal can only come from the
  // signature. Each case changes one thing: the key checked against, or one signed value.
  for (const Case& c : cases) {
    Info changed = offered;
    c.change(changed);
    write(changed, goodSig);
    test::LogCapture log;
    error.clear();
    EXPECT_FALSE(Check(server->Url(), "game", "1.0", c.key, nullptr, 5000, &error)) << c.what;
    EXPECT_EQ(error, "the update isn't signed by this game's maker") << c.what;
    EXPECT_TRUE(log.Contains("Update " + changed.version + " not offered: the update isn't signed by this game's maker"))
        << c.what;
  }
}

}  // namespace
}  // namespace qs::update
