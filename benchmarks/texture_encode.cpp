// Texture cooking speed and quality: BC7 and ASTC encoding of a 2048 x 2048 photo-like image with its
// whole mip chain, as the cooker does it, and BC7 of a smooth noise-free gradient and of one-colour
// blocks. Reports megapixels per second of the full-size level and the full-size level's PSNR (BC7
// from the encoder's exact block errors, ASTC through astc-encoder's decompressor).
#include <astcenc.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "scene/Bc7Encoder.h"
#include "scene/Cook.h"

namespace {

constexpr int kSize = 2048;

const std::vector<uint8_t>& PhotoLikeImage() {
  static const std::vector<uint8_t> pixels = [] {
    std::vector<uint8_t> out(static_cast<size_t>(kSize) * kSize * 4);
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 4.0f);
    auto put = [](float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f))); };
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) {
        float r = 90 + 0.04f * y, g = 120 + 0.03f * y, b = 200 - 0.05f * y;
        if ((x / 300 + y / 220) % 3 == 0) {
          r = 150 + 30 * std::sin(x * 0.9f) * std::sin(y * 0.7f);
          g = 110 + 25 * std::sin(x * 0.13f);
          b = 80 + 20 * std::cos(y * 0.05f);
        }
        const float grain = 12 * std::sin(x * 0.37f + std::sin(y * 0.21f) * 3);
        uint8_t* p = &out[(static_cast<size_t>(y) * kSize + x) * 4];
        p[0] = put(r + grain + noise(random));
        p[1] = put(g + grain * 0.7f + noise(random));
        p[2] = put(b + noise(random));
        p[3] = 255;
      }
    return out;
  }();
  return pixels;
}

// A sky-like ramp across both axes with nothing on it: most blocks are one colour or two a step
// apart, as in skies, walls and baked lighting.
const std::vector<uint8_t>& GradientImage() {
  static const std::vector<uint8_t> pixels = [] {
    std::vector<uint8_t> out(static_cast<size_t>(kSize) * kSize * 4);
    auto put = [](float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f))); };
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) {
        uint8_t* p = &out[(static_cast<size_t>(y) * kSize + x) * 4];
        p[0] = put(60 + 0.05f * x + 0.03f * y);
        p[1] = put(100 + 0.04f * y);
        p[2] = put(220 - 0.06f * x);
        p[3] = 255;
      }
    return out;
  }();
  return pixels;
}

// Argument 0: the photo-like image, 1: the gradient.
const std::vector<uint8_t>& ImageArg(const benchmark::State& state) {
  return state.range(0) == 0 ? PhotoLikeImage() : GradientImage();
}

double PsnrFromSquaredError(double error, double samples) {
  return error <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * samples / error);
}

double Bc7Psnr(const std::vector<uint8_t>& pixels) {
  qs::bc7::Init();
  const qs::bc7::Params params;
  double error = 0;
  uint8_t block[64], out[16];
  for (int by = 0; by < kSize / 4; ++by)
    for (int bx = 0; bx < kSize / 4; ++bx) {
      for (int y = 0; y < 4; ++y)
        std::memcpy(&block[y * 16], &pixels[(static_cast<size_t>(by * 4 + y) * kSize + bx * 4) * 4], 16);
      error += static_cast<double>(qs::bc7::CompressBlock(out, block, params));
    }
  return PsnrFromSquaredError(error, static_cast<double>(kSize) * kSize * 4);
}

double AstcPsnr(const std::vector<uint8_t>& pixels, const qs::cook::Level& level, int blockSize) {
  astcenc_config config{};
  astcenc_config_init(blockSize == 6 ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, blockSize, blockSize, 1, ASTCENC_PRE_MEDIUM, ASTCENC_FLG_DECOMPRESS_ONLY,
                      &config);
  astcenc_context* context = nullptr;
  if (astcenc_context_alloc(&config, 1, &context) != ASTCENC_SUCCESS) return 0;
  std::vector<uint8_t> decoded(pixels.size());
  void* slices[1] = {decoded.data()};
  astcenc_image image{kSize, kSize, 1, ASTCENC_TYPE_U8, slices};
  const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
  astcenc_decompress_image(context, level.data.data(), level.data.size(), &image, &swizzle, 0);
  astcenc_context_free(context);
  double error = 0;
  for (size_t i = 0; i < pixels.size(); ++i) {
    const double d = static_cast<double>(pixels[i]) - decoded[i];
    error += d * d;
  }
  return PsnrFromSquaredError(error, static_cast<double>(pixels.size()));
}

void SetRates(benchmark::State& state, double psnr) {
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(kSize) * kSize / 1e6 * state.iterations(),
                                              benchmark::Counter::kIsRate);
  state.counters["PSNR_dB"] = psnr;
}

void BM_EncodeBC7_2048(benchmark::State& state) {
  const std::vector<uint8_t>& pixels = ImageArg(state);
  for (auto _ : state) benchmark::DoNotOptimize(qs::cook::EncodeBC7(pixels, kSize, kSize));
  SetRates(state, Bc7Psnr(pixels));
}

void BM_EncodeAstc_2048(benchmark::State& state) {
  const int blockSize = static_cast<int>(state.range(0));
  const std::vector<uint8_t>& pixels = PhotoLikeImage();
  std::vector<qs::cook::Level> levels;
  for (auto _ : state) {
    levels = qs::cook::EncodeAstc(pixels, kSize, kSize, blockSize == 6, blockSize, blockSize);
    benchmark::DoNotOptimize(levels.data());
  }
  SetRates(state, levels.empty() ? 0 : AstcPsnr(pixels, levels[0], blockSize));
}

// One thread's block rate over a 512 x 512 corner: the per-core figure, less shaken by a busy machine.
void BM_Bc7Blocks_OneThread(benchmark::State& state) {
  const std::vector<uint8_t>& pixels = ImageArg(state);
  qs::bc7::Init();
  const qs::bc7::Params params;
  uint8_t block[64], out[16];
  for (auto _ : state)
    for (int by = 0; by < 128; ++by)
      for (int bx = 0; bx < 128; ++bx) {
        for (int y = 0; y < 4; ++y)
          std::memcpy(&block[y * 16], &pixels[(static_cast<size_t>(by * 4 + y) * kSize + bx * 4) * 4], 16);
        benchmark::DoNotOptimize(qs::bc7::CompressBlock(out, block, params));
      }
  state.counters["MP/s"] = benchmark::Counter(512.0 * 512.0 / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
}

// Blocks of one random opaque colour each, on one thread. block_sq_err: the squared error summed over
// a block's 64 samples, averaged over the blocks.
void BM_Bc7SolidBlocks_OneThread(benchmark::State& state) {
  constexpr int kBlocks = 4096;
  std::vector<uint8_t> blocks(kBlocks * 64);
  std::mt19937 random(5);
  for (int b = 0; b < kBlocks; ++b) {
    const uint8_t colour[4] = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                               static_cast<uint8_t>(random()), 255};
    for (int i = 0; i < 16; ++i) std::memcpy(&blocks[b * 64 + i * 4], colour, 4);
  }
  qs::bc7::Init();
  const qs::bc7::Params params;
  uint8_t out[16];
  double error = 0;
  for (auto _ : state) {
    error = 0;
    for (int b = 0; b < kBlocks; ++b) error += static_cast<double>(qs::bc7::CompressBlock(out, &blocks[b * 64], params));
  }
  state.counters["MP/s"] = benchmark::Counter(kBlocks * 16 / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["block_sq_err"] = error / kBlocks;
}

}  // namespace

BENCHMARK(BM_Bc7Blocks_OneThread)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bc7SolidBlocks_OneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeBC7_2048)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_EncodeAstc_2048)->Arg(6)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
