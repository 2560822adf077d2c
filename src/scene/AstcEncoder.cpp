// ASTC levels through astc-encoder: one context per image, every level compressed by one thread per
// usable CPU (astc-encoder splits the blocks between them), the context reset between levels.
#include <astcenc.h>

#include <algorithm>
#include <thread>

#include "app/core/JobPool.h"
#include "app/core/Log.h"
#include "scene/Cook.h"
#include "scene/TextureCache.h"

namespace qs::cook {
namespace {

// Compresses an RGBA8 image and its mip levels into ASTC blocks. EncodeAstc sets up one context,
// and for each level starts the workers, joins them, resets the context and checks their results
// before keeping the level. The context is shared by all workers and owned by a smart pointer, so
// it is freed on every return.
struct ContextDeleter {
  void operator()(astcenc_context* context) const { astcenc_context_free(context); }
};

}  // namespace

std::vector<Level> EncodeAstc(const std::vector<uint8_t>& pixels, int width, int height, bool srgb, int blockWidth,
                              int blockHeight) {
  // Four bytes per texel are required, so a 4x4 image needs 64. Widening before the multiplication
  // keeps large sizes from overflowing int.
  if (width < 1 || height < 1 || pixels.size() < static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
    return {};
  astcenc_config config{};
  if (astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, static_cast<unsigned>(blockWidth),
                          static_cast<unsigned>(blockHeight), 1, ASTCENC_PRE_MEDIUM, 0, &config) != ASTCENC_SUCCESS)
    return {};
  const unsigned threads = JobPool::UsableCpus();
  astcenc_context* raw = nullptr;
  if (astcenc_context_alloc(&config, threads, &raw) != ASTCENC_SUCCESS) return {};
  std::unique_ptr<astcenc_context, ContextDeleter> context(raw);
  const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};

  std::vector<Level> levels;
  bool failed = false;
  ForEachMipLevel(pixels, width, height, [&](const std::vector<uint8_t>& source, int w, int h) {
    Level level{w, h, {}};
    level.data.resize(TextureCache::LevelByteCount(w, h, blockWidth, blockHeight));
    void* slices[1] = {const_cast<uint8_t*>(source.data())};  // astc-encoder only reads the texels
    astcenc_image image{static_cast<unsigned>(w), static_cast<unsigned>(h), 1, ASTCENC_TYPE_U8, slices};
    // Each worker writes only its own slot, so the results need no lock and are read after the
    // joins.
    std::vector<astcenc_error> results(threads, ASTCENC_SUCCESS);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        results[t] =
            astcenc_compress_image(context.get(), &image, &swizzle, level.data.data(), level.data.size(), t);
      });
    for (std::thread& worker : workers) worker.join();
    // The reset must wait until every worker has returned, and the next level cannot be compressed
    // without it.
    astcenc_compress_reset(context.get());
    for (astcenc_error result : results)
      if (result != ASTCENC_SUCCESS) {
        Log("error", "ASTC: %s", astcenc_get_error_string(result));
        failed = true;
        return false;
      }
    levels.push_back(std::move(level));
    return true;
  });
  // Levels finished before a failure are discarded, so the caller never receives a partial chain.
  if (failed) return {};
  return levels;
}

}  // namespace qs::cook
