// Decals spawned at run time: a pool per scene that keeps them in spawn order under a limit, ages
// them and destroys them when their lifetime ends, the material cache for decal pictures and the
// built-in bullet hole. Level decals are plain `qs::Decal` components and never enter the pool.
//
//   DecalSpec spec;  spec.position = hit.point;  spec.normal = hit.normal;
//   Entity e = SpawnDecal(scene, spec);          // may destroy the oldest pooled decal first
//   UpdateDecals(scene, dt * timeScale);         // once a frame, not while paused
//
// Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "scene/Registry.h"

namespace qs {

class Scene;
struct Material;
struct Texture;

// The spawned decals of one scene registry, oldest first; lives in the registry's context.
struct DecalPool {
  std::deque<Entity> decals;
  int32_t limit = 256;
  std::map<std::string, std::shared_ptr<Material>> materials;  // by "image|normal map"
};

// What a spawn asks for; the defaults are those of a script's spawn_decal{} without options.
struct DecalSpec {
  glm::vec3 position{0.0f};                 // box centre, world
  glm::vec3 normal{0.0f, 1.0f, 0.0f};       // the side the decal faces; too short or not finite: +Y
  glm::vec3 size{0.12f, 0.12f, 0.06f};      // width (picture x), height (picture y), depth, metres
  float rotation = 0.0f;                    // radians about the normal
  std::shared_ptr<Material> material;       // none: the bullet hole
  glm::vec4 color{1.0f, 1.0f, 1.0f, 1.0f};  // tint and opacity
  float lifetime = 0.0f;                    // 0 or less: until the pool pushes it out
  float fade = 1.0f;                        // seconds of fading before the lifetime ends
  bool surface = true;                      // also lays roughness and metallic on the surface
  Entity parent = NullEntity;               // followed when valid
};
using DecalDesc = DecalSpec;

// The scene's pool, made with limit 256 when there is none yet.
DecalPool& GetDecalPool(Scene& scene);
// Drops, keeping the order of the rest, the entries that are dead or lost their Decal.
void PruneDecalPool(Scene& scene, DecalPool& pool);

// Spawns a decal entity named "Decal" and queues it; the oldest decals go first while the pool is
// full. A valid parent keeps the decal where it was put.
Entity SpawnDecal(Scene& scene, const DecalSpec& spec);
// Ages every pooled decal by dt and destroys those whose lifetime is over; nothing (and no pool
// made) when nothing was ever spawned.
void UpdateDecals(Scene& scene, float dt);

int32_t DecalCount(Scene& scene);
int32_t DecalPoolLimit(Scene& scene);
// Limit n, or 1 when n < 1; destroys the oldest decals beyond it.
void SetDecalPoolLimit(Scene& scene, int32_t n);
// Destroys every pooled decal.
void ClearDecals(Scene& scene);

// The cached material for this pair of picture paths (either may be empty), made on first ask; a
// picture that can't be read leaves that texture empty, and the material is cached all the same.
std::shared_ptr<Material> DecalMaterialFor(Scene& scene, const std::string& image, const std::string& normalMap);
// A relative path joined to the scene's level folder; an absolute one as given.
std::string ResolveDecalPath(const Scene& scene, const std::string& path);
// The file decoded into a texture; none, logging "Decal image not found: <path>", when the file is
// missing or empty; a FIFO, device, folder or file over the image limit there is named with why
// (an undecodable one is reported by the decoder).
std::shared_ptr<Texture> LoadDecalImage(const std::string& path, bool srgb);

// The built-in 64 x 64 bullet hole, RGBA8 rows: the sRGB colour picture and its normal map.
struct BulletHoleImages {
  std::vector<uint8_t> color;
  std::vector<uint8_t> normal;
};
BulletHoleImages MakeBulletHoleImages();
// The bullet-hole material, one shared by every holder; built again once the last holder lets go.
std::shared_ptr<Material> BulletHoleMaterial();

}  // namespace qs
