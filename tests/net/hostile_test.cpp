// A bare ENet client that sends the host what no engine would: the host drops it with a line,
// keeps the player, stays up, and the transport caps refuse what is too big.
#include <gtest/gtest.h>

#include "net_fixture.h"
#include "shared_objects.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

using Json = nlohmann::json;

// A host and one raw client that has been welcomed as player 2. Tests send bad input through the
// raw client, then use MessageArrives to see whether the host still delivers messages to its
// scripts. The constructor ignores a timeout, so a test checks "welcome" itself.
struct HostWithRawClient {
  HostWithRawClient() {
    port = HostOnFreePort(host);
    peer = std::make_unique<RawPeer>(port);
    PumpUntil({&host}, [&] {
      peer->Service();
      return !peer->Of("welcome").empty();
    });
  }
  // Pumps until the host's scripts got a message of that name; its event, or a null kind.
  bool MessageArrives(const std::string& name, NetEvent* out, double seconds = 3.0) {
    // Each pass takes the host's pending events, and those that don't match are lost, so wait for
    // messages in the order they were sent. On a timeout it returns false and leaves `out`
    // untouched.
    return PumpUntil(
        {&host},
        [&] {
          peer->Service();
          for (RawPeer* other : others) other->Service();
          for (NetEvent& e : host.TakeEvents())
            if (e.kind == NetEvent::kMessage && e.text == name) {
              *out = std::move(e);
              return true;
            }
          return false;
        },
        seconds);
  }
  Network host;
  int port = 0;
  std::unique_ptr<RawPeer> peer;
  // Not owned: a client added here must outlive every later MessageArrives call.
  std::vector<RawPeer*> others;  // serviced while waiting too
};

TEST(NetHostile, JunkIsDroppedAndThePlayerStaysHeard) {
  LogCapture log;
  HostWithRawClient s;
  ASSERT_FALSE(s.peer->Of("welcome").empty());
  EXPECT_EQ(s.peer->Of("welcome")[0]["id"], 2);

  // The bad input goes first and a valid message last, so the arrival of "after" shows that the
  // host kept reading this player. In between come wrong JSON shapes, 5000 nested arrays and
  // binary junk.
  s.peer->SendText("this is no JSON");
  s.peer->SendText("[1,2,3]");
  s.peer->SendText(R"({"t":"msg","to":"everyone"})");
  s.peer->SendText(R"({"t":"hello","name":["x"]})");
  s.peer->SendText(R"({"t":"msg","value":)" + std::string(5000, '[') + std::string(5000, ']') + "}");
  // The explicit length keeps all 20 bytes: 19 written out plus the literal's closing zero.
  s.peer->SendBytes(std::string("\x01\xFF\xFF\xFF\xFF junk snapshot", 20), 1);
  s.peer->SendBytes(std::string(3000, '\x7F'), 1);
  // 41 bytes whose 32-byte cut would split the "é".
  const std::string name = std::string(31, 'a') + "\xC3\xA9" + std::string(8, 'b');
  s.peer->SendText(Json({{"t", "hello"}, {"name", name}}).dump());
  s.peer->SendText(R"({"t":"msg","name":"after","value":7,"to":1})");

  NetEvent after;
  ASSERT_TRUE(s.MessageArrives("after", &after));
  EXPECT_EQ(after.id, 2);
  EXPECT_EQ(after.value, Json(7));
  EXPECT_TRUE(log.Has("warn ", "Multiplayer: dropped a packet from player 2: not JSON"));
  EXPECT_TRUE(s.host.IsHost());
  ASSERT_TRUE(PumpUntil({&s.host}, [&] {
    s.peer->Service();
    return !s.peer->Of("name").empty();
  }));
  const Json told = s.peer->Of("name").back();
  EXPECT_EQ(told["id"], 2);
  // The 31 letters and the two-byte "é" make 33 bytes, one over the cut at 32, so the whole
  // character goes and 31 bytes remain.
  EXPECT_EQ(told["name"], std::string(31, 'a')) << "cut to whole characters";
  EXPECT_EQ(s.host.Internals().remotes[2].name, std::string(31, 'a'));

  // A large message is the scripts' own: delivered whole.
  const std::string big(100 * 1024, 'z');
  // 102400 bytes don't fit one datagram, so ENet splits the message and joins it again before the
  // host reads it.
  s.peer->SendText(Json({{"t", "msg"}, {"name", "big"}, {"value", {{"text", big}}}, {"to", 0}}).dump());
  NetEvent bigEvent;
  ASSERT_TRUE(s.MessageArrives("big", &bigEvent));
  EXPECT_EQ(bigEvent.value["text"], big);
}

TEST(NetHostile, AMessagePastTheCapClosesItsSendersConnectionWithOneLine) {
  LogCapture log;
  HostWithRawClient s;
  // The flooder is a second client, which leaves `s.peer` as the bystander whose connection must
  // survive.
  RawPeer flooder(s.port);
  ASSERT_TRUE(PumpUntil({&s.host}, [&] {
    flooder.Service();
    return !flooder.Of("welcome").empty();
  }));
  const int id = flooder.Of("welcome")[0]["id"];
  // Without this MessageArrives wouldn't service the flooder, and its `connected` flag couldn't
  // show the host's disconnect.
  s.others.push_back(&flooder);

  // A snapshot past the cap is dropped; its sender stays.
  flooder.SendSnapshot(std::vector<uint8_t>(5 * 1024 * 1024, 1));
  // Staying connected produces no event to wait for, so a full second passes before the checks.
  // The snapshot is 5242880 bytes against a limit of 4194304.
  PumpFor({&s.host}, 1.0, [&] { flooder.Service(); s.peer->Service(); });
  EXPECT_TRUE(flooder.connected);
  EXPECT_EQ(s.host.Internals().remotes.count(id), 1u);
  EXPECT_TRUE(log.Has("warn ", "Multiplayer: dropped a packet from player " + std::to_string(id) +
                                   ": a packet over the size limit"));

  // A reliable message past it would block every later one: the host closes that connection now.
  const std::string huge = Json({{"t", "msg"}, {"name", "huge"}, {"value", std::string(5 * 1024 * 1024, 'h')}}).dump();
  flooder.SendText(huge);
  // A second copy, to show that one sender still gives just one log line.
  flooder.SendText(huge);
  NetEvent ignored;
  // Expected to run its full 2 seconds. That pumping also carries the disconnect to the flooder
  // and "left" to the bystander, which the checks below read without waiting again.
  EXPECT_FALSE(s.MessageArrives("huge", &ignored, 2.0)) << "past the 4 MiB cap";
  EXPECT_FALSE(flooder.connected) << "closed on purpose, not left to time out";
  EXPECT_EQ(s.host.Internals().remotes.count(id), 0u);
  // The reported size is one more than the JSON text: 5242880 letters and 36 characters around
  // them, plus 1, give 5242917.
  const std::string line = "Multiplayer: player " + std::to_string(id) + " sent a message of " +
                           std::to_string(huge.size() + 1) + " bytes, over the 4194304-byte limit; disconnected";
  EXPECT_EQ(log.Count(line), 1);
  EXPECT_TRUE(log.Has("info ", "Multiplayer: player " + std::to_string(id) + " left"));
  ASSERT_FALSE(s.peer->Of("left").empty()) << "the others are told";
  EXPECT_EQ(s.peer->Of("left").back()["id"], id);

  s.peer->SendText(R"({"t":"msg","name":"still","to":1})");
  NetEvent still;
  EXPECT_TRUE(s.MessageArrives("still", &still)) << "the other player is still heard";
  EXPECT_TRUE(s.host.IsHost());
  Network late;
  // A fresh client can still join after the forced disconnect.
  ASSERT_TRUE(late.Join("127.0.0.1", s.port));
  EXPECT_TRUE(PumpUntil({&s.host, &late}, [&] { return late.IsConnected(); }));
}

TEST(NetHostile, AHostSendingPastTheCapIsLeftWithOneLine) {
  LogCapture log;
  RawHost host;
  Network client;
  ASSERT_TRUE(client.Join("127.0.0.1", host.port));
  // The raw host needs a peer before it can send, so the connection comes first and the
  // handwritten welcome after it.
  ASSERT_TRUE(PumpUntil({&client}, [&] { host.Service(); return host.peer != nullptr; }));
  host.Send({{"t", "welcome"}, {"id", 2}, {"level", "yard.glb"}, {"seq", 1}, {"players", {1, 2}}});
  ASSERT_TRUE(PumpUntil({&client}, [&] { host.Service(); return client.IsConnected(); }));
  host.Send({{"t", "msg"}, {"name", "huge"}, {"value", std::string(5 * 1024 * 1024, 'h')}});
  EXPECT_TRUE(PumpUntil({&client}, [&] { host.Service(); return !client.IsActive(); }, 3.0));
  // Checked in two pieces, which leaves the byte count between them open.
  EXPECT_TRUE(log.Contains("Multiplayer: the host sent a message of "));
  EXPECT_TRUE(log.Contains(" bytes, over the 4194304-byte limit; leaving"));
}

}  // namespace
}  // namespace qs::test
