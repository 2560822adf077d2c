// Resting-body obstacles: dynamic bodies that have come to rest are carved into the mesh as boxes,
// carved again once they rest somewhere else, and uncarved when picked up or gone.
#include "nav/NavigationImpl.h"

#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "render/Mesh.h"
#include "scene/Scene.h"

#include <algorithm>
#include <unordered_set>

#include <glm/geometric.hpp>

namespace qs {

namespace {

// Pebbles and bodies on the move leave the mesh alone.
constexpr float kRestingSpeed = 0.4f;
// Measured on the wider horizontal side, so a long thin body still counts.
constexpr float kMinimumWidth = 0.3f;
constexpr float kRecarveDistance = 0.2f;
// The same 0.35 as the agent radius the mesh is built with. The carved box is widened by it
// because an agent's path is that of its centre.
constexpr float kMargin = 0.35f;
// Carries the box down through the surface the body rests on.
constexpr float kBelow = 0.5f;

}  // namespace

void Navigation::Impl::UpdateBodyObstacles(Scene& scene, const PhysicsWorld& physics) {
  if (!tileCache) return;
  std::unordered_set<Entity> seen;
  const Entity held = physics.HeldEntity();
  scene.registry.View<PhysicsBody, MeshRenderer, WorldTransform>().Each(
      [&](Entity entity, PhysicsBody& body, MeshRenderer& renderer, WorldTransform& world) {
        if (body.kind != 1 || body.nav_ignore || scene.registry.AllOf<Template>(entity) || !physics.HasBody(entity) ||
            entity == held)
          return;
        // Marked before the speed test, so a body on the move keeps its old carving until it rests
        // elsewhere. Held or removed bodies aren't marked and lose theirs in the last loop.
        seen.insert(entity);
        if (glm::length(physics.GetVelocity(entity)) >= kRestingSpeed) return;
        Aabb box;
        for (const MeshPrimitive& primitive : renderer.primitives) {
          if (!primitive.first) continue;
          Aabb local;
          local.Extend(primitive.first->bounds_min);
          local.Extend(primitive.first->bounds_max);
          if (local.min.x > local.max.x) continue;
          const Aabb placed = WorldBoxOf(local, world.world);
          box.Extend(placed.min);
          box.Extend(placed.max);
        }
        // A box that no primitive extended is still inverted, with its minimum above its maximum.
        if (box.min.x > box.max.x || std::max(box.max.x - box.min.x, box.max.z - box.min.z) < kMinimumWidth) return;
        const glm::vec3 centre = box.Center();
        if (auto entry = bodyObstacles.find(entity); entry != bodyObstacles.end()) {
          // Small shifts are ignored, so a body that settles or jitters doesn't rebuild tiles
          // again and again.
          if (glm::length(centre - entry->second.centre) <= kRecarveDistance) return;
          // The cache can refuse a request, for instance when its queue is full. The entry then
          // stays and the next call tries again.
          if (dtStatusFailed(tileCache->removeObstacle(entry->second.obstacle))) return;
          bodyObstacles.erase(entry);
        }
        const float bmin[3] = {box.min.x - kMargin, box.min.y - kBelow, box.min.z - kMargin};
        const float bmax[3] = {box.max.x + kMargin, box.max.y, box.max.z + kMargin};
        dtObstacleRef ref = 0;
        // Recorded only when accepted; otherwise the body has no entry and is tried anew on the
        // next call.
        if (dtStatusSucceed(tileCache->addBoxObstacle(bmin, bmax, &ref))) bodyObstacles[entity] = {ref, centre};
      });
  for (auto it = bodyObstacles.begin(); it != bodyObstacles.end();) {
    // The entry goes only once the removal is accepted, since its reference is the one way to take
    // the carving out.
    if (!seen.count(it->first) && dtStatusSucceed(tileCache->removeObstacle(it->second.obstacle))) {
      it = bodyObstacles.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace qs
