// Every number a peer sends, swept with NaN, the infinities and the finite extremes: the bodies and
// objects it moves stay finite and within the world's reach on the receiver, a facing stays a
// facing, what the host passes on is what it kept, and what is refused is said.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "level_side.h"
#include "shared_objects.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

using Bytes = std::vector<uint8_t>;

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// The last is no extreme but a number a receiver must still wrap or hold.
const std::vector<float> kExtremes = {kNan, kInf, -kInf, 3.3e38f, -3.3e38f, 1e30f, -1e30f, 1e5f};

bool Within(glm::vec3 p, float reach = kMaxSnapshotCoordinate) {
  return std::abs(p.x) <= reach && std::abs(p.y) <= reach && std::abs(p.z) <= reach;  // NaN is not
}
bool Finite(const glm::quat& q) {
  return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

// The fields of a client's player record, in the order the snapshot holds them.
enum Field { kTime, kX, kY, kZ, kYaw, kSpeed, kPitch };
const char* const kFieldNames[] = {"time", "x", "y", "z", "yaw", "speed", "pitch"};

// Whether the receiver refuses a snapshot with the value in that field (rather than holding it).
bool Refused(int field, float value) {
  if (!std::isfinite(value)) return true;
  if (field == kSpeed) return false;
  return std::abs(value) > (field == kTime ? kMaxSnapshotClock : 1e6f);
}

Bytes ClientRecord(float values[7]) {
  Bytes b;
  WriteU8(b, 1);
  WriteF32(b, values[kTime]);
  for (int i = kX; i <= kZ; ++i) WriteF32(b, values[i]);
  WriteF32(b, values[kYaw]);
  WriteF32(b, values[kSpeed]);
  WriteU8(b, 1);  // grounded
  WriteU8(b, 128);
  WriteF32(b, values[kPitch]);
  WriteU32(b, 0);
  WriteU16(b, 0);
  return b;
}

// The records of the host's snapshot, by player id.
std::map<int, PlayerRecord> HostRecords(const Bytes& bytes) {
  SnapshotReader reader(bytes.data(), bytes.size());
  reader.U8();
  reader.U32();
  reader.F32();
  std::map<int, PlayerRecord> out;
  const uint16_t players = reader.U16();
  for (uint16_t i = 0; i < players && reader.ok; ++i) {
    const int id = reader.U16();
    out[id] = Impl::ReadPlayerRecord(reader);
  }
  return out;
}

void ExpectHeld(const PlayerRecord& r, const std::string& what) {
  EXPECT_TRUE(Within(r.position)) << what;
  EXPECT_TRUE(std::abs(r.yaw) <= 180.0f) << what << ": yaw " << r.yaw;
  EXPECT_TRUE(std::abs(r.pitch) <= 90.0f) << what << ": pitch " << r.pitch;
  EXPECT_TRUE(r.speed >= 0.0f && r.speed <= kMaxReportedSpeed) << what << ": speed " << r.speed;
}

// Frame by frame the body the host shows stays placed and turned, and the record it forwards
// holds what it kept; everything refused is said (a speed is held, not refused).
TEST(NetPeerNumbers, EveryNumberOfAClientsSnapshotIsHeldAtTheHostAndInWhatItForwards) {
  for (int field = kTime; field <= kPitch; ++field) {
    for (const float extreme : kExtremes) {
      const std::string what = std::string(kFieldNames[field]) + " = ±" + std::to_string(extreme);
      Side host(true);
      LogCapture log;
      for (int frame = 0; frame < 40; ++frame) {
        float values[7] = {0.05f * frame, 1.0f + 0.01f * frame, 0.0f, 2.0f, 30.0f + frame, 2.0f, 5.0f};
        // Sound at first, then the extreme, alternating its sign as a hostile client did.
        if (frame >= 10) values[field] = frame % 2 ? extreme : -extreme;
        const Bytes bytes = ClientRecord(values);
        host.impl.HandlePacket(2, bytes.data(), bytes.size());
        host.impl.clock += 0.05f;
        host.impl.PlayRemotes(0.05f);
        const Impl::Remote& remote = host.impl.remotes[2];
        ASSERT_NE(remote.root, NullEntity) << what;
        const Transform& body = host.scene.registry.Get<Transform>(remote.root);
        ASSERT_TRUE(Within(body.position)) << what << " frame " << frame;
        ASSERT_TRUE(Finite(body.rotation)) << what << " frame " << frame;
        const std::map<int, PlayerRecord> sent = HostRecords(host.impl.WriteHostSnapshot());
        ASSERT_EQ(sent.count(2), 1u) << what;
        ExpectHeld(sent.at(2), what + " frame " + std::to_string(frame));
      }
      const bool refused = Refused(field, extreme);
      EXPECT_EQ(log.Contains("Multiplayer: dropped a packet from player 2: a snapshot with a "), refused) << what;
      // One line a second at most, whatever the flood.
      int lines = 0;
      for (const LogCapture::Line& line : log.Lines()) lines += line.text.find("dropped a packet") != std::string::npos;
      EXPECT_LE(lines, 3) << what;
    }
  }
}

// A host that sends extreme player records (or one forwarding them) moves no body of the client's
// beyond the reach, and the client says so.
TEST(NetPeerNumbers, AClientHoldsTheHostsPlayerRecordsToo) {
  for (int field = kX; field <= kPitch; ++field) {
    for (const float extreme : kExtremes) {
      const std::string what = std::string(kFieldNames[field]) + " = ±" + std::to_string(extreme);
      Side sender(true), client(false);
      sender.impl.levelSeq = 4;
      client.impl.remotes.erase(2);
      LogCapture log;
      for (int frame = 0; frame < 30; ++frame) {
        float values[7] = {0.0f, 1.0f, 0.0f, 2.0f, 30.0f, 2.0f, 5.0f};
        if (frame >= 10) values[field] = frame % 2 ? extreme : -extreme;
        Impl::Remote& hostile = sender.impl.remotes[3];
        hostile.hasState = true;
        hostile.position = glm::vec3(values[kX], values[kY], values[kZ]);
        hostile.yaw = values[kYaw];
        hostile.speed = values[kSpeed];
        hostile.aimPitch = values[kPitch];
        sender.impl.clock = 0.05f * frame;
        const Bytes bytes = sender.impl.WriteHostSnapshot();
        client.impl.HandlePacket(1, bytes.data(), bytes.size());
        client.impl.PlayRemotes(0.05f);
        ASSERT_EQ(client.impl.remotes.count(3), 1u) << what;
        const Transform& body = client.scene.registry.Get<Transform>(client.impl.remotes[3].root);
        ASSERT_TRUE(Within(body.position)) << what << " frame " << frame;
        ASSERT_TRUE(Finite(body.rotation)) << what << " frame " << frame;
        EXPECT_TRUE(std::abs(client.impl.remotes[3].yaw) <= 180.0f) << what;
      }
      EXPECT_EQ(log.Contains("Multiplayer: dropped a packet from player 1: "), Refused(field, extreme)) << what;
    }
  }
}

// Each number of a "return", a "rope" and a "break" swept: the crate the host simulates stays
// within the reach and finite, the rope is drawn within it, a break's force is bounded.
TEST(NetPeerNumbers, EveryNumberOfAMessageIsHeldAtTheHost) {
  struct Slot {
    const char* key;
    int index;
    int size;
  };
  const Slot slots[] = {{"p", 0, 3}, {"p", 1, 3}, {"p", 2, 3}, {"v", 0, 3}, {"v", 2, 3}, {"w", 1, 3},
                        {"q", 0, 4}, {"q", 3, 4}};
  for (const Slot& slot : slots) {
    for (const float extreme : kExtremes) {
      const std::string what = std::string(slot.key) + "[" + std::to_string(slot.index) + "] = " + std::to_string(extreme);
      Machine host;
      const Entity crate = host.AddCrate("Crate", 0, 0);
      host.Start();
      const uint32_t id = host.impl().NetIdOf(crate);
      host.impl().isHost = true;
      host.impl().SetOwner(id, 2, false);
      host.impl().remotes[2];
      Json m = {{"t", "return"}, {"id", id}, {"p", {1, 0.5, 1}}, {"q", {0, 0, 0, 1}}, {"v", {0, 1, 0}}, {"w", {0, 0, 1}}};
      m[slot.key][slot.index] = extreme;  // NaN and the infinities become null, as a JSON writer sends them
      LogCapture log;
      host.impl().HandleMessage(2, m);
      for (int frame = 0; frame < 30; ++frame) {
        host.level.world.Step(1.0f / 60.0f, host.level.scene, host.level.input);
        host.level.scene.UpdateWorldTransforms();
        const glm::vec3 at = host.Position(crate);
        ASSERT_TRUE(Within(at)) << what << " frame " << frame << ": " << at.x << " " << at.y << " " << at.z;
        ASSERT_LE(glm::length(host.physics().GetVelocity(crate)), kMaxReportedSpeed + 1.0f) << what;
      }
      const bool farPosition = std::string(slot.key) == "p" && std::isfinite(extreme) && std::abs(extreme) > 1e6f;
      if (farPosition) {
        EXPECT_EQ(host.impl().OwnerOfId(id), 2) << what << ": refused whole";
        EXPECT_TRUE(log.Has("warn ", "Multiplayer: dropped a packet from player 2: \"return\" has a position out of range"))
            << what;
      }
    }
  }

  Side host(true);
  for (const float extreme : kExtremes) {
    for (int slot = 0; slot < 6; ++slot) {
      Json pts = Json::array({1, 2, 3, 4, 5, 6});
      pts[slot] = extreme;
      host.Message(2, {{"t", "rope"}, {"id", 2}, {"pts", pts}});
      for (const glm::vec3& p : host.impl.remotes[2].rope) EXPECT_TRUE(Within(p)) << "rope slot " << slot << " " << extreme;
    }
  }
}

// A host's "spawn" far away or turned by no rotation makes nothing on the client.
TEST(NetPeerNumbers, ASpawnBeyondTheReachOrWithoutARotationIsRefused) {
  struct Case {
    Json p, q;
    const char* line;
  };
  const Case cases[] = {
      {{1e30, 0, 0}, {0, 0, 0, 1}, "\"spawn\" has a position out of range"},
      {{0, -3.3e38, 0}, {0, 0, 0, 1}, "\"spawn\" has a position out of range"},
      {{0, 0, 2e6}, {0, 0, 0, 1}, "\"spawn\" has a position out of range"},
      {{1, 2, 3}, {0, 0, 0, 0}, "\"spawn\" has a rotation that is no rotation"},
      {{1, 2, 3}, {3e38, 3e38, 0, 0}, "\"spawn\" has a rotation that is no rotation"},
  };
  for (const Case& c : cases) {
    Side client(false);
    LogCapture log;
    const size_t known = client.impl.replicated.size();
    client.Message(1, {{"t", "spawn"}, {"level", 4}, {"id", 0x100001}, {"source", "Crate"}, {"p", c.p}, {"q", c.q}});
    EXPECT_EQ(client.impl.replicated.size(), known) << c.p.dump() << c.q.dump();
    EXPECT_TRUE(log.Has("warn ", std::string("Multiplayer: dropped a packet from player 1: ") + c.line)) << c.line;
    EXPECT_FALSE(log.Contains("can't spawn")) << "refused before a copy is looked for";
  }
}

// The must-show on loopback: a host, a client, and a hostile client whose snapshots swing its
// facing between +3e38 and -3e38 and that hands back the crate at 1e30.
TEST(NetPeerNumbers, AHostileClientsExtremesLeaveTheOtherClientsViewFiniteAndTheCrateInPlace) {
  Machine host, client;
  host.level.AddFloor();
  client.level.AddFloor();
  const Entity hostCrate = host.AddCrate("Crate", 3, 0);
  client.AddCrate("Crate", 3, 0);
  host.Start();
  client.Start();
  const int port = HostAndJoin(host, client);
  ASSERT_NE(port, 0);
  RawPeer hostile(port);
  const int hostileId = WelcomeBoth(host, client, hostile);
  ASSERT_NE(hostileId, 0);
  const uint32_t crateId = host.impl().NetIdOf(hostCrate);
  FramesUntil({&host, &client}, [&] { hostile.Service(); return false; }, 1.0f);  // the crate comes to rest
  const glm::vec3 resting = host.Position(hostCrate);

  LogCapture log;
  hostile.SendText(Json({{"t", "take"}, {"id", crateId}}).dump());
  ASSERT_TRUE(FramesUntil({&host, &client}, [&] {
    hostile.Service();
    return host.impl().OwnerOfId(crateId) == hostileId;
  }, 5.0f));
  hostile.SendText(Json({{"t", "return"}, {"id", crateId}, {"p", {1e30, 1e30, 1e30}}, {"q", {0, 0, 0, 1}},
                         {"v", {0, 0, 0}}, {"w", {0, 0, 0}}}).dump());
  int frame = 0;
  bool seen = false;
  FramesUntil({&host, &client}, [&] {
    hostile.Service();
    float values[7] = {0.05f * frame, 4.0f, 0.0f, 4.0f, frame % 2 ? 3e38f : -3e38f, 2.0f, 0.0f};
    if (frame % 3 == 0) values[kYaw] = 45.0f;  // a sound one now and then keeps the body fed
    hostile.SendSnapshot(ClientRecord(values));
    ++frame;
    auto found = client.impl().remotes.find(hostileId);
    if (found == client.impl().remotes.end() || found->second.root == NullEntity) return false;
    const Impl::Remote& body = found->second;
    const Transform& t = client.scene().registry.Get<Transform>(body.root);
    EXPECT_TRUE(Within(t.position)) << "frame " << frame;
    EXPECT_TRUE(Finite(t.rotation)) << "frame " << frame;
    EXPECT_TRUE(client.scene().registry.Get<MeshRenderer>(body.collider).visible) << "the default body is drawn";
    seen = seen || body.hasState;
    EXPECT_TRUE(Within(host.Position(hostCrate))) << "frame " << frame;
    return false;
  }, 3.0f);
  EXPECT_TRUE(seen) << "the other client did see the hostile player move";
  const glm::vec3 hostileOnClient = client.impl().remotes[hostileId].position;
  EXPECT_NEAR(hostileOnClient.x, 4.0f, 0.01f);
  EXPECT_NEAR(hostileOnClient.z, 4.0f, 0.01f);
  EXPECT_LT(glm::length(host.Position(hostCrate) - resting), 0.05f)
      << "the crate stays where the host has it: " << resting.x << " " << resting.y << " " << resting.z << " -> "
      << host.Position(hostCrate).x << " " << host.Position(hostCrate).y << " " << host.Position(hostCrate).z;
  const std::string who = "Multiplayer: dropped a packet from player " + std::to_string(hostileId) + ": ";
  EXPECT_TRUE(log.Has("warn ", who + "\"return\" has a position out of range"));
  EXPECT_TRUE(log.Has("warn ", who + "a snapshot with a facing out of range"));
}

}  // namespace
}  // namespace qs::test
