// A remote player's pose beyond its clips: the right arm reaching along the aim it sends (yaw
// and pitch to the target 30 m out), what its hand holds turned along it, and the body seated on
// a vehicle with its hands where the vehicle wants them, its capsule out of the physics world
// until it gets out.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "body_level.h"
#include "net/NetComponents.h"
#include "physics/PhysicsComponents.h"
#include "render/Mesh.h"
#include "scene/SceneComponents.h"

namespace qs::test {
namespace {

using Impl = Network::Impl;

glm::vec3 WorldAt(const Scene& scene, Entity e) { return glm::vec3(scene.registry.Get<WorldTransform>(e).world[3]); }

// The aim's direction for a yaw and pitch in degrees: yaw 0 along +X, 90 along +Z.
glm::vec3 AimDirection(float yaw, float pitch) {
  const float y = glm::radians(yaw), p = glm::radians(pitch);
  return {std::cos(y) * std::cos(p), std::sin(p), std::sin(y) * std::cos(p)};
}

// How far the point lies from the ray.
float OffRay(glm::vec3 point, glm::vec3 origin, glm::vec3 direction) {
  const glm::vec3 d = point - origin;
  return glm::length(d - direction * glm::dot(d, direction));
}

struct AimingLevel : BodyLevel {
  AimingLevel() {
    WriteModel("bot.glb", {"player_idle"}, "");
    impl.avatar = "bot.glb";
  }
  // Player 2 standing at `at` facing its yaw, aiming with the weight and pitch it sent.
  Impl::Remote& Aim(glm::vec3 at, float yaw, float pitch, float weight) {
    Impl::Remote& two = impl.GetOrAddRemote(2);
    impl.AnimateRemote(two, at, yaw, 0.0f, true, 1.0f / 60.0f, false);
    two.yaw = yaw;
    two.playedAimPitch = pitch;
    two.playedAimWeight = weight;
    scene.UpdateWorldTransforms();
    impl.AimRemoteArm(two);
    scene.UpdateWorldTransforms();
    return two;
  }
};

TEST(NetRemotePose, TheRightHandReachesAlongTheAimFromTheShoulder) {
  struct Case {
    float yaw, pitch;
  };
  const Case cases[] = {{0, 0}, {90, 30}, {-135, -45}, {200, 60}, {45, 89}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "yaw " << c.yaw << " pitch " << c.pitch);
    AimingLevel level;
    Impl::Remote& two = level.Aim({3, 0, -2}, c.yaw, c.pitch, 1.0f);
    const glm::vec3 shoulder = WorldAt(level.scene, two.rightArm), hand = WorldAt(level.scene, two.rightHand);
    const glm::vec3 aim = AimDirection(c.yaw, c.pitch);
    EXPECT_LT(OffRay(hand, shoulder, aim), 0.05f);
    EXPECT_GT(glm::dot(hand - shoulder, aim), 0.45f) << "the arm stretched out toward the target";
  }
}

TEST(NetRemotePose, ALightAimBendsTheArmPartWayAndNoAimLeavesIt) {
  AimingLevel rest, light, none;
  const Impl::Remote& r = rest.Aim({0, 0, 0}, 90, 30, 0.0f);
  const Impl::Remote& l = light.Aim({0, 0, 0}, 90, 30, 0.5f);
  const Impl::Remote& n = none.Aim({0, 0, 0}, 90, 30, 0.01f);
  const glm::vec3 restHand = WorldAt(rest.scene, r.rightHand);
  const glm::vec3 lightHand = WorldAt(light.scene, l.rightHand);
  EXPECT_GT(glm::length(lightHand - restHand), 0.1f) << "half the weight still moves the hand";
  EXPECT_GT(OffRay(lightHand, WorldAt(light.scene, l.rightArm), AimDirection(90, 30)), 0.05f) << "but not onto the ray";
  EXPECT_LT(glm::length(WorldAt(none.scene, n.rightHand) - restHand), 1e-5f) << "0.01 is no aim";
}

TEST(NetRemotePose, WhatTheHandVisiblyHoldsPointsAlongTheAim) {
  AimingLevel level;
  Impl::Remote& two = level.impl.GetOrAddRemote(2);
  Registry& registry = level.scene.registry;
  const Entity hidden = level.scene.CreateEntity("Holster");
  registry.Emplace<Parent>(hidden, Parent{two.rightHand});
  registry.Emplace<MeshRenderer>(hidden).visible = false;
  Transform turned;
  turned.rotation = glm::angleAxis(glm::radians(50.0f), glm::vec3(0, 1, 0));
  const Entity gun = level.scene.CreateEntity("Gun", turned);
  registry.Emplace<Parent>(gun, Parent{two.rightHand});
  registry.Emplace<MeshRenderer>(gun);
  level.Aim({0, 0, 0}, -60, 20, 1.0f);
  const glm::vec3 along = RotationOf(registry.Get<WorldTransform>(gun).world) * glm::vec3(1, 0, 0);
  EXPECT_GT(glm::dot(along, AimDirection(-60, 20)), 0.999f) << "the visible child, not the hidden one";
}

// A car 5 m along +X, turned, with its seat and the two marks for a seated rider's hands within
// reach of the model's arms.
struct SeatLevel : AimingLevel {
  SeatLevel() {
    Transform placed;
    placed.position = glm::vec3(5, 0, 0);
    placed.rotation = glm::angleAxis(glm::radians(30.0f), glm::vec3(0, 1, 0));
    car = scene.CreateEntity("Car", placed);
    scene.registry.Emplace<Vehicle>(car);
    Mark("Seat", {0, 1.2f, 0});
    hands = {Mark("Hand.L", {-0.25f, 0.65f, -0.1f}), Mark("Hand.R", {0.25f, 0.65f, -0.1f})};
    crate = scene.CreateEntity("Crate");
    impl.replicated[9] = car;
    impl.replicated[10] = crate;
    scene.UpdateWorldTransforms();
  }
  // One frame of player 2 as the network's update runs it: placed at its played state, then seated.
  void Frame(Impl::Remote& two, uint32_t seat) {
    impl.AnimateRemote(two, played, 0.0f, 0.0f, true, 1.0f / 60.0f, false);
    two.playedSeat = seat;
    scene.UpdateWorldTransforms();
    impl.SeatAvatar(two);
    scene.UpdateWorldTransforms();
  }
  Entity Mark(const std::string& name, glm::vec3 at) {
    Transform t;
    t.position = at;
    const Entity e = scene.CreateEntity(name, t);
    scene.registry.Emplace<Parent>(e, Parent{car});
    return e;
  }
  const Transform& Root(const Impl::Remote& two) { return scene.registry.Get<Transform>(two.root); }
  Entity car = NullEntity, crate = NullEntity;
  std::array<Entity, 2> hands{};
  glm::vec3 played{-4, 0, 3};
};

TEST(NetRemotePose, ASeatedRemoteSitsWhereTheSeatPutsItWithItsHandsOnTheVehicleUntilItGetsOut) {
  SeatLevel level;
  Impl::Remote& two = level.impl.GetOrAddRemote(2);
  const Entity collider = two.collider;
  ASSERT_TRUE(level.physics.HasBody(collider));

  for (int frame = 0; frame < 5; ++frame) level.Frame(two, 9);
  glm::vec3 seatAt;
  glm::quat seatTurn;
  level.scene.SeatPose(level.car, 1.65f, seatAt, seatTurn);
  EXPECT_LT(glm::length(level.Root(two).position - seatAt), 1e-4f);
  EXPECT_GT(std::fabs(glm::dot(level.Root(two).rotation, seatTurn)), 0.9999f);
  EXPECT_FALSE(level.physics.HasBody(collider)) << "a seated body leaves the physics world";
  for (size_t side = 0; side < 2; ++side)
    EXPECT_LT(glm::length(WorldAt(level.scene, two.rig.arms[side][2]) - WorldAt(level.scene, level.hands[side])), 0.02f)
        << "the hands on their marks";

  // Marks out of reach pull the body toward them, as much as a frame allows.
  for (Entity hand : level.hands) level.scene.registry.Get<Transform>(hand).position.z -= 0.6f;
  level.Frame(two, 9);
  const glm::vec3 pulled = level.Root(two).position - seatAt;
  EXPECT_GT(glm::length(pulled), 0.05f);
  EXPECT_LE(glm::length(pulled), 0.35f + 1e-4f);
  EXPECT_GT(glm::dot(pulled, WorldAt(level.scene, level.hands[0]) - seatAt), 0.0f) << "toward the marks";

  level.Frame(two, 0);
  EXPECT_TRUE(level.physics.HasBody(collider)) << "out of the car, the capsule collides again";
  EXPECT_EQ(level.Root(two).position, level.played) << "and the body stands where its player is";

  level.Frame(two, 10);
  EXPECT_TRUE(level.physics.HasBody(collider)) << "a crate is no seat";
  EXPECT_EQ(level.Root(two).position, level.played);
  level.Frame(two, 77);
  EXPECT_EQ(level.Root(two).position, level.played) << "an id naming nothing";
  EXPECT_FALSE(two.seated);
}

}  // namespace
}  // namespace qs::test
