// The scene record and its entity operations: reset, creation, finding by name, detaching from a
// parent, and fresh world matrices.
#include "scene/Scene.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <string>
#include <vector>

namespace {

using qs::Entity;
using qs::Scene;
using qs::Transform;

// Builds a transform whose yaw turns about +Y, so at 90 degrees local +X points along world -Z. An
// omitted scale means no scaling.
Transform Placed(glm::vec3 position, float yawDegrees = 0.0f, glm::vec3 scale = glm::vec3(1.0f)) {
  Transform t;
  t.position = position;
  t.rotation = glm::angleAxis(glm::radians(yawDegrees), glm::vec3(0, 1, 0));
  t.scale = scale;
  return t;
}

// Links the entity to its parent only after creation, so from then on `t` is read relative to
// `parent`. The cached WorldTransform was filled before the link and still holds the matrix of a
// root. That is why tests using this helper ask WorldMatrix, which follows the Parent chain.
Entity Child(Scene& scene, const std::string& name, Entity parent, const Transform& t) {
  const Entity e = scene.CreateEntity(name, t);
  scene.registry.Emplace<qs::Parent>(e, parent);
  return e;
}

// The tolerance is absolute and applies per element. glm matrices are column-major, so a failure
// at "element 3,r" is in the translation.
void ExpectNear(const glm::mat4& a, const glm::mat4& b, float tolerance = 1e-4f) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(a[c][r], b[c][r], tolerance) << "element " << c << "," << r;
}

TEST(Scene, ClearResetsTheLevelAndKeepsWhatOutlivesIt) {
  Scene scene;
  EXPECT_EQ(scene.name, "Untitled");
  const Entity e = scene.CreateEntity("Crate", Transform{});
  scene.name = "hall";
  scene.level_folder = "/levels";
  scene.scene_script = "print(1)";
  scene.strings_json = "{}";
  scene.cinematics_json = "[]";
  scene.settings.fog = 1.0f;
  scene.settings.cells.push_back({});
  scene.settings.default_reverb = "cave";
  scene.clips.push_back({});
  scene.playing.push_back({});
  scene.montages.push_back({});
  scene.next_montage = 3;
  scene.cooked_textures = 5;
  scene.UpdateWorldTransforms();
  const uint32_t frame = scene.transform_frame;

  // The second pass clears a scene that is already clear. It must give the same values again, and
  // the old handle `e` must stay invalid.
  for (int pass = 0; pass < 2; ++pass) {
    scene.Clear();
    EXPECT_FALSE(scene.registry.Valid(e));
    EXPECT_EQ(scene.registry.Alive(), 0u);
    EXPECT_EQ(scene.name, "Untitled");
    EXPECT_TRUE(scene.level_folder.empty());
    EXPECT_TRUE(scene.scene_script.empty());
    EXPECT_FLOAT_EQ(scene.settings.fog, 0.004f);
    EXPECT_TRUE(scene.settings.cells.empty());
    EXPECT_EQ(scene.settings.default_reverb, "none");
    // The test never changes the grapple mode or gravity, so these two lines pin down the defaults
    // that a reset settings block carries.
    EXPECT_EQ(scene.settings.grapple_mode, "swing");
    EXPECT_EQ(scene.settings.gravity, glm::vec3(0.0f, -9.81f, 0.0f));
    EXPECT_TRUE(scene.clips.empty());
    EXPECT_TRUE(scene.playing.empty());
    // what a reset leaves alone
    EXPECT_EQ(scene.strings_json, "{}");
    EXPECT_EQ(scene.cinematics_json, "[]");
    EXPECT_EQ(scene.montages.size(), 1u);
    EXPECT_EQ(scene.next_montage, 3);
    EXPECT_EQ(scene.cooked_textures, 5);
    EXPECT_EQ(scene.transform_frame, frame);
  }
}

TEST(Scene, CreateEntityGivesNameTransformAndAReadyWorldTransform) {
  Scene scene;
  const Transform t = Placed({1, 2, 3}, 30.0f, {2, 2, 2});
  const Entity e = scene.CreateEntity("Lamp", t);
  EXPECT_EQ(scene.registry.Get<qs::NameComponent>(e).name, "Lamp");
  EXPECT_EQ(scene.registry.Get<Transform>(e), t);
  const qs::WorldTransform& w = scene.registry.Get<qs::WorldTransform>(e);
  EXPECT_EQ(w.world, t.Matrix());
  // The cache fields keep their defaults although `world` is already filled: cached_local is the
  // identity, not `t`, and no parent is recorded. They don't describe the matrix beside them yet.
  EXPECT_EQ(w.visited_frame, 0u);
  EXPECT_EQ(w.changed_frame, 0u);
  EXPECT_EQ(w.cached_local, Transform{});
  EXPECT_EQ(w.cached_parent, qs::NullEntity);
  EXPECT_FALSE(scene.registry.AllOf<qs::Parent>(e));
}

struct FindCase {
  std::vector<std::string> names;  // created in this order
  std::string query;
  int expected;  // index into names, -1 for none
};

// An exact name wins. Otherwise a name matches if it is the query plus a dot and exactly three
// digits, and among several matches the last one in storage wins. The number itself isn't
// compared: with "Crate.002" made before "Crate.001", the query "Crate" finds "Crate.001". Only
// one suffix is removed, so "Crate.001.002" answers to "Crate.001".
TEST(Scene, FindByNamePrefersExactNamesThenTheNewestDuplicateSuffix) {
  const std::vector<FindCase> cases = {
      {{"Crate", "Crate.001", "Crate.002"}, "Crate", 0},
      {{"Crate.001", "Crate.002"}, "Crate", 1},
      {{"Crate.002", "Crate.001"}, "Crate", 1},
      {{"Crate.001", "Crate.001.002"}, "Crate.001", 0},
      {{"Crate.001.002"}, "Crate.001", 0},
      {{"Crate.0001", "Crate.01", "Crate.1a3"}, "Crate", -1},
      {{".001"}, "", -1},
      {{"A.001"}, "A", 0},
      {{"Box", "Box"}, "Box", 1},
      {{"Barrel"}, "Crate", -1},
      {{}, "Crate", -1},
  };
  // Each case gets its own scene, because entities left from an earlier case would take part in
  // the search.
  for (const FindCase& c : cases) {
    Scene scene;
    std::vector<Entity> made;
    for (const std::string& n : c.names) made.push_back(scene.CreateEntity(n, Transform{}));
    const Entity expected = c.expected < 0 ? qs::NullEntity : made[c.expected];
    EXPECT_EQ(scene.FindByName(c.query), expected) << "query '" << c.query << "' among "
                                                    << c.names.size() << " names";
  }
}

TEST(Scene, FindByNameFollowsStorageOrderAfterRemovals) {
  Scene scene;
  const Entity a = scene.CreateEntity("Crate.001", Transform{});
  const Entity b = scene.CreateEntity("Crate.002", Transform{});
  const Entity c = scene.CreateEntity("Crate.003", Transform{});
  scene.registry.Destroy(a);  // the newest (c) moves into a's place, b is now last
  EXPECT_EQ(scene.FindByName("Crate"), b);
  scene.registry.Destroy(b);
  EXPECT_EQ(scene.FindByName("Crate"), c);
}

TEST(Scene, UnparentKeepsTheWorldPlacementAndRemembersTheParent) {
  Scene scene;
  const Entity parent = scene.CreateEntity("Parent", Placed({5, 1, 0}, 90.0f, {2, 2, 2}));
  // In world space the child sits at (5, 1, -2): its offset of 1 along x is doubled by the
  // parent's scale and turned onto -z by the 90 degree yaw. The scales are uniform because a
  // rotated non-uniform scale would shear, which position, rotation and scale can't express.
  const Entity child = Child(scene, "Child", parent, Placed({1, 0, 0}, 45.0f));
  const glm::mat4 before = scene.WorldMatrix(child);

  scene.Unparent(child);
  EXPECT_FALSE(scene.registry.AllOf<qs::Parent>(child));
  ASSERT_TRUE(scene.registry.AllOf<qs::DetachedFrom>(child));
  EXPECT_EQ(scene.registry.Get<qs::DetachedFrom>(child).former_parent, parent);
  EXPECT_FALSE(scene.registry.AllOf<qs::CellMember>(child)) << "no cell above it";
  ExpectNear(scene.WorldMatrix(child), before);

  // The second call must not overwrite the record with a null parent.
  scene.Unparent(child);  // no parent any more: nothing
  EXPECT_EQ(scene.registry.Get<qs::DetachedFrom>(child).former_parent, parent);
}

TEST(Scene, UnparentBelowAStreamingCellRootRecordsTheCell) {
  Scene scene;
  const Entity cell = scene.CreateEntity("Cell cell_0_0", Transform{});
  scene.registry.Emplace<qs::StreamCellRoot>(cell);
  const Entity group = Child(scene, "Group", cell, Placed({0, 2, 0}));
  const Entity crate = Child(scene, "Crate", group, Placed({1, 0, 0}));
  // The cell root is two levels up, so the search has to climb past the group. CellMember names
  // the cell, while DetachedFrom names the direct parent.
  scene.Unparent(crate);
  ASSERT_TRUE(scene.registry.AllOf<qs::CellMember>(crate));
  EXPECT_EQ(scene.registry.Get<qs::CellMember>(crate).cell_root, cell);
  EXPECT_EQ(scene.registry.Get<qs::DetachedFrom>(crate).former_parent, group);
  // The local position becomes the world position: (1, 0, 0) plus the group's (0, 2, 0), under a
  // cell root at the origin.
  EXPECT_EQ(scene.registry.Get<Transform>(crate).position, glm::vec3(1, 2, 0));
}

TEST(Scene, UnparentOnACyclicChainEnds) {
  Scene scene;
  const Entity a = scene.CreateEntity("A", Transform{});
  const Entity b = Child(scene, "B", a, Transform{});
  // Closes the loop, a under b and b under a. The climb from `c` in search of a cell root never
  // meets an entity without a parent, so it needs a bound of its own, and reaching the checks
  // below is part of the test.
  scene.registry.Emplace<qs::Parent>(a, b);
  const Entity c = Child(scene, "C", a, Transform{});
  scene.Unparent(c);
  EXPECT_FALSE(scene.registry.AllOf<qs::CellMember>(c));
  EXPECT_EQ(scene.registry.Get<qs::DetachedFrom>(c).former_parent, a);
}

TEST(Scene, WorldMatrixComposesAtMost64Ancestors) {
  Scene scene;
  Entity at = scene.CreateEntity("Link 0", Placed({1, 0, 0}));
  // The last link has 70 ancestors, so an unlimited walk would give x = 71.
  for (int i = 1; i <= 70; ++i) at = Child(scene, "Link " + std::to_string(i), at, Placed({1, 0, 0}));
  // own transform and 64 ancestors: 65 steps of 1 along x
  EXPECT_FLOAT_EQ(scene.WorldMatrix(at)[3].x, 65.0f);

  // Links 0 to 3 add up to 4, well inside the limit, so a short chain is composed in full.
  const Entity shallow = scene.FindByName("Link 3");
  EXPECT_FLOAT_EQ(scene.WorldMatrix(shallow)[3].x, 4.0f);
}

TEST(Scene, WorldMatrixStopsAtADeadParent) {
  Scene scene;
  const Entity grand = scene.CreateEntity("Grand", Placed({100, 0, 0}));
  const Entity parent = Child(scene, "Parent", grand, Placed({10, 0, 0}));
  const Entity child = Child(scene, "Child", parent, Placed({1, 0, 0}));
  // The child's Parent component still names the destroyed entity. The walk has to check that the
  // handle is valid and stop there, giving 1 rather than 111 with both ancestors or 101 with the
  // grandparent alone.
  scene.registry.Destroy(parent);
  EXPECT_FLOAT_EQ(scene.WorldMatrix(child)[3].x, 1.0f);
}

TEST(Scene, SetWorldMatrixUnderARotatedScaledParentRoundTrips) {
  Scene scene;
  const Entity parent = scene.CreateEntity("Parent", Placed({3, -1, 2}, 70.0f, {2, 2, 2}));
  const Entity child = Child(scene, "Child", parent, Placed({1, 0, 0}));
  const glm::mat4 target = Placed({-4, 5, 6}, -20.0f, {0.5f, 0.5f, 0.5f}).Matrix();
  // The target is in world space, so the stored local transform has to undo the parent: scale 0.5
  // under a parent of 2 becomes 0.25, and yaw -20 under 70 becomes -90.
  scene.SetWorldMatrix(child, target);
  ExpectNear(scene.WorldMatrix(child), target);

  const Entity root = scene.CreateEntity("Root", Transform{});
  // Without a parent the local transform is the target itself. Only Transform is written, so code
  // that reads the cached matrix needs UpdateWorldTransforms first.
  scene.SetWorldMatrix(root, target);
  ExpectNear(scene.registry.Get<Transform>(root).Matrix(), target);
  EXPECT_EQ(scene.registry.Get<qs::WorldTransform>(root).world, glm::mat4(1.0f))
      << "the cached world matrix waits for the next update";
}

}  // namespace
