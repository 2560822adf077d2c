// Two networks in one process on 127.0.0.1: hosting, joining, ids, leaving, the join that nothing
// answers, the host that refuses, and the simulated receive lag.
#include <gtest/gtest.h>

#include <cstdlib>

#include "net_fixture.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

using Json = nlohmann::json;

// Both sides have to be pumped, as the client is connected only once the host has answered it.
// False means that the wait ran out.
bool Joined(Network& host, Network& client) {
  return PumpUntil({&host, &client}, [&] { return client.IsConnected(); });
}

// The host is player 1 and the clients get 2, 3 and 4 in the order they join; the last joins after
// player 2 has left, and 2 is not given out again.
TEST(NetSession, HostAndClientsMeetGetIdsInOrderAndLeave) {
  LogCapture log;
  Network host;
  const int port = HostOnFreePort(host);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(log.Has("info ", "Multiplayer: hosting on port " + std::to_string(port)));
  EXPECT_TRUE(host.IsHost() && host.IsConnected() && host.IsActive());
  EXPECT_FALSE(host.IsClient());
  EXPECT_EQ(host.LocalId(), 1);

  // Each log gathers what its network hands out over several Takes, so the checks at the end see
  // the whole session's events.
  EventLog hostEvents, firstEvents, secondEvents, thirdEvents;
  Network first;
  ASSERT_TRUE(first.Join("127.0.0.1", port));
  EXPECT_TRUE(log.Has("info ", "Multiplayer: joining 127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(first.IsClient());
  EXPECT_FALSE(first.IsConnected()) << "a client counts as connected only at its welcome";
  EXPECT_EQ(first.LocalId(), 0);
  ASSERT_TRUE(Joined(host, first));
  hostEvents.Take(host);
  firstEvents.Take(first);
  EXPECT_EQ(first.LocalId(), 2);
  EXPECT_TRUE(log.Has("info ", "Multiplayer: player 2 joined"));
  EXPECT_TRUE(log.Has("info ", "Multiplayer: joined as player 2 (host's level: )"));
  EXPECT_TRUE(hostEvents.Has(NetEvent::kPlayerJoined, 2));
  EXPECT_TRUE(firstEvents.Has(NetEvent::kConnected, 2));

  Network second;
  ASSERT_TRUE(second.Join("127.0.0.1", port));
  ASSERT_TRUE(Joined(host, second));
  EXPECT_EQ(second.LocalId(), 3);
  ASSERT_TRUE(PumpUntil({&host, &first, &second}, [&] {
    firstEvents.Take(first);
    return firstEvents.Has(NetEvent::kPlayerJoined, 3);
  })) << "the others hear of the new player";

  // Ids are never reused within a hosted game.
  first.Leave();
  // The leaving network is not pumped any more, so Leave itself has to get the news out to the
  // others.
  ASSERT_TRUE(PumpUntil({&host, &second}, [&] {
    hostEvents.Take(host);
    secondEvents.Take(second);
    return hostEvents.Has(NetEvent::kPlayerLeft, 2) && secondEvents.Has(NetEvent::kPlayerLeft, 2);
  }));
  EXPECT_TRUE(log.Has("info ", "Multiplayer: player 2 left"));
  Network third;
  ASSERT_TRUE(third.Join("127.0.0.1", port));
  ASSERT_TRUE(Joined(host, third));
  EXPECT_EQ(third.LocalId(), 4);

  // The host going: every client hears "lost" once, and nothing after it.
  host.Leave();
  ASSERT_TRUE(PumpUntil({&second, &third}, [&] {
    secondEvents.Take(second);
    thirdEvents.Take(third);
    return secondEvents.Has(NetEvent::kDisconnected, 0) && thirdEvents.Has(NetEvent::kDisconnected, 0);
  }));
  // Pumping on after the loss gives a second "lost" or a late event the time to show up before the
  // counts below.
  PumpFor({&second, &third}, 0.2, [&] {
    secondEvents.Take(second);
    thirdEvents.Take(third);
  });
  for (const EventLog* events : {&secondEvents, &thirdEvents}) {
    EXPECT_EQ(events->Count(NetEvent::kDisconnected), 1);
    EXPECT_EQ(events->events.back().kind, NetEvent::kDisconnected) << "no event follows the loss";
    EXPECT_EQ(events->events.back().text, "lost");
  }
  // All networks here write to the same log: one line for each of the two clients left.
  EXPECT_EQ(log.Count("Multiplayer: lost the connection to the host"), 2);
  EXPECT_FALSE(second.IsActive());
  EXPECT_EQ(second.LocalId(), 0);
  EXPECT_TRUE(second.Internals().remotes.empty()) << "the session's players went with it";
}

// The first network must stay alive and hosting throughout, as it is what keeps the port taken.
TEST(NetSession, SecondHostOnAPortFailsAndStaysOffline) {
  LogCapture log;
  Network first, second;
  const int port = HostOnFreePort(first);
  ASSERT_NE(port, 0);
  EXPECT_FALSE(second.Host(port, 8));
  EXPECT_TRUE(log.Has("error", "Multiplayer: can't host on port " + std::to_string(port) + " (in use?)"));
  EXPECT_FALSE(second.IsActive());
  EXPECT_EQ(second.LocalId(), 0);
  EXPECT_TRUE(second.TakeEvents().empty());
}

TEST(NetSession, PlayerCountsBelowTwoStillLeaveOneSlot) {
  for (int requested : {1, 0, -3}) {
    SCOPED_TRACE(requested);
    Network host;
    ASSERT_NE(HostOnFreePort(host, requested), 0);
    // The host itself takes no peer slot, but ENet is still given one here. Both numbers stop at
    // 1, for -3 as well as for 1.
    EXPECT_EQ(host.Internals().host->peerCount, 1u);
    EXPECT_EQ(host.MaxPlayers(), 1);
  }
}

TEST(NetSession, AJoinNothingAnswersKeepsAskingAndSaysSoEveryTenSeconds) {
  LogCapture log;
  Network client;
  ASSERT_TRUE(client.Join("127.0.0.1", FreeUdpPort()));
  // The waiting time is the sum of the steps passed to Update and not real time: 9.9 s is still
  // short of the first report, 0.1 s more reaches it, and another 10 s brings the second.
  client.Update(9.9f, {});
  EXPECT_FALSE(log.Contains("no answer"));
  client.Update(0.1f, {});
  EXPECT_TRUE(log.Has("info ", "Multiplayer: no answer from the host yet (10 s); still asking"));
  client.Update(10.0f, {});
  EXPECT_TRUE(log.Has("info ", "Multiplayer: no answer from the host yet (20 s); still asking"));
  EXPECT_EQ(log.Count("Multiplayer: no answer from the host yet (10 s); still asking"), 1);
  EXPECT_TRUE(client.IsClient());
  EXPECT_FALSE(client.IsConnected());
  ENetPeer* peer = client.Internals().serverPeer;
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->timeoutMaximum, 60000u) << "a silent host is given a minute";
  // These are the reliable commands still waiting for an answer, the connect request among them.
  // ENet doubles a command's timeout at each resend, so without a limit the client would ask more
  // and more rarely; 1000 ms keeps it asking about once a second. The cast works because the list
  // node is the command's first member.
  for (ENetListIterator it = enet_list_begin(&peer->sentReliableCommands);
       it != enet_list_end(&peer->sentReliableCommands); it = enet_list_next(it))
    EXPECT_LE(reinterpret_cast<ENetOutgoingCommand*>(it)->roundTripTimeout, 1000u);
}

// A bare ENet server stands in for the host: it accepts the connection but never sends a welcome,
// which is what separates "refused" from "lost".
TEST(NetSession, AHostThatDisconnectsBeforeTheWelcomeRefuses) {
  LogCapture log;
  // The server is made before any Network exists here, so ENet has to be started explicitly.
  StartEnet();
  const int port = FreeUdpPort();
  ENetAddress address{};
  enet_address_set_host_ip(&address, "127.0.0.1");
  address.port = static_cast<enet_uint16>(port);
  ENetHost* server = enet_host_create(&address, 4, 2, 0, 0);
  ASSERT_NE(server, nullptr);
  Network client;
  ASSERT_TRUE(client.Join("127.0.0.1", port));
  ENetPeer* accepted = nullptr;
  // Passed to the pumps so that the server is serviced along with the client. The accepted peer is
  // kept because the disconnect below needs it.
  auto serve = [&] {
    ENetEvent event{};
    while (enet_host_service(server, &event, 0) > 0)
      if (event.type == ENET_EVENT_TYPE_CONNECT) accepted = event.peer;
  };
  ASSERT_TRUE(PumpUntil(
      {&client}, [&] { return accepted != nullptr; }, 5.0, serve));
  // The server sees the connection first; these extra rounds let the client learn of it as well,
  // so that the check below tests a connected transport without a welcome.
  PumpFor({&client}, 0.1, serve);
  EXPECT_FALSE(client.IsConnected()) << "the transport's connect is no welcome";
  EXPECT_EQ(client.LocalId(), 0);

  // The immediate form sends the notice without waiting for an acknowledgement, which suits a
  // server that is not serviced again after this.
  enet_peer_disconnect_now(accepted, 0);
  enet_host_flush(server);
  EventLog events;
  ASSERT_TRUE(PumpUntil({&client}, [&] {
    events.Take(client);
    return !events.events.empty();
  }));
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].kind, NetEvent::kDisconnected);
  EXPECT_EQ(events.events[0].text, "refused");
  EXPECT_TRUE(log.Has("warn ", "Multiplayer: couldn't connect to the host"));
  EXPECT_FALSE(client.IsActive());
  enet_host_destroy(server);
}

TEST(NetSession, OnlineAddressesNeedALobby) {
  LogCapture log;
  Network client;
  EXPECT_FALSE(client.Join("online:G1", 27960));
  EXPECT_TRUE(log.Has("error", "Multiplayer: no lobby server to join 'online:G1' through (net.lobby)"));
  EXPECT_FALSE(client.IsActive());

  // Nothing needs to answer at the lobby's address: Join returning true says only that the attempt
  // has started.
  client.SetLobby("127.0.0.1:" + std::to_string(FreeUdpPort()));
  EXPECT_TRUE(client.Join("online:", 27960)) << "an empty game id is still an online join";
  EXPECT_TRUE(client.IsClient());
  EXPECT_EQ(client.Internals().pendingGameId, "");
  // The port passed to Join does not apply to an online address and is not kept.
  EXPECT_EQ(client.Internals().port, 0);
  // The two spaces before the bracket surround the empty game id.
  EXPECT_TRUE(log.Contains("Multiplayer: joining online game  (through the lobby at 127.0.0.1:"));
}

TEST(NetSession, LagHoldsReceivedPacketsForItsTimeOfSessionClock) {
  struct Case {
    const char* value;
    float lag;
  };
  for (const Case& c : {Case{"200", 0.2f}, Case{"-5", 0.0f}, Case{"abc", 0.0f}}) {
    SCOPED_TRACE(c.value);
    // The variable is in milliseconds and is read when the Network is constructed, so it is set
    // just around that: 200 becomes 0.2 s, while a negative value and plain text both give no lag.
    setenv("QS_NET_LAG", c.value, 1);
    Network client;
    unsetenv("QS_NET_LAG");
    EXPECT_FLOAT_EQ(client.Internals().lag, c.lag);
  }

  setenv("QS_NET_LAG", "200", 1);
  Network client;
  unsetenv("QS_NET_LAG");
  // Constructed after the variable is gone, so only the client holds packets back.
  Network host;
  const int port = HostOnFreePort(host);
  ASSERT_TRUE(client.Join("127.0.0.1", port));
  ASSERT_TRUE(Joined(host, client));
  client.TakeEvents();

  host.Send("ping", 5, 2);
  Network::Impl& impl = client.Internals();
  // Let the packet arrive without advancing the client's clock, then step it in 10 ms.
  ASSERT_TRUE(PumpUntil({&host}, [&] {
    // A step of 0 receives from the socket but leaves the clock alone, so the clock read below is
    // exactly the time at which the packet was queued.
    client.Update(0.0f, {});
    return !impl.delayed.empty();
  }));
  const float arrived = impl.clock;
  float handled = -1.0f;
  // A negative value means not handled yet. The 40 steps make 0.4 s, twice the lag, so a lost
  // packet ends the loop and fails the check instead of hanging.
  for (int step = 0; step < 40 && handled < 0.0f; ++step) {
    client.Update(0.01f, {});
    for (const NetEvent& e : client.TakeEvents())
      if (e.kind == NetEvent::kMessage) handled = impl.clock;
  }
  // With steps of 0.01 s the packet can come out up to one step late, hence the range from 0.2 to
  // 0.21 s; the 1e-4 allows for rounding in the summed clock.
  EXPECT_GE(handled - arrived, 0.2f - 1e-4f);
  EXPECT_LT(handled - arrived, 0.21f + 1e-4f) << "handled at the first service past the lag";
}

TEST(NetSession, LeaveWithoutASessionStillResetsTheSharedState) {
  Network network;
  network.Set("score", 3);
  EXPECT_EQ(network.Get("score"), Json(3)) << "offline, set works locally";
  network.Leave();
  EXPECT_TRUE(network.Get("score").is_null());
  // Set again because Leave has just cleared it; otherwise the null after hosting would prove
  // nothing.
  network.Set("score", 3);
  const int port = HostOnFreePort(network);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(network.Get("score").is_null()) << "hosting leaves first, which discards it";
}

}  // namespace
}  // namespace qs::test
