// Small hand-made scenes and clips for the animation tests: a node chain with rest poses and clips
// written key by key, so each test shows the keys it depends on.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "anim/AnimComponents.h"
#include "anim/AnimationOptions.h"
#include "scene/Scene.h"

namespace qs::test {

inline AnimationChannel Channel(Entity target, int32_t path, std::vector<float> times, std::vector<glm::vec4> values,
                                bool step = false) {
  AnimationChannel c;
  c.target = target;
  c.path = path;
  c.step = step;
  c.times = std::move(times);
  c.values = std::move(values);
  return c;
}

// A translation channel moving x from `from` to `to` over `duration` (y 0, z 0).
inline AnimationChannel SlideX(Entity target, float from, float to, float duration = 1.0f) {
  return Channel(target, 0, {0.0f, duration}, {glm::vec4(from, 0, 0, 0), glm::vec4(to, 0, 0, 0)});
}

inline glm::vec4 Quat(const glm::quat& q) { return glm::vec4(q.x, q.y, q.z, q.w); }

// Appends a clip; its duration is the largest last key time and its root channel the first
// translation channel, as the importer gives them for a single animated node.
inline int32_t AddClip(Scene& scene, const std::string& name, std::vector<AnimationChannel> channels,
                       std::vector<AnimationEvent> events = {}) {
  AnimationClip clip;
  clip.name = name;
  for (const AnimationChannel& c : channels)
    if (!c.times.empty()) clip.duration = std::max(clip.duration, c.times.back());
  clip.channels = std::move(channels);
  for (size_t c = 0; c < clip.channels.size(); ++c)
    if (clip.channels[c].path == 0 && clip.root_channel < 0) clip.root_channel = int32_t(c);
  clip.events = std::move(events);
  scene.clips.push_back(std::move(clip));
  return int32_t(scene.clips.size() - 1);
}

inline PlayOptions Looping(float fade = 0.0f, float speed = 1.0f) {
  PlayOptions o;
  o.loop = true;
  o.fade = fade;
  o.speed = speed;
  return o;
}

inline PlayOptions Once(float fade = 0.0f) {
  PlayOptions o;
  o.fade = fade;
  return o;
}

// A rig: "Rig" (root) -> "Bone" -> "Tip", each with a Transform; Bone and Tip carry RestPoses.
struct Rig {
  Entity root = NullEntity;
  Entity bone = NullEntity;
  Entity tip = NullEntity;
};

inline Entity AddChild(Scene& scene, const std::string& name, Entity parent, const Transform& t = {}) {
  const Entity e = scene.CreateEntity(name, t);
  if (parent != NullEntity) scene.registry.Emplace<Parent>(e, parent);
  return e;
}

inline Rig MakeRig(Scene& scene, glm::vec3 boneRest = {10.0f, 0.0f, 0.0f}) {
  Rig rig;
  rig.root = scene.CreateEntity("Rig");
  Transform rest;
  rest.position = boneRest;
  rig.bone = AddChild(scene, "Bone", rig.root, rest);
  scene.registry.Emplace<RestPose>(rig.bone, RestPose{rest.position, rest.rotation, rest.scale});
  rig.tip = AddChild(scene, "Tip", rig.bone);
  scene.registry.Emplace<RestPose>(rig.tip, RestPose{});
  return rig;
}

inline const Transform& Local(const Scene& scene, Entity e) { return scene.registry.Get<Transform>(e); }

inline std::vector<std::string> EventNames(const Scene& scene) {
  std::vector<std::string> names;
  for (const AnimEvent& e : scene.anim_events) names.push_back(e.event_name);
  return names;
}

}  // namespace qs::test
