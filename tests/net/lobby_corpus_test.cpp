// A deterministic mutated corpus of lobby replies and LAN answers, bent field by field and byte by
// byte, into a listed host, an online joiner, a game listing and a LAN search at once. Nothing may
// crash or throw, and what they keep must still serialise. Inside a network namespace of its own:
// bent addresses make punches and joins aim anywhere, and a search broadcasts.
#include <gtest/gtest.h>

#include "fake_lobby.h"
#include "mutate.h"
#include "net_fixture.h"
#include "netns.h"
#include "support/Corpus.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

// Field names handed to MutateStructure for the lobby replies and the LAN answer alike, so "key",
// which only the LAN seed carries, can be offered to lobby replies too.
const char* const kLobbyKeys[] = {"op",    "cookie", "id",    "public", "addr",  "port", "local",
                                  "lport", "you",    "token", "games",  "host",  "players", "max",
                                  "info",  "key"};

// One well-formed reply for each op. The id "g1" in "gone" and "norelay" matches the joiner's
// "online:g1", because replies naming another game leave a join running.
const std::vector<Json>& LobbySeeds() {
  static const std::vector<Json> seeds = {
      {{"op", "cookie"}, {"cookie", "c1"}},
      {{"op", "hosted"}, {"id", "g1"}, {"public", "127.0.0.1:5000"}},
      {{"op", "intro"}, {"addr", "127.0.0.1"}, {"port", 5001}, {"local", {"127.0.0.2"}}, {"lport", 5002}},
      {{"op", "relay"}, {"port", 5003}, {"token", "t1"}},
      {{"op", "relayed"}, {"port", 5004}, {"token", "t1"}},
      {{"op", "norelay"}, {"id", "g1"}},
      {{"op", "peer"}, {"addr", "127.0.0.1"}, {"port", 5005}, {"local", {"127.0.0.3"}}, {"lport", 5006}, {"you", "127.0.0.1"}},
      {{"op", "gone"}, {"id", "g1"}},
      {{"op", "games"},
       {"games", {{{"id", "g1"}, {"host", "Ann"}, {"players", 2}, {"max", 8}, {"info", {{"game", "Quarry"}}}}}}},
  };
  return seeds;
}

const Json& LanSeed() {
  static const Json seed = {{"host", "Ann"}, {"info", {{"game", "Quarry"}}}, {"key", "5000-1"}, {"max", 8},
                            {"players", 1}, {"port", 5000}};
  return seed;
}

// The port a socket is bound to. If the query fails, the zeroed address gives port 0.
uint16_t PortOf(ENetSocket socket) {
  ENetAddress own{};
  enet_socket_get_address(socket, &own);
  return own.port;
}

ENetAddress Loopback(uint16_t port) {
  ENetAddress to{};
  enet_address_set_host_ip(&to, "127.0.0.1");
  to.port = port;
  return to;
}

// What the sides keep must still write out as strict JSON.
void CheckSerialises(Network& network) {
  // The strict handler makes dump throw on text that isn't valid UTF-8, so a bent string that was
  // kept surfaces in the caller's ASSERT_NO_THROW.
  const OnlineStatus s = network.OnlineStatus();
  (void)Json({{"s", s.state}, {"i", s.id}, {"a", s.address}}).dump(-1, ' ', false, Json::error_handler_t::strict);
  // Reads the tables themselves, since OnlineGames leaves out entries older than 6 s that the
  // table still holds.
  for (const auto* table : {&network.Internals().lanGames, &network.Internals().onlineGames})
    for (const auto& [key, found] : *table)
      (void)Json({{"k", key}, {"a", found.game.address}, {"h", found.game.host}, {"i", found.game.info}})
          .dump(-1, ' ', false, Json::error_handler_t::strict);
}

TEST(LobbyCorpus, MutatedLobbyRepliesAndLanAnswersNeverBreakAnySide) {
  const Corpus corpus = Corpus::FromEnvironment(300);
  InOwnNetwork([&] {
    LogCapture quiet;
    FakeLobby lobby;
    Network host, joiner, finder;
    // All three share one lobby because a side drops replies from any other address; bent texts
    // must come from this socket to be parsed at all.
    ASSERT_TRUE(host.SetLobby(lobby.Text()));
    ASSERT_TRUE(joiner.SetLobby(lobby.Text()));
    ASSERT_TRUE(finder.SetLobby(lobby.Text()));
    ASSERT_NE(HostOnFreePort(host), 0);
    host.SetListOnline(true);
    const LocalPlayerState none;
    size_t fed = 0;
    for (int file = 0; file < corpus.files; ++file) {
      SCOPED_TRACE(corpus.Name(file));
      // A fresh generator per file: an added or reordered draw changes the rest of that file's
      // messages but not the next file's.
      std::mt19937 rng = corpus.Random(file);
      // Sides that a reply ended come back for the next.
      if (!joiner.IsActive()) ASSERT_TRUE(joiner.Join("online:g1", 0));
      if (!host.IsHost()) ASSERT_NE(HostOnFreePort(host), 0);
      // Asking again keeps the listing window open. A file advances this clock by 0.01 + 3 * 0.05
      // = 0.16 s, well inside the 4 s after which the listing socket closes.
      finder.OnlineGames();
      finder.LanGames();
      finder.Poll(0.01f);
      // Looked up anew for each file, as a side that hosted or joined again may have another port.
      const ENetAddress targets[] = {Loopback(PortOf(host.Internals().host->socket)),
                                     Loopback(PortOf(joiner.Internals().host->socket)),
                                     Loopback(PortOf(finder.Internals().listingSocket))};
      Json message = LobbySeeds()[rng() % LobbySeeds().size()];
      // One to three structural changes, the same number for the lobby reply and the LAN answer.
      const int changes = 1 + static_cast<int>(rng() % 3);
      for (int c = 0; c < changes; ++c) MutateStructure(message, rng, kLobbyKeys);
      std::string text = "QSLB1 " + message.dump();
      // About half the texts are also bent as raw bytes, prefix included; the others stay
      // parseable JSON and reach the field checks.
      if (rng() % 2) MutateBytes(text, rng);
      for (const ENetAddress& to : targets) lobby.SendRaw(to, text);
      Json answer = LanSeed();
      for (int c = 0; c < changes; ++c) MutateStructure(answer, rng, kLobbyKeys);
      std::string lan = "QSLAN!1" + answer.dump();
      if (rng() % 2) MutateBytes(lan, rng);
      lobby.SendRaw(Loopback(PortOf(finder.Internals().lanSearchSocket)), lan);
      // Three copies of the lobby text plus one LAN answer, so 300 files count 1200.
      fed += 4;
      ASSERT_NO_THROW({
        for (int frame = 0; frame < 3; ++frame) {
          host.Update(0.05f, none);
          // With no level attached, the host's lobby steps are called by hand, after Update has
          // read the replies they act on.
          host.Internals().AdvertiseOnline();
          host.Internals().ServeRelays();
          joiner.Update(0.05f, none);
          finder.Poll(0.05f);
          host.Poll(0.05f);
        }
        (void)finder.OnlineGames();
        (void)finder.LanGames();
        CheckSerialises(host);
        CheckSerialises(joiner);
        CheckSerialises(finder);
      });
      lobby.raw.clear();
      lobby.senders.clear();
    }
    EXPECT_EQ(fed, static_cast<size_t>(corpus.files) * 4);
  });
}

}  // namespace
}  // namespace qs::test
