// Hardware ray tracing's acceleration structures, planned apart from the Vulkan calls: which static
// meshes still need a bottom-level structure and how they group into immediate submits under
// 128 MiB of scratch, the per-frame structures of deforming meshes, the top level's instance
// records and its power-of-two sizing. Every device call goes through AccelDevice, which the
// renderer implements on Vulkan and the tests implement as a recorder.
//
// Use: one AccelCache per renderer (cleared at a new level), one AccelFrame per frame slot;
// BuildAccels once a frame after the ray scene was built. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vk/Context.h"

namespace qs {
class RayScene;
struct RtMaterial;
}  // namespace qs

namespace qs::vk {

// One acceleration structure; all zero means none.
struct Accel {
  VkAccelerationStructureKHR handle = VK_NULL_HANDLE;
  Buffer buffer;
  uint64_t address = 0;
  uint64_t size = 0;
};

struct AccelSizes {
  uint64_t structure = 0;
  uint64_t scratch = 0;
};

// One bottom-level structure of a build command.
struct BlasBuildItem {
  uint64_t vertexAddress = 0;  // its first corner
  uint32_t triangles = 0;
  VkAccelerationStructureKHR target = VK_NULL_HANDLE;
  uint64_t scratchAddress = 0;
};

// What the builder needs of the device.
class AccelDevice {
 public:
  enum class BufferKind { Vertices, Scratch, Instances };
  virtual ~AccelDevice() = default;
  virtual uint64_t ScratchAlignment() = 0;
  virtual Buffer CreateBuffer(uint64_t size, BufferKind kind) = 0;
  virtual void DestroyBuffer(Buffer& buffer) = 0;
  virtual uint64_t Address(Buffer& buffer) = 0;
  // Copies into a host-visible buffer and flushes it.
  virtual void Write(Buffer& buffer, const void* bytes, uint64_t size) = 0;
  virtual AccelSizes BottomSizes(uint32_t triangles, VkBuildAccelerationStructureFlagsKHR flags) = 0;
  virtual AccelSizes TopSizes(uint32_t maxInstances, uint64_t instanceAddress) = 0;
  // The logged, zeroed record on failure.
  virtual Accel CreateAccel(VkAccelerationStructureTypeKHR type, uint64_t size) = 0;
  virtual void DestroyAccel(Accel& accel) = 0;
  virtual void RecordBottomBuild(VkCommandBuffer cmd, const std::vector<BlasBuildItem>& items,
                                 VkBuildAccelerationStructureFlagsKHR flags) = 0;
  virtual void RecordTopBuild(VkCommandBuffer cmd, uint64_t instanceAddress, uint32_t count,
                              VkAccelerationStructureKHR target, uint64_t scratchAddress) = 0;
  // Build writes before build reads (between bottom and top), or before compute-shader reads.
  virtual void RecordBarrier(VkCommandBuffer cmd, bool beforeCompute) = 0;
  // Records, submits and waits.
  virtual void Immediate(const std::function<void(VkCommandBuffer)>& record) = 0;
};

constexpr uint64_t kStaticBatchScratch = 134217728;  // 128 MiB

// Static meshes' structures for a level, by the mesh's first triangle.
using AccelCache = std::unordered_map<uint32_t, Accel>;

// A frame slot's structures and buffers.
struct AccelFrame {
  Buffer instances, topScratch, dynamicVertices, dynamicScratch;
  Accel top;
  std::vector<std::pair<uint32_t, Accel>> dynamic;
};

// The top level's sizing: the smallest power of two at or above n, at least 64.
uint32_t TopLevelCapacity(uint32_t instances);
// Force-opaque unless the material can pass a ray somewhere (mask or blend, camera cutout,
// transmission); culling is always off.
VkGeometryInstanceFlagsKHR InstanceFlags(const RtMaterial& material);
// (first triangle, triangle count) of every static mesh without a cached structure, in instance
// order, each once.
std::vector<std::pair<uint32_t, uint32_t>> MissingStatic(const RayScene& scene, const AccelCache& cache);
// Batches over the entries' scratch sizes: each takes its first entry and the next ones while the
// aligned sum stays below the limit. Gives each batch's end (exclusive).
std::vector<size_t> StaticBatches(const std::vector<uint64_t>& scratchSizes, uint64_t alignment, uint64_t limit);
// The instance records of the frame: custom index = ray-scene index, instances without a
// structure (or without triangles) left out.
std::vector<VkAccelerationStructureInstanceKHR> InstanceRecords(const RayScene& scene, const AccelCache& cache,
                                                                const AccelFrame& frame);

// One build command over (first triangle, count) pairs, appending a structure per pair (zeroed
// where one couldn't be made). keepBuffers reuses and grows the given buffers; else they are
// made for the build and the caller destroys them.
void BuildBlasBatch(AccelDevice& device, VkCommandBuffer cmd, const RayScene& scene,
                    const std::vector<std::pair<uint32_t, uint32_t>>& pairs, Buffer& vertices, Buffer& scratch,
                    VkBuildAccelerationStructureFlagsKHR flags, bool keepBuffers, std::vector<Accel>& out);
// The frame's structures: missing static ones through immediate submits, this frame's deforming
// ones and the top level into cmd. False when the top level couldn't be made (the frame then
// traces with the compute tracer).
bool BuildAccels(AccelDevice& device, VkCommandBuffer cmd, const RayScene& scene, AccelCache& cache,
                 AccelFrame& frame);
// Destroys every structure and buffer of a slot.
void DestroyAccelFrame(AccelDevice& device, AccelFrame& frame);

}  // namespace qs::vk
