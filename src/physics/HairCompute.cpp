// Starting and stopping the GPU hair compute on the renderer's Vulkan context.
#include "physics/HairCompute.h"

#include <string>

#include "app/core/Log.h"
#include "physics/ComputeSystemVulkan.h"
#include "physics/HairSpirv.h"
#include "physics/VulkanComputeCalls.h"

namespace qs {

HairCompute::HairCompute() = default;
HairCompute::~HairCompute() { Stop(); }

// Does nothing when already started. The members are set only once both the system and its queue
// exist, so a failed start leaves the object stopped and Start can be called again.
bool HairCompute::Start(vk::Context& context) {
  if (m_system) return true;
  std::string error;
  std::shared_ptr<compute::VulkanSystem> system = compute::CreateVulkanSystem(context, error);
  if (!system) {
    Log("warn ", "GPU hair: Vulkan compute didn't start (%s); hair stays on the CPU", error.empty() ? "?" : error.c_str());
    return false;
  }
  std::shared_ptr<compute::Queue> queue = system->CreateQueue(error);
  if (!queue) {
    Log("warn ", "GPU hair: no compute queue (%s); hair stays on the CPU", error.empty() ? "?" : error.c_str());
    // The new system is shut down here because Stop would never see it: m_system is still unset.
    system->StopDeferring();
    return false;
  }
  m_system = std::move(system);
  m_queue = std::move(queue);
  Log("info ", "GPU hair: Vulkan compute on the renderer's device (%zu shaders embedded)", hair::SpirvTable.size());
  return true;
}

// The queue goes first, then deferred frees are ended, and only then is this object's hold on the
// system dropped. A second call returns at once.
void HairCompute::Stop() {
  if (!m_system) return;
  m_queue.reset();
  m_system->StopDeferring();
  m_system.reset();
}

std::shared_ptr<compute::System> HairCompute::System() const { return m_system; }
std::shared_ptr<compute::Queue> HairCompute::Queue() const { return m_queue; }

// The pointer must have come from a compute::Buffer pointer, since the cast can't check it.
void* HairCompute::BufferHandle(const void* buffer) {
  return reinterpret_cast<void*>(compute::VulkanBufferHandle(static_cast<const compute::Buffer*>(buffer)));
}

const char* HairCompute::FailureText() { return hair::vulkan::FailureText(); }

}  // namespace qs
