// Sprites from a node's keys: a flat picture, or an animated sheet of frames, facing one of
// Blender's axes. Their images are read once per import however many sprites share them.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/core/Log.h"
#include "app/core/Files.h"
#include "scene/EffectKeyImport.h"
#include "scene/Extras.h"
#include "scene/GltfImporter.h"
#include "scene/Scene.h"
#include "scene/Texture.h"

namespace qs {

namespace {

constexpr float kMinSpriteSize = 1e-4f;  // metres

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  ReadOutsideFile(path, kImageFileLimit, bytes);
  return bytes;
}

// A sheet dimension: truncated to a whole number, at least 1.
int32_t GridCells(float v) {
  const double whole = std::trunc(static_cast<double>(v));
  if (!(whole >= 1.0)) return 1;
  return whole >= static_cast<double>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                           : static_cast<int32_t>(whole);
}

// The picture's width and height directions for the Blender axis it faces, turned to Y-up.
void FaceAxis(Sprite& sprite, const std::string& axis) {
  if (axis == "x") {
    sprite.axis_u = {0.0f, 0.0f, -1.0f};  // Blender Y
    sprite.axis_v = {0.0f, 1.0f, 0.0f};   // Blender Z
  } else if (axis == "z") {
    sprite.axis_u = {1.0f, 0.0f, 0.0f};   // Blender X
    sprite.axis_v = {0.0f, 0.0f, -1.0f};  // Blender Y
  } else {
    sprite.axis_u = {1.0f, 0.0f, 0.0f};  // Blender X
    sprite.axis_v = {0.0f, 1.0f, 0.0f};  // Blender Z
  }
}

}  // namespace

std::shared_ptr<Texture> SpriteImages::Load(const std::string& path) {
  Entry& entry = m_loaded[path];
  if (entry.failed) return nullptr;
  if (std::shared_ptr<Texture> known = entry.texture.lock()) return known;
  const std::vector<uint8_t> bytes = ReadBytes(path);
  std::shared_ptr<Texture> texture;
  if (!bytes.empty()) texture = Texture::FromEncoded(bytes.data(), bytes.size(), true, path);
  if (!texture) Log("warn ", "Sprite image missing or unreadable: %s", path.c_str());
  entry.texture = texture;
  entry.failed = texture == nullptr;
  return texture;
}

void ImportSpriteKeys(Scene& scene, const NodeContext& ctx, const GltfImporter& importer, SpriteImages& images) {
  if (ctx.sprite) ImportSprite(scene, ctx.entity, *ctx.extras, importer, images);
}

void ImportSprite(Scene& scene, Entity entity, const nlohmann::json& x, const GltfImporter& importer,
                  SpriteImages& images) {
  Sprite s;
  const std::string path = importer.ResolvePath(ExtraString(x, "qs_sprite_image", ""));
  if (!path.empty()) s.texture = images.Load(path);
  if (s.texture) s.image_size = {s.texture->width, s.texture->height};

  s.size = glm::max(ExtraVec2(x, "qs_sprite_size", glm::vec2(1.0f)), glm::vec2(kMinSpriteSize));
  s.center = BlenderPoint(ExtraVec3(x, "qs_sprite_center", glm::vec3(0.0f)));
  FaceAxis(s, ExtraString(x, "qs_sprite_axis", "y"));
  s.color = ExtraVec4(x, "qs_sprite_color", s.color);
  s.brightness = ExtraFloat(x, "qs_sprite_brightness", 1.0f);
  const glm::vec2 grid = ExtraVec2(x, "qs_sprite_grid", glm::vec2(1.0f));
  s.grid = {GridCells(grid.x), GridCells(grid.y)};
  // Counted from 1 in the file, from 0 here.
  const int64_t first = int64_t(ExtraInt(x, "qs_sprite_first", 1)) - 1;
  s.first_frame = s.current_frame = static_cast<int32_t>(std::max<int64_t>(0, first));
  s.frame_count = std::max(1, ExtraInt(x, "qs_sprite_count", 1));
  s.fps = ExtraFloat(x, "qs_sprite_fps", 0.0f);
  s.loop = ExtraBool(x, "qs_sprite_loop", true);
  s.play = ExtraBool(x, "qs_sprite_play", true);
  s.layer = ExtraInt(x, "qs_sprite_layer", 0);
  s.order = ExtraInt(x, "qs_sprite_order", 0);
  s.pixelated = ExtraBool(x, "qs_sprite_pixelated", false);
  s.lit = ExtraBool(x, "qs_sprite_lit", false);
  s.cutout = ExtraBool(x, "qs_sprite_cutout", false);
  s.shadows = ExtraBool(x, "qs_sprite_shadows", false);
  s.flip_x = ExtraBool(x, "qs_sprite_flip_x", false);
  s.flip_y = ExtraBool(x, "qs_sprite_flip_y", false);
  s.visible = ExtraBool(x, "qs_visible", true);
  s.time = 0.0f;
  scene.registry.EmplaceOrReplace<Sprite>(entity, std::move(s));
}

}  // namespace qs
