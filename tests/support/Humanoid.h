// A skinned humanoid for animation tests, written into a LevelBuilder level: a root node with the
// feet at its origin, facing -Z, bones named as the usual rigging tools name them (Hips, Spine,
// Spine1, Neck, Head, LeftShoulder, LeftArm, LeftForeArm, LeftHand with LeftHandIndex1..3 and
// LeftHandThumb1..3, LeftUpLeg, LeftLeg, LeftFoot, LeftToeBase, and the Right ones), a skinned
// mesh (a small box around every bone) with true inverse bind matrices, and named swing clips.
//
//   qs::test::LevelBuilder level;
//   qs::test::Humanoid h = qs::test::AddHumanoid(level, {.name = "Hero", .clips = {qs::test::WaveClip()}});
#pragma once

#include <map>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "support/LevelBuilder.h"

namespace qs::test {

// A clip that swings bones about an axis (in each bone's parent space) from the rest pose to
// `degrees` and back, over `duration` seconds in `keys` evenly spaced linear keys.
struct SwingClip {
  std::string name;
  std::vector<std::string> bones;  // empty: every bone
  glm::vec3 axis{1.0f, 0.0f, 0.0f};
  float degrees = 30.0f;
  float duration = 1.0f;
  int keys = 31;
};

struct HumanoidSpec {
  std::string name = "Humanoid";  // the root node
  glm::vec3 position{0.0f};
  std::string extras;  // of the root node, JSON text
  std::vector<SwingClip> clips;
  bool mesh = true;
};

struct Humanoid {
  int root = -1;
  int mesh_node = -1;
  int skin = -1;
  std::map<std::string, int> bones;  // glTF node index by bone name
  std::vector<int> animations;       // in the order of the spec's clips
};

// The bone names, parents before children.
const std::vector<std::string>& HumanoidBoneNames();

Humanoid AddHumanoid(LevelBuilder& level, const HumanoidSpec& spec);

// "wave": the left arm swings up by 90 degrees (the hand rises about half a metre) and back.
SwingClip WaveClip(float duration = 1.0f);
// "bow": the spine bends forward by 40 degrees and back.
SwingClip BowClip(float duration = 1.0f);
// "nod": the head tips forward by 25 degrees and back.
SwingClip NodClip(float duration = 1.0f);

}  // namespace qs::test
