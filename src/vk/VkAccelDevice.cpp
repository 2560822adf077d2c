// The acceleration structures' device calls.
#include "vk/VkAccelDevice.h"

#include <cstring>

#include "app/core/Log.h"

namespace qs::vk {

namespace {
// Describes unindexed triangles: three consecutive vertices each, as tightly packed float triples
// of 12 bytes. The size query and the build both use it, so the two agree on the format.
VkAccelerationStructureGeometryKHR TriangleGeometry(uint64_t vertexAddress, uint32_t triangles) {
  VkAccelerationStructureGeometryKHR g{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
  g.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
  g.flags = 0;
  VkAccelerationStructureGeometryTrianglesDataKHR& t = g.geometry.triangles;
  t.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
  t.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
  t.vertexData.deviceAddress = vertexAddress;
  t.vertexStride = 12;
  // The highest vertex index, not a count: 2 triangles have 6 vertices, giving 5. Without the
  // test, zero triangles would wrap to 4294967295.
  t.maxVertex = triangles > 0 ? 3 * triangles - 1 : 0;
  t.indexType = VK_INDEX_TYPE_NONE_KHR;
  return g;
}
// With arrayOfPointers false, the address leads to the instance records themselves, laid out one
// after another.
VkAccelerationStructureGeometryKHR InstanceGeometry(uint64_t instanceAddress) {
  VkAccelerationStructureGeometryKHR g{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
  g.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
  g.flags = 0;
  g.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
  g.geometry.instances.arrayOfPointers = VK_FALSE;
  g.geometry.instances.data.deviceAddress = instanceAddress;
  return g;
}
// The count is the largest number of primitives a build may use. Only the size of a full build's
// scratch is returned, not that of an update.
AccelSizes QuerySizes(VkDevice device, const VkAccelerationStructureGeometryKHR& geometry,
                      VkAccelerationStructureTypeKHR type, VkBuildAccelerationStructureFlagsKHR flags, uint32_t count) {
  VkAccelerationStructureBuildGeometryInfoKHR info{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
  info.type = type;
  info.flags = flags;
  info.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
  info.geometryCount = 1;
  info.pGeometries = &geometry;
  VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
  vkGetAccelerationStructureBuildSizesKHR(device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &info, &count,
                                          &sizes);
  return {sizes.accelerationStructureSize, sizes.buildScratchSize};
}
}  // namespace

uint64_t VulkanAccelDevice::ScratchAlignment() { return m_c.scratchAlignment; }

// Scratch memory is written by the build, hence storage usage, and its address must be a multiple
// of the device's scratch alignment. Other kinds are read as build input and get filled through
// Write, which needs a mapped buffer.
Buffer VulkanAccelDevice::CreateBuffer(uint64_t size, BufferKind kind) {
  constexpr VkBufferUsageFlags address = VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
  constexpr VkBufferUsageFlags input = VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR | address;
  if (kind == BufferKind::Scratch)
    return m_c.CreateBuffer(size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | address, false, m_c.scratchAlignment);
  return m_c.CreateBuffer(size, input, true);
}

void VulkanAccelDevice::DestroyBuffer(Buffer& buffer) { m_c.DestroyBuffer(buffer); }

uint64_t VulkanAccelDevice::Address(Buffer& buffer) { return buffer.buffer ? m_c.BufferAddress(buffer) : 0; }

// Copies from the buffer's start and cuts off what does not fit: 100 bytes into a 64-byte buffer
// write 64, without an error. An unmapped buffer is left alone.
void VulkanAccelDevice::Write(Buffer& buffer, const void* bytes, uint64_t size) {
  if (!buffer.mapped || size == 0) return;
  std::memcpy(buffer.mapped, bytes, size < buffer.size ? size : buffer.size);
  // Makes the copy visible to the device where the memory is not host-coherent.
  vmaFlushAllocation(m_c.allocator, buffer.allocation, 0, VK_WHOLE_SIZE);
}

// The vertex address can be 0 because a size query does not read it. Pass the same flags here as
// to RecordBottomBuild, and at least as many triangles, or the sizes will not cover the build.
AccelSizes VulkanAccelDevice::BottomSizes(uint32_t triangles, VkBuildAccelerationStructureFlagsKHR flags) {
  return QuerySizes(m_c.device, TriangleGeometry(0, triangles), VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, flags,
                    triangles);
}

// Uses the same fast-trace flag as RecordTopBuild. The result covers builds of up to maxInstances,
// so later builds may hold fewer but not more.
AccelSizes VulkanAccelDevice::TopSizes(uint32_t maxInstances, uint64_t instanceAddress) {
  return QuerySizes(m_c.device, InstanceGeometry(instanceAddress), VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR,
                    VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR, maxInstances);
}

// The structure lives inside its own buffer, starting at offset 0, and the returned Accel carries
// both. On failure the caller gets an empty Accel, so test the handle before building into it.
Accel VulkanAccelDevice::CreateAccel(VkAccelerationStructureTypeKHR type, uint64_t size) {
  Accel accel;
  accel.buffer = m_c.CreateBuffer(
      size, VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT, false);
  VkAccelerationStructureCreateInfoKHR info{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
  info.buffer = accel.buffer.buffer;
  info.offset = 0;
  info.size = size;
  info.type = type;
  if (!accel.buffer.buffer || vkCreateAccelerationStructureKHR(m_c.device, &info, nullptr, &accel.handle) != VK_SUCCESS) {
    Log("error", "Vulkan: creating an acceleration structure (%llu bytes) failed", static_cast<unsigned long long>(size));
    m_c.DestroyBuffer(accel.buffer);
    return Accel{};
  }
  VkAccelerationStructureDeviceAddressInfoKHR where{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
  where.accelerationStructure = accel.handle;
  // Instance records refer to a bottom-level structure by this address, not by its handle.
  accel.address = vkGetAccelerationStructureDeviceAddressKHR(m_c.device, &where);
  accel.size = size;
  return accel;
}

// The handle goes before the buffer that backs it. The device must have finished with both; the
// final reset keeps a stale handle or address from being used again.
void VulkanAccelDevice::DestroyAccel(Accel& accel) {
  if (accel.handle) vkDestroyAccelerationStructureKHR(m_c.device, accel.handle, nullptr);
  m_c.DestroyBuffer(accel.buffer);
  accel = Accel{};
}

// Records all items as one command, which gives no order among them, so scratch ranges must not
// overlap between items. The list must not be empty, since Vulkan requires at least one build.
void VulkanAccelDevice::RecordBottomBuild(VkCommandBuffer cmd, const std::vector<BlasBuildItem>& items,
                                          VkBuildAccelerationStructureFlagsKHR flags) {
  std::vector<VkAccelerationStructureGeometryKHR> geometries;
  std::vector<VkAccelerationStructureBuildGeometryInfoKHR> infos;
  std::vector<VkAccelerationStructureBuildRangeInfoKHR> ranges;
  std::vector<const VkAccelerationStructureBuildRangeInfoKHR*> rangePointers;
  geometries.reserve(items.size());
  for (const BlasBuildItem& item : items) {
    geometries.push_back(TriangleGeometry(item.vertexAddress, item.triangles));
    ranges.push_back({item.triangles, 0, 0, 0});
  }
  // Pointers into geometries and ranges are taken only now that both are full; a push_back after
  // that could move the elements and leave the pointers dangling.
  for (size_t k = 0; k < items.size(); ++k) {
    VkAccelerationStructureBuildGeometryInfoKHR info{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    info.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
    info.flags = flags;
    info.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    info.dstAccelerationStructure = items[k].target;
    info.geometryCount = 1;
    info.pGeometries = &geometries[k];
    info.scratchData.deviceAddress = items[k].scratchAddress;
    infos.push_back(info);
    rangePointers.push_back(&ranges[k]);
  }
  vkCmdBuildAccelerationStructuresKHR(cmd, uint32_t(infos.size()), infos.data(), rangePointers.data());
}

// The bottom-level structures named by the instances must be built first, with RecordBarrier(cmd,
// false) in between when both are recorded together.
void VulkanAccelDevice::RecordTopBuild(VkCommandBuffer cmd, uint64_t instanceAddress, uint32_t count,
                                       VkAccelerationStructureKHR target, uint64_t scratchAddress) {
  const VkAccelerationStructureGeometryKHR geometry = InstanceGeometry(instanceAddress);
  VkAccelerationStructureBuildGeometryInfoKHR info{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
  info.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
  info.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
  info.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
  info.dstAccelerationStructure = target;
  info.geometryCount = 1;
  info.pGeometries = &geometry;
  info.scratchData.deviceAddress = scratchAddress;
  const VkAccelerationStructureBuildRangeInfoKHR range{count, 0, 0, 0};
  const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
  vkCmdBuildAccelerationStructuresKHR(cmd, 1, &info, &ranges);
}

// Waits for earlier builds to finish writing. With beforeCompute false the reader is another
// build, such as a top level over fresh bottom levels; with true it is a compute shader tracing
// against the result. Other shader stages are not covered.
void VulkanAccelDevice::RecordBarrier(VkCommandBuffer cmd, bool beforeCompute) {
  VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  b.srcStageMask = VK_PIPELINE_STAGE_2_ACCELERATION_STRUCTURE_BUILD_BIT_KHR;
  b.srcAccessMask = VK_ACCESS_2_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
  b.dstStageMask = beforeCompute ? VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT
                                 : VK_PIPELINE_STAGE_2_ACCELERATION_STRUCTURE_BUILD_BIT_KHR;
  b.dstAccessMask = VK_ACCESS_2_ACCELERATION_STRUCTURE_READ_BIT_KHR;
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cmd, &dep);
}

void VulkanAccelDevice::Immediate(const std::function<void(VkCommandBuffer)>& record) { m_c.Immediate(record); }

}  // namespace qs::vk
