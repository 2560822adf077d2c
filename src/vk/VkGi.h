// The Vulkan renderer's probe volume: its grid and images, the slice it walks, the counters each
// frame slot reads back one slot-cycle later, and the rules of a GI frame that need no device
// (this frame's parameters, the slice's step, the frame block's GI values). The renderer's
// ray-tracing state holds one; the recording is VkGi.cpp.
#pragma once

#include <cstdint>

#include <glm/vec3.hpp>

#include "render/DdgiGrid.h"
#include "vk/Context.h"
#include "vk/FrameRecords.h"
#include "vk/RtRecords.h"

namespace qs::vk {

// The same 196,608 rays a frame as the OpenGL side's budget.
constexpr int kGiProbesPerFrame = 1536;

struct GiState {
  DdgiGrid grid;
  bool allocated = false;  // the grid and its images exist
  glm::vec3 fittedLow{0.0f}, fittedHigh{0.0f};
  Image irradiance, distance, probeData;
  Buffer rays;  // device-local, probes a frame x 128 vec4
  int probesPerFrame = 0;
  int firstProbe = 0;
  uint32_t frame = 0;
  int sweeps = 0;
  uint32_t moved = 0, off = 0;
  bool countsHeld[2] = {false, false};  // the slot's counter buffer holds counts from its last use
  bool ready = false;                   // the probes light this frame
  bool onCompute = false;               // this frame's update records on the async-compute queue
};

// uDdgi 1 and the grid, for a pass whose hits the probes light.
void SetGiGrid(RtParams& params, const GiState& gi);

// The fields every GI dispatch shares; the frame's inputs are the caller's.
RtParams GiParams(const GiState& gi, bool relocate, int instanceCount, int lampCount);

// After a frame's update: the slice moves on, a wrap counts a sweep, the frame counter advances.
void AdvanceGiSlice(GiState& gi);

// The frame block's GI values: the grid, origin.w 1 when the probes light this frame.
void FillGiFrameBlock(GpuFrameBlock& block, const GiState& gi, bool lit);

}  // namespace qs::vk
