// The lobby client against a lobby stand-in: a plain UDP socket on 127.0.0.1 that reads the
// "QSLB1 " requests and answers by hand. Lobby texts, the intercept, the cookie, the replies and
// their conditions, the hosted game's listing and "bye", relay slots and the online join's end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_lobby.h"
#include "net_fixture.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

void Pump(Network& network, float seconds) {
  for (float t = 0.0f; t < seconds; t += 0.01f) network.Update(0.01f, LocalPlayerState{});
}

TEST(LobbyText, PortsNamesAndRefusals) {
  const struct {
    const char* text;
    bool ok;
    const char* reads;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1:27970"},
      {"localhost", true, "localhost:27970"},  // as typed, not as resolved
      {"127.0.0.1:4000", true, "127.0.0.1:4000"},
      {"127.0.0.1: +4000", true, "127.0.0.1:4000"},  // blanks and a sign lead the number
      {"127.0.0.1:4000x", true, "127.0.0.1:4000"},   // the number ends at the first other character
      {"127.0.0.1:0", false, ""},
      {"127.0.0.1:65536", false, ""},
      {"127.0.0.1:-5", false, ""},
      {":4000", false, ""},
      {"127.0.0.1:port", false, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    Network network;
    LogCapture log;
    EXPECT_EQ(network.SetLobby(c.text), c.ok) << c.text;
    EXPECT_EQ(network.Lobby(), c.reads) << c.text;
    EXPECT_EQ(log.Has("error", std::string("Multiplayer: can't find the lobby server '") + c.text + "'"), !c.ok) << c.text;
    EXPECT_EQ(network.OnlineStatus().state, c.ok && *c.text ? "ready" : "off") << c.text;
  }
}

TEST(LobbyText, AFailedTextForgetsTheOldLobby) {
  Network network;
  ASSERT_TRUE(network.SetLobby("127.0.0.1:4000"));
  EXPECT_FALSE(network.SetLobby("127.0.0.1:0"));
  EXPECT_EQ(network.Lobby(), "");
  EXPECT_EQ(network.OnlineStatus().state, "off");
}

// A host listed on the stand-in lobby.
struct ListedHost {
  FakeLobby lobby;
  Network network;
  Network::Impl& n = network.Internals();
  ListedHost() {
    EXPECT_TRUE(network.SetLobby(lobby.Text()));
    EXPECT_NE(HostOnFreePort(network, 6), 0);
    network.SetListOnline(true);
  }
  // The host's own frame steps of the lobby (they run once a level is attached).
  void Step(float dt) {
    network.Update(dt, LocalPlayerState{});
    n.AdvertiseOnline();
    n.ServeRelays();
  }
};

TEST(LobbyHosting, HostRequestsStatusAndOneBye) {
  ListedHost h;
  h.Step(0.01f);
  auto hosts = h.lobby.Of("host");
  ASSERT_EQ(hosts.size(), 1u);
  const nlohmann::json& first = hosts[0];
  EXPECT_EQ(first["port"], h.n.port);
  EXPECT_EQ(first["players"], 1);
  EXPECT_EQ(first["max"], 6);
  EXPECT_EQ(first["host"], "Player");
  EXPECT_TRUE(first["info"].is_object());
  const std::string key = first["key"];
  EXPECT_EQ(key.rfind(std::to_string(h.n.port) + "-", 0), 0u) << key;
  EXPECT_GT(key.size(), std::to_string(h.n.port).size() + 1);
  EXPECT_FALSE(first.contains("cookie"));
  for (const nlohmann::json& local : first["local"]) EXPECT_NE(local.get<std::string>().rfind("127.", 0), 0u);
  EXPECT_EQ(h.network.OnlineStatus().state, "listing");

  // Every 2 s, and a "cookie" reply sends the next at once, carrying it.
  for (int i = 0; i < 100; ++i) h.Step(0.01f);
  EXPECT_EQ(h.lobby.Of("host").size(), 1u);
  h.lobby.Reply({{"op", "cookie"}, {"cookie", "c-1"}});
  h.Step(0.01f);
  hosts = h.lobby.Of("host");
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[1]["cookie"], "c-1");

  h.lobby.Reply({{"op", "hosted"}, {"id", "g7"}, {"public", "203.0.113.5:27960"}});
  h.Step(0.01f);
  OnlineStatus status = h.network.OnlineStatus();
  EXPECT_EQ(status.state, "listed");
  EXPECT_EQ(status.id, "g7");
  EXPECT_EQ(status.address, "203.0.113.5:27960");
  EXPECT_FALSE(status.relayed);
  // No confirmation for more than 7 s.
  for (int i = 0; i < 72; ++i) h.Step(0.1f);
  EXPECT_EQ(h.network.OnlineStatus().state, "unreachable");

  // Clearing the flag sends exactly one "bye"; setting it again lists at once with a fresh window.
  h.network.SetListOnline(false);
  for (int i = 0; i < 5; ++i) h.Step(0.01f);
  auto byes = h.lobby.Of("bye");
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(byes[0]["key"], key);
  EXPECT_EQ(h.network.OnlineStatus().state, "ready");
  const size_t before = h.lobby.Of("host").size();
  h.network.SetListOnline(true);
  h.Step(0.01f);
  EXPECT_EQ(h.lobby.Of("host").size(), before + 1);
  EXPECT_EQ(h.network.OnlineStatus().state, "listing");

  // Leave says "bye" once more while listed.
  h.network.Leave();
  EXPECT_EQ(h.lobby.Of("bye").size(), 2u);
}

TEST(LobbyHosting, CountsTheHostAmongThePlayers) {
  ListedHost h;
  RawPeer a(h.n.port), b(h.n.port);
  ASSERT_TRUE(PumpUntil({&h.network}, [&] { return h.n.remotes.size() == 2; }, 10.0, [&] {
    a.Service();
    b.Service();
  }));
  h.Step(0.01f);
  auto hosts = h.lobby.Of("host");
  ASSERT_FALSE(hosts.empty());
  EXPECT_EQ(hosts.back()["players"], 3);
}

TEST(LobbyReplies, CookieTypesOtherSendersAndSides) {
  ListedHost h;
  h.Step(0.01f);
  // A number is no cookie; a text is stored whatever the op.
  h.lobby.Reply({{"op", "cookie"}, {"cookie", 12}});
  h.Step(0.01f);
  EXPECT_EQ(h.n.cookie, "");
  h.lobby.Reply({{"op", "hosted"}, {"id", "g1"}, {"public", "p"}, {"cookie", "from-hosted"}});
  h.Step(0.01f);
  EXPECT_EQ(h.n.cookie, "from-hosted");
  EXPECT_EQ(h.n.hostedId, "g1");
  // "peer" is no host's business, and unknown ops change nothing.
  h.lobby.Reply({{"op", "peer"}, {"addr", "127.0.0.1"}, {"port", 5000}});
  h.lobby.Reply({{"op", "dance"}});
  h.Step(0.01f);
  EXPECT_EQ(h.n.introTarget.port, 0);
  // A reply from any other address is dropped.
  FakeLobby other;
  ENetAddress to{};
  enet_address_set_host_ip(&to, "127.0.0.1");
  to.port = static_cast<enet_uint16>(h.n.port);
  other.SendRaw(to, R"(QSLB1 {"op":"hosted","id":"forged","public":"x"})");
  h.Step(0.01f);
  EXPECT_EQ(h.n.hostedId, "g1");
}

TEST(LobbyReplies, OnlyTheConfiguredLobbyIsHeardAndEveryOtherLobbyFormIsSwallowed) {
  struct Case {
    const char* what;
    bool fromLobby;
    bool lobbySet;
    bool heard;
  };
  const Case cases[] = {
      {"the lobby", true, true, true},
      {"another port", false, true, false},
      {"the old lobby once none is set", true, false, false},
  };
  // A reply of the largest datagram ENet reads, as a flood sends it.
  std::string reply = R"(QSLB1 {"op":"cookie","cookie":"c1","pad":")";
  reply += std::string(4000 - reply.size() - 2, 'x') + "\"}";
  for (const Case& c : cases) {
    ListedHost h;
    h.Step(0.01f);
    FakeLobby other;
    if (!c.lobbySet) EXPECT_TRUE(h.network.SetLobby(""));
    ENetAddress to{};
    enet_address_set_host_ip(&to, "127.0.0.1");
    to.port = static_cast<enet_uint16>(h.n.port);
    for (int i = 0; i < 50; ++i) (c.fromLobby ? h.lobby : other).SendRaw(to, reply);
    h.Step(0.01f);
    EXPECT_EQ(h.n.cookie == "c1", c.heard) << c.what;
    EXPECT_TRUE(h.n.remotes.empty()) << c.what << ": nothing reached the transport";
  }
}

TEST(LobbyReplies, SixByteDatagramsGoToTheTransportSevenAreSwallowed) {
  ListedHost h;
  h.Step(0.01f);
  h.lobby.Read();
  ASSERT_FALSE(h.lobby.senders.empty());
  ENetHost fake{};
  const struct {
    std::string bytes;
    int result;
  } cases[] = {
      {"QSLB1 ", 0},
      {"QSLB1 x", 1},
      {"QSLB1", 0},
      {"QSLB2 {}", 0},
      {"QSLB1 {\"op\":\"punch\"}", 1},
      {"QSLB1 [1,2]", 1},
      {std::string("QSLB1 ") + std::string(100, '['), 1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> data(c.bytes.begin(), c.bytes.end());
    fake.receivedData = data.data();
    fake.receivedDataLength = data.size();
    EXPECT_EQ(Network::Impl::InterceptDatagram(&fake, nullptr), c.result) << c.bytes;
  }
  // A peer's punch reaches the real host and changes nothing.
  h.lobby.ReplyRaw(R"(QSLB1 {"op":"punch"})");
  h.Step(0.01f);
  EXPECT_EQ(h.n.hostedId, "");
  EXPECT_TRUE(h.n.remotes.empty());
}

TEST(LobbyRelays, SlotsLiveEightSecondsAndPortsAreSixteenBits) {
  ListedHost h;
  h.Step(0.01f);
  FakeLobby relay;  // the relay's keep-alives land here
  LogCapture log;
  h.lobby.Reply({{"op", "relay"}, {"port", 65536}, {"token", "t0"}});
  h.Step(0.01f);
  EXPECT_TRUE(h.n.relaySlots.empty());
  EXPECT_TRUE(log.Has("info ", "Multiplayer: a player joins through the lobby server's relay (port 0)"));
  const float made = h.n.clock;
  h.lobby.Reply({{"op", "relay"}, {"port", relay.port}, {"token", "t1"}});
  h.Step(0.01f);
  ASSERT_EQ(h.n.relaySlots.size(), 1u);
  EXPECT_NEAR(h.n.relaySlots[0].expiry, made + 0.01f + 8.0f, 0.02f);
  EXPECT_EQ(relay.Of("relay_host").size(), 1u);
  EXPECT_EQ(relay.Of("relay_host")[0]["token"], "t1");
  EXPECT_FALSE(relay.Of("relay_host")[0].contains("cookie"));
  // A keep-alive about once a second; gone at the first update after 8 s.
  for (int i = 0; i < 79; ++i) h.Step(0.1f);
  h.Step(0.05f);
  EXPECT_EQ(h.n.relaySlots.size(), 1u);
  EXPECT_EQ(relay.Of("relay_host").size(), 8u);
  h.Step(0.1f);
  EXPECT_TRUE(h.n.relaySlots.empty());
  // A host keeps at most four.
  for (int i = 0; i < 6; ++i) h.lobby.Reply({{"op", "relay"}, {"port", relay.port}, {"token", "t" + std::to_string(i)}});
  h.Step(0.01f);
  EXPECT_EQ(h.n.relaySlots.size(), 4u);
}

TEST(LobbyReplies, IntroPunchesTheAddressAndAtMostFourLocals) {
  ListedHost h;
  h.Step(0.01f);
  FakeLobby joiner;
  LogCapture log;
  h.lobby.Reply({{"op", "intro"},
                 {"addr", "127.0.0.1"},
                 {"port", joiner.port},
                 {"local", {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "not-an-ip"}},
                 {"lport", joiner.port}});
  h.Step(0.01f);
  EXPECT_EQ(joiner.Of("punch").size(), 3u * 5u);
  for (const std::string& d : joiner.raw) EXPECT_EQ(d, R"(QSLB1 {"op":"punch"})");
  EXPECT_TRUE(log.Has("info ", "Multiplayer: the lobby introduced a player at 127.0.0.1:" + std::to_string(joiner.port)));
}

// A client joining "online:<id>" through the stand-in lobby.
struct OnlineJoiner {
  FakeLobby lobby;
  Network network;
  Network::Impl& n = network.Internals();
  EventLog events;
  explicit OnlineJoiner(const std::string& id = "g1") {
    EXPECT_TRUE(network.SetLobby(lobby.Text()));
    EXPECT_TRUE(network.Join("online:" + id, 0));
  }
  void Step(float dt) {
    network.Update(dt, LocalPlayerState{});
    events.Take(network);
  }
};

TEST(LobbyJoin, AsksOnceASecondAndGivesUpAfterSixSeconds) {
  OnlineJoiner j;
  LogCapture log;
  j.Step(0.01f);
  auto joins = j.lobby.Of("join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]["id"], "g1");
  ENetAddress own{};
  enet_socket_get_address(j.n.host->socket, &own);
  EXPECT_EQ(joins[0]["lport"], own.port);
  // "hosted" is no joiner's business.
  j.lobby.Reply({{"op", "hosted"}, {"id", "x"}, {"public", "y"}});
  for (int i = 0; i < 59; ++i) j.Step(0.1f);
  EXPECT_EQ(j.n.hostedId, "");
  EXPECT_EQ(j.lobby.Of("join").size(), 6u);
  EXPECT_TRUE(j.network.IsActive());
  j.Step(0.1f);
  j.Step(0.1f);
  EXPECT_FALSE(j.network.IsActive());
  EXPECT_TRUE(log.Has("warn ", "Multiplayer: couldn't join the online game (unreachable)"));
  ASSERT_EQ(j.events.Count(NetEvent::kDisconnected), 1);
  EXPECT_EQ(j.events.events.back().text, "unreachable");
}

TEST(LobbyJoin, GoneAndNoRelayEndTheJoinInTheSameUpdate) {
  const struct {
    const char* op;
    const char* reason;
  } cases[] = {{"gone", "gone"}, {"norelay", "unreachable"}};
  for (const auto& c : cases) {
    OnlineJoiner j;
    j.Step(0.01f);
    j.lobby.Reply({{"op", c.op}, {"id", "other"}});
    j.Step(0.01f);
    EXPECT_TRUE(j.network.IsActive()) << c.op << " for another game";
    j.lobby.Reply({{"op", c.op}, {"id", "g1"}});
    j.Step(0.01f);
    EXPECT_FALSE(j.network.IsActive()) << c.op;
    ASSERT_EQ(j.events.Count(NetEvent::kDisconnected), 1) << c.op;
    EXPECT_EQ(j.events.events.back().text, c.reason);
  }
}

// The addresses here are documentation and private ones the lobby would name; the join is never
// updated, so nothing is sent to them.
TEST(LobbyJoin, PeerTargets) {
  const struct {
    const char* name;
    nlohmann::json peer;
    const char* address;  // null: no target
    int port;
  } cases[] = {
      {"the public address", {{"addr", "198.51.100.7"}, {"port", 4000}, {"you", "203.0.113.1"}}, "198.51.100.7", 4000},
      {"behind one address: the first local",
       {{"addr", "198.51.100.7"}, {"port", 4000}, {"you", "198.51.100.7"}, {"local", {"10.0.0.5", "10.0.0.6"}}, {"lport", 4100}},
       "10.0.0.5", 4100},
      {"behind one address without lport",
       {{"addr", "198.51.100.7"}, {"port", 4000}, {"you", "198.51.100.7"}, {"local", {"10.0.0.5"}}}, "10.0.0.5", 4000},
      {"loopback keeps its address",
       {{"addr", "127.0.0.1"}, {"port", 4000}, {"you", "127.0.0.1"}, {"local", {"10.0.0.5"}}, {"lport", 4100}},
       "127.0.0.1", 4000},
      {"port 0", {{"addr", "198.51.100.7"}, {"port", 0}}, nullptr, 0},
      {"a name is not looked up", {{"addr", "localhost"}, {"port", 4000}}, nullptr, 0},
      {"a port as text", {{"addr", "198.51.100.7"}, {"port", "4000"}}, nullptr, 0},
  };
  for (const auto& c : cases) {
    OnlineJoiner j;
    j.Step(0.01f);
    nlohmann::json reply = c.peer;
    reply["op"] = "peer";
    j.lobby.Reply(reply);
    // Read the target before the join acts on it.
    j.n.Service();
    if (c.address) {
      EXPECT_EQ(j.n.introTarget.port, c.port) << c.name;
      ENetAddress expected{};
      enet_address_set_host_ip(&expected, c.address);
      EXPECT_EQ(j.n.introTarget.host, expected.host) << c.name;
    } else {
      EXPECT_EQ(j.n.introTarget.port, 0) << c.name;
    }
    // Only the choice is under test: the documentation addresses above are never dialled.
    j.n.introTarget = ENetAddress{};
  }
}

TEST(LobbyJoin, IntroducedJoinConnectsToARealHost) {
  Network hostSide;
  const int hostPort = HostOnFreePort(hostSide);
  ASSERT_NE(hostPort, 0);
  OnlineJoiner j;
  LogCapture log;
  j.Step(0.01f);
  j.lobby.Reply({{"op", "peer"}, {"addr", "127.0.0.1"}, {"port", hostPort}, {"you", "127.0.0.1"}});
  ASSERT_TRUE(PumpUntil({&hostSide, &j.network}, [&] { return j.network.IsConnected(); }, 10.0));
  EXPECT_TRUE(log.Has("info ", "Multiplayer: introduced; joining 127.0.0.1:" + std::to_string(hostPort)));
  EXPECT_FALSE(j.network.OnlineStatus().relayed);
  EXPECT_EQ(j.network.LocalId(), 2);
}

}  // namespace
}  // namespace qs::test
