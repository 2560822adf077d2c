// synchronization2 on version-1 entries: barriers, timestamps and submits converted from their
// 64-bit masks and "2" records. No shared state: per-thread scratch arrays, no lock.
#include <bit>

#include "vk/Fallback.h"

namespace qs::vk::legacy {

namespace {

// These stages exist only above bit 31, where a cast to the 32-bit mask drops them. Version 1 has
// one TRANSFER stage that covers all four.
constexpr VkPipelineStageFlags2 kTransferLike = VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_RESOLVE_BIT |
                                                VK_PIPELINE_STAGE_2_BLIT_BIT | VK_PIPELINE_STAGE_2_CLEAR_BIT;
constexpr VkPipelineStageFlags2 kVertexInputLike =
    VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT | VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT;
// Version 1 has a single SHADER_READ access for both kinds of read.
constexpr VkAccessFlags2 kShaderReadLike = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT;

// The converted arrays, cleared and reused so that a warm thread allocates nothing.
struct BarrierScratch {
  std::vector<VkMemoryBarrier> memory;
  std::vector<VkBufferMemoryBarrier> buffers;
  std::vector<VkImageMemoryBarrier> images;
};

struct SubmitScratch {
  std::vector<VkSubmitInfo> submits;
  std::vector<VkSemaphore> waits;
  std::vector<VkPipelineStageFlags> waitStages;
  std::vector<VkCommandBuffer> commands;
  std::vector<VkSemaphore> signals;
};

}  // namespace

// The low 32 bits have the same meaning in both mask types and are kept as they are; the finer
// stages above them are folded into the version-1 stage that contains them. COPY, for example, is
// bit 32: the cast turns it into 0 and the test below brings it back as TRANSFER. An empty mask
// stays 0, so each caller must put in a stage that suits its command.
VkPipelineStageFlags ConvertStages(VkPipelineStageFlags2 stages) {
  VkPipelineStageFlags out = static_cast<VkPipelineStageFlags>(stages & 0xFFFFFFFFull);
  if (stages & kTransferLike) out |= VK_PIPELINE_STAGE_TRANSFER_BIT;
  if (stages & kVertexInputLike) out |= VK_PIPELINE_STAGE_VERTEX_INPUT_BIT;
  if (stages & VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT) out |= VK_PIPELINE_STAGE_VERTEX_SHADER_BIT;
  return out;
}

// Works as ConvertStages does: low bits pass through, and the split shader accesses above bit 31
// widen to SHADER_READ or SHADER_WRITE. Zero is a valid access mask in version 1, so it needs no
// replacement.
VkAccessFlags ConvertAccess(VkAccessFlags2 access) {
  VkAccessFlags out = static_cast<VkAccessFlags>(access & 0xFFFFFFFFull);
  if (access & kShaderReadLike) out |= VK_ACCESS_SHADER_READ_BIT;
  if (access & VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT) out |= VK_ACCESS_SHADER_WRITE_BIT;
  return out;
}

// Version 1 takes one pair of stage masks for the whole call, while each "2" record has its own,
// so the masks of all records are ORed together. With one barrier from COPY to FRAGMENT_SHADER and
// another from COMPUTE_SHADER to VERTEX_SHADER, both wait on TRANSFER and COMPUTE and hold back
// FRAGMENT and VERTEX. That can wait longer than was asked, never shorter. Access masks and
// layouts stay with their own barrier.
VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier2(VkCommandBuffer cmd, const VkDependencyInfo* dependency) {
  thread_local BarrierScratch scratch;
  scratch.memory.clear();
  scratch.buffers.clear();
  scratch.images.clear();
  VkPipelineStageFlags src = 0, dst = 0;
  for (uint32_t i = 0; i < dependency->memoryBarrierCount; ++i) {
    const VkMemoryBarrier2& b = dependency->pMemoryBarriers[i];
    src |= ConvertStages(b.srcStageMask);
    dst |= ConvertStages(b.dstStageMask);
    VkMemoryBarrier v1{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    v1.srcAccessMask = ConvertAccess(b.srcAccessMask);
    v1.dstAccessMask = ConvertAccess(b.dstAccessMask);
    scratch.memory.push_back(v1);
  }
  for (uint32_t i = 0; i < dependency->bufferMemoryBarrierCount; ++i) {
    const VkBufferMemoryBarrier2& b = dependency->pBufferMemoryBarriers[i];
    src |= ConvertStages(b.srcStageMask);
    dst |= ConvertStages(b.dstStageMask);
    VkBufferMemoryBarrier v1{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    v1.srcAccessMask = ConvertAccess(b.srcAccessMask);
    v1.dstAccessMask = ConvertAccess(b.dstAccessMask);
    v1.srcQueueFamilyIndex = b.srcQueueFamilyIndex;
    v1.dstQueueFamilyIndex = b.dstQueueFamilyIndex;
    v1.buffer = b.buffer;
    v1.offset = b.offset;
    v1.size = b.size;
    scratch.buffers.push_back(v1);
  }
  for (uint32_t i = 0; i < dependency->imageMemoryBarrierCount; ++i) {
    const VkImageMemoryBarrier2& b = dependency->pImageMemoryBarriers[i];
    src |= ConvertStages(b.srcStageMask);
    dst |= ConvertStages(b.dstStageMask);
    VkImageMemoryBarrier v1{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    v1.srcAccessMask = ConvertAccess(b.srcAccessMask);
    v1.dstAccessMask = ConvertAccess(b.dstAccessMask);
    v1.oldLayout = b.oldLayout;
    v1.newLayout = b.newLayout;
    v1.srcQueueFamilyIndex = b.srcQueueFamilyIndex;
    v1.dstQueueFamilyIndex = b.dstQueueFamilyIndex;
    v1.image = b.image;
    v1.subresourceRange = b.subresourceRange;
    scratch.images.push_back(v1);
  }
  // Plain version 1 doesn't accept an empty stage mask. TOP_OF_PIPE as a source waits for nothing
  // and BOTTOM_OF_PIPE as a destination holds nothing back, which is what the empty masks meant.
  if (!src) src = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
  if (!dst) dst = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
  vkCmdPipelineBarrier(cmd, src, dst, dependency->dependencyFlags, static_cast<uint32_t>(scratch.memory.size()),
                       scratch.memory.data(), static_cast<uint32_t>(scratch.buffers.size()), scratch.buffers.data(),
                       static_cast<uint32_t>(scratch.images.size()), scratch.images.data());
}

VKAPI_ATTR void VKAPI_CALL CmdWriteTimestamp2(VkCommandBuffer cmd, VkPipelineStageFlags2 stage, VkQueryPool pool,
                                              uint32_t query) {
  VkPipelineStageFlags at = ConvertStages(stage);
  // Version 1 takes exactly one stage bit here. The count is made after conversion, so COPY with
  // CLEAR is still one bit, TRANSFER, and passes unchanged. With several bits left, BOTTOM_OF_PIPE
  // is used: it is reached only when all the earlier stages are done, so the time is never too
  // early for one of them.
  if (at == 0) at = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
  else if (std::popcount(at) > 1) at = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
  vkCmdWriteTimestamp(cmd, static_cast<VkPipelineStageFlagBits>(at), pool, query);
}

// Works in two passes over the same submits: the first flattens every semaphore, stage and command
// buffer into shared arrays, the second builds the version-1 records that point into them. Both
// passes must visit the lists in the same order, or a record would point at another submit's
// entries.
VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit2(VkQueue queue, uint32_t count, const VkSubmitInfo2* submits,
                                            VkFence fence) {
  thread_local SubmitScratch scratch;
  scratch.submits.clear();
  scratch.waits.clear();
  scratch.waitStages.clear();
  scratch.commands.clear();
  scratch.signals.clear();
  // Filled first and pointed into afterwards: the arrays may grow while they are filled.
  for (uint32_t i = 0; i < count; ++i) {
    const VkSubmitInfo2& s = submits[i];
    for (uint32_t w = 0; w < s.waitSemaphoreInfoCount; ++w) {
      const VkSemaphoreSubmitInfo& wait = s.pWaitSemaphoreInfos[w];
      VkPipelineStageFlags stages = ConvertStages(wait.stageMask);
      scratch.waits.push_back(wait.semaphore);
      // Pushed in step with the semaphore, because both arrays are later read from the same
      // offset. An empty stage mask becomes ALL_COMMANDS, so the whole batch waits for the
      // semaphore.
      scratch.waitStages.push_back(stages ? stages : VkPipelineStageFlags{VK_PIPELINE_STAGE_ALL_COMMANDS_BIT});
    }
    for (uint32_t c = 0; c < s.commandBufferInfoCount; ++c) scratch.commands.push_back(s.pCommandBufferInfos[c].commandBuffer);
    // The signal's stage mask has no version-1 counterpart: a batch signals once all its commands
    // are done, which covers any stage asked for.
    for (uint32_t g = 0; g < s.signalSemaphoreInfoCount; ++g) scratch.signals.push_back(s.pSignalSemaphoreInfos[g].semaphore);
  }
  // Running offsets into the shared arrays. If the first submit has one wait and the second two,
  // the first points at waits[0], the second at waits[1], and waitAt ends at 3.
  size_t waitAt = 0, commandAt = 0, signalAt = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const VkSubmitInfo2& s = submits[i];
    VkSubmitInfo v1{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    v1.waitSemaphoreCount = s.waitSemaphoreInfoCount;
    v1.pWaitSemaphores = scratch.waits.data() + waitAt;
    v1.pWaitDstStageMask = scratch.waitStages.data() + waitAt;
    v1.commandBufferCount = s.commandBufferInfoCount;
    v1.pCommandBuffers = scratch.commands.data() + commandAt;
    v1.signalSemaphoreCount = s.signalSemaphoreInfoCount;
    v1.pSignalSemaphores = scratch.signals.data() + signalAt;
    waitAt += s.waitSemaphoreInfoCount;
    commandAt += s.commandBufferInfoCount;
    signalAt += s.signalSemaphoreInfoCount;
    scratch.submits.push_back(v1);
  }
  // With a count of 0 the fence is still handed on, so a submit that carries only a fence keeps
  // working. The arrays are read during the call, which is why the next call on this thread may
  // clear them.
  return vkQueueSubmit(queue, count, scratch.submits.data(), fence);
}

}  // namespace qs::vk::legacy
