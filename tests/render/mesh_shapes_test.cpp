// Meshes as the Vulkan renderer sees them (no OpenGL objects): the vertex layout the shaders share,
// the box, capsule and sphere builders, tangents, morph targets and vertex updates.
#include "render/GlObjects.h"
#include "render/Mesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <glm/geometric.hpp>

namespace qs {
namespace {

// The layout every vertex shader reads; a change here must change the shaders too.
static_assert(sizeof(Vertex) == 88);
// Each offset is the sum of the sizes before it: 12 bytes of position, 12 of normal, 8 of uv, 16
// each of tangent, joints and weights, then 8 of lightmap_uv, 88 in total with no padding.
static_assert(offsetof(Vertex, position) == 0);
static_assert(offsetof(Vertex, normal) == 12);
static_assert(offsetof(Vertex, uv) == 24);
static_assert(offsetof(Vertex, tangent) == 32);
static_assert(offsetof(Vertex, joints) == 48);
static_assert(offsetof(Vertex, weights) == 64);
static_assert(offsetof(Vertex, lightmap_uv) == 80);

class MeshTest : public ::testing::Test {
 protected:
  // The flag is global and the OpenGL fixtures turn it on. It has to be off before a test makes
  // its first mesh, because these tests have no context in which buffers could be created.
  void SetUp() override { glObjectsEnabled = false; }
};

void ExpectNear(const glm::vec3& a, const glm::vec3& b, float tolerance, const char* what) {
  EXPECT_NEAR(a.x, b.x, tolerance) << what;
  EXPECT_NEAR(a.y, b.y, tolerance) << what;
  EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

// Every triangle with an area faces away from the point inside; returns how many had an area.
int ExpectOutward(const Mesh& mesh, const glm::vec3& inside) {
  int counted = 0;
  // Stops before an incomplete last triangle, so no index past the end is read.
  for (size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
    const glm::vec3 p0 = mesh.vertices[mesh.indices[i]].position;
    const glm::vec3 p1 = mesh.vertices[mesh.indices[i + 1]].position;
    const glm::vec3 p2 = mesh.vertices[mesh.indices[i + 2]].position;
    // The cross product points to the side from which the corners run counter-clockwise, and its
    // length is twice the triangle's area, so it serves for both the area check and the direction.
    const glm::vec3 n = glm::cross(p1 - p0, p2 - p0);
    if (glm::length(n) < 1e-7f) continue;  // the poles' collapsed triangles
    ++counted;
    // Compares the face direction with the way from the inside point to the triangle's centre.
    // This holds for convex shapes such as the box, capsule and sphere here, with a point in their
    // interior.
    EXPECT_GT(glm::dot(n, (p0 + p1 + p2) / 3.0f - inside), 0.0f) << "triangle " << i / 3 << " faces inward";
  }
  // Callers check the count, since a mesh made of nothing but collapsed triangles would otherwise
  // pass without one comparison.
  return counted;
}

void ExpectUnitNormalsAndOrthogonalTangents(const Mesh& mesh) {
  for (const Vertex& v : mesh.vertices) {
    EXPECT_NEAR(glm::length(v.normal), 1.0f, 1e-5f);
    EXPECT_NEAR(glm::length(glm::vec3(v.tangent)), 1.0f, 1e-5f);
    EXPECT_NEAR(glm::dot(v.normal, glm::vec3(v.tangent)), 0.0f, 1e-5f) << "tangent not orthogonal to normal";
    // w is a sign, +1 or -1, that picks the side of the bitangent, so it is compared exactly.
    EXPECT_EQ(std::fabs(v.tangent.w), 1.0f);
    EXPECT_EQ(v.lightmap_uv, glm::vec2(-1.0f, -1.0f));
    EXPECT_EQ(v.weights, glm::vec4(0.0f));
  }
}

TEST_F(MeshTest, UnitBoxHasSixOutwardFacesAndBoundsOfItsHalfExtents) {
  auto box = MakeBoxMesh({1, 1, 1}, 1.0f);
  // Each of the six faces has four corners of its own, because corners shared between faces would
  // need several normals. Two triangles for each face give 36 indices.
  ASSERT_EQ(box->vertices.size(), 24u);
  ASSERT_EQ(box->indices.size(), 36u);
  EXPECT_EQ(box->bounds_min, glm::vec3(-1, -1, -1));
  EXPECT_EQ(box->bounds_max, glm::vec3(1, 1, 1));
  EXPECT_EQ(ExpectOutward(*box, glm::vec3(0.0f)), 12);
  ExpectUnitNormalsAndOrthogonalTangents(*box);
  const glm::vec3 order[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (int face = 0; face < 6; ++face) {
    for (int corner = 0; corner < 4; ++corner) {
      const Vertex& v = box->vertices[face * 4 + corner];
      EXPECT_EQ(v.normal, order[face]) << "faces come +X, -X, +Y, -Y, +Z, -Z";
      EXPECT_NEAR(glm::dot(v.position, v.normal), 1.0f, 1e-6f) << "corner lies on its face";
    }
  }
}

TEST_F(MeshTest, BoxTextureCoordinatesFollowWorldSizeAndTheTangent) {
  const float scale = 0.5f;
  // Three different half extents, so a builder that mixed up two axes would get a wrong length on
  // some face. The X edge is 6 long and, at 0.5 for each unit, spans 3 in texture coordinates.
  auto box = MakeBoxMesh({3, 0.5f, 2}, scale);
  EXPECT_EQ(box->bounds_min, glm::vec3(-3, -0.5f, -2));
  EXPECT_EQ(box->bounds_max, glm::vec3(3, 0.5f, 2));
  for (int face = 0; face < 6; ++face) {
    const Vertex* c = &box->vertices[face * 4];
    // Corners 0 -> 1 step along u only, 1 -> 2 along v only.
    const glm::vec3 alongU = c[1].position - c[0].position;
    const glm::vec3 alongV = c[2].position - c[1].position;
    EXPECT_NEAR(c[1].uv.x - c[0].uv.x, glm::length(alongU) * scale, 1e-5f) << "face " << face;
    EXPECT_NEAR(c[2].uv.y - c[1].uv.y, glm::length(alongV) * scale, 1e-5f) << "face " << face;
    EXPECT_EQ(c[1].uv.y, c[0].uv.y);
    ExpectNear(glm::normalize(alongU), glm::vec3(c[0].tangent), 1e-6f, "the tangent points along +u");
    // glTF's v runs down the image: a normal map's green axis points to smaller v.
    ExpectNear(glm::cross(c[0].normal, glm::vec3(c[0].tangent)) * c[0].tangent.w, -glm::normalize(alongV), 1e-6f,
               "the bitangent points up the image");
  }
}

TEST_F(MeshTest, CapsuleRoundsRingsUpToEvenAndStandsFromZeroToItsHeight) {
  const float r = 0.5f, height = 2.0f;
  // The odd 9 is rounded up to 10 rings, since the capsule is cut at its middle ring and needs as
  // many steps above as below.
  auto capsule = MakeCapsuleMesh(r, height, 16, 9);
  const size_t rows = 12;  // 10 rings: 11 polar steps, the middle one twice
  // 16 segments need 17 vertices in a row, because the seam is stored twice with different texture
  // coordinates. 12 rows make 204 vertices, and the 11 bands between them 11 * 16 * 6 = 1,056
  // indices.
  ASSERT_EQ(capsule->vertices.size(), rows * 17);
  EXPECT_EQ(capsule->indices.size(), (rows - 1) * 16 * 6);
  EXPECT_NEAR(capsule->bounds_min.y, 0.0f, 1e-6f);
  EXPECT_NEAR(capsule->bounds_max.y, height, 1e-6f);
  EXPECT_NEAR(capsule->bounds_max.x, r, 1e-6f);
  ExpectUnitNormalsAndOrthogonalTangents(*capsule);
  EXPECT_GT(ExpectOutward(*capsule, glm::vec3(0, 1, 0)), 0);
  for (const Vertex& v : capsule->vertices) {
    // Every point is the radius away from the capsule's core segment, along its normal.
    const glm::vec3 core(0.0f, std::clamp(v.position.y, r, height - r), 0.0f);
    // Clamping y to 0.5..1.5 finds the nearest core point. A vertex at y = 1.8 is measured from
    // 1.5, the centre of the upper cap, and one on the straight part from its own height.
    ExpectNear(v.position - core, r * v.normal, 1e-5f, "on the surface along the normal");
  }
  // The straight part: the two copies of the middle ring sit at the ends of the cylinder.
  EXPECT_NEAR(capsule->vertices[5 * 17].position.y, 1.5f, 1e-5f);
  // Rows run from the top down: row 5 ends the upper cap at 2 - 0.5 and row 6 starts the lower one
  // at 0.5. The last row therefore has v = 1.
  EXPECT_NEAR(capsule->vertices[6 * 17].position.y, 0.5f, 1e-5f);
  EXPECT_NEAR(capsule->vertices.back().uv.y, 1.0f, 1e-6f);
}

TEST_F(MeshTest, SphereHasTheRowsAndTrianglesOfItsSegmentsAndRings) {
  auto sphere = MakeSphereMesh(0.4f, 32, 16);
  ASSERT_EQ(sphere->vertices.size(), 33u * 17u);
  // Counts the collapsed triangles at the poles too: 2 * 32 * 16 = 1,024. ExpectOutward skips
  // those, which is why its result is compared with 0 and not with this number.
  EXPECT_EQ(sphere->indices.size() / 3, 2u * 32u * 16u);
  ExpectUnitNormalsAndOrthogonalTangents(*sphere);
  EXPECT_GT(ExpectOutward(*sphere, glm::vec3(0.0f)), 0);
  for (const Vertex& v : sphere->vertices) ExpectNear(v.position, 0.4f * v.normal, 1e-6f, "radius along the normal");
  ExpectNear(sphere->bounds_max, glm::vec3(0.4f), 1e-5f, "bounds");
  EXPECT_EQ(sphere->vertices.front().uv, glm::vec2(0.0f, 0.0f));
  EXPECT_EQ(sphere->vertices.back().uv, glm::vec2(1.0f, 1.0f));
}

TEST_F(MeshTest, ComputedTangentsMatchTheBoxBuilders) {
  auto box = MakeBoxMesh({2, 1, 0.5f}, 0.5f);
  std::vector<Vertex> vertices = box->vertices;
  // Clears the builder's tangents first, so the comparison below can't pass on values that were
  // merely left in place.
  for (Vertex& v : vertices) v.tangent = glm::vec4(0.0f);
  ComputeTangents(vertices, box->indices);
  for (size_t i = 0; i < vertices.size(); ++i) {
    ExpectNear(glm::vec3(vertices[i].tangent), glm::vec3(box->vertices[i].tangent), 1e-5f, "direction");
    EXPECT_EQ(vertices[i].tangent.w, box->vertices[i].tangent.w) << "vertex " << i;
  }
}

Vertex At(glm::vec3 position, glm::vec3 normal, glm::vec2 uv) {
  Vertex v;
  v.position = position;
  v.normal = normal;
  v.uv = uv;
  return v;
}

TEST_F(MeshTest, TangentHandednessFollowsTheTextureOrientation) {
  struct Case {
    const char* what;
    float vSign;
    float handedness;
  };
  // glTF's v runs down the image, so v growing along -y is the unmirrored case.
  for (const Case c : {Case{"v down the image", -1.0f, 1.0f}, Case{"v mirrored", 1.0f, -1.0f}}) {
    std::vector<Vertex> v = {At({0, 0, 0}, {0, 0, 1}, {0, 0}), At({1, 0, 0}, {0, 0, 1}, {1, 0}),
                             At({0, 1, 0}, {0, 0, 1}, {0, c.vSign})};
    // u grows along +x in both cases, so the tangent stays (1, 0, 0) and normal x tangent is +y.
    // With v growing along -y, up in the image is +y and w is 1; with v growing along +y it is -y
    // and w is -1.
    ComputeTangents(v, {0, 1, 2});
    for (const Vertex& vertex : v) {
      ExpectNear(glm::vec3(vertex.tangent), {1, 0, 0}, 1e-6f, c.what);
      EXPECT_EQ(vertex.tangent.w, c.handedness) << c.what;
    }
  }
}

TEST_F(MeshTest, DegenerateTextureCoordinatesFallBackToAnAxisPerpendicularToTheNormal) {
  struct Case {
    glm::vec3 normal;
    glm::vec3 tangent;
  };
  // (0, 1, 0) x n, or (1, 0, 0) x n for normals near the Y axis.
  for (const Case c : {Case{{0, 0, 1}, {1, 0, 0}}, Case{{0, 1, 0}, {0, 0, 1}}, Case{{1, 0, 0}, {0, 0, -1}}}) {
    // Three equal texture coordinates span no area, so no direction of growing u exists. The
    // normals are set independently of the triangle's plane, which shows that the fallback axis is
    // built from the vertex normal.
    std::vector<Vertex> v = {At({0, 0, 0}, c.normal, {0.5f, 0.5f}), At({1, 0, 0}, c.normal, {0.5f, 0.5f}),
                             At({0, 1, 0}, c.normal, {0.5f, 0.5f})};
    ComputeTangents(v, {0, 1, 2, 0, 1});  // the unfinished triangle is ignored
    ExpectNear(glm::vec3(v[0].tangent), c.tangent, 1e-6f, "fallback axis");
    EXPECT_NEAR(glm::dot(glm::vec3(v[0].tangent), c.normal), 0.0f, 1e-6f);
  }
}

TEST_F(MeshTest, TrianglesNamingMissingVerticesAreSkipped) {
  std::vector<Vertex> v = {At({0, 0, 0}, {0, 0, 1}, {0, 0}), At({1, 0, 0}, {0, 0, 1}, {1, 0}),
                           At({0, 1, 0}, {0, 0, 1}, {0, 1})};
  // Index 7 is past the three vertices. Its triangle is dropped as a whole, not read out of
  // bounds, and the loop goes on to the next, whose u grows along +x.
  ComputeTangents(v, {0, 1, 7, 0, 1, 2});
  ExpectNear(glm::vec3(v[0].tangent), {1, 0, 0}, 1e-6f, "the whole triangle still counts");
}

TEST_F(MeshTest, MorphTargetsLayDeltasOutTargetByTargetWithZerosForWhatIsMissing) {
  auto mesh = MakeBoxMesh({1, 1, 1}, 1.0f);
  const size_t n = mesh->vertices.size();
  std::vector<std::vector<glm::vec3>> positions(2, std::vector<glm::vec3>(n, glm::vec3(1, 2, 3)));
  positions[1].resize(3);  // short: the rest stays zero
  std::vector<std::vector<glm::vec3>> normals = {std::vector<glm::vec3>(n, glm::vec3(0, 0, 1))};  // none for target 1
  mesh->SetMorphTargets(positions, normals);
  EXPECT_EQ(mesh->morph_target_count, 2);
  // Each vertex takes two entries, position then normal, so the entry for target t and vertex i
  // starts at t * 2n + 2i. With n = 24 there are 96 entries, and target 1, vertex 2 starts at 48 +
  // 4 = 52.
  ASSERT_EQ(mesh->morph_deltas.size(), 2 * n * 2);
  EXPECT_EQ(mesh->morph_deltas[0], glm::vec4(1, 2, 3, 0));
  EXPECT_EQ(mesh->morph_deltas[1], glm::vec4(0, 0, 1, 0));
  EXPECT_EQ(mesh->morph_deltas[2 * n + 2 * 2], glm::vec4(1, 2, 3, 0)) << "target 1, vertex 2";
  EXPECT_EQ(mesh->morph_deltas[2 * n + 2 * 3], glm::vec4(0.0f)) << "past the short list";
  EXPECT_EQ(mesh->morph_deltas[2 * n + 1], glm::vec4(0.0f)) << "target 1 has no normal list";
  EXPECT_EQ(mesh->morph_buffer, 0u) << "no OpenGL objects while Vulkan draws";

  // The 96 old deltas stay behind with a target count of 0, so readers have to go by
  // morph_target_count and not by the size of the array.
  mesh->SetMorphTargets({}, {});
  EXPECT_EQ(mesh->morph_target_count, 0);
  EXPECT_EQ(mesh->morph_deltas.size(), 2 * n * 2) << "no targets changes nothing else";
}

TEST_F(MeshTest, VertexUpdateReplacesVerticesAndBoundsAndRaisesTheRevision) {
  auto mesh = MakeBoxMesh({1, 1, 1}, 1.0f);
  std::vector<Vertex> moved = mesh->vertices;
  for (Vertex& v : moved) v.position = v.position * 2.0f + glm::vec3(0, 5, 0);
  mesh->UpdateVertices(moved);
  EXPECT_EQ(mesh->revision, 1u);
  EXPECT_EQ(mesh->vertices[3].position, moved[3].position);
  // y ran from -1 to 1; doubled and raised by 5 it runs from 3 to 7. The bounds have to be
  // computed again from the new vertices with each update.
  EXPECT_EQ(mesh->bounds_min, glm::vec3(-2, 3, -2));
  EXPECT_EQ(mesh->bounds_max, glm::vec3(2, 7, 2));
  EXPECT_EQ(mesh->indices.size(), 36u);
}

TEST_F(MeshTest, VertexUpdateOfAnotherLengthLeavesTheMeshAlone) {
  auto mesh = MakeBoxMesh({1, 1, 1}, 1.0f);
  const std::vector<Vertex> before = mesh->vertices;
  // No vertices, one too few and one too many for a box of 24. An update keeps the index list, so
  // a shorter array could leave indices pointing past its end.
  for (size_t count : {size_t{0}, size_t{23}, size_t{25}}) {
    mesh->UpdateVertices(std::vector<Vertex>(count, At({9, 9, 9}, {0, 1, 0}, {0, 0})));
    // An unchanged revision tells whoever watches it that there is nothing new to pick up.
    EXPECT_EQ(mesh->revision, 0u) << count;
    EXPECT_EQ(mesh->vertices.size(), 24u) << count;
    EXPECT_EQ(mesh->vertices[0].position, before[0].position) << count;
    EXPECT_EQ(mesh->bounds_max, glm::vec3(1, 1, 1)) << count;
  }
}

TEST_F(MeshTest, AMeshWithoutVerticesHasInsideOutBounds) {
  Mesh empty({}, {});
  // The minimum lies above the maximum on each axis, so code that uses the bounds of an empty mesh
  // gets a negative size, not a zero-sized box at the origin.
  EXPECT_EQ(empty.bounds_min, glm::vec3(1e30f));
  EXPECT_EQ(empty.bounds_max, glm::vec3(-1e30f));
}

TEST_F(MeshTest, ClustersAreKeptInTheMeshWhileVulkanDraws) {
  auto mesh = MakeBoxMesh({1, 1, 1}, 1.0f);
  EXPECT_FALSE(mesh->HasClusters());
  mesh->SetClusters(nullptr, 2, {0, 1, 2, 2, 3, 0});
  EXPECT_TRUE(mesh->HasClusters());
  EXPECT_EQ(mesh->cluster_indices, (std::vector<uint32_t>{0, 1, 2, 2, 3, 0}));
  // The count describes a range in the OpenGL index pool, and none is taken here. It is 0 although
  // the mesh has clusters, so HasClusters is the check to use, not this count.
  EXPECT_EQ(mesh->cluster_index_count, 0u);
}

}  // namespace
}  // namespace qs
