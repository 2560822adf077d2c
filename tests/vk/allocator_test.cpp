// The memory allocator on its own: which memory type each kind of resource gets on made-up
// devices, the flush ranges on non-coherent memory, and on SwiftShader the sub-allocation of many
// buffers from few blocks, the accounting as they come and go, and the heap budgets.
#include <gtest/gtest.h>

#include <vector>

#include "vk/MemoryAllocator.h"
#include "vk/context_fixture.h"

namespace qs::vk::test {
namespace {

constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags kVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags kCoherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags kCached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
constexpr VkMemoryPropertyFlags kLazy = VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;

// Builds a device with an 8 GiB device-local heap and a 16 GiB system heap. A type's index is its
// position in the argument, which is what the expected numbers and the type bits in the tests
// refer to. Vulkan's fixed array limits the list to VK_MAX_MEMORY_TYPES entries.
VkPhysicalDeviceMemoryProperties Memory(std::vector<VkMemoryPropertyFlags> types) {
  VkPhysicalDeviceMemoryProperties m{};
  m.memoryHeapCount = 2;
  m.memoryHeaps[0] = {8ull << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  m.memoryHeaps[1] = {16ull << 30, 0};
  m.memoryTypeCount = static_cast<uint32_t>(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    m.memoryTypes[i].propertyFlags = types[i];
    // The heap follows from the device-local flag alone, so a type that is both local and
    // host-visible counts against VRAM.
    m.memoryTypes[i].heapIndex = (types[i] & kLocal) ? 0 : 1;
  }
  return m;
}

VmaAllocationCreateInfo Request(VmaMemoryUsage usage, VmaAllocationCreateFlags flags = 0) {
  VmaAllocationCreateInfo r;
  r.usage = usage;
  r.flags = flags;
  return r;
}

TEST(AllocatorMemoryTypes, EachKindOfResourceGetsItsBestType) {
  // A discrete GPU: VRAM, a small host-visible VRAM window (ReBAR), write-combined and cached system memory.
  auto memory = Memory({kLocal, kLocal | kVisible | kCoherent, kVisible | kCoherent, kVisible | kCoherent | kCached});
  // Sequential writing suits write-combined memory, whereas the random access asked for on the
  // next line wants cached memory, since reading uncached memory from the host is slow.
  const auto seq = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
  const auto random = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
  struct Case {
    const char* what;
    VmaAllocationCreateInfo request;
    // The second and third cases make the same request and differ in this flag alone, which moves
    // the choice from the VRAM window (type 1) to system memory (type 2).
    bool stagingOnly;
    // Bit i permits memory type i, as in VkMemoryRequirements: 0xF permits all four, 0xC just
    // types 2 and 3.
    uint32_t typeBits;
    uint32_t best;
  } cases[] = {
      {"device-local", Request(VMA_MEMORY_USAGE_AUTO), false, 0xF, 0},
      {"per-frame data written in order", Request(VMA_MEMORY_USAGE_AUTO, seq), false, 0xF, 1},
      {"a staging buffer", Request(VMA_MEMORY_USAGE_AUTO, seq), true, 0xF, 2},
      {"a read-back buffer", Request(VMA_MEMORY_USAGE_AUTO, random), false, 0xF, 3},
      {"device-local where the resource forbids VRAM", Request(VMA_MEMORY_USAGE_AUTO), false, 0xC, 2},
  };
  for (const Case& c : cases) {
    auto ranked = RankMemoryTypes(memory, c.typeBits, c.request, c.stagingOnly);
    ASSERT_FALSE(ranked.empty()) << c.what;
    // The list is ordered best first. Only its head is compared, so the order of the fallbacks
    // behind it is left open.
    EXPECT_EQ(ranked[0], c.best) << c.what;
  }
  // Host access never lands in memory the host can't see.
  auto hostOnly = RankMemoryTypes(memory, 0x1, Request(VMA_MEMORY_USAGE_AUTO, seq), false);
  // Type 0 is the only one permitted and isn't host-visible, so the list comes back empty instead
  // of offering a type that couldn't be mapped.
  EXPECT_TRUE(hostOnly.empty());
}

TEST(AllocatorMemoryTypes, LazilyAllocatedMemoryOnlyWhereTheDeviceHasIt) {
  auto tiler = Memory({kLocal, kLocal | kLazy, kLocal | kVisible | kCoherent});
  auto lazy = RankMemoryTypes(tiler, 0x7, Request(VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED), false);
  // Exactly one entry: a lazy request isn't topped up with ordinary device-local types as
  // fallbacks.
  ASSERT_EQ(lazy.size(), 1u);
  EXPECT_EQ(lazy[0], 1u);
  // Ordinary resources never take the lazy type.
  auto ordinary = RankMemoryTypes(tiler, 0x7, Request(VMA_MEMORY_USAGE_AUTO), false);
  // Type 1 is missing although its bit is set. Plain device-local memory ranks ahead of the type
  // that is host-visible as well.
  EXPECT_EQ(ordinary, (std::vector<uint32_t>{0, 2}));
  auto desktop = Memory({kLocal, kVisible | kCoherent});
  // An empty list is the answer when no type has the lazy flag, so a caller has to be ready for
  // it.
  EXPECT_TRUE(RankMemoryTypes(desktop, 0x3, Request(VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED), false).empty());
}

TEST(AllocatorFlushRanges, WidenToAtomsAndStayInsideTheMemory) {
  struct Case {
    // The offset counts from the start of the allocation, and allocOffset from the start of the
    // memory object. The wanted offset is relative to the memory object, as Vulkan's mapped ranges
    // are.
    VkDeviceSize offset, size, allocOffset, allocSize, memorySize, atom;
    VkDeviceSize wantOffset, wantSize;
  } cases[] = {
      {0, VK_WHOLE_SIZE, 256, 100, 4096, 64, 256, 128},  // whole allocation, end rounded up
      {10, 20, 300, 100, 4096, 64, 256, 128},            // inner range widened on both sides
      {0, VK_WHOLE_SIZE, 4000, 96, 4096, 256, 3840, 256},  // end clamped to the memory object
      {50, 500, 0, 100, 4096, 1, 50, 50},                // size past the allocation is cut
  };
  for (const Case& c : cases) {
    // Vulkan wants the offset to be a multiple of the atom, and the size too unless the range ends
    // with the memory. In the second case bytes 310 to 330 widen to 256 to 384, hence 128 bytes.
    // In the last, 50 + 500 passes the allocation's 100 bytes, so 50 remain.
    MappedRange r = AtomAlignedRange(c.offset, c.size, c.allocOffset, c.allocSize, c.memorySize, c.atom);
    EXPECT_EQ(r.offset, c.wantOffset);
    EXPECT_EQ(r.size, c.wantSize);
  }
}

// Adds up the heaps so that the tests needn't know which one a buffer landed in. The array has
// Vulkan's maximum number of heaps, since one budget is written per heap.
VmaStatistics Totals(VmaAllocator allocator, uint32_t heapCount) {
  VmaBudget heaps[VK_MAX_MEMORY_HEAPS];
  vmaGetHeapBudgets(allocator, heaps);
  VmaStatistics total;
  for (uint32_t h = 0; h < heapCount; ++h) {
    total.blockCount += heaps[h].statistics.blockCount;
    total.allocationCount += heaps[h].statistics.allocationCount;
    total.blockBytes += heaps[h].statistics.blockBytes;
    total.allocationBytes += heaps[h].statistics.allocationBytes;
  }
  return total;
}

using AllocatorGpuTest = GpuTest;

TEST_F(AllocatorGpuTest, ThousandsOfBuffersShareAFewBlocks) {
  VkPhysicalDeviceMemoryProperties memory;
  vkGetPhysicalDeviceMemoryProperties(ctx.physicalDevice, &memory);
  // The context may hold allocations of its own, so the later checks compare against this snapshot
  // instead of against zero.
  VmaStatistics before = Totals(ctx.allocator, memory.memoryHeapCount);

  std::vector<Buffer> buffers;
  for (int i = 0; i < 3000; ++i) {
    // Sizes cycle through 256, 320 and so on up to 640 bytes, so neighbours differ in size and a
    // wrong stride would show up as an overlap. Together they ask for about 1.3 MB.
    buffers.push_back(ctx.CreateBuffer(256 + (i % 7) * 64, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, false));
    ASSERT_NE(buffers.back().buffer, VK_NULL_HANDLE);
  }
  VmaStatistics during = Totals(ctx.allocator, memory.memoryHeapCount);
  EXPECT_EQ(during.allocationCount - before.allocationCount, 3000u);
  EXPECT_LE(during.blockCount - before.blockCount, 3u) << "sub-allocated, not one device allocation each";
  // A lower bound taken from the smallest size, since alignment may add bytes to an allocation.
  EXPECT_GE(during.allocationBytes - before.allocationBytes, 3000u * 256);
  EXPECT_GE(during.blockBytes, during.allocationBytes);

  // Every buffer has its own bytes: neighbours don't overlap.
  std::vector<VmaAllocationInfo> infos;
  for (Buffer& b : buffers) {
    VmaAllocationInfo info;
    vmaGetAllocationInfo(ctx.allocator, b.allocation, &info);
    infos.push_back(info);
  }
  // Sorted by memory object and then by offset, two overlapping ranges would show up between
  // direct neighbours, so one pass over adjacent pairs is enough.
  std::sort(infos.begin(), infos.end(), [](auto& a, auto& b) {
    return a.deviceMemory != b.deviceMemory ? a.deviceMemory < b.deviceMemory : a.offset < b.offset;
  });
  for (size_t i = 1; i < infos.size(); ++i) {
    // Offsets in different memory objects have nothing to do with each other, so such pairs are
    // skipped.
    if (infos[i].deviceMemory == infos[i - 1].deviceMemory) {
      ASSERT_GE(infos[i].offset, infos[i - 1].offset + infos[i - 1].size);
    }
  }

  for (Buffer& b : buffers) ctx.DestroyBuffer(b);
  VmaStatistics after = Totals(ctx.allocator, memory.memoryHeapCount);
  EXPECT_EQ(after.allocationCount, before.allocationCount);
  // Must match to the byte: a drift here would mean that a free gives back a different amount than
  // its allocation took.
  EXPECT_EQ(after.allocationBytes, before.allocationBytes);
  EXPECT_LE(after.blockCount, before.blockCount + 1) << "emptied blocks are given back, one kept";
}

TEST_F(AllocatorGpuTest, FreedSpaceIsReusedAndLargeResourcesGetTheirOwnMemory) {
  Buffer a = ctx.CreateBuffer(1 << 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
  Buffer b = ctx.CreateBuffer(1 << 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
  VmaAllocationInfo ai, bi;
  vmaGetAllocationInfo(ctx.allocator, a.allocation, &ai);
  vmaGetAllocationInfo(ctx.allocator, b.allocation, &bi);
  EXPECT_EQ(ai.deviceMemory, bi.deviceMemory);
  // Noted before the buffer goes, as the allocation can't be queried afterwards.
  VkDeviceSize freedOffset = ai.offset;
  // The second buffer stays alive, so the block they share remains in use and the gap can be
  // filled by the next request of the same size.
  ctx.DestroyBuffer(a);
  Buffer c = ctx.CreateBuffer(1 << 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
  VmaAllocationInfo ci;
  vmaGetAllocationInfo(ctx.allocator, c.allocation, &ci);
  EXPECT_EQ(ci.deviceMemory, bi.deviceMemory);
  EXPECT_EQ(ci.offset, freedOffset) << "the freed range is taken again";

  // 48 MiB is large enough to get a memory object of its own, which the checks below recognise by
  // a different handle, offset 0 and a size of exactly what was asked.
  Buffer big = ctx.CreateBuffer(48ull << 20, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
  ASSERT_NE(big.buffer, VK_NULL_HANDLE);
  VmaAllocationInfo gi;
  vmaGetAllocationInfo(ctx.allocator, big.allocation, &gi);
  EXPECT_NE(gi.deviceMemory, bi.deviceMemory);
  EXPECT_EQ(gi.offset, 0u);
  EXPECT_EQ(gi.size, VkDeviceSize(48ull << 20));
  ctx.DestroyBuffer(big);
  ctx.DestroyBuffer(b);
  ctx.DestroyBuffer(c);
}

TEST_F(AllocatorGpuTest, BudgetsFollowTheHeapsAndTheUsage) {
  VkPhysicalDeviceMemoryProperties memory;
  vkGetPhysicalDeviceMemoryProperties(ctx.physicalDevice, &memory);
  uint64_t heapSum = 0;
  for (uint32_t h = 0; h < memory.memoryHeapCount; ++h) {
    // System memory is left out, because the budget reported by the context covers the
    // device-local heaps.
    if (memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) heapSum += memory.memoryHeaps[h].size;
  }
  uint64_t budget = 0, usage = 0;
  ctx.MemoryBudget(budget, usage);
  EXPECT_GT(budget, 0u);
  EXPECT_LE(budget, heapSum);
  // The comparison is exact, so it depends on integer arithmetic in this order: multiplying by 8
  // first and dividing by 10 last loses less than a byte, while dividing first could lose more.
  if (!ctx.memoryBudget) EXPECT_EQ(budget, heapSum * 8 / 10) << "without VK_EXT_memory_budget: 80 % of the heaps";

  Buffer big = ctx.CreateBuffer(40ull << 20, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
  uint64_t budget2 = 0, usage2 = 0;
  ctx.MemoryBudget(budget2, usage2);
  // At least the buffer's 40 MiB, because the memory behind it may be larger than the request.
  EXPECT_GE(usage2, usage + (40ull << 20));
  ctx.DestroyBuffer(big);
  uint64_t budget3 = 0, usage3 = 0;
  ctx.MemoryBudget(budget3, usage3);
  // Usage has to return to its exact starting value once the large buffer is gone.
  EXPECT_EQ(usage3, usage);
}

TEST_F(AllocatorGpuTest, MappedHostMemoryIsWrittenAndReadThroughTheMapping) {
  Buffer upload = ctx.CreateBuffer(1024, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
  Buffer readback = ctx.CreateBuffer(1024, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  ASSERT_NE(upload.mapped, nullptr);
  ASSERT_NE(readback.mapped, nullptr);
  // The pattern wraps at 256, for example 37 * 7 = 259 is stored as 3. As 7 is odd, it takes 256
  // different values before repeating, so a copy shifted by a few bytes would be noticed.
  for (int i = 0; i < 1024; ++i) static_cast<uint8_t*>(upload.mapped)[i] = static_cast<uint8_t>(i * 7);
  // On non-coherent memory the device may not see host writes until they are flushed, so this has
  // to come before the submit.
  EXPECT_EQ(vmaFlushAllocation(ctx.allocator, upload.allocation, 0, VK_WHOLE_SIZE), VK_SUCCESS);
  // The result is read right after this returns, so the test depends on the copy having finished
  // by then.
  ctx.Immediate([&](VkCommandBuffer cmd) {
    VkBufferCopy region{0, 0, 1024};
    vkCmdCopyBuffer(cmd, upload.buffer, readback.buffer, 1, &region);
  });
  // The counterpart of the flush: without it the host could read stale cached bytes on
  // non-coherent memory. It must follow the copy and precede the reads.
  EXPECT_EQ(vmaInvalidateAllocation(ctx.allocator, readback.allocation, 0, VK_WHOLE_SIZE), VK_SUCCESS);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(static_cast<uint8_t*>(readback.mapped)[i], static_cast<uint8_t>(i * 7));
  ctx.DestroyBuffer(upload);
  ctx.DestroyBuffer(readback);
}

}  // namespace
}  // namespace qs::vk::test
