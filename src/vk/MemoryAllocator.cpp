// The memory allocator: memory-type choice, block sub-allocation with a first-fit free list,
// dedicated memory for large or driver-preferred resources, persistent mapping, flush and
// invalidate, and heap budgets.
#include "vk/MemoryAllocator.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Used when the creator passes a preferred block size of zero.
constexpr VkDeviceSize kDefaultBlockSize = 64ull << 20;

// Divides instead of masking, so the alignment need not be a power of two; 0 and 1 return the
// value unchanged, which also avoids dividing by zero. AlignUp(70, 64) gives 128.
VkDeviceSize AlignUp(VkDeviceSize value, VkDeviceSize alignment) {
  return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

// One device-memory object carved into ranges. Bytes not listed in free are taken, and allocations
// counts the live ranges so that Free can spot an empty block. It does no locking: callers hold
// the allocator's lock.
struct Block {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  void* mapped = nullptr;
  std::map<VkDeviceSize, VkDeviceSize> free;  // offset -> size, neighbours always merged
  uint32_t allocations = 0;

  // Takes size bytes at an aligned offset; false when no free range fits.
  bool Take(VkDeviceSize bytes, VkDeviceSize alignment, VkDeviceSize* offset) {
    for (auto it = free.begin(); it != free.end(); ++it) {
      VkDeviceSize start = it->first, end = it->first + it->second;
      VkDeviceSize aligned = AlignUp(start, alignment);
      // Padding lost to alignment counts against the range. With 100..200 free and an alignment of
      // 64 the start moves to 128, so 64 bytes fit but 100 do not.
      if (aligned + bytes > end) continue;
      // start and end were copied out above because erasing ends the iterator's life. What is left
      // on either side goes back as free ranges: taking 128..192 from 100..200 leaves 100..128 and
      // 192..200.
      free.erase(it);
      if (aligned > start) free[start] = aligned - start;
      if (aligned + bytes < end) free[aligned + bytes] = end - (aligned + bytes);
      *offset = aligned;
      ++allocations;
      return true;
    }
    return false;
  }

  // Offset and size must be exactly what Take was given and returned. Alignment padding stayed in
  // the free list as its own range, so the merging here wins it back too.
  void Give(VkDeviceSize offset, VkDeviceSize bytes) {
    auto it = free.emplace(offset, bytes).first;
    auto next = std::next(it);
    // The following range is merged first, so the step below can fold the combined range into the
    // preceding one. With 0..64 and 128..256 free, giving back 64..128 leaves the single range
    // 0..256.
    if (next != free.end() && it->first + it->second == next->first) {
      it->second += next->second;
      free.erase(next);
    }
    if (it != free.begin()) {
      auto prev = std::prev(it);
      if (prev->first + prev->second == it->first) {
        prev->second += it->second;
        free.erase(it);
      }
    }
    --allocations;
  }
};

// Blocks of one memory type for one kind of resource (linear buffers or optimal images).
struct Pool {
  // Allocations keep raw Block pointers, so blocks are held through unique_ptr: growing or erasing
  // from the vector moves the pointers, never the blocks.
  std::vector<std::unique_ptr<Block>> blocks;
};

}  // namespace

// The record behind an allocation handle. It holds all that Free needs to find the pool and range
// again, and Free deletes it.
struct VmaAllocation_T {
  Block* block = nullptr;  // null for dedicated memory
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;      // bytes reserved in the block or the dedicated memory
  // Bounds the flush range, and for dedicated memory it is also the byte count taken off the
  // heap's statistics.
  VkDeviceSize memorySize = 0;  // size of the whole memory object
  void* mapped = nullptr;
  uint32_t memoryType = 0;
  // Chooses the pool at allocation and again at free, so it must not change in between.
  bool linear = true;
  bool reportMapped = false;  // asked for with the mapped flag
};

// The lock guards pools, dedicated and heaps, which change as resources come and go. The other
// fields are set once in vmaCreateAllocator and are read without it.
struct VmaAllocator_T {
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VmaAllocatorCreateFlags flags = 0;
  VkDeviceSize preferredBlockSize = kDefaultBlockSize;
  VkPhysicalDeviceMemoryProperties memory{};
  VkDeviceSize atom = 1;
  std::mutex lock;
  Pool pools[VK_MAX_MEMORY_TYPES][2];  // [type][linear]
  // Dedicated allocations belong to no block, so they are listed here for vmaDestroyAllocator to
  // find those still alive.
  std::vector<VmaAllocation_T*> dedicated;
  VmaStatistics heaps[VK_MAX_MEMORY_HEAPS];
};

namespace qs::vk {

// Turns the request into three property masks. Required bits filter types out, while each missing
// preferred bit and each present avoided bit costs one point. The caller's own required and
// preferred flags are the starting point, and the usage only adds to them.
std::vector<uint32_t> RankMemoryTypes(const VkPhysicalDeviceMemoryProperties& memory, uint32_t typeBits,
                                      const VmaAllocationCreateInfo& request, bool transferSourceOnly) {
  VkMemoryPropertyFlags required = request.requiredFlags, preferred = request.preferredFlags, avoided = 0;
  bool hostAccess = request.flags & (VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT |
                                     VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT);
  // Tested first, so lazily allocated usage wins over any host-access flags in the same request.
  if (request.usage == VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED) {
    required |= VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;
  } else if (request.flags & VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT) {
    required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  } else if (hostAccess) {
    required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    preferred |= VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // A buffer that is only copied from gains little from device-local memory, so that property
    // counts against a type here; for other host-written buffers it counts in favour.
    if (transferSourceOnly) avoided |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    else preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  } else {
    preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    avoided |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  }
  // Lazily allocated memory only ever backs transient attachments.
  VkMemoryPropertyFlags forbidden =
      request.usage == VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED ? 0 : VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;
  // Zero means no restriction; masking with it unconditionally would rule out every type.
  if (request.memoryTypeBits) typeBits &= request.memoryTypeBits;

  struct Ranked {
    uint32_t type;
    int cost;
  };
  std::vector<Ranked> ranked;
  for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
    if (!(typeBits & (1u << i))) continue;
    VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
    if ((flags & required) != required) continue;
    // Protected memory is ruled out altogether, since ordinary resources can't be bound to it.
    if (flags & (VK_MEMORY_PROPERTY_PROTECTED_BIT | forbidden)) continue;
    // For a device-only resource, a purely device-local type costs 0, a device-local and
    // host-visible type costs 1, and a host-visible type that isn't device-local costs 2.
    int cost = __builtin_popcount(preferred & ~flags) + __builtin_popcount(avoided & flags);
    ranked.push_back({i, cost});
  }
  // The sort must be stable: types of equal cost keep the driver's order, which itself carries a
  // preference in Vulkan.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.cost < b.cost; });
  std::vector<uint32_t> types;
  for (const Ranked& r : ranked) types.push_back(r.type);
  return types;
}

// Example with atom 64 and an allocation at 128: offset 70 and size 10 cover bytes 198..208 of the
// memory object, which widen to 192..256.
MappedRange AtomAlignedRange(VkDeviceSize offset, VkDeviceSize size, VkDeviceSize allocationOffset,
                             VkDeviceSize allocationSize, VkDeviceSize memorySize, VkDeviceSize atom) {
  if (atom == 0) atom = 1;
  // Clamping the offset first keeps allocationSize - offset on the next line from wrapping below
  // zero.
  if (offset > allocationSize) offset = allocationSize;
  if (size == VK_WHOLE_SIZE || offset + size > allocationSize) size = allocationSize - offset;
  VkDeviceSize begin = (allocationOffset + offset) / atom * atom;
  // Rounding up may pass the end of the memory object, where Vulkan accepts a range that isn't a
  // whole number of atoms. For 100 bytes of dedicated memory and atom 64, the end goes to 128 and
  // back to 100.
  VkDeviceSize end = std::min(AlignUp(allocationOffset + offset + size, atom), memorySize);
  return {begin, end > begin ? end - begin : 0};
}

}  // namespace qs::vk

namespace {

uint32_t HeapOf(VmaAllocator a, uint32_t type) { return a->memory.memoryTypes[type].heapIndex; }

bool IsHostVisible(VmaAllocator a, uint32_t type) {
  return a->memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
}

// A new memory object of the type, mapped when host visible.
VkResult AllocateMemory(VmaAllocator a, uint32_t type, VkDeviceSize size, const void* next, VkDeviceMemory* memory,
                        void** mapped) {
  VkMemoryAllocateFlagsInfo flagsInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
  flagsInfo.pNext = next;
  VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  info.allocationSize = size;
  info.memoryTypeIndex = type;
  info.pNext = next;
  // Memory behind a buffer whose device address is taken needs this flag. A block can't know which
  // buffers it will hold, so every allocation gets it. flagsInfo already points to next, so a
  // dedicated-allocation struct stays in the chain.
  if (a->flags & VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT) {
    flagsInfo.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    info.pNext = &flagsInfo;
  }
  VkResult result = vkAllocateMemory(a->device, &info, nullptr, memory);
  if (result != VK_SUCCESS) return result;
  *mapped = nullptr;
  // A memory object can't be mapped twice at once, so the whole object is mapped here and its
  // sub-allocations share the pointer.
  if (IsHostVisible(a, type)) {
    result = vkMapMemory(a->device, *memory, 0, VK_WHOLE_SIZE, 0, mapped);
    if (result != VK_SUCCESS) {
      vkFreeMemory(a->device, *memory, nullptr);
      *memory = VK_NULL_HANDLE;
      return result;
    }
  }
  // Counted only once allocation and mapping have both succeeded, so a failure leaves the
  // statistics alone. The caller holds the lock.
  VmaStatistics& heap = a->heaps[HeapOf(a, type)];
  heap.blockCount++;
  heap.blockBytes += size;
  return VK_SUCCESS;
}

// Freeing the memory also unmaps it. The size must equal the one given to AllocateMemory, or the
// heap's byte count drifts. The caller holds the lock.
void FreeMemory(VmaAllocator a, uint32_t type, VkDeviceMemory memory, VkDeviceSize size) {
  vkFreeMemory(a->device, memory, nullptr);
  VmaStatistics& heap = a->heaps[HeapOf(a, type)];
  heap.blockCount--;
  heap.blockBytes -= size;
}

// Sub-allocates from the type's blocks, growing the pool by a new block when none has room.
VkResult AllocateFromBlocks(VmaAllocator a, uint32_t type, bool linear, const VkMemoryRequirements& req,
                            VkDeviceSize alignment, VmaAllocation_T* out) {
  Pool& pool = a->pools[type][linear ? 1 : 0];
  // Mapped neighbours never share a non-coherent atom, so flushing one can't touch another.
  VkDeviceSize atom = IsHostVisible(a, type) ? a->atom : 1;
  // Vulkan alignments and the atom are powers of two, so the larger is a multiple of the smaller.
  // With atom 64, a 70-byte request aligned to 16 gets an offset that is a multiple of 64 and
  // reserves 128 bytes.
  alignment = std::max(alignment, atom);
  VkDeviceSize size = AlignUp(req.size, atom);
  // Blocks are tried oldest first, and the first one with a fitting range wins.
  for (auto& block : pool.blocks) {
    if (block->Take(size, alignment, &out->offset)) {
      out->block = block.get();
      out->memory = block->memory;
      out->size = size;
      out->memorySize = block->size;
      out->mapped = block->mapped ? static_cast<char*>(block->mapped) + out->offset : nullptr;
      return VK_SUCCESS;
    }
  }
  // New pools start small and double up to the preferred size, so a level with few resources
  // doesn't hold a whole large block per memory type.
  size_t count = pool.blocks.size();
  // With a preferred size of 64 MiB, the blocks of a pool holding 0, 1, 2 and 3 or more blocks are
  // 8, 16, 32 and 64 MiB.
  VkDeviceSize blockSize = a->preferredBlockSize >> (count < 3 ? 3 - count : 0);
  // A resource larger than that size still gets a block that holds it: 20 MiB in an empty pool
  // makes a 20 MiB block instead of an 8 MiB one.
  blockSize = std::max(blockSize, AlignUp(size, alignment));
  auto block = std::make_unique<Block>();
  // The block joins the pool only after this succeeds, so a failure leaves the pool as it was.
  VkResult result = AllocateMemory(a, type, blockSize, nullptr, &block->memory, &block->mapped);
  if (result != VK_SUCCESS) return result;
  block->size = blockSize;
  block->free[0] = blockSize;
  pool.blocks.push_back(std::move(block));
  Block* b = pool.blocks.back().get();
  // The result needs no check: offset 0 meets any alignment, and the block was made at least as
  // large as size.
  b->Take(size, alignment, &out->offset);
  out->block = b;
  out->memory = b->memory;
  out->size = size;
  out->memorySize = b->size;
  out->mapped = b->mapped ? static_cast<char*>(b->mapped) + out->offset : nullptr;
  return VK_SUCCESS;
}

// Allocates memory for a resource: dedicated when asked, when the driver wants it or when the
// resource is large; else from blocks. Tries the ranked types in order until one has room.
VkResult Allocate(VmaAllocator a, const VmaAllocationCreateInfo& request, const VkMemoryRequirements& req,
                  VkDeviceSize minAlignment, bool linear, bool transferSourceOnly, bool driverWantsDedicated,
                  const VkMemoryDedicatedAllocateInfo* dedicatedInfo, VmaAllocation* allocation) {
  std::vector<uint32_t> types = qs::vk::RankMemoryTypes(a->memory, req.memoryTypeBits, request, transferSourceOnly);
  if (types.empty()) {
    return request.usage == VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED ? VK_ERROR_FEATURE_NOT_PRESENT
                                                                   : VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  // The size test is strict: with 64 MiB blocks, a 32 MiB resource still goes into a block and
  // anything larger gets its own memory.
  bool dedicated = driverWantsDedicated || (request.flags & VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT) ||
                   request.usage == VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED || req.size > a->preferredBlockSize / 2;
  // Only the block path uses this; dedicated memory is bound at offset 0, which meets any
  // alignment.
  VkDeviceSize alignment = std::max<VkDeviceSize>({req.alignment, minAlignment, 1});
  VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  // Held over the driver calls as well, so pools, the dedicated list and heap statistics change as
  // one step for other threads.
  std::lock_guard<std::mutex> guard(a->lock);
  for (uint32_t type : types) {
    // Each attempt starts with a fresh record, so nothing from a type that failed carries over to
    // the next.
    auto out = std::make_unique<VmaAllocation_T>();
    out->memoryType = type;
    out->linear = linear;
    out->reportMapped = request.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT;
    if (dedicated) {
      result = AllocateMemory(a, type, req.size, dedicatedInfo, &out->memory, &out->mapped);
      out->size = out->memorySize = req.size;
      if (result == VK_SUCCESS) a->dedicated.push_back(out.get());
    } else {
      result = AllocateFromBlocks(a, type, linear, req, alignment, out.get());
    }
    if (result == VK_SUCCESS) {
      VmaStatistics& heap = a->heaps[HeapOf(a, type)];
      heap.allocationCount++;
      heap.allocationBytes += out->size;
      *allocation = out.release();
      return VK_SUCCESS;
    }
  }
  // Every ranked type failed; the caller gets the last one's error.
  return result;
}

// Reverses Allocate under the same lock and deletes the handle, which must not be null or used
// again.
void Free(VmaAllocator a, VmaAllocation allocation) {
  std::lock_guard<std::mutex> guard(a->lock);
  VmaStatistics& heap = a->heaps[HeapOf(a, allocation->memoryType)];
  heap.allocationCount--;
  heap.allocationBytes -= allocation->size;
  if (!allocation->block) {
    a->dedicated.erase(std::find(a->dedicated.begin(), a->dedicated.end(), allocation));
    FreeMemory(a, allocation->memoryType, allocation->memory, allocation->memorySize);
  } else {
    Block* block = allocation->block;
    block->Give(allocation->offset, allocation->size);
    // Keep one empty block per pool for the next resource; free any further empty block.
    Pool& pool = a->pools[allocation->memoryType][allocation->linear ? 1 : 0];
    if (block->allocations == 0) {
      size_t empty = 0;
      // The count includes the block just emptied, so more than one means another empty block is
      // already in reserve. Keeping one spares a driver allocation when a resource is repeatedly
      // destroyed and created again.
      for (auto& b : pool.blocks) empty += b->allocations == 0;
      if (empty > 1) {
        auto it = std::find_if(pool.blocks.begin(), pool.blocks.end(), [&](auto& b) { return b.get() == block; });
        // Must come before the erase, which destroys the Block that block points to.
        FreeMemory(a, allocation->memoryType, block->memory, block->size);
        pool.blocks.erase(it);
      }
    }
  }
  delete allocation;
}

// The info pointer is optional, so creation calls can pass null.
void FillInfo(VmaAllocation allocation, VmaAllocationInfo* info) {
  if (!info) return;
  info->memoryType = allocation->memoryType;
  info->deviceMemory = allocation->memory;
  info->offset = allocation->offset;
  info->size = allocation->size;
  // Blocks are mapped whenever the host can see them; only allocations asked for mapped say so.
  info->pMappedData = allocation->reportMapped ? allocation->mapped : nullptr;
}

// Compares for equality on purpose: any further usage bit means the buffer is more than a staging
// source.
bool IsTransferSourceOnly(VkBufferUsageFlags usage) { return usage == VK_BUFFER_USAGE_TRANSFER_SRC_BIT; }

// Creates the buffer, asks what memory it needs, allocates and binds. Both outputs start as null
// and return to null on failure, so a caller never holds half a resource.
VkResult CreateBuffer(VmaAllocator a, const VkBufferCreateInfo* bufferInfo, const VmaAllocationCreateInfo* request,
                      VkDeviceSize minAlignment, VkBuffer* buffer, VmaAllocation* allocation, VmaAllocationInfo* info) {
  *buffer = VK_NULL_HANDLE;
  *allocation = nullptr;
  VkResult result = vkCreateBuffer(a->device, bufferInfo, nullptr, buffer);
  if (result != VK_SUCCESS) return result;
  VkMemoryDedicatedRequirements dedicatedReq{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
  // Chaining dedicatedReq lets the same query report whether the driver prefers or requires
  // dedicated memory.
  VkMemoryRequirements2 req{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &dedicatedReq};
  VkBufferMemoryRequirementsInfo2 reqInfo{VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2};
  reqInfo.buffer = *buffer;
  vkGetBufferMemoryRequirements2(a->device, &reqInfo, &req);
  VkMemoryDedicatedAllocateInfo dedicatedInfo{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
  // Names the buffer the memory is for; Allocate passes this on only when it takes the dedicated
  // path.
  dedicatedInfo.buffer = *buffer;
  bool wantsDedicated = dedicatedReq.prefersDedicatedAllocation || dedicatedReq.requiresDedicatedAllocation;
  result = Allocate(a, *request, req.memoryRequirements, minAlignment, true, IsTransferSourceOnly(bufferInfo->usage),
                    wantsDedicated, &dedicatedInfo, allocation);
  if (result == VK_SUCCESS) {
    result = vkBindBufferMemory(a->device, *buffer, (*allocation)->memory, (*allocation)->offset);
    // Only the memory is given back here; the shared failure path below destroys the buffer,
    // whether allocation or binding failed.
    if (result != VK_SUCCESS) {
      Free(a, *allocation);
      *allocation = nullptr;
    }
  }
  if (result != VK_SUCCESS) {
    vkDestroyBuffer(a->device, *buffer, nullptr);
    *buffer = VK_NULL_HANDLE;
    return result;
  }
  FillInfo(*allocation, info);
  return VK_SUCCESS;
}

}  // namespace

// Reads the memory types and limits once; later calls rely on these copies. The device must
// outlive the allocator.
VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* createInfo, VmaAllocator* allocator) {
  if (!createInfo || !allocator || !createInfo->physicalDevice || !createInfo->device) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  auto a = new VmaAllocator_T;
  a->physicalDevice = createInfo->physicalDevice;
  a->device = createInfo->device;
  a->flags = createInfo->flags;
  vkGetPhysicalDeviceMemoryProperties(a->physicalDevice, &a->memory);
  VkPhysicalDeviceProperties properties;
  vkGetPhysicalDeviceProperties(a->physicalDevice, &properties);
  // Kept at 1 or more so it can serve directly as an alignment.
  a->atom = std::max<VkDeviceSize>(properties.limits.nonCoherentAtomSize, 1);
  a->preferredBlockSize = createInfo->preferredLargeHeapBlockSize ? createInfo->preferredLargeHeapBlockSize
                                                                  : kDefaultBlockSize;
  *allocator = a;
  return VK_SUCCESS;
}

// Takes no lock, so no other thread may still be using the allocator, and the device must be done
// with the memory. Statistics are not updated because they vanish with the allocator.
void vmaDestroyAllocator(VmaAllocator allocator) {
  if (!allocator) return;
  for (auto& perType : allocator->pools) {
    for (Pool& pool : perType) {
      for (auto& block : pool.blocks) vkFreeMemory(allocator->device, block->memory, nullptr);
    }
  }
  for (VmaAllocation_T* d : allocator->dedicated) {
    vkFreeMemory(allocator->device, d->memory, nullptr);
    delete d;
  }
  delete allocator;
}

// A minimum alignment of 0 leaves the driver's own requirement in charge.
VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* bufferInfo,
                         const VmaAllocationCreateInfo* allocationInfo, VkBuffer* buffer, VmaAllocation* allocation,
                         VmaAllocationInfo* info) {
  return CreateBuffer(allocator, bufferInfo, allocationInfo, 0, buffer, allocation, info);
}

// Allocate uses the larger of minAlignment and the driver's alignment, so a small value can't
// weaken the requirement.
VkResult vmaCreateBufferWithAlignment(VmaAllocator allocator, const VkBufferCreateInfo* bufferInfo,
                                      const VmaAllocationCreateInfo* allocationInfo, VkDeviceSize minAlignment,
                                      VkBuffer* buffer, VmaAllocation* allocation, VmaAllocationInfo* info) {
  return CreateBuffer(allocator, bufferInfo, allocationInfo, minAlignment, buffer, allocation, info);
}

// The buffer goes first, so its range can't be handed to another resource while it is still bound.
// The device must have finished using it.
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation) {
  if (buffer) vkDestroyBuffer(allocator->device, buffer, nullptr);
  if (allocation) Free(allocator, allocation);
}

// Follows the same steps and failure handling as CreateBuffer, but the tiling decides the pool and
// no extra alignment is asked for.
VkResult vmaCreateImage(VmaAllocator a, const VkImageCreateInfo* imageInfo, const VmaAllocationCreateInfo* request,
                        VkImage* image, VmaAllocation* allocation, VmaAllocationInfo* info) {
  *image = VK_NULL_HANDLE;
  *allocation = nullptr;
  VkResult result = vkCreateImage(a->device, imageInfo, nullptr, image);
  if (result != VK_SUCCESS) return result;
  VkMemoryDedicatedRequirements dedicatedReq{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
  VkMemoryRequirements2 req{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &dedicatedReq};
  VkImageMemoryRequirementsInfo2 reqInfo{VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2};
  reqInfo.image = *image;
  vkGetImageMemoryRequirements2(a->device, &reqInfo, &req);
  VkMemoryDedicatedAllocateInfo dedicatedInfo{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
  dedicatedInfo.image = *image;
  bool wantsDedicated = dedicatedReq.prefersDedicatedAllocation || dedicatedReq.requiresDedicatedAllocation;
  // Linear images share the pool of buffers; other tilings use the optimal pool, which keeps the
  // two kinds out of each other's blocks.
  bool linear = imageInfo->tiling == VK_IMAGE_TILING_LINEAR;
  result = Allocate(a, *request, req.memoryRequirements, 0, linear, false, wantsDedicated, &dedicatedInfo, allocation);
  if (result == VK_SUCCESS) {
    result = vkBindImageMemory(a->device, *image, (*allocation)->memory, (*allocation)->offset);
    if (result != VK_SUCCESS) {
      Free(a, *allocation);
      *allocation = nullptr;
    }
  }
  if (result != VK_SUCCESS) {
    vkDestroyImage(a->device, *image, nullptr);
    *image = VK_NULL_HANDLE;
    return result;
  }
  FillInfo(*allocation, info);
  return VK_SUCCESS;
}

// Same order as for buffers: image first, then its memory.
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation) {
  if (image) vkDestroyImage(allocator->device, image, nullptr);
  if (allocation) Free(allocator, allocation);
}

namespace {

// Shared body of flush and invalidate. It takes no lock because it reads only fields that stay
// fixed while the allocation lives. A null allocation counts as success.
VkResult SyncRange(VmaAllocator a, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size, bool flush) {
  if (!allocation) return VK_SUCCESS;
  VkMemoryPropertyFlags flags = a->memory.memoryTypes[allocation->memoryType].propertyFlags;
  // Memory the host can't see has no mapping to sync, and coherent memory needs no explicit sync.
  if (!(flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) || (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
    return VK_SUCCESS;
  }
  qs::vk::MappedRange r =
      qs::vk::AtomAlignedRange(offset, size, allocation->offset, allocation->size, allocation->memorySize, a->atom);
  if (r.size == 0) return VK_SUCCESS;
  VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
  range.memory = allocation->memory;
  range.offset = r.offset;
  range.size = r.size;
  return flush ? vkFlushMappedMemoryRanges(a->device, 1, &range) : vkInvalidateMappedMemoryRanges(a->device, 1, &range);
}

}  // namespace

// Call after the host's writes and before submitting the work that reads them.
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size) {
  return SyncRange(allocator, allocation, offset, size, true);
}

// Call once the device's writes have finished and before the host reads them.
VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                                 VkDeviceSize size) {
  return SyncRange(allocator, allocation, offset, size, false);
}

// The array needs room for one entry per memory heap of the device.
void vmaGetHeapBudgets(VmaAllocator a, VmaBudget* budgets) {
  VkPhysicalDeviceMemoryBudgetPropertiesEXT driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
  // The function pointer is tested too, since volk leaves it null when the entry point wasn't
  // loaded.
  bool fromDriver = (a->flags & VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT) && vkGetPhysicalDeviceMemoryProperties2;
  if (fromDriver) {
    VkPhysicalDeviceMemoryProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2, &driver};
    // Queried before taking the lock, so other threads can allocate while the driver answers.
    vkGetPhysicalDeviceMemoryProperties2(a->physicalDevice, &properties);
  }
  std::lock_guard<std::mutex> guard(a->lock);
  for (uint32_t h = 0; h < a->memory.memoryHeapCount; ++h) {
    VmaBudget& b = budgets[h];
    b.statistics = a->heaps[h];
    // A heap with a reported budget of zero falls back to our own numbers.
    if (fromDriver && driver.heapBudget[h] > 0) {
      b.usage = driver.heapUsage[h];
      b.budget = std::min(driver.heapBudget[h], a->memory.memoryHeaps[h].size);
    } else {
      // Whole blocks count as used even when partly empty, since the heap has given up all their
      // bytes. For a 10 GiB heap the budget below comes to 8 GiB.
      b.usage = a->heaps[h].blockBytes;
      b.budget = a->memory.memoryHeaps[h].size * 8 / 10;
    }
  }
}

// Needs no lock, as the record doesn't change after creation. The allocation must not be null.
void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation, VmaAllocationInfo* info) {
  FillInfo(allocation, info);
}
