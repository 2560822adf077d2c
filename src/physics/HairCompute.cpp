// The GPU hair holder before there is a compute system to hold.
#include "physics/HairCompute.h"

#include "app/Log.h"

namespace qs {

HairCompute::HairCompute() = default;
HairCompute::~HairCompute() { Stop(); }

bool HairCompute::Start(vk::Context& context) {
  Log("warn ", "GPU hair: the Vulkan compute system didn't start (%s); hair stays on the CPU",
      "no GPU compute system in this build");
  return false;
}

void HairCompute::Stop() {
  m_queue = nullptr;
  m_system = nullptr;
}

void* HairCompute::System() const { return m_system; }
void* HairCompute::Queue() const { return m_queue; }

void* HairCompute::BufferHandle(const void* buffer) { return nullptr; }
const char* HairCompute::FailureText() { return nullptr; }

}  // namespace qs
