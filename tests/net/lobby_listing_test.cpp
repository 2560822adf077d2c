// The lobby's game list on its own socket and clock: "list" every 2 s while asked, the "games"
// replies it takes, the 6 s listing, the order, the host's own game left out, the window closing
// 4 s after the last call, and the status words while it is open.
#include <gtest/gtest.h>

#include "fake_lobby.h"
#include "net_fixture.h"

namespace qs::test {
namespace {

// A player asking the stand-in lobby for its games, with or without a session.
struct Lister {
  FakeLobby lobby;
  Network network;
  Network::Impl& n = network.Internals();
  Lister() { EXPECT_TRUE(network.SetLobby(lobby.Text())); }
  // Frames of discovery; the list is asked for every `askEvery` seconds (0: never).
  void Run(float seconds, float askEvery = 0.5f) {
    for (float t = 0.0f; t < seconds - 1e-4f; t += 0.05f) {
      network.Poll(0.05f);
      sinceAsked += 0.05f;
      if (askEvery > 0.0f && sinceAsked >= askEvery - 1e-4f) {
        network.OnlineGames();
        sinceAsked = 0.0f;
      }
    }
  }
  float sinceAsked = 0.0f;
  void Games(const nlohmann::json& games) { lobby.Reply({{"op", "games"}, {"games", games}}); }
  std::string State() const { return network.OnlineStatus().state; }
};

TEST(LobbyListing, WithoutALobbyNothingOpensOrGoesOut) {
  Network network;
  EXPECT_TRUE(network.OnlineGames().empty());
  network.Poll(0.1f);
  EXPECT_EQ(network.Internals().listingSocket, ENET_SOCKET_NULL);
  EXPECT_EQ(network.OnlineStatus().state, "off");
}

TEST(LobbyListing, ListsEveryTwoSecondsFromItsOwnSocketAndReadsGames) {
  Lister l;
  EXPECT_EQ(l.State(), "ready");
  EXPECT_TRUE(l.network.OnlineGames().empty());
  EXPECT_EQ(l.State(), "connecting");
  l.lobby.Read();
  EXPECT_TRUE(l.lobby.raw.empty()) << "the first list waits for the next discovery step";
  l.network.Poll(0.01f);
  l.lobby.Read();
  ASSERT_EQ(l.lobby.raw.size(), 1u);
  EXPECT_EQ(l.lobby.raw[0], R"(QSLB1 {"op":"list"})");
  EXPECT_FALSE(l.network.IsActive()) << "no session is needed";

  l.Games({{{"id", "b2"}, {"host", "Bea"}, {"players", 2}, {"max", 4}, {"info", {{"game", "g"}}}},
           {{"id", "a1"}, {"host", "Bea"}, {"players", 1}, {"max", 8}, {"info", 5}},
           {{"id", "z9"}, {"host", "Al"}},
           {{"id", 7}, {"host", "no text id"}},
           "not an object"});
  l.Run(0.1f);
  const std::vector<OnlineGame> games = l.network.OnlineGames();
  ASSERT_EQ(games.size(), 3u);
  EXPECT_EQ(games[0].address, "online:z9");  // "Al" first, then Bea's by address
  EXPECT_EQ(games[0].players, 0);
  EXPECT_EQ(games[0].max, 0);
  EXPECT_EQ(games[1].address, "online:a1");
  EXPECT_EQ(games[1].info, nlohmann::json::object()) << "an info that is no object";
  EXPECT_EQ(games[2].address, "online:b2");
  EXPECT_EQ(games[2].port, 0);
  EXPECT_EQ(games[2].host, "Bea");
  EXPECT_EQ(games[2].players, 2);
  EXPECT_EQ(games[2].max, 4);
  EXPECT_EQ(games[2].info, (nlohmann::json{{"game", "g"}}));
  EXPECT_EQ(l.State(), "searching");

  // Every 2 s of the discovery clock while asked.
  l.lobby.raw.clear();
  l.Run(4.0f);
  l.lobby.Read();
  EXPECT_EQ(l.lobby.raw.size(), 2u);
}

TEST(LobbyListing, DropsWhatIsNotTheLobbysGamesReply) {
  Lister l;
  l.network.OnlineGames();
  l.network.Poll(0.01f);
  l.lobby.Read();
  ASSERT_FALSE(l.lobby.senders.empty());
  const std::string games = R"({"op":"games","games":[{"id":"x","host":"H"}]})";
  const char* bad[] = {
      R"(QSLB1 {"op":"game","games":[{"id":"x"}]})",
      R"(QSLB1 {"op":"games","games":{"id":"x"}})",
      R"(QSLB2 {"op":"games","games":[{"id":"x"}]})",
      "QSLB1 ",
      R"(QSLB1 [{"op":"games"}])",
  };
  for (const char* bytes : bad) l.lobby.ReplyRaw(bytes);
  FakeLobby other;
  other.SendRaw(l.lobby.senders.back(), "QSLB1 " + games);
  l.Run(0.2f);
  EXPECT_TRUE(l.network.OnlineGames().empty());
  EXPECT_EQ(l.State(), "connecting");
  l.lobby.ReplyRaw("QSLB1 " + games);
  l.Run(0.2f);
  EXPECT_EQ(l.network.OnlineGames().size(), 1u);
}

TEST(LobbyListing, GamesLeaveAfterSixSecondsAndTheStatusFollowsTheAnswers) {
  Lister l;
  l.network.OnlineGames();
  l.network.Poll(0.01f);
  l.Games({{{"id", "old"}, {"host", "A"}}});
  l.Run(0.1f);
  const float heard = l.n.onlineGames.at("old").lastSeen;
  // Later replies that no longer name it: it stays listed for 6 s after it was last heard of.
  while (l.n.discoveryClock < heard + 5.9f) {
    l.Games({{{"id", "new"}, {"host", "B"}}});
    l.Run(0.1f);
  }
  std::vector<OnlineGame> games = l.network.OnlineGames();
  ASSERT_EQ(games.size(), 2u);
  l.Run(0.3f);
  games = l.network.OnlineGames();
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0].address, "online:new");
  EXPECT_EQ(l.n.onlineGames.count("old"), 1u) << "the table keeps it until the window closes";
  EXPECT_EQ(l.State(), "searching");
  // The lobby falls silent: still "searching" for 7 s after its last answer, then "unreachable".
  const float last = l.n.lastGamesTime;
  while (l.n.discoveryClock < last + 6.9f) l.Run(0.1f);
  EXPECT_EQ(l.State(), "searching");
  l.Run(0.3f);
  EXPECT_EQ(l.State(), "unreachable");
  EXPECT_TRUE(l.network.OnlineGames().empty());
}

TEST(LobbyListing, ASilentLobbyIsConnectingForSevenSecondsThenUnreachable) {
  Lister l;
  l.network.OnlineGames();
  l.Run(6.9f);
  EXPECT_EQ(l.State(), "connecting");
  l.Run(0.2f);
  EXPECT_EQ(l.State(), "unreachable");
}

TEST(LobbyListing, TheWindowClosesFourSecondsAfterTheLastCallAndWithANewLobby) {
  Lister l;
  l.network.OnlineGames();
  l.network.Poll(0.01f);
  l.Games({{{"id", "g"}, {"host", "A"}}});
  l.Run(3.9f, 0.0f);
  EXPECT_NE(l.n.listingSocket, ENET_SOCKET_NULL);
  EXPECT_EQ(l.n.onlineGames.size(), 1u);
  l.Run(0.2f, 0.0f);
  EXPECT_EQ(l.n.listingSocket, ENET_SOCKET_NULL);
  EXPECT_TRUE(l.n.onlineGames.empty());
  EXPECT_EQ(l.State(), "ready");
  // A new window starts its status afresh.
  l.network.OnlineGames();
  EXPECT_EQ(l.State(), "connecting");
  // Setting the lobby again closes the listing.
  EXPECT_TRUE(l.network.SetLobby(l.lobby.Text()));
  EXPECT_EQ(l.n.listingSocket, ENET_SOCKET_NULL);
  EXPECT_EQ(l.State(), "ready");
}

TEST(LobbyListing, AHostLeavesItsOwnListedGameOut) {
  Lister l;
  ASSERT_NE(HostOnFreePort(l.network), 0);
  l.network.SetListOnline(true);
  l.network.OnlineGames();
  l.network.Poll(0.01f);
  l.Games({{{"id", "mine"}, {"host", "A"}}, {{"id", "theirs"}, {"host", "B"}}});
  l.Run(0.2f);
  EXPECT_EQ(l.network.OnlineGames().size(), 2u) << "not yet told its id";
  l.n.hostedId = "mine";
  const std::vector<OnlineGame> games = l.network.OnlineGames();
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0].address, "online:theirs");
  l.network.Leave();
  EXPECT_EQ(l.network.OnlineGames().size(), 2u) << "no longer hosting";
}

}  // namespace
}  // namespace qs::test
