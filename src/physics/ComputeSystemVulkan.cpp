// Compute on the Vulkan device. One descriptor set per change of bound buffers (a hair binds its
// buffers once for all its dispatches), constants in a host-visible ring bound with a dynamic
// offset, the thread count pushed; a global barrier after each dispatch keeps the stages in order.
#include "physics/ComputeSystemVulkan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "app/core/Log.h"
#include "physics/HairSpirv.h"
#include "physics/HairStages.h"
#include "physics/VulkanComputeCalls.h"
#include "vk/Context.h"

namespace qs::compute {

namespace {

namespace calls = hair::vulkan;

constexpr uint32_t kGroupSize = 64;  // local_size_x of every stage
// The constants take the binding right after the buffer slots, which are bindings 0 to kSlotCount
// - 1.
constexpr uint32_t kConstantsBinding = hair::kSlotCount;
constexpr uint64_t kConstantsRing = 256 * 1024;  // per ring buffer; another is made when one fills up

struct DeviceBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;
  void* mapped = nullptr;
  uint64_t size = 0;  // as asked for
};

class VulkanQueue;

// What the system's objects share; outlives the system while any of them lives.
struct Shared {
  // Borrowed, not owned. The context must outlive the buffers, shaders and queues as well as the
  // system, because their destructors go through it.
  vk::Context* context = nullptr;
  VkDevice device = VK_NULL_HANDLE;
  // Decides whether Free hands the destruction to the context for later or runs it on the spot.
  bool deferFrees = true;
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  DeviceBuffer empty;  // bound to slots a dispatch leaves unbound
  uint64_t constantAlignment = 256;
  // Read-write buffers whose host copy has yet to be sent to the device, each listed once. The
  // pointers are raw, so a buffer takes itself off the list when it is destroyed. All queues share
  // the list: whichever records next does the uploads.
  std::vector<class VulkanBuffer*> pendingUploads;

  // A buffer of max(size, 4) bytes; device-local, or host-visible and mapped.
  bool Make(uint64_t size, VkBufferUsageFlags usage, bool host, DeviceBuffer& out) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Vulkan allows no buffer of 0 bytes, hence the floor of 4; out.size keeps the size that was
    // asked for.
    info.size = std::max<uint64_t>(size, 4);
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo request;
    request.requiredFlags = host ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    if (host) request.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    VmaAllocationInfo where;
    if (vmaCreateBuffer(context->allocator, &info, &request, &out.buffer, &out.allocation, &where) != VK_SUCCESS) {
      Log("error", "GPU hair: a %llu byte buffer couldn't be made", static_cast<unsigned long long>(size));
      out = DeviceBuffer{};
      return false;
    }
    out.mapped = where.pMappedData;
    out.size = size;
    return true;
  }
  // Frees once the GPU can't be using it any more while running, at once after StopDeferring.
  void Free(std::function<void()> free) {
    if (deferFrees) context->Defer(std::move(free));
    else free();
  }
  void Free(DeviceBuffer& b) {
    if (b.buffer) {
      VmaAllocator allocator = context->allocator;
      // The lambda holds copies of the handles and not the object or Shared, since both may be
      // gone by the time a deferred free runs.
      Free([allocator, buffer = b.buffer, allocation = b.allocation] { vmaDestroyBuffer(allocator, buffer, allocation); });
    }
    b = DeviceBuffer{};
  }
  // Runs when the last buffer, shader, queue or system lets go. Handles that are still null are
  // skipped, so it also cleans up after a CreateVulkanSystem that gave up half way.
  ~Shared() {
    if (!device) return;
    if (empty.buffer) vmaDestroyBuffer(context->allocator, empty.buffer, empty.allocation);
    if (layout) vkDestroyPipelineLayout(device, layout, nullptr);
    if (setLayout) vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
  }
};

// A read-write buffer is device-local memory plus a host copy that the CPU writes: Unmap puts the
// buffer on the pending list and a queue later records the copy to the device. A read-back buffer
// is a single mapped buffer that copies from the device fill. What shaders write never comes back
// into the host copy; it is fetched through a read-back.
class VulkanBuffer final : public Buffer {
 public:
  VulkanBuffer(std::shared_ptr<Shared> shared, BufferKind kind, size_t count, size_t stride)
      : Buffer(kind, count, stride), m_shared(std::move(shared)) {}
  ~VulkanBuffer() override {
    auto& pending = m_shared->pendingUploads;
    pending.erase(std::remove(pending.begin(), pending.end(), this), pending.end());
    m_shared->Free(m_device);
    m_shared->Free(m_host);
  }

  bool Init(const void* data, std::string& error) {
    const bool readBack = Kind() == BufferKind::ReadBack;
    // A read-write buffer is the source of read-backs and the destination of uploads; a read-back
    // buffer only receives copies.
    const VkBufferUsageFlags usage = readBack ? VK_BUFFER_USAGE_TRANSFER_DST_BIT
                                              : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                                    VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (!m_shared->Make(Bytes(), usage, readBack, m_device)) {
      error = "no device memory for a buffer of " + std::to_string(Bytes()) + " bytes";
      return false;
    }
    if (readBack) {
      if (!m_device.mapped) {
        error = "a read-back buffer isn't mapped";
        return false;
      }
      std::memset(m_device.mapped, 0, std::max<size_t>(Bytes(), 4));
      return true;
    }
    // The contents go up with the first work recorded after this.
    void* host = Map();
    if (!host) {
      error = "no host memory for a buffer of " + std::to_string(Bytes()) + " bytes";
      return false;
    }
    if (data) std::memcpy(host, data, Bytes());
    else std::memset(host, 0, std::max<size_t>(Bytes(), 4));
    Unmap();
    return true;
  }

  // A read-back buffer's memory; a read-write buffer's host copy, which Unmap sends to the device.
  void* Map() override {
    if (Kind() == BufferKind::ReadBack) {
      // Device writes may not show in cached host memory until it is invalidated. The contents are
      // settled only once the queue's Wait has seen the read-back finish.
      vmaInvalidateAllocation(m_shared->context->allocator, m_device.allocation, 0, VK_WHOLE_SIZE);
      return m_device.mapped;
    }
    // Init makes the host copy of a read-write buffer, so later calls return the same memory,
    // holding what the CPU last wrote there.
    if (!m_host.buffer && !m_shared->Make(Bytes(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, m_host)) return nullptr;
    return m_host.mapped;
  }
  void Unmap() override {
    if (Kind() == BufferKind::ReadBack) return;
    if (!m_host.buffer) return;
    // The memory was asked to be host-visible but not coherent, so the CPU's writes have to be
    // flushed before the device reads them.
    vmaFlushAllocation(m_shared->context->allocator, m_host.allocation, 0, VK_WHOLE_SIZE);
    auto& pending = m_shared->pendingUploads;
    // Several Unmaps before the next recorded work lead to one copy. That copy spans the whole
    // buffer, so changing a single element through Map also puts the host's older values back over
    // whatever shaders wrote to the other elements.
    if (std::find(pending.begin(), pending.end(), this) == pending.end()) pending.push_back(this);
  }

  VkBuffer Device() const { return m_device.buffer; }
  const DeviceBuffer& Host() const { return m_host; }

 protected:
  std::shared_ptr<Buffer> MakeReadBackTwin() override {
    auto twin = std::make_shared<VulkanBuffer>(m_shared, BufferKind::ReadBack, Count(), Stride());
    std::string error;
    // A twin that can't be made comes back as null. ReadBackTwin stores that null but tests for
    // it, so its next call tries again.
    return twin->Init(nullptr, error) ? twin : nullptr;
  }

 private:
  std::shared_ptr<Shared> m_shared;
  DeviceBuffer m_device, m_host;
};

class VulkanShader final : public Shader {
 public:
  VulkanShader(std::shared_ptr<Shared> shared, std::string name, VkPipeline pipeline)
      : Shader(std::move(name)), m_shared(std::move(shared)), m_pipeline(pipeline) {}
  ~VulkanShader() override {
    VkDevice device = m_shared->device;
    // Freed through Shared because submitted work may still run this pipeline: the queue's m_alive
    // list holds buffers only, not shaders.
    m_shared->Free([device, pipeline = m_pipeline] { vkDestroyPipeline(device, pipeline, nullptr); });
  }
  VkPipeline Pipeline() const { return m_pipeline; }

 private:
  std::shared_ptr<Shared> m_shared;
  VkPipeline m_pipeline;
};

// A global memory barrier covers all buffers at once, so the queue needn't track which command
// wrote which buffer.
void GlobalBarrier(VkCommandBuffer cmd, VkPipelineStageFlags src, VkAccessFlags srcAccess, VkPipelineStageFlags dst,
                   VkAccessFlags dstAccess) {
  VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = srcAccess;
  barrier.dstAccessMask = dstAccess;
  vkCmdPipelineBarrier(cmd, src, dst, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

constexpr VkAccessFlags kShaderAccess = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
constexpr VkAccessFlags kTransferAccess = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
constexpr VkPipelineStageFlags kWorkStages = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;

// Has one command buffer and one fence, so only one of its submissions runs at a time. Dispatch
// and ScheduleReadback start recording through Begin, Execute submits, and Wait, called from
// outside or by the next Begin, makes the command buffer free for reuse. A failure in one of the
// Vulkan steps sets m_broken, which is never cleared: from then on Begin refuses and nothing more
// is recorded.
class VulkanQueue final : public Queue {
 public:
  explicit VulkanQueue(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
  ~VulkanQueue() override {
    VkDevice device = m_shared->device;
    // The descriptor pools, fence and command pool below are destroyed at once, not deferred, so
    // the submission that uses them is waited for first.
    if (m_submitted) vkWaitForFences(device, 1, &m_fence, VK_TRUE, VulkanSystem::kFenceTimeoutNs);
    if (m_recording) vkEndCommandBuffer(m_cmd);
    for (vk::Buffer& ring : m_rings) m_shared->context->DestroyBuffer(ring);
    for (VkDescriptorPool pool : m_pools) vkDestroyDescriptorPool(device, pool, nullptr);
    if (m_fence) vkDestroyFence(device, m_fence, nullptr);
    if (m_pool) vkDestroyCommandPool(device, m_pool, nullptr);
  }

  bool Init(std::string& error) {
    VkDevice device = m_shared->device;
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets Begin reset the command buffer on its own, without resetting the whole command pool.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = m_shared->context->graphicsFamily;
    VkResult r = vkCreateCommandPool(device, &pool, nullptr, &m_pool);
    if (r == VK_SUCCESS) {
      VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
      alloc.commandPool = m_pool;
      alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
      alloc.commandBufferCount = 1;
      r = vkAllocateCommandBuffers(device, &alloc, &m_cmd);
    }
    if (r == VK_SUCCESS) {
      VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
      r = vkCreateFence(device, &fence, nullptr, &m_fence);
    }
    // A code of 0 in the error text points to the descriptor pool: r still holds VK_SUCCESS when
    // only AddPool failed.
    if (r != VK_SUCCESS || !AddPool()) {
      error = "command buffer, fence or descriptor pool failed (" + std::to_string(static_cast<int>(r)) + ")";
      return false;
    }
    return true;
  }

  void SetBuffer(uint32_t slot, const std::shared_ptr<Buffer>& buffer) override {
    // Binding the same buffer again keeps the current set, so a run of dispatches over unchanged
    // buffers shares one.
    if (slot >= m_bound.size() || m_bound[slot] == buffer) return;
    m_bound[slot] = buffer;
    // A set that recorded commands already use must not be rewritten, so a changed binding makes
    // the next Dispatch allocate a new one.
    m_set = VK_NULL_HANDLE;
  }
  void SetConstants(const void* data, size_t bytes) override {
    // The block is cleared to its full size first, so a short one leaves no bytes of the previous
    // constants behind; bytes past HairConstants are dropped.
    m_constants.assign(sizeof(hair::HairConstants), 0);
    std::memcpy(m_constants.data(), data, std::min(bytes, m_constants.size()));
    m_constantsWritten = false;
  }

  void Dispatch(const Shader& shader, uint32_t threads) override {
    // The order of these three matters. Begin forgets the set and the written constants when it
    // starts a new recording, and WriteConstants may move to another ring buffer and drop the set,
    // so WriteSet has to come last.
    if (!Begin()) return;
    if (!m_constantsWritten && !WriteConstants()) return;
    if (!m_set && !WriteSet()) return;
    VkCommandBuffer cmd = m_cmd;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, static_cast<const VulkanShader&>(shader).Pipeline());
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_shared->layout, 0, 1, &m_set, 1, &m_constantOffset);
    vkCmdPushConstants(cmd, m_shared->layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &threads);
    // Rounded up to whole groups: 100 threads give (100 + 63) / 64 = 2 groups, which are 128
    // invocations, so the exact count is pushed as well. With 0 threads no dispatch is recorded,
    // only the barrier.
    if (threads > 0) vkCmdDispatch(cmd, (threads + kGroupSize - 1) / kGroupSize, 1, 1);
    GlobalBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, kWorkStages,
                  kShaderAccess | kTransferAccess);
  }

  void ScheduleReadback(const std::shared_ptr<Buffer>& dst, const std::shared_ptr<Buffer>& src) override {
    if (!dst || !src || !Begin()) return;
    const VkDeviceSize bytes = std::min(dst->Bytes(), src->Bytes());
    // Held until Wait sees the fence signalled, so the caller may let go of either buffer while
    // the copy is still to run.
    m_alive.push_back(dst);
    m_alive.push_back(src);
    // Vulkan allows no copy region of 0 bytes.
    if (bytes == 0) return;
    VkBufferCopy region{0, 0, bytes};
    vkCmdCopyBuffer(m_cmd, static_cast<VulkanBuffer&>(*src).Device(), static_cast<VulkanBuffer&>(*dst).Device(), 1,
                    &region);
    // The host stage is among the destinations so that the CPU can read dst after the fence, and
    // the work stages so that later commands can use the copied data.
    GlobalBarrier(m_cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_HOST_BIT | kWorkStages, VK_ACCESS_HOST_READ_BIT | kShaderAccess | kTransferAccess);
  }

  void Execute() override {
    if (!m_recording) return;
    // Cleared before the calls that can fail, so the destructor won't end the same command buffer
    // a second time.
    m_recording = false;
    // Whatever reads the results later on this queue (the renderer's ribbons) sees them.
    GlobalBarrier(m_cmd, kWorkStages, VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                  VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_HOST_READ_BIT);
    if (calls::Check("vkEndCommandBuffer", vkEndCommandBuffer(m_cmd)) != VK_SUCCESS) {
      m_broken = true;
      return;
    }
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &m_cmd;
    if (calls::Check("vkQueueSubmit", vkQueueSubmit(m_shared->context->graphicsQueue, 1, &submit, m_fence)) !=
        VK_SUCCESS) {
      m_broken = true;
      return;
    }
    m_submitted = true;
    ++m_submissions;
  }

  // Waits only for a fence that was submitted, and not for ever: a time-out is the run's failure.
  void Wait() override {
    if (!m_submitted) return;
    const VkResult r = vkWaitForFences(m_shared->device, 1, &m_fence, VK_TRUE, VulkanSystem::kFenceTimeoutNs);
    if (r == VK_TIMEOUT) {
      calls::Fail("vkWaitForFences", r);
      m_broken = true;  // the command buffer may still run: it is never begun again
      // m_submitted and m_alive are left as they are: the buffers stay held while the GPU may use
      // them, and the destructor waits on the fence once more.
      return;
    }
    if (calls::Check("vkWaitForFences", r) != VK_SUCCESS) {
      m_broken = true;
      return;
    }
    m_submitted = false;
    m_alive.clear();
  }

 private:
  bool AddPool() {
    // Room for kPoolSets complete sets. Each set fills all its bindings, used or not, so it takes
    // kSlotCount storage buffers and one constant block.
    VkDescriptorPoolSize sizes[2] = {
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, calls::kPoolSets * hair::kSlotCount},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, calls::kPoolSets},
    };
    VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    info.maxSets = calls::kPoolSets;
    info.poolSizeCount = 2;
    info.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (calls::Check("vkCreateDescriptorPool", vkCreateDescriptorPool(m_shared->device, &info, nullptr, &pool)) !=
        VK_SUCCESS)
      return false;
    m_pools.push_back(pool);
    return true;
  }

  // Starts recording: a command buffer whose last submission still runs is waited for first.
  bool Begin() {
    if (m_broken) return false;
    if (m_recording) {
      FlushUploads();
      return true;
    }
    VkDevice device = m_shared->device;
    if (m_submitted) {
      if (vkGetFenceStatus(device, m_fence) == VK_NOT_READY) calls::NoteBegunWhileRunning();
      Wait();
      if (m_broken) return false;
    }
    // Reached only when no submission of this queue is running: neither a fence in use nor the
    // descriptor sets of a running command buffer may be reset.
    if (calls::Check("vkResetFences", vkResetFences(device, 1, &m_fence)) != VK_SUCCESS) return Break();
    calls::NoteDescriptorPoolReset();
    for (VkDescriptorPool pool : m_pools)
      if (calls::Check("vkResetDescriptorPool", vkResetDescriptorPool(device, pool, 0)) != VK_SUCCESS) return Break();
    // Resetting the pools freed their sets, and the ring buffers are about to be filled from the
    // start again. So the set and the constants must be written anew even if the caller changed
    // neither. The pools and ring buffers themselves are kept for reuse.
    m_poolIndex = 0;
    m_set = VK_NULL_HANDLE;
    m_constantsWritten = false;
    m_ring = 0;
    m_ringOffset = 0;
    vkResetCommandBuffer(m_cmd, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (calls::Check("vkBeginCommandBuffer", vkBeginCommandBuffer(m_cmd, &begin)) != VK_SUCCESS) return Break();
    m_recording = true;
    // The renderer's earlier work on this queue (its ribbons read the points) ends before ours writes.
    GlobalBarrier(m_cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, kWorkStages, 0);
    FlushUploads();
    return true;
  }
  bool Break() {
    m_broken = true;
    return false;
  }

  // Host copies changed since the last work go up before the work recorded next.
  void FlushUploads() {
    auto& pending = m_shared->pendingUploads;
    if (pending.empty()) return;
    // This barrier keeps the copies from overwriting buffers that earlier work still uses; the one
    // after the loop lets later work see the new contents.
    GlobalBarrier(m_cmd, kWorkStages, kShaderAccess | kTransferAccess, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT);
    for (VulkanBuffer* b : pending) {
      // Such a buffer has 4 bytes of memory behind it but no contents to send.
      if (b->Bytes() == 0) continue;
      VkBufferCopy region{0, 0, b->Bytes()};
      vkCmdCopyBuffer(m_cmd, b->Host().buffer, b->Device(), 1, &region);
    }
    pending.clear();
    GlobalBarrier(m_cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, kWorkStages,
                  kShaderAccess | kTransferAccess);
  }

  bool WriteConstants() {
    // A dynamic offset must be a multiple of the device's alignment, so each block takes up its
    // size rounded up to that. With an alignment of 256, a 300-byte block would take (300 + 255) /
    // 256 * 256 = 512 bytes.
    const uint64_t step = (sizeof(hair::HairConstants) + m_shared->constantAlignment - 1) /
                          m_shared->constantAlignment * m_shared->constantAlignment;
    if (m_ringOffset + step > kConstantsRing) {
      // The blocks already in the full ring buffer are still to be read by recorded dispatches, so
      // it is left alone and the next one is used. m_ring moves by one at a time and so never
      // passes m_rings.size(), the point where a new buffer is made.
      ++m_ring;
      m_ringOffset = 0;
    }
    if (m_ring == m_rings.size()) {
      vk::Buffer ring = m_shared->context->CreateBuffer(kConstantsRing, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true);
      if (!ring.buffer || !ring.mapped) return Break();
      m_rings.push_back(ring);
      m_set = VK_NULL_HANDLE;
    }
    if (m_ringOffset == 0) m_set = VK_NULL_HANDLE;  // the set names one ring buffer
    std::memcpy(static_cast<uint8_t*>(m_rings[m_ring].mapped) + m_ringOffset, m_constants.data(), m_constants.size());
    vmaFlushAllocation(m_shared->context->allocator, m_rings[m_ring].allocation, m_ringOffset, step);
    m_constantOffset = static_cast<uint32_t>(m_ringOffset);
    m_ringOffset += step;
    m_constantsWritten = true;
    return true;
  }

  // Needs WriteConstants to have run in this recording, because the set names the current ring
  // buffer.
  bool WriteSet() {
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &m_shared->setLayout;
    for (;;) {
      alloc.descriptorPool = m_pools[m_poolIndex];
      const VkResult r = vkAllocateDescriptorSets(m_shared->device, &alloc, &m_set);
      if (r == VK_SUCCESS) break;
      // A full pool is no failure: the next one (made when needed) takes the sets.
      if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) {
        calls::Check("vkAllocateDescriptorSets", r);
        return Break();
      }
      // A pool that ran out gets its room back only when Begin resets it, so the index just moves
      // forward during a recording.
      if (++m_poolIndex == m_pools.size() && !AddPool()) return Break();
    }
    calls::CountDescriptorSets(1);
    std::array<VkDescriptorBufferInfo, hair::kSlotCount + 1> infos{};
    std::array<VkWriteDescriptorSet, hair::kSlotCount + 1> writes{};
    for (uint32_t s = 0; s <= hair::kSlotCount; ++s) {
      VkWriteDescriptorSet& w = writes[s];
      w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      w.dstSet = m_set;
      w.dstBinding = s;
      w.descriptorCount = 1;
      w.pBufferInfo = &infos[s];
      if (s == kConstantsBinding) {
        w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        // The range is a single block at offset 0. The dynamic offset given when the set is bound
        // moves it to the current block, so new constants in the same ring buffer need no new set.
        infos[s] = {m_rings[m_ring].buffer, 0, sizeof(hair::HairConstants)};
        continue;
      }
      w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      const auto* bound = static_cast<const VulkanBuffer*>(m_bound[s].get());
      // Core Vulkan takes no null buffer in a descriptor, so a slot without one gets the shared
      // empty buffer.
      infos[s] = bound && bound->Device() ? VkDescriptorBufferInfo{bound->Device(), 0, VK_WHOLE_SIZE}
                                          : VkDescriptorBufferInfo{m_shared->empty.buffer, 0, VK_WHOLE_SIZE};
      // Keeps the buffer alive for the recorded work even if SetBuffer replaces it before Execute.
      if (m_bound[s]) m_alive.push_back(m_bound[s]);
    }
    vkUpdateDescriptorSets(m_shared->device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    return true;
  }

  std::shared_ptr<Shared> m_shared;
  VkCommandPool m_pool = VK_NULL_HANDLE;
  VkCommandBuffer m_cmd = VK_NULL_HANDLE;
  VkFence m_fence = VK_NULL_HANDLE;
  bool m_recording = false, m_submitted = false, m_broken = false;
  std::vector<VkDescriptorPool> m_pools;
  size_t m_poolIndex = 0;
  // Null means that the next Dispatch has to allocate and write a set.
  VkDescriptorSet m_set = VK_NULL_HANDLE;
  std::array<std::shared_ptr<Buffer>, hair::kSlotCount> m_bound;
  std::vector<uint8_t> m_constants = std::vector<uint8_t>(sizeof(hair::HairConstants), 0);
  bool m_constantsWritten = false;
  std::vector<vk::Buffer> m_rings;
  // m_ring is the index of the ring buffer in use and m_ringOffset its first free byte;
  // m_constantOffset is where the latest block starts, which Dispatch passes when it binds the
  // set.
  size_t m_ring = 0;
  uint64_t m_ringOffset = 0;
  uint32_t m_constantOffset = 0;
  std::vector<std::shared_ptr<Buffer>> m_alive;  // what the recorded or running work uses
};

class VulkanSystemImpl final : public VulkanSystem {
 public:
  explicit VulkanSystemImpl(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

  std::shared_ptr<Buffer> CreateBuffer(BufferKind kind, size_t count, size_t stride, const void* data,
                                       std::string& error) override {
    auto buffer = std::make_shared<VulkanBuffer>(m_shared, kind, count, stride);
    if (!buffer->Init(data, error)) return nullptr;
    return buffer;
  }

  std::shared_ptr<Shader> CreateShader(const std::string& name, std::string& error) override {
    std::vector<uint32_t> words;
    if (!hair::LoadEmbeddedSpirv(name + ".spv", words, error)) return nullptr;
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize counts bytes, while the SPIR-V is held as 4-byte words.
    info.codeSize = words.size() * 4;
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    VkResult r = vkCreateShaderModule(m_shared->device, &info, nullptr, &module);
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (r == VK_SUCCESS) {
      VkComputePipelineCreateInfo create{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
      create.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
      create.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
      create.stage.module = module;
      create.stage.pName = "main";
      create.layout = m_shared->layout;
      r = vkCreateComputePipelines(m_shared->device, m_shared->context->pipelineCache, 1, &create, nullptr, &pipeline);
      // A pipeline doesn't need its module once creation has returned, so the module goes whether
      // or not that worked.
      vkDestroyShaderModule(m_shared->device, module, nullptr);
    }
    if (r != VK_SUCCESS) {
      error = "the stage " + name + " can't be made (" + std::to_string(static_cast<int>(r)) + ")";
      return nullptr;
    }
    return std::make_shared<VulkanShader>(m_shared, name, pipeline);
  }

  std::shared_ptr<Queue> CreateQueue(std::string& error) override {
    auto queue = std::make_shared<VulkanQueue>(m_shared);
    if (!queue->Init(error)) return nullptr;
    return queue;
  }

  // From here on, buffers and shaders are destroyed the moment they are let go, so the GPU must
  // have finished with them by then.
  void StopDeferring() override { m_shared->deferFrees = false; }

 private:
  std::shared_ptr<Shared> m_shared;
};

}  // namespace

std::shared_ptr<VulkanSystem> CreateVulkanSystem(vk::Context& context, std::string& error) {
  if (!context.device || !context.allocator || !context.graphicsQueue) {
    error = "no Vulkan device";
    return nullptr;
  }
  // All kSlotCount slots are declared as storage buffers for the compute stage, whichever of them
  // a shader uses, so the device limit has to cover them all.
  if (context.properties.limits.maxPerStageDescriptorStorageBuffers < hair::kSlotCount) {
    error = "the device binds fewer than " + std::to_string(hair::kSlotCount) + " storage buffers per stage";
    return nullptr;
  }
  auto shared = std::make_shared<Shared>();
  shared->context = &context;
  shared->device = context.device;
  // The floor of 16 applies where the device would accept less, and it keeps the divisor in
  // WriteConstants from being 0.
  shared->constantAlignment = std::max<uint64_t>(context.properties.limits.minUniformBufferOffsetAlignment, 16);

  // One layout serves all the stages: the storage buffers first, then the constants as the last
  // binding. That is why a set can stay in use from one pipeline to the next.
  std::array<VkDescriptorSetLayoutBinding, hair::kSlotCount + 1> bindings{};
  for (uint32_t s = 0; s <= hair::kSlotCount; ++s) {
    bindings[s].binding = s;
    bindings[s].descriptorType =
        s == kConstantsBinding ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    bindings[s].descriptorCount = 1;
    bindings[s].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  setInfo.bindingCount = static_cast<uint32_t>(bindings.size());
  setInfo.pBindings = bindings.data();
  VkResult r = vkCreateDescriptorSetLayout(context.device, &setInfo, nullptr, &shared->setLayout);
  if (r == VK_SUCCESS) {
    // The 4 bytes are the uint32_t thread count that Dispatch pushes; the two sizes must stay
    // equal.
    VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
    VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &shared->setLayout;
    layoutInfo.pushConstantRangeCount = 1;
    layoutInfo.pPushConstantRanges = &push;
    r = vkCreatePipelineLayout(context.device, &layoutInfo, nullptr, &shared->layout);
  }
  if (r != VK_SUCCESS) {
    error = "no pipeline layout (" + std::to_string(static_cast<int>(r)) + ")";
    return nullptr;
  }
  if (!shared->Make(1024, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false, shared->empty)) {
    error = "no memory for the empty buffer";
    return nullptr;
  }
  return std::make_shared<VulkanSystemImpl>(std::move(shared));
}

// Gives the device buffer behind the interface, or a null handle when the pointer is null or the
// buffer belongs to another back end, which is what the dynamic_cast tests. The handle stays owned
// by the buffer, so the caller must keep that alive while using it.
VkBuffer VulkanBufferHandle(const Buffer* buffer) {
  const auto* vulkan = dynamic_cast<const VulkanBuffer*>(buffer);
  return vulkan ? vulkan->Device() : VK_NULL_HANDLE;
}

}  // namespace qs::compute
