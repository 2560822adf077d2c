// The snapshot layouts byte for byte, what each side takes from the other's snapshots, the checks
// a client's snapshot passes first, and every truncation and a mutated corpus into both readers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>

#include "level_side.h"
#include "physics/ColliderGeometry.h"
#include "physics/PhysicsWorld.h"
#include "support/Corpus.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

using Bytes = std::vector<uint8_t>;

// "02 07000000 ..." as bytes; spaces are for the reader.
Bytes Hex(const std::string& text) {
  // Spaces go first, so the groups in a golden string may have any width. A last digit without a
  // partner is ignored: "02 0" gives the single byte 02.
  Bytes bytes;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The golden tests compare strings instead of byte vectors so that a failure prints both packets
// in a readable form. Expected text goes through Hex and back, which strips its spaces and leaves
// both sides in the same form.
std::string ToHex(const Bytes& bytes) {
  std::ostringstream out;
  // The high half comes first: 0xb4 becomes "b4".
  for (uint8_t b : bytes) out << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
  return out.str();
}

// Yaw, speed and pitch are fixed because the golden bytes spell them out: 90 is 0000b442, 2 is
// 00000040 and -10 is 000020c1, each a little-endian float. Changing one here breaks those
// strings.
LocalPlayerState Player(glm::vec3 at, bool grounded, float aim, bool crouched, uint32_t seat) {
  LocalPlayerState s;
  s.has_player = true;
  s.position = at;
  s.yaw = 90.0f;
  s.speed = 2.0f;
  s.grounded = grounded;
  s.aim = aim;
  s.pitch = -10.0f;
  s.crouched = crouched;
  s.seat = seat;
  return s;
}

// A client's kind-1 snapshot, field by field.
struct ClientPacket {
  Bytes bytes;
  // The header is 1 + 4 + 12 + 4 + 4 + 1 + 1 + 4 + 4 + 2 = 37 bytes, with the object count in the
  // last two, at 35. Tests below cut and splice packets by these offsets. In flags, 1 is grounded
  // and 4 says that there is no player.
  ClientPacket(float time, glm::vec3 p, uint8_t flags = 1, uint32_t seat = 0) {
    WriteU8(bytes, 1);
    WriteF32(bytes, time);
    Impl::WriteVec3(bytes, p);
    WriteF32(bytes, 0.0f);
    WriteF32(bytes, 1.0f);
    WriteU8(bytes, flags);
    WriteU8(bytes, 0);
    WriteF32(bytes, 0.0f);
    WriteU32(bytes, seat);
    countAt = bytes.size();
    WriteU16(bytes, 0);
  }
  // Appends a record of 4 + 12 + 16 + 1 + 12 + 12 = 57 bytes; the velocities are written whatever
  // the flags say. Bit 0 of flags means held and the upper four bits carry the teleport counter,
  // so 1 | (4 << 4) is a held crate with counter 4. It returns the packet so that records can be
  // chained.
  ClientPacket& Object(uint32_t id, glm::vec3 p, glm::quat q, uint8_t flags = 0, glm::vec3 v = glm::vec3(0.0f)) {
    WriteU32(bytes, id);
    Impl::WriteVec3(bytes, p);
    Impl::WriteQuat(bytes, q);
    WriteU8(bytes, flags);
    Impl::WriteVec3(bytes, v);
    Impl::WriteVec3(bytes, glm::vec3(0.0f));
    // Raises the low byte of the little-endian count alone, which is right for up to 255 records
    // in a packet.
    ++bytes[countAt];
    return *this;
  }
  size_t countAt = 0;
};

// Takes its own copy, so the caller's packet stays whole. A length beyond the packet would pad it
// with zeros instead of cutting it.
Bytes Cut(Bytes bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

// Hands the bytes straight to the packet handler, with no socket or timing in between. The sender
// is the player id the handler sees: the tests use 1 for the host and 2 or 3 for clients.
void Deliver(Side& side, int sender, const Bytes& bytes) { side.impl.HandlePacket(sender, bytes.data(), bytes.size()); }

TEST(NetSnapshotBytes, HostSnapshotOfOnePlayerIsFortyFiveGoldenBytes) {
  Side host(true);
  // Without objects and remotes the local player's record is the one thing between the two counts:
  // 11 bytes up to the player count, 32 for the player, 2 for the object count, 45 in all. The
  // flags byte is 1 + 2 + (3 << 4) = 0x33.
  host.impl.replicated.clear();
  host.impl.remotes.clear();
  host.impl.levelSeq = 7;
  host.impl.clock = 0.5f;
  host.impl.localState = Player({1, 2, -1}, true, 0.999f, true, 0);
  host.impl.localTeleport = 3;
  host.impl.snapshotCount = 1;
  const Bytes bytes = host.impl.WriteHostSnapshot();
  EXPECT_EQ(bytes.size(), 45u);
  // kind, sequence 7, clock 0.5, one player: id 1, (1, 2, -1), yaw 90, speed 2,
  // grounded | crouched | teleport 3, aim 0.999 -> 254, pitch -10, seat 0; no objects.
  EXPECT_EQ(ToHex(bytes), ToHex(Hex("02 07000000 0000003f 0100 0100 0000803f 00000040 000080bf 0000b442 00000040 "
                                    "33 fe 000020c1 00000000 0000")));
}

TEST(NetSnapshotBytes, ObjectRecordsAreThirtyThreeBytesOrFiftySevenWithVelocities) {
  // The local state has no player and the remotes are cleared, so 13 bytes are fixed: 11 up to the
  // player count and 2 for the object count. A still record adds 4 + 12 + 16 + 1 = 33, and two
  // velocity vectors make it 57.
  Side host(true);
  host.impl.remotes.clear();
  host.impl.levelSeq = 7;
  host.impl.clock = 0.5f;
  host.impl.snapshotCount = 1;
  host.scene.registry.Get<Transform>(host.wall).position = glm::vec3(1, 2, 3);
  host.scene.UpdateWorldTransforms();
  const Entity crate = host.crate;
  const Entity wall = host.wall;

  host.impl.replicated = {{6, wall}};
  const Bytes still = host.impl.WriteHostSnapshot();
  // no players; the wall at (1, 2, 3) unturned, visible (no renderer), no velocities.
  EXPECT_EQ(ToHex(still), ToHex(Hex("02 07000000 0000003f 0000 0100 06000000 0000803f 00000040 00004040 "
                                    "00000000 00000000 00000000 0000803f 01")));
  EXPECT_EQ(still.size(), 13u + 33u);

  // A client owns the crate and reported it: its state goes on, velocities and counter with it.
  host.impl.replicated = {{5, crate}};
  host.impl.owners[5] = 2;
  // The fields are position, rotation with w first, velocity, spin, whether velocities are known,
  // time and teleport counter. On the wire w comes last, so the identity rotation ends in
  // 0000803f. The flags become 1 + 2 + (5 << 4) = 0x53.
  host.impl.states[5] = {{0, 1, 0}, {1, 0, 0, 0}, {1, 0, 0}, {0, 0, 2}, true, 0.0f, 5};
  const Bytes moving = host.impl.WriteHostSnapshot();
  EXPECT_EQ(ToHex(moving), ToHex(Hex("02 07000000 0000003f 0000 0100 05000000 00000000 0000803f 00000000 "
                                     "00000000 00000000 00000000 0000803f 53 "
                                     "0000803f 00000000 00000000 00000000 00000000 00000040")));
  EXPECT_EQ(moving.size(), 13u + 57u);
}

TEST(NetSnapshotBytes, UnchangedObjectsWaitForEveryTwentiethSnapshot) {
  Side host(true);
  host.impl.remotes.clear();
  host.impl.replicated = {{6, host.wall}};
  const size_t empty = 13;
  std::vector<size_t> sizes;
  // The counts sit on both sides of the boundary: 19 and 21 must stay empty while 20 and 40, the
  // multiples of twenty, carry the wall although it has not moved.
  for (uint32_t count : {1u, 2u, 19u, 20u, 21u, 40u}) {
    host.impl.snapshotCount = count;
    sizes.push_back(host.impl.WriteHostSnapshot().size());
  }
  // The first is sent (nothing was before), then only the full ones at 20 and 40.
  EXPECT_EQ(sizes, (std::vector<size_t>{empty + 33, empty, empty, empty + 33, empty, empty + 33}));
  host.scene.registry.Get<Transform>(host.wall).position.x += 0.5f;
  host.scene.UpdateWorldTransforms();
  // 41 is no multiple of twenty, so the record can go out only because the pose differs from the
  // one last sent.
  host.impl.snapshotCount = 41;
  EXPECT_EQ(host.impl.WriteHostSnapshot().size(), empty + 33) << "a moved object goes in every snapshot";
}

// A closed unit box around the origin, for a dynamic body.
ColliderGeometry UnitBox() {
  ColliderGeometry box;
  // The three low bits of i pick the signs of x, y and z: corner 5 is binary 101 and lies at (0.5,
  // -0.5, 0.5).
  for (int i = 0; i < 8; ++i)
    box.points.push_back(glm::vec3((i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f, (i & 4) ? 0.5f : -0.5f));
  // Two triangles for each of the six sides, wound so that their normals point outwards. The first
  // pair, 0 2 3 and 0 3 1, is the side at z = -0.5 and faces -z.
  box.indices = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4, 2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
  return box;
}

// A connected host over the scene and its physics world.
void HostOn(Impl& host, Scene& scene, PhysicsWorld& physics) {
  // Sets the state by hand instead of opening a port. The host keeps plain pointers to the scene
  // and the physics world, so both must outlive it; the tests declare them first so that the host
  // is destroyed before them.
  host.isHost = true;
  host.connected = true;
  host.scene = &scene;
  host.physics = &physics;
}

// Three host-owned objects through a run of snapshots: a dynamic box with its body's velocities
// and a teleport counter, a hidden scaled post and a bare marker, every byte from the layout.
TEST(NetSnapshotBytes, HostObjectsGoOutWhenTheirPoseChangesAndAllOfThemEveryTwentieth) {
  Scene scene;
  PhysicsWorld physics;
  Impl host;
  HostOn(host, scene, physics);
  host.levelSeq = 3;
  host.clock = 1.0f;
  const ColliderGeometry box = UnitBox();
  Transform at;
  at.position = glm::vec3(1, 2, 3);
  const Entity crate = scene.CreateEntity("Crate", at);
  scene.registry.Emplace<PhysicsBody>(crate).kind = 1;
  scene.registry.Emplace<ColliderGeometry>(crate, box);
  // The same Transform is used again for the post, so the position and the scale both have to be
  // set here. The crate already took its values when it was created.
  at.position = glm::vec3(0, -1, 0);
  at.scale = glm::vec3(2.0f);
  const Entity post = scene.CreateEntity("Post", at);
  scene.registry.Emplace<MeshRenderer>(post).visible = false;
  const Entity marker = scene.CreateEntity("Marker");
  // Inserted out of order: records follow the ids.
  host.replicated[12] = marker;
  host.replicated[3] = crate;
  host.replicated[9] = post;
  // The components must be in place before Build makes the body, and the body must exist before it
  // can be given a velocity.
  physics.Build(scene);
  physics.SetVelocity(crate, glm::vec3(1, 2, 3));
  scene.UpdateWorldTransforms();
  // The counter fills the upper half of the flags byte: visible 1, velocities 2 and 2 << 4 make
  // the 23 in the expected record.
  host.teleportCounters[3] = 2;

  const std::string header = "02 03000000 0000803f 0000";
  const std::string unturned = "00000000 00000000 00000000 0000803f";
  // id 3 at (1, 2, 3), visible | velocities | teleport 2, velocity (1, 2, 3), no spin.
  const std::string crateAt123 = "03000000 0000803f 00000040 00004040 " + unturned + " 23 0000803f 00000040 00004040 " +
                                 "00000000 00000000 00000000";
  // id 9 at (0, -1, 0), its scale of 2 taken out of the rotation, hidden.
  const std::string post9 = "09000000 00000000 000080bf 00000000 " + unturned + " 00";
  // id 12 at the origin, visible (no renderer).
  const std::string marker12 = "0c000000 00000000 00000000 00000000 " + unturned + " 01";
  // Each write also records what it sent, and the next one is compared with that. The calls below
  // therefore form one sequence: leaving one out or swapping two changes what the later ones
  // should contain.
  auto Snapshot = [&](uint32_t count) {
    host.snapshotCount = count;
    return ToHex(host.WriteHostSnapshot());
  };
  EXPECT_EQ(Snapshot(1), ToHex(Hex(header + " 0300 " + crateAt123 + post9 + marker12))) << "all are new";
  EXPECT_EQ(Snapshot(2), ToHex(Hex(header + " 0000"))) << "nothing moved";

  // The post grows (its matrix changes, its pose does not), the crate rises half a metre and its
  // body speeds up: only the crate goes out, with the new velocity.
  scene.registry.Get<Transform>(post).scale = glm::vec3(3.0f);
  // The position is set on the Transform while the velocity is set on the body. The record
  // combines the two: its pose comes from the scene and its velocities from the physics world.
  scene.registry.Get<Transform>(crate).position.y = 2.5f;
  scene.UpdateWorldTransforms();
  physics.SetVelocity(crate, glm::vec3(4, 5, 6));
  const std::string crateAt125 = "03000000 0000803f 00002040 00004040 " + unturned + " 23 00008040 0000a040 0000c040 " +
                                 "00000000 00000000 00000000";
  EXPECT_EQ(Snapshot(3), ToHex(Hex(header + " 0100 " + crateAt125)));
  EXPECT_EQ(Snapshot(4), ToHex(Hex(header + " 0000")));

  // Only the pose counts: a new velocity or counter waits for the full snapshot.
  physics.SetVelocity(crate, glm::vec3(0, 0, 1));
  // The counter's new value 3 shows up in the full snapshot below, where the flags turn from 23
  // into 33.
  host.teleportCounters[3] = 3;
  EXPECT_EQ(Snapshot(5), ToHex(Hex(header + " 0000")));
  const std::string crateFull = "03000000 0000803f 00002040 00004040 " + unturned + " 33 00000000 00000000 0000803f " +
                                "00000000 00000000 00000000";
  EXPECT_EQ(Snapshot(20), ToHex(Hex(header + " 0300 " + crateFull + post9 + marker12)));
  EXPECT_EQ(Snapshot(21), ToHex(Hex(header + " 0000")));

  // A position that is not a number never equals the one sent, so it goes out every time; a
  // destroyed object is left out.
  scene.registry.Get<Transform>(marker).position.x = std::numeric_limits<float>::quiet_NaN();
  scene.UpdateWorldTransforms();
  scene.registry.Destroy(post);
  for (uint32_t count : {22u, 23u}) {
    host.snapshotCount = count;
    const Bytes bytes = host.WriteHostSnapshot();
    ASSERT_EQ(bytes.size(), 13u + 33u) << count;
    // The first record starts right after the 13 fixed bytes. Its id takes four of them, so the
    // position's x is at 17. memcpy is used because that offset is not aligned for a four-byte
    // read.
    EXPECT_EQ(bytes[13], 12) << count;
    uint32_t x = 0;
    std::memcpy(&x, bytes.data() + 17, 4);
    EXPECT_TRUE(std::isnan(std::bit_cast<float>(x))) << count;
  }
  // The id moves to another entity, at the origin: it goes out once (what was sent is the NaN),
  // then waits.
  host.replicated[12] = scene.CreateEntity("Other");
  scene.UpdateWorldTransforms();
  EXPECT_EQ(Snapshot(24), ToHex(Hex(header + " 0100 " + marker12)));
  EXPECT_EQ(Snapshot(25), ToHex(Hex(header + " 0000")));
}

// The full snapshots follow a host's body through its changes: velocities go out only while it
// is dynamic, and always its current ones.
TEST(NetSnapshotBytes, FullSnapshotsFollowABodyThatTurnsKinematicComesBackAndGoes) {
  Scene scene;
  PhysicsWorld physics;
  Impl host;
  HostOn(host, scene, physics);
  const ColliderGeometry box = UnitBox();
  const Entity crate = scene.CreateEntity("Crate");
  scene.registry.Emplace<PhysicsBody>(crate).kind = 1;
  scene.registry.Emplace<ColliderGeometry>(crate, box);
  host.replicated[3] = crate;
  physics.Build(scene);
  scene.UpdateWorldTransforms();

  struct Step {
    const char* what;
    std::function<void()> change;
    bool velocities;
    glm::vec3 velocity;
  };
  // The steps run in order on one crate and build on each other: "dynamic again" needs the body
  // that the step before made kinematic, and the removal has to come last.
  const Step steps[] = {
      {"dynamic", [&] { physics.SetVelocity(crate, glm::vec3(1, 2, 3)); }, true, {1, 2, 3}},
      {"sped up", [&] { physics.SetVelocity(crate, glm::vec3(0, 0, 7)); }, true, {0, 0, 7}},
      {"kinematic for a peer", [&] { physics.MakeKinematic(crate); }, false, {}},
      {"dynamic again",
       [&] {
         physics.RestoreDynamic(crate);
         physics.SetVelocity(crate, glm::vec3(0, 4, 0));
       },
       true,
       {0, 4, 0}},
      {"body removed", [&] { physics.RemoveEntity(crate); }, false, {}},
  };
  uint32_t count = 0;
  for (const Step& step : steps) {
    step.change();
    // Counts of 20, 40 and so on up to 100 make each of these a full snapshot. The crate never
    // moves here, so between full ones it would not be sent and there would be no flags to look
    // at.
    host.snapshotCount = count += 20;
    const Bytes bytes = host.WriteHostSnapshot();
    // header and one record: id 3, pose, flags, and the velocities when they follow
    ASSERT_EQ(bytes.size(), 13u + (step.velocities ? 57u : 33u)) << step.what;
    EXPECT_EQ(bytes[13], 3) << step.what;
    // The flags follow the id, position and rotation: 4 + 12 + 16 = 32 bytes into the record. 3 is
    // visible with velocities, 1 is visible alone, and the velocity starts one byte later. Once
    // its body is removed the entity is still in the scene, so its record still goes out.
    EXPECT_EQ(bytes[13 + 32], step.velocities ? 3 : 1) << step.what;
    if (!step.velocities) continue;
    float v[3];
    std::memcpy(v, bytes.data() + 13 + 33, sizeof(v));
    EXPECT_EQ(glm::vec3(v[0], v[1], v[2]), step.velocity) << step.what;
  }
}

TEST(NetSnapshotBytes, AHostSnapshotHoldsAtMost65535Objects) {
  Side host(true);
  host.impl.remotes.clear();
  host.impl.replicated.clear();
  // The object count on the wire has 16 bits. Without a limit 65600 would wrap to 64, and a reader
  // would take 64 records and be left with the rest.
  for (uint32_t id = 1; id <= 65600; ++id) host.impl.replicated[id] = host.scene.CreateEntity("Box");
  host.scene.UpdateWorldTransforms();
  host.impl.snapshotCount = 20;
  const Bytes bytes = host.impl.WriteHostSnapshot();
  // With no players the object count follows the 11 bytes of kind, sequence, clock and player
  // count. The size check after it shows that the records written agree with the count.
  EXPECT_EQ(bytes[11] | bytes[12] << 8, 65535);
  EXPECT_EQ(bytes.size(), 13u + 33u * 65535u);
}

TEST(NetSnapshotBytes, ClientHeaderIsThirtySevenBytesWithOrWithoutAPlayer) {
  Side client(false);
  client.impl.localId = 2;
  client.impl.clock = 0.5f;
  client.impl.localState = Player({1, 2, -1}, false, 1.5f, false, 9);
  client.impl.localTeleport = 1;
  // The flags byte 10 is teleport counter 1 with neither grounded nor crouched set, and an aim of
  // 1.5 is held at ff. In the packet without a player below, 25 is 1 + 4 + (2 << 4).
  EXPECT_EQ(ToHex(client.impl.WriteClientSnapshot()),
            ToHex(Hex("01 0000003f 0000803f 00000040 000080bf 0000b442 00000040 10 ff 000020c1 09000000 0000")));

  client.impl.localState = LocalPlayerState{};
  client.impl.localState.position = glm::vec3(5.0f);  // unused without a player
  client.impl.localTeleport = 2;
  // grounded | no player | teleport 2, everything else zero.
  EXPECT_EQ(ToHex(client.impl.WriteClientSnapshot()),
            ToHex(Hex("01 0000003f 00000000 00000000 00000000 00000000 00000000 25 00 00000000 00000000 0000")));

  // Which objects a client reports is decided by comparing the owner with its localId, here 2. The
  // packet grows by one 57-byte record; the count is at 35 and the record's id at 37.
  client.impl.owners[5] = 2;  // its own crate goes in, with velocities
  client.impl.owners[6] = 3;  // another client's does not
  const Bytes owned = client.impl.WriteClientSnapshot();
  ASSERT_EQ(owned.size(), 37u + 57u);
  EXPECT_EQ(owned[35], 1);
  EXPECT_EQ(owned[37], 5);
}

TEST(NetSnapshotBytes, AimWeightsBecomeTheirByte) {
  // The weight is clamped to 0..1, multiplied by 255 and cut down, not rounded: 0.999 gives 254.7
  // and becomes 254, and 0.5 gives 127.5 and becomes 127. A value that is not a number has to end
  // at 0.
  const std::vector<std::pair<float, int>> cases = {
      {0.999f, 254}, {1.5f, 255}, {-1.0f, 0}, {1.0f, 255}, {0.5f, 127}, {std::nanf(""), 0}};
  for (const auto& [aim, byte] : cases) EXPECT_EQ(AimByte(aim), byte) << aim;
}

TEST(NetSnapshotRead, TheHostTakesAClientsPlayerAndOnlyTheObjectsItOwns) {
  Side host(true);
  // The host's clock, 3.0, differs from the packet's time, 1.25, so the checks below can tell
  // which of them each table stores.
  host.impl.clock = 3.0f;
  host.impl.owners[5] = 2;
  ClientPacket packet(1.25f, {4, 0, 5});
  const glm::quat turned = glm::angleAxis(1.0f, glm::vec3(0, 1, 0));
  // Both records are well formed and object 6 differs in its owner alone, so its missing buffer
  // can be put down to the ownership check.
  packet.Object(5, {1, 1, 1}, turned, 1 | (4 << 4), {1, 0, 0}).Object(6, {9, 9, 9}, turned);
  Deliver(host, 2, packet.bytes);

  const Impl::Remote& remote = host.impl.remotes[2];
  EXPECT_TRUE(remote.hasState);
  EXPECT_EQ(remote.position, glm::vec3(4, 0, 5));
  ASSERT_EQ(remote.samples.samples.size(), 1u);
  EXPECT_FLOAT_EQ(remote.samples.samples[0].time, 1.25f) << "samples keep the sender's clock";
  ASSERT_EQ(host.impl.objectBuffers.count(5), 1u);
  EXPECT_EQ(host.impl.objectBuffers[5].samples[0].position, glm::vec3(1, 1, 1));
  EXPECT_EQ(host.impl.objectBuffers[5].samples[0].teleports, 4);
  EXPECT_FLOAT_EQ(host.impl.states[5].time, 3.0f) << "states keep the receiver's clock";
  EXPECT_EQ(host.impl.heldByClient.count(5), 1u);
  EXPECT_EQ(host.impl.objectBuffers.count(6), 0u) << "player 2 does not own object 6";

  // Player 3 owns nothing here and names player 2's crate: not used.
  Deliver(host, 3, ClientPacket(2.0f, {0, 0, 0}).Object(5, {7, 7, 7}, turned).bytes);
  EXPECT_EQ(host.impl.objectBuffers[5].samples.size(), 1u);

  // Without a player the header changes nothing, but the records still count.
  Deliver(host, 2, ClientPacket(1.5f, {8, 8, 8}, 1 | 4).Object(5, {2, 2, 2}, turned).bytes);
  EXPECT_EQ(remote.position, glm::vec3(4, 0, 5));
  EXPECT_EQ(host.impl.objectBuffers[5].samples.size(), 2u);
  EXPECT_EQ(host.impl.heldByClient.count(5), 0u);
}

TEST(NetSnapshotRead, AClientSnapshotWithBadNumbersIsDroppedAndSaysSo) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const glm::quat unit(1, 0, 0, 0);
  struct Case {
    const char* what;
    Bytes bytes;
    const char* line;
  };
  // One bad value in the header drops the whole packet, so hasState stays false. 1e30 is finite
  // and tests the range check rather than the number check; 1.1e6 lies just past the limit of 1e6.
  // The short packet keeps 20 of its 37 bytes.
  const std::vector<Case> headers = {
      {"NaN position", ClientPacket(1, {nan, 0, 0}).bytes, "a snapshot with a value that is not a finite number"},
      {"infinite position", ClientPacket(1, {0, inf, 0}).bytes, "a snapshot with a value that is not a finite number"},
      {"far position", ClientPacket(1, {0, 0, 1e30f}).bytes, "a snapshot with a position out of range"},
      {"just past 1e6", ClientPacket(1, {1.1e6f, 0, 0}).bytes, "a snapshot with a position out of range"},
      {"cut short", Cut(ClientPacket(1, {1, 1, 1}).bytes, 20), "a snapshot cut short"},
  };
  for (const Case& c : headers) {
    Side host(true);
    LogCapture log;
    Deliver(host, 2, c.bytes);
    EXPECT_FALSE(host.impl.remotes[2].hasState) << c.what;
    EXPECT_TRUE(log.Has("warn ", std::string("Multiplayer: dropped a packet from player 2: ") + c.line)) << c.what;
  }

  // Here the header is good and the fault lies in one record, which is dropped alone. The player's
  // part of the packet still counts.
  const std::vector<Case> records = {
      {"NaN position", ClientPacket(1, {}).Object(5, {nan, 0, 0}, unit).bytes, "a snapshot with a value that is not a finite number"},
      {"NaN velocity", ClientPacket(1, {}).Object(5, {0, 0, 0}, unit, 0, {nan, 0, 0}).bytes,
       "a snapshot with a value that is not a finite number"},
      {"far position", ClientPacket(1, {}).Object(5, {1e30f, 0, 0}, unit).bytes, "a snapshot with a position out of range"},
      {"zero rotation", ClientPacket(1, {}).Object(5, {0, 0, 0}, glm::quat(0, 0, 0, 0)).bytes,
       "a snapshot with a rotation that is no rotation"},
  };
  for (const Case& c : records) {
    Side host(true);
    host.impl.owners[5] = 2;
    host.impl.owners[6] = 2;
    LogCapture log;
    // Builds a packet with two records by hand: the 37 header bytes of a second packet are
    // skipped, its record is appended and the count at offset 35 goes from 1 to 2. Object 6
    // arrives only if the reader moves past all 57 bytes of the bad record.
    Bytes bytes = c.bytes;
    ClientPacket tail(0, {});
    tail.Object(6, {1, 2, 3}, unit);
    bytes.insert(bytes.end(), tail.bytes.begin() + 37, tail.bytes.end());
    ++bytes[35];
    Deliver(host, 2, bytes);
    EXPECT_TRUE(host.impl.remotes[2].hasState) << c.what << ": the header was sound";
    EXPECT_EQ(host.impl.objectBuffers.count(5), 0u) << c.what;
    EXPECT_EQ(host.impl.objectBuffers.count(6), 1u) << c.what << ": the next record is still read";
    EXPECT_TRUE(log.Has("warn ", std::string("Multiplayer: dropped a packet from player 2: ") + c.line)) << c.what;
  }

  Side host(true);
  host.impl.owners[5] = 2;
  // Some values are corrected rather than refused: a speed of 10000 is brought down to 500, and a
  // rotation with w = 2 is scaled to length 1.
  Deliver(host, 2, ClientPacket(1, {}).Object(5, {0, 0, 0}, glm::quat(2, 0, 0, 0), 0, {0, 1e4f, 0}).bytes);
  EXPECT_FLOAT_EQ(glm::length(host.impl.states[5].velocity), 500.0f) << "the physics world's speed cap";
  EXPECT_FLOAT_EQ(host.impl.states[5].rotation.w, 1.0f) << "rotations are normalised";
}

TEST(NetSnapshotRead, AClientTakesTheHostsSnapshotOfItsAnnouncedLevelOnly) {
  Side sender(true);
  sender.impl.levelSeq = 4;
  sender.impl.clock = 2.0f;
  sender.impl.localState = Player({1, 0, 1}, true, 0.0f, false, 0);
  sender.impl.remotes[2].hasState = true;
  sender.impl.remotes[2].position = glm::vec3(50, 0, 0);
  sender.impl.remotes[3].hasState = true;
  sender.impl.remotes[3].position = glm::vec3(3, 0, 3);
  // A count of 20 makes the snapshot a full one, so the objects are in it whatever was sent
  // before.
  sender.impl.snapshotCount = 20;
  const Bytes bytes = sender.impl.WriteHostSnapshot();

  Side client(false);
  client.impl.localId = 2;
  // Takes away the client's entry for its own id, so that finding one afterwards could only mean
  // that the host's record for player 2 had been used.
  client.impl.remotes.erase(2);
  client.impl.owners[5] = 2;  // its own crate is not steered by the host
  client.impl.clock = 9.0f;

  // The same bytes are delivered twice and only the announced sequence changes between the two.
  // That makes the sequence the sole reason the first delivery is ignored.
  client.impl.hostLevelSeq = 5;
  Deliver(client, 1, bytes);
  EXPECT_EQ(client.impl.remotes.count(1), 0u) << "sequence 4 after the host announced 5";
  EXPECT_TRUE(client.impl.objectBuffers.empty());

  client.impl.hostLevelSeq = 4;
  Deliver(client, 1, bytes);
  ASSERT_EQ(client.impl.remotes.count(1), 1u);
  EXPECT_EQ(client.impl.remotes[1].position, glm::vec3(1, 0, 1));
  EXPECT_EQ(client.impl.remotes[3].position, glm::vec3(3, 0, 3));
  EXPECT_EQ(client.impl.remotes.count(2), 0u) << "its own record comes back and is ignored";
  EXPECT_EQ(client.impl.objectBuffers.count(5), 0u);
  EXPECT_EQ(client.impl.objectBuffers.count(6), 1u);
  // The sample keeps the sender's 2.0 and the state gets the client's own 9.0, the same split as
  // on the host.
  EXPECT_FLOAT_EQ(client.impl.objectBuffers[6].samples[0].time, 2.0f);
  EXPECT_FLOAT_EQ(client.impl.states[6].time, 9.0f);
  EXPECT_FALSE(client.impl.states[6].hasVelocities);
}

// A host's kind-2 snapshot of level 4 without players, object by object (no velocities).
Bytes HostObjects(float time, const std::vector<std::pair<uint32_t, glm::vec3>>& objects) {
  // The 4 is the level sequence and has to match the client's hostLevelSeq, or the whole snapshot
  // is ignored. Each record takes 33 bytes, and its flags of 1 mean visible, without velocities
  // and with a teleport counter of 0.
  Bytes bytes;
  WriteU8(bytes, 2);
  WriteU32(bytes, 4);
  WriteF32(bytes, time);
  WriteU16(bytes, 0);
  WriteU16(bytes, static_cast<uint16_t>(objects.size()));
  for (const auto& [id, p] : objects) {
    WriteU32(bytes, id);
    Impl::WriteVec3(bytes, p);
    Impl::WriteQuat(bytes, glm::quat(1, 0, 0, 0));
    WriteU8(bytes, 1);
  }
  return bytes;
}

TEST(NetSnapshotRead, AClientFollowsItsTablesBetweenSnapshots) {
  Side client(false);
  client.impl.localId = 2;
  // The first snapshot fills the tables for 5, 6 and 7. What follows checks that later snapshots
  // go by the tables as they are then, not as they were when this one was read.
  Deliver(client, 1, HostObjects(1.0f, {{5, {5, 0, 0}}, {6, {6, 0, 0}}, {7, {7, 0, 0}}}));
  ASSERT_EQ(client.impl.states.size(), 3u);
  EXPECT_EQ(client.impl.states[7].position, glm::vec3(7, 0, 0));

  // It takes crate 6, forgets 7 and learns of 8.
  client.impl.owners[6] = 2;
  client.impl.replicated.erase(7);
  client.impl.states.erase(7);
  client.impl.replicated[8] = client.scene.CreateEntity("New");
  Deliver(client, 1, HostObjects(2.0f, {{5, {5, 1, 0}}, {6, {6, 1, 0}}, {7, {7, 1, 0}}, {8, {8, 1, 0}}}));
  EXPECT_EQ(client.impl.states[5].position, glm::vec3(5, 1, 0));
  EXPECT_EQ(client.impl.states[6].position, glm::vec3(6, 0, 0)) << "its own crate is not the host's to move";
  EXPECT_EQ(client.impl.states.count(7), 0u);
  EXPECT_EQ(client.impl.objectBuffers[7].samples.size(), 1u) << "a forgotten id takes no more samples";
  EXPECT_EQ(client.impl.states[8].position, glm::vec3(8, 1, 0));
  EXPECT_EQ(client.impl.objectBuffers[8].samples.size(), 1u);

  // Ids out of order and repeated are each taken as they come.
  Deliver(client, 1, HostObjects(3.0f, {{8, {8, 2, 0}}, {5, {5, 2, 0}}, {8, {8, 3, 0}}, {100, {0, 0, 0}}}));
  EXPECT_EQ(client.impl.states[5].position, glm::vec3(5, 2, 0));
  EXPECT_EQ(client.impl.states[8].position, glm::vec3(8, 3, 0));
  EXPECT_EQ(client.impl.objectBuffers[8].samples.size(), 2u) << "the repeat has the same time and is dropped";
  EXPECT_EQ(client.impl.objectBuffers[5].samples.size(), 3u);
  EXPECT_EQ(client.impl.states.count(100), 0u);
}

TEST(NetSnapshotRead, AClientsSamplesOutliveChangesToItsTablesAndPlayBackAsReceived) {
  Side client(false);
  client.impl.localId = 2;
  // The same poses pushed into a buffer of its own, for the path the crate must follow.
  Impl::ObjectBuffer reference;
  // Delivers a snapshot and pushes the pose of its first object into the reference buffer. Crate 5
  // must therefore come first in every list given to it, or the reference would follow another
  // object.
  const auto send = [&](float time, std::vector<std::pair<uint32_t, glm::vec3>> objects) {
    Deliver(client, 1, HostObjects(time, objects));
    Impl::ObjectSample sample;
    sample.time = time;
    sample.position = objects[0].second;
    sample.visible = 1;
    reference.Push(sample);
  };
  for (int k = 0; k < 3; ++k) send(1.0f + 0.05f * k, {{5, {float(k), 0, 0}}, {6, {float(k), 6, 0}}});
  // The wall is forgotten and a new crate learnt between two snapshots.
  client.impl.replicated.erase(6);
  client.impl.replicated[8] = client.scene.CreateEntity("New");
  send(1.15f, {{5, {3, 0, 0}}, {8, {8, 0, 0}}});
  // Copied by value between two snapshots: the push that follows must reach the client's buffer
  // and leave the four samples of the copy alone.
  const Impl::ObjectBuffer copy = client.impl.objectBuffers[5];
  send(1.2f, {{5, {4, 0, 0}}, {8, {8, 1, 0}}});

  const auto xs = [](const Impl::ObjectBuffer& buffer) {
    std::vector<float> out;
    for (size_t i = 0; i < buffer.samples.size(); ++i) out.push_back(buffer.samples[i].position.x);
    return out;
  };
  EXPECT_EQ(xs(client.impl.objectBuffers[5]), (std::vector<float>{0, 1, 2, 3, 4}));
  EXPECT_EQ(xs(copy), (std::vector<float>{0, 1, 2, 3})) << "a copy keeps what it held";
  EXPECT_EQ(xs(client.impl.objectBuffers[6]), (std::vector<float>{0, 1, 2})) << "the forgotten wall's stay";
  EXPECT_EQ(xs(client.impl.objectBuffers[8]), (std::vector<float>{8, 8}));

  // Twelve steps of 0.02 s play back 0.24 s. The client's buffer and the reference each move on by
  // the step they are given, so both have to be called exactly once a frame to stay together.
  for (int frame = 0; frame < 12; ++frame) {
    client.impl.ApplyObjectSamples(0.02f);
    const std::optional<Impl::ObjectSample> expected = reference.Sample(0.02f);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(client.scene.registry.Get<Transform>(client.crate).position, expected->position) << "frame " << frame;
  }
  // Without this the loop would also pass if both buffers stood still at the first sample.
  EXPECT_GT(client.scene.registry.Get<Transform>(client.crate).position.x, 1.0f) << "the crate moved on";
}

TEST(NetSnapshotRead, StrayKindsAndLoneBytesChangeNothing) {
  // The lone 1 and 2 are real kinds with nothing after them, while 3 and 255 are kinds that
  // neither side reads, with or without a body. New sides are built for each input, so nothing
  // carries over to the next.
  for (const Bytes& bytes : {Bytes{1}, Bytes{2}, Bytes{3}, Bytes{255}, Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0}}) {
    Side host(true), client(false);
    client.impl.localId = 2;
    Deliver(host, 2, bytes);
    Deliver(client, 1, bytes);
    EXPECT_FALSE(host.impl.remotes[2].hasState);
    EXPECT_EQ(client.impl.remotes.count(1), 0u);
  }
  // Each side ignores the other side's kind.
  Side client(false);
  client.impl.localId = 2;
  Deliver(client, 1, ClientPacket(1, {1, 1, 1}).bytes);
  EXPECT_EQ(client.impl.remotes.count(1), 0u);
}

TEST(NetSnapshotRead, AClientBuildsAtMostTwoHundredFiftySixRemotesFromSnapshots) {
  Bytes bytes;
  WriteU8(bytes, 2);
  WriteU32(bytes, 4);
  WriteF32(bytes, 1.0f);
  WriteU16(bytes, 300);
  // The ids run from 10 to 309, 300 different players in one packet, each with a sound record. The
  // remotes are cleared before the delivery, so the count starts at zero and stops at 256; the
  // last 44 are not added.
  for (int id = 10; id < 310; ++id)
    Impl::WriteLocalPlayerRecord(bytes, id, glm::vec3(0.0f), 0, 0, true, 0, 0, false, 0, 0);
  WriteU16(bytes, 0);
  Side client(false);
  client.impl.localId = 2;
  client.impl.remotes.clear();
  Deliver(client, 1, bytes);
  EXPECT_EQ(client.impl.remotes.size(), 256u);
}

TEST(NetSnapshotRead, AHostsRecordsWithBadNumbersMoveNothingAndTheGoodOnesStillCount) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Bytes bytes;
  WriteU8(bytes, 2);
  WriteU32(bytes, 4);
  WriteF32(bytes, 1.0f);
  WriteU16(bytes, 4);
  // Three records are bad in different ways: a position that is not a number, one out of range and
  // a yaw that is not a number. The sound one comes last, so reaching it shows that the reader
  // moved past the others by their full length.
  Impl::WriteLocalPlayerRecord(bytes, 10, glm::vec3(nan, 0, 0), 0, 0, true, 0, 0, false, 0, 0);
  Impl::WriteLocalPlayerRecord(bytes, 11, glm::vec3(0, 1e30f, 0), 0, 0, true, 0, 0, false, 0, 0);
  Impl::WriteLocalPlayerRecord(bytes, 12, glm::vec3(0.0f), nan, 0, true, 0, 0, false, 0, 0);
  Impl::WriteLocalPlayerRecord(bytes, 13, glm::vec3(1, 2, 3), 0, 0, true, 0, 0, false, 0, 0);
  WriteU16(bytes, 3);
  const struct {
    uint32_t id;
    glm::vec3 p;
    glm::quat q;
  } objects[] = {{5, glm::vec3(nan), glm::quat(1, 0, 0, 0)},
                 {6, glm::vec3(0.0f), glm::quat(nan, 0, 0, 0)},
                 {7, glm::vec3(4, 5, 6), glm::quat(1, 0, 0, 0)}};
  for (const auto& o : objects) {
    WriteU32(bytes, o.id);
    Impl::WriteVec3(bytes, o.p);
    Impl::WriteQuat(bytes, o.q);
    // Flags of 0 mean that no velocities follow, so the next record starts right after this byte.
    WriteU8(bytes, 0);
  }
  Side client(false);
  client.impl.localId = 2;
  client.impl.hostLevelSeq = 4;
  for (uint32_t id : {5u, 6u, 7u}) {
    // Naming the entry is enough to create it, which makes the id known to the client. Unknown ids
    // leave nothing in the tables, so without this 5 and 6 would be missing for the wrong reason
    // and 7 would fail.
    client.impl.replicated[id];
    client.impl.owners[id] = 1;
  }
  Deliver(client, 1, bytes);
  for (int id : {10, 11, 12}) EXPECT_EQ(client.impl.remotes.count(id), 0u) << id;
  ASSERT_EQ(client.impl.remotes.count(13), 1u);
  EXPECT_EQ(client.impl.remotes[13].position, glm::vec3(1, 2, 3));
  EXPECT_EQ(client.impl.objectBuffers.count(5), 0u);
  EXPECT_EQ(client.impl.objectBuffers.count(6), 0u);
  ASSERT_EQ(client.impl.objectBuffers.count(7), 1u);
  EXPECT_EQ(client.impl.objectBuffers[7].samples[0].position, glm::vec3(4, 5, 6));
}

// Every prefix of real packets and a corpus of mutated ones into both readers: none may crash or
// leave a state that is not a number where the reader checks.
TEST(NetSnapshotRead, EachBadNumberOfAMovingRecordDropsItAndTheRestIsTakenBitForBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float edge = 1e6f;  // the largest coordinate taken
  // what names the case in failures, and taken says whether the record should reach the tables.
  // One bad component anywhere must drop the whole record, including its good position.
  struct Record {
    const char* what;
    glm::vec3 p;
    glm::quat q;
    glm::vec3 v, spin;
    bool taken;
  };
  const glm::quat turned = glm::normalize(glm::quat(0.9f, 0.1f, -0.3f, 0.2f));
  // In the overflow case each component is finite, but 1e20 squared is 1e40, beyond the largest
  // float, so the length becomes infinite. The edge case holds that 1e6 itself is still accepted
  // and that a client keeps the host's velocity of 1e30 and its rotation of length 2 unchanged,
  // where the host caps and normalises what clients send.
  const Record records[] = {
      {"x not a number", {nan, 0, 0}, turned, {1, 2, 3}, {4, 5, 6}, false},
      {"y not a number", {0, nan, 0}, turned, {1, 2, 3}, {4, 5, 6}, false},
      {"z past the edge", {0, 0, 1e30f}, turned, {1, 2, 3}, {4, 5, 6}, false},
      {"y just past the edge", {0, -1.01f * edge, 0}, turned, {1, 2, 3}, {4, 5, 6}, false},
      {"w infinite", {1, 2, 3}, glm::quat(inf, 0, 0, 0), {1, 2, 3}, {4, 5, 6}, false},
      {"a rotation whose length overflows", {1, 2, 3}, glm::quat(1e20f, 1e20f, 1e20f, 1e20f), {}, {}, false},
      {"velocity x not a number", {1, 2, 3}, turned, {nan, 2, 3}, {4, 5, 6}, false},
      {"velocity z infinite", {1, 2, 3}, turned, {1, 2, -inf}, {4, 5, 6}, false},
      {"spin x not a number", {1, 2, 3}, turned, {1, 2, 3}, {nan, 5, 6}, false},
      {"spin z infinite", {1, 2, 3}, turned, {1, 2, 3}, {4, 5, inf}, false},
      {"on the edges, unnormalised, fast", {edge, -edge, edge}, glm::quat(2, 0, 0, 0), {1e30f, -2, 3}, {4, 5, -6e20f},
       true},
      {"an everyday crate", {1.5f, -2.25f, 3}, turned, {0.5f, 0, -1}, {0, 3, 0}, true},
  };
  for (const Record& r : records) {
    Side client(false);
    client.impl.localId = 2;
    client.impl.clock = 7.5f;
    Bytes bytes;
    WriteU8(bytes, 2);
    WriteU32(bytes, 4);
    WriteF32(bytes, 1.25f);
    WriteU16(bytes, 0);
    WriteU16(bytes, 2);
    WriteU32(bytes, 5);
    Impl::WriteVec3(bytes, r.p);
    Impl::WriteQuat(bytes, r.q);
    // The byte is 1 + 2 + 144 = 147; the counter fills the upper four bits and could go up to 15.
    WriteU8(bytes, 1 | 2 | (9 << 4));  // visible, with velocities, 9 teleports
    Impl::WriteVec3(bytes, r.v);
    Impl::WriteVec3(bytes, r.spin);
    // A record without velocities after it, for what each piece leaves behind.
    WriteU32(bytes, 6);
    Impl::WriteVec3(bytes, glm::vec3(7, 8, 9));
    Impl::WriteQuat(bytes, turned);
    // 3 << 4 leaves the two low bits clear: hidden, no velocities, counter 3. Object 6 has to come
    // out with zero velocity and spin, so nothing of the record before it may carry over.
    WriteU8(bytes, 3 << 4);
    Deliver(client, 1, bytes);

    // Object 6 is checked for each case, the dropped ones too: the reader has to step over all 57
    // bytes of object 5 before it can find this record in the right place.
    ASSERT_EQ(client.impl.states.count(6), 1u) << r.what;
    const Impl::ObjectState& still = client.impl.states[6];
    EXPECT_EQ(still.position, glm::vec3(7, 8, 9)) << r.what;
    EXPECT_EQ(still.rotation, turned) << r.what;
    EXPECT_EQ(still.velocity, glm::vec3(0.0f)) << r.what;
    EXPECT_EQ(still.spin, glm::vec3(0.0f)) << r.what;
    EXPECT_FALSE(still.hasVelocities) << r.what;
    EXPECT_EQ(still.teleports, 3u) << r.what;
    const Impl::ObjectSample& hidden = client.impl.objectBuffers[6].samples[0];
    EXPECT_EQ(hidden.visible, 0) << r.what;
    EXPECT_EQ(hidden.teleports, 3) << r.what;

    // The state and the buffer have to agree. A record that entered just one of them would leave
    // the object with a state and no samples, or the other way round.
    ASSERT_EQ(client.impl.states.count(5), r.taken ? 1u : 0u) << r.what;
    ASSERT_EQ(client.impl.objectBuffers.count(5), r.taken ? 1u : 0u) << r.what;
    if (!r.taken) continue;
    const Impl::ObjectState& state = client.impl.states[5];
    EXPECT_EQ(state.position, r.p) << r.what;
    EXPECT_EQ(state.rotation, r.q) << r.what << ": as sent, not normalised";
    EXPECT_EQ(state.velocity, r.v) << r.what;
    EXPECT_EQ(state.spin, r.spin) << r.what;
    EXPECT_TRUE(state.hasVelocities) << r.what;
    EXPECT_EQ(state.time, 7.5f) << r.what << ": the client's clock";
    EXPECT_EQ(state.teleports, 9u) << r.what;
    ASSERT_EQ(client.impl.objectBuffers[5].samples.size(), 1u) << r.what;
    const Impl::ObjectSample& sample = client.impl.objectBuffers[5].samples[0];
    EXPECT_EQ(sample.time, 1.25f) << r.what << ": the host's clock";
    EXPECT_EQ(sample.position, r.p) << r.what;
    EXPECT_EQ(sample.rotation, r.q) << r.what;
    EXPECT_EQ(sample.visible, 1) << r.what;
    EXPECT_EQ(sample.teleports, 9) << r.what;
  }
}

TEST(NetSnapshotFuzz, TruncatedAndMutatedSnapshotsNeverBreakEitherSide) {
  Side sender(true);
  sender.impl.levelSeq = 4;
  sender.impl.localState = Player({1, 0, 1}, true, 0.5f, false, 6);
  sender.impl.remotes[2].hasState = true;
  // Giving crate 5 to player 3 with a stored state puts a record with velocities into the host's
  // packet, so the cuts and edits reach that longer layout as well.
  sender.impl.owners[5] = 3;
  sender.impl.states[5] = {{0, 1, 0}, {1, 0, 0, 0}, {1, 0, 0}, {0, 0, 2}, true, 0.0f, 5};
  const Bytes host = sender.impl.WriteHostSnapshot();
  Side writer(false);
  writer.impl.localId = 2;
  writer.impl.localState = Player({2, 0, 2}, true, 0.5f, true, 6);
  writer.impl.owners = {{5, 2}, {6, 2}, {7, 2}};
  const Bytes client = writer.impl.WriteClientSnapshot();

  Side host1(true), client1(false);
  // With player 2 as the owner of all three objects the host reads their records through to the
  // end. Otherwise the ownership check would keep them out of the tables and the checks at the end
  // would have little to look at.
  host1.impl.owners = {{5, 2}, {6, 2}, {7, 2}};
  client1.impl.localId = 2;
  // Each input goes to both sides, so each reader also sees packets made for the other. The two
  // sides are kept for the whole test, and whatever one input leaves behind is what the next one
  // meets.
  auto both = [&](const Bytes& b) {
    Deliver(host1, 2, b);
    Deliver(client1, 1, b);
  };
  // Runs from the empty packet up to and including the whole one. Each prefix is a vector of its
  // own with exactly n bytes, so nothing valid follows the cut.
  for (const Bytes* packet : {&host, &client})
    for (size_t n = 0; n <= packet->size(); ++n) both(Bytes(packet->begin(), packet->begin() + n));

  const Corpus corpus = Corpus::FromEnvironment(3000);
  for (int file = 0; file < corpus.files; ++file) {
    std::mt19937 random = corpus.Random(file);
    // Files alternate between the two packets: even ones start from the client's and odd ones from
    // the host's.
    Bytes b = file % 2 ? host : client;
    const int edits = 1 + static_cast<int>(random() % 6);
    // Erasing and cutting can leave nothing, and the remainder by a size of zero is undefined, so
    // the edits stop there. The empty packet is still delivered.
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const size_t at = random() % b.size();
      // The edits overwrite a byte, remove one, insert one or cut the packet off. Removing and
      // inserting shift everything behind them, so counts, flags and floats are then read from the
      // wrong places.
      switch (random() % 4) {
        case 0: b[at] = static_cast<uint8_t>(random()); break;
        case 1: b.erase(b.begin() + at); break;
        case 2: b.insert(b.begin() + at, static_cast<uint8_t>(random())); break;
        default: b.resize(at); break;
      }
    }
    both(b);
  }
  for (const auto& [id, state] : host1.impl.states) {
    EXPECT_TRUE(std::isfinite(state.position.x) && std::isfinite(state.velocity.x)) << id;
    // The cap is 500, and the small margin allows for rounding when a velocity is scaled down to
    // it and its length is taken again.
    EXPECT_LE(glm::length(state.velocity), 500.001f) << id;
  }
  EXPECT_TRUE(std::isfinite(host1.impl.remotes[2].position.x));
}

}  // namespace
}  // namespace qs::test
