// How model parts are told apart by their names: side, finger, deform bones, and which hands source
// wins.
#include <gtest/gtest.h>

#include "scene/SceneComponents.h"
#include "xr/VrHands.h"

namespace qs {
namespace {

TEST(VrHandNames, SideAndFingerOfTheNamesModelsUse) {
  struct Case {
    const char* name;
    int side;
    int finger;
  };
  // Side 0 is left, 1 right and -1 unknown; fingers count from the index at 0 to the thumb at 4.
  // Tip, end, nub and metacarpal bones and those numbered zero are no finger joints and give -1,
  // but Index10 is one, since its number isn't zero. If a name holds both sides, the last one
  // counts, and the thumb wins over the index in thumb_index_base.
  const Case cases[] = {
      {"hand.L", 0, -1},           {"index_01_r", 1, 0},      {"LeftHandIndex1", 0, 0},
      {"LeftHandIndex0", 0, -1},   {"LittleFinger_R", 1, 3},  {"pinky_r", 1, 3},
      {"thumb_index_base", -1, 4}, {"Index_Tip.L", 0, -1},    {"Index1.L", 0, 0},
      {"RightHandMiddle2", 1, 1},  {"ring.02.l", 0, 2},       {"metacarpal_index.R", 1, -1},
      {"Thumb_End_L", 0, -1},      {"index_nub_r", 1, -1},    {"index_00_r", 1, -1},
      {"Palm", -1, -1},            {"l_r_hand", 1, -1},       {"Index10.R", 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SideOfName(c.name), c.side) << c.name;
    EXPECT_EQ(FingerOfName(c.name), c.finger) << c.name;
  }
}

TEST(VrHandNames, OnlyDefPrefixedBonesDeform) {
  EXPECT_FALSE(IsNotDeformBone("DEF-f_index.01.L"));
  EXPECT_FALSE(IsNotDeformBone("def_thumb"));
  EXPECT_TRUE(IsNotDeformBone("ORG-f_index.01.L"));
  EXPECT_TRUE(IsNotDeformBone("Def-index")) << "the case of the prefix counts";
  EXPECT_TRUE(IsNotDeformBone("index_DEF"));
}

TEST(VrHandNames, TheScriptsChoiceThenTheLevelsModelThenTheAssetFile) {
  struct Case {
    const char* choice;
    const char* level;
    const char* file;
    const char* source;
  };
  // The exact word gloves gives an empty source even if the level and the asset file offer a
  // model. With a capital it is a source like any other.
  const Case cases[] = {
      {"", "", "", ""},
      {"", "", "/game/assets/vr_hands.glb", "/game/assets/vr_hands.glb"},
      {"", "/lvl/hands.glb", "/game/assets/vr_hands.glb", "/lvl/hands.glb"},
      {"/lvl/mine.glb", "/lvl/hands.glb", "/game/assets/vr_hands.glb", "/lvl/mine.glb"},
      {"gloves", "/lvl/hands.glb", "/game/assets/vr_hands.glb", ""},
      {"Gloves", "", "", "Gloves"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChooseVrHandsSource(c.choice, c.level, c.file), c.source) << c.choice << " | " << c.level;
}

TEST(VrHandNames, TheSubtreeIsBreadthFirstWithDepths) {
  Registry registry;
  const Entity root = registry.Create(), a = registry.Create(), b = registry.Create(), aa = registry.Create(),
               other = registry.Create();
  // The grandchild gets its parent first, so the order in which the components are added differs
  // from the breadth-first order expected below.
  registry.Emplace<Parent>(aa, Parent{a});
  registry.Emplace<Parent>(a, Parent{root});
  registry.Emplace<Parent>(b, Parent{root});
  (void)other;
  const std::vector<std::pair<Entity, int>> list = CollectSubtree(registry, root);
  ASSERT_EQ(list.size(), 4u) << "the unrelated entity is left out";
  EXPECT_EQ(list[0], std::make_pair(root, 0));
  // Only the depth is checked for the two children, which leaves their order among themselves
  // open.
  EXPECT_EQ(list[1].second, 1);
  EXPECT_EQ(list[2].second, 1);
  EXPECT_EQ(list[3], std::make_pair(aa, 2)) << "the grandchild comes after both children";

  // Takes the entity and what hangs below it, and leaves its sibling and its parent alone.
  DestroySubtree(registry, a);
  EXPECT_FALSE(registry.Valid(a));
  EXPECT_FALSE(registry.Valid(aa));
  EXPECT_TRUE(registry.Valid(b));
  EXPECT_TRUE(registry.Valid(root));
}

}  // namespace
}  // namespace qs
