// The OpenGL renderer's frame-size targets (made by Renderer::EnsureTargets) and the decal atlas,
// with the texture makers they share. Names are 0 while a target doesn't exist.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec2.hpp>

namespace qs {

struct Texture;

// A one-level 2D texture with no contents, that filter both ways and clamp-to-edge wrapping.
uint32_t MakeTexture2D(uint32_t internalFormat, uint32_t format, uint32_t type, glm::ivec2 size, uint32_t filter);
// A one-level GL_RGBA32F 2D array texture the same way.
uint32_t MakeTextureArray32F(int32_t layers, int32_t width, int32_t height, uint32_t filter);
// Half a size by integer division, at least 1 a side.
glm::ivec2 HalfSize(glm::ivec2 size);
// The bloom chain's level sizes for a display size: from half the display, halving (at least 1)
// while both sides are 8 or more, at most six levels.
std::vector<glm::ivec2> BloomLevelSizes(glm::ivec2 display);

struct ColourTarget {
  uint32_t texture = 0;
  uint32_t framebuffer = 0;
};

// A one-level texture (filtered as asked, clamped) with a framebuffer on it; "Framebuffer incomplete"
// logged when the framebuffer isn't complete.
ColourTarget MakeColourTarget(uint32_t internalFormat, glm::ivec2 size, uint32_t filter);

struct RenderTargets {
  // MSAA (aa = 1)
  uint32_t msaa_framebuffer = 0;
  uint32_t msaa_colour = 0;  // renderbuffers
  uint32_t msaa_depth = 0;
  ColourTarget resolve;
  // without MSAA
  uint32_t scene_framebuffer = 0;
  uint32_t scene_colour = 0;
  uint32_t scene_specular = 0;
  uint32_t scene_weight = 0;
  uint32_t scene_normal_motion = 0;
  uint32_t scene_depth = 0;
  std::array<ColourTarget, 2> half{};
  ColourTarget full_scratch;
  uint32_t scene_colour_framebuffer = 0;  // the scene colour alone
  std::array<ColourTarget, 2> taa_history{};
  // always
  uint32_t prepass_depth = 0;
  uint32_t prepass_framebuffer = 0;
  ColourTarget fog;
  uint32_t mirror_colour = 0;
  uint32_t mirror_depth = 0;
  uint32_t mirror_framebuffer = 0;
  ColourTarget refraction;
  int32_t refraction_levels = 0;
  ColourTarget depth_of_field;
  std::array<ColourTarget, 2> post{};
  std::array<ColourTarget, 2> ambient_occlusion{};
  std::vector<uint32_t> bloom_textures;
  std::vector<uint32_t> bloom_framebuffers;
  std::vector<glm::ivec2> bloom_sizes;
  // what they were made for; aa -1 until the first EnsureTargets
  glm::ivec2 render_size{0, 0};
  glm::ivec2 display_size{0, 0};
  int aa = -1;
};

struct FluidTargets {
  uint32_t splat_depth = 0;
  uint32_t splat_thickness = 0;
  uint32_t splat_motion = 0;
  uint32_t splat_framebuffer = 0;
  ColourTarget smooth_a;
  ColourTarget smooth_b;
  glm::ivec2 size{0, 0};
};

struct DecalAtlas {
  struct Layer {
    std::weak_ptr<const Texture> texture;
    const Texture* address = nullptr;
  };
  static constexpr int kSize = 512;
  static constexpr int kLevels = 10;
  uint32_t texture = 0;  // GL_TEXTURE_2D_ARRAY of GL_RGBA16F layers
  int32_t layer_count = 0;
  std::vector<Layer> layers;
  bool mips_stale = false;
  bool program_failed = false;
};

}  // namespace qs
