// Hands from a model: which parts each hand keeps, the finger bones and their bending axes, where
// the model sits on the hand, and what a bad or one-sided model leaves.
#include <gtest/gtest.h>

#include <cmath>

#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "support/LevelBuilder.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"
#include "xr/HeldItems.h"
#include "xr/VrHands.h"
#include "xr/VrHandsWorld.h"

namespace qs {
namespace {

// Writes small GLB models into a temporary folder, builds VR hands from them, and checks the
// outcome through the hands' state, the scene's registry and the captured log. A test lists its
// nodes as Part entries, WriteModel turns them into a file, and BuildVrHandsFromBody loads that
// file into the fixture's scene. Parts name their parents by position in the list, so a parent has
// to come before its children. The first test also runs UpdateVrFingers, which works on the models
// built before it.
struct Part {
  std::string name;
  int parent;  // index into the list, -1 for a root
  glm::vec3 at;
  bool mesh = true;
};

void WriteModel(const std::filesystem::path& path, const std::vector<Part>& parts) {
  test::LevelBuilder model;
  const int cube = model.AddMesh({test::CubePrimitive(0.01f)});
  std::vector<int> nodes;
  for (const Part& p : parts) {
    test::NodeSpec node;
    node.name = p.name;
    node.mesh = p.mesh ? cube : -1;
    // Looks up the node already made for the parent, so a parent listed after its child would
    // index past the end of nodes.
    node.parent = p.parent < 0 ? -1 : nodes[p.parent];
    node.translation = p.at;
    nodes.push_back(model.AddNode(node));
  }
  // ASSERT_TRUE needs a function that returns void, and a failure leaves only this helper; the
  // calling test runs on.
  ASSERT_TRUE(model.Write(path));
}

// Hand.<s> with a grip point and an index chain along +Y, for the sides given.
std::vector<Part> IndexHands(const std::vector<std::string>& sides) {
  std::vector<Part> parts;
  for (const std::string& s : sides) {
    // Each side adds six entries, so for L and R the right hand starts at index 6 and its Index1
    // is 8, which is hand + 2 because Grip takes hand + 1.
    const int hand = static_cast<int>(parts.size());
    parts.push_back({"Hand." + s, -1, {0.0f, 0.0f, 0.0f}});
    parts.push_back({"Grip." + s, hand, {0.0f, 0.02f, 0.01f}, false});
    parts.push_back({"Index1." + s, hand, {0.01f, 0.05f, 0.0f}});
    parts.push_back({"Index2." + s, hand + 2, {0.0f, 0.03f, 0.0f}});
    parts.push_back({"Index3." + s, hand + 3, {0.0f, 0.02f, 0.0f}});
    parts.push_back({"Index_Tip." + s, hand + 4, {0.0f, 0.015f, 0.0f}});
  }
  return parts;
}

// An entity without a name gives an empty string, so a comparison fails with a readable message
// instead of dereferencing null.
std::string NameOf(const Scene& scene, Entity e) {
  const NameComponent* name = scene.registry.TryGet<NameComponent>(e);
  return name ? name->name : "";
}

class ModelHands : public ::testing::Test, protected test::VrHandsWorld {
 protected:
  std::string Path(const std::string& name) const { return (dir / name).string(); }

  test::TempDir dir;
  test::LogCapture log;
};

TEST_F(ModelHands, EachHandKeepsItsOwnSideAndFindsItsFingerBones) {
  const std::string path = Path("hands.glb");
  WriteModel(path, IndexHands({"L", "R"}));
  BuildVrHandsFromBody(hands, scene, path);
  // Hand, Index1 to Index3 and Index_Tip carry meshes and make the five parts; Grip has none. The
  // tip ends the chain but doesn't count as a finger bone.
  EXPECT_TRUE(log.Has("info ", "VR hands: " + path + "'s left hand, 3 finger bones, 5 parts"));
  EXPECT_TRUE(log.Has("info ", "VR hands: " + path + "'s right hand, 3 finger bones, 5 parts"));

  Registry& reg = scene.registry;
  for (int h = 0; h < 2; ++h) {
    const VrHandModel& model = hands.models[h];
    ASSERT_TRUE(reg.Valid(model.root)) << h;
    EXPECT_EQ(NameOf(scene, model.root), h == 0 ? "VR Hand Model Left" : "VR Hand Model Right");
    EXPECT_EQ(reg.Get<Parent>(model.root).parent, hands.hands[h]);
    // Depth 0 is the root, which bears the builder's own name, so the side is tested only on the
    // nodes below it.
    for (const auto& [e, depth] : CollectSubtree(reg, model.root))
      if (depth > 0) EXPECT_EQ(SideOfName(NameOf(scene, e)), h) << NameOf(scene, e) << " under hand " << h;
    const std::string s = h == 0 ? ".L" : ".R";
    for (int j = 0; j < 3; ++j) EXPECT_EQ(NameOf(scene, model.joints[0][j]), "Index" + std::to_string(j + 1) + s);
    for (int f = 1; f < kFingerCount; ++f) EXPECT_EQ(model.joints[f][0], NullEntity);
    // A chain along the model's +Y bends about -X in each bone's own (unturned) frame.
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(glm::distance(model.axes[j], glm::vec3(-1.0f, 0.0f, 0.0f)), 0.0f, 1e-5f);
    for (Entity part : model.parts) {
      EXPECT_FALSE(reg.Get<MeshRenderer>(part).visible) << "parts start hidden";
      EXPECT_FALSE(reg.Get<MeshRenderer>(part).cast_shadows);
    }
  }

  // The model's grip point lands on the hand entity wherever the hand is.
  reg.Patch<Transform>(hands.hands[0], [](Transform& t) {
    t.position = {1.0f, 1.5f, -2.0f};
    // A turn about a slanted axis shows up a grip offset applied in the wrong frame. angleAxis
    // needs a unit axis, hence the normalize.
    t.rotation = glm::angleAxis(0.7f, glm::normalize(glm::vec3(1.0f, 2.0f, 0.5f)));
  });
  scene.UpdateWorldTransforms();
  const Entity grip = scene.FindByName("Grip.L");
  ASSERT_TRUE(reg.Valid(grip));
  // Column 3 of the matrix is the translation. Grip sits about 2.2 cm from the model's hand node,
  // far beyond the tolerance, so the model must have been shifted to bring it here.
  EXPECT_NEAR(glm::distance(glm::vec3(scene.WorldMatrix(grip)[3]), glm::vec3(1.0f, 1.5f, -2.0f)), 0.0f, 1e-5f);

  // The fingers bend the model's bones and show its parts in place of the glove.
  UpdateVrFingers(hands, scene, held, 0, {1.0f, 0.0f, false, true}, 5.0, false);
  const VrHandModel& left = hands.models[0];
  EXPECT_FALSE(reg.Get<MeshRenderer>(hands.hands[0]).visible) << "the palm hides behind the model";
  EXPECT_FALSE(reg.Get<MeshRenderer>(hands.joints[0][0][0]).visible);
  for (Entity part : left.parts) EXPECT_TRUE(reg.Get<MeshRenderer>(part).visible);
  // The middle joint turns 95 degrees at full curl, scaled by the finger's current curl.
  const float angle = 95.0f * hands.curls[0][0];
  const glm::quat expected = left.rest[1] * glm::angleAxis(glm::radians(angle), left.axes[1]);
  // A quaternion and its negative are the same rotation, hence the absolute value. The bend
  // multiplies the rest pose from the right, so it turns about the bone's own axis.
  EXPECT_GT(std::fabs(glm::dot(reg.Get<Transform>(left.joints[0][1]).rotation, expected)), 1.0f - 1e-6f);
  // Without this a curl of 0 would let the comparison above pass on an unbent finger; 50 degrees
  // asks for a curl above 0.52.
  EXPECT_GT(angle, 50.0f);

  // The same source again does nothing; "gloves" takes the model hands away.
  const Entity root = left.root;
  // left refers to hands.models[0] and changes with it, so the checks below compare against the
  // copied root.
  BuildVrHandsFromBody(hands, scene, path);
  EXPECT_EQ(hands.models[0].root, root);
  EXPECT_EQ(log.Count("VR hands: " + path + "'s left hand, 3 finger bones, 5 parts"), 1);
  BuildVrHandsFromBody(hands, scene, ChooseVrHandsSource("gloves", path, ""));
  EXPECT_FALSE(reg.Valid(root));
  // Grip.L hung below the root, so it shows that the whole subtree went and not just the root.
  EXPECT_FALSE(reg.Valid(grip));
  EXPECT_EQ(hands.models[0].root, NullEntity);
  UpdateVrFingers(hands, scene, held, 0, {0.0f, 0.0f, false, true}, 5.1, false);
  EXPECT_TRUE(reg.Get<MeshRenderer>(hands.hands[0]).visible) << "the glove is back";
}

TEST_F(ModelHands, AOneSidedModelLeavesTheOtherGlove) {
  const std::string path = Path("left.glb");
  WriteModel(path, IndexHands({"L"}));
  BuildVrHandsFromBody(hands, scene, path);
  EXPECT_TRUE(log.Has("info ", "VR hands: " + path + "'s left hand, 3 finger bones, 5 parts"));
  EXPECT_TRUE(log.Has("warn ", "VR hands: " + path +
                                   " has no right hand (its parts' names say which: \"hand.L\", \"index_01_r\", "
                                   "\"LeftHandIndex1\"); its glove stays"));
  EXPECT_TRUE(scene.registry.Valid(hands.models[0].root));
  EXPECT_EQ(hands.models[1].root, NullEntity);
  EXPECT_EQ(scene.FindByName("VR Hand Model Right"), NullEntity) << "the unused root is gone";
}

TEST_F(ModelHands, AMissingFileIsReportedOnceAndTheGlovesStay) {
  const std::string path = Path("missing.glb");
  // Three calls stand for three frames with the same source: the failure must be remembered, or
  // the message would come each time.
  for (int frame = 0; frame < 3; ++frame) BuildVrHandsFromBody(hands, scene, path);
  EXPECT_EQ(log.Count("VR hands: couldn't read " + path + "; the gloves stay"), 1);
  EXPECT_EQ(hands.models[0].root, NullEntity);
  EXPECT_EQ(hands.models[1].root, NullEntity);
  EXPECT_EQ(scene.FindByName("VR Hand Model Left"), NullEntity);
}

TEST_F(ModelHands, DeformBonesWinAndAFingerKeepsItsThreeBonesNearestThePalm) {
  const std::string path = Path("rig.glb");
  // The ORG and DEF bones share one position and parent, so only their names can decide between
  // them. Parents are list indices: DEF-f_index.02.L hangs from 2, the first DEF bone.
  WriteModel(path, {{"hand.L", -1, {0, 0, 0}},
                    {"ORG-f_index.01.L", 0, {0, 0.05f, 0}},
                    {"DEF-f_index.01.L", 0, {0, 0.05f, 0}},
                    {"DEF-f_index.02.L", 2, {0, 0.03f, 0}},
                    {"DEF-f_index.03.L", 3, {0, 0.02f, 0}},
                    {"hand.R", -1, {0, 0, 0}},
                    {"LittleFinger1_R", 5, {0, 0.04f, 0}},
                    {"LittleFinger2_R", 6, {0, 0.03f, 0}},
                    {"LittleFinger3_R", 7, {0, 0.02f, 0}},
                    {"LittleFinger4_R", 8, {0, 0.02f, 0}}});
  BuildVrHandsFromBody(hands, scene, path);
  for (int j = 0; j < 3; ++j)
    EXPECT_EQ(NameOf(scene, hands.models[0].joints[0][j]), "DEF-f_index.0" + std::to_string(j + 1) + ".L");
  // Finger 3 is the little finger. Its chain has four bones, and LittleFinger4_R, the farthest
  // from the palm, is left out.
  for (int j = 0; j < 3; ++j)
    EXPECT_EQ(NameOf(scene, hands.models[1].joints[3][j]), "LittleFinger" + std::to_string(j + 1) + "_R");
  // The passed-over bones still count as parts: hand.L, the ORG bone and three DEF bones make
  // five, as do hand.R and its four finger bones.
  EXPECT_TRUE(log.Has("info ", "VR hands: " + path + "'s left hand, 3 finger bones, 5 parts"));
  EXPECT_TRUE(log.Has("info ", "VR hands: " + path + "'s right hand, 3 finger bones, 5 parts"));
}

}  // namespace
}  // namespace qs
