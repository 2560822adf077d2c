// The GPU compute system that simulates hair on the Vulkan device, handed to the physics world's
// soft bodies when it starts. Without it hair stays on the CPU.
//
// Not built yet: Start always answers false with its warning, so the holder never holds a system.
// Main thread only.
#pragma once

#include <memory>

namespace qs {

namespace compute {
class System;
class Queue;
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
  // Releases the queue and shuts the compute system down; harmless when never started.
  void Stop();
  // The compute system and its queue; null when not started.
  std::shared_ptr<compute::System> System() const;
  std::shared_ptr<compute::Queue> Queue() const;

  // The callbacks handed to the physics world with the system: a compute buffer's native GPU
  // buffer (null for none), and the text of the first GPU failure (null when none).
  static void* BufferHandle(const void* buffer);
  static const char* FailureText();

 private:
  std::shared_ptr<compute::System> m_system;
  std::shared_ptr<compute::Queue> m_queue;
};

}  // namespace qs
