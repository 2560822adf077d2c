// The test humanoid: a T-posed skeleton of about 1.7 m, a box of skinned vertices on every bone,
// and swing clips over its bones.
#include "support/Humanoid.h"

#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>

#include <glm/gtc/quaternion.hpp>

namespace qs::test {

namespace {

// One table of bones drives the whole figure: AddHumanoid turns it into nodes, AddSkinnedMesh into
// boxes and bind matrices, and AddSwing into animation channels. The table lists parents before
// children, so a parent's node and position exist when a child needs them. Nodes come first,
// because the mesh and the clips look up node indices in Humanoid::bones. The left and right limbs
// come from the same offsets with the sign of X turned.
struct BoneSpec {
  std::string name;
  std::string parent;  // empty: under the root node
  glm::vec3 offset;    // from the parent, metres; left is -X because the body faces -Z
};

void AddSide(std::vector<BoneSpec>& bones, const std::string& side, float s) {
  auto add = [&](const std::string& name, const std::string& parent, glm::vec3 offset) {
    // Spine1 and Hips are shared by both sides and keep their names; any other parent gets the
    // side's prefix, so Arm under Shoulder becomes LeftArm under LeftShoulder.
    bones.push_back({side + name, parent == "Spine1" || parent == "Hips" ? parent : side + parent, offset});
  };
  add("Shoulder", "Spine1", {0.08f * s, 0.15f, 0.0f});
  add("Arm", "Shoulder", {0.12f * s, 0.0f, 0.0f});
  add("ForeArm", "Arm", {0.28f * s, 0.0f, 0.0f});
  add("Hand", "ForeArm", {0.26f * s, 0.0f, 0.0f});
  add("HandIndex1", "Hand", {0.08f * s, 0.0f, -0.02f});
  add("HandIndex2", "HandIndex1", {0.03f * s, 0.0f, 0.0f});
  add("HandIndex3", "HandIndex2", {0.025f * s, 0.0f, 0.0f});
  add("HandThumb1", "Hand", {0.02f * s, 0.0f, -0.04f});
  add("HandThumb2", "HandThumb1", {0.02f * s, 0.0f, -0.02f});
  add("HandThumb3", "HandThumb2", {0.02f * s, 0.0f, -0.015f});
  add("UpLeg", "Hips", {0.1f * s, -0.05f, 0.0f});
  add("Leg", "UpLeg", {0.0f, -0.42f, 0.0f});
  add("Foot", "Leg", {0.0f, -0.42f, 0.0f});
  add("ToeBase", "Foot", {0.0f, -0.05f, -0.12f});
}

const std::vector<BoneSpec>& Bones() {
  static const std::vector<BoneSpec> bones = [] {
    std::vector<BoneSpec> all = {
        {"Hips", "", {0.0f, 0.95f, 0.0f}}, {"Spine", "Hips", {0.0f, 0.1f, 0.0f}},
        {"Spine1", "Spine", {0.0f, 0.15f, 0.0f}}, {"Neck", "Spine1", {0.0f, 0.2f, 0.0f}},
        {"Head", "Neck", {0.0f, 0.1f, 0.0f}},
    };
    AddSide(all, "Left", -1.0f);
    AddSide(all, "Right", 1.0f);
    return all;
  }();
  return bones;
}

// Every bone's bind position in the humanoid's own space (no bone is rotated at rest).
std::map<std::string, glm::vec3> BindPositions() {
  std::map<std::string, glm::vec3> at;
  // Summing offsets works because the parent's entry is already there. LeftFoot, for example, ends
  // at a height of 0.95 - 0.05 - 0.42 - 0.42 = 0.06 m.
  for (const BoneSpec& bone : Bones()) at[bone.name] = (bone.parent.empty() ? glm::vec3(0.0f) : at[bone.parent]) + bone.offset;
  return at;
}

void AddSkinnedMesh(LevelBuilder& level, const HumanoidSpec& spec, Humanoid& h) {
  const std::map<std::string, glm::vec3> bind = BindPositions();
  PrimitiveSpec body;
  std::vector<float> inverseBinds;
  std::vector<int> joints;
  for (size_t j = 0; j < Bones().size(); ++j) {
    const BoneSpec& bone = Bones()[j];
    const glm::vec3 at = bind.at(bone.name);
    const PrimitiveSpec box = CubePrimitive(0.03f);
    const uint32_t base = static_cast<uint32_t>(body.positions.size());
    for (size_t v = 0; v < box.positions.size(); ++v) {
      body.positions.push_back(box.positions[v] + at);
      body.normals.push_back(box.normals[v]);
      // All the weight goes to joint j, the bone's place in Bones(), which is also the order of
      // the skin's joints and matrices; the three must stay in step.
      body.joints.push_back(glm::u16vec4(uint16_t(j), 0, 0, 0));
      body.weights.push_back(glm::vec4(1.0f, 0.0f, 0.0f, 0.0f));
    }
    for (uint32_t index : box.indices) body.indices.push_back(base + index);
    // The matrix runs column by column, so the last four numbers are the translation. With no
    // rotation at rest, moving by -at is the full inverse: for Hips it is -0.95 in Y.
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -at.x, -at.y, -at.z, 1};
    inverseBinds.insert(inverseBinds.end(), m, m + 16);
    joints.push_back(h.bones.at(bone.name));
  }
  tinygltf::Skin skin;
  skin.name = spec.name + "Skin";
  skin.joints = joints;
  skin.skeleton = h.bones.at("Hips");
  skin.inverseBindMatrices = level.AddFloatAccessor(inverseBinds, 4);
  // AddFloatAccessor makes at most vectors of four, so the accessor starts as VEC4 and becomes
  // MAT4 here. The 33 bones give 528 floats, counted first as 132 vectors and now as 33 matrices.
  tinygltf::Accessor& matrices = level.Model().accessors[size_t(skin.inverseBindMatrices)];
  matrices.type = TINYGLTF_TYPE_MAT4;
  matrices.count = inverseBinds.size() / 16;
  level.Model().skins.push_back(skin);
  h.skin = static_cast<int>(level.Model().skins.size() - 1);
  const int mesh = level.AddMesh({body});
  h.mesh_node = level.AddNode({.name = spec.name + "Body", .mesh = mesh, .parent = h.root, .skin = h.skin});
}

int AddSwing(LevelBuilder& level, const Humanoid& h, const SwingClip& clip) {
  AnimationSpec animation{clip.name, {}};
  // At least two keys, because f is divided by keys - 1.
  const int keys = std::max(clip.keys, 2);
  const glm::vec3 axis = glm::normalize(clip.axis);
  for (const BoneSpec& bone : Bones()) {
    if (!clip.bones.empty() && std::find(clip.bones.begin(), clip.bones.end(), bone.name) == clip.bones.end()) continue;
    ChannelSpec channel{h.bones.at(bone.name), "rotation", "LINEAR", {}, {}};
    for (int k = 0; k < keys; ++k) {
      const float f = float(k) / float(keys - 1);
      // Half a sine wave goes from rest to the full angle and back; with 31 keys the peak falls on
      // key 15, where f is 0.5.
      const glm::quat q = glm::angleAxis(glm::radians(clip.degrees * std::sin(3.14159265f * f)), axis);
      channel.times.push_back(clip.duration * f);
      // glTF stores a quaternion with w last.
      channel.values.insert(channel.values.end(), {q.x, q.y, q.z, q.w});
    }
    animation.channels.push_back(std::move(channel));
  }
  return level.AddAnimation(animation);
}

}  // namespace

const std::vector<std::string>& HumanoidBoneNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const BoneSpec& bone : Bones()) all.push_back(bone.name);
    return all;
  }();
  return names;
}

Humanoid AddHumanoid(LevelBuilder& level, const HumanoidSpec& spec) {
  Humanoid h;
  h.root = level.AddNode({.name = spec.name, .translation = spec.position, .extras = spec.extras});
  for (const BoneSpec& bone : Bones()) {
    const int parent = bone.parent.empty() ? h.root : h.bones.at(bone.parent);
    h.bones[bone.name] = level.AddNode({.name = bone.name, .parent = parent, .translation = bone.offset});
  }
  if (spec.mesh) AddSkinnedMesh(level, spec, h);
  for (const SwingClip& clip : spec.clips) h.animations.push_back(AddSwing(level, h, clip));
  return h;
}

// The left arm points to -X, so a turn of -90 degrees about Z lifts it to +Y. In the two clips
// below, a negative turn about X tips +Y toward -Z, the front.
SwingClip WaveClip(float duration) { return {"wave", {"LeftArm"}, {0.0f, 0.0f, 1.0f}, -90.0f, duration, 31}; }
SwingClip BowClip(float duration) { return {"bow", {"Spine"}, {1.0f, 0.0f, 0.0f}, -40.0f, duration, 31}; }
SwingClip NodClip(float duration) { return {"nod", {"Head"}, {1.0f, 0.0f, 0.0f}, -25.0f, duration, 31}; }

}  // namespace qs::test
