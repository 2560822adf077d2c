// The files the player reads beside a level or in its user folder: the texture caches (through
// the level start that reads them), the light-probe grid (then sampled and packed for the GPU) and
// the pipeline cache (whose data would go to the driver).
#include <cmath>
#include <cstring>

#include <glm/vec3.hpp>

#include "FuzzTarget.h"
#include "app/EngineImportHooks.h"
#include "render/Environment.h"
#include "render/GlObjects.h"
#include "render/LightProbeGrid.h"
#include "scene/PreparedGltf.h"
#include "scene/Scene.h"
#include "scene/TextureCache.h"
#include "vk/PipelineCache.h"

namespace qs::fuzz {

void StartTextureCache() { glObjectsEnabled = false; }

void RunTextureCache(std::span<const uint8_t> bytes) {
  // The input is a level and its cache: the length of the level (4 bytes, little-endian), the
  // level, the cache. The cache's stamp is made the level's: a stale cache is only skipped, and a
  // mutation that breaks the stamp would hide everything after it.
  if (bytes.size() < 4) return;
  uint32_t levelSize = 0;
  std::memcpy(&levelSize, bytes.data(), 4);
  if (levelSize > bytes.size() - 4) return;
  const std::span<const uint8_t> level = bytes.subspan(4, levelSize);
  std::vector<uint8_t> cache(bytes.begin() + 4 + levelSize, bytes.end());
  const std::string path = WriteInput("cooked.glb", level).string();
  const bool astc = cache.size() >= 4 && std::memcmp(cache.data(), TextureCache::kMagicAstc, 4) == 0;
  if (cache.size() >= 16) {
    const uint64_t stamp = TextureCache::SourceStamp(path);
    std::memcpy(cache.data() + 8, &stamp, 8);
  }
  TextureCache::useBC7 = !astc;
  TextureCache::astcSupported = astc;
  WriteInput(astc ? "cooked.astc.qscache" : "cooked.qscache", cache);
  const std::shared_ptr<PreparedGltf> prepared = PrepareGltf(path);
  if (!prepared) return;
  Scene scene;
  scene.import_hooks = EngineImportHooks();
  scene.Load(*prepared);
}

void RunLightProbes(std::span<const uint8_t> bytes) {
  LightProbeGrid grid;
  if (!grid.Load(WriteInput("probes.qslp", bytes).string())) {
    if (!grid.Empty()) Fault("a refused light-probe file left probes behind");
    return;
  }
  // Where the renderer samples: inside the grid, at its corners, beyond it.
  const glm::vec3 far = grid.origin + glm::vec3(grid.nx, grid.ny, grid.nz) * grid.spacing;
  for (const glm::vec3& at : {grid.origin, far, (grid.origin + far) * 0.5f, far * 2.0f - grid.origin}) {
    const Sh9 sh = grid.Sample(at);
    const glm::vec3 light = EvalSh9(sh, glm::vec3(0.0f, 1.0f, 0.0f));
    if (std::isfinite(at.x + at.y + at.z) && !std::isfinite(light.x + light.y + light.z))
      Fault("a light probe lights the world with a colour that is not a number");
  }
  const std::vector<glm::vec4> texels = grid.PackTexels();
  if (texels.size() != grid.sh.size() * 9) Fault("the packed light probes are not nine texels a probe");
}

void RunPipelineCache(std::span<const uint8_t> bytes) {
  static const uint64_t key = vk::PipelineCacheKey();  // a hash of every shader: once
  vk::PipelineCacheFile file(WriteInput("vulkan_pipelines.bin", bytes), key);
  const std::vector<uint8_t> data = file.Read();
  if (!data.empty() && data.size() + vk::kPipelineCacheHeaderSize != bytes.size())
    Fault("the pipeline cache handed the driver other than the file's data");
}

}  // namespace qs::fuzz
