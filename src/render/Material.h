// The surface description both renderers draw with: glTF metallic-roughness, the Principled BSDF
// extras the Blender add-on exports, parallax height, a four-layer blended terrain (splat), moving
// vertices and five texture slots. Materials are shared: every holder keeps a shared pointer, and
// every maker (importer, primitive shapes, decals, sprites, the test level, scripts) starts from the
// defaults below. A plain copyable record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qs {

struct Texture;

struct Material {
  std::string name;
  glm::vec4 base_color{1.0f, 1.0f, 1.0f, 1.0f};  // multiplies the base colour texture
  float metallic = 0.0f;
  float roughness = 0.5f;
  glm::vec3 emissive{0.0f, 0.0f, 0.0f};  // multiplies the emissive texture
  float normal_scale = 1.0f;
  int32_t alpha_mode = 0;  // 0 opaque, 1 mask (cut at alpha_cutoff), 2 blend
  float alpha_cutoff = 0.5f;
  bool double_sided = false;
  float camera_cutout = 0.0f;  // above 0: not drawn closer to the camera than this
  float transmission = 0.0f;   // glass-like; shadow rays pass through
  float ior = 1.5f;
  bool mirror = false;  // shows the planar mirror image
  float clearcoat = 0.0f;
  float clearcoat_roughness = 0.03f;
  glm::vec3 sheen_color{0.0f, 0.0f, 0.0f};
  float sheen_roughness = 0.3f;
  float anisotropy_strength = 0.0f;  // 0 to 1
  float anisotropy_rotation = 0.0f;  // radians
  float subsurface_weight = 0.0f;
  float subsurface_radius = 0.01f;  // metres
  float thin_transmission = 0.0f;   // diffuse light through a thin surface (leaves)
  glm::vec3 thin_transmission_color{1.0f, 1.0f, 1.0f};
  std::shared_ptr<Texture> height_image;  // parallax occlusion mapping
  float height_scale = 0.05f;             // metres
  float height_midlevel = 0.5f;
  std::string graph;  // material graph text the renderers compile
  // x: 0 still, 1 ocean waves, 2 wind sway (y strength, z stiffness, w leaf flutter),
  // 3 impostor card facing the eye (y views round the tree)
  glm::vec4 motion{0.0f, 0.0f, 0.0f, 0.0f};
  std::shared_ptr<Texture> splat_map;  // set: a blended terrain weighed by the map's four channels
  std::shared_ptr<Texture> splat_colors[4];
  std::shared_ptr<Texture> splat_normals[4];
  glm::vec4 splat_scales{4.0f, 4.0f, 4.0f, 4.0f};  // each layer's repeat size
  glm::vec4 splat_rect{0.0f, 0.0f, 1.0f, 1.0f};    // map corner (x, z), then 1 / size twice
  float splat_side_height = 4.0f;
  float splat_sharpness = 0.3f;
  std::shared_ptr<Texture> base_color_texture;          // sRGB
  std::shared_ptr<Texture> metallic_roughness_texture;  // linear; green roughness, blue metallic
  std::shared_ptr<Texture> normal_texture;              // linear
  std::shared_ptr<Texture> emissive_texture;            // sRGB
  std::shared_ptr<Texture> occlusion_texture;           // linear; red channel

  // True when the renderers need their extras shaders: clearcoat, sheen, anisotropy, subsurface, thin
  // transmission, a height image with a depth, or a graph.
  bool HasExtras() const;

  // The extras as the lit shaders of both renderers read them, four vec4 in the material record:
  // (clearcoat, clearcoat roughness, sheen roughness, anisotropy strength), (sheen colour, anisotropy
  // rotation), (subsurface weight, subsurface radius, thin transmission, 1 when any extra is on),
  // (thin transmission colour, 0).
  void PackExtras(glm::vec4 out[4]) const;
};

}  // namespace qs
