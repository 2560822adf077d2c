// The frame's light decisions as pure rules: lamp ranges and GPU light records, the lamp shadow
// atlas's tile allocation (64 tiles of 512 x 512, first fit, reuse by key) with its tile cache,
// the spot and cube-face views of shadowed lamps, caster signatures, the sun's cascade splits and
// fitted cascades, and the lamp clusters' push block. No Vulkan calls; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "vk/DrawLists.h"
#include "vk/FrameRecords.h"

namespace qs {
struct Camera;
struct Light;
}  // namespace qs

namespace qs::vk {

constexpr int kLampTiles = 64;
constexpr int kLampTilesPerRow = 8;
constexpr uint32_t kLampTileSize = 512;
constexpr uint32_t kLampMatrixCount = 202;
constexpr int kRayTracedLampSlots = 16;

// A lamp's reach: the given range when positive, else where its light falls to 0.003.
float LampRange(const glm::vec3& radiantIntensity, float range);
// The GPU record of a point, spot or area light at a place and facing (xAxis: the world matrix's X,
// an area light's width axis); params.z -1 (no tile).
GpuLight MakeGpuLight(const Light& light, const glm::vec3& position, const glm::vec3& direction,
                      const glm::vec3& xAxis);

// One shadowed lamp's request for atlas tiles this frame.
struct ShadowRequest {
  int light = 0;  // its place in the light list
  bool spot = false;
  bool area = false;
  float distance = 0.0f;  // camera to the light, minus its range
  float outer = 0.0f;
  uint32_t entity = 0;
  int firstTile = -1;  // after AssignLampTiles: its first tile, -1 none
};

// One tile's view: its view-projection and its clip plane (keeps everything: (0, 0, 0, 1)).
struct TileView {
  glm::mat4 viewProj{1.0f};
  glm::vec4 clip{0.0f, 0.0f, 0.0f, 1.0f};
  uint64_t key = 0;  // entity x 8 + face
};
// A spot lamp's one view, or a point or area lamp's six faces (+X, -X, +Y, -Y, +Z, -Z).
std::vector<TileView> LampTileViews(const ShadowRequest& request, const glm::vec3& position,
                                    const glm::vec3& direction, float range);

// The atlas's allocations and its tiles' cache records.
class LampTileAtlas {
 public:
  struct Allocation {
    uint64_t key = 0;
    int first = 0, count = 0;
    uint64_t stamp = 0;
  };
  struct Slot {
    uint64_t key = 0;
    glm::mat4 viewProj{1.0f};
    glm::vec4 clip{0.0f};
    uint64_t signature = 0;
    bool dynamic = false;
    bool valid = false;
  };

  // A new frame's stamp.
  void BeginFrame() { ++m_stamp; }
  // The allocation with this key and count, stamped with this frame: its first tile, or -1.
  int Find(uint64_t key, int count);
  // The first tile of a new run of `count`: free tiles first, then tiles of older allocations;
  // -1 when every run holds a tile used this frame.
  int Alloc(uint64_t key, int count);
  // Forgets every allocation and every tile's contents.
  void Reset();

  const std::vector<Allocation>& Allocations() const { return m_allocations; }
  std::array<Slot, kLampTiles>& Slots() { return m_slots; }
  const std::array<Slot, kLampTiles>& Slots() const { return m_slots; }
  uint64_t Stamp() const { return m_stamp; }

 private:
  std::vector<Allocation> m_allocations;
  std::array<Slot, kLampTiles> m_slots{};
  uint64_t m_stamp = 0;
};

// Sorts the requests nearest first, accepts them while the tiles stay within 64 (a spot takes 1,
// a point or area lamp 6; one that doesn't fit is skipped) and gives each accepted one its run,
// starting again from an empty atlas when a run can't be had. Sets firstTile.
void AssignLampTiles(LampTileAtlas& atlas, std::vector<ShadowRequest>& requests);

// The casters' signature of a tile: the sum of a mix of (entity, static id) of every caster with a
// static id; a caster without one (0) makes the tile dynamic.
struct CasterSignature {
  uint64_t value = 0;
  bool dynamic = false;
};
void AddCaster(CasterSignature& signature, uint32_t entity, int32_t staticId);
// Whether a tile can keep what it holds: the cache is on, the slot is valid with the same key,
// matrix, clip plane and signature, and neither it nor the casters now are dynamic.
bool TileIsCached(const LampTileAtlas::Slot& slot, const TileView& view, const CasterSignature& casters,
                  bool cacheOn);
// True when the sphere is inside the six planes and not wholly behind the clip plane.
bool CasterInTile(const Planes& planes, const glm::vec4& clip, const glm::vec3& centre, float radius);

// The sun's cascades for one camera.
struct Cascades {
  int count = 0;
  std::array<glm::mat4, 4> matrices{};
  glm::vec4 far{0.0f};   // view depth where each ends
  glm::vec4 span{0.0f};  // metres across each
  std::array<Planes, 4> planes{};
};
// The split distances s0..s4: 0.8 logarithmic against 0.2 linear between near and far; splits
// past the count are far.
std::array<float, 5> CascadeSplits(float nearPlane, float farPlane, int count);
// Cascades fitted round the camera's view slices, snapped to whole texels of the map; cascades past
// the count repeat the last one's matrix, end at the reach and take no casters.
Cascades FitCascades(const Camera& camera, float aspect, const glm::vec3& sunDirection, float shadowDistance,
                     int count, uint32_t mapSize);

// The lamp clusters' 32-byte push block.
struct LampCullPush {
  glm::vec2 tanHalf{0.0f};
  glm::vec2 orthoHalf{0.0f};
  float nearZ = 0.05f;
  float farZ = 400.0f;
  uint32_t count = 0;
  uint32_t pad = 0;
};
static_assert(sizeof(LampCullPush) == 32);
// The grid's near plane and slice scale from the camera's planes, as the decal grid chooses them.
glm::vec2 ClusterDepthRange(float nearPlane, float farPlane);
LampCullPush MakeLampCullPush(const Camera& camera, float aspect, glm::vec2 nearAndScale, uint32_t lamps);

}  // namespace qs::vk
