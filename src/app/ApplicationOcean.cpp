// The ocean's step in the world stage: the ocean advances by the scaled time, reaches the scripts,
// both renderers and (while the level enables it) the physics world's buoyancy, and its surface mesh
// is kept under the camera in steps of its central cell so the waves don't swim.
#include "app/Application.h"

#include <algorithm>
#include <cmath>

#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"

namespace qs {

void Application::UpdateOcean(float dt) {
  const WorldSettings& ws = scene.settings;
  ocean_time += dt;
  ocean.Update(ws, ocean_time);
  context.ocean = &ocean;
  gl_renderer.settings.ocean = &ocean;
  physics.ocean = ws.ocean ? &ocean : nullptr;
  PhysicsWorld::OceanSurface& surface = physics.oceanSurface;
  surface.enabled = ws.ocean && ocean.enabled;
  if (!surface.heightAt) {
    surface.heightAt = [this](float x, float z) { return ocean.HeightAt(x, z); };
    surface.normalAt = [this](float x, float z) { return ocean.NormalAt(x, z); };
    surface.velocityAt = [this](float x, float z) { return ocean.VelocityAt(x, z); };
  }

  if (!ws.ocean) {
    if (scene.registry.Valid(ocean_entity)) scene.registry.Destroy(ocean_entity);
    ocean_entity = NullEntity;
    return;
  }
  const float size = std::max(50.0f, 0.95f * camera.far_plane);
  const bool lean = using_vulkan ? vk_context.leanShading : gl_renderer.Lean();
  const int grid = lean ? 160 : 256;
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
    for (MeshPrimitive& primitive : renderer->primitives)
      if (primitive.second) primitive.second->base_color = glm::vec4(ws.ocean_color, 1.0f);
  }
  const float cell = Ocean::SinhFalloff(grid, size);
  const glm::vec3 at(std::round(camera.position.x / cell) * cell, ocean.level, std::round(camera.position.z / cell) * cell);
  if (!std::isfinite(at.x) || !std::isfinite(at.z)) return;
  scene.registry.Patch<Transform>(ocean_entity, [&](Transform& t) { t.position = at; });
  const Transform* transform = scene.registry.TryGet<Transform>(ocean_entity);
  if (WorldTransform* world = scene.registry.TryGet<WorldTransform>(ocean_entity); world && transform)
    world->world = transform->Matrix();
}

}  // namespace qs
