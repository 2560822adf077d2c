// Skinned figures for the ragdoll tests, built straight into a scene: an armature entity with the
// bones below it (each with its rest pose), a skinned mesh entity beside them, and optionally the
// armature's qs_ragdoll text. Plus the physics level and the ragdoll system that run them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json.hpp>

#include "anim/AnimComponents.h"
#include "physics/RagdollInstance.h"
#include "physics/Ragdolls.h"
#include "physics/SoftBodyComponents.h"
#include "physics_fixture.h"
#include "scene/SceneComponents.h"

namespace qs::test {

struct BoneSpec {
  std::string name;
  std::string parent;  // empty: under the armature
  glm::vec3 offset;    // from the parent
};

struct Figure {
  Entity armature = NullEntity;
  Entity mesh = NullEntity;
  std::map<std::string, Entity> bones;
  Entity operator[](const std::string& name) const { return bones.at(name); }
};

// A character facing -Z (its left side at -X): hips at 1 m, spine, chest, neck and head up to 1.6 m, legs with feet and
// toes, arms out to the sides with a finger on the left hand.
inline std::vector<BoneSpec> HumanoidBones() {
  std::vector<BoneSpec> bones = {{"Hips", "", {0, 1.0f, 0}},     {"Spine", "Hips", {0, 0.15f, 0}},
                                 {"Chest", "Spine", {0, 0.15f, 0}}, {"Neck", "Chest", {0, 0.15f, 0}},
                                 {"Head", "Neck", {0, 0.15f, 0}}};
  for (const char* side : {"L", "R"}) {
    const float s = side[0] == 'L' ? -1.0f : 1.0f;
    const std::string x = std::string(".") + side;
    bones.push_back({"thigh" + x, "Hips", {0.1f * s, -0.05f, 0}});
    bones.push_back({"shin" + x, "thigh" + x, {0, -0.45f, 0}});
    bones.push_back({"foot" + x, "shin" + x, {0, -0.42f, 0}});
    bones.push_back({"toe" + x, "foot" + x, {0, -0.05f, 0.12f}});
    bones.push_back({"upper_arm" + x, "Chest", {0.18f * s, 0.1f, 0}});
    bones.push_back({"forearm" + x, "upper_arm" + x, {0.28f * s, 0, 0}});
    bones.push_back({"hand" + x, "forearm" + x, {0.25f * s, 0, 0}});
  }
  bones.push_back({"index1.L", "hand.L", {-0.08f, 0, 0}});
  return bones;
}

inline Figure AddFigure(Scene& scene, const std::vector<BoneSpec>& bones, const std::string& ragdoll = "",
                        glm::vec3 position = glm::vec3(0.0f), float scale = 1.0f, const std::string& name = "Figure") {
  Registry& reg = scene.registry;
  Figure f;
  Transform root;
  root.position = position;
  root.scale = glm::vec3(scale);
  f.armature = scene.CreateEntity(name, root);
  if (!ragdoll.empty()) reg.Emplace<RagdollRig>(f.armature).json = ragdoll;
  std::vector<Entity> joints;
  for (const BoneSpec& bone : bones) {
    Transform t;
    t.position = bone.offset;
    const Entity e = scene.CreateEntity(bone.name, t);
    reg.Emplace<Parent>(e, Parent{bone.parent.empty() ? f.armature : f.bones.at(bone.parent)});
    reg.Emplace<RestPose>(e, RestPose{t.position, t.rotation, t.scale});
    f.bones[bone.name] = e;
    joints.push_back(e);
  }
  f.mesh = scene.CreateEntity(name + "Body");
  reg.Emplace<Parent>(f.mesh, Parent{f.armature});
  reg.Emplace<Skin>(f.mesh).joints = joints;
  scene.UpdateWorldTransforms();
  return f;
}

// Two capsules standing on each other, the lower one the root; "parts" overrides per part.
inline std::string TwoPartRagdoll(const std::string& lower = "{}", const std::string& upper = "{}", float mass = 70) {
  nlohmann::json a = {{"bone", "Hips"}, {"a", {0, 1.0, 0}}, {"b", {0, 1.3, 0}}, {"radius", 0.1}};
  nlohmann::json b = {{"bone", "Spine"}, {"parent", "Hips"}, {"a", {0, 1.3, 0}}, {"b", {0, 1.6, 0}}, {"radius", 0.1}};
  a.update(nlohmann::json::parse(lower));
  b.update(nlohmann::json::parse(upper));
  return nlohmann::json{{"parts", {a, b}}, {"mass", mass}}.dump();
}

// The physics level with a floor, the ragdoll system attached, and frames that run both in the
// application's order.
struct RagdollLevel : PhysicsLevel {
  Ragdolls ragdolls;  // after the world: goes first

  RagdollLevel() {
    ragdolls.Attach(world);
    AddFloor();
  }
  void Build() {
    world.Build(scene);
    scene.UpdateWorldTransforms();
  }
  void Frame(float dt = 1.0f / 60.0f) {
    ragdolls.ResetBonesToRest(scene);
    scene.UpdateWorldTransforms();
    world.Step(dt, scene, input);
    if (ragdolls.Update(scene, world, dt)) scene.UpdateWorldTransforms();
  }
  void Frames(int n, float dt = 1.0f / 60.0f) {
    for (int i = 0; i < n; ++i) Frame(dt);
  }
  Ragdolls::Instance* Instance(Entity e) { return ragdolls.Internals().Find(e); }
  btRigidBody* Body(Entity e, size_t part) {
    Ragdolls::Instance* r = Instance(e);
    if (!r || !r->ragdoll) return nullptr;
    return world.Internals().ids.Body(r->ragdoll->bodies.at(part));
  }
  glm::vec3 WorldPosition(Entity e) { return glm::vec3(scene.WorldMatrix(e)[3]); }
};

}  // namespace qs::test
