// Bone classification by name, the humanoid rig settled by the hierarchy, and the avatar rig by
// exact names. Walks up the hierarchy stop after a fixed number of links, so a damaged tree (a
// cycle) cannot hang a frame.
#include "anim/HumanoidRig.h"

#include <algorithm>
#include <unordered_set>

#include "anim/AnimComponents.h"
#include "anim/AnimationInternal.h"
#include "scene/Scene.h"

namespace qs {

namespace {

// Giving rfind a start position of 0 lets it match only at the front, so the rest of the string is
// not scanned.
bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool EndsWith(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}
bool Contains(const std::string& s, const char* k) { return s.find(k) != std::string::npos; }

// Texts here are lower case, because ClassifyBone lowers the name before comparing; side uses -1
// for left and 1 for right.
struct SideAffix {
  const char* text;
  int32_t side;
};

// Each prefix gets one try, in this order, and a match does not end the loop: "def-b_spine" loses
// both "def-" and "b_" and becomes "spine".
const char* const kToolPrefixes[] = {"def-", "def_", "org-", "bip01 ", "bip001 ", "b_", "j_"};
const SideAffix kSidePrefixes[] = {{"left", -1}, {"right", 1}, {"l_", -1}, {"r_", 1}, {"l ", -1}, {"r ", 1}};
const SideAffix kSideSuffixes[] = {{".l", -1}, {".r", 1},     {"_l", -1}, {"_r", 1},
                                   {"left", -1}, {"right", 1}, {" l", -1}, {" r", 1}};
// Matched anywhere in the name and tested before the kinds, so these words win: "lefthandthumb1"
// is left as "handthumb1", which contains "hand" but is rejected for "thumb".
const char* const kExcluded[] = {"end",   "twist", "roll",   "pole",   "front",  "top", "thumb", "index", "middle",
                                 "ring",  "pinky", "finger", "eye",    "jaw",    "tongue", "teeth", "brow"};

struct KindTest {
  const char* text;
  bool exact;  // "is" rather than "contains"
  BoneKind kind;
};

// The first match wins, so order matters. Short words that turn up inside others are exact: "leg"
// alone is a shin while "upleg" is a thigh, and "arm" alone is an upper arm while "armature"
// matches nothing.
const KindTest kKindTests[] = {
    {"toe", false, BoneKind::Toe},          {"foot", false, BoneKind::Foot},
    {"ankle", false, BoneKind::Foot},       {"upleg", false, BoneKind::Thigh},
    {"thigh", false, BoneKind::Thigh},      {"upperleg", false, BoneKind::Thigh},
    {"upper_leg", false, BoneKind::Thigh},  {"shin", false, BoneKind::Shin},
    {"calf", false, BoneKind::Shin},        {"lowerleg", false, BoneKind::Shin},
    {"lower_leg", false, BoneKind::Shin},   {"knee", false, BoneKind::Shin},
    {"leg", true, BoneKind::Shin},          {"forearm", false, BoneKind::Forearm},
    {"lowerarm", false, BoneKind::Forearm}, {"lower_arm", false, BoneKind::Forearm},
    {"elbow", false, BoneKind::Forearm},    {"upperarm", false, BoneKind::UpperArm},
    {"upper_arm", false, BoneKind::UpperArm}, {"arm", true, BoneKind::UpperArm},
    {"hand", false, BoneKind::Hand},        {"wrist", false, BoneKind::Hand},
    {"clavicle", false, BoneKind::Shoulder}, {"shoulder", false, BoneKind::Shoulder},
    {"collar", false, BoneKind::Shoulder},  {"neck", false, BoneKind::Neck},
    {"head", false, BoneKind::Head},        {"spine", false, BoneKind::Spine},
    {"chest", false, BoneKind::Spine},      {"torso", false, BoneKind::Spine},
    {"abdomen", false, BoneKind::Spine},    {"belly", false, BoneKind::Spine},
    {"hips", false, BoneKind::Hips},        {"pelvis", false, BoneKind::Hips},
    {"hip", true, BoneKind::Hips},          {"root", true, BoneKind::Hips},
};

// Number of live-parent steps to the top of the entity's tree.
int Depth(const Scene& scene, Entity e) {
  // A top entity has depth 0. In a cycle the count stops at the cap, so the result is still usable
  // for comparison.
  int depth = 0;
  for (Entity p = scene.ParentOf(e); p != NullEntity && depth < anim::kMaxChainEntities; p = scene.ParentOf(p)) ++depth;
  return depth;
}

// a is a strict ancestor of e.
bool HasAncestor(const Scene& scene, Entity e, Entity a) {
  // The walk starts at the parent, which is what keeps an entity from counting as its own ancestor
  // in a sound tree.
  int links = 0;
  for (Entity p = scene.ParentOf(e); p != NullEntity && links < anim::kMaxChainEntities; p = scene.ParentOf(p), ++links)
    if (p == a) return true;
  return false;
}

struct Classified {
  Entity entity;
  BoneKind kind;
  int32_t side;
};

// Holds the joints with their kinds worked out once, in the order given, and answers each query by
// a linear pass over them. It keeps a reference to the scene, so the scene must outlive it.
class RigSearch {
 public:
  RigSearch(const Scene& scene, std::vector<Classified> joints) : m_scene(scene), m_joints(std::move(joints)) {}

  // The shallowest joint of that kind and side (0: any) below `below` (null: anywhere); list order on a tie.
  Entity Best(BoneKind kind, int32_t side, Entity below) const {
    Entity best = NullEntity;
    int bestDepth = 0;
    // Side 0 in the query accepts a joint of either side or none. The strict depth comparison
    // keeps the earlier joint on a tie. If "root" at depth 0 and "hips" at depth 1 are both
    // joints, both classify as Hips and "root" is taken.
    for (const Classified& j : m_joints) {
      if (j.kind != kind || (side != 0 && j.side != side)) continue;
      if (below != NullEntity && !HasAncestor(m_scene, j.entity, below)) continue;
      const int depth = Depth(m_scene, j.entity);
      if (best == NullEntity || depth < bestDepth) {
        best = j.entity;
        bestDepth = depth;
      }
    }
    return best;
  }

  // The first classified child of p, else its first child among the joints.
  Entity ChildOf(Entity p) const {
    // A child with a recognised name ends the search at once; an unrecognised one is only
    // remembered in case no better child follows. p must not be null, since joints without a
    // parent would then match.
    Entity any = NullEntity;
    for (const Classified& j : m_joints) {
      if (m_scene.ParentOf(j.entity) != p) continue;
      if (j.kind != BoneKind::None) return j.entity;
      if (any == NullEntity) any = j.entity;
    }
    return any;
  }

  // The fallback ignores the kind and side asked for, so a chain with meaningless names still
  // resolves: below "thigh.l", a sole child "bone_7" serves as the shin. Callers check that below
  // is not null first.
  Entity BestOrChild(BoneKind kind, int32_t side, Entity below) const {
    const Entity best = Best(kind, side, below);
    return best != NullEntity ? best : ChildOf(below);
  }

  // The last joint whose parent is not itself a joint.
  Entity LastTopJoint() const {
    // All joints go into the set before any is tested, because a parent may be listed after its
    // child. A parent outside the list makes its child a top joint. The result is null for an
    // empty list.
    std::unordered_set<Entity> set;
    for (const Classified& j : m_joints) set.insert(j.entity);
    Entity top = NullEntity;
    for (const Classified& j : m_joints)
      if (set.count(m_scene.ParentOf(j.entity)) == 0) top = j.entity;
    return top;
  }

 private:
  const Scene& m_scene;
  std::vector<Classified> m_joints;
};

// The entities whose Parent is e, in the Parent storage's order.
void AppendChildren(const Scene& scene, Entity e, std::vector<Entity>& out) {
  // Every call scans all Parent links in the scene, so the cost grows with the scene and not with
  // the number of children.
  const Storage<Parent>* parents = scene.registry.FindStorage<Parent>();
  if (!parents) return;
  const std::vector<Entity>& entities = parents->Entities();
  for (size_t i = 0; i < entities.size(); ++i)
    if (parents->Get(entities[i]).parent == e) out.push_back(entities[i]);
}

Entity FirstChild(const Scene& scene, Entity e) {
  std::vector<Entity> children;
  AppendChildren(scene, e, children);
  return children.empty() ? NullEntity : children.front();
}

const std::string& NameOf(const Scene& scene, Entity e) {
  // Static, so the reference returned for an entity without a name stays valid after the call.
  static const std::string kEmpty;
  const NameComponent* name = scene.registry.TryGet<NameComponent>(e);
  return name ? name->name : kEmpty;
}

}  // namespace

// Strips the name in stages, then matches what is left. "mixamorig:LeftUpLeg" is lowered, cut to
// "leftupleg", then to "upleg" with side -1: a left thigh. "DEF-upper_arm.R" loses "def-" and then
// ".r", leaving "upper_arm" with side 1. The side can be set even when the kind is None, as for
// "LeftThumb".
BoneKind ClassifyBone(const std::string& name, int32_t& side) {
  side = 0;
  std::string s = name;
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  // The namespace goes first because the prefixes below match only at the very start of the name.
  // The last colon counts, so nested namespaces are dropped together.
  if (const size_t colon = s.rfind(':'); colon != std::string::npos) s = s.substr(colon + 1);
  for (const char* prefix : kToolPrefixes)
    if (StartsWith(s, prefix)) s.erase(0, std::char_traits<char>::length(prefix));
  for (const SideAffix& p : kSidePrefixes) {
    const size_t n = std::char_traits<char>::length(p.text);
    // The name must be longer than the affix, so a bone called just "left" keeps its text and gets
    // no side.
    if (s.size() > n && StartsWith(s, p.text)) {
      s.erase(0, n);
      side = p.side;
      break;
    }
  }
  // Suffixes are tried only when no prefix gave a side; in "l_hand_r" the prefix decides and the
  // bone is left.
  if (side == 0) {
    for (const SideAffix& p : kSideSuffixes) {
      const std::string suffix = p.text;
      if (s.size() > suffix.size() && EndsWith(s, suffix)) {
        s.erase(s.size() - suffix.size());
        side = p.side;
        break;
      }
    }
  }
  for (const char* word : kExcluded)
    if (Contains(s, word)) return BoneKind::None;
  for (const KindTest& test : kKindTests)
    if (test.exact ? s == test.text : Contains(s, test.text)) return test.kind;
  return BoneKind::None;
}

// The rig is reset first and filled as parts are found, so a false return can leave it partly
// filled; callers must go by the return value.
bool BuildHumanoidRig(const Scene& scene, const std::vector<Entity>& joints, HumanoidRig& rig) {
  rig = HumanoidRig{};
  std::vector<Classified> classified;
  classified.reserve(joints.size());
  for (Entity j : joints) {
    if (!scene.registry.Valid(j)) return false;
    int32_t side = 0;
    const BoneKind kind = ClassifyBone(NameOf(scene, j), side);
    classified.push_back({j, kind, side});
  }
  const RigSearch search(scene, std::move(classified));

  rig.hips = search.Best(BoneKind::Hips, 0, NullEntity);
  // With no bone named as hips, the last joint without a joint parent stands in.
  if (rig.hips == NullEntity) rig.hips = search.LastTopJoint();
  if (rig.hips == NullEntity) return false;
  rig.head = search.Best(BoneKind::Head, 0, rig.hips);
  if (rig.head == NullEntity) return false;

  // The walk follows the scene's parents and not the joint list, so an entity between head and
  // hips enters the chain even if the skin does not use it. Best already found the hips above the
  // head within the same link limit, so the walk ends there.
  int links = 0;
  for (Entity p = scene.ParentOf(rig.head); p != NullEntity && p != rig.hips && links < anim::kMaxChainEntities;
       p = scene.ParentOf(p), ++links)
    rig.spine_chain.push_back(p);
  std::reverse(rig.spine_chain.begin(), rig.spine_chain.end());
  if (rig.spine_chain.empty()) return false;
  // The chain now runs from hips to head, so overwriting on each match leaves the neck closest to
  // the head. Names are classified again because the chain may hold entities that are not joints.
  for (Entity e : rig.spine_chain) {
    int32_t side = 0;
    if (ClassifyBone(NameOf(scene, e), side) == BoneKind::Neck) rig.neck = e;
  }

  for (int i = 0; i < 2; ++i) {
    const int32_t side = i == 0 ? -1 : 1;
    std::array<Entity, 4>& leg = rig.legs[size_t(i)];
    // Thigh, shin and foot are required, and each is searched for below the one before it, so a
    // joint from another limb cannot slip in. The toe may stay null.
    leg[0] = search.Best(BoneKind::Thigh, side, rig.hips);
    if (leg[0] == NullEntity) return false;
    leg[1] = search.BestOrChild(BoneKind::Shin, side, leg[0]);
    leg[2] = leg[1] == NullEntity ? NullEntity : search.BestOrChild(BoneKind::Foot, side, leg[1]);
    if (leg[2] == NullEntity) return false;
    leg[3] = search.BestOrChild(BoneKind::Toe, side, leg[2]);

    std::array<Entity, 3>& arm = rig.arms[size_t(i)];
    arm[0] = search.Best(BoneKind::UpperArm, side, rig.hips);
    // A missing arm does not fail the rig, unlike a missing leg; the entries stay null from the
    // reset.
    if (arm[0] == NullEntity) continue;
    arm[1] = search.BestOrChild(BoneKind::Forearm, side, arm[0]);
    arm[2] = arm[1] == NullEntity ? NullEntity : search.BestOrChild(BoneKind::Hand, side, arm[1]);
    // A partly found arm is cleared so that the three entries are either all set or all null.
    if (arm[1] == NullEntity || arm[2] == NullEntity) arm = {NullEntity, NullEntity, NullEntity};
  }
  return true;
}

Entity Scene::ParentOf(Entity e) const { return anim::LiveParent(registry, e); }

// Searches the tree from e, e included, for an entity whose skin has joints. The first one found
// decides the result: if its joints do not make a rig, no other skin is tried.
bool Scene::FindHumanoidRig(Entity e, HumanoidRig& rig) const {
  rig = HumanoidRig{};
  // Grouping the children once spares a scan of the whole Parent storage for each entity visited.
  std::unordered_map<Entity, std::vector<Entity>> children;
  if (const Storage<Parent>* parents = registry.FindStorage<Parent>()) {
    for (Entity child : parents->Entities()) children[parents->Get(child).parent].push_back(child);
  }
  std::vector<Entity> stack{e};
  std::unordered_set<Entity> seen;
  while (!stack.empty()) {
    const Entity at = stack.back();
    stack.pop_back();
    if (!seen.insert(at).second) continue;  // a cycle in damaged links
    if (const Skin* skin = registry.TryGet<Skin>(at); skin && !skin->joints.empty())
      return BuildHumanoidRig(*this, skin->joints, rig);
    if (auto found = children.find(at); found != children.end())
      stack.insert(stack.end(), found->second.begin(), found->second.end());
  }
  return false;
}

Entity FindNamedBone(const BoneNameMap& map, const std::string& name) {
  const auto found = map.find(name);
  return found == map.end() ? NullEntity : found->second;
}

// Entities are taken from the back of the stack, so the last child in storage order is visited
// first, with its whole subtree before its siblings.
BoneNameMap MapBoneNames(const Scene& scene, Entity root) {
  BoneNameMap map;
  std::vector<Entity> stack{root};
  std::unordered_set<Entity> seen;
  while (!stack.empty()) {
    const Entity at = stack.back();
    stack.pop_back();
    if (!seen.insert(at).second) continue;
    // emplace leaves an existing entry alone; of two siblings with the same name, the later in
    // storage order is therefore kept.
    map.emplace(NameOf(scene, at), at);
    AppendChildren(scene, at, stack);
  }
  return map;
}

// Names must match in full, including case and any namespace: "mixamorig:LeftArm" does not fill
// the "LeftArm" slot. Parts not found stay null, so arms and legs need checking even after a true
// return.
bool BuildAvatarRig(AvatarRig& rig, const Scene& scene, Entity root) {
  rig = AvatarRig{};
  const BoneNameMap map = MapBoneNames(scene, root);
  static const char* const kArms[2][3] = {{"LeftArm", "LeftForeArm", "LeftHand"},
                                          {"RightArm", "RightForeArm", "RightHand"}};
  static const char* const kLegs[2][3] = {{"LeftUpLeg", "LeftLeg", "LeftFoot"}, {"RightUpLeg", "RightLeg", "RightFoot"}};
  for (size_t s = 0; s < 2; ++s)
    for (size_t k = 0; k < 3; ++k) rig.arms[s][k] = FindNamedBone(map, kArms[s][k]);
  for (size_t s = 0; s < 2; ++s)
    for (size_t k = 0; k < 3; ++k) rig.legs[s][k] = FindNamedBone(map, kLegs[s][k]);

  // Each child of a hand starts a finger, followed through first children only. A segment needs a
  // joint and its child, so a chain of four joints gives three segments and a child with nothing
  // below it gives none.
  for (size_t s = 0; s < 2; ++s) {
    const Entity hand = rig.arms[s][2];
    if (hand == NullEntity) continue;
    std::vector<Entity> fingers;
    AppendChildren(scene, hand, fingers);
    for (Entity first : fingers) {
      // Read from the finger's first joint and passed to all its segments, so later joints need no
      // "Thumb" in their names.
      const bool thumb = NameOf(scene, first).find("Thumb") != std::string::npos;
      Entity joint = first;
      for (int links = 0; links < anim::kMaxChainEntities; ++links) {
        const Entity child = FirstChild(scene, joint);
        if (child == NullEntity) break;
        rig.fingers[s].push_back({joint, child, thumb});
        joint = child;
      }
    }
  }
  return rig.arms[0][2] != NullEntity && rig.arms[1][2] != NullEntity;
}

}  // namespace qs
