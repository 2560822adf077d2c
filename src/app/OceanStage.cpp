// The ocean stage: the ocean's step handed on, and its surface mesh kept under the camera.
#include "app/OceanStage.h"

#include <algorithm>
#include <cmath>

#include "app/core/Camera.h"
#include "app/core/GameContext.h"
#include "physics/PhysicsWorld.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Ocean.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"

namespace qs {

// Advances the ocean's clock, publishes the ocean to the context, the renderer and physics, then
// maintains the mesh that follows the camera. Publishing comes before the early return for levels
// without an ocean, so physics is switched off there too. The mesh entity is made on first need
// and reused until the level drops its ocean or the handle goes stale.
void UpdateOceanStage(float dt, const OceanStage& stage) {
  Scene& scene = stage.scene;
  Ocean& ocean = stage.ocean;
  Entity& ocean_entity = stage.ocean_entity;
  const Camera& camera = stage.camera;
  PhysicsWorld& physics = stage.physics;
  const WorldSettings& ws = scene.settings;
  stage.ocean_time += dt;
  ocean.Update(ws, stage.ocean_time);
  stage.context.ocean = &ocean;
  stage.renderer_ocean = &ocean;
  physics.ocean = ws.ocean ? &ocean : nullptr;
  PhysicsWorld::OceanSurface& surface = physics.oceanSurface;
  surface.enabled = ws.ocean && ocean.enabled;
  // The callbacks are installed once, with heightAt standing for all three. They capture the ocean
  // by reference, so it must outlive their use by physics.
  if (!surface.heightAt) {
    surface.heightAt = [&ocean](float x, float z) { return ocean.HeightAt(x, z); };
    surface.normalAt = [&ocean](float x, float z) { return ocean.NormalAt(x, z); };
    surface.velocityAt = [&ocean](float x, float z) { return ocean.VelocityAt(x, z); };
  }

  if (!ws.ocean) {
    if (scene.registry.Valid(ocean_entity)) scene.registry.Destroy(ocean_entity);
    ocean_entity = NullEntity;
    return;
  }
  // Scales with the view distance but has a floor: a far plane of 1000 gives 950, one of 40 gives
  // 50 rather than 38.
  const float size = std::max(50.0f, 0.95f * camera.far_plane);
  const int grid = stage.lean ? 160 : 256;
  if (!scene.registry.Valid(ocean_entity)) {
    ocean_entity = scene.CreateEntity("Ocean");
    auto material = std::make_shared<Material>();
    material->name = "Ocean";
    material->roughness = 0.04f;
    material->double_sided = true;
    material->motion = glm::vec4(1.0f, 0.0f, 0.0f, 0.0f);
    MeshRenderer renderer;
    renderer.primitives.push_back({Ocean::BuildMesh(grid, size), material});
    scene.registry.Emplace<MeshRenderer>(ocean_entity, std::move(renderer));
  }
  if (MeshRenderer* renderer = scene.registry.TryGet<MeshRenderer>(ocean_entity)) {
    // Set every frame rather than at creation, so a changed ocean_color shows without rebuilding
    // the mesh.
    for (MeshPrimitive& primitive : renderer->primitives)
      if (primitive.second) primitive.second->base_color = glm::vec4(ws.ocean_color, 1.0f);
  }
  const float cell = Ocean::SinhFalloff(grid, size);
  // Snaps to whole cells: with a cell of 2, a camera x of 7.3 becomes round(3.65) * 2 = 8 and
  // stays 8 until x reaches 9. The height comes from the ocean, not the camera.
  const glm::vec3 at(std::round(camera.position.x / cell) * cell, ocean.level, std::round(camera.position.z / cell) * cell);
  // A camera position that isn't finite, or a zero cell, ends here and leaves the mesh where it
  // last was.
  if (!std::isfinite(at.x) || !std::isfinite(at.z)) return;
  scene.registry.Patch<Transform>(ocean_entity, [&](Transform& t) { t.position = at; });
  const Transform* transform = scene.registry.TryGet<Transform>(ocean_entity);
  // Written directly so the move doesn't wait for the next transform update. The local matrix
  // serves as the world matrix because the entity is given no parent here.
  if (WorldTransform* world = scene.registry.TryGet<WorldTransform>(ocean_entity); world && transform)
    world->world = transform->Matrix();
}

}  // namespace qs
