// The Vulkan renderer's ray-tracing state: the one set layout and the pipelines of the ray-traced
// passes, the ray scene and its GPU copy (the mesh part on the device, the per-slot lists on the
// host), the texture array, the placeholder image, the acceleration structures and the images the
// path tracer owns. The renderer holds one; its members live in VkRayTracing*.cpp.
#pragma once

#include <cstdint>

#include "render/PathTraceAccumulator.h"
#include "render/RayScene.h"
#include "vk/AccelBuild.h"
#include "vk/Context.h"
#include "vk/RtRecords.h"
#include "vk/VkGi.h"
#include "vk/VkRenderer.h"

namespace qs {
struct GpuLight;
}  // namespace qs

namespace qs::vk {

// A frame slot's share.
struct RtFrame {
  Buffer tlasNodes, tlasIndex, instances, materials, lamps, params, giCounters, staging;
  AccelFrame accel;
};

struct RtPipelines {
  VkPipeline pathTrace = VK_NULL_HANDLE, giTrace = VK_NULL_HANDLE, giIrradiance = VK_NULL_HANDLE;
  VkPipeline giDistance = VK_NULL_HANDLE, giRelocate = VK_NULL_HANDLE, texCopy = VK_NULL_HANDLE;
  VkPipeline sunShadows = VK_NULL_HANDLE, reflections = VK_NULL_HANDLE, lampShadows = VK_NULL_HANDLE;
  // the ray-query variants, null without ray queries
  VkPipeline pathTraceHw = VK_NULL_HANDLE, giTraceHw = VK_NULL_HANDLE, sunShadowsHw = VK_NULL_HANDLE;
  VkPipeline reflectionsHw = VK_NULL_HANDLE, lampShadowsHw = VK_NULL_HANDLE;
};

struct RtState {
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE, copySetLayout = VK_NULL_HANDLE;
  VkPipelineLayout pipeLayout = VK_NULL_HANDLE, copyPipeLayout = VK_NULL_HANDLE;
  VkSampler skySampler = VK_NULL_HANDLE;  // repeats across, clamps at the poles
  RtPipelines pipes;
  bool tlasBinding = false;  // the layout has binding 18

  RayScene scene;
  Buffer blasNodes, triangles, attributes;
  MeshPartState mesh;
  Image textures;
  int64_t textureRevision = -1;
  Image placeholder;
  int64_t uploadSerial = -1;
  bool uploadResult = false;
  bool hardware = false;  // this frame traces with ray queries
  AccelCache staticAccels;
  RtFrame frames[2];

  // the path tracer's images and sum
  Image accumulation, output;
  bool newImages = false;
  PathTraceAccumulator accumulator;

  GiState gi;  // the probe volume

  Image lampImage;  // the lamp shadows' rays: 4 x width by height
  bool lampWidthWarned = false;
  int lampSlots = 0;  // slots handed out this frame
};

// A pass's sun: the direction normalised (up when zero), the colour, the disc's cosine.
void SetRtSun(RtParams& params, const glm::vec3& toSun, const glm::vec3& sunColor, float sunAngle);
// The lamps into a slot's lamp buffer (80 bytes each, one zero record for none); their number.
int WriteRtLamps(VkRenderer::Core& renderer, Context& c, Buffer& buffer, const std::vector<qs::GpuLight>& lamps);
// A pass's 304 bytes at its slot of the frame slot's parameter buffer, flushed.
void WriteRtParams(Context& c, RtFrame& frame, uint32_t slot, const RtParams& params);

// Hands a resource to the context's deferred clean-up (a frame in flight may still read it).
inline void DeferImage(Context& c, Image& image) {
  if (!image.image) return;
  Image old = image;
  c.Defer([&c, old]() mutable { c.DestroyImage(old); });
  image = Image{};
}
inline void DeferBuffer(Context& c, Buffer& buffer) {
  if (!buffer.buffer) return;
  Buffer old = buffer;
  c.Defer([&c, old]() mutable { c.DestroyBuffer(old); });
  buffer = Buffer{};
}

}  // namespace qs::vk
