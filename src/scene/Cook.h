// The texture cooker: encodes a level's textures ahead of time into BC7 or ASTC blocks with their
// whole mip chain and writes the texture cache files (scene/TextureCache.h) beside the level and
// beside its image files. Runs alone in its process (no window, no renderer, no scene), on the
// calling thread, with the encoders spreading each mip level over the machine's threads.
//
// Every cache is written to "<name>.tmp" and renamed over its name, so a failed write leaves the
// previous file (or none), never a valid-looking header over missing blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scene/TextureCache.h"

namespace tinygltf {
class Model;
struct Image;
}  // namespace tinygltf

namespace qs::cook {

// Turns RGBA8 pixels (width x height x 4 bytes, rows top to bottom) into levels from the full size
// down to 1 x 1, given the sRGB flag and the block size (0 for BC7); an empty vector on failure.
using Encoder = std::function<std::vector<Level>(std::vector<uint8_t> pixels, int width, int height, bool srgb,
                                                 int blockSize)>;

// Cooks the level's textures to BC7; false with the error text set when the level can't be read
// ("could not read <path>") or a cache can't be written ("could not write <path>").
bool CookLevel(const std::string& levelPath, std::string* error);

// The same with ASTC blocks (6 x 6 for colour, 4 x 4 for data).
bool CookLevelAstc(const std::string& levelPath, std::string* error);

// The work of both: the level cache (textures without a file of their own) and one image cache per
// image file and colour space not yet handled in this run nor up to date; logs "Cooked %s: ...".
// Main thread only (the set of image caches handled in this run is not locked).
bool CookTextures(const std::string& levelPath, bool astc, const Encoder& encoder, std::string* error);

// BC7 levels of the image down to 1 x 1; empty when the size is below 1 x 1 or the pixels are short.
std::vector<Level> EncodeBC7(const std::vector<uint8_t>& pixels, int width, int height);

// ASTC levels (LDR sRGB profile for colour, LDR for data, quality 60) on one thread per hardware
// thread; empty when astc-encoder can't be set up, or after logging "ASTC: %s" when it fails.
std::vector<Level> EncodeAstc(const std::vector<uint8_t>& pixels, int width, int height, bool srgb, int blockWidth,
                              int blockHeight);

// Calls encode with the image and then each smaller box-filtered level down to 1 x 1; stops early
// when encode answers false.
void ForEachMipLevel(const std::vector<uint8_t>& pixels, int width, int height,
                     const std::function<bool(const std::vector<uint8_t>&, int, int)>& encode);

// The next mip level: half the size (at least 1), each pixel the rounded mean of a 2 x 2 box of the
// stored 8-bit values (an odd last column or row is dropped, a single one repeated).
std::vector<uint8_t> Downsample(const std::vector<uint8_t>& pixels, int width, int height, int& newWidth,
                                int& newHeight);

// The image's encoded file bytes: a copy of its buffer view, else its URI's file beside the level;
// false when there are none (no view or URI, a view outside its buffer, a missing or empty file).
bool ReadImageBytes(const tinygltf::Model& model, const tinygltf::Image& image, const std::string& levelFolder,
                    std::vector<uint8_t>& bytes);

}  // namespace qs::cook
