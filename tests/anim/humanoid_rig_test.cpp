// Bone names classified the ways rigging tools write them, humanoid rigs settled by the hierarchy
// (shallowest candidate, fall-backs, whole arms or none), and avatar rigs by exact names.
#include <gtest/gtest.h>

#include <map>

#include "anim/HumanoidRig.h"
#include "anim/anim_fixture.h"
#include "scene/Scene.h"
#include "support/Humanoid.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "render/GlObjects.h"

namespace qs::test {
namespace {

// Each row fixes two results: the kind returned and the side written through the second argument.
// The side is -1 for left, 1 for right and 0 for none, and it is reported even when the kind is
// None: "LeftEye" still gives -1.
TEST(ClassifyBone, NamesFromEveryToolGiveTheirKindAndSide) {
  struct Case {
    const char* name;
    BoneKind kind;
    int32_t side;
  };
  const Case cases[] = {
      {"skeleton:LeftUpLeg", BoneKind::Thigh, -1},
      {"skeleton:LeftLeg", BoneKind::Shin, -1},  // the bare "leg" left after the side
      {"DEF-upper_arm.L", BoneKind::UpperArm, -1},
      {"Bip01 R Calf", BoneKind::Shin, 1},
      {"LeftToe_End", BoneKind::None, -1},   // "end" excludes
      {"LeftHandThumb1", BoneKind::None, -1},
      {"Left_Arm", BoneKind::None, -1},      // "_arm" is neither exactly arm nor an upper-arm word
      {"thigh.L", BoneKind::Thigh, -1},
      {"thigh.L.001", BoneKind::Thigh, 0},   // the side only counts at the very end
      {"Bip01", BoneKind::None, 0},          // no trailing blank: not a prefix
      {"Bip01 Pelvis", BoneKind::Hips, 0},
      {"b_", BoneKind::None, 0},             // empty after the prefix
      {"left", BoneKind::None, 0},           // only a side word
      {"", BoneKind::None, 0},
      {"mixamorig:RightForeArm", BoneKind::Forearm, 1},
      {"J_Spine2", BoneKind::Spine, 0},
      {"Root", BoneKind::Hips, 0},
      {"r_wrist", BoneKind::Hand, 1},
      {"Neck_Twist", BoneKind::None, 0},
      {"upperleg_r", BoneKind::Thigh, 1},
      {"clavicle left", BoneKind::Shoulder, -1},
      {"LeftEye", BoneKind::None, -1},
  };
  for (const Case& c : cases) {
    // No row expects 99, so a call that returned early without writing the side, say for the empty
    // name, would fail the second check.
    int32_t side = 99;
    EXPECT_EQ(ClassifyBone(c.name, side), c.kind) << c.name;
    EXPECT_EQ(side, c.side) << c.name;
  }
}

// A skeleton made by code: joints by name under named parents, in the order added.
class Skeleton : public ::testing::Test {
 protected:
  // The parent has to be added first, since bones.at throws for an unknown name; an empty parent
  // makes a top joint. A repeated name replaces the entry in bones, while joints keeps both
  // entities.
  Entity Bone(const std::string& name, const std::string& parent = "") {
    const Entity e = AddChild(scene, name, parent.empty() ? NullEntity : bones.at(parent));
    bones[name] = e;
    joints.push_back(e);
    return e;
  }
  // Hips > Spine > Neck > Head with both legs; the arms are the test's.
  void Body(const std::string& hips = "Hips") {
    Bone(hips);
    Bone("Spine", hips);
    Bone("Neck", "Spine");
    Bone("Head", "Neck");
    for (const char* side : {"Left", "Right"}) {
      const std::string s = side;
      Bone(s + "UpLeg", hips);
      Bone(s + "Leg", s + "UpLeg");
      Bone(s + "Foot", s + "Leg");
      Bone(s + "ToeBase", s + "Foot");
    }
  }
  // The same rig is passed on each call, so a test can change the scene or the joint list, build
  // again and look at what the second run left in the slots.
  bool Build() { return BuildHumanoidRig(scene, joints, rig); }

  Scene scene;
  // Holds the latest entity made under a name. Destroying an entity does not remove it here.
  std::map<std::string, Entity> bones;
  // The list given to the builder. Its order decides ties, and a destroyed entity stays in it
  // until a test erases it.
  std::vector<Entity> joints;
  HumanoidRig rig;
};

// The first index of legs and arms is the side, 0 left and 1 right. Legs then run thigh, shin,
// foot, toe; arms run upper arm, forearm, hand. The shoulder joints have no slot there: arms[1][0]
// is RightArm, not RightShoulder.
TEST_F(Skeleton, ACompleteBodyFillsEverySlotLeftBeforeRight) {
  Body();
  for (const char* side : {"Left", "Right"}) {
    const std::string s = side;
    Bone(s + "Shoulder", "Spine");
    Bone(s + "Arm", s + "Shoulder");
    Bone(s + "ForeArm", s + "Arm");
    Bone(s + "Hand", s + "ForeArm");
  }
  ASSERT_TRUE(Build());
  EXPECT_EQ(rig.hips, bones["Hips"]);
  EXPECT_EQ(rig.head, bones["Head"]);
  // The chain runs upward from the joint above the hips to the one below the head. The neck is in
  // it and also has its own slot.
  EXPECT_EQ(rig.spine_chain, (std::vector<Entity>{bones["Spine"], bones["Neck"]}));
  EXPECT_EQ(rig.neck, bones["Neck"]);
  EXPECT_EQ(rig.legs[0][0], bones["LeftUpLeg"]);
  EXPECT_EQ(rig.legs[1][2], bones["RightFoot"]);
  EXPECT_EQ(rig.legs[0][3], bones["LeftToeBase"]);
  EXPECT_EQ(rig.arms[0][2], bones["LeftHand"]);
  EXPECT_EQ(rig.arms[1][0], bones["RightArm"]);
}

TEST_F(Skeleton, TheShallowerOfTwoHipsWinsAndAtEqualDepthTheEarlier) {
  const Entity top = AddChild(scene, "Armature", NullEntity);
  // Armature is in the scene but not in the joint list, so the depth has to follow the scene's
  // parents. Counted among the listed joints alone, both Hips would be tops, and the deeper one,
  // listed first, would win the tie.
  joints.push_back(AddChild(scene, "Hips", top));  // a deeper "Hips" listed first
  const Entity deep = joints.back();
  bones["Armature"] = top;
  Body();  // the shallow Hips, a root
  EXPECT_TRUE(Build());
  EXPECT_EQ(rig.hips, bones["Hips"]);
  EXPECT_NE(rig.hips, deep);

  Scene other;
  std::vector<Entity> list = {AddChild(other, "Hips", NullEntity), AddChild(other, "Hips", NullEntity)};
  HumanoidRig r;
  // The result is ignored because two lone hips can't make a full rig, having no head or legs. The
  // hips slot is filled even so, and that is all this part checks.
  BuildHumanoidRig(other, list, r);
  EXPECT_EQ(r.hips, list[0]) << "equal depths: the earlier in the list";
}

TEST_F(Skeleton, RootAboveHipsBecomesTheHipsAndHipsTheFirstSpineJoint) {
  Bone("Root");
  Body();
  // Body makes Hips a top joint, so it is hung under Root afterwards. Both names classify as hips;
  // Root at depth 0 beats Hips at depth 1, and Hips is then the first joint on the way up to the
  // head.
  scene.registry.Emplace<Parent>(bones["Hips"], bones["Root"]);
  ASSERT_TRUE(Build());
  EXPECT_EQ(rig.hips, bones["Root"]);
  ASSERT_FALSE(rig.spine_chain.empty());
  EXPECT_EQ(rig.spine_chain.front(), bones["Hips"]);
}

TEST_F(Skeleton, WithoutAHipsNameTheLastTopJointIsTheHips) {
  Body("Pivot");
  ASSERT_TRUE(Build()) << "a single top joint";
  EXPECT_EQ(rig.hips, bones["Pivot"]);

  // Prop comes after Pivot in the list and so takes its place as the hips. The failed build still
  // leaves the choice in rig.hips, which the last check reads.
  const Entity stray = Bone("Prop");  // a second top joint, last in the list
  EXPECT_FALSE(Build()) << "the stray top joint has no head below it";
  EXPECT_EQ(rig.hips, stray);
}

TEST_F(Skeleton, AFootWithoutAFootNamePrefersAClassifiedChild) {
  Scene other;
  std::vector<Entity> list;
  auto add = [&](const std::string& n, Entity parent) {
    list.push_back(AddChild(other, n, parent));
    return list.back();
  };
  const Entity hips = add("Hips", NullEntity);
  // The inner call runs first, so Spine enters the list before Head and is its parent.
  add("Head", add("Spine", hips));
  std::array<Entity, 2> classified{}, helper{};
  for (int i = 0; i < 2; ++i) {
    const std::string s = i == 0 ? "Left" : "Right";
    const Entity shin = add(s + "Leg", add(s + "UpLeg", hips));
    // The helper goes in before the classified child, so taking simply the first child of the shin
    // would pick the wrong one. Both sides use the name Spine_Extra, so the entities are kept in
    // arrays by side rather than looked up by name.
    helper[size_t(i)] = add("Helper" + s, shin);         // no kind, first child
    classified[size_t(i)] = add("Spine_Extra", shin);    // a kind (spine), later child
  }
  HumanoidRig r;
  ASSERT_TRUE(BuildHumanoidRig(other, list, r)) << "the child fall-back finds the feet";
  EXPECT_EQ(r.legs[0][2], classified[0]);
  EXPECT_EQ(r.legs[1][2], classified[1]);
  EXPECT_NE(r.legs[0][2], helper[0]) << "a classified child before an unclassified one";
}

TEST_F(Skeleton, AnArmWithoutAHandIsEmptyAndADeadJointOrNoHeadFails) {
  Body();
  Bone("LeftArm", "Spine");
  Bone("LeftForeArm", "LeftArm");
  Bone("RightArm", "Spine");
  Bone("RightForeArm", "RightArm");
  Bone("RightHand", "RightForeArm");
  // Arms are optional, so the build succeeds without a left hand. The left upper arm and forearm
  // exist, but all three slots are emptied, so code using the rig never meets half an arm.
  ASSERT_TRUE(Build());
  EXPECT_EQ(rig.arms[0][0], NullEntity);
  EXPECT_EQ(rig.arms[0][1], NullEntity);
  EXPECT_EQ(rig.arms[0][2], NullEntity);
  EXPECT_EQ(rig.arms[1][2], bones["RightHand"]);

  const Entity head = bones["Head"];
  // The head's handle stays in joints, so the next build meets an entity that is no longer alive.
  // Erasing it below makes the list valid again, and the build then fails for the other reason.
  scene.registry.Destroy(head);
  EXPECT_FALSE(Build()) << "a dead joint";
  joints.erase(std::find(joints.begin(), joints.end(), head));
  EXPECT_FALSE(Build()) << "no head";
}

// Both legs reach a foot, and missing toes are no obstacle, as the foot fall-back test builds
// without them. What fails the first skeleton is that no joint lies between hips and head.
TEST_F(Skeleton, AHeadRightBelowTheHipsOrALegWithoutAFootFails) {
  Bone("Hips");
  Bone("Head", "Hips");
  Bone("LeftUpLeg", "Hips");
  Bone("LeftLeg", "LeftUpLeg");
  Bone("LeftFoot", "LeftLeg");
  Bone("RightUpLeg", "Hips");
  Bone("RightLeg", "RightUpLeg");
  Bone("RightFoot", "RightLeg");
  EXPECT_FALSE(Build()) << "empty spine chain";

  Scene other;
  std::vector<Entity> list;
  const Entity hips = AddChild(other, "Hips", NullEntity);
  list = {hips, AddChild(other, "Spine", hips)};
  list.push_back(AddChild(other, "Head", list[1]));
  // The thighs have no children at all, so the child fall-back that can find an unnamed foot has
  // nothing to pick from. Hips, spine and head are all present here.
  list.push_back(AddChild(other, "LeftUpLeg", hips));
  list.push_back(AddChild(other, "RightUpLeg", hips));
  HumanoidRig r;
  EXPECT_FALSE(BuildHumanoidRig(other, list, r)) << "thighs without shins or feet";
}

TEST(HumanoidRigLevel, TheBuilderHumanoidIsFoundFromItsRootThroughTheSkin) {
  glObjectsEnabled = false;
  TempDir dir;
  LevelBuilder level;
  AddHumanoid(level, {.name = "Hero"});
  AddHumanoid(level, {.name = "Statue", .mesh = false});
  ASSERT_TRUE(level.Write(dir / "rig.glb"));
  Scene scene;
  ASSERT_TRUE(scene.Load((dir / "rig.glb").string()));
  HumanoidRig rig;
  // The search starts at the humanoid's root, which is not a bone itself, and has to reach the
  // joints through the skin below it.
  ASSERT_TRUE(scene.FindHumanoidRig(scene.FindByName("Hero"), rig));
  auto name = [&](Entity e) { return scene.registry.Get<NameComponent>(e).name; };
  EXPECT_EQ(name(rig.hips), "Hips");
  EXPECT_EQ(name(rig.neck), "Neck");
  EXPECT_EQ(name(rig.legs[1][3]), "RightToeBase");
  EXPECT_EQ(name(rig.arms[0][2]), "LeftHand");
  EXPECT_EQ(rig.spine_chain.size(), 3u);
  // The rig still holds Hero's joints when it is passed in again. The failed search must clear
  // them, or the caller could go on posing the wrong body.
  EXPECT_FALSE(scene.FindHumanoidRig(scene.FindByName("Statue"), rig)) << "no skin, no rig";
  EXPECT_EQ(rig.hips, NullEntity);
}

TEST(ParentOf, ALiveParentOnly) {
  Scene scene;
  const Entity a = scene.CreateEntity("A");
  const Entity b = AddChild(scene, "B", a);
  EXPECT_EQ(scene.ParentOf(b), a);
  EXPECT_EQ(scene.ParentOf(a), NullEntity);
  // B is not detached from A, so the answer changes only because A is dead. Callers get the null
  // entity and not a stale handle.
  scene.registry.Destroy(a);
  EXPECT_EQ(scene.ParentOf(b), NullEntity);
}

TEST(AvatarRig, ExactNamesFirstVisitedWinsAndFingersRunDownEachChild) {
  Scene scene;
  const Entity root = scene.CreateEntity("Model");
  std::map<std::string, Entity> at;
  // A later entity of the same name would replace the entry in the map, which is why the second
  // LeftHand below is made with AddChild directly.
  auto add = [&](const std::string& n, Entity parent) { return at[n] = AddChild(scene, n, parent); };
  for (const char* side : {"Left", "Right"}) {
    const std::string s = side;
    add(s + "UpLeg", root);
    add(s + "Leg", at[s + "UpLeg"]);
    add(s + "Foot", at[s + "Leg"]);
    add(s + "Arm", root);
    add(s + "ForeArm", at[s + "Arm"]);
    add(s + "Hand", at[s + "ForeArm"]);
  }
  const Entity thumb1 = add("LeftHandThumb1", at["LeftHand"]);
  const Entity thumb2 = add("LeftHandThumb2", thumb1);
  const Entity thumb3 = add("LeftHandThumb3", thumb2);
  const Entity index1 = add("LeftHandIndex1", at["LeftHand"]);
  add("LeftHandNub", at["LeftHand"]);  // a hand child without children adds no segment
  const Entity index2 = add("LeftHandIndex2", index1);
  const Entity stray = AddChild(scene, "LeftHand", at["LeftUpLeg"]);  // a second LeftHand, reached later

  AvatarRig rig;
  // Any entity that is not null will do: it shows that a rebuild clears what an earlier use left.
  rig.seated_on = root;
  ASSERT_TRUE(BuildAvatarRig(rig, scene, root));
  EXPECT_EQ(rig.seated_on, NullEntity) << "reset first";
  EXPECT_EQ(rig.arms[0][2], at["LeftHand"]) << "the depth-first walk reaches the arm before the leg";
  EXPECT_NE(rig.arms[0][2], stray);
  EXPECT_EQ(rig.legs[1][1], at["RightLeg"]);
  // A segment is a joint with its child: Thumb1 to Thumb2, Thumb2 to Thumb3 and Index1 to Index2.
  // The last joint of a finger starts none, so five finger joints give three segments.
  ASSERT_EQ(rig.fingers[0].size(), 3u);
  EXPECT_EQ(rig.fingers[0][0].joint, thumb1);
  EXPECT_EQ(rig.fingers[0][0].child, thumb2);
  EXPECT_TRUE(rig.fingers[0][1].thumb);
  EXPECT_EQ(rig.fingers[0][1].child, thumb3);
  EXPECT_EQ(rig.fingers[0][2].joint, index1);
  EXPECT_EQ(rig.fingers[0][2].child, index2);
  EXPECT_FALSE(rig.fingers[0][2].thumb);
  EXPECT_TRUE(rig.fingers[1].empty()) << "a hand without children";

  // Unlike BuildHumanoidRig, which empties an arm without a hand, this builder fails but keeps the
  // joints it did find, so the right forearm is still set.
  scene.registry.Destroy(at["RightHand"]);
  EXPECT_FALSE(BuildAvatarRig(rig, scene, root)) << "a hand missing";
  EXPECT_EQ(rig.arms[1][2], NullEntity);
  EXPECT_EQ(rig.arms[1][1], at["RightForeArm"]);
}

}  // namespace
}  // namespace qs::test
