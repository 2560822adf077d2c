// The GPU hair holder before there is a compute system to hold.
#include "physics/HairCompute.h"

#include "app/Log.h"
#include "physics/ComputeSystem.h"

namespace qs {

HairCompute::HairCompute() = default;
HairCompute::~HairCompute() { Stop(); }

bool HairCompute::Start(vk::Context& context) {
  Log("warn ", "GPU hair: Vulkan compute didn't start (%s); hair stays on the CPU",
      "this build has no Vulkan back end for it");
  return false;
}

void HairCompute::Stop() {
  m_queue.reset();
  m_system.reset();
}

std::shared_ptr<compute::System> HairCompute::System() const { return m_system; }
std::shared_ptr<compute::Queue> HairCompute::Queue() const { return m_queue; }

void* HairCompute::BufferHandle(const void* buffer) { return nullptr; }
const char* HairCompute::FailureText() { return nullptr; }

}  // namespace qs
