// Small glTF levels and images for the cooker's tests, written with tinygltf's writer, so each test
// shows its level in a few lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tinygltf {
class Model;
}

namespace qs::test {

struct Rgba8Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width x height x 4
};

// A smooth colour field: gradients and a slow wave, opaque.
Rgba8Image SmoothImage(int width, int height);
// Photo-like: soft shapes, hard edges, fine texture and sensor-like noise, opaque.
Rgba8Image NoisyPhotoImage(int width, int height, uint32_t seed);
// A slow noise-free ramp over both axes, opaque: most 4 x 4 blocks hold one colour or two a step apart.
Rgba8Image GradientImage(int width, int height);
// Colour with an alpha ramp in the top half and a hard 0/255 cut-out in the bottom half.
Rgba8Image AlphaImage(int width, int height);

std::vector<uint8_t> EncodePng(const Rgba8Image& image);

// One image of a level: stored in the level's binary buffer (bytes), or a file (uri, relative to
// the level; the test writes the file).
struct LevelImage {
  std::vector<uint8_t> embedded;
  std::string uri;
};

// A material's texture slots, as image indices (-1 empty); each used slot gets its own texture.
struct LevelMaterial {
  int baseColour = -1;
  int metallicRoughness = -1;
  int normal = -1;
  int occlusion = -1;
  int emissive = -1;
};

// Writes a binary (.glb) or text glTF level; false when tinygltf couldn't write it.
bool WriteLevel(const std::string& path, const std::vector<LevelImage>& images,
                const std::vector<LevelMaterial>& materials, bool binary = true);

// Parses a level the way the engine does: images stay encoded. False when tinygltf refuses it.
bool ParseLevel(const std::string& path, tinygltf::Model& model);

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBytes(const std::string& path);

}  // namespace qs::test
