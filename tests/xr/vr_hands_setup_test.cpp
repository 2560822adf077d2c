// The VR hands' level start: when hands are made, what they are made of and how they hang
// together, and the glove meshes themselves.
#include <gtest/gtest.h>

#include "render/GlObjects.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <glm/gtc/matrix_transform.hpp>

#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "support/PlayerRunner.h"
#include "xr/HeldItems.h"
#include "xr/VrHands.h"
#include "xr/VrHandsWorld.h"

namespace qs {
namespace {

// Meshes here are built without an OpenGL context.
class WithoutGl : public ::testing::Test {
 protected:
  void SetUp() override { glObjectsEnabled = false; }
};
using VrGloveMeshes = WithoutGl;
using VrHandsWanted = WithoutGl;
// A level started with QS_FAKE_VR "1".
class VrHandsSetUp : public ::testing::Test, protected test::VrHandsWorld {};

// Maps each name to its entity. Entities without a NameComponent are left out, and where two share
// a name the one visited last wins, so a count taken from this map counts distinct names, not
// entities.
std::map<std::string, Entity> ByName(Scene& scene) {
  std::map<std::string, Entity> names;
  scene.registry.View<NameComponent>().Each([&](Entity e, const NameComponent& n) { names[n.name] = e; });
  return names;
}

// A variable that is set counts even when it is empty, so only null with no session makes nothing.
// A session makes the hands whatever the variable says.
TEST_F(VrHandsWanted, HandsAreMadeWithASessionOrFakeVrOnly) {
  struct Case {
    const char* fake_vr;  // null: unset
    bool session;
    bool made;
  };
  const Case cases[] = {{nullptr, false, false}, {"", false, true}, {"1", false, true},
                        {"anything", false, true}, {"1", true, true}, {nullptr, true, true}};
  for (const Case& c : cases) {
    // New state for each case, so that Alive() counts only what this one start made.
    Scene scene;
    VrHands hands;
    HeldItems held;
    VrHandsStart start;
    start.session = c.session;
    start.fake_vr_env = c.fake_vr;
    SetUpVrHands(hands, held, scene, start);
    const std::string label = std::string(c.fake_vr ? c.fake_vr : "(unset)") + (c.session ? " with a session" : "");
    // A session wins over the variable: "1" with a session still makes hands, but they aren't
    // marked as fake.
    EXPECT_EQ(hands.fake_vr, c.fake_vr != nullptr && !c.session) << label;
    // 34 is two hands, 2 x 5 x 3 = 30 finger joints and two aim dots.
    EXPECT_EQ(scene.registry.Alive(), c.made ? 34u : 0u) << label;
    EXPECT_EQ(scene.registry.Valid(hands.hands[1]), c.made) << label;
  }
}

// A null value leaves the flag as it was. Any other value decides it afresh: on only for exactly
// "1" with Vulkan and no session, otherwise off.
TEST_F(VrHandsWanted, FakeStereoNeedsVulkanNoSessionAndExactlyOne) {
  struct Case {
    const char* value;
    bool vulkan;
    bool session;
    bool before;
    bool after;
  };
  // Where a value is set, the flag starts as the opposite of what is expected, so a call that did
  // nothing would fail. "10" tells a comparison of the whole string from one of its first
  // character, and the two null rows show both flag values being kept.
  const Case cases[] = {{"1", true, false, false, true},   {"1", false, false, true, false},
                        {"10", true, false, true, false},  {"1", true, true, true, false},
                        {nullptr, true, false, true, true}, {nullptr, false, false, false, false},
                        {"", true, false, true, false}};
  for (const Case& c : cases) {
    bool flag = c.before;
    UpdateFakeStereo(flag, c.value, c.vulkan, c.session);
    // Streaming a null char pointer is undefined, so the unset case needs a text of its own.
    EXPECT_EQ(flag, c.after) << (c.value ? c.value : "(unset)") << " vulkan " << c.vulkan << " session " << c.session;
  }
}

TEST_F(VrHandsSetUp, HandsFingersAndDotsHangTogetherAsNamed) {
  std::map<std::string, Entity> names = ByName(scene);

  int prefixed = 0;
  // rfind with position 0 can match only at the very start, which makes this a "starts with" test.
  // The bool adds 0 or 1.
  for (const auto& [name, e] : names) prefixed += name.rfind("VR Hand ", 0) == 0;
  // Two hands and 30 finger joints. The aim dots begin with "VR Aim" and aren't counted.
  EXPECT_EQ(prefixed, 32);
  for (const char* hand : {"VR Hand Left", "VR Hand Right"})
    for (const char* finger : {"Index", "Middle", "Ring", "Little", "Thumb"})
      for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(names.count(std::string(hand) + " " + finger + " " + std::to_string(n))) << hand << finger << n;

  const Registry& reg = scene.registry;
  const Entity thumb3 = names["VR Hand Right Thumb 3"];
  // Stops here if there is no parent, before Get asks for the component.
  ASSERT_TRUE(reg.AllOf<Parent>(thumb3));
  EXPECT_EQ(reg.Get<Parent>(thumb3).parent, names["VR Hand Right Thumb 2"]);
  // Joints form a chain in which the second and third sit along their parent's +Y. The first joint
  // of a finger hangs on the hand itself and starts at its origin.
  EXPECT_EQ(reg.Get<Transform>(thumb3).position, glm::vec3(0.0f, 0.028f, 0.0f));
  EXPECT_EQ(reg.Get<Parent>(names["VR Hand Left Index 1"]).parent, names["VR Hand Left"]);
  EXPECT_EQ(reg.Get<Transform>(names["VR Hand Left Index 1"]).position, glm::vec3(0.0f));
  EXPECT_EQ(reg.Get<Transform>(names["VR Hand Left Little 2"]).position, glm::vec3(0.0f, 0.032f, 0.0f));
  // The indices are hand, finger and joint, all from 0, while the names count joints from 1:
  // [1][4][2] is right, thumb, third.
  EXPECT_EQ(hands.joints[1][4][2], thumb3);
  for (const char* root : {"VR Hand Left", "VR Hand Right", "VR Aim Dot", "VR Aim Dot Left"})
    EXPECT_FALSE(reg.AllOf<Parent>(names[root])) << root;

  const MeshRenderer& dot = reg.Get<MeshRenderer>(names["VR Aim Dot"]);
  ASSERT_EQ(dot.primitives.size(), 1u);
  // A primitive is a pair with the mesh first and the material second.
  EXPECT_EQ(dot.primitives[0].second->emissive, glm::vec3(6.0f, 0.6f, 0.4f));
  EXPECT_EQ(dot.primitives[0].first, hands.assets.aim_dot_mesh);
  // The bounds reach 1 on X, so the entity's scale is directly the radius of the dot. A mesh built
  // at another size would change every dot scaled this way.
  EXPECT_NEAR(dot.primitives[0].first->bounds_max.x, 1.0f, 1e-4f) << "a unit sphere sized by its entity";
  const MeshRenderer& palm = reg.Get<MeshRenderer>(names["VR Hand Left"]);
  EXPECT_EQ(palm.primitives[0].first, hands.assets.palms[0]);
  EXPECT_EQ(palm.primitives[0].second->base_color, glm::vec4(0.2f, 0.15f, 0.11f, 1.0f));
  EXPECT_FLOAT_EQ(palm.primitives[0].second->roughness, 0.65f);
  EXPECT_TRUE(palm.visible && palm.cast_shadows && !palm.vr_hidden);
  // 0.15 is the curl each finger starts a level with, before anything has moved it.
  for (float curl : hands.curls[0]) EXPECT_FLOAT_EQ(curl, 0.15f);
}

// Entities and per-level state belong to one level, while the meshes and the material in
// hands.assets are shared by the levels that follow.
TEST_F(VrHandsSetUp, ASecondLevelMakesNewEntitiesFromTheSameMeshes) {
  // Holding these pointers keeps the first mesh and material alive, so a newly built one can't
  // land at the same address and pass the comparison below by chance.
  const std::shared_ptr<Mesh> segment = hands.assets.segments[0][0];
  const std::shared_ptr<Material> material = hands.assets.hand_material;
  const Entity firstIndex = hands.joints[1][0][0];
  // Put the state out of its starting values, so that the checks after the second start can tell a
  // reset from a value that was never touched.
  hands.curls[1][0] = 0.9f;
  held.taken = true;
  held.items.push_back({1, firstIndex, Transform{}, glm::vec3(1.0f)});

  // The old entities go first. Until StartLevel runs, the handles in hands and held still name
  // entities of the cleared scene.
  scene.Clear();
  StartLevel("");
  EXPECT_NE(hands.joints[1][0][0], firstIndex);
  EXPECT_EQ(hands.assets.segments[0][0], segment);
  EXPECT_EQ(hands.assets.hand_material, material);
  // The new joint must draw the kept mesh, not merely leave it in the assets.
  EXPECT_EQ(scene.registry.Get<MeshRenderer>(hands.joints[1][0][0]).primitives[0].first, segment);
  EXPECT_FLOAT_EQ(hands.curls[1][0], 0.15f);
  EXPECT_TRUE(held.items.empty());
  EXPECT_FALSE(held.taken);

  // A level without fake VR resets the state and makes nothing.
  scene.Clear();
  // The handles have to become null even though nothing replaces them, or later code would take
  // the last level's hands for present.
  StartLevel(nullptr);
  EXPECT_EQ(hands.hands[0], NullEntity);
  EXPECT_EQ(hands.joints[1][4][2], NullEntity);
  EXPECT_EQ(scene.registry.Alive(), 0u);
}

// The folder is looked at on each start: the same folder gives an empty path first and the file's
// path once the file is there. The content "x" is no real model, so what counts here is that the
// file exists.
TEST_F(VrHandsSetUp, TheHandModelFileIsLookedForInTheAssetFolder) {
  test::TempDir dir;
  StartLevel("1", dir.path().string());
  EXPECT_EQ(hands.model_file, "");
  test::WriteText(dir / "vr_hands.glb", "x");
  StartLevel("1", dir.path().string());
  EXPECT_EQ(hands.model_file, (dir / "vr_hands.glb").string());
}

TEST_F(VrGloveMeshes, TheLeftPalmIsTheRightOneMirrored) {
  // Index 0 is left and 1 is right, as in the other arrays with one entry for each hand.
  const std::shared_ptr<Mesh> left = MakeVrPalmMesh(0), right = MakeVrPalmMesh(1);
  ASSERT_EQ(left->vertices.size(), right->vertices.size());
  // A box with four corners for each of its six faces has 24 vertices, so a larger count means
  // that more than the box went in.
  ASSERT_GT(left->vertices.size(), 24u) << "box, knuckle bar and thumb root";
  // The same piece turned for the other hand lists its vertices in another order, so each left
  // vertex is looked for among all the right ones.
  for (size_t i = 0; i < left->vertices.size(); ++i) {
    // Mirroring across the YZ plane flips only X. Just the positions are compared, not normals or
    // winding.
    const glm::vec3 mirrored = left->vertices[i].position * glm::vec3(-1.0f, 1.0f, 1.0f);
    // Starts further off than any vertex of a palm can be, so the first one compared replaces it.
    float nearest = 1e9f;
    for (const Vertex& r : right->vertices) nearest = std::min(nearest, glm::distance(mirrored, r.position));
    ASSERT_LT(nearest, 1e-5f) << "left vertex " << i << " has no mirror image in the right palm";
  }
  // The thumb root sticks out on one side in the grip frame: the hand's +X is the grip's -Z for the
  // right hand, and in the grip's X the thumb side is where the bounds reach further.
  EXPECT_NEAR(left->bounds_min.x, -right->bounds_max.x, 1e-5f);
  // For bounds that are symmetric in X the sum of both ends is 0. Bounds from -0.02 to 0.03, say,
  // give 0.01. Without this check two identical symmetric palms would pass the mirror test as
  // well.
  EXPECT_GT(std::fabs(right->bounds_max.x + right->bounds_min.x), 0.001f) << "the palm is not symmetric";
}

// The arguments are radius and length. The rounded ends reach one radius past both joints, so Y
// runs from -0.01 to 0.04 + 0.01 = 0.05, and neighbouring segments overlap at the joint they
// share.
TEST_F(VrGloveMeshes, AFingerSegmentSpansFromItsJointToTheNext) {
  const std::shared_ptr<Mesh> segment = MakeFingerSegmentMesh(0.01f, 0.04f);
  EXPECT_NEAR(segment->bounds_min.y, -0.01f, 1e-5f);
  EXPECT_NEAR(segment->bounds_max.y, 0.05f, 1e-5f);
  EXPECT_NEAR(segment->bounds_max.x, 0.01f, 1e-4f);
}

TEST_F(VrGloveMeshes, TransformedNormalsUseTheInverseTransposeAndTangentsKeepTheirHandedness) {
  Vertex v;
  v.position = {1.0f, 1.0f, 0.0f};
  v.normal = glm::normalize(glm::vec3(1.0f, 1.0f, 0.0f));  // the face x + y = 2
  v.tangent = {glm::normalize(glm::vec3(1.0f, -1.0f, 0.0f)), -1.0f};
  // One vertex three times gives a triangle without area, which is enough because only the
  // transformed vertex is looked at.
  Mesh source({v, v, v}, {0, 1, 2});
  // Two vertices are there beforehand, so the source's indices 0, 1, 2 must be shifted by 2 and
  // its first vertex lands at vertices[2].
  std::vector<Vertex> vertices(2);
  std::vector<uint32_t> indices{0, 1};
  // The right factor applies first: (1, 1, 0) is stretched to (2, 1, 0) and then moved to (2, 1,
  // 3). The move must leave normal and tangent alone.
  const glm::mat4 m = glm::translate(glm::mat4(1.0f), {0.0f, 0.0f, 3.0f}) * glm::scale(glm::mat4(1.0f), {2.0f, 1.0f, 1.0f});
  AppendTransformedMesh(vertices, indices, source, m);
  ASSERT_EQ(vertices.size(), 5u);
  EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1, 2, 3, 4})) << "indices follow the vertices already there";
  const Vertex& out = vertices[2];
  EXPECT_NEAR(glm::distance(out.position, glm::vec3(2.0f, 1.0f, 3.0f)), 0.0f, 1e-6f);
  // The face becomes x / 2 + y = 2, whose normal is (1, 2, 0) normalised, not the stretched (2, 1, 0).
  EXPECT_NEAR(glm::distance(out.normal, glm::normalize(glm::vec3(1.0f, 2.0f, 0.0f))), 0.0f, 1e-5f);
  // A tangent lies in the surface and so goes through the matrix itself: (1, -1, 0) becomes (2,
  // -1, 0), still at right angles to the new normal, since 2 x 1 - 1 x 2 = 0.
  EXPECT_NEAR(glm::distance(glm::vec3(out.tangent), glm::normalize(glm::vec3(2.0f, -1.0f, 0.0f))), 0.0f, 1e-5f);
  // w is only a sign for the bitangent's direction and mustn't be scaled or normalised with the
  // other three.
  EXPECT_EQ(out.tangent.w, -1.0f);
}

// s is 1 for the right hand and -1 for the left. In the hand frame the fingers run along +Y and
// the palm faces +Z, so in the grip the fingers point down -Y and the palms face each other.
// Comparing turned axes instead of quaternions avoids the case where q and -q are the same
// rotation.
TEST_F(VrGloveMeshes, TheGripRotationTurnsTheHandFrameIntoTheGrip) {
  for (float s : {1.0f, -1.0f}) {
    const glm::quat g = GripRotation(s);
    EXPECT_NEAR(glm::distance(g * glm::vec3(1, 0, 0), glm::vec3(0, 0, -s)), 0.0f, 1e-6f) << s;
    EXPECT_NEAR(glm::distance(g * glm::vec3(0, 1, 0), glm::vec3(0, -1, 0)), 0.0f, 1e-6f) << s;
    EXPECT_NEAR(glm::distance(g * glm::vec3(0, 0, 1), glm::vec3(-s, 0, 0)), 0.0f, 1e-6f) << s;
  }
}

}  // namespace
}  // namespace qs
