// Hands from a model: the model loaded once per hand under the hand entity, the other side's parts
// removed, the finger bones found by their names and their bending axes worked out (see VrHands.h).
#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

#include <glm/gtc/matrix_transform.hpp>

#include "app/core/Log.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "xr/VrHands.h"

namespace qs {

namespace {

std::string Lower(std::string text) {
  // The cast matters for names with non-ASCII bytes: where char is signed they are negative, and
  // passing such a value to tolower is undefined.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const std::string& NameOf(const Registry& registry, Entity e) {
  // A static empty string gives unnamed entities something that outlives the call, since the
  // result is a reference.
  static const std::string none;
  const NameComponent* name = registry.TryGet<NameComponent>(e);
  return name ? name->name : none;
}

bool StartsWithDef(const std::string& name) { return name.rfind("DEF", 0) == 0 || name.rfind("def", 0) == 0; }

}  // namespace

// Whole words are tried first, with \"left\" before \"right\", then single letters standing alone.
// \"LeftHandIndex1\" gives 0 and \"index_01_r\" gives 1, but \"HandL\" gives -1 because its letter
// belongs to a longer run.
int SideOfName(const std::string& name) {
  const std::string lower = Lower(name);
  if (lower.find("left") != std::string::npos) return 0;
  if (lower.find("right") != std::string::npos) return 1;
  int side = -1;
  for (size_t i = 0; i < lower.size();) {
    if (!std::isalnum(static_cast<unsigned char>(lower[i]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < lower.size() && std::isalnum(static_cast<unsigned char>(lower[end]))) ++end;
    // No early return here, so a later letter replaces an earlier one: \"l_arm_r\" ends as 1.
    if (end - i == 1 && (lower[i] == 'l' || lower[i] == 'r')) side = lower[i] == 'l' ? 0 : 1;
    i = end;
  }
  return side;
}

int FingerOfName(const std::string& name) {
  const std::string lower = Lower(name);
  // Checked before the finger words, since \"index_tip\" names a finger too but must not take one
  // of its three joints. The match is anywhere in the name, so \"bend_index\" is refused as well.
  for (const char* word : {"meta", "end", "tip", "nub"})
    if (lower.find(word) != std::string::npos) return -1;
  for (size_t i = 0; i < lower.size();) {
    if (!std::isdigit(static_cast<unsigned char>(lower[i]))) {
      ++i;
      continue;
    }
    bool zeros = true;
    for (; i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i])); ++i) zeros = zeros && lower[i] == '0';
    // One run of nothing but zeros refuses the name, wherever it stands: \"index_00_l\" gives -1,
    // while \"index_01_l\" and \"index_10_l\" pass.
    if (zeros) return -1;
  }
  static const std::pair<const char*, int> kWords[] = {{"thumb", 4}, {"index", 0}, {"middle", 1}, {"ring", 2},
                                                       {"pinky", 3}, {"little", 3}};
  for (const auto& [word, finger] : kWords)
    if (lower.find(word) != std::string::npos) return finger;
  return -1;
}

bool IsNotDeformBone(const std::string& name) { return !StartsWithDef(name); }

std::vector<std::pair<Entity, int>> CollectSubtree(Registry& registry, Entity root) {
  // Entities store only their parent, so the reverse map is built once in a single pass rather
  // than searching the registry for every node.
  std::unordered_map<Entity, std::vector<Entity>> children;
  registry.View<Parent>().Each([&](Entity e, const Parent& parent) { children[parent.parent].push_back(e); });
  std::vector<std::pair<Entity, int>> list{{root, 0}};
  // The list grows while it is walked, so it goes by index: an iterator would be invalidated by
  // emplace_back. Appending at the end also gives the order callers rely on, parents before their
  // children.
  for (size_t i = 0; i < list.size(); ++i) {
    const auto found = children.find(list[i].first);
    if (found == children.end()) continue;
    for (Entity child : found->second) list.emplace_back(child, list[i].second + 1);
  }
  return list;
}

void DestroySubtree(Registry& registry, Entity root) {
  if (!registry.Valid(root)) return;
  // The subtree is collected in full before the first entity is destroyed, because the search
  // needs the Parent components intact.
  for (const auto& [e, depth] : CollectSubtree(registry, root)) registry.Destroy(e);
}

std::string ChooseVrHandsSource(const std::string& choice, const std::string& levelModel,
                                const std::string& modelFile) {
  // The empty result makes BuildVrHandsFromBody remove the model hands, whereas an empty choice
  // means no preference and falls through to the level's model and then the file.
  if (choice == "gloves") return {};
  if (!choice.empty()) return choice;
  if (!levelModel.empty()) return levelModel;
  return modelFile;
}

namespace {

// The depth below the model's root orders a finger's bones from the palm outward.
struct FingerEntry {
  int depth;
  Entity entity;
};

// Fills the model's joints, rest rotations and curl axes of one finger; returns the bones used.
int FindFingerJoints(Scene& scene, VrHandModel& model, int finger, std::vector<FingerEntry> list,
                     const glm::mat4& inv, float u) {
  Registry& registry = scene.registry;
  // One bone with the deform prefix is enough to drop those without it from this finger. Otherwise
  // helper bones of the same finger name could take up the three joint places.
  const bool rigify = std::any_of(list.begin(), list.end(),
                                  [&](const FingerEntry& e) { return StartsWithDef(NameOf(registry, e.entity)); });
  if (rigify)
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const FingerEntry& e) { return IsNotDeformBone(NameOf(registry, e.entity)); }),
               list.end());
  // Depth alone decides the order, and the stable sort keeps bones of equal depth as
  // CollectSubtree listed them.
  std::stable_sort(list.begin(), list.end(), [](const FingerEntry& a, const FingerEntry& b) { return a.depth < b.depth; });
  // Extra bones are cut from the fingertip end. A finger with fewer than three leaves its other
  // joints null, and PoseModelHand skips those.
  if (list.size() > 3) list.resize(3);

  const glm::vec3 reference = finger == kThumb ? glm::vec3(-0.25f * u, 0.0f, 0.97f) : glm::vec3(0.0f, 0.0f, 1.0f);
  std::vector<glm::mat4> local(list.size());
  // Relative to the model's root, so positions and directions can be compared in the hand frame
  // wherever the root stands in the world.
  for (size_t k = 0; k < list.size(); ++k) local[k] = inv * scene.WorldMatrix(list[k].entity);
  glm::vec3 previous(0.0f, 1.0f, 0.0f);
  for (size_t k = 0; k < list.size(); ++k) {
    glm::vec3 d;
    // A bone points at the next one. The last has no successor and repeats the direction before
    // it, while a lone bone falls back on its own Y axis.
    if (k + 1 < list.size()) d = glm::vec3(local[k + 1][3]) - glm::vec3(local[k][3]);
    else if (list.size() == 1) d = glm::vec3(local[k][1]);
    else d = previous;
    // Two bones at the same spot give a zero vector, which normalize would turn into NaN.
    if (glm::length(d) < 1e-6f) d = glm::vec3(0.0f, 1.0f, 0.0f);
    d = glm::normalize(d);
    previous = d;
    const glm::vec3 perp = reference - d * glm::dot(d, reference);
    glm::vec3 axis = glm::cross(perp, d);
    axis = glm::length(axis) < 1e-6f ? glm::vec3(1.0f, 0.0f, 0.0f) : glm::normalize(axis);

    const Entity e = list[k].entity;
    const int slot = finger * 3 + static_cast<int>(k);
    model.joints[finger][k] = e;
    // Read at load time, before any posing: PoseModelHand bends from this rotation every frame.
    if (const Transform* t = registry.TryGet<Transform>(e)) model.rest[slot] = t->rotation;
    const glm::quat r = RotationOf(local[k]);
    // The axis was found in the hand frame; the inverse rotation carries it into the bone's own,
    // where PoseModelHand applies it.
    model.axes[slot] = glm::normalize(glm::inverse(r) * axis);
  }
  return static_cast<int>(list.size());
}

}  // namespace

void BuildVrHandsFromBody(VrHands& hands, Scene& scene, const std::string& source) {
  // Called every frame, so an unchanged source must cost nothing. The source is recorded before
  // loading, which means a file that fails is not tried again until the source changes or a level
  // start clears the state.
  if (hands.built && source == hands.last_source) return;
  hands.built = true;
  hands.last_source = source;
  Registry& registry = scene.registry;
  for (VrHandModel& model : hands.models) {
    if (model.root != NullEntity && registry.Valid(model.root)) DestroySubtree(registry, model.root);
    model = VrHandModel();
  }
  // The old models are already gone by now, so an empty source is how a switch back to the gloves
  // takes effect.
  if (source.empty() || !registry.Valid(hands.hands[0]) || !registry.Valid(hands.hands[1])) return;

  static constexpr const char* kRootNames[2] = {"VR Hand Model Left", "VR Hand Model Right"};
  static constexpr const char* kSideNames[2] = {"left", "right"};
  for (int h = 0; h < 2; ++h) {
    const float u = h == 1 ? 1.0f : -1.0f;
    // Each hand loads its own copy of the file and strips the other side from it, so the two roots
    // can be posed independently.
    const Entity root = scene.CreateEntity(kRootNames[h], Transform{});
    if (scene.LoadGltf(source, root).empty()) {
      Log("warn ", "VR hands: couldn't read %s; the gloves stay", source.c_str());
      DestroySubtree(registry, root);
      hands.models[0] = VrHandModel();
      hands.models[1] = VrHandModel();
      return;
    }
    // The other side's parts go with everything under them; one pass, parents before children.
    bool found = false;
    // Parents come first in the list, so a part's parent is already marked when the part is
    // reached. With h = 0, \"hand.R\" goes and takes a child \"index_01\" with it, though that
    // name has no side.
    std::unordered_set<Entity> gone;
    for (const auto& [e, depth] : CollectSubtree(registry, root)) {
      if (depth == 0) continue;  // the root's own name says its side
      const Parent* parent = registry.TryGet<Parent>(e);
      const int side = SideOfName(NameOf(registry, e));
      if ((parent && gone.count(parent->parent)) || side == 1 - h) gone.insert(e);
      else if (side == h) found = true;
    }
    // Destroyed only after the walk, which still looks up names and parents. Parts that name no
    // side, such as a shared armature node, stay unless something above them goes.
    for (Entity e : gone) registry.Destroy(e);
    if (!found) {
      Log("warn ",
          "VR hands: %s has no %s hand (its parts' names say which: \"hand.L\", \"index_01_r\", "
          "\"LeftHandIndex1\"); its glove stays",
          source.c_str(), kSideNames[h]);
      DestroySubtree(registry, root);
      continue;
    }

    VrHandModel& model = hands.models[h];
    model.root = root;
    // The entities are newly loaded, so their world matrices have to be brought up to date before
    // the inverse and the joint measurements read them.
    scene.UpdateWorldTransforms();
    const glm::mat4 inv = glm::inverse(scene.WorldMatrix(root));
    glm::vec3 anchor(0.0f);
    std::vector<FingerEntry> fingers[kFingerCount];
    for (const auto& [e, depth] : CollectSubtree(registry, root)) {
      const std::string lower = Lower(NameOf(registry, e));
      // A part with \"grip\" in its name marks where the controller sits in the model, and it is
      // never taken for a finger bone. Without one the anchor stays at the root's origin.
      if (lower.size() >= 4 && lower.find("grip") != std::string::npos) {
        anchor = glm::vec3((inv * scene.WorldMatrix(e))[3]);
      } else if (const int f = FingerOfName(lower); f >= 0) {
        fingers[f].push_back({depth, e});
      }
      if (MeshRenderer* renderer = registry.TryGet<MeshRenderer>(e)) {
        renderer->cast_shadows = false;
        // Hidden until the next UpdateVrFingers, which knows whether the hand is tracked and shows
        // the parts through PoseModelHand.
        renderer->visible = false;
        model.parts.push_back(e);
      }
    }
    int count = 0;
    for (int f = 0; f < kFingerCount; ++f) count += FindFingerJoints(scene, model, f, fingers[f], inv, u);

    const glm::quat grip = GripRotation(u);
    registry.Patch<Transform>(root, [&](Transform& t) {
      t.rotation = grip;
      // Cancels the rotated anchor, so the model's grip point lands exactly on the hand entity's
      // origin.
      t.position = -(grip * anchor);
    });
    registry.EmplaceOrReplace<Parent>(root, Parent{hands.hands[h]});
    Log("info ", "VR hands: %s's %s hand, %d finger bones, %zu parts", source.c_str(), kSideNames[h], count,
        model.parts.size());
  }
  // The roots were turned and given their hand as parent after the last update, so the world
  // matrices are stale until this runs.
  scene.UpdateWorldTransforms();
}

}  // namespace qs
