// The records of the Vulkan renderer's frame lists (one per drawn primitive, shape-key records,
// sprites) and the pure rules that build and record them: view planes and sphere tests, world
// bounds, the two sorts, instanced runs, per-vertex lamp lists, texture levels and halving.
// Plain data and functions without Vulkan calls; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qs {
struct Material;
struct Sprite;
}  // namespace qs

namespace qs::vk {

// One drawn primitive.
struct DrawRecord {
  int32_t object = 0;
  int32_t material = 0;
  int32_t firstIndex = 0, indexCount = 0, baseVertex = 0;
  int32_t jointBase = -1;    // -1: not skinned
  int32_t morphRecord = -1;  // -1: no shape-key record
  bool doubleSided = false;
  bool mirrored = false;  // the world matrix turns the winding round
  bool castsShadows = true;
  bool cameraCutout = false;
  bool transmissive = false;
  bool alphaTested = false;
  uint32_t entity = 0;
  glm::vec3 centre{0.0f};
  float radius = 0.0f;
  float distance = 0.0f;
  glm::vec3 halfExtents{0.0f};
  bool occluded = false;
  bool hiddenFromCamera = false;
  int32_t staticId = 0;
  glm::vec3 jointCentre{0.0f};  // skinned draws with joints: a sphere round them
  float jointRadius = 0.0f;
  bool jointsMoved = false;
};

// The push block's tail from morphCount on.
struct MorphRecord {
  uint32_t morphCount = 0;  // top bit: previous positions are in the morph pool
  uint32_t morphBase = 0;
  uint32_t vertexCount = 0;
  int32_t baseVertex = 0;
  int32_t morphIndex[8] = {};
  float morphWeight[8] = {};
};
static_assert(sizeof(MorphRecord) == 80);

constexpr uint32_t kDeformingMorph = 0x80000000u;

// One visible sprite.
struct SpriteRecord {
  const Sprite* sprite = nullptr;
  uint32_t entity = 0;
  int32_t object = 0;
  float depth = 0.0f;  // along the camera's forward axis
  glm::mat4 model{1.0f};
  glm::mat4 prevModel{1.0f};
};

// A lamp as the per-vertex lists see it: centre and radius.
struct LampSphere {
  glm::vec3 position{0.0f};
  float radius = 0.0f;
};

using Planes = std::array<glm::vec4, 6>;

// The six inward planes (left, right, bottom, top, near, far) of a view-projection, each
// normalised by the length of its normal.
Planes FrustumPlanes(const glm::mat4& viewProjection);
// A draw that may take the shading-rate image's coarse rate: no material, or a rough, non-metallic,
// non-mirror, opaque one.
bool TakesCoarseRate(const Material* material);

// True when the sphere lies wholly outside the plane.
inline bool OutsidePlane(const glm::vec4& plane, const glm::vec3& c, float r) {
  return plane.x * c.x + plane.y * c.y + plane.z * c.z + plane.w < -r;
}
// True when the sphere is outside none of the first `count` planes.
bool SphereInPlanes(const Planes& planes, int count, const glm::vec3& centre, float radius);

// A box through a matrix: its centre, the per-axis half size and the bounding radius. An empty box
// (min above max) gives radius 0.
struct WorldBounds {
  glm::vec3 centre{0.0f};
  glm::vec3 halfExtents{0.0f};
  float radius = 0.0f;
};
WorldBounds TransformBox(const glm::vec3& boxMin, const glm::vec3& boxMax, const glm::mat4& world);

// Opaque: unskinned before skinned, then material, base vertex, first index, index count,
// double-sided; equal draws keep their order.
void SortOpaque(std::vector<DrawRecord>& records);

// The opaque sort that remembers the last order: a list whose keys come in the same sequence as last
// time (the same draws, whatever their matrices) takes the remembered order without sorting.
class OpaqueSorter {
 public:
  void Sort(std::vector<DrawRecord>& records);

 private:
  struct Key {
    uint64_t a = 0, b = 0, c = 0;
    uint32_t index = 0;
  };
  std::vector<Key> m_last;  // last list's keys in list order
  std::vector<uint32_t> m_order;
  std::vector<DrawRecord> m_sorted;
};
// Blended: farthest first.
void SortBlended(std::vector<DrawRecord>& records);

// How many draws from `first` make one instanced run (at least 1).
size_t RunLength(const std::vector<DrawRecord>& records, size_t first);
// The eight lamp bytes of a run: the lamps (up to 8, as indices, 0xFF after) whose sphere touches a
// draw's sphere; every lamp (0xFFFFFFFE, 0xFFFFFFFF) for more than 8 or 255 lamps and more.
std::array<uint32_t, 2> VertexLampList(const DrawRecord* run, size_t count, const std::vector<LampSphere>& lamps);

// A level of detail screen fraction rule: the index of the last level taken for a fraction f
// against thresholds in order, -1 when none.
int ChooseLod(const std::vector<float>& thresholds, float fraction);

// A streamed texture's state.
struct StreamState {
  int32_t firstMip = 0;
  int32_t mipCount = 1;
  int32_t size = 1;  // max(width, height, 1)
  float demand = 0.0f;
  uint64_t lastSeen = 0;
};
// The level a demand calls for, never below 32 texels.
int32_t StreamedMip(const StreamState& state);
// The last level k with size >> k >= 32 (0 for small textures).
int32_t LowestStreamedLevel(const StreamState& state);
// The first level of a texture seen without a demand: at most 256 texels unless that would go below 32.
int32_t FirstSightLevel(int32_t size, int32_t mipCount);

// Halves RGBA8 pixels (sizes max(w / 2, 1) x max(h / 2, 1)); sRGB colour averages in linear light.
std::vector<uint8_t> HalveRgba8(const std::vector<uint8_t>& pixels, int32_t width, int32_t height, bool srgb);
// The halving tables: sRGB byte to linear, and 4096 linear steps back to bytes.
float SrgbByteToLinear(uint8_t value);
uint8_t LinearStepToSrgbByte(int32_t step);

}  // namespace qs::vk
