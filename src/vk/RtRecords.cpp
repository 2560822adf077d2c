// The ray-traced passes' shared rules.
#include "vk/RtRecords.h"

#include <algorithm>
#include <cmath>

#include <volk.h>

#include "app/core/Log.h"

namespace qs::vk {

// Fills in storage buffers first and then overwrites the exceptions, so a new binding of another
// type must be named below.
void RtBindingTypes(uint32_t types[kRtBindingCount]) {
  for (uint32_t b = 0; b < kRtBindingCount; ++b) types[b] = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  for (uint32_t b : {kRtBindIrradiance, kRtBindTextures, kRtBindEnv, kRtBindOffsets, kRtBindDistance, kRtBindDepth,
                     kRtBindNormals, kRtBindSpecular})
    types[b] = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  types[kRtBindParams] = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  types[kRtBindOut0] = types[kRtBindOut1] = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
  types[kRtBindTlas] = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
}

float SunCosAngle(float angularDiameter) { return std::cos(std::max(0.0047f, angularDiameter * 0.5f)); }

// Adding 1 before dividing puts tile -1 in its slot's block: 1023 is slot 0 with tile -1, and 2053
// is slot 1 with tile 5. A plain tile must therefore stay below 1023.
int RtLampSlotOf(float paramsZ) {
  const long v = std::lround(paramsZ);
  if (v < 1023) return -1;
  return int((v + 1) / 1024 - 1);
}

int RtLampTileOf(float paramsZ) {
  const int slot = RtLampSlotOf(paramsZ);
  const long v = std::lround(paramsZ);
  return slot < 0 ? int(v) : int(v - 1024L * (slot + 1));
}

int AssignRtLampSlots(std::vector<GpuLight>& lights, const std::vector<int>& candidates, uint32_t renderWidth,
                      bool& warned) {
  if (candidates.empty()) return 0;
  if (renderWidth > kRtLampMaxWidth) {
    if (!warned)
      Log("warn ", "Vulkan: ray-traced lamp shadows need a render width of at most %u (this one is %u); the lamps "
                   "keep their shadow maps",
          kRtLampMaxWidth, renderWidth);
    warned = true;
    return 0;
  }
  int given = 0;
  for (int index : candidates) {
    if (given >= kRtLampSlots) break;
    if (index < 0 || size_t(index) >= lights.size()) continue;
    GpuLight& light = lights[size_t(index)];
    // An index listed twice thus gets one slot, and lights that already hold one aren't counted.
    if (RtLampSlotOf(light.params.z) >= 0) continue;  // already holds one
    const long tile = std::max(std::lround(light.params.z), -1L);
    light.params.z = float(tile + 1024L * (given + 1));
    ++given;
  }
  return given;
}

// The state's generation starts at -1, which no unsigned generation equals, so the first call
// returns Full.
MeshUpload PlanMeshUpload(MeshPartState& state, const MeshPartCounts& counts) {
  if (int64_t(counts.generation) != state.generation || counts.nodes > state.nodeCapacity ||
      counts.triangles > state.triangleCapacity) {
    state.generation = int64_t(counts.generation);
    // Twice the total less the static part: 100 nodes with 60 static give 140, or 60 + 2 x 40. The
    // inner min prevents unsigned wrap-around, and the outer max keeps an empty part at 1.
    state.nodeCapacity = std::max<uint64_t>(1, 2 * counts.nodes - std::min(counts.staticNodes, 2 * counts.nodes));
    state.triangleCapacity =
        std::max<uint64_t>(1, 2 * counts.triangles - std::min(counts.staticTriangles, 2 * counts.triangles));
    return MeshUpload::Full;
  }
  return counts.triangles > counts.staticTriangles ? MeshUpload::Tail : MeshUpload::None;
}

}  // namespace qs::vk
