// The GPU compute system that simulates hair on the Vulkan renderer's device and graphics queue,
// handed to the physics world's soft bodies when it starts. Without it hair stays on the CPU.
//
// Main thread only (FailureText may be read from any thread).
#pragma once

#include <memory>

namespace qs {

namespace compute {
class System;
class Queue;
class VulkanSystem;
}  // namespace compute

namespace vk {
class Context;
}

class HairCompute {
 public:
  HairCompute();
  ~HairCompute();
  HairCompute(const HairCompute&) = delete;
  HairCompute& operator=(const HairCompute&) = delete;

  // Starts the compute system on the context's device with a compute queue; false, with a warning
  // logged, when it can't (hair then stays on the CPU).
  bool Start(vk::Context& context);
  // Releases the queue and shuts the compute system down (frees are immediate from here, so call it
  // before the context goes); harmless when never started. Start again makes a fresh system.
  void Stop();
  // The compute system and its queue; null when not started.
  std::shared_ptr<compute::System> System() const;
  std::shared_ptr<compute::Queue> Queue() const;

  // The callbacks handed to the physics world with the system: a compute buffer's native GPU
  // buffer (null for none), and the text of the first GPU failure (null when none).
  static void* BufferHandle(const void* buffer);
  static const char* FailureText();

 private:
  std::shared_ptr<compute::VulkanSystem> m_system;
  std::shared_ptr<compute::Queue> m_queue;
};

}  // namespace qs
