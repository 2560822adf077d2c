// Ragdoll definitions: reading qs_ragdoll, the humanoid rule, the cache with its two warnings, and
// the skeleton an entity stands for.
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "ragdoll_fixture.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

using test::AddFigure;
using test::BoneSpec;
using test::HumanoidBones;

// The cache test at the end counts log lines by these two texts, so a change of wording in the
// warnings has to be made here too.
constexpr const char* kReadWarning = "Ragdoll: the armature's qs_ragdoll can't be read; making one from its bones";
constexpr const char* kNoneWarning =
    "Ragdoll: no ragdoll for this skeleton (give its armature one in Blender: Generate Ragdoll)";

// A null check means there is nothing to look at beyond the common checks. All the rejected cases
// leave it null.
struct ReadCase {
  const char* name;
  const char* json;
  bool accepted;
  std::function<void(const RagdollDef&)> check;
};

TEST(RagdollDefRead, FollowsTheFormatsRulesFloorsAndDefaults) {
  const ReadCase cases[] = {
      {"no parts", R"({"parts": []})", false, nullptr},
      {"parts not an array", R"({"parts": {}})", false, nullptr},
      {"not an object", R"([1, 2])", false, nullptr},
      {"masses become shares", R"({"parts": [{"bone": "a", "mass": 1}, {"bone": "b", "parent": "a", "mass": 3}]})", true,
       [](const RagdollDef& d) {
         // Masses 1 and 3 add up to 4, so the shares are 0.25 and 0.75. The figure's total is held
         // apart in def.mass, which is 70 when the JSON gives none.
         EXPECT_FLOAT_EQ(d.parts[0].mass, 0.25f);
         EXPECT_FLOAT_EQ(d.parts[1].mass, 0.75f);
         EXPECT_FLOAT_EQ(d.mass, 70.0f);
       }},
      {"mass 0 counts as 0.001", R"({"parts": [{"bone": "a", "mass": 0}, {"bone": "b", "parent": "a", "mass": 1}]})", true,
       [](const RagdollDef& d) { EXPECT_NEAR(d.parts[0].mass, 0.001f / 1.001f, 1e-7f); }},
      {"radius 0 is raised, capitals are no keywords", R"({"parts": [{"bone": "a", "radius": 0, "shape": "Sphere", "joint": "Hinge"}]})",
       true,
       [](const RagdollDef& d) {
         // A radius of zero is not an error: it is raised to a small floor so that the shape never
         // vanishes.
         EXPECT_FLOAT_EQ(d.parts[0].radius, 0.0001f);
         EXPECT_FALSE(d.parts[0].sphere) << "\"Sphere\" makes a capsule";
         EXPECT_FALSE(d.parts[0].hinge) << "\"Hinge\" makes a cone";
       }},
      {"exact keywords", R"({"parts": [{"bone": "a", "shape": "sphere", "joint": "hinge", "min": 10, "max": 200}]})", true,
       [](const RagdollDef& d) {
         EXPECT_TRUE(d.parts[0].sphere);
         EXPECT_TRUE(d.parts[0].hinge);
         // Read keeps a hinge limit above 180 as written, so code that uses a definition can't
         // take its angles as already limited.
         EXPECT_FLOAT_EQ(d.parts[0].max, 200.0f) << "build-time clamps are not applied here";
       }},
      {"a two-number forward keeps the default", R"({"forward": [0, 1], "parts": [{"bone": "a", "axis": [1, 2]}]})", true,
       [](const RagdollDef& d) {
         // A list that is too short is dropped as a whole. Its first numbers are not mixed with
         // the default, and the part is still accepted.
         EXPECT_EQ(d.forward, glm::vec3(0, 0, 1));
         EXPECT_EQ(d.parts[0].axis, glm::vec3(1, 0, 0));
       }},
      {"defaults", R"({"mass": 7, "forward": [1, 0, 0], "parts": [{"bone": "a"}]})", true,
       [](const RagdollDef& d) {
         const RagdollDef::Part& p = d.parts[0];
         EXPECT_EQ(d.forward, glm::vec3(1, 0, 0));
         EXPECT_FLOAT_EQ(d.mass, 7.0f);
         // Parent -1 marks the root. Its mass is 1 because a single part holds the entire share.
         EXPECT_EQ(p.parent, -1);
         EXPECT_FLOAT_EQ(p.radius, 0.05f);
         EXPECT_FLOAT_EQ(p.swing, 30.0f);
         EXPECT_FLOAT_EQ(p.twist, 20.0f);
         EXPECT_FLOAT_EQ(p.min, -5.0f);
         EXPECT_FLOAT_EQ(p.max, 140.0f);
         EXPECT_FLOAT_EQ(p.mass, 1.0f);
       }},
      {"the first part is the root, a parent named later drops the part",
       R"({"parts": [{"bone": "a", "parent": "c"}, {"bone": "b", "parent": "c"}, {"bone": "c", "parent": "a"}, {"bone": ""}]})", true,
       [](const RagdollDef& d) {
         // Parts are read in order and a parent must already be there. "a" comes first, so its
         // parent is ignored. "b" names "c" too early and is dropped, "c" finds "a", and the part
         // with no bone name is dropped.
         ASSERT_EQ(d.parts.size(), 2u);
         EXPECT_EQ(d.parts[0].bone, "a");
         EXPECT_EQ(d.parts[0].parent, -1);
         EXPECT_EQ(d.parts[1].bone, "c");
         // Parents are indices into the list of kept parts, so dropping "b" moves "c" up to place
         // 1.
         EXPECT_EQ(d.parts[1].parent, 0);
       }},
      {"a duplicate bone is dropped, the first stays",
       R"({"parts": [{"bone": "a", "radius": 0.2}, {"bone": "a", "radius": 0.3}, {"bone": "b", "parent": "a"}]})", true,
       [](const RagdollDef& d) {
         // Dropping the second "a" must not disturb "b", which still finds its parent.
         ASSERT_EQ(d.parts.size(), 2u);
         EXPECT_FLOAT_EQ(d.parts[0].radius, 0.2f);
       }},
      {"a part that isn't an object", R"({"parts": [{"bone": "a"}, 3]})", false, nullptr},
      {"text where a number belongs", R"({"parts": [{"bone": "a", "radius": "big"}]})", false, nullptr},
      {"an axis element that isn't a number", R"({"parts": [{"bone": "a", "axis": [1, "x", 0]}]})", false, nullptr},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    RagdollDef def;
    // The value differs from the default of 70, so a rejected Read that returned before resetting
    // the definition would be caught below.
    def.mass = 1.0f;
    EXPECT_EQ(RagdollDef::Read(nlohmann::json::parse(c.json), def), c.accepted);
    if (!c.accepted) {
      // One bad part rejects the entire definition, even when good parts came before it. A caller
      // never sees half a list.
      EXPECT_TRUE(def.parts.empty());
      EXPECT_FLOAT_EQ(def.mass, 70.0f) << "reset whatever follows";
    }
    if (c.check) c.check(def);
  }
}

// A humanoid whose chain between hips and head is `chain` (each bone 0.12 m above the last).
std::vector<BoneSpec> WithChain(const std::vector<std::string>& chain) {
  // The chain is built from the bottom up, with each offset relative to the bone before it. An
  // empty chain makes the head a direct child of the hips.
  std::vector<BoneSpec> bones = {{"Hips", "", {0, 1.0f, 0}}};
  std::string last = "Hips";
  for (const std::string& bone : chain) {
    bones.push_back({bone, last, {0, 0.12f, 0}});
    last = bone;
  }
  bones.push_back({"Head", last, {0, 0.12f, 0}});
  // The limbs are the bones with a dot in their names, such as "thigh.L". Those that hang from
  // "Chest" are moved to the last chain bone, as a custom chain may have no "Chest".
  for (const BoneSpec& b : HumanoidBones())
    if (b.name.find('.') != std::string::npos) bones.push_back(b.parent == "Chest" ? BoneSpec{b.name, last, b.offset} : b);
  return bones;
}

// Gives null when the bone has no part. The pointer goes into def.parts, so it is good only while
// that list is unchanged.
const RagdollDef::Part* PartOf(const RagdollDef& def, const std::string& bone) {
  for (const RagdollDef::Part& p : def.parts)
    if (p.bone == bone) return &p;
  return nullptr;
}

TEST(RagdollDefFromBones, MakesTheHumanoidTableForEachSpine) {
  {
    SCOPED_TRACE("spine, chest, upper chest, neck: the first and the last of three");
    Scene scene;
    // The hips are at 1 m and five steps of 0.12 m lead to the head at 1.6 m, the height the
    // numbers below start from.
    const test::Figure f = AddFigure(scene, WithChain({"Spine", "Chest", "UpperChest", "Neck"}));
    RagdollDef def;
    ASSERT_TRUE(RagdollDef::FromBones(scene, f.armature, scene.registry.Get<Skin>(f.mesh).joints, def));
    EXPECT_EQ(PartOf(def, "Chest"), nullptr);
    EXPECT_EQ(PartOf(def, "Neck"), nullptr);
    const RagdollDef::Part* spine = PartOf(def, "Spine");
    const RagdollDef::Part* upper = PartOf(def, "UpperChest");
    ASSERT_TRUE(spine && upper);
    const float height = 1.6f - 0.03f;  // from the head down to the toes
    // Radii scale with the figure's height, here 1.57 m, so the lower spine part gets 0.065 * 1.57
    // = 0.102 m.
    EXPECT_NEAR(spine->radius, 0.065f * height, 1e-4f);
    EXPECT_NEAR(upper->radius, 0.07f * height, 1e-4f);
    const float pelvis = def.parts[0].mass;
    // The masses are scaled to add up to 1, so single values depend on all the parts. Dividing by
    // the pelvis leaves the plain table shares, 0.13 to 0.14.
    EXPECT_NEAR(spine->mass / pelvis, 0.13f / 0.14f, 1e-5f);
    EXPECT_NEAR(upper->mass / pelvis, 0.15f / 0.14f, 1e-5f);
    EXPECT_NEAR(upper->b.y, 1.0f + 5 * 0.12f, 1e-5f) << "the last spine part ends at the head";
    EXPECT_EQ(def.parts[size_t(upper->parent)].bone, "Spine");
    float sum = 0;
    for (const RagdollDef::Part& p : def.parts) sum += p.mass;
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
    // Pelvis, two spine parts, head and twelve limb parts: 16 in all. The neck and the middle
    // spine bone add none.
    EXPECT_EQ(def.parts.size(), 1u + 2u + 1u + 6u + 6u);
    // The left thigh is on the -X side, so right minus left points along +X, and (0, 1, 0) x (1,
    // 0, 0) = (0, 0, -1).
    EXPECT_NEAR(def.forward.z, -1.0f, 1e-5f) << "up x (right thigh - left thigh): the figure faces -Z";
    const RagdollDef::Part* shin = PartOf(def, "shin.L");
    ASSERT_TRUE(shin);
    EXPECT_TRUE(shin->hinge);
    // The sign is left open, as a hinge line is the same whichever way its axis points.
    EXPECT_NEAR(std::fabs(shin->axis.x), 1.0f, 1e-5f) << "the knee turns about the side axis";
    EXPECT_TRUE(PartOf(def, "Head")->sphere);
  }
  {
    SCOPED_TRACE("one spine bone gets the 0.28 share");
    Scene scene;
    const test::Figure f = AddFigure(scene, WithChain({"Spine"}));
    RagdollDef def;
    ASSERT_TRUE(RagdollDef::FromBones(scene, f.armature, scene.registry.Get<Skin>(f.mesh).joints, def));
    // 0.28 is the sum of the two shares above, 0.13 + 0.15, so a figure's trunk weighs the same
    // with one spine part or two.
    EXPECT_NEAR(PartOf(def, "Spine")->mass / def.parts[0].mass, 0.28f / 0.14f, 1e-5f);
    // This chain makes a shorter figure. Comparing with the pelvis radius cancels the height out.
    EXPECT_NEAR(PartOf(def, "Spine")->radius / def.parts[0].radius, 0.07f / 0.06f, 1e-5f);
  }
  {
    SCOPED_TRACE("only a neck: head and arms hang from the pelvis");
    Scene scene;
    const test::Figure f = AddFigure(scene, WithChain({"Neck"}));
    RagdollDef def;
    ASSERT_TRUE(RagdollDef::FromBones(scene, f.armature, scene.registry.Get<Skin>(f.mesh).joints, def));
    EXPECT_EQ(PartOf(def, "Neck"), nullptr);
    // A neck doesn't count as a spine bone, so there is no spine part to hang from and the parent
    // is part 0, the pelvis.
    EXPECT_EQ(PartOf(def, "Head")->parent, 0);
    EXPECT_EQ(PartOf(def, "upper_arm.L")->parent, 0);
    EXPECT_EQ(PartOf(def, "upper_arm.R")->parent, 0);
  }
}

TEST(RagdollDefFromBones, GivesNoneForSkeletonsWithoutUpOrSide) {
  struct Case {
    const char* name;
    std::function<void(std::vector<BoneSpec>&)> edit;
  };
  // The figure's frame needs an up, from hips to head, and a side, between the thighs, that is not
  // parallel to it. Each case but the first removes one of these, and the first leaves no spine
  // bone at all.
  const Case cases[] = {
      {"the head is the hips' child", [](std::vector<BoneSpec>& b) { b = WithChain({}); }},
      {"both thighs at one place",
       [](std::vector<BoneSpec>& b) {
         // Both thighs get the same offset, so the side vector between them has no length.
         for (BoneSpec& s : b)
           if (s.name.rfind("thigh", 0) == 0) s.offset = {0, -0.05f, 0};
       }},
      {"one thigh straight above the other",
       [](std::vector<BoneSpec>& b) {
         // The right thigh gets the left one's x and is raised, so the side runs along up and
         // their cross product is zero.
         for (BoneSpec& s : b)
           if (s.name == "thigh.R") s.offset = {-0.1f, 0.3f, 0};
       }},
      {"head on the hips",
       [](std::vector<BoneSpec>& b) {
         // With no offset in the entire chain the head sits at the hips' own position, which
         // leaves no up direction.
         for (BoneSpec& s : b)
           if (s.name == "Spine" || s.name == "Chest" || s.name == "Neck" || s.name == "Head") s.offset = {0, 0, 0};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each edit works on a fresh copy, so the cases don't add up.
    std::vector<BoneSpec> bones = HumanoidBones();
    c.edit(bones);
    Scene scene;
    const test::Figure f = AddFigure(scene, bones);
    RagdollDef def;
    EXPECT_FALSE(RagdollDef::FromBones(scene, f.armature, scene.registry.Get<Skin>(f.mesh).joints, def));
    EXPECT_TRUE(def.parts.empty());
  }
}

TEST(RagdollDefHelpers, HingeAxisAndPoseHelpers) {
  EXPECT_EQ(HingeAxis({0, 1, 0}, {0, 0, 1}), glm::vec3(1, 0, 0));
  EXPECT_EQ(HingeAxis({1, 0, 0}, {2, 0, 0}), glm::vec3(0, 0, 1)) << "parallel: across world up";
  EXPECT_EQ(HingeAxis({0, 1, 0}, {0, 3, 0}), glm::vec3(0, 0, -1)) << "along up: across X";
  const glm::quat q = glm::angleAxis(0.7f, glm::normalize(glm::vec3(1, 2, 3)));
  // The scale differs on each axis, so a rotation read from the columns without dividing the scale
  // out first would be wrong.
  const glm::mat4 m = ComposeMatrix({1, 2, 3}, q, {2, 3, 4});
  const RagdollPose pose = DecomposePose(m);
  EXPECT_NEAR(glm::length(pose.position - glm::vec3(1, 2, 3)), 0.0f, 1e-5f);
  // q and -q are the same rotation, so the dot product may be 1 or -1.
  EXPECT_NEAR(std::fabs(glm::dot(pose.rotation, q)), 1.0f, 1e-5f);
  EXPECT_NEAR(glm::length(MatrixScale(m) - glm::vec3(2, 3, 4)), 0.0f, 1e-5f);
}

// The search goes down from the given entity to a skinned mesh. The owner then depends on whether
// that entity stands above the root joint.
TEST(RagdollSkeleton, FindsTheSkinAndItsOwnerFromAnyEntity) {
  Scene scene;
  Registry& reg = scene.registry;
  const Entity character = scene.CreateEntity("Character");
  test::Figure f = AddFigure(scene, HumanoidBones());
  reg.Emplace<Parent>(f.armature, Parent{character});
  RagdollSkeleton s;
  ASSERT_TRUE(Ragdolls::FindSkeleton(scene, character, s));
  EXPECT_EQ(s.owner, character) << "an ancestor of the root joint owns it";
  EXPECT_EQ(s.armature, f.armature);
  EXPECT_EQ(s.joints.size(), HumanoidBones().size());
  // The result of the first search is still in s, so this call must replace the owner and not keep
  // it.
  ASSERT_TRUE(Ragdolls::FindSkeleton(scene, f.mesh, s));
  EXPECT_EQ(s.owner, f.armature) << "the skinned mesh is beside the bones: the armature owns it";
  EXPECT_FALSE(Ragdolls::FindSkeleton(scene, f["Head"], s)) << "nothing skinned below a bone";

  // A cycle of parents is walked once.
  reg.Emplace<Parent>(character, Parent{f["Hips"]});
  // The parents now form a loop from the character through the hips and the armature back to the
  // character. The main point is that the call returns at all.
  EXPECT_TRUE(Ragdolls::FindSkeleton(scene, f.armature, s));
}

TEST(RagdollDefCache, WarnsOnceAndSharesOneDefinition) {
  test::LogCapture log;
  Scene scene;
  // This figure fails both ways: its text is no JSON, and with no spine bone the humanoid rule
  // gives nothing either. That is what brings out both warnings.
  const test::Figure bad = AddFigure(scene, WithChain({}), "not json", {}, 1.0f, "Bad");
  const test::Figure empty = AddFigure(scene, HumanoidBones(), R"({"parts": []})", {}, 1.0f, "Empty");
  RagdollSkeleton s;
  ASSERT_TRUE(Ragdolls::FindSkeleton(scene, bad.armature, s));
  EXPECT_EQ(Ragdolls::DefFor(scene, s), nullptr);
  // The second call gives the same null without trying again, so the counts below stay at 1.
  EXPECT_EQ(Ragdolls::DefFor(scene, s), nullptr);
  EXPECT_EQ(log.Count(kReadWarning), 1);
  EXPECT_EQ(log.Count(kNoneWarning), 1) << "a tried rig answers at once";
  EXPECT_TRUE(scene.registry.Get<RagdollRig>(bad.armature).tried);

  // The next armature is expected to log the read warning itself, so the earlier lines must not be
  // counted with it.
  log.Clear();
  ASSERT_TRUE(Ragdolls::FindSkeleton(scene, empty.armature, s));
  const auto def = Ragdolls::DefFor(scene, s);
  // A failed read is not final: the bones are tried next, and only when they fail too is there no
  // definition.
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(log.Count(kReadWarning), 1) << "\"parts\": [] is read as none";
  EXPECT_EQ(def->parts[0].bone, "Hips") << "made from the bones";
  EXPECT_EQ(Ragdolls::DefFor(scene, s), def) << "one object for every ragdoll of the armature";

  test::Figure bare = AddFigure(scene, HumanoidBones(), "", {}, 1.0f, "Bare");
  ASSERT_TRUE(Ragdolls::FindSkeleton(scene, bare.armature, s));
  // DefFor can write to the scene: the rig that remembers the answer is put on the armature during
  // this call.
  EXPECT_NE(Ragdolls::DefFor(scene, s), nullptr);
  EXPECT_TRUE(scene.registry.AllOf<RagdollRig>(bare.armature)) << "an empty rig is added to hold it";
}

}  // namespace
}  // namespace qs
