// Culling: the camera and cascade frustums on the worker pool, then the CPU occlusion test against
// the largest visible occluders.
#include "render/RendererCore.h"

#include "app/core/Camera.h"
#include "app/core/JobPool.h"
#include "app/core/Log.h"
#include "render/Frustum.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/SceneComponents.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <glm/geometric.hpp>
#include <glm/trigonometric.hpp>

namespace qs {
namespace {

constexpr size_t kFrustumChunk = 512;
constexpr size_t kSizeChunk = 1024;
constexpr size_t kTestChunk = 256;
constexpr size_t kMaxOccluders = 48;
// Ratio of an item's bounding-sphere diameter to the view extent at its distance. The comparison
// is strict, so exactly 0.15 is not enough to become an occluder.
constexpr float kOccluderSize = 0.15f;
constexpr size_t kMaxOccluderIndices = 12288;  // 4096 triangles
constexpr int kProfileCalls = 240;

struct OcclusionProfile {
  double pick = 0, raster = 0, levels = 0, test = 0, total = 0;
  int calls = 0;
};
OcclusionProfile g_profile;  // main thread

bool ProfilingOn() {
  // The environment is read once, on the first call. Changing the variable later has no effect on
  // the running process.
  static const bool on = std::getenv("QS_PROFILE_OCCLUSION") != nullptr;
  return on;
}

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

// glm stores columns first, so m[c][r] gathers each row by hand. A point is inside when -w <= x <=
// w, and likewise for y and z. Thus row3 + row0 gives the plane for x >= -w, and row3 - row0 the
// one for x <= w. All six normals point inwards.
std::array<glm::vec4, 6> FrustumPlanes(const glm::mat4& m) {
  const glm::vec4 row0(m[0][0], m[1][0], m[2][0], m[3][0]);
  const glm::vec4 row1(m[0][1], m[1][1], m[2][1], m[3][1]);
  const glm::vec4 row2(m[0][2], m[1][2], m[2][2], m[3][2]);
  const glm::vec4 row3(m[0][3], m[1][3], m[2][3], m[3][3]);
  std::array<glm::vec4, 6> planes = {row3 + row0, row3 - row0, row3 + row1, row3 - row1, row3 + row2, row3 - row2};
  for (glm::vec4& p : planes) {
    const float length = glm::length(glm::vec3(p));
    // Dividing all four components keeps the plane in place and turns its dot product with a point
    // into a true distance. A zero normal is left alone to avoid dividing by zero.
    if (length > 0.0f) p /= length;
  }
  return planes;
}

// Fills each item's visibility mask: bit 0 for the camera, bits 1 to 4 for the four sun cascades.
// CullOcclusion reads bit 0, so this has to run first.
void Renderer::Core::CullFrustum(const std::array<glm::vec4, 6>& cameraPlanes, bool hasSun,
                           const std::array<glm::vec4, 24>& cascadePlanes) {
  uint32_t culled = 0;
  JobPool::Instance().ParallelFor(m_drawItems.size(), kFrustumChunk, [&](size_t begin, size_t end) {
    uint32_t local = 0;
    for (size_t i = begin; i < end; ++i) {
      DrawItem& item = m_drawItems[i];
      if (!item.has_box) {
        // Without a box nothing can be tested, so every bit is set and the item counts as visible
        // everywhere, whatever hasSun and casts_shadows say.
        item.visibility = 0xFFFFFFFFu;
        continue;
      }
      uint32_t bits = 0;
      if (BoxInFrustum(cameraPlanes.data(), item.box_centre, item.box_half)) {
        bits |= 1u;
      } else {
        // Counts camera misses only; such an item may still gain cascade bits below and be needed
        // for shadows.
        ++local;
      }
      if (hasSun && item.casts_shadows) {
        for (int c = 0; c < 4; ++c) {
          // Six consecutive planes belong to each cascade. For c = 2 the test starts at plane 12
          // and sets 2 << 2 = 8, which is bit 3.
          if (BoxInFrustum(&cascadePlanes[c * 6], item.box_centre, item.box_half)) bits |= 2u << c;
        }
      }
      item.visibility = bits;
    }
    // One atomic add per chunk rather than per item keeps the workers from contending for the
    // shared counter.
    if (local > 0) AtomicAddFetch(culled, local);
  });
  m_stats.culled = culled;
}

void Renderer::Core::CullOcclusion(const glm::mat4& viewProjection, const Camera& camera) {
  using Clock = std::chrono::steady_clock;
  const bool profiling = ProfilingOn();
  const Clock::time_point start = Clock::now();
  Clock::time_point pickEnd = start, rasterEnd = start, levelsEnd = start, testEnd = start;
  // The finishing step runs however the step is left, an exception included.
  struct Finish {
    Renderer::Core& renderer;
    bool profiling;
    Clock::time_point start;
    // References, so the destructor sees the times assigned after this object was built.
    Clock::time_point& pick;
    Clock::time_point& raster;
    Clock::time_point& levels;
    Clock::time_point& test;
    ~Finish() {
      const Clock::time_point now = Clock::now();
      const double total = Ms(start, now);
      renderer.m_stats.occlusion_ms = static_cast<float>(total);
      if (!profiling) return;
      auto clampTo = [&](Clock::time_point t, Clock::time_point after) { return std::max(t, after); };
      // A stage that was never reached still holds the start time. Clamping it to the stage before
      // makes it count as 0 ms instead of a negative span.
      const Clock::time_point p = clampTo(pick, start), r = clampTo(raster, p), l = clampTo(levels, r),
                              t = clampTo(test, l);
      g_profile.pick += Ms(start, p);
      g_profile.raster += Ms(p, r);
      g_profile.levels += Ms(r, l);
      g_profile.test += Ms(l, t);
      g_profile.total += total;
      if (++g_profile.calls >= kProfileCalls) {
        const double n = g_profile.calls;
        Log("info ", "occlusion: %.3f ms (pick %.3f, raster %.3f, levels %.3f, test %.3f), %d items",
            g_profile.total / n, g_profile.pick / n, g_profile.raster / n, g_profile.levels / n, g_profile.test / n,
            static_cast<int>(renderer.m_drawItems.size()));
        g_profile = OcclusionProfile{};
      }
    }
  } finish{*this, profiling, start, pickEnd, rasterEnd, levelsEnd, testEnd};

  const size_t n = m_drawItems.size();
  m_projectedSizes.resize(n);
  // In perspective this is the view extent per unit of distance: a 90 degree field gives 2 *
  // tan(45) = 2.
  const float scale = camera.ortho ? camera.ortho_size
                                   : 2.0f * std::tan(glm::radians(camera.fov + camera.fov_offset) * 0.5f);
  JobPool::Instance().ParallelFor(n, kSizeChunk, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const DrawItem& item = m_drawItems[i];
      float size = 0.0f;
      if ((item.visibility & 1u) && item.has_box && !item.transparent && !item.dynamic) {
        const float r = glm::length(item.box_half);
        const float d = glm::length(item.box_centre - camera.position);
        // Distance is taken to the near side of the sphere, and the 0.1 floor keeps the divisor
        // positive when the camera is inside it. With scale 2, r = 2 and d = 12 give 4 / (10 * 2)
        // = 0.2, which passes the threshold.
        size = 2.0f * r / (camera.ortho ? camera.ortho_size : std::max(0.1f, d - r) * scale);
      }
      m_projectedSizes[i] = size > kOccluderSize ? size : 0.0f;
    }
  });
  m_occluders.clear();
  // Gathered on one thread because push_back on a shared vector is not thread-safe; the parallel
  // pass only wrote to separate slots.
  for (size_t i = 0; i < n; ++i) {
    if (m_projectedSizes[i] > 0.0f) m_occluders.push_back({m_projectedSizes[i], static_cast<uint32_t>(i)});
  }
  const size_t keep = std::min(kMaxOccluders, m_occluders.size());
  // Only the first keep entries need ordering, largest first. Equal sizes fall back to the lower
  // index, so the same occluders are chosen every time.
  std::partial_sort(m_occluders.begin(), m_occluders.begin() + static_cast<std::ptrdiff_t>(keep), m_occluders.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
  m_occluders.resize(keep);
  pickEnd = Clock::now();

  m_occlusion.Begin(viewProjection);
  uint32_t occluders = 0;
  for (const auto& [size, index] : m_occluders) {
    const DrawItem& item = m_drawItems[index];
    const MeshRenderer& renderer = *item.mesh_renderer;
    const std::vector<MeshPrimitive>& shape = renderer.lods.empty() ? renderer.primitives : renderer.lods.back().primitives;
    bool drawn = false;
    for (const MeshPrimitive& primitive : shape) {
      // Skipping applies per primitive, so an item can be drawn in part; it then merely hides
      // less.
      if (!primitive.first || primitive.first->indices.size() > kMaxOccluderIndices) continue;
      if (primitive.second && primitive.second->alpha_mode != 0) continue;
      m_occlusion.RasterizeMesh(*primitive.first, *item.world);
      drawn = true;
    }
    if (drawn) ++occluders;
  }
  m_stats.occluders = occluders;
  rasterEnd = Clock::now();
  levelsEnd = rasterEnd;
  testEnd = rasterEnd;
  // Reset before the early return, which would otherwise leave the previous count in place.
  // Visibility then stays as the frustum pass set it.
  m_stats.occluded = 0;
  if (occluders == 0) return;

  m_occlusion.BuildLevels();
  levelsEnd = Clock::now();
  uint32_t occluded = 0;
  JobPool::Instance().ParallelFor(n, kTestChunk, [&](size_t begin, size_t end) {
    uint32_t local = 0;
    for (size_t i = begin; i < end; ++i) {
      DrawItem& item = m_drawItems[i];
      // Items already outside the camera frustum are passed over, so none is counted as both
      // culled and occluded.
      if (!(item.visibility & 1u) || !item.has_box) continue;
      if (!m_occlusion.TestBox(item.box_centre, item.box_half)) {
        // Clears the camera bit alone: a mask of 7 becomes 6, and the item still casts shadows
        // into its cascades.
        item.visibility &= ~1u;
        ++local;
      }
    }
    if (local > 0) AtomicAddFetch(occluded, local);
  });
  m_stats.occluded = occluded;
  testEnd = Clock::now();
}

}  // namespace qs
