// A builder humanoid and a vehicle in one loaded scene, for the player body and rider tests: the
// humanoid stands at the origin in its T-pose, the vehicle sits 5 m to the right with a "Seat"
// at the level's eye height and a steering wheel where the rider's grip circle lies.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <glm/gtc/quaternion.hpp>

#include "anim/HumanoidRig.h"
#include "anim/VehicleRider.h"
#include "physics/PhysicsComponents.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "support/Humanoid.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace qs::test {

struct RiderLevel {
  std::string kind = "car";
  std::string humanoid_extras = "{}";
  bool seat = true;
  bool steering_wheel = true;
  std::vector<std::string> extra_children;  // more empty children of the vehicle, by name
};

// The wheel centre lies 0.36 m below and 0.42 m ahead of the seat (the grip circle's centre).
inline const glm::vec3 kSeatLocal(0.0f, 1.2f, 0.0f);
inline const glm::vec3 kWheelLocal = kSeatLocal + glm::vec3(0.0f, -0.36f, -0.42f);
inline const glm::vec3 kVehicleAt(5.0f, 0.0f, 0.0f);

class RiderScene : public ::testing::Test {
 protected:
  RiderScene() { glObjectsEnabled = false; }  // no OpenGL context: meshes keep their lists

  void Load(const RiderLevel& spec = {}) {
    LevelBuilder level;
    AddHumanoid(level, {.name = "Hero", .extras = spec.humanoid_extras});
    const int vehicle = level.AddNode(
        {.name = "Car", .translation = kVehicleAt,
         .extras = R"({"qs_vehicle": true, "qs_vehicle_kind": ")" + spec.kind + R"("})"});
    if (spec.seat) level.AddNode({.name = "Seat", .parent = vehicle, .translation = kSeatLocal});
    if (spec.steering_wheel) level.AddNode({.name = "SteeringWheel", .parent = vehicle, .translation = kWheelLocal});
    for (const std::string& name : spec.extra_children) level.AddNode({.name = name, .parent = vehicle});
    level.SetSceneExtras(R"({"qs_autoplay": false})");
    ASSERT_TRUE(level.Write(m_dir / "riders.glb"));
    ASSERT_TRUE(scene.Load((m_dir / "riders.glb").string()));
    scene.UpdateWorldTransforms();
    hero = scene.FindByName("Hero");
    car = scene.FindByName("Car");
    ASSERT_NE(hero, NullEntity);
    ASSERT_NE(car, NullEntity);
    ASSERT_TRUE(BuildAvatarRig(rig, scene, hero));
  }

  // Puts the humanoid's root on the seat as the player body does every frame.
  void SeatHero() {
    glm::vec3 position;
    glm::quat rotation;
    scene.SeatPose(car, 1.65f, position, rotation);
    Transform& t = scene.registry.Get<Transform>(hero);
    t.position = position;
    t.rotation = rotation;
    scene.UpdateWorldTransforms();
  }

  // One frame of a seated rider: the seat placement, then the pose; the pull moves the root.
  void PoseFrame(float steer = 0.0f) {
    SeatHero();
    PoseRiderSteered(scene, steer, car, rig, [&](glm::vec3 offset) {
      scene.registry.Get<Transform>(hero).position += offset;
      last_pull = offset;
    });
  }

  glm::vec3 At(const std::string& name) {
    return glm::vec3(scene.registry.Get<WorldTransform>(scene.FindByName(name)).world[3]);
  }
  Transform& LocalOf(Entity e) { return scene.registry.Get<Transform>(e); }

  TempDir m_dir;
  Scene scene;
  Entity hero = NullEntity;
  Entity car = NullEntity;
  AvatarRig rig;
  glm::vec3 last_pull{0.0f};
};

}  // namespace qs::test
