// Cloth on the physics stand-in level: grid sheets made by code, and the soft bodies' records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <BulletSoftBody/btSoftBody.h>
#include <glm/glm.hpp>

#include "physics/SoftBodiesImpl.h"
#include "physics/SoftBodyComponents.h"
#include "physics_fixture.h"
#include "render/Mesh.h"
#include "scene/SceneComponents.h"

namespace qs::test {

// A square grid of nx x ny vertices, `size` metres wide: lying in the XZ plane (normals up), or
// upright in the XY plane hanging down from y = 0 (its top row first).
inline std::shared_ptr<Mesh> GridMesh(int nx, int ny, float size, bool upright = false) {
  std::vector<Vertex> vertices;
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      Vertex v;
      const float u = size * static_cast<float>(i) / static_cast<float>(nx - 1);
      const float w = size * static_cast<float>(j) / static_cast<float>(ny - 1);
      v.position = upright ? glm::vec3(u - 0.5f * size, -w, 0.0f) : glm::vec3(u - 0.5f * size, 0.0f, w - 0.5f * size);
      v.normal = upright ? glm::vec3(0.0f, 0.0f, 1.0f) : glm::vec3(0.0f, 1.0f, 0.0f);
      v.uv = glm::vec2(u, w) / size;
      vertices.push_back(v);
    }
  }
  std::vector<uint32_t> indices;
  for (int j = 0; j + 1 < ny; ++j) {
    for (int i = 0; i + 1 < nx; ++i) {
      const uint32_t a = j * nx + i, b = a + 1, c = a + nx, d = c + 1;
      indices.insert(indices.end(), {a, c, b, b, c, d});  // facing +Y lying, +Z upright
    }
  }
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

struct ClothLevel : PhysicsLevel {
  Entity AddCloth(const std::string& name, glm::vec3 position, std::vector<std::shared_ptr<Mesh>> meshes,
                  const Cloth& cloth = Cloth{}) {
    Transform t;
    t.position = position;
    const Entity e = scene.CreateEntity(name, t);
    MeshRenderer renderer;
    for (auto& mesh : meshes) renderer.primitives.emplace_back(mesh, nullptr);
    scene.registry.Emplace<MeshRenderer>(e, renderer);
    scene.registry.Emplace<Cloth>(e, cloth);
    return e;
  }
  Entity AddSheet(const std::string& name, glm::vec3 position, int n, float size, const Cloth& cloth = Cloth{},
                  bool upright = false) {
    return AddCloth(name, position, {GridMesh(n, n, size, upright)}, cloth);
  }

  // An upright n x n sheet `size` metres wide hanging from its top row, pinned there with weight.
  Entity AddBanner(const std::string& name, glm::vec3 position, int n, float size, float weight, Cloth cloth = Cloth{}) {
    const std::shared_ptr<Mesh> mesh = GridMesh(n, n, size, true);
    for (int i = 0; i < n; ++i) cloth.pins.push_back({mesh->vertices[i].position, weight});
    return AddCloth(name, position, {mesh}, cloth);
  }
  // The mesh the cloth was loaded with.
  const Mesh& Loaded(Entity e) { return *scene.registry.Get<Cloth>(e).sourceMeshes[0].first; }

  SoftBodies::Impl& Soft() { return world.Internals().softBodies->Internals(); }
  // The built instance of the entity, or null.
  ClothInstance* Instance(Entity e) {
    for (ClothInstance& c : Soft().cloths) {
      if (c.entity == e) return &c;
    }
    return nullptr;
  }
  // Builds the world and lets one frame without a step build the cloth.
  void Start() {
    scene.UpdateWorldTransforms();
    world.Build(scene);
    Frames(1, 0.0f);
  }
  static glm::vec3 Node(const ClothInstance& c, uint32_t i) {
    const btVector3& x = c.body->m_nodes[static_cast<int>(i)].m_x;
    return glm::vec3(x.x(), x.y(), x.z());
  }
  static glm::vec3 Velocity(const ClothInstance& c, uint32_t i) {
    const btVector3& v = c.body->m_nodes[static_cast<int>(i)].m_v;
    return glm::vec3(v.x(), v.y(), v.z());
  }
};

}  // namespace qs::test
