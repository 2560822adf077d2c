// Building cloth: welding, faces, the vertex cap, pins, bend links, skins, the undo of a failed
// build and rebuilding after a reset.
#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "cloth_fixture.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

using test::ClothLevel;

Vertex At(glm::vec3 p) {
  Vertex v;
  v.position = p;
  v.normal = glm::vec3(0, 1, 0);
  return v;
}

// Each point becomes its own vertex, duplicates included, so any merging a test sees is the cloth
// build's work. The indices go in as given and must stay below the number of points.
std::shared_ptr<Mesh> MakeMesh(const std::vector<glm::vec3>& points, std::vector<uint32_t> indices) {
  std::vector<Vertex> vertices;
  for (const glm::vec3& p : points) vertices.push_back(At(p));
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

// Faces are compared in node numbers, which run in order of first appearance. In the quad, points
// 0, 1 and 2 become nodes 0, 1 and 2; point 3 lands on node 2, point 4 on node 1, and point 5
// becomes node 3, so the triangle 3, 4, 5 reads 2, 1, 3. The order of faces and of the corners
// inside a face is part of the check.
TEST(ClothBuild, WeldingAndFaces) {
  struct Case {
    const char* what;
    std::vector<glm::vec3> points;
    std::vector<uint32_t> indices;
    size_t nodes;
    std::vector<std::array<uint32_t, 3>> faces;
  };
  // In the -0 case the triangle 3, 1, 2 turns into 0, 1, 2 once points 0 and 3 share a node, so it
  // repeats the first face and is dropped. In the last case a gap of 1e-7 is enough to keep two
  // nodes, and with them both faces.
  const std::vector<Case> cases = {
      {"a quad as two triangles with their own corners welds into one sheet",
       {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}},
       {0, 1, 2, 3, 4, 5},
       4,
       {{0, 1, 2}, {2, 1, 3}}},
      {"-0 and +0 weld", {{-0.0f, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0.0f, 0, 0}}, {0, 1, 2, 3, 1, 2}, 3, {{0, 1, 2}}},
      {"the same three vertices wound the other way keep the first face",
       {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}},
       {0, 1, 2, 0, 2, 1},
       3,
       {{0, 1, 2}}},
      {"a face that collapses onto two vertices is dropped",
       {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 0}},
       {0, 1, 2, 2, 3, 0},
       3,
       {{0, 1, 2}}},
      {"positions a bit apart stay apart", {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1e-7f, 0, 0}}, {0, 1, 2, 3, 1, 2}, 4,
       {{0, 1, 2}, {3, 1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClothLevel level;
    const Entity e = level.AddCloth("Weld", glm::vec3(0), {MakeMesh(c.points, c.indices)});
    level.Start();
    const ClothInstance* cloth = level.Instance(e);
    ASSERT_NE(cloth, nullptr);
    EXPECT_EQ(static_cast<size_t>(cloth->body->m_nodes.size()), c.nodes);
    EXPECT_EQ(cloth->triangles, c.faces);
    // The map has an entry for each mesh vertex, not for each node: six for the quad with its four
    // nodes.
    EXPECT_EQ(cloth->vertexMap.size(), c.points.size());
  }
}

TEST(ClothBuild, MessagesAndTheUndoOfAFailedBuild) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<glm::vec3> many;
  // Rows of 200 keep all points distinct, the last at (0, 0, 100), so welding can't bring the
  // count back under the cap. The triangle over points 0, 1 and 200 is a proper face, which leaves
  // the count as the only reason to refuse.
  for (int i = 0; i < 20001; ++i) many.push_back(glm::vec3(static_cast<float>(i % 200), 0, static_cast<float>(i / 200)));
  struct Case {
    const char* what;
    std::vector<glm::vec3> points;
    std::vector<uint32_t> indices;
    std::vector<ClothPin> pins;
    std::string message;
  };
  // The first case collapses in two ways: 0, 1, 1 names a vertex twice, while 2, 3, 1 has three
  // different indices but points 1 and 3 share a position.
  const std::vector<Case> cases = {
      {"degenerate triangles", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {1, 0, 0}}, {0, 1, 1, 2, 3, 1}, {}, "Cloth Bad: its mesh has no faces"},
      {"two vertices", {{0, 0, 0}, {1, 0, 0}}, {0, 1, 0}, {}, "Cloth Bad: its mesh has no faces"},
      {"20001 vertices", many, {0, 1, 200}, {},
       "Cloth Bad: 20001 vertices is too many to simulate (at most 20000: decimate it)"},
      {"a position that is not a number", {{0, 0, 0}, {1, 0, 0}, {0, 0, nan}}, {0, 1, 2}, {},
       "Cloth Bad: its mesh or pins hold values that are not numbers"},
      {"a pin that is not a number", {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {0, 1, 2}, {{glm::vec3(0), nan}},
       "Cloth Bad: its mesh or pins hold values that are not numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    ClothLevel level;
    const std::shared_ptr<Mesh> mesh = MakeMesh(c.points, c.indices);
    Cloth settings;
    settings.pins = c.pins;
    const Entity e = level.AddCloth("Bad", glm::vec3(0), {mesh}, settings);
    Skin skin;
    skin.joints.push_back(e);
    level.scene.registry.Emplace<Skin>(e, skin);
    // The mark is set by hand before the build, so finding it gone afterwards shows that a failed
    // build removes it.
    level.scene.registry.Emplace<Deforming>(e);
    level.Start();
    EXPECT_TRUE(log.Has("warn ", c.message)) << c.message;
    EXPECT_EQ(level.Soft().cloths.size(), 0u);
    // The flag is true although no cloth exists, so code that needs a working cloth must look for
    // an instance instead.
    EXPECT_TRUE(level.scene.registry.Get<Cloth>(e).built) << "tried once per level build";
    const MeshRenderer& r = level.scene.registry.Get<MeshRenderer>(e);
    ASSERT_EQ(r.primitives.size(), 1u);
    EXPECT_EQ(r.primitives[0].first, mesh) << "the plain mesh stays";
    EXPECT_TRUE(level.scene.registry.AllOf<Skin>(e)) << "the skin is put back";
    EXPECT_FALSE(level.scene.registry.AllOf<Deforming>(e));
    log.Clear();
    level.Frames(3);
    EXPECT_FALSE(log.Contains("Cloth Bad")) << "not tried again";
  }
}

TEST(ClothBuild, TwentyThousandVerticesBuild) {
  test::LogCapture log;
  ClothLevel level;
  Cloth settings;
  // No bend links are made at 0, which keeps this sheet cheaper to build. Its 200 x 100 vertices
  // are exactly the cap, so the limit is inclusive, and the faces are 2 * 199 * 99 = 39402.
  settings.bend = 0.0f;
  level.AddCloth("Big", glm::vec3(0, 5, 0), {test::GridMesh(200, 100, 10.0f)}, settings);
  level.Start();
  EXPECT_TRUE(log.Has("info ", "Cloth Big: 20000 vertices, 39402 faces, 0 pinned")) << log.Contains("Cloth Big");
}

TEST(ClothBuild, NoRoomForTheSoftBody) {
  test::LogCapture log;
  ClothLevel level;
  level.AddSheet("Full", glm::vec3(0), 4, 1.0f);
  // These are the steps of Start() taken apart: the frame is what builds the cloth, so
  // freeBodySlots has to be replaced before it runs. Reporting zero slots reaches the refusal
  // without filling the world with bodies.
  level.scene.UpdateWorldTransforms();
  level.world.Build(level.scene);
  level.Soft().freeBodySlots = [] { return size_t(0); };
  level.Frames(1, 0.0f);
  EXPECT_TRUE(log.Has("warn ", "Cloth Full: no room for its soft body"));
  EXPECT_TRUE(level.Soft().cloths.empty());
}

// A sheet built on success holds private meshes, no levels of detail and is deforming.
TEST(ClothBuild, ASuccessfulBuildGivesTheEntityPrivateMeshes) {
  test::LogCapture log;
  ClothLevel level;
  const std::shared_ptr<Mesh> a = test::GridMesh(4, 4, 1.0f);
  const Entity e = level.AddCloth("Sheet", glm::vec3(0, 2, 0), {a});
  // Added so that the empty list below proves the build cleared it.
  level.scene.registry.Get<MeshRenderer>(e).lods.push_back(MeshLod{});
  level.Start();
  EXPECT_TRUE(log.Has("info ", "Cloth Sheet: 16 vertices, 18 faces, 0 pinned"));
  const MeshRenderer& r = level.scene.registry.Get<MeshRenderer>(e);
  ASSERT_EQ(r.primitives.size(), 1u);
  EXPECT_NE(r.primitives[0].first, a);
  EXPECT_TRUE(r.primitives[0].first->keep_previous_positions);
  EXPECT_TRUE(r.lods.empty());
  EXPECT_TRUE(level.scene.registry.AllOf<Deforming>(e));
  EXPECT_EQ(level.scene.registry.Get<Cloth>(e).sourceMeshes[0].first, a);
  // Nodes in world space, at the entity's place.
  const ClothInstance& cloth = *level.Instance(e);
  EXPECT_NEAR(ClothLevel::Node(cloth, 0).y, 2.0f, 1e-6f);
}

TEST(ClothBuild, PinWeights) {
  // A sheet with pins at its first vertex (weight 1) and its second (0.5).
  struct Case {
    const char* what;
    bool skinned;
  };
  for (const Case& c : {Case{"plain", false}, Case{"skinned", true}}) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    ClothLevel level;
    Cloth settings;
    const std::shared_ptr<Mesh> mesh = test::GridMesh(3, 3, 1.0f);
    settings.pins = {{mesh->vertices[0].position, 1.0f}, {mesh->vertices[1].position, 0.5f}};
    const Entity e = level.AddCloth("Pinned", glm::vec3(0, 2, 0), {mesh}, settings);
    if (c.skinned) {
      const Entity joint = level.scene.CreateEntity("Bone", Transform{});
      Skin skin;
      skin.joints = {joint};
      skin.inverse_bind_matrices = {glm::mat4(1.0f)};
      level.scene.registry.Emplace<Skin>(e, skin);
    }
    level.Start();
    const ClothInstance* cloth = level.Instance(e);
    ASSERT_NE(cloth, nullptr);
    EXPECT_TRUE(log.Has("info ", std::string("Cloth Pinned: 9 vertices, 8 faces, 1 pinned") + (c.skinned ? ", skinned" : "")));
    // This holds for the plain sheet too, because its half-pinned vertex is held through a skin
    // entry. The flag therefore doesn't tell whether the entity had a Skin; the ending of the log
    // line does.
    EXPECT_TRUE(cloth->skinned);
    // m_im is Bullet's inverse mass: at 0, forces and links can't move the node, so the cloth code
    // has to place it.
    EXPECT_EQ(cloth->body->m_nodes[0].m_im, 0.0f) << "the fully pinned vertex doesn't move by itself";
    if (!c.skinned) {
      // Without a Skin the weight decides where a vertex goes: 1 puts it in the pinned list, 0.5
      // gives it a skin entry with a reach of (1 - 0.5) * 0.2 = 0.1 m, and 0 leaves it out of
      // both.
      EXPECT_EQ(cloth->pinned, std::vector<uint32_t>{0});
      EXPECT_FALSE(cloth->tethers.empty()) << "tethers to the pin";
      ASSERT_EQ(cloth->skin.size(), 1u) << "only the half-pinned vertex is skinned";
      EXPECT_EQ(cloth->skin[0].vertex, 1u);
      EXPECT_NEAR(cloth->skin[0].maxDistance, 0.1f, 1e-6f);
    } else {
      EXPECT_TRUE(cloth->pinned.empty());
      EXPECT_TRUE(cloth->tethers.empty());
      // With a Skin each vertex gets an entry: weight 1 leaves a reach of 0 m, 0.5 leaves 0.1 m
      // and no pin the full 0.2 m. The full pin sits in this list instead of the pinned one, and
      // no tethers are made.
      ASSERT_EQ(cloth->skin.size(), 9u);
      EXPECT_EQ(cloth->skin[0].maxDistance, 0.0f);
      EXPECT_NEAR(cloth->skin[1].maxDistance, 0.1f, 1e-6f);
      EXPECT_NEAR(cloth->skin[2].maxDistance, 0.2f, 1e-6f);
    }
  }
}

TEST(ClothBuild, PinGridWeights) {
  const std::vector<ClothPin> pins = {{{0, 0, 0}, 0.5f}, {{1, 0, 0}, 1.5f}, {{2, 0, 0}, -0.5f},
                                      {{3, 0, 0}, 0.25f}, {{3, 0, 0}, 0.75f}, {{-0.0f, 5, 0}, 1.0f}};
  // The cell size is also the reach of a pin. At 0.9995 the pin at 1 is only 0.0005 away but
  // across a cell border, so a lookup confined to its own cell would miss it.
  const PinGrid grid(pins, 0.01f);
  struct Case {
    const char* what;
    glm::vec3 at;
    float weight;
  };
  const Case cases[] = {
      {"on a pin", {0, 0, 0}, 0.5f},
      {"within one cell size", {0.009f, 0, 0}, 0.5f},
      {"just across a cell border", {0.9995f, 0, 0}, 1.0f},
      {"beyond the cell size", {0.02f, 0, 0}, 0.0f},
      {"above 1 acts as 1", {1, 0, 0}, 1.0f},
      {"below 0 acts as 0", {2, 0, 0}, 0.0f},
      {"the last of equally near pins wins", {3, 0, 0}, 0.75f},
      {"+0 finds a pin at -0", {0.0f, 5, 0}, 1.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(grid.WeightAt(c.at), c.weight) << c.what;
}

// A weight of 0.5 lets the vertices stray at most half the 0.2 m reach from where the entity
// carries them; a heavy hanging sheet strays that far.
TEST(ClothBuild, HalfPinnedVerticesStrayAtMostHalfTheReach) {
  ClothLevel level;
  const Entity e = level.AddBanner("Hanging", glm::vec3(0, 3, 0), 5, 1.0f, 0.5f);
  level.Start();
  level.Frames(120);
  const ClothInstance& cloth = *level.Instance(e);
  const Mesh& mesh = level.Loaded(e);
  float furthest = 0.0f;
  // No two grid vertices coincide, so node i is vertex i, and the first five are the top row that
  // AddBanner pins.
  for (int i = 0; i < 5; ++i) furthest = std::max(furthest, glm::distance(ClothLevel::Node(cloth, i), mesh.vertices[i].position + glm::vec3(0, 3, 0)));
  EXPECT_LE(furthest, 0.1f + 1e-4f);
  // Without this lower bound, a row held as if fully pinned would pass too.
  EXPECT_GT(furthest, 0.05f) << "they hang lower than their rest places";
}

TEST(ClothBuild, BendLinks) {
  for (float bend : {0.0f, 0.3f}) {
    ClothLevel level;
    Cloth settings;
    settings.bend = bend;
    const Entity e = level.AddSheet("Bend", glm::vec3(0), 4, 1.0f, settings);
    level.Start();
    const btSoftBody& body = *level.Instance(e)->body;
    // The edges are 12 along the rows, 12 along the columns and 9 diagonals, the same for both
    // bend settings.
    int bending = 0;
    for (int i = 0; i < body.m_links.size(); ++i) bending += body.m_links[i].m_bbending != 0;
    // A 4 x 4 grid has 33 edges (with the diagonals).
    EXPECT_EQ(body.m_links.size() - bending, 33);
    if (bend == 0.0f) {
      EXPECT_EQ(bending, 0);
    } else {
      EXPECT_GT(bending, 0);
      // Reading the last link relies on bend links being added after the edge links.
      EXPECT_NEAR(body.m_links[body.m_links.size() - 1].m_material->m_kLST, ClothBendStiffness(0.3f), 1e-6f);
    }
  }
}

// The expected numbers fit 2 / (2 + x). For edges x is 9 * (1 - setting)^2: 0.09 at 0.9 and 9 at
// 0. For bending it is 10^(3 - 5 * setting): 0.01 at 1 and 1000 at 0. Edges thus reach a stiffness
// of 1, while bending stays just below it.
TEST(ClothBuild, StiffnessTable) {
  struct Case {
    float setting, edge, bend;
  };
  for (const Case& c : {Case{1.0f, 1.0f, 2.0f / (2.0f + 0.01f)}, Case{0.9f, 2.0f / 2.09f, 2.0f / (2.0f + std::pow(10.0f, -1.5f))},
                        Case{0.0f, 2.0f / 11.0f, 2.0f / 1002.0f}}) {
    EXPECT_NEAR(ClothEdgeStiffness(c.setting), c.edge, 1e-5f) << c.setting;
    EXPECT_NEAR(ClothBendStiffness(c.setting), c.bend, 1e-5f) << c.setting;
  }
}

// A skinned cloth takes the skin off its entity, keeps it, and a reset rebuilds from the loaded
// meshes and that kept skin.
TEST(ClothBuild, SkinnedClothAndRebuildAfterAReset) {
  test::LogCapture log;
  ClothLevel level;
  Transform boneAt;
  boneAt.position = glm::vec3(0, 2, 0);
  const Entity joint = level.scene.CreateEntity("Bone", boneAt);
  const std::shared_ptr<Mesh> mesh = test::GridMesh(4, 4, 1.0f, true);
  const Entity e = level.AddCloth("Cape", glm::vec3(0), {mesh});
  Skin skin;
  skin.joints = {joint};
  skin.inverse_bind_matrices = {glm::mat4(1.0f)};
  level.scene.registry.Emplace<Skin>(e, skin);
  level.Start();
  EXPECT_TRUE(log.Has("info ", "Cloth Cape: 16 vertices, 18 faces, 0 pinned, skinned"));
  EXPECT_FALSE(level.scene.registry.AllOf<Skin>(e));
  EXPECT_EQ(level.scene.registry.Get<Cloth>(e).skin.joints, skin.joints);
  // The cloth starts in the skinned pose: at the bone, 2 m up.
  EXPECT_NEAR(ClothLevel::Node(*level.Instance(e), 0).y, 2.0f, 1e-5f);
  // Lets the cloth leave its starting shape, so a rebuild from the simulated mesh would show up in
  // the comparison below.
  level.Frames(30);

  log.Clear();
  // A second Build is the reset: it drops the instances and clears the built flag, which lets the
  // next frame build the cloth anew. That frame has no step, so the vertices can be compared with
  // the rest shape before anything falls.
  level.world.Build(level.scene);
  EXPECT_TRUE(level.Soft().cloths.empty());
  EXPECT_FALSE(level.scene.registry.Get<Cloth>(e).built);
  level.Frames(1, 0.0f);
  EXPECT_TRUE(log.Has("info ", "Cloth Cape: 16 vertices, 18 faces, 0 pinned, skinned")) << "the kept skin";
  const MeshRenderer& r = level.scene.registry.Get<MeshRenderer>(e);
  ASSERT_EQ(r.primitives.size(), 1u);
  EXPECT_NE(r.primitives[0].first, mesh);
  for (size_t i = 0; i < mesh->vertices.size(); ++i) {
    // From the loaded mesh (entity at the origin, the bone 2 m up): the rest shape again.
    EXPECT_NEAR(glm::distance(r.primitives[0].first->vertices[i].position, mesh->vertices[i].position + glm::vec3(0, 2, 0)), 0.0f, 1e-5f);
  }
  EXPECT_EQ(level.scene.registry.Get<Cloth>(e).sourceMeshes[0].first, mesh);
}

}  // namespace
}  // namespace qs
