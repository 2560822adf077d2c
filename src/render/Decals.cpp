// The run-time decal pool, its material cache and the built-in bullet hole.
#include "render/Decals.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "app/core/Files.h"
#include "app/core/Log.h"
#include "render/Material.h"
#include "scene/GltfFiles.h"
#include "scene/LevelPaths.h"
#include "scene/Scene.h"
#include "scene/Texture.h"

namespace qs {

namespace {

// Needs a pool that is not empty and whose front is a live decal, so callers prune first and test
// the size before each call. Decals are queued in spawn order, which makes the front the oldest.
void DestroyOldest(Scene& scene, DecalPool& pool) {
  scene.registry.Destroy(pool.decals.front());
  pool.decals.pop_front();
}

// Turns +Y onto n (unit length) along the shortest arc.
glm::quat TurnUpOnto(glm::vec3 n) {
  if (n.y >= 0.9999999f) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  // Near -Y the formula below would divide by an s close to zero, so a half turn about the X axis
  // is given outright.
  if (n.y < -0.9999999f) return glm::quat(std::cos(3.14159265f / 2.0f), -1.0f, 0.0f, 0.0f);
  // The axis is +Y cross n = (n.z, 0, -n.x) and s is twice the cosine of half the angle. For n =
  // +X, s is 1.414 and the result (0.707, 0, 0, -0.707), a quarter turn about -Z.
  const float s = std::sqrt(2.0f * (1.0f + n.y));
  return glm::quat(s / 2.0f, n.z / s, 0.0f, -n.x / s);
}

// Gives TurnUpOnto the unit vector it relies on; a normal too short to divide by becomes +Y.
glm::vec3 FacingOf(glm::vec3 normal) {
  const float length = glm::length(normal);
  // A NaN length fails the test too, so a non-finite normal counts as a short one.
  if (!(length >= 1e-6f) || !std::isfinite(length)) return {0.0f, 1.0f, 0.0f};
  return normal / length;
}

}  // namespace

DecalPool& GetDecalPool(Scene& scene) {
  RegistryContext& context = scene.registry.Ctx();
  if (DecalPool* pool = context.Find<DecalPool>()) return *pool;
  return context.Emplace<DecalPool>();
}

void PruneDecalPool(Scene& scene, DecalPool& pool) {
  Registry& registry = scene.registry;
  // Validity is tested first, because only a live entity can be asked for its components.
  std::erase_if(pool.decals, [&](Entity e) { return !registry.Valid(e) || !registry.AllOf<Decal>(e); });
}

Entity SpawnDecal(Scene& scene, const DecalSpec& spec) {
  DecalPool& pool = GetDecalPool(scene);
  // Entries that died elsewhere must not take up room, or live decals would be pushed out too
  // early.
  PruneDecalPool(scene, pool);
  // Room is made before the new decal is queued: with limit 256 and 256 pooled, one goes and the
  // push brings the count back to 256. The floor of 1 matters because a negative limit would turn
  // into a huge size_t.
  const size_t room = static_cast<size_t>(std::max(pool.limit, 1));
  while (!pool.decals.empty() && pool.decals.size() >= room) DestroyOldest(scene, pool);

  // The spin about the box's own +Y applies before the tilt onto the normal, so it ends up as a
  // spin about the normal. In the other order it would swing the decal about the world's up axis.
  const glm::quat turn = glm::angleAxis(spec.rotation, glm::vec3(0.0f, 1.0f, 0.0f));
  const glm::quat rotation = TurnUpOnto(FacingOf(spec.normal)) * turn;
  // The box spans -1 to 1, hence the half sizes, and projects along its Y, hence the depth in the
  // Y place. The default size 0.12, 0.12, 0.06 gives the scales 0.06, 0.03, 0.06.
  const glm::mat4 world = glm::translate(glm::mat4(1.0f), spec.position) * glm::mat4_cast(rotation) *
                          glm::scale(glm::mat4(1.0f), glm::vec3(spec.size.x, spec.size.z, spec.size.y) * 0.5f);
  const Entity e = scene.CreateEntity("Decal", Transform::FromMatrix(world));
  if (scene.registry.Valid(spec.parent)) {
    scene.registry.Emplace<Parent>(e, Parent{spec.parent});
    // The entity was created with the world matrix as its own transform, which would count
    // relative to the parent from here on, so the world placement is set again once the Parent is
    // attached.
    scene.SetWorldMatrix(e, world);
  }
  Decal decal;
  decal.material = spec.material ? spec.material : BulletHoleMaterial();
  decal.color = spec.color;
  // A negative lifetime becomes 0, which UpdateDecals takes as no time limit.
  decal.lifetime = std::max(0.0f, spec.lifetime);
  decal.fade = std::max(0.0f, spec.fade);
  decal.surface = spec.surface;
  decal.spawned = true;
  scene.registry.Emplace<Decal>(e, std::move(decal));
  pool.decals.push_back(e);
  return e;
}

void UpdateDecals(Scene& scene, float dt) {
  DecalPool* pool = scene.registry.Ctx().Find<DecalPool>();
  if (!pool) return;
  // The loop below calls Get<Decal> on each entry, so entries without a live Decal have to be gone
  // by then.
  PruneDecalPool(scene, *pool);
  std::erase_if(pool->decals, [&](Entity e) {
    Decal& decal = scene.registry.Get<Decal>(e);
    decal.age += dt;
    // A lifetime of 0 keeps the decal however old it gets. Otherwise it goes in the update where
    // its age reaches the lifetime: 2 s at steps of 0.5 s ends on the fourth.
    if (decal.lifetime <= 0.0f || decal.age < decal.lifetime) return false;
    scene.registry.Destroy(e);
    return true;
  });
}

int32_t DecalCount(Scene& scene) {
  DecalPool& pool = GetDecalPool(scene);
  PruneDecalPool(scene, pool);
  return static_cast<int32_t>(pool.decals.size());
}

int32_t DecalPoolLimit(Scene& scene) { return GetDecalPool(scene).limit; }

void SetDecalPoolLimit(Scene& scene, int32_t n) {
  DecalPool& pool = GetDecalPool(scene);
  pool.limit = n > 0 ? n : 1;
  PruneDecalPool(scene, pool);
  while (pool.decals.size() > static_cast<size_t>(pool.limit)) DestroyOldest(scene, pool);
}

void ClearDecals(Scene& scene) {
  DecalPool& pool = GetDecalPool(scene);
  PruneDecalPool(scene, pool);
  while (!pool.decals.empty()) DestroyOldest(scene, pool);
}

std::shared_ptr<Material> DecalMaterialFor(Scene& scene, const std::string& image, const std::string& normalMap) {
  DecalPool& pool = GetDecalPool(scene);
  // The key uses the paths as given, before they are resolved, so two spellings of one file make
  // two materials.
  const std::string key = image + "|" + normalMap;
  if (auto cached = pool.materials.find(key); cached != pool.materials.end()) return cached->second;
  auto material = std::make_shared<Material>();
  material->name = image;
  if (!image.empty()) material->base_color_texture = LoadDecalImage(ResolveDecalPath(scene, image), true);
  // Loaded without sRGB decoding, since the texels hold directions and a gamma curve would bend
  // them.
  if (!normalMap.empty()) material->normal_texture = LoadDecalImage(ResolveDecalPath(scene, normalMap), false);
  material->roughness = 0.8f;
  material->alpha_mode = 2;
  pool.materials[key] = material;
  return material;
}

std::string ResolveDecalPath(const Scene& scene, const std::string& path) {
  return ResolveLevelPath(scene.level_folder, path);
}

std::shared_ptr<Texture> LoadDecalImage(const std::string& path, bool srgb) {
  std::vector<uint8_t> bytes;
  std::string why;
  if (!ReadFileBytes(path, bytes, &why, kImageFileLimit) || bytes.empty()) {
    // A missing file keeps the bare line; anything else there (a FIFO, a device) is named.
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is missing still counts as
    // there.
    const bool there = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    if (there && !why.empty()) {
      Log("warn ", "Decal image not found: %s (%s)", path.c_str(), why.c_str());
    } else {
      Log("warn ", "Decal image not found: %s", path.c_str());
    }
    return nullptr;
  }
  return Texture::FromEncoded(bytes.data(), bytes.size(), srgb, path);
}

// Each texel's distance from the centre picks hole, rim or soot, and with it colour, opacity and
// height. A second pass turns heights into normals, since it needs the neighbours on all sides
// finished. Everything derives from texel indices, so repeated calls give the same pictures.
BulletHoleImages MakeBulletHoleImages() {
  constexpr int kSize = 64;
  auto h16 = [](uint32_t v) { return ((v ^ (v >> 13)) * 0x9f61u) & 0xFFFFu; };
  auto noise = [&](uint32_t a, uint32_t b) {
    return static_cast<float>(h16(a * 0x27d4eb2fu + b * 0x165667b1u)) / 65535.0f;
  };
  // Colours are worked out in linear light and stored through a power of about 1/2.2, as the
  // picture is loaded as sRGB: 0.5 becomes 186. Opacity and normals go through unitByte, which
  // stays linear.
  auto colorByte = [](float c) {
    return static_cast<uint8_t>(std::floor(std::pow(std::clamp(c, 0.0f, 1.0f), 0.45454544f) * 255.0f + 0.5f));
  };
  auto unitByte = [](float c) { return static_cast<uint8_t>(std::floor(std::clamp(c, 0.0f, 1.0f) * 255.0f + 0.5f)); };

  BulletHoleImages out;
  out.color.resize(kSize * kSize * 4);
  out.normal.resize(kSize * kSize * 4);
  std::vector<float> height(kSize * kSize);
  for (int i = 0; i < kSize; ++i) {
    for (int j = 0; j < kSize; ++j) {
      const float x = (static_cast<float>(j) + 0.5f) / kSize * 2.0f - 1.0f;
      const float y = (static_cast<float>(i) + 0.5f) / kSize * 2.0f - 1.0f;
      const uint32_t ui = static_cast<uint32_t>(i), uj = static_cast<uint32_t>(j);
      // Seven lobes of up to 8 % and noise of up to 2.5 % bend the distance, so the edges of the
      // zones come out ragged instead of round.
      const float r = std::sqrt(x * x + y * y) *
                      (1.0f + 0.08f * std::sin(7.0f * std::atan2(y, x)) + (noise(ui, uj) - 0.5f) * 0.05f);
      glm::vec3 color;
      float alpha = 1.0f, h = 0.0f;
      if (r < 0.26f) {  // the hole
        color = glm::vec3(0.015f);
        h = -1.0f;
      } else if (r < 0.42f) {  // the torn rim
        const float k = noise(ui, uj + 7) * 0.6f + 0.7f;
        color = glm::vec3(0.22f * k, 0.2f * k, 0.18f * k);
        // Half a sine wave across the rim: height 0 at both edges, 0.35 in the middle at r = 0.34.
        h = 0.35f * std::sin((r - 0.26f) / 0.16f * 3.14159f);
      } else {  // the soot
        const float w = std::clamp((r - 0.42f) / 0.53f, 0.0f, 1.0f);
        color = glm::vec3(0.06f, 0.055f, 0.05f);
        // A smoothstep fades the soot to nothing at r = 0.95 without a hard ring at either end;
        // the noise scales it by 0.55 to 1.
        alpha = (1.0f - (3.0f - 2.0f * w) * w * w) * (noise(ui + 3, uj) * 0.45f + 0.55f);
      }
      uint8_t* texel = &out.color[(i * kSize + j) * 4];
      texel[0] = colorByte(color.r);
      texel[1] = colorByte(color.g);
      texel[2] = colorByte(color.b);
      texel[3] = unitByte(alpha);
      height[i * kSize + j] = h;
    }
  }
  auto heightAt = [&](int i, int j) {
    return height[std::clamp(i, 0, kSize - 1) * kSize + std::clamp(j, 0, kSize - 1)];
  };
  for (int i = 0; i < kSize; ++i) {
    for (int j = 0; j < kSize; ++j) {
      // The normal leans towards the lower side: a higher left neighbour gives a positive x. A
      // smaller z than 0.25 would steepen the relief. Flat parts give (0, 0, 1), stored as 128,
      // 128, 255.
      const glm::vec3 n = glm::normalize(
          glm::vec3(heightAt(i, j - 1) - heightAt(i, j + 1), heightAt(i - 1, j) - heightAt(i + 1, j), 0.25f));
      uint8_t* texel = &out.normal[(i * kSize + j) * 4];
      for (int c = 0; c < 3; ++c) texel[c] = unitByte((n[c] + 1.0f) / 2.0f);
      texel[3] = 255;
    }
  }
  return out;
}

std::shared_ptr<Material> BulletHoleMaterial() {
  // Held weakly so that the picture goes once no decal uses it (main thread only).
  static std::weak_ptr<Material> shared;
  // lock() yields a strong reference, so the material can't go away between the test and the
  // return.
  if (std::shared_ptr<Material> held = shared.lock()) return held;
  const BulletHoleImages images = MakeBulletHoleImages();
  auto material = std::make_shared<Material>();
  material->name = "Bullet hole";
  material->base_color_texture = Texture::FromRgba8(images.color.data(), 64, 64, true);
  material->normal_texture = Texture::FromRgba8(images.normal.data(), 64, 64, false);
  material->roughness = 0.9f;
  material->alpha_mode = 2;
  shared = material;
  return material;
}

}  // namespace qs
