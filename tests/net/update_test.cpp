// The frame's update on loopback sessions: the snapshot timers of both roles, players seeing each
// other through the snapshots, and a raw ENet client reading the host's snapshot bytes and
// moving its body on the host with its own, sound or not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "net_fixture.h"
#include "physics/PhysicsWorld.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "script/ScriptSystem.h"

namespace qs::test {
namespace {

// One side's level: an empty scene with a physics world, attached to its network.
struct Side {
  // All members are constructed before this body runs, although they are declared further down, so
  // the world is built from a complete, empty scene and the network then receives both.
  Side() {
    // This switch is global and is not set back here, so it stays off for whatever runs later in
    // the same process.
    glObjectsEnabled = false;
    physics.Build(scene);
    network.StartLevel(scene, physics, scripts, "arena.glb", "arena", "");
  }
  // The result is NaN while the player has no entity in this scene. A distance taken from NaN
  // compares false with everything, so the waiting conditions below simply go on waiting until the
  // body exists.
  glm::vec3 BodyOf(int id) const {
    const Entity root = scene.FindByName("Player " + std::to_string(id));
    return root == NullEntity ? glm::vec3(std::numeric_limits<float>::quiet_NaN())
                              : scene.registry.Get<Transform>(root).position;
  }
  Scene scene;
  PhysicsWorld physics;
  ScriptSystem scripts;
  Network network;
  // Pump hands this to Update on every round; a test moves its player by changing it between
  // rounds.
  LocalPlayerState local;
};

// Fields other than these two keep their defaults.
LocalPlayerState StandingAt(glm::vec3 at) {
  LocalPlayerState s;
  s.has_player = true;
  s.position = at;
  return s;
}

// Updates every side with its own local player, 10 ms of session clock a round, until done.
bool Pump(const std::vector<Side*>& sides, const std::function<bool()>& done, double seconds = 5.0,
          const std::function<void()>& each = {}) {
  // The limit is wall time, while the session clock moves 10 ms a round however long the round
  // took. A round sleeps only 2 ms, so the two clocks don't run at the same speed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (Side* side : sides) side->network.Update(0.01f, side->local);
    if (each) each();
    // Asked only after every side has been updated and `each` has run, so at least one round takes
    // place even if the condition already held.
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Time ran out. Callers that only want time to pass give a condition that is always false and
  // ignore this result.
  return false;
}

TEST(NetUpdate, TheHostSendsOneSnapshotPerTwentiethOfASecondOnceSomeoneIsThere) {
  Side host;
  ASSERT_NE(HostOnFreePort(host.network), 0);
  Network::Impl& n = host.network.Internals();
  host.network.Update(0.03f, host.local);
  host.network.Update(0.03f, host.local);
  EXPECT_EQ(n.snapshotCount, 0u) << "alone, nothing goes out";
  EXPECT_NEAR(n.hostSnapshotTimer, 0.06f, 1e-6f) << "and the timer keeps growing";
  // Indexing makes the entry, and that is enough for the host to count a second player without any
  // real connection.
  n.remotes[2];
  // No time passes here: the 0.06 s already gathered exceed the interval of 0.05 s, so one
  // snapshot goes out and 0.01 s stays in the timer.
  host.network.Update(0.0f, host.local);
  EXPECT_EQ(n.snapshotCount, 1u);
  EXPECT_NEAR(n.hostSnapshotTimer, 0.01f, 1e-6f);

  // Starting from zero makes the remainder exact: 0.12 s hold two whole intervals, both are taken
  // off, and 0.02 s are left after a single send.
  n.hostSnapshotTimer = 0.0f;
  host.network.Update(0.12f, host.local);
  EXPECT_EQ(n.snapshotCount, 2u) << "a long frame sends one, not two";
  EXPECT_NEAR(n.hostSnapshotTimer, 0.02f, 1e-6f);

  Network early;
  ASSERT_NE(HostOnFreePort(early), 0);
  early.Internals().remotes[2];
  early.Update(0.1f, LocalPlayerState{});
  EXPECT_EQ(early.Internals().snapshotCount, 0u) << "no level attached yet";
  // Without a level the timer doesn't even gather time, so no snapshot is due the moment one is
  // attached.
  EXPECT_EQ(early.Internals().hostSnapshotTimer, 0.0f);
}

TEST(NetUpdate, PlayersOnLoopbackSeeEachOtherWhereTheyStand) {
  Side host, client;
  const int port = HostOnFreePort(host.network);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(client.network.Join("127.0.0.1", port));
  ASSERT_TRUE(Pump({&host, &client}, [&] { return client.network.IsConnected(); }));
  Network::Impl& c = client.network.Internals();
  Network::Impl& h = host.network.Internals();

  // A client without a player and without objects stays quiet.
  Pump({&host, &client}, [] { return false; }, 0.3);
  // Sending would have cut the timer down again, so a value this high means that no send took
  // place lately.
  EXPECT_GT(c.clientSnapshotTimer, 0.1f);
  EXPECT_FALSE(h.remotes[2].hasState);

  host.local = StandingAt({-1, 0, 4});
  client.local = StandingAt({2, 0, 3});
  const bool met = Pump({&host, &client}, [&] {
    return glm::length(host.BodyOf(2) - glm::vec3(2, 0, 3)) < 0.01f &&
           glm::length(client.BodyOf(1) - glm::vec3(-1, 0, 4)) < 0.01f;
  });
  EXPECT_TRUE(met) << "host sees 2 at " << host.BodyOf(2).x << "," << host.BodyOf(2).z << "; client sees 1 at "
                   << client.BodyOf(1).x << "," << client.BodyOf(1).z;
  // A sending client keeps only what is left over from its interval of about a thirtieth of a
  // second, so the timer stays below it.
  EXPECT_LT(c.clientSnapshotTimer, 0.034f);
  EXPECT_TRUE(h.remotes[2].hasState);

  // Walking on: the bodies follow about a tenth of a second behind.
  host.local.position = glm::vec3(-1, 0, 6);
  EXPECT_TRUE(Pump({&host, &client}, [&] { return glm::length(client.BodyOf(1) - glm::vec3(-1, 0, 6)) < 0.01f; }));
  client.network.Leave();
  // Only the host is updated from here on, so the leave has to reach it without another update of
  // the client.
  EXPECT_TRUE(Pump({&host}, [&] { return std::isnan(host.BodyOf(2).x); })) << "a leaving player's body goes";
}

// The floats lie at odd offsets such as 13, so they are copied out rather than read through a
// pointer. The caller checks first that twelve bytes follow `at`.
glm::vec3 PositionIn(const std::vector<uint8_t>& snapshot, size_t at) {
  glm::vec3 p;
  std::memcpy(&p, snapshot.data() + at, sizeof(p));
  return p;
}

// Fields go out one by one, without padding, in 1 + 4 + 12 + 8 + 1 + 1 + 4 + 4 + 2 = 37 bytes.
// Only the time and the position vary between calls.
std::vector<uint8_t> ClientSnapshot(float time, glm::vec3 position) {
  std::vector<uint8_t> bytes;
  WriteU8(bytes, 1);
  WriteF32(bytes, time);
  Network::Impl::WriteVec3(bytes, position);
  for (float v : {0.0f, 0.0f}) WriteF32(bytes, v);
  WriteU8(bytes, 1);
  WriteU8(bytes, 0);
  WriteF32(bytes, 0.0f);
  WriteU32(bytes, 0);
  WriteU16(bytes, 0);
  return bytes;
}

TEST(NetUpdate, ARawClientReadsTheHostsBytesAndMovesItsBodyOnlyWithSoundNumbers) {
  Side host;
  const int port = HostOnFreePort(host.network);
  ASSERT_NE(port, 0);
  host.local = StandingAt({3, 0, 4});
  RawPeer peer(port);
  ASSERT_TRUE(Pump({&host}, [&] {
    peer.Service();
    return !peer.snapshots.empty();
  }));
  const std::vector<uint8_t>& first = peer.snapshots.front();
  // Eleven bytes come before the players, each player takes 32, and the object count takes the
  // last two: 11 + 32 + 2 = 45.
  ASSERT_EQ(first.size(), 45u) << "the host alone";
  EXPECT_EQ(first[0], 2);
  EXPECT_EQ(first[9] | first[10] << 8, 1) << "one player";
  EXPECT_EQ(first[11] | first[12] << 8, 1) << "the host is player 1";
  EXPECT_EQ(PositionIn(first, 13), glm::vec3(3, 0, 4));
  EXPECT_EQ(first[43] | first[44] << 8, 0) << "no objects";

  float time = 1.0f;
  auto sendEvery = [&](glm::vec3 at) {
    // `at` is copied because it is a parameter that is gone once the outer lambda returns. The
    // clock is shared by reference, so the client's time keeps rising from one Pump to the next.
    return [&, at] {
      peer.Service();
      time += 0.01f;
      peer.SendSnapshot(ClientSnapshot(time, at));
    };
  };
  const glm::vec3 there(6, 0, -2);
  ASSERT_TRUE(Pump({&host}, [&] { return glm::length(host.BodyOf(2) - there) < 1e-4f; }, 5.0, sendEvery(there)))
      << host.BodyOf(2).x << "," << host.BodyOf(2).z;
  // Older snapshots may predate the move, so only those arriving from now on count.
  peer.snapshots.clear();
  Pump({&host}, [&] { return peer.snapshots.size() >= 2; }, 2.0, [&] { peer.Service(); });
  ASSERT_FALSE(peer.snapshots.empty());
  const std::vector<uint8_t>& both = peer.snapshots.back();
  ASSERT_EQ(both.size(), 45u + 32u) << "its own player comes back with the host's";
  // A second record moves the object count back by 32 bytes, so offset 43 now holds a player id
  // and its position follows at 45.
  EXPECT_EQ(both[43] | both[44] << 8, 2) << "the second record is player 2";
  EXPECT_EQ(PositionIn(both, 45), there);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The last case has usable x and z values, yet nothing of it may be taken over: one bad
  // component refuses the whole position.
  for (const glm::vec3& bad : {glm::vec3(nan, 0, 0), glm::vec3(1e30f, 0, 0), glm::vec3(0, -1e30f, 5)}) {
    Pump({&host}, [] { return false; }, 0.3, sendEvery(bad));
    EXPECT_EQ(host.BodyOf(2), there) << bad.x;
    // The stored position is checked as well as the body, since a bad value kept there could still
    // reach the other players.
    EXPECT_EQ(host.network.Internals().remotes[2].position, there);
  }
}

}  // namespace
}  // namespace qs::test
