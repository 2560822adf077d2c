// The ray-traced passes' shared records and rules, free of Vulkan calls: the 304-byte parameter
// block every ray-tracing shader reads, its five per-frame slots, the ray-traced lamp slots carried
// in a light's params.z, and the choice between a whole and a tail upload of the ray scene's mesh
// part. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "vk/FrameRecords.h"

namespace qs::vk {

// std140, as vk_rt_params.glsl declares it; the defaults are the block a pass starts from.
struct RtParams {
  glm::mat4 uInvViewProj{1.0f};
  glm::mat4 uRayRotation{1.0f};
  glm::vec3 uCamPos{0.0f};
  uint32_t uFrame = 0;
  glm::vec3 uToSun{0.0f, 1.0f, 0.0f};
  float uSunCosAngle = 1.0f;
  glm::vec3 uSunColor{0.0f};
  float uIBL = 1.0f;
  glm::vec3 uDdgiOrigin{0.0f};
  float uSkyIntensity = 1.0f;
  glm::vec3 uDdgiSpacing{1.0f};
  float uHistoryCap = 1.0e9f;
  glm::ivec3 uDdgiCounts{0};
  int32_t uDdgiColumns = 1;
  glm::vec2 uDdgiIrrSize{1.0f};
  glm::vec2 uDdgiDistSize{1.0f};
  glm::vec2 uSize{1.0f};
  int32_t uRtInstanceCount = 0;
  int32_t uLightCount = 0;
  int32_t uReset = 0;
  int32_t uMaxBounces = 4;
  int32_t uRaysPerProbe = 128;
  int32_t uFirstProbe = 0;
  int32_t uProbeCount = 0;
  float uHysteresis = 0.0f;
  float uMaxDistance = 1.0f;
  int32_t uDdgi = 0;
  int32_t uProbesPerFrame = 0;
  int32_t uRelocate = 0;
  float uReflMaxRough = 0.0f;
  int32_t uReflLamps = 0;
};
static_assert(sizeof(RtParams) == 304);
static_assert(offsetof(RtParams, uRayRotation) == 64 && offsetof(RtParams, uCamPos) == 128 &&
              offsetof(RtParams, uFrame) == 140 && offsetof(RtParams, uToSun) == 144 &&
              offsetof(RtParams, uSunCosAngle) == 156 && offsetof(RtParams, uSunColor) == 160 &&
              offsetof(RtParams, uIBL) == 172 && offsetof(RtParams, uDdgiOrigin) == 176 &&
              offsetof(RtParams, uSkyIntensity) == 188 && offsetof(RtParams, uDdgiSpacing) == 192 &&
              offsetof(RtParams, uHistoryCap) == 204 && offsetof(RtParams, uDdgiCounts) == 208 &&
              offsetof(RtParams, uDdgiColumns) == 220 && offsetof(RtParams, uDdgiIrrSize) == 224 &&
              offsetof(RtParams, uDdgiDistSize) == 232 && offsetof(RtParams, uSize) == 240 &&
              offsetof(RtParams, uRtInstanceCount) == 248 && offsetof(RtParams, uLightCount) == 252 &&
              offsetof(RtParams, uReset) == 256 && offsetof(RtParams, uMaxBounces) == 260 &&
              offsetof(RtParams, uRaysPerProbe) == 264 && offsetof(RtParams, uFirstProbe) == 268 &&
              offsetof(RtParams, uProbeCount) == 272 && offsetof(RtParams, uHysteresis) == 276 &&
              offsetof(RtParams, uMaxDistance) == 280 && offsetof(RtParams, uDdgi) == 284 &&
              offsetof(RtParams, uProbesPerFrame) == 288 && offsetof(RtParams, uRelocate) == 292 &&
              offsetof(RtParams, uReflMaxRough) == 296 && offsetof(RtParams, uReflLamps) == 300);

// One slot per pass, so the passes of a frame never overwrite each other's block.
enum RtParamsSlot : uint32_t {
  kRtSlotPathTrace = 0,
  kRtSlotGi = 1,
  kRtSlotSunShadows = 2,
  kRtSlotReflections = 3,
  kRtSlotLampShadows = 4,
};
constexpr uint64_t kRtParamsStride = 512;
constexpr uint64_t kRtParamsBytes = 5 * kRtParamsStride;

// The descriptor bindings of the one ray-tracing set.
enum RtBinding : uint32_t {
  kRtBindLamps = 0,
  kRtBindTlasNodes = 1,
  kRtBindTlasIndex = 2,
  kRtBindInstances = 3,
  kRtBindBlasNodes = 4,
  kRtBindTris = 5,
  kRtBindTriAttrs = 6,
  kRtBindMaterials = 7,
  kRtBindProbeRays = 8,
  kRtBindIrradiance = 9,
  kRtBindTextures = 10,
  kRtBindEnv = 11,
  kRtBindParams = 12,
  kRtBindOffsets = 13,
  kRtBindCounters = 14,
  kRtBindDistance = 15,
  kRtBindOut0 = 16,
  kRtBindOut1 = 17,
  kRtBindTlas = 18,
  kRtBindDepth = 19,
  kRtBindNormals = 20,
  kRtBindSpecular = 21,
};
constexpr uint32_t kRtBindingCount = 22;

// Fills the descriptor type of each binding 0..21; 18 is the acceleration structure.
void RtBindingTypes(uint32_t types[kRtBindingCount]);

// cos of the sun disc's angular radius, never below 0.0047 radians.
float SunCosAngle(float angularDiameter);

// ---- ray-traced lamp slots ----
constexpr int kRtLampSlots = 16;
// The widest render whose lamp image (4 x width) stays within the 16384 image limit.
constexpr uint32_t kRtLampMaxWidth = 4096;

// The slot a light's params.z carries (tile + 1024 x (slot + 1)); -1 when none (below 1023). May
// be 16 or more, which the passes ignore.
int RtLampSlotOf(float paramsZ);
// The shadow tile params.z carries beside a slot (-1 without one).
int RtLampTileOf(float paramsZ);
// Hands slots 0.. to the candidate lights (indices into `lights`, in order) up to 16, folding each
// into params.z; none when the render is wider than 4096 (the lamp image couldn't be made; the raster
// lamp shadows stay), warning once through `warned`. Returns how many slots were given.
int AssignRtLampSlots(std::vector<GpuLight>& lights, const std::vector<int>& candidates, uint32_t renderWidth,
                      bool& warned);

// ---- the mesh part's upload ----
struct MeshPartState {
  int64_t generation = -1;  // the static generation the buffers were made for
  uint64_t nodeCapacity = 0, triangleCapacity = 0;
};
struct MeshPartCounts {
  uint32_t generation = 0;
  uint64_t nodes = 0, triangles = 0;
  uint64_t staticNodes = 0, staticTriangles = 0;
};
enum class MeshUpload { None, Tail, Full };
// What this frame's counts need: Full (new generation or past the capacity; the state takes the
// new generation and capacities: static part plus twice the dynamic part), Tail (a dynamic tail to
// copy), or None.
MeshUpload PlanMeshUpload(MeshPartState& state, const MeshPartCounts& counts);

}  // namespace qs::vk
