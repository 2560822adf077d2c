// synchronization2 on version-1 entries: the stage and access mapping table, one barrier call with
// the union of the stages in the caller's order, timestamps at one stage, and submits carried over
// with their semaphores, stages and command buffers.
#include "vk/fallback_fakes.h"

namespace qs::vk::test {
namespace {

using namespace legacy;

// Drives a version-1 fallback for synchronization2 against a fake driver that records what reaches
// it. The first test feeds tables straight to ConvertStages and ConvertAccess. The others call the
// global vk pointers, which the fixture's SetUp has pointed at the fallback, and then read the
// recorded barriers, timestamps and submits from Fake(). Records pile up in call order within a
// test, so sizes are asserted before an entry is indexed.
TEST(FallbackSync2, StageAndAccessMasksMapTo32Bits) {
  // The input masks are 64 bits wide and the output masks 32, so a plain cast would lose any stage
  // that lies above bit 31.
  struct StageCase {
    VkPipelineStageFlags2 in;
    VkPipelineStageFlags out;
  };
  // Copy, resolve, blit and clear are separate bits above bit 31 in synchronization2 and all fold
  // into the one transfer bit. Clear with copy therefore gives transfer once, while clear with
  // fragment shader gives two bits. Index and attribute input fold into vertex input in the same
  // way.
  const StageCase stages[] = {
      {VK_PIPELINE_STAGE_2_NONE, 0},
      {VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT},
      {VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT,
       VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT},
      {VK_PIPELINE_STAGE_2_COPY_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT},
      {VK_PIPELINE_STAGE_2_RESOLVE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT},
      {VK_PIPELINE_STAGE_2_BLIT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT},
      {VK_PIPELINE_STAGE_2_CLEAR_BIT | VK_PIPELINE_STAGE_2_COPY_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT},
      {VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT},
      {VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT},
      {VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT},
      {VK_PIPELINE_STAGE_2_CLEAR_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
       VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT},
      // High bits without a version-1 meaning are dropped.
      {VK_PIPELINE_STAGE_2_INVOCATION_MASK_BIT_HUAWEI, 0},
      {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT},
  };
  // The failing input is printed in hex, which identifies the row without an index.
  for (const StageCase& c : stages) EXPECT_EQ(ConvertStages(c.in), c.out) << std::hex << c.in;

  struct AccessCase {
    VkAccessFlags2 in;
    VkAccessFlags out;
  };
  // Version 1 does not tell sampled from storage reads, so both become the plain shader read.
  // Storage read and write in one mask must keep both halves, and bits that exist in both versions
  // pass through unchanged.
  const AccessCase access[] = {
      {VK_ACCESS_2_NONE, 0},
      {VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT,
       VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT},
      {VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_ACCESS_SHADER_READ_BIT},
      {VK_ACCESS_2_SHADER_STORAGE_READ_BIT, VK_ACCESS_SHADER_READ_BIT},
      {VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_ACCESS_SHADER_WRITE_BIT},
      {VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
       VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT},
      {VK_ACCESS_2_SHADER_READ_BIT, VK_ACCESS_SHADER_READ_BIT},
  };
  for (const AccessCase& c : access) EXPECT_EQ(ConvertAccess(c.in), c.out) << std::hex << c.in;
}

class FallbackSync2Test : public FakeDriverTest {
 protected:
  // Only the middle switch is on. The next test shows its effect: the three synchronization2
  // entries are replaced, while dynamic rendering, pipelines and image views stay as they were.
  void SetUp() override { Install(false, true, false); }
};

TEST_F(FallbackSync2Test, TheInstallerReplacesOnlyTheSynchronization2Entries) {
  EXPECT_EQ(vkCmdPipelineBarrier2, &CmdPipelineBarrier2);
  EXPECT_EQ(vkCmdWriteTimestamp2, &CmdWriteTimestamp2);
  EXPECT_EQ(vkQueueSubmit2, &QueueSubmit2);
  // With its switch off, the rendering entry stays null instead of getting a fallback.
  EXPECT_EQ(vkCmdBeginRendering, nullptr);
  // These three still point at the fake driver itself, so no wrapper sits between a caller and the
  // recorded call.
  EXPECT_EQ(vkCreateGraphicsPipelines, &fake::CreateGraphicsPipelines);
  EXPECT_EQ(vkCmdBindPipeline, &fake::CmdBindPipeline);
  EXPECT_EQ(vkCreateImageView, &fake::CreateImageView);
}

TEST_F(FallbackSync2Test, BarriersBecomeOneCallWithTheUnionOfTheirStages) {
  VkMemoryBarrier2 memory{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  // Each barrier gets stages that the others lack, so a barrier left out of the union shows up as
  // a missing bit.
  memory.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
  memory.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  memory.dstStageMask = VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT;
  memory.dstAccessMask = VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT;
  VkBufferMemoryBarrier2 buffer{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
  buffer.srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
  buffer.srcAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
  buffer.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
  buffer.dstAccessMask = VK_ACCESS_2_SHADER_STORAGE_READ_BIT;
  // Two different family indices reveal a swap of source and destination, which equal values would
  // hide.
  buffer.srcQueueFamilyIndex = 1;
  buffer.dstQueueFamilyIndex = 2;
  buffer.buffer = FakeHandle<VkBuffer>(0xB1);
  buffer.offset = 64;
  buffer.size = 256;
  VkImageMemoryBarrier2 images[2];
  // Handle and base mip level both follow the index, so a reordered or duplicated image barrier
  // fails the checks below. The stages stay zero here, and the first image therefore adds nothing
  // to either union.
  for (int i = 0; i < 2; ++i) {
    images[i] = VkImageMemoryBarrier2{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    images[i].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    images[i].newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    images[i].srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    images[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    images[i].image = FakeHandle<VkImage>(0xA0 + i);
    images[i].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, uint32_t(i), 1, 2, 3};
  }
  // The second image is the only source of the transfer bit in the destination union. The bit is
  // found there only if the loop over the images reaches the last one.
  images[1].dstStageMask = VK_PIPELINE_STAGE_2_CLEAR_BIT;
  images[1].dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  // An extension chain on a barrier is not carried.
  VkMemoryBarrier2 chained{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  images[0].pNext = &chained;
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
  dependency.memoryBarrierCount = 1;
  dependency.pMemoryBarriers = &memory;
  dependency.bufferMemoryBarrierCount = 1;
  dependency.pBufferMemoryBarriers = &buffer;
  dependency.imageMemoryBarrierCount = 2;
  dependency.pImageMemoryBarriers = images;
  vkCmdPipelineBarrier2(kFakeCmd, &dependency);

  // Version 1 takes one source and one destination mask for a whole call, which is why the stages
  // of four barriers have to be merged.
  ASSERT_EQ(Fake().barriers.size(), 1u);
  const BarrierCall& call = Fake().barriers[0];
  // Copy from the memory barrier becomes transfer, compute comes from the buffer barrier, and the
  // images have no source stage.
  EXPECT_EQ(call.src, uint32_t(VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT));
  EXPECT_EQ(call.dst, uint32_t(VK_PIPELINE_STAGE_VERTEX_INPUT_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                               VK_PIPELINE_STAGE_TRANSFER_BIT));
  EXPECT_EQ(call.flags, uint32_t(VK_DEPENDENCY_BY_REGION_BIT));
  ASSERT_EQ(call.memory.size(), 1u);
  // Access masks stay with their own barrier, unlike the stages, so each one is compared by itself
  // and not as a union.
  EXPECT_EQ(call.memory[0].srcAccessMask, uint32_t(VK_ACCESS_TRANSFER_WRITE_BIT));
  EXPECT_EQ(call.memory[0].dstAccessMask, uint32_t(VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT));
  ASSERT_EQ(call.buffers.size(), 1u);
  const VkBufferMemoryBarrier& b = call.buffers[0];
  EXPECT_EQ(b.sType, VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER);
  EXPECT_EQ(b.srcAccessMask, uint32_t(VK_ACCESS_SHADER_WRITE_BIT));
  EXPECT_EQ(b.dstAccessMask, uint32_t(VK_ACCESS_SHADER_READ_BIT));
  EXPECT_EQ(b.srcQueueFamilyIndex, 1u);
  EXPECT_EQ(b.dstQueueFamilyIndex, 2u);
  EXPECT_EQ(b.buffer, buffer.buffer);
  EXPECT_EQ(b.offset, 64u);
  EXPECT_EQ(b.size, 256u);
  ASSERT_EQ(call.images.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const VkImageMemoryBarrier& m = call.images[i];
    // The first image came in with a chain, so a null pointer here proves that the new structure
    // was filled field by field.
    EXPECT_EQ(m.pNext, nullptr);
    EXPECT_EQ(m.image, images[i].image) << "image barriers keep the caller's order";
    EXPECT_EQ(m.oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(m.newLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_EQ(m.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    // The base level equals the index, so this checks the order of the barriers as well as the
    // copied range.
    EXPECT_EQ(m.subresourceRange.baseMipLevel, uint32_t(i));
    EXPECT_EQ(m.subresourceRange.baseArrayLayer, 2u);
    EXPECT_EQ(m.subresourceRange.layerCount, 3u);
  }
  EXPECT_EQ(call.images[1].dstAccessMask, uint32_t(VK_ACCESS_TRANSFER_WRITE_BIT));
}

TEST_F(FallbackSync2Test, BarriersWithoutStagesWaitAtTopAndBottomOfPipe) {
  VkImageMemoryBarrier2 image{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  image.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  image.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
  // Without the synchronization2 feature, version 1 does not allow an empty stage mask, so the
  // fallback has to put a real stage in its place.
  image.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
  image.dstStageMask = VK_PIPELINE_STAGE_2_NONE;
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.imageMemoryBarrierCount = 1;
  dependency.pImageMemoryBarriers = &image;
  vkCmdPipelineBarrier2(kFakeCmd, &dependency);
  // Only a high bit without a version-1 meaning: still no stage.
  image.srcStageMask = VK_PIPELINE_STAGE_2_INVOCATION_MASK_BIT_HUAWEI;
  // The destination has a real stage this time, so only the source side may fall back. The two
  // sides are decided separately.
  image.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
  vkCmdPipelineBarrier2(kFakeCmd, &dependency);
  // No barrier at all.
  VkDependencyInfo empty{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  vkCmdPipelineBarrier2(kFakeCmd, &empty);

  // The dependency without barriers is still passed on as a call and not swallowed, which makes
  // three records.
  ASSERT_EQ(Fake().barriers.size(), 3u);
  EXPECT_EQ(Fake().barriers[0].src, uint32_t(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT));
  EXPECT_EQ(Fake().barriers[0].dst, uint32_t(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT));
  EXPECT_EQ(Fake().barriers[1].src, uint32_t(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT));
  EXPECT_EQ(Fake().barriers[1].dst, uint32_t(VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT));
  EXPECT_TRUE(Fake().barriers[2].images.empty());
  EXPECT_EQ(Fake().barriers[2].src, uint32_t(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT));
}

TEST_F(FallbackSync2Test, TimestampsAreWrittenAtOneStage) {
  struct Case {
    VkPipelineStageFlags2 stage;
    VkPipelineStageFlagBits at;
  };
  // The version-1 entry takes exactly one stage bit. No stage gives top of pipe, one stage is
  // converted as in a barrier, and several give bottom of pipe. Copy with fragment shader is still
  // two bits after conversion, transfer and fragment, so it ends at bottom of pipe.
  const Case cases[] = {
      {VK_PIPELINE_STAGE_2_NONE, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT},
      {VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT},
      {VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT},
      {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT},
      {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT},
      {VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT},
      {VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
       VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT},
      {VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT},
  };
  // The query index counts up with the cases, so each record can be matched to its row and a lost
  // or reordered write is noticed.
  uint32_t query = 0;
  for (const Case& c : cases) vkCmdWriteTimestamp2(kFakeCmd, c.stage, VK_NULL_HANDLE, query++);
  ASSERT_EQ(Fake().timestamps.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Fake().timestamps[i].first, cases[i].at) << i;
    EXPECT_EQ(Fake().timestamps[i].second, uint32_t(i));
  }
}

TEST_F(FallbackSync2Test, SubmitsKeepTheirSemaphoresStagesAndCommandBuffersInOrder) {
  auto semaphore = [](uint64_t v) { return FakeHandle<VkSemaphore>(v); };
  VkSemaphoreSubmitInfo waits[2] = {{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}, {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}};
  waits[0].semaphore = semaphore(0x51);
  waits[0].stageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT;
  waits[0].value = 7;  // values are not carried
  waits[1].semaphore = semaphore(0x52);
  // A wait without a stage becomes all commands, not top of pipe as for a barrier's source, so the
  // semaphore holds back the whole submit.
  waits[1].stageMask = VK_PIPELINE_STAGE_2_NONE;
  VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  signal.semaphore = semaphore(0x53);
  VkCommandBufferSubmitInfo commands[3] = {{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO},
                                           {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO},
                                           {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO}};
  for (int i = 0; i < 3; ++i) commands[i].commandBuffer = FakeHandle<VkCommandBuffer>(0xC1 + i);
  VkSubmitInfo2 submits[2] = {{VK_STRUCTURE_TYPE_SUBMIT_INFO_2}, {VK_STRUCTURE_TYPE_SUBMIT_INFO_2}};
  // The first submit has waits and no signal, the second a signal and no waits. Lists that ran
  // over from one submit into the other would show up in the empty ones.
  submits[0].waitSemaphoreInfoCount = 2;
  submits[0].pWaitSemaphoreInfos = waits;
  submits[0].commandBufferInfoCount = 2;
  submits[0].pCommandBufferInfos = commands;
  submits[1].commandBufferInfoCount = 1;
  // The second submit starts at the third element of the shared array, so its command list has to
  // be read from its own pointer.
  submits[1].pCommandBufferInfos = commands + 2;
  submits[1].signalSemaphoreInfoCount = 1;
  submits[1].pSignalSemaphoreInfos = &signal;
  VkFence fence = FakeHandle<VkFence>(0xF0);
  EXPECT_EQ(vkQueueSubmit2(FakeHandle<VkQueue>(0xE0), 2, submits, fence), VK_SUCCESS);

  ASSERT_EQ(Fake().submits.size(), 1u) << "one vkQueueSubmit for all submits";
  const SubmitCall& call = Fake().submits[0];
  EXPECT_EQ(call.fence, fence);
  // The record keeps one list per submit, so the outer index is the submit and the inner one the
  // position in it.
  ASSERT_EQ(call.waits.size(), 2u);
  EXPECT_EQ(call.waits[0], (std::vector<VkSemaphore>{semaphore(0x51), semaphore(0x52)}));
  EXPECT_EQ(call.waitStages[0],
            (std::vector<VkPipelineStageFlags>{VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                                               VK_PIPELINE_STAGE_ALL_COMMANDS_BIT}));
  EXPECT_EQ(call.commands[0], (std::vector<VkCommandBuffer>{commands[0].commandBuffer, commands[1].commandBuffer}));
  EXPECT_TRUE(call.signals[0].empty());
  EXPECT_TRUE(call.waits[1].empty());
  EXPECT_EQ(call.commands[1], (std::vector<VkCommandBuffer>{commands[2].commandBuffer}));
  EXPECT_EQ(call.signals[1], (std::vector<VkSemaphore>{semaphore(0x53)}));

  // The driver's result reaches the caller.
  Fake().submitResult = VK_ERROR_DEVICE_LOST;
  // Passing only the second submit with no fence is enough here, since this call checks nothing
  // but the returned code.
  EXPECT_EQ(vkQueueSubmit2(FakeHandle<VkQueue>(0xE0), 1, submits + 1, VK_NULL_HANDLE), VK_ERROR_DEVICE_LOST);
}

}  // namespace
}  // namespace qs::vk::test
