// Small scenes for the ray-tracing scene's tests: meshes from triangle lists, entities that hold
// them, and a brute-force nearest hit over the world-space triangles to compare the trees with.
#pragma once

#include <memory>
#include <random>
#include <vector>

#include <glm/glm.hpp>

#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/RayScene.h"
#include "render/RayTrace.h"
#include "scene/Scene.h"

namespace qs::test {

// Every three corners make one triangle and no vertex is shared, so the corner count must be a
// multiple of three.
inline std::shared_ptr<Mesh> MeshOf(const std::vector<glm::vec3>& corners) {
  // The flag is global and stays false after the call.
  glObjectsEnabled = false;
  std::vector<Vertex> vertices(corners.size());
  std::vector<uint32_t> indices(corners.size());
  for (size_t i = 0; i < corners.size(); ++i) {
    vertices[i].position = corners[i];
    // All normals point up, whatever way the triangle faces, so don't use them to test shading.
    vertices[i].normal = glm::vec3(0, 1, 0);
    indices[i] = static_cast<uint32_t>(i);
  }
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

// A level-like soup: a floor grid of quads and dense clusters of small triangles.
inline std::vector<glm::vec3> LevelLikeTriangles(uint32_t seed, int count) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<glm::vec3> corners;
  const int grid = 20;
  for (int z = 0; z < grid; ++z)
    for (int x = 0; x < grid; ++x) {
      const glm::vec3 a(x * 5.0f - 50, 0, z * 5.0f - 50), b = a + glm::vec3(5, 0, 0), c = a + glm::vec3(0, 0, 5),
                      d = a + glm::vec3(5, 0, 5);
      // The floor is 400 quads, 800 triangles, spanning -50 to 50 in x and z; both halves of a
      // quad share the diagonal from a to d.
      corners.insert(corners.end(), {a, b, d, a, d, c});
    }
  std::vector<glm::vec3> centres;
  for (int i = 0; i < 12; ++i) centres.push_back(glm::vec3(unit(random) * 80 - 40, unit(random) * 10, unit(random) * 80 - 40));
  // The floor counts towards the total: 1000 adds 200 small triangles, while 800 or less returns
  // the floor alone.
  while (static_cast<int>(corners.size()) < count * 3) {
    const glm::vec3 c = centres[random() % centres.size()] +
                        glm::vec3(unit(random) - 0.5f, unit(random) - 0.5f, unit(random) - 0.5f) * 6.0f;
    const float s = 0.05f + unit(random) * 0.5f;
    for (int k = 0; k < 3; ++k) corners.push_back(c + glm::vec3(unit(random) - 0.5f, unit(random) - 0.5f, unit(random) - 0.5f) * s);
  }
  return corners;
}

inline Entity AddEntity(Scene& scene, const std::shared_ptr<Mesh>& mesh, const std::shared_ptr<Material>& material,
                        const glm::mat4& world = glm::mat4(1.0f)) {
  const Entity e = scene.CreateEntity("Thing");
  MeshRenderer renderer;
  renderer.primitives.push_back({mesh, material});
  scene.registry.Emplace<MeshRenderer>(e, renderer);
  scene.SetWorldMatrix(e, world);
  // The component is written directly as well, so its readers find the matrix without waiting for
  // a transform update.
  scene.registry.EmplaceOrReplace<WorldTransform>(e).world = world;
  return e;
}

// The nearest hit over every instance's triangles put into world space, without any tree.
inline RayHit BruteForce(const RayScene& scene, const RayQuery& q) {
  RayHit best;
  // The limit doubles as the first distance to beat, so hits at or beyond it are dropped.
  best.t = q.maxDistance;
  // Only geometry is looked at: anyHit, eyeRay and the materials aren't read, so compare it with
  // nearest-hit rays over plain opaque scenes.
  for (uint32_t i = 0; i < scene.instanceCount; ++i) {
    const RtInstance& instance = scene.instances[i];
    for (uint32_t t = instance.firstTri; t < instance.firstTri + instance.triCount; ++t) {
      const RtTri& tri = scene.triangles[t];
      const glm::vec3 a = glm::vec3(instance.objectToWorld * glm::vec4(glm::vec3(tri.v0), 1));
      // A triangle is stored as a corner and two edges, so the other corners are sums, formed
      // before the transform.
      const glm::vec3 b = glm::vec3(instance.objectToWorld * glm::vec4(glm::vec3(tri.v0 + tri.e1), 1));
      const glm::vec3 c = glm::vec3(instance.objectToWorld * glm::vec4(glm::vec3(tri.v0 + tri.e2), 1));
      const glm::vec3 e1 = b - a, e2 = c - a, p = glm::cross(q.direction, e2);
      const float det = glm::dot(e1, p);
      // The negated form also skips NaN. A determinant near zero means a ray parallel to the
      // triangle or a triangle without area; taking the absolute value keeps both faces hittable.
      if (!(std::fabs(det) >= 1e-12f)) continue;
      const glm::vec3 s = q.origin - a;
      const float u = glm::dot(s, p) / det;
      if (!(u >= 0 && u <= 1)) continue;
      const glm::vec3 qv = glm::cross(s, e1);
      const float v = glm::dot(q.direction, qv) / det;
      if (!(v >= 0 && u + v <= 1)) continue;
      // The distance counts lengths of the direction vector: from height 6 along (0, -2, 0), the
      // floor at 0 is at 3.
      const float dist = glm::dot(e2, qv) / det;
      // On an exact tie the earlier triangle stays.
      if (!(dist > 1e-4f && dist < best.t)) continue;
      best = RayHit{true, dist, i, t, u, v};
    }
  }
  // A miss returns a default record, not one carrying maxDistance.
  return best.hit ? best : RayHit{};
}

}  // namespace qs::test
