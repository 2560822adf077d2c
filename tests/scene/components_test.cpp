// Defaults of new component records, and copies sharing their assets.
#include "scene/SceneComponents.h"

#include <gtest/gtest.h>

#include <memory>

#include "anim/AnimComponents.h"
#include "audio/AudioComponents.h"
#include "nav/NavComponents.h"
#include "net/NetComponents.h"
#include "physics/PhysicsComponents.h"
#include "physics/SoftBodyComponents.h"
#include "render/RenderComponents.h"
#include "scene/Registry.h"
#include "script/ScriptComponents.h"

namespace {

// Pins the values that component records hold when nobody sets them, and checks that copying a
// renderer through the registry shares its assets. The default checks build bare records without a
// registry, so a change to an initialiser shows here directly. The sharing test follows one mesh's
// reference count through copying and destruction instead.
TEST(Components, NewLightsAndMirrorsHaveTheirDefaults) {
  const qs::Light light;
  EXPECT_EQ(light.kind, 1u) << "a point light";
  EXPECT_EQ(light.color, glm::vec3(1.0f));
  EXPECT_FLOAT_EQ(light.intensity, 1.0f);
  EXPECT_FLOAT_EQ(light.range, 0.0f);
  EXPECT_FLOAT_EQ(light.inner_cone, 0.0f);
  // The literal 0.785 and not pi / 4, 0.785398, which this comparison would tell apart.
  EXPECT_FLOAT_EQ(light.outer_cone, 0.785f);
  EXPECT_FALSE(light.disk);
  EXPECT_TRUE(light.cast_shadows);

  const qs::Mirror mirror;
  EXPECT_EQ(mirror.normal, glm::vec3(0, 0, 1));
  EXPECT_EQ(mirror.center, glm::vec3(0.0f));

  const qs::Decal decal;
  EXPECT_EQ(decal.material, nullptr);
  EXPECT_FLOAT_EQ(decal.angle, 0.2f);
  EXPECT_TRUE(decal.surface);
  EXPECT_TRUE(decal.visible);
  EXPECT_FLOAT_EQ(decal.age, 0.0f);
  EXPECT_FLOAT_EQ(decal.lifetime, 0.0f) << "forever";
  EXPECT_FLOAT_EQ(decal.fade, 1.0f);
  EXPECT_FALSE(decal.spawned);
}

TEST(Components, CopyingARendererSharesItsMeshesAndMaterials) {
  // The asset types come with their own owners; an aliasing pointer stands in for a loaded one.
  auto meshOwner = std::make_shared<int>(1);
  auto materialOwner = std::make_shared<int>(2);
  // Shares the int's reference count but points at a Mesh type. No Mesh exists there, so the
  // pointer may be compared and copied but must not be dereferenced.
  std::shared_ptr<qs::Mesh> mesh(meshOwner, reinterpret_cast<qs::Mesh*>(meshOwner.get()));
  std::shared_ptr<qs::Material> material(materialOwner,
                                         reinterpret_cast<qs::Material*>(materialOwner.get()));

  qs::Registry reg;
  const qs::Entity original = reg.Create();
  qs::MeshRenderer& renderer = reg.Emplace<qs::MeshRenderer>(original);
  renderer.primitives.push_back({mesh, material});
  renderer.lods.push_back({{{mesh, material}}, 0.5f});
  // Taken after both pushes, at 4: the owner, the local pointer, the primitive and the lod.
  const long before = meshOwner.use_count();

  const qs::Entity copy = reg.Create();
  reg.Emplace<qs::MeshRenderer>(copy, reg.Get<qs::MeshRenderer>(original));
  const qs::MeshRenderer& copied = reg.Get<qs::MeshRenderer>(copy);
  EXPECT_EQ(copied.primitives[0].first, mesh) << "the same mesh, not a deep copy";
  EXPECT_EQ(copied.lods[0].primitives[0].second, material);
  // The copy's primitive and its lod add one share each, 4 to 6; a deep copy would leave the count
  // at 4.
  EXPECT_EQ(meshOwner.use_count(), before + 2) << "the copy holds a share of the mesh";

  reg.Destroy(original);
  reg.Destroy(copy);
  // Back to the owner and the local pointer, so neither renderer kept a share.
  EXPECT_EQ(meshOwner.use_count(), 2) << "destroying the entities lets go of the assets";
}

// Covers the physics, audio, navigation, effects, animation and network records, mostly values
// that are not zero and so would be lost if an initialiser were dropped.
TEST(Components, RecordsOfOtherSubsystemsStartAtTheirImportDefaults) {
  const qs::PhysicsBody body;
  EXPECT_EQ(body.kind, 0u);
  EXPECT_FLOAT_EQ(body.friction, 0.6f);
  EXPECT_TRUE(body.grabbable);
  EXPECT_EQ(body.body_id, -1);
  const qs::Vehicle vehicle;
  EXPECT_FLOAT_EQ(vehicle.torque, 500.0f);
  EXPECT_EQ(vehicle.driver_eye, glm::vec3(0, 0, 1.2f));
  EXPECT_TRUE(vehicle.route_loop);
  EXPECT_EQ(qs::Joint{}.type, 1u);
  EXPECT_FLOAT_EQ(qs::Joint{}.swing, 45.0f);
  EXPECT_TRUE(qs::Joint{}.enabled);
  EXPECT_EQ(qs::SoundSource{}.bus, "effects");
  EXPECT_EQ(qs::SoundSource{}.voice, -1);
  EXPECT_EQ(qs::ReverbZone{}.preset, "room");
  EXPECT_EQ(qs::NavAgent{}.crowd_index, -1);
  EXPECT_EQ(qs::ParticleEmitter{}.maximum, 2000);
  EXPECT_EQ(qs::ParticleEmitter{}.lit, -1);
  EXPECT_EQ(qs::HairGroom{}.attached, qs::NullEntity);
  // glm::quat takes w first, so this is the identity.
  EXPECT_EQ(qs::Teleporter{}.rotation, glm::quat(1, 0, 0, 0));
  EXPECT_FLOAT_EQ(qs::CharacterAnimation{}.run_speed, 4.0f);
  EXPECT_EQ(qs::Replicated{}.net_id, 0u);
}

}  // namespace
