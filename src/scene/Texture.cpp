// Texture objects: their data goes to the renderer's uploader, or stays for Vulkan.
// stb_image's implementation lives in the system's libstb, so only its declarations are included.
#include "scene/Texture.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <stb_image.h>

#include "app/core/Files.h"
#include "app/core/Log.h"
#include "scene/TextureCache.h"

namespace qs {

namespace {

// Clamping comes first so that the cast can't overflow a byte. A rounding of 0.5 gives the nearest
// value and 0 truncates: 0.5 becomes 128 or 127.
uint8_t ColorByte(float value, float rounding) {
  return static_cast<uint8_t>(std::clamp(value, 0.0f, 1.0f) * 255.0f + rounding);
}

}  // namespace

Texture::~Texture() {
  // The name can only be given back through the uploader, so nothing is released once gpu is
  // unset.
  if (gl_name != 0 && gpu) gpu->Release(gl_name);
}

std::shared_ptr<Texture> Texture::FromRgba8(const uint8_t* pixels, int32_t width, int32_t height, bool srgb) {
  if (!pixels || width <= 0 || height <= 0) return nullptr;
  auto texture = std::make_shared<Texture>();
  texture->width = width;
  texture->height = height;
  texture->srgb = srgb;
  // Size and colour space are set before the uploader sees the texture. Without an uploader, or
  // when it declines, the pixels are copied at four bytes each; the size_t casts keep large images
  // from overflowing int.
  if (!gpu || !gpu->TakeRgba8(*texture, pixels))
    texture->pixels.assign(pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  return texture;
}

// On failure the output arguments keep their old values, since they are written only after a
// successful decode.
bool DecodeImageRgba8(const uint8_t* bytes, size_t size, std::vector<uint8_t>& pixels, int32_t& width,
                      int32_t& height) {
  if (size > static_cast<size_t>(INT_MAX)) return false;
  int w = 0, h = 0, channels = 0;
  // The final 4 makes stb_image return RGBA whatever the file holds; channels receives the file's
  // own count and isn't used.
  stbi_uc* decoded = stbi_load_from_memory(bytes, static_cast<int>(size), &w, &h, &channels, 4);
  if (!decoded) return false;
  pixels.assign(decoded, decoded + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  stbi_image_free(decoded);
  width = w;
  height = h;
  return true;
}

namespace {

// Pixel follows from the loader passed in, so 8-bit and float images share one path. Null means
// the file was unreadable, too large or undecodable.
template <typename Pixel>
Pixel* LoadOutside(const std::string& path, Pixel* (*load)(const stbi_uc*, int, int*, int*, int*, int), int* width,
                   int* height, int* channels, int wanted) {
  std::vector<uint8_t> bytes;
  if (!ReadOutsideFile(path, kImageFileLimit, bytes) || bytes.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return load(bytes.data(), static_cast<int>(bytes.size()), width, height, channels, wanted);
}

}  // namespace

// The buffer comes from stb_image, and the caller must free it with stbi_image_free. A wanted of 0
// keeps the file's own channel count.
unsigned char* LoadOutsideImage(const std::string& path, int* width, int* height, int* channels, int wanted) {
  return LoadOutside(path, &stbi_load_from_memory, width, height, channels, wanted);
}

// Ownership is the same as for LoadOutsideImage. For ordinary 8-bit files stb_image also converts
// the values from gamma to linear.
float* LoadOutsideImageFloat(const std::string& path, int* width, int* height, int* channels, int wanted) {
  return LoadOutside(path, &stbi_loadf_from_memory, width, height, channels, wanted);
}

bool Texture::FitsTheGpu(int32_t width, int32_t height, const std::string& origin) {
  // A max_size of 0 or less means no limit is applied. A side exactly at the limit passes; with a
  // limit of 4096, 8192 x 4096 is refused.
  if (max_size <= 0 || (width <= max_size && height <= max_size)) return true;
  Log("warn ", "Could not use image %s: %d x %d is past this GPU's limit of %d pixels a side; it is drawn without",
      origin.c_str(), width, height, max_size);
  return false;
}

std::shared_ptr<Texture> Texture::FromEncoded(const uint8_t* bytes, size_t size, bool srgb, const std::string& origin) {
  std::vector<uint8_t> pixels;
  int32_t width = 0, height = 0;
  if (!DecodeImageRgba8(bytes, size, pixels, width, height)) {
    // An oversized input is turned away before stb_image runs, so its failure reason would be
    // empty or left from an earlier image.
    const char* reason = size > static_cast<size_t>(INT_MAX) ? "image too large" : stbi_failure_reason();
    Log("warn ", "Could not decode image: %s: %s", origin.c_str(), reason ? reason : "unknown");
    return nullptr;
  }
  // The size is known only after decoding, so this check can't come sooner.
  if (!FitsTheGpu(width, height, origin)) return nullptr;
  return FromRgba8(pixels.data(), width, height, srgb);
}

std::shared_ptr<Texture> Texture::FromColor(float red, float green, float blue, float alpha, bool srgb) {
  const uint8_t pixel[4] = {ColorByte(red, 0.5f), ColorByte(green, 0.5f), ColorByte(blue, 0.5f),
                            ColorByte(alpha, 0.5f)};
  return FromRgba8(pixel, 1, 1, srgb);
}

std::shared_ptr<Texture> Texture::FromBc7Levels(const std::vector<cook::Level>& levels, bool srgb) {
  if (levels.empty()) return nullptr;
  auto texture = std::make_shared<Texture>();
  // The first level gives the texture its size, so levels must start with the full-size one.
  texture->width = levels.front().width;
  texture->height = levels.front().height;
  texture->srgb = srgb;
  if (!gpu || !gpu->TakeBc7(*texture, levels))
    for (const cook::Level& level : levels) texture->levels.push_back(level.data);
  return texture;
}

std::shared_ptr<Texture> Texture::FromAstcLevels(const std::vector<cook::Level>& levels, bool srgb,
                                                 int32_t blockWidth, int32_t blockHeight) {
  // The uploader is only asked whether it refuses ASTC; the blocks themselves stay in levels for
  // later use. Callers must handle null, which also covers an empty list.
  if (levels.empty() || (gpu && gpu->RefusesAstc())) return nullptr;
  auto texture = std::make_shared<Texture>();
  texture->width = levels.front().width;
  texture->height = levels.front().height;
  texture->srgb = srgb;
  texture->block_width = blockWidth;
  texture->block_height = blockHeight;
  for (const cook::Level& level : levels) texture->levels.push_back(level.data);
  return texture;
}

std::shared_ptr<Texture> MakeGridTexture(const glm::vec3& base, const glm::vec3& line) {
  constexpr int32_t kSize = 256;
  // The thin lines lie between both colours: a base of 1 and a line of 0.55 give about 0.8.
  const glm::vec3 subLine = 0.45f * line + 0.55f * base;
  std::vector<uint8_t> pixels(static_cast<size_t>(kSize) * kSize * 4);
  for (int32_t y = 0; y < kSize; ++y) {
    for (int32_t x = 0; x < kSize; ++x) {
      // Thick lines run along only two edges, so repeated tiles show one 3-pixel line at each
      // seam. They win over the one-pixel lines, which remain at 64, 128 and 192.
      const glm::vec3& c = (x < 3 || y < 3) ? line : (x % 64 == 0 || y % 64 == 0) ? subLine : base;
      uint8_t* p = &pixels[(static_cast<size_t>(y) * kSize + x) * 4];
      p[0] = ColorByte(c.r, 0.0f);
      p[1] = ColorByte(c.g, 0.0f);
      p[2] = ColorByte(c.b, 0.0f);
      p[3] = 255;
    }
  }
  return Texture::FromRgba8(pixels.data(), kSize, kSize, true);
}

}  // namespace qs
