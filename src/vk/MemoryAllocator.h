// Our small stand-in for Vulkan Memory Allocator: the share of its C interface the context uses.
// Buffers and images are placed in large device-memory blocks (one set of blocks per memory type,
// kept apart for linear and optimal resources so bufferImageGranularity never matters), so a
// level's thousands of buffers cost a handful of vkAllocateMemory calls. Host-visible blocks stay
// mapped for their whole life. Any thread may call; one mutex per allocator guards its blocks.
#pragma once

#include <volk.h>

#include <cstdint>
#include <vector>

typedef struct VmaAllocator_T* VmaAllocator;
typedef struct VmaAllocation_T* VmaAllocation;

typedef VkFlags VmaAllocatorCreateFlags;
enum VmaAllocatorCreateFlagBits : uint32_t {
  VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT = 0x00000008,
  VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT = 0x00000020,
};

enum VmaMemoryUsage : uint32_t {
  VMA_MEMORY_USAGE_UNKNOWN = 0,
  VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED = 6,
  VMA_MEMORY_USAGE_AUTO = 7,
};

typedef VkFlags VmaAllocationCreateFlags;
enum VmaAllocationCreateFlagBits : uint32_t {
  VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT = 0x00000001,
  VMA_ALLOCATION_CREATE_MAPPED_BIT = 0x00000004,
  VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT = 0x00000400,
  VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT = 0x00000800,
};

struct VmaVulkanFunctions {
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
  PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr = nullptr;
};

struct VmaAllocatorCreateInfo {
  VmaAllocatorCreateFlags flags = 0;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkDeviceSize preferredLargeHeapBlockSize = 0;  // 0: 64 MiB (an eighth of a heap of 512 MiB or less)
  const VmaVulkanFunctions* pVulkanFunctions = nullptr;
  VkInstance instance = VK_NULL_HANDLE;
  uint32_t vulkanApiVersion = 0;
};

struct VmaAllocationCreateInfo {
  VmaAllocationCreateFlags flags = 0;
  VmaMemoryUsage usage = VMA_MEMORY_USAGE_UNKNOWN;
  VkMemoryPropertyFlags requiredFlags = 0;
  VkMemoryPropertyFlags preferredFlags = 0;
  uint32_t memoryTypeBits = 0;  // 0: any type
};

struct VmaAllocationInfo {
  uint32_t memoryType = 0;
  VkDeviceMemory deviceMemory = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;
  void* pMappedData = nullptr;
};

struct VmaStatistics {
  uint32_t blockCount = 0;       // device-memory objects (blocks and dedicated allocations)
  uint32_t allocationCount = 0;  // live allocations
  VkDeviceSize blockBytes = 0;
  VkDeviceSize allocationBytes = 0;
};

struct VmaBudget {
  VmaStatistics statistics;
  VkDeviceSize usage = 0;
  VkDeviceSize budget = 0;
};

// Makes an allocator over the device; VK_SUCCESS, or an error when the arguments are incomplete.
VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* createInfo, VmaAllocator* allocator);
// Frees every block; allocations still alive are freed with it (their handles become invalid).
void vmaDestroyAllocator(VmaAllocator allocator);

// Creates a buffer and binds it to new memory; on failure nothing is left behind and the result says why.
VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* bufferInfo,
                         const VmaAllocationCreateInfo* allocationInfo, VkBuffer* buffer,
                         VmaAllocation* allocation, VmaAllocationInfo* info);
// The same with the memory offset aligned to at least minAlignment.
VkResult vmaCreateBufferWithAlignment(VmaAllocator allocator, const VkBufferCreateInfo* bufferInfo,
                                      const VmaAllocationCreateInfo* allocationInfo, VkDeviceSize minAlignment,
                                      VkBuffer* buffer, VmaAllocation* allocation, VmaAllocationInfo* info);
// Destroys the buffer and frees its memory; null handles are ignored.
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation);

// Creates an image and binds it to new memory; VK_ERROR_FEATURE_NOT_PRESENT when lazily allocated
// memory was asked for and the device has none.
VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* imageInfo,
                        const VmaAllocationCreateInfo* allocationInfo, VkImage* image, VmaAllocation* allocation,
                        VmaAllocationInfo* info);
// Destroys the image and frees its memory; null handles are ignored.
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation);

// Makes host writes to the range visible to the device (nothing to do on coherent memory).
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size);
// Makes device writes to the range visible to the host (nothing to do on coherent memory).
VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                                 VkDeviceSize size);

// Fills one record per memory heap: this allocator's statistics, and the usage and budget from
// VK_EXT_memory_budget when the allocator was made with it, else our own block bytes and 80 % of the heap.
void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* budgets);
// Where the allocation lives.
void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation, VmaAllocationInfo* info);

namespace qs::vk {

// The memory types that can hold a resource with these type bits, best first (empty when none can):
// device-local resources prefer device-local memory without host visibility; sequential-write host
// memory prefers coherent memory (device-local too unless the resource only stages transfers);
// random access prefers cached memory; lazily allocated memory must have that property.
std::vector<uint32_t> RankMemoryTypes(const VkPhysicalDeviceMemoryProperties& memory, uint32_t typeBits,
                                      const VmaAllocationCreateInfo& request, bool transferSourceOnly);

// The range to flush or invalidate for (offset, size) of an allocation at allocationOffset with
// allocationSize bytes, widened to whole non-coherent atoms and kept inside the memory object.
struct MappedRange {
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;
};
MappedRange AtomAlignedRange(VkDeviceSize offset, VkDeviceSize size, VkDeviceSize allocationOffset,
                             VkDeviceSize allocationSize, VkDeviceSize memorySize, VkDeviceSize atom);

}  // namespace qs::vk
