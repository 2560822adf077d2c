// What the mesh is built from: the static, walkable triangles of the level, the rule that tells
// which bodies can move, and the moving obstacles collected from them.
#include "nav/NavigationImpl.h"

#include "nav/NavComponents.h"
#include "physics/PhysicsComponents.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "script/ScriptComponents.h"

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>

#include <unordered_set>

namespace qs {
namespace {

// Turns the scene's bodies into input for the navigation mesh, in two groups. MovesRule makes a
// test for bodies that can move, and the same test is passed to both collectors: a kind 0 body
// that fails it can become static triangles, while one that passes it can become an obstacle. Both
// collectors append to the caller's vectors and skip templates and agents. Boxes are measured from
// mesh bounds in local space and then carried into the world.
constexpr int kMaxParentLinks = 64;

// The world box of a local box's eight corners.
Aabb TransformBox(const Aabb& box, const glm::mat4& world) {
  Aabb out;
  for (int i = 0; i < 8; ++i) {
    // Each bit of i picks max or min on one axis: i = 5 (binary 101) gives max.x, min.y, max.z.
    // All eight corners are needed because a rotation can make any of them the extreme one.
    const glm::vec3 corner((i & 1) ? box.max.x : box.min.x, (i & 2) ? box.max.y : box.min.y,
                           (i & 4) ? box.max.z : box.min.z);
    out.Extend(glm::vec3(world * glm::vec4(corner, 1.0f)));
  }
  return out;
}

Aabb MeshBounds(const MeshRenderer& renderer) {
  Aabb box;
  for (const MeshPrimitive& primitive : renderer.primitives) {
    // Bounds with min above max mark a mesh without extent; extending by them would corrupt the
    // box.
    if (!primitive.first || primitive.first->bounds_min.x > primitive.first->bounds_max.x) continue;
    box.Extend(primitive.first->bounds_min);
    box.Extend(primitive.first->bounds_max);
  }
  return box;
}

}  // namespace

std::function<bool(Entity)> MovesRule(Scene& scene) {
  // Shared ownership keeps the set alive after this function returns, and copies of the rule use
  // the same set. The registry is held by plain pointer, so the scene must outlive the rule.
  auto animated = std::make_shared<std::unordered_set<Entity>>();
  for (const AnimationClip& clip : scene.clips)
    for (const AnimationChannel& channel : clip.channels) animated->insert(channel.target);
  Registry* registry = &scene.registry;
  return [registry, animated](Entity entity) {
    // The walk tests the entity itself first, then its parents, 64 entities at most, so a parent
    // cycle still ends with false.
    for (int step = 0; step < kMaxParentLinks && registry->Valid(entity); ++step) {
      if (registry->AllOf<Script>(entity) || animated->count(entity)) return true;
      const Parent* parent = registry->TryGet<Parent>(entity);
      if (!parent) return false;
      entity = parent->parent;
    }
    return false;
  };
}

void CollectStaticGeometry(Scene& scene, const std::function<bool(Entity)>& moves, std::vector<float>& vertices,
                           std::vector<int>& triangles, const std::optional<glm::vec2>& boxMin,
                           const std::optional<glm::vec2>& boxMax) {
  Registry& registry = scene.registry;
  registry.View<PhysicsBody, MeshRenderer, WorldTransform>().Each(
      [&](Entity entity, PhysicsBody& body, MeshRenderer& renderer, WorldTransform& transform) {
        if (body.kind != 0 || body.nav_ignore) return;
        if (registry.AllOf<Template>(entity) || registry.AllOf<NavAgent>(entity) || moves(entity)) return;
        const glm::mat4& world = transform.world;
        if (boxMin && boxMax) {
          const Aabb box = TransformBox(MeshBounds(renderer), world);
          // Touching counts as overlap.
          if (boxMin->x > box.max.x || box.min.x > boxMax->x || box.max.z < boxMin->y || box.min.z > boxMax->y) return;
        }
        // A mirroring transform, such as scale (-1, 1, 1) with determinant -1, reverses the
        // winding. Swapping two indices below restores it, so floors still face up.
        const bool mirrored = glm::determinant(glm::mat3(world)) < 0.0f;
        for (const MeshPrimitive& primitive : renderer.primitives) {
          const Mesh* mesh = primitive.first.get();
          if (!mesh) continue;
          // Indices are local to their mesh; base shifts them past the vertices already stored.
          // With 12 floats present, base is 4 and local index 2 becomes 6.
          const int base = static_cast<int>(vertices.size() / 3);
          for (const Vertex& vertex : mesh->vertices) {
            const glm::vec3 p = glm::vec3(world * glm::vec4(vertex.position, 1.0f));
            vertices.insert(vertices.end(), {p.x, p.y, p.z});
          }
          const size_t count = mesh->vertices.size();
          for (size_t i = 0; i + 2 < mesh->indices.size(); i += 3) {
            const uint32_t a = mesh->indices[i], b = mesh->indices[i + 1], c = mesh->indices[i + 2];
            if (a >= count || b >= count || c >= count) continue;  // a broken mesh names no vertex
            if (mirrored) triangles.insert(triangles.end(), {base + int(a), base + int(c), base + int(b)});
            else triangles.insert(triangles.end(), {base + int(a), base + int(b), base + int(c)});
          }
        }
      });
}

// Static bodies that can move and kinematic ones, with meshes: their footprints open and close.
void CollectMovingObstacles(Scene& scene, const std::function<bool(Entity)>& moves, std::vector<NavObstacle>& out) {
  Registry& registry = scene.registry;
  registry.View<PhysicsBody, MeshRenderer, WorldTransform>().Each(
      [&](Entity entity, PhysicsBody& body, MeshRenderer& renderer, WorldTransform& transform) {
        if (body.kind != 0 && body.kind != 2) return;
        if (registry.AllOf<Template>(entity) || registry.AllOf<NavAgent>(entity)) return;
        // Kind 2 bodies count as moving without asking the rule.
        if (body.kind == 0 && !moves(entity)) return;
        const Aabb local = MeshBounds(renderer);
        if (renderer.primitives.empty() || local.min.x > local.max.x) return;
        NavObstacle obstacle;
        obstacle.entity = entity;
        // Areas run from 1 to 62 and then wrap: the first obstacle gets 1, the 62nd gets 62, the
        // 63rd gets 1 again. Zero is never given out, since process skips it.
        obstacle.area = static_cast<uint8_t>(out.size() % 62 + 1);
        obstacle.localBox = local;
        // The box at collection time stays as the reference; UpdateObstacleStates moves localBox
        // by the current transform and compares the two.
        obstacle.buildBox = TransformBox(local, transform.world);
        out.push_back(obstacle);
      });
}

Aabb WorldBoxOf(const Aabb& local, const glm::mat4& world) { return TransformBox(local, world); }

}  // namespace qs
