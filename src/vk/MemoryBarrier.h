// One global memory barrier (synchronization 2), for passes whose buffers need ordering but no
// image layout change.
#pragma once

#include "vk/Context.h"

namespace qs::vk {

inline void MemoryBarrier(VkCommandBuffer cmd, VkPipelineStageFlags2 srcStage, VkAccessFlags2 srcAccess,
                          VkPipelineStageFlags2 dstStage, VkAccessFlags2 dstAccess) {
  VkMemoryBarrier2 memory{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  memory.srcStageMask = srcStage;
  memory.srcAccessMask = srcAccess;
  memory.dstStageMask = dstStage;
  memory.dstAccessMask = dstAccess;
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.memoryBarrierCount = 1;
  dependency.pMemoryBarriers = &memory;
  vkCmdPipelineBarrier2(cmd, &dependency);
}

// Compute storage reads and writes before the next dispatch's.
inline void ComputeStorageBarrier(VkCommandBuffer cmd) {
  constexpr VkPipelineStageFlags2 compute = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
  constexpr VkAccessFlags2 rw = VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
  MemoryBarrier(cmd, compute, rw, compute, rw);
}

}  // namespace qs::vk
