// Test levels and images: see cook_levels.h.
#include "scene/cook_levels.h"

#include <stb_image_write.h>
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

namespace qs::test {
namespace {

// Draws small RGBA test pictures by formula, turns them into PNG bytes in memory and assembles
// glTF levels on disk from them. The picture functions start from a Blank image and fill it
// through PutPixel, which clamps the float channels, so a formula may overshoot 0 to 255. PNG
// bytes reach a level in one of two ways: embedded in its buffer, or in a separate file that the
// level only names. WriteLevel builds the whole tinygltf model before writing it, and ParseLevel
// reads binary levels back.
uint8_t Clamp8(float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f))); }

// Rows are packed without padding and nothing checks the bounds, so x and y must lie inside the
// image. With width 8, pixel (2, 1) starts at byte (1 * 8 + 2) * 4 = 40.
void PutPixel(Rgba8Image& image, int x, int y, float r, float g, float b, float a) {
  uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
  p[0] = Clamp8(r);
  p[1] = Clamp8(g);
  p[2] = Clamp8(b);
  p[3] = Clamp8(a);
}

Rgba8Image Blank(int width, int height) {
  Rgba8Image image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  return image;
}

}  // namespace

// Dividing by the full size keeps the ramps short of 255: at width 8 the last column's red is 255
// * 7 / 8, stored as 223. Blue stays between 28 and 228, so the clamp never flattens the wave.
Rgba8Image SmoothImage(int width, int height) {
  Rgba8Image image = Blank(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      PutPixel(image, x, y, 255.0f * x / width, 255.0f * y / height, 128 + 100 * std::sin(x * 0.05f + y * 0.03f),
               255);
  return image;
}

// The slopes are so small that a 4 x 4 block spans little: red changes by at most 3 * 0.05 + 3 *
// 0.03 = 0.24 across it, less than one step of a byte.
Rgba8Image GradientImage(int width, int height) {
  Rgba8Image image = Blank(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) PutPixel(image, x, y, 60 + 0.05f * x + 0.03f * y, 100 + 0.04f * y, 220 - 0.06f * x, 255);
  return image;
}

Rgba8Image NoisyPhotoImage(int width, int height, uint32_t seed) {
  Rgba8Image image = Blank(width, height);
  // A seed repeats its picture within one build. The standard leaves normal_distribution's
  // algorithm to the library, so tests shouldn't compare these pixels with stored values.
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 4.0f);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // sky-like gradient, a hard-edged "building", a disc, and fine bark-like texture
      float r = 90 + 0.3f * y, g = 120 + 0.2f * y, b = 200 - 0.25f * y;
      // Integer division and strict bounds: in a 16 x 16 image this covers x from 6 to 9 and y
      // from 9 to 15.
      if (x > width / 3 && x < width * 2 / 3 && y > height / 2) {
        r = 150 + 30 * std::sin(x * 0.9f) * std::sin(y * 0.7f);
        g = 110 + 25 * std::sin(x * 0.9f);
        b = 80;
      }
      const float dx = x - width * 0.25f, dy = y - height * 0.3f;
      // The radius is an eighth of the width. This comes after the rectangle, so the disc wins
      // where a wide image makes the two overlap.
      if (dx * dx + dy * dy < width * width / 64.0f) {
        r = 240;
        g = 200 + 20 * std::cos(dx * 0.3f);
        b = 60;
      }
      // The inner sine shifts each row's phase by up to 3 radians, which bends the vertical
      // stripes.
      const float grain = 12 * std::sin(x * 0.37f + std::sin(y * 0.21f) * 3);
      PutPixel(image, x, y, r + grain + noise(random), g + grain * 0.7f + noise(random), b + noise(random), 255);
    }
  return image;
}

Rgba8Image AlphaImage(int width, int height) {
  Rgba8Image image = Blank(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const float r = 200 - 150.0f * x / width, g = 60 + 150.0f * y / height, b = 128 + 60 * std::sin(x * 0.1f);
      float a;
      if (y < height / 2) {
        // Dividing by width - 1 lets the ramp reach exactly 255 in the last column, so the image
        // must be at least 2 pixels wide.
        a = 255.0f * x / (width - 1);
      } else {
        const float dx = x - width * 0.5f, dy = y - height * 0.75f;
        // Radius is a quarter of the width. Colour is stored outside the disc too, under alpha 0.
        a = dx * dx + dy * dy < (width * width) / 16.0f ? 255 : 0;
      }
      PutPixel(image, x, y, r, g, b, a);
    }
  return image;
}

std::vector<uint8_t> EncodePng(const Rgba8Image& image) {
  std::vector<uint8_t> bytes;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        auto* out = static_cast<std::vector<uint8_t>*>(context);
        out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
      },
      &bytes, image.width, image.height, 4, image.pixels.data(), image.width * 4);
  return bytes;
}

bool WriteLevel(const std::string& path, const std::vector<LevelImage>& images,
                const std::vector<LevelMaterial>& materials, bool binary) {
  tinygltf::Model model;
  model.asset.version = "2.0";
  model.asset.generator = "emberwell cook tests";
  tinygltf::Buffer buffer;
  for (const LevelImage& source : images) {
    tinygltf::Image image;
    if (!source.embedded.empty()) {
      tinygltf::BufferView view;
      view.buffer = 0;
      // The offset is taken before the bytes are appended, and the length leaves out the padding
      // below. A 5-byte image gets 3 zero bytes, so the next view starts at 8.
      view.byteOffset = buffer.data.size();
      view.byteLength = source.embedded.size();
      buffer.data.insert(buffer.data.end(), source.embedded.begin(), source.embedded.end());
      while (buffer.data.size() % 4) buffer.data.push_back(0);
      image.bufferView = static_cast<int>(model.bufferViews.size());
      image.mimeType = "image/png";
      model.bufferViews.push_back(view);
    } else {
      image.uri = source.uri;
    }
    model.images.push_back(image);
  }
  // A level whose images are all files gets no buffer; the views above refer to buffer 0 and exist
  // only when it has bytes.
  if (!buffer.data.empty()) model.buffers.push_back(buffer);

  // An empty slot passes on as -1, which is tinygltf's own mark for no texture.
  auto texture = [&](int image) {
    if (image < 0) return -1;
    tinygltf::Texture t;
    t.source = image;
    model.textures.push_back(t);
    return static_cast<int>(model.textures.size()) - 1;
  };
  for (const LevelMaterial& slots : materials) {
    tinygltf::Material m;
    m.pbrMetallicRoughness.baseColorTexture.index = texture(slots.baseColour);
    m.pbrMetallicRoughness.metallicRoughnessTexture.index = texture(slots.metallicRoughness);
    m.normalTexture.index = texture(slots.normal);
    m.occlusionTexture.index = texture(slots.occlusion);
    m.emissiveTexture.index = texture(slots.emissive);
    model.materials.push_back(m);
  }
  tinygltf::Scene scene;
  scene.name = "Scene";  // an empty scene would be written as null, which readers refuse
  model.scenes.push_back(scene);
  model.defaultScene = 0;

  tinygltf::TinyGLTF writer;
  return writer.WriteGltfSceneToFile(&model, path, /*embedImages=*/false, /*embedBuffers=*/true,
                                     /*prettyPrint=*/!binary, binary);
}

bool ParseLevel(const std::string& path, tinygltf::Model& model) {
  tinygltf::TinyGLTF loader;
  // Accepting each image without decoding it lets a level load even when an image's bytes are no
  // picture.
  loader.SetImageLoader([](tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*,
                           int, void*) { return true; },
                        nullptr);
  std::string err, warn;
  // Reads the binary form only: a level written with binary set to false gives false here.
  return loader.LoadBinaryFromFile(&model, &err, &warn, path);
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened reads as an empty vector, the same as an empty file.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qs::test
