// AccelDevice on the Vulkan context: acceleration-structure buffers, size queries, creation and the
// build commands (VK_KHR_acceleration_structure). Used only where the device offers ray queries.
#pragma once

#include "vk/AccelBuild.h"

namespace qs::vk {

// Gives callers of AccelDevice a Vulkan implementation that works through the one Context handed
// to the constructor. Buffers and acceleration structures are returned by value and handed back by
// reference to the matching Destroy method. The Record methods take the caller's command buffer,
// while Immediate takes a function that does the recording.
class VulkanAccelDevice final : public AccelDevice {
 public:
  explicit VulkanAccelDevice(Context& context) : m_c(context) {}
  uint64_t ScratchAlignment() override;
  Buffer CreateBuffer(uint64_t size, BufferKind kind) override;
  void DestroyBuffer(Buffer& buffer) override;
  uint64_t Address(Buffer& buffer) override;
  void Write(Buffer& buffer, const void* bytes, uint64_t size) override;
  AccelSizes BottomSizes(uint32_t triangles, VkBuildAccelerationStructureFlagsKHR flags) override;
  AccelSizes TopSizes(uint32_t maxInstances, uint64_t instanceAddress) override;
  Accel CreateAccel(VkAccelerationStructureTypeKHR type, uint64_t size) override;
  void DestroyAccel(Accel& accel) override;
  void RecordBottomBuild(VkCommandBuffer cmd, const std::vector<BlasBuildItem>& items,
                         VkBuildAccelerationStructureFlagsKHR flags) override;
  void RecordTopBuild(VkCommandBuffer cmd, uint64_t instanceAddress, uint32_t count, VkAccelerationStructureKHR target,
                      uint64_t scratchAddress) override;
  void RecordBarrier(VkCommandBuffer cmd, bool beforeCompute) override;
  void Immediate(const std::function<void(VkCommandBuffer)>& record) override;

 private:
  // Held by reference and not owned, so the context must outlive this object.
  Context& m_c;
};

}  // namespace qs::vk
