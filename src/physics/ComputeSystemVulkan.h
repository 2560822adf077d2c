// The Vulkan back end of the compute interface, on a context's device and its graphics queue (the
// renderer's own, so hair work is ordered with the frames): read-write buffers are device-local on
// the context's allocator (a host copy stands in for Map and goes up at the next recorded work),
// read-back buffers host-visible; shaders are the embedded SPIR-V hair stages; a queue records
// into one command buffer with a fence and waits for it with a time-out.
//
// Buffers and shaders freed while the system runs go through the context's deferred clean-ups;
// after StopDeferring they are freed at once. Main thread only.
#pragma once

#include <volk.h>

#include <memory>
#include <string>

#include "physics/ComputeSystem.h"

namespace qs::vk {
class Context;
}

namespace qs::compute {

class VulkanSystem : public System {
 public:
  // How long Queue::Wait waits for a submission before recording the time-out as the run's failure.
  static constexpr uint64_t kFenceTimeoutNs = 10'000'000'000ull;

  // From here on frees are immediate (the holder stops the system before the context goes).
  virtual void StopDeferring() = 0;
};

// A system on the context's device; null with error set when it can't be made.
std::shared_ptr<VulkanSystem> CreateVulkanSystem(vk::Context& context, std::string& error);

// The device buffer of a buffer made by a Vulkan system; null for any other or none.
VkBuffer VulkanBufferHandle(const Buffer* buffer);

}  // namespace qs::compute
