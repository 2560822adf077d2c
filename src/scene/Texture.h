// One 2D image as the engine holds it, always by shared ownership: decoded RGBA8 pixels, or a chain of
// BC7 or ASTC mip levels from a texture cache file. When a texture is made its data is offered to the
// renderer's uploader (Texture::gpu): the OpenGL renderer takes it into a texture object of its own
// and the texture keeps only that object's name and its size; while Vulkan draws it keeps its pixels
// or levels for the Vulkan renderer to upload.
//
// Textures are made on the main thread (the OpenGL context lives there); DecodeImageRgba8 alone may run
// on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace qs::cook {
struct Level;
}  // namespace qs::cook

namespace qs {

struct Texture;

// What a renderer that keeps textures on the GPU does with a texture's data as the texture is made
// (render/GlTextures.cpp is OpenGL's). Main thread only.
struct TextureGpu {
  virtual ~TextureGpu() = default;
  // True when it made the GPU copy from width x height RGBA8 pixels (the texture then keeps no pixels).
  virtual bool TakeRgba8(Texture& texture, const uint8_t* pixels) = 0;
  // True when it made the GPU copy from BC7 levels, full size first (the texture then keeps no levels).
  virtual bool TakeBc7(Texture& texture, const std::vector<cook::Level>& levels) = 0;
  // True when ASTC levels are of no use to it (the caller decodes the image instead).
  virtual bool RefusesAstc() const = 0;
  // Frees the GPU copy the name stands for.
  virtual void Release(uint32_t name) = 0;
};

struct Texture {
  // The uploader textures made from now on are offered to; none: they keep their data.
  static inline TextureGpu* gpu = nullptr;
  // The longest side an image may have on the GPU that draws (set as a renderer starts); 0: none known.
  static inline int32_t max_size = 0;
  uint32_t gl_name = 0;  // the OpenGL renderer's texture object; 0 when there is none (Vulkan)
  int32_t width = 1;     // of the full-size level
  int32_t height = 1;
  std::vector<uint8_t> pixels;               // RGBA8 rows (Vulkan, textures made from pixels)
  std::vector<std::vector<uint8_t>> levels;  // compressed blocks, full size first (Vulkan)
  int32_t block_width = 0;  // ASTC block size; 0 and 0 for BC7 levels
  int32_t block_height = 0;
  bool srgb = false;  // colour data; false for linear data (normals, roughness, ...)

  Texture() = default;
  // Has the uploader free the GPU copy when there is one.
  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  // A texture of width x height RGBA8 pixels (mipmapped under OpenGL); null when the size is not
  // positive or there are no pixels.
  static std::shared_ptr<Texture> FromRgba8(const uint8_t* pixels, int32_t width, int32_t height, bool srgb);
  // A texture from an image file held in memory (any format stb_image reads); null, logging
  // "Could not decode image: %s" with origin (the file, or the image of a level) and the decoder's
  // reason, when it doesn't decode.
  static std::shared_ptr<Texture> FromEncoded(const uint8_t* bytes, size_t size, bool srgb, const std::string& origin);
  // True when a width x height image fits the drawing GPU; else false, warning "Could not use image
  // %s: %d x %d is past this GPU's limit of %d pixels a side; it is drawn without" with origin.
  static bool FitsTheGpu(int32_t width, int32_t height, const std::string& origin);
  // A 1 x 1 texture of that colour, each channel clamped to 0..1 and rounded to a byte.
  static std::shared_ptr<Texture> FromColor(float red, float green, float blue, float alpha, bool srgb);
  // A texture of BC7 mip levels, full size first; null for an empty list.
  static std::shared_ptr<Texture> FromBc7Levels(const std::vector<cook::Level>& levels, bool srgb);
  // A texture of ASTC mip levels for the Vulkan renderer; null for an empty list and whenever the
  // uploader refuses ASTC (OpenGL has no ASTC here: the caller decodes the image instead).
  static std::shared_ptr<Texture> FromAstcLevels(const std::vector<cook::Level>& levels, bool srgb,
                                                 int32_t blockWidth, int32_t blockHeight);
};

// Decodes an image file held in memory into width x height x 4 bytes of RGBA8; false, with nothing
// logged and the outputs untouched, when it doesn't decode. Any thread.
bool DecodeImageRgba8(const uint8_t* bytes, size_t size, std::vector<uint8_t>& pixels, int32_t& width,
                      int32_t& height);

// stb_image's file loaders for a file from outside (a lightmap, a sky, a grading strip): read as a
// regular file within the image limit, never blocking on a FIFO; null, as stb_image gives for a file
// it can't read, otherwise. The pixels are freed with stbi_image_free.
unsigned char* LoadOutsideImage(const std::string& path, int* width, int* height, int* channels, int wanted);
float* LoadOutsideImageFloat(const std::string& path, int* width, int* height, int* channels, int wanted);

// The built-in test level's 256 x 256 sRGB grid: base colour with a three-pixel line along two edges
// (one line between repeated tiles) and thin sub-lines every 64 pixels.
std::shared_ptr<Texture> MakeGridTexture(const glm::vec3& base, const glm::vec3& line);

}  // namespace qs
