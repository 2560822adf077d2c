// The world hash binds replay files across builds: its bytes are checked against a plain FNV-1a
// over the documented layout, and it follows exactly the state it names and nothing else.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "app/core/Camera.h"
#include "bench/WorldHash.h"
#include "physics/PhysicsComponents.h"
#include "scene/Registry.h"
#include "scene/Transform.h"

namespace qs {
namespace {

// 64-bit FNV-1a from the change stamp's start value, written out here on its own.
struct Fnv {
  uint64_t h = 0x14650fb0739d0383ull;
  // Counts what went in, so a test can pin the layout's length as well as the hash value.
  size_t bytes = 0;
  void Add(float value) {
    unsigned char b[4];
    std::memcpy(b, &value, 4);
    // XOR comes before the multiply, which is what makes this FNV-1a; the other order is FNV-1 and
    // gives different values. The bytes go in as they lie in memory.
    for (unsigned char c : b) h = (h ^ c) * 0x100000001b3ull;
    bytes += 4;
  }
};

struct World {
  Registry registry;
  Camera camera;
  float clock = 12.5f;
  glm::vec3 character{1.0f, 2.0f, 3.0f};

  World() {
    camera.position = {4.0f, 5.0f, 6.0f};
    camera.yaw = 30.0f;
    camera.pitch = -10.0f;
  }
  // With withTransform false the entity has a body but no Transform, so there is no pose to hash.
  Entity Add(BodyKind kind, glm::vec3 position, bool withTransform = true) {
    const Entity e = registry.Create();
    PhysicsBody body;
    body.kind = static_cast<uint32_t>(kind);
    registry.Emplace<PhysicsBody>(e, body);
    if (withTransform) {
      Transform t;
      t.position = position;
      // The constructor takes w first, while AddBody feeds w last. These values aren't of unit
      // length, and the tests expect them in the hash exactly as stored, without normalising.
      t.rotation = glm::quat(0.9f, 0.1f, 0.2f, 0.3f);  // w, x, y, z
      registry.Emplace<Transform>(e, t);
    }
    return e;
  }
  uint64_t Hash() { return HashWorld(clock, character, camera, registry); }
  // Nine floats of 4 bytes make the 36 bytes that precede the bodies. Their order is part of the
  // hash. Tests take the returned state and carry on from it with AddBody.
  Fnv Head() const {
    Fnv f;
    for (float v : {clock, character.x, character.y, character.z, camera.position.x, camera.position.y,
                    camera.position.z, camera.yaw, camera.pitch})
      f.Add(v);
    return f;
  }
};

// Seven floats, 28 bytes a body. The rotation is fixed to the one World::Add stores, so the two
// must change together.
void AddBody(Fnv& f, glm::vec3 p) {
  for (float v : {p.x, p.y, p.z, 0.1f, 0.2f, 0.3f, 0.9f}) f.Add(v);  // rotation x, y, z, w
}

TEST(WorldHash, AWorldWithoutDynamicBodiesHashesExactlyThirtySixBytes) {
  World world;
  world.Add(BodyKind::Static, {1, 1, 1});
  world.Add(BodyKind::Kinematic, {2, 1, 1});
  world.Add(BodyKind::Trigger, {3, 1, 1});
  world.Add(BodyKind::None, {4, 1, 1});
  world.Add(BodyKind::Dynamic, {5, 1, 1}, false);  // no Transform
  const Entity plain = world.registry.Create();
  world.registry.Emplace<Transform>(plain);  // no body
  const Fnv want = world.Head();
  EXPECT_EQ(want.bytes, 36u);
  EXPECT_EQ(world.Hash(), want.h);
}

TEST(WorldHash, AddsEachDynamicBodyInTheViewsOrderLastFirst) {
  World world;
  world.Add(BodyKind::Dynamic, {1, 2, 3});
  world.Add(BodyKind::Static, {9, 9, 9});
  world.Add(BodyKind::Dynamic, {4, 5, 6});
  Fnv want = world.Head();
  // The body added second is expected first, and the static one between them leaves no bytes
  // behind.
  AddBody(want, {4, 5, 6});
  AddBody(want, {1, 2, 3});
  EXPECT_EQ(want.bytes, 36u + 2 * 28u);
  EXPECT_EQ(world.Hash(), want.h);
}

TEST(WorldHash, FollowsTheSmallestChangeOfWhatItNamesAndNothingElse) {
  World world;
  const Entity box = world.Add(BodyKind::Dynamic, {1, 2, 3});
  const uint64_t base = world.Hash();

  Transform& t = world.registry.Get<Transform>(box);
  // The next float above 2.0 differs in its lowest bit alone, so a hash that rounded its input
  // would fail here.
  t.position.y = std::nextafter(t.position.y, 10.0f);
  EXPECT_NE(world.Hash(), base) << "one body's smallest step";
  t.position.y = 2.0f;
  t.rotation.w = std::nextafter(t.rotation.w, 10.0f);
  EXPECT_NE(world.Hash(), base) << "its rotation";
  t.rotation.w = 0.9f;
  // If the resets hadn't restored the world exactly, the later inequality checks would pass
  // without their own change mattering.
  ASSERT_EQ(world.Hash(), base);

  world.clock = std::nextafter(world.clock, 100.0f);
  EXPECT_NE(world.Hash(), base) << "the clock";
  world.clock = 12.5f;
  world.camera.pitch = std::nextafter(world.camera.pitch, 0.0f);
  EXPECT_NE(world.Hash(), base) << "the camera's pitch";
  world.camera.pitch = -10.0f;
  world.character.z += 0.001f;
  EXPECT_NE(world.Hash(), base) << "the character";
  world.character.z = 3.0f;

  world.camera.fov = 90.0f;
  world.camera.roll = 15.0f;
  world.camera.fov_offset = 5.0f;
  t.scale = {2, 2, 2};
  // One comparison covers the four edits above together, and it needs the clock, pitch and
  // character put back first.
  EXPECT_EQ(world.Hash(), base) << "the field of view, roll and scale aren't part of it";
}

}  // namespace
}  // namespace qs
