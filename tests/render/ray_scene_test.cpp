// The ray-tracing scene: trees and traversal against brute force, the gathering's edge cases, the
// kept path for cloth, refits, deforming geometry, the morph choice and the change hash.
#include "render/ray_fixture.h"

#include "anim/AnimComponents.h"
#include "physics/SoftBodyComponents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>

namespace qs::test {
namespace {

// Fills scenes with entities, lets RayScene::Build turn them into flat arrays of nodes, triangles,
// instances and materials, then reads those arrays and counters or sends rays through them. Rays
// are judged against BruteForce over the same RayScene or against distances worked out by hand.
// Where a test calls Build several times on one RayScene the order matters, because what earlier
// calls left behind decides whether geometry is kept, refit or built anew. StaticBlas and
// BuildHairBlas are also called directly, without a gathered scene, and the last test needs no
// RayScene.
std::shared_ptr<Material> Plain() { return std::make_shared<Material>(); }

// Needs rays to be built already. A failed ASSERT returns from this helper only, so the calling
// test carries on after it.
void ExpectTraversalMatchesBruteForce(const RayScene& rays, uint32_t seed, int count) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  int hits = 0;
  for (int i = 0; i < count; ++i) {
    RayQuery q;
    q.origin = glm::vec3(unit(random) * 50, 5 + unit(random) * 10, unit(random) * 50);
    // The y part runs from -3.9 to 2.1, so more rays go down than up.
    q.direction = glm::vec3(unit(random), unit(random) - 0.3f, unit(random)) * 3.0f;  // not unit length
    const RayHit tree = TraceRay(rays, q), brute = BruteForce(rays, q);
    ASSERT_EQ(tree.hit, brute.hit) << "ray " << i;
    if (!brute.hit) continue;
    ++hits;
    // The tolerance grows with distance: 0.001 up to t = 1, but 0.04 at t = 40.
    EXPECT_NEAR(tree.t, brute.t, 1e-3f * std::max(1.0f, brute.t)) << "ray " << i;
    // The same ray again as a shadow ray. With anyHit the walk may stop at a triangle other than
    // the nearest, so t is only bounded, not compared. The reach ends 0.1% past the nearest hit so
    // that rounding can't cut that hit off.
    q.anyHit = true;
    q.maxDistance = brute.t * 1.001f;
    const RayHit shadow = TraceRay(rays, q);
    EXPECT_TRUE(shadow.hit) << "ray " << i;
    EXPECT_LE(shadow.t, brute.t * 1.001f);
  }
  // Without this, rays that all miss would pass as agreement. For 400 rays at least 101 must hit.
  EXPECT_GT(hits, count / 4) << "the scene should stand in the way of many rays";
}

TEST(RayScene, TreesAndTraversalAgreeWithBruteForce) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    Scene scene;
    RayScene rays;
    // A first mesh moves the second one's triangles to an offset in the shared arrays.
    AddEntity(scene, MeshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}), Plain(), glm::translate(glm::mat4(1), glm::vec3(0, 90, 0)));
    // A shift and a turn, so object space and world space differ and a ray not carried between
    // them properly would disagree with brute force.
    const glm::mat4 world = glm::rotate(glm::translate(glm::mat4(1), glm::vec3(2, 0, -3)), 0.3f, glm::vec3(0, 1, 0));
    AddEntity(scene, MeshOf(LevelLikeTriangles(seed, 20000)), Plain(), world);
    rays.Build(scene);
    ASSERT_EQ(rays.instanceCount, 2u);
    EXPECT_LE(BvhDepth(rays.blasNodes, rays.instances[1].blasRoot), kMaxBvhLevels);
    ExpectTraversalMatchesBruteForce(rays, seed, 400);
  }
}

TEST(RayScene, GatheringFollowsVisibilityTemplatesAndSharing) {
  Scene scene;
  RayScene rays;
  const auto quad = MeshOf({{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 0}, {1, 0, 1}, {0, 0, 1}});
  const auto material = Plain();
  const Entity a = AddEntity(scene, quad, material);
  const Entity b = AddEntity(scene, quad, material, glm::translate(glm::mat4(1), glm::vec3(5, 0, 0)));
  AddEntity(scene, MeshOf({{0, 0, 0}, {1, 0, 0}}), material);  // two indices: no instance
  AddEntity(scene, quad, nullptr);                             // no material: no instance

  EXPECT_TRUE(rays.Build(scene));
  EXPECT_FALSE(rays.Build(scene)) << "nothing changed";
  ASSERT_EQ(rays.instanceCount, 2u);
  // Both entities hold the same mesh pointer, so they share one tree and one range of triangles;
  // only the instances differ.
  EXPECT_EQ(rays.instances[0].blasRoot, rays.instances[1].blasRoot);
  EXPECT_EQ(rays.instances[0].firstTri, rays.instances[1].firstTri);
  EXPECT_EQ(rays.instances[0].triCount, 2u);
  EXPECT_EQ(rays.instances[0].material, rays.instances[1].material);
  ASSERT_EQ(rays.materials.size(), 1u);
  EXPECT_EQ(rays.materials[0].params.z, -1.0f);
  EXPECT_EQ(rays.materials[0].flags.y, -1.0f);

  scene.registry.Get<MeshRenderer>(a).visible = false;
  EXPECT_TRUE(rays.Build(scene));
  EXPECT_EQ(rays.instanceCount, 1u);
  // With a hidden and b now a template, nothing is left to gather. Each such step must also make
  // Build report a change.
  scene.registry.Emplace<Template>(b);
  EXPECT_TRUE(rays.Build(scene));
  EXPECT_EQ(rays.instanceCount, 0u);
  // An empty scene still gets a root node, with a count of 0, so a walk has a node to read and
  // ends there.
  ASSERT_EQ(rays.tlasNodes.size(), 1u);
  EXPECT_EQ(rays.tlasNodes[0].count, 0u);
  EXPECT_TRUE(rays.tlasIndex.empty());
  RayQuery q;
  // Straight down onto the place where a's quad lay, so a leftover tree would give a hit.
  q.origin = glm::vec3(0.5f, 1, 0.5f);
  q.direction = glm::vec3(0, -1, 0);
  EXPECT_FALSE(TraceRay(rays, q).hit);
}

// Forces two meshes into the same static storage, one after the other, to show that an address
// alone doesn't identify a mesh in StaticBlas. If it did, the second mesh would get the first
// one's single triangle.
TEST(RayScene, AFreedMeshAtTheSameAddressGetsItsOwnTree) {
  Scene scene;
  RayScene rays;
  alignas(Mesh) static unsigned char storage[sizeof(Mesh)];
  auto placed = [](std::vector<glm::vec3> corners) {
    const auto source = MeshOf(corners);
    Mesh* mesh = new (storage) Mesh(source->vertices, source->indices);
    // The storage is static, so the deleter runs the destructor and frees no memory for the object
    // itself.
    return std::shared_ptr<Mesh>(mesh, [](Mesh* m) { m->~Mesh(); });
  };
  auto first = placed({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}});
  const BlasInfo one = rays.StaticBlas(first);
  EXPECT_EQ(one.triCount, 1u);
  // Must end the first mesh's life before the second is constructed in its place. That holds only
  // while StaticBlas keeps no owning reference.
  first.reset();
  auto second = placed({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {2, 0, 0}, {3, 0, 0}, {2, 0, 1}});
  ASSERT_EQ(static_cast<void*>(second.get()), static_cast<void*>(storage));
  EXPECT_EQ(rays.StaticBlas(second).triCount, 2u);
  EXPECT_EQ(rays.StaticBlas(second).root, rays.StaticBlas(second).root) << "and keeps it";
}

TEST(RayScene, ClothIsKeptFromItsThirdUnchangedCall) {
  Scene scene;
  RayScene rays;
  const auto sheet = MeshOf({{0, 0, 0}, {1, 0, 0}, {1, 0, 1}});
  const Entity cloth = AddEntity(scene, sheet, Plain());
  scene.registry.Emplace<Cloth>(cloth);
  rays.Build(scene);
  EXPECT_EQ(rays.rt_cloth_kept, 0u);
  EXPECT_EQ(rays.rt_cloth_built, 1u);
  rays.Build(scene);
  EXPECT_EQ(rays.rt_cloth_kept, 0u) << "kept, but built again on the full path";
  const size_t triangles = rays.triangles.size();
  rays.Build(scene);
  // rt_cloth_kept counts for one Build call: it is 1 here and back at 0 after the move below.
  EXPECT_EQ(rays.rt_cloth_kept, 1u);
  EXPECT_EQ(rays.triangles.size(), triangles) << "its triangles aren't appended again";
  // A change of its world matrix takes the full path again.
  scene.registry.Get<WorldTransform>(cloth).world = glm::translate(glm::mat4(1), glm::vec3(0, 1, 0));
  rays.Build(scene);
  EXPECT_EQ(rays.rt_cloth_kept, 0u);
}

// The growth is measured on the half area of the bounds. The flat sheet starts at 1 x 1, and the
// steps 1.44 and 1.74 lie on either side of the limit of 1.5. Unlike rt_cloth_kept, rt_cloth_built
// adds up over the calls, so a refit leaves it at 1.
TEST(RayScene, DeformingTreesAreRefitUntilTheyGrowPastOneAndAHalf) {
  Scene scene;
  RayScene rays;
  const auto sheet = MeshOf({{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 0}, {1, 0, 1}, {0, 0, 1}});
  scene.registry.Emplace<Cloth>(AddEntity(scene, sheet, Plain()));
  rays.Build(scene);
  ASSERT_EQ(rays.rt_cloth_built, 1u);
  std::vector<Vertex> moved = sheet->vertices;
  for (Vertex& v : moved) v.position.y += 0.01f;  // moved a little: refit
  sheet->UpdateVertices(moved);
  rays.Build(scene);
  EXPECT_EQ(rays.rt_cloth_built, 1u);
  for (Vertex& v : moved) v.position *= 1.2f;  // 1.44 x the half area: still refit
  sheet->UpdateVertices(moved);
  rays.Build(scene);
  EXPECT_EQ(rays.rt_cloth_built, 1u);
  // The scales multiply: 1.2 x 1.1 = 1.32, and 1.32 squared is 1.74. Against the last refit the
  // growth is only 1.21, so the rebuild shows that the area of the last full build is the measure.
  for (Vertex& v : moved) v.position *= 1.1f;  // 1.74 x: rebuilt
  sheet->UpdateVertices(moved);
  rays.Build(scene);
  EXPECT_EQ(rays.rt_cloth_built, 2u);
  RayQuery q;
  q.origin = glm::vec3(0.5f, 5, 0.2f);
  q.direction = glm::vec3(0, -1, 0);
  const RayHit hit = TraceRay(rays, q);
  ASSERT_TRUE(hit.hit);
  // The lift of 0.01 was scaled along with the rest to 0.0132, so the ray from y = 5 travels
  // 4.9868.
  EXPECT_NEAR(hit.t, 5 - 0.01f * 1.32f, 1e-4f);
}

TEST(RayScene, DeformingGeometryIsTracedWhereThePartsFormulasPutIt) {
  Scene scene;
  RayScene rays;
  // Morphed: one target lifting the quad by 2, at weight 0.5.
  auto quad = MeshOf({{0, 0, 0}, {1, 0, 0}, {1, 0, 1}});
  quad->morph_target_count = 1;
  // Two entries for each of the three vertices: the first holds the lift, the second stays zero.
  quad->morph_deltas = {{0, 2, 0, 0}, {0, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 0, 0}};
  const Entity morphed = AddEntity(scene, quad, Plain(), glm::translate(glm::mat4(1), glm::vec3(10, 0, 0)));
  // A NAN override means none is set, so the weight 0.5 counts.
  scene.registry.Emplace<MorphWeights>(morphed, MorphWeights{{0.5f}, {NAN}});
  // Skinned: a joint 3 m up; one vertex weighted 0.5 + 0.5 to joints 0 and an index past the list.
  auto skinMesh = MeshOf({{0, 0, 0}, {1, 0, 0}, {1, 0, 1}});
  // Index 5 lies past the list of one joint. Its weight of 0.7 must add nothing, or the vertices
  // wouldn't land at the joint's height of 3.
  for (Vertex& v : skinMesh->vertices) v.joints = glm::vec4(0, 5, 0, 0), v.weights = glm::vec4(1, 0.7f, 0, 0);
  const Entity skinned = AddEntity(scene, skinMesh, Plain());
  const Entity joint = scene.CreateEntity("Bone");
  scene.registry.Get<Transform>(joint).position = glm::vec3(20, 3, 0);
  // Carries the joint's position into its world transform, which has to happen before Build.
  scene.UpdateWorldTransforms();
  scene.registry.Emplace<Skin>(skinned, Skin{{joint}, {}});
  rays.Build(scene);
  EXPECT_EQ(rays.rt_morph_built, 1u);
  EXPECT_EQ(rays.rt_skinned_built, 1u);
  // Deformed triangles are stored in world space: the morphed entity's shift by 10 is already in
  // them, and applying it again would put them at 20.
  for (const RtInstance& instance : rays.instances) EXPECT_EQ(instance.objectToWorld, glm::mat4(1.0f));

  RayQuery q;
  q.direction = glm::vec3(0, -1, 0);
  q.origin = glm::vec3(10.8f, 10, 0.2f);
  RayHit hit = TraceRay(rays, q);
  ASSERT_TRUE(hit.hit);
  EXPECT_NEAR(hit.t, 10 - 1.0f, 1e-4f) << "lifted by 0.5 x 2";
  q.origin = glm::vec3(20.8f, 10, 0.2f);
  hit = TraceRay(rays, q);
  ASSERT_TRUE(hit.hit);
  EXPECT_NEAR(hit.t, 10 - 3.0f, 1e-4f) << "follows the joint; the index past the list doesn't count";
  // With a static instance, cloth and hair beside them, the two-level walk finds brute force's hits.
  AddEntity(scene, MeshOf(LevelLikeTriangles(4, 500)), Plain(), glm::scale(glm::mat4(1), glm::vec3(0.3f)));
  scene.registry.Emplace<Cloth>(AddEntity(scene, MeshOf({{30, 0, 0}, {31, 0, 0}, {31, 0, 1}}), Plain()));
  rays.Build(scene);
  int hits = 0;
  // About 10,000 rays over an area that takes in the morphed triangle at x = 10, the skinned one
  // at 20 and the cloth at 30. The slight tilt keeps the rays off the vertical axis.
  for (float x = -16; x < 32; x += 0.37f)
    for (float z = -16; z < 16; z += 0.41f) {
      RayQuery down;
      down.origin = glm::vec3(x, 20, z);
      down.direction = glm::vec3(0.01f, -1, 0.02f);
      const RayHit tree = TraceRay(rays, down), brute = BruteForce(rays, down);
      ASSERT_EQ(tree.hit, brute.hit) << x << ", " << z;
      if (!tree.hit) continue;
      ++hits;
      EXPECT_NEAR(tree.t, brute.t, 1e-3f);
    }
  EXPECT_GT(hits, 100);
}

// A groom of `strands` strands of `points` points in a row, with its ribbon mesh's indices.
struct Groom {
  HairGroom groom;
  std::shared_ptr<Mesh> mesh;
  Groom(int strands, int points) {
    groom.width = 0.01f;
    groom.tip = 0.3f;
    std::vector<uint32_t> indices;
    for (int s = 0; s < strands; ++s)
      for (int p = 0; p < points; ++p) {
        groom.points.push_back(glm::vec3(s * 0.01f, -p * 0.05f, 0));
        if (p + 1 < points) {
          // k numbers the point across all strands, and its ribbon vertices are 2k and 2k + 1.
          // With 5 points a strand, the first point of strand 1 has k = 5 and joins vertices 10
          // and 11 to 12 and 13.
          const uint32_t k = static_cast<uint32_t>(s * points + p);
          indices.insert(indices.end(), {2 * k, 2 * k + 1, 2 * k + 2, 2 * k + 1, 2 * k + 3, 2 * k + 2});
        }
      }
    // Has to come before the Mesh is made, as this test has no OpenGL context.
    glObjectsEnabled = false;
    // The vertices are only counted, two a point; the positions come from the groom's points.
    mesh = std::make_shared<Mesh>(std::vector<Vertex>(groom.points.size() * 2), std::move(indices));
  }
};

TEST(RayScene, HairIsTracedAlongAtMostAboutFourThousandSegments) {
  struct Case {
    int strands, points;
    uint32_t triangles;
    float widthScale;
  } cases[] = {
      {10000, 5, 1000 * 4 * 4, std::sqrt(10.0f)},  // 40,000 segments: every 10th strand
      {1000, 5, 1000 * 4 * 4, 1.0f},               // 4,000: every strand
      {1, 2, 4, 1.0f},                              // one segment: 8 vertices, 4 triangles
  };
  for (const Case& c : cases) {
    Groom g(c.strands, c.points);
    RayScene rays;
    const BlasInfo info = rays.BuildHairBlas(g.groom, *g.mesh, 1);
    EXPECT_EQ(info.triCount, c.triangles) << c.strands;
    EXPECT_EQ(rays.rt_hair_built, 1u);
  }
  // Widths from the kept ribbon positions: root = width x scale, tip = tip x width x scale.
  Groom wide(10000, 5);
  Scene scene;
  RayScene rays;
  const Entity hair = AddEntity(scene, wide.mesh, Plain());
  // Ties the groom to the entity that draws it. It must be set before Emplace takes its copy.
  wide.groom.render_entity = hair;
  scene.registry.Emplace<HairGroom>(scene.CreateEntity("Groom"), wide.groom);
  rays.Build(scene);
  EXPECT_EQ(rays.rt_hair_tris, 16000u);
  RayQuery q;  // across the first strand at its root, the ribbon is 0.01 x sqrt(10) wide
  q.origin = glm::vec3(0.0f, -0.001f, 1.0f);
  q.direction = glm::vec3(0, 0, -1);
  EXPECT_TRUE(TraceRay(rays, q).hit);
  q.origin.x = 0.0155f;
  EXPECT_TRUE(TraceRay(rays, q).hit) << "inside 0.5 x 0.01 x 3.16 = 0.0158";
  // The next kept strand is number 10 at x = 0.1, whose ribbon starts near 0.084, so nothing else
  // can catch this ray.
  q.origin.x = 0.0162f;
  EXPECT_FALSE(TraceRay(rays, q).hit);
}

TEST(RayScene, NonFiniteTrianglesAreNeverHitAndTheRestStill) {
  Scene scene;
  RayScene rays;
  std::vector<glm::vec3> corners = LevelLikeTriangles(5, 2000);
  // Corner 3 * i begins triangle i, so triangles 700 and 900 are spoilt. Comparisons with NAN are
  // false, so a box grown around one could lose its neighbours; agreement with brute force shows
  // they are still reached.
  corners[3 * 700] = glm::vec3(NAN, 0, 0);
  corners[3 * 900 + 1] = glm::vec3(0, INFINITY, 0);
  AddEntity(scene, MeshOf(corners), Plain());
  rays.Build(scene);
  ExpectTraversalMatchesBruteForce(rays, 11, 200);
}

TEST(RayScene, StrongestMorphTargetsAndTheFloatHash) {
  MorphWeights weights;
  // Strength goes by magnitude, so -0.9 ranks high. Of the first ten, 0.00005 is too faint, which
  // leaves nine for eight places, and 0.1 drops out.
  weights.weights = {0.1f, -0.9f, 0.2f, 0.3f, 0.00005f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.95f};
  weights.overrides = {NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN};
  int index[8];
  float w[8];
  EXPECT_EQ(weights.Strongest(10, index, w), 8) << "ten weights, one below 1e-4, a count of 10 leaves out the last";
  std::vector<int> chosen(index, index + 8);
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(chosen, (std::vector<int>{1, 2, 3, 5, 6, 7, 8, 9})) << "the weakest, 0.1, and the tiny one left out";
  weights.overrides[0] = 2.0f;  // an override replaces its weight
  EXPECT_EQ(weights.Strongest(3, index, w), 3);
  EXPECT_EQ(w[0], 2.0f);
  // An empty list of overrides is allowed and leaves the weights as they are.
  const MorphWeights faint{{0.00001f}, {}};
  EXPECT_EQ(faint.Strongest(1, index, w), 0);

  const uint64_t s = 12345;
  const float zero = 0.0f, tiny = 0.00004f, small = 0.00006f, half = 0.5f, minusHalf = -0.5f, one = 1.0f, minusOne = -1.0f;
  // The hash takes each value times the scale, rounded: 0.00004 x 10000 = 0.4 becomes 0 like zero
  // itself, while 0.6 becomes 1.
  EXPECT_EQ(RtHashFloats(s, &tiny, 1, 10000.0f), RtHashFloats(s, &zero, 1, 10000.0f));
  EXPECT_NE(RtHashFloats(s, &small, 1, 10000.0f), RtHashFloats(s, &zero, 1, 10000.0f));
  // Halves round away from zero, 0.5 to 1 and -0.5 to -1. Rounding to even would give 0 for both.
  EXPECT_EQ(RtHashFloats(s, &half, 1, 1.0f), RtHashFloats(s, &one, 1, 1.0f));
  EXPECT_EQ(RtHashFloats(s, &minusHalf, 1, 1.0f), RtHashFloats(s, &minusOne, 1, 1.0f));
}

}  // namespace
}  // namespace qs::test
