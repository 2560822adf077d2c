/*
 * Turns lamps, cameras and the sun into the numbers that shadow drawing and light culling run on.
 * For lamps, AssignLampTiles shares out the atlas by distance, LampTileViews gives the matrix and
 * key for each tile, and AddCaster sums up what would be drawn there, so that TileIsCached can
 * tell whether the old contents still hold. The atlas carries the only state kept between frames:
 * its stamp separates runs in use now from runs that may be evicted. For the sun, FitCascades
 * builds on CascadeSplits. MakeLampCullPush expects the pair that ClusterDepthRange returns.
 */
#include "vk/LampShadows.h"

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "app/core/Camera.h"
#include "scene/LampLimits.h"
#include "scene/SceneComponents.h"

namespace qs::vk {

float LampRange(const glm::vec3& radiantIntensity, float range) {
  if (range > 0.0f) return range;
  const float brightest = std::max({radiantIntensity.r, radiantIntensity.g, radiantIntensity.b, 0.0f});
  // Solves brightest / d^2 = 0.003 for d: an intensity of 3 reaches about 31.6, while 100 would
  // reach 183 and is cut to 150. A black lamp gets 1.
  return std::clamp(std::sqrt(brightest / 0.003f), 1.0f, 150.0f);
}

GpuLight MakeGpuLight(const Light& light, const glm::vec3& position, const glm::vec3& direction,
                      const glm::vec3& xAxis) {
  const bool area = light.kind == 3;
  const glm::vec3 radiant = LampPower(light) / LampDivisor(light);
  GpuLight g{};
  g.posRange = glm::vec4(position, LampRange(radiant, light.range));
  g.color = glm::vec4(radiant, 0.0f);
  g.dir = glm::vec4(direction, 0.0f);
  if (area) {
    // Half sizes, kept above zero; params.w tells the kinds apart: 2 area, 1 spot, 0 any other.
    g.params = {std::max(light.area_width / 2.0f, 0.001f), std::max(light.area_height / 2.0f, 0.001f), -1.0f, 2.0f};
    // Normalizing a zero axis would give NaN, so a degenerate one falls back to X.
    const glm::vec3 x = glm::dot(xAxis, xAxis) > 1e-12f ? glm::normalize(xAxis) : glm::vec3(1.0f, 0.0f, 0.0f);
    g.axis = glm::vec4(x, light.disk ? 1.0f : 0.0f);
  } else {
    const bool spot = light.kind == 2;
    g.params = {std::cos(light.outer_cone), std::cos(light.inner_cone), -1.0f, spot ? 1.0f : 0.0f};
  }
  return g;
}

std::vector<TileView> LampTileViews(const ShadowRequest& request, const glm::vec3& position,
                                    const glm::vec3& direction, float range) {
  const float far = std::max(range, 0.2f);
  // Eight keys per entity leave room for faces 0 to 5: entity 7 owns 56 to 61 for its faces, apart
  // from entity 8 at 64.
  const uint64_t base = uint64_t(request.entity) * 8;
  std::vector<TileView> views;
  if (request.spot) {
    // lookAt breaks down when up is parallel to the view, so a nearly vertical spot uses X
    // instead.
    const glm::vec3 up = std::abs(direction.y) > 0.99f ? glm::vec3(1.0f, 0.0f, 0.0f) : glm::vec3(0.0f, 1.0f, 0.0f);
    const glm::mat4 view = glm::lookAt(position, position + direction, up);
    // The full cone plus a 0.05 radian margin, capped at 170 degrees because a perspective can't
    // reach 180.
    const float angle = std::min(2.9670596f, 2.0f * request.outer + 0.05f);
    views.push_back({glm::perspective(angle, 1.0f, 0.05f, far) * view, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f), base});
    return views;
  }
  static const glm::vec3 axes[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  static const glm::vec3 ups[6] = {{0, -1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {0, -1, 0}};
  // Slightly wider than 90 degrees: 1.01171875 is 1 + 6/512, which leaves about 3 texels on each
  // side of a 512 tile for filtering across face edges.
  const glm::mat4 projection = glm::perspective(2.0f * std::atan(1.01171875f), 1.0f, 0.05f, far);
  // what lies more than 2 cm behind an area light's plane casts no shadow
  const glm::vec4 clip = request.area ? glm::vec4(direction, 0.02f - glm::dot(direction, position))
                                      : glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  for (int face = 0; face < 6; ++face)
    views.push_back({projection * glm::lookAt(position, position + axes[face], ups[face]), clip, base + uint64_t(face)});
  return views;
}

int LampTileAtlas::Find(uint64_t key, int count) {
  for (Allocation& a : m_allocations) {
    // The count must match too, so a lamp that turns from spot to point misses its old single
    // tile.
    if (a.key == key && a.count == count) {
      a.stamp = m_stamp;
      return a.first;
    }
  }
  return -1;
}

int LampTileAtlas::Alloc(uint64_t key, int count) {
  if (count <= 0 || count > kLampTiles) return -1;
  uint64_t busy = 0, cached = 0;
  for (const Allocation& a : m_allocations) {
    // Each run becomes a bit mask, such as 6 tiles from tile 2 as 0xFC. A 64-bit shift by 64 is
    // undefined, hence the separate full mask.
    const uint64_t run = (a.count >= 64 ? ~0ull : ((1ull << a.count) - 1)) << a.first;
    (a.stamp == m_stamp ? busy : cached) |= run;
  }
  const uint64_t want = count >= 64 ? ~0ull : (1ull << count) - 1;
  int first = -1;
  for (int f = 0; f + count <= kLampTiles && first < 0; ++f)
    if (((busy | cached) & (want << f)) == 0) first = f;
  // Only when no wholly free run exists are runs from older frames taken over, which costs their
  // cached contents.
  for (int f = 0; f + count <= kLampTiles && first < 0; ++f)
    if ((busy & (want << f)) == 0) first = f;
  if (first < 0) return -1;
  // Drops every older run that overlaps the new one, even partly, so that no two allocations share
  // a tile.
  std::erase_if(m_allocations, [&](const Allocation& a) {
    return a.stamp != m_stamp && a.first < first + count && first < a.first + a.count;
  });
  // The tiles change owner, so their old contents must not pass as cached.
  for (int t = first; t < first + count; ++t) m_slots[size_t(t)].valid = false;
  m_allocations.push_back({key, first, count, m_stamp});
  return first;
}

void LampTileAtlas::Reset() {
  m_allocations.clear();
  for (Slot& s : m_slots) s.valid = false;
}

void AssignLampTiles(LampTileAtlas& atlas, std::vector<ShadowRequest>& requests) {
  std::sort(requests.begin(), requests.end(),
            [](const ShadowRequest& a, const ShadowRequest& b) { return a.distance < b.distance; });
  // Must come before Find and Alloc: the new stamp makes all earlier runs evictable. A second call
  // in the same frame would therefore release the first call's tiles.
  atlas.BeginFrame();
  std::vector<size_t> accepted;
  int taken = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    requests[i].firstTile = -1;
    const int need = requests[i].spot ? 1 : 6;
    // Skips rather than stops: with 60 tiles taken, a point lamp doesn't fit but a later spot
    // still does.
    if (taken + need > kLampTiles) continue;
    taken += need;
    accepted.push_back(i);
  }
  bool failed = false;
  for (size_t i : accepted) {
    ShadowRequest& r = requests[i];
    const int need = r.spot ? 1 : 6;
    // Keyed by the plain entity, not by the tile key of LampTileViews.
    r.firstTile = atlas.Find(r.entity, need);
    if (r.firstTile < 0) r.firstTile = atlas.Alloc(r.entity, need);
    // The total fits, but runs kept in place can split the free tiles into gaps shorter than 6.
    failed = failed || r.firstTile < 0;
  }
  if (!failed) return;
  // from an empty atlas every run fits
  atlas.Reset();
  for (size_t i : accepted) {
    ShadowRequest& r = requests[i];
    r.firstTile = atlas.Alloc(r.entity, r.spot ? 1 : 6);
  }
}

void AddCaster(CasterSignature& signature, uint32_t entity, int32_t staticId) {
  if (staticId == 0) {
    signature.dynamic = true;
    return;
  }
  // The id goes through uint32_t first, or a negative one would sign-extend over the entity's
  // bits.
  const uint64_t c = ((uint64_t(entity) << 32) | uint64_t(uint32_t(staticId))) * 0x9E3779B97F4A7C15ull;
  // A sum doesn't depend on the order in which casters are added.
  signature.value += c ^ (c >> 29);
}

bool TileIsCached(const LampTileAtlas::Slot& slot, const TileView& view, const CasterSignature& casters,
                  bool cacheOn) {
  // Floats are compared exactly, so any movement of the lamp redraws the tile. The slot's own
  // dynamic flag forces one more redraw after a moving caster has left, to clear its shadow.
  return cacheOn && slot.valid && slot.key == view.key && slot.viewProj == view.viewProj && slot.clip == view.clip &&
         slot.signature == casters.value && !slot.dynamic && !casters.dynamic;
}

bool CasterInTile(const Planes& planes, const glm::vec4& clip, const glm::vec3& centre, float radius) {
  return SphereInPlanes(planes, 6, centre, radius) && !OutsidePlane(clip, centre, radius);
}

std::array<float, 5> CascadeSplits(float nearPlane, float farPlane, int count) {
  std::array<float, 5> s{};
  s.fill(farPlane);
  s[0] = nearPlane;
  const int n = std::clamp(count, 1, 4);
  for (int k = 1; k <= n; ++k) {
    const float p = float(k) / float(n);
    // Near 1, far 100 and two cascades split at 0.2 * 50.5 + 0.8 * 10 = 18.1. The near plane must
    // be positive for the ratio.
    s[size_t(k)] = 0.2f * (nearPlane + (farPlane - nearPlane) * p) + 0.8f * (nearPlane * std::pow(farPlane / nearPlane, p));
  }
  return s;
}

Cascades FitCascades(const Camera& camera, float aspect, const glm::vec3& sunDirection, float shadowDistance,
                     int count, uint32_t mapSize) {
  Cascades out;
  const float far = std::min(camera.far_plane, shadowDistance);
  const float near = std::max(0.05f, camera.near_plane);
  const int n = std::clamp(count, 1, 4);
  out.count = n;
  const std::array<float, 5> s = CascadeSplits(near, far, n);
  const glm::vec3 position = camera.position, forward = camera.Forward(), right = camera.Right(), up = camera.Up();
  const glm::vec3 sun = glm::normalize(sunDirection);
  const glm::vec3 viewUp = std::abs(sun.y) > 0.99f ? glm::vec3(0.0f, 0.0f, 1.0f) : glm::vec3(0.0f, 1.0f, 0.0f);
  for (int c = 0; c < n; ++c) {
    glm::vec3 corners[8];
    int k = 0;
    for (float d : {s[size_t(c)], s[size_t(c) + 1]}) {
      const glm::vec2 half = camera.HalfExtents(d, aspect);
      for (float sx : {-1.0f, 1.0f})
        for (float sy : {-1.0f, 1.0f}) corners[k++] = position + forward * d + right * (sx * half.x) + up * (sy * half.y);
    }
    glm::vec3 centre(0.0f);
    for (const glm::vec3& p : corners) centre += p / 8.0f;
    float r = 0.0f;
    // A sphere round the slice keeps its size as the camera turns, so the texel size holds still;
    // rounding up to 1/16 hides float noise.
    for (const glm::vec3& p : corners) r = std::max(r, glm::length(p - centre));
    r = std::ceil(r * 16.0f) / 16.0f;
    // The eye sits r back against the light, so the sphere fills the depth range 0 to 2r exactly.
    glm::mat4 view = glm::lookAt(centre - sun * r, centre, viewUp);
    // whole texels only, so the edges don't crawl as the camera moves
    const float texel = 2.0f * r / float(std::max(mapSize, 1u));
    view[3][0] -= std::fmod(view[3][0], texel);
    view[3][1] -= std::fmod(view[3][1], texel);
    const glm::mat4 projection = glm::ortho(-r, r, -r, r, 0.0f, 2.0f * r);
    out.matrices[size_t(c)] = projection * view;
    out.far[c] = s[size_t(c) + 1];
    out.span[c] = 2.0f * r;
    out.planes[size_t(c)] = FrustumPlanes(out.matrices[size_t(c)]);
  }
  for (int c = n; c < 4; ++c) {
    out.matrices[size_t(c)] = out.matrices[size_t(c) - 1];
    out.span[c] = out.span[c - 1];
    out.far[c] = far;
    // A plane this far negative puts every sphere outside.
    out.planes[size_t(c)].fill(glm::vec4(0.0f, 0.0f, 0.0f, -1e30f));
  }
  return out;
}

glm::vec2 ClusterDepthRange(float nearPlane, float farPlane) {
  const float near = std::max(0.05f, nearPlane);
  // Far is at least twice near, which keeps the logarithm well above zero. The scale makes log(z /
  // near) * scale run from 0 to 24: near 0.05 and far 400 give about 2.67.
  const float far = std::max(2.0f * near, std::min(400.0f, farPlane));
  return {near, 24.0f / std::log(far / near)};
}

LampCullPush MakeLampCullPush(const Camera& camera, float aspect, glm::vec2 nearAndScale, uint32_t lamps) {
  LampCullPush push;
  if (camera.ortho) {
    const float half = camera.ortho_size / 2.0f;
    push.orthoHalf = {half * aspect, half};
  } else {
    const float t = std::tan(glm::radians(camera.fov + camera.fov_offset) / 2.0f);
    push.tanHalf = {t * aspect, t};
  }
  push.nearZ = nearAndScale.x;
  // Inverts ClusterDepthRange to recover its clamped far plane, so both sides agree on the slices.
  push.farZ = nearAndScale.x * std::exp(24.0f / nearAndScale.y);
  push.count = lamps;
  return push;
}

}  // namespace qs::vk
