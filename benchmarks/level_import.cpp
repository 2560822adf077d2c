// A level from file to a scene ready to start: 10,000 nodes (1,000 roots of nine children),
// 2,000 meshes of 400 vertices (about 43 MB of vertex data), 64 materials and 64 PNG files of
// 512 x 512 beside the level. Ours is qs::Scene::Load without OpenGL objects; the bare side is
// tinygltf's own LoadBinaryFromFile of the same file, decoding each image with stb as tinygltf
// hands it over. Both run in turn within each iteration, so a busy machine slows both alike.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>
#include <tiny_gltf.h>

#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kGrid = 20;  // vertices along a mesh's side
constexpr int kImages = 64;

// Builds a 20 x 20 sheet: 400 vertices and 19 * 19 * 2 = 722 triangles. The seed shifts the height
// pattern, which repeats every 17 seeds.
qs::test::PrimitiveSpec GridPrimitive(int seed, int material) {
  qs::test::PrimitiveSpec p;
  p.material = material;
  for (int z = 0; z < kGrid; ++z)
    for (int x = 0; x < kGrid; ++x) {
      // Heights fall between 0 and 0.16; x = 1, z = 1 with seed 0 gives 20 % 17 = 3, so 0.03.
      const float h = 0.01f * static_cast<float>((x * 7 + z * 13 + seed) % 17);
      p.positions.push_back({static_cast<float>(x), h, static_cast<float>(z)});
      p.normals.push_back({0.0f, 1.0f, 0.0f});
      p.uv0.push_back({static_cast<float>(x) / (kGrid - 1), static_cast<float>(z) / (kGrid - 1)});
    }
  for (int z = 0; z + 1 < kGrid; ++z)
    for (int x = 0; x + 1 < kGrid; ++x) {
      // The first quad has a = 0, b = 1, c = 20 and d = 21, giving triangles 0, 20, 1 and 1, 20,
      // 21, both facing +y.
      const uint32_t a = static_cast<uint32_t>(z * kGrid + x), b = a + 1, c = a + kGrid, d = c + 1;
      p.indices.insert(p.indices.end(), {a, c, b, b, c, d});
    }
  return p;
}

// Write callback for stb: context is the vector passed by PicturePng. The bytes are copied because
// stb's buffer doesn't outlive the write.
void AppendBytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

// A picture with gradients and a little noise, so the PNG holds real work for its decoder.
std::vector<uint8_t> PicturePng(int seed) {
  constexpr int kSize = 512;
  std::vector<uint8_t> pixels(static_cast<size_t>(kSize) * kSize * 4);
  // The shifts and xors below would keep a zero state at zero for good, so the start must be
  // nonzero, as it is for each seed used here.
  uint32_t state = 2463534242u + static_cast<uint32_t>(seed);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      uint8_t* p = &pixels[(static_cast<size_t>(y) * kSize + x) * 4];
      p[0] = static_cast<uint8_t>(x / 2 + (state & 7));
      p[1] = static_cast<uint8_t>(y / 2 + ((state >> 3) & 7));
      // Each step of the seed raises this channel by 2, so pictures differ in more than their
      // noise. The cast keeps the low eight bits.
      p[2] = static_cast<uint8_t>((x + y + seed * 8) / 4);
      p[3] = 255;
    }
  std::vector<uint8_t> png;
  stbi_write_png_to_func(&AppendBytes, &png, kSize, kSize, 4, pixels.data(), kSize * 4);
  return png;
}

// Writes the images and the level into one directory, since the level refers to each image by bare
// file name.
struct BenchLevel {
  qs::test::TempDir dir;
  std::string path;
  BenchLevel() {
    qs::test::LevelBuilder level;
    for (int i = 0; i < kImages; ++i) {
      const std::string name = "image" + std::to_string(i) + ".png";
      qs::test::WriteBinary(dir / name, PicturePng(i));
      const int texture = level.AddImageTexture(name);
      level.AddMaterial({.name = "M" + std::to_string(i), .base_color_texture = texture});
    }
    std::vector<int> meshes;
    // Meshes name their material by number, which relies on materials being numbered from 0 in the
    // order added: mesh 70 uses material 6.
    for (int i = 0; i < 2000; ++i) meshes.push_back(level.AddMesh({GridPrimitive(i, i % kImages)}));
    int made = 0;
    for (int r = 0; r < 1000; ++r) {
      // The counter runs on through roots and children, so 10,000 nodes use each of the 2,000
      // meshes five times; root 200 starts again at mesh 0.
      const int root = level.AddNode({.name = "Root" + std::to_string(r), .mesh = meshes[made++ % 2000],
                                      .translation = {static_cast<float>(r), 0.0f, 0.0f}});
      for (int c = 0; c < 9; ++c)
        level.AddNode({.name = "Child", .mesh = meshes[made++ % 2000], .parent = root,
                       .translation = {0.0f, static_cast<float>(c), 0.0f}});
    }
    path = (dir / "level.glb").string();
    level.Write(path);
  }
};

// The level is built on the first call and then kept until the program exits, so later calls cost
// next to nothing.
const BenchLevel& Level() {
  static const BenchLevel level;
  return level;
}

bool DecodeWithStb(tinygltf::Image* image, const int, std::string*, std::string*, int, int, const unsigned char* bytes,
                   int size, void*) {
  int width = 0, height = 0, channels = 0;
  // Asking for 4 channels makes the pixels RGBA whatever the file holds. The variable channels
  // receives the file's own count, so the size below uses 4 instead.
  stbi_uc* pixels = stbi_load_from_memory(bytes, size, &width, &height, &channels, 4);
  if (!pixels) return false;
  image->width = width;
  image->height = height;
  image->image.assign(pixels, pixels + static_cast<size_t>(width) * height * 4);
  stbi_image_free(pixels);
  return true;
}

// The time includes setting up the loader, but not freeing the model, which happens after the
// return value is computed.
double Bare(const std::string& path) {
  const auto start = Clock::now();
  tinygltf::Model model;
  tinygltf::TinyGLTF loader;
  loader.SetImageLoader(&DecodeWithStb, nullptr);
  std::string err, warn;
  const bool ok = loader.LoadBinaryFromFile(&model, &err, &warn, path);
  benchmark::DoNotOptimize(ok);
  benchmark::DoNotOptimize(model.images.data());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The clock is read before the result is checked and before the scene is destroyed. A failed load
// returns -1, which a steady clock can't give as a duration.
double Ours(const std::string& path) {
  qs::Scene scene;
  const auto start = Clock::now();
  const bool ok = scene.Load(path);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ok) return -1.0;
  benchmark::DoNotOptimize(scene.registry);
  return seconds;
}

void BM_LevelImportPaired(benchmark::State& state) {
  // Must be set before Load, as this benchmark opens no window and so has no OpenGL context.
  qs::glObjectsEnabled = false;
  // Fetched ahead of the loop, so that building the level isn't timed.
  const std::string& path = Level().path;
  double ours = 0.0, bare = 0.0;
  for (auto _ : state) {
    bare += Bare(path);
    const double s = Ours(path);
    if (s < 0.0) {
      state.SkipWithError("the level didn't load");
      return;
    }
    ours += s;
  }
  // The library's own time covers both loads together, so the comparison is in these counters.
  // Totals of 1.0 s bare and 1.5 s ours over 5 iterations give 200 ms, 300 ms and a ratio of 1.5.
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bare / n * 1e3;
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["ratio"] = ours / bare;
}

BENCHMARK(BM_LevelImportPaired)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
