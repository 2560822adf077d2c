// The context's side of frame pacing: its capabilities and surroundings handed to the pacing
// decisions, and the device calls those decisions make (the Vulkan latency extensions, present
// wait, or NVIDIA Streamline's Reflex).
#include <chrono>

#include "vk/Context.h"
#include "vk/FramePacing.h"
#include "vk/LatencyExtensions.h"
#include "vk/Streamline.h"

namespace qs::vk {

// Carries out the pacing decisions as real device calls. Each PaceFrame builds a short-lived
// VulkanLatencyDevice around the context and passes it to the free vk::PaceFrame, with the latency
// state and fresh capabilities and surroundings. LowLatencyActive and LatencyBackend are answered
// from those same inputs. The latency extensions' entry points are kept untyped in the context and
// cast at the call, after a null test.
class VulkanLatencyDevice final : public LatencyDevice {
 public:
  explicit VulkanLatencyDevice(Context& context) : m_ctx(context) {}

  // The VkResult travels as an int, so a timeout arrives as VK_TIMEOUT, which is positive, and a
  // missing function as a negative error.
  int WaitForPresent(uint64_t presentId, uint64_t timeoutNs) override {
    if (!vkWaitForPresentKHR) return VK_ERROR_EXTENSION_NOT_PRESENT;
    return vkWaitForPresentKHR(m_ctx.device, m_ctx.swapchain, presentId, timeoutNs);
  }
  void SetSleepMode(bool lowLatency, bool boost, uint32_t minimumIntervalUs) override {
    if (!m_ctx.m_setLatencySleepMode) return;
    latency::LatencySleepModeInfoNV info;
    info.lowLatencyMode = lowLatency ? VK_TRUE : VK_FALSE;
    info.lowLatencyBoost = boost ? VK_TRUE : VK_FALSE;
    // Microseconds between frames: 16667 holds about 60 fps, and 0 sets no limit.
    info.minimumIntervalUs = minimumIntervalUs;
    reinterpret_cast<latency::SetLatencySleepModeFn>(m_ctx.m_setLatencySleepMode)(m_ctx.device, m_ctx.swapchain,
                                                                                  &info);
  }
  // Doesn't block by itself: the driver signals reflexSemaphore with this value when the frame
  // should start, and WaitSleepSemaphore does the waiting. After false no signal is to be
  // expected.
  bool LatencySleep(uint64_t value) override {
    if (!m_ctx.m_latencySleep || !m_ctx.reflexSemaphore) return false;
    latency::LatencySleepInfoNV info;
    info.signalSemaphore = m_ctx.reflexSemaphore;
    info.value = value;
    return reinterpret_cast<latency::LatencySleepFn>(m_ctx.m_latencySleep)(m_ctx.device, m_ctx.swapchain, &info) ==
           VK_SUCCESS;
  }
  // Has no null test of its own, so call it only after LatencySleep returned true, with the same
  // value.
  void WaitSleepSemaphore(uint64_t value, uint64_t timeoutNs) override {
    VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    info.semaphoreCount = 1;
    info.pSemaphores = &m_ctx.reflexSemaphore;
    info.pValues = &value;
    vkWaitSemaphores(m_ctx.device, &info, timeoutNs);  // a late signal just lets the frame go on
  }
  void SetMarker(LatencyMarker marker, uint64_t presentId) override {
    m_ctx.LatencyMarker(NvMarker(marker), presentId);
  }
  void AntiLagUpdate(bool on, uint32_t maxFps, bool withPresentation, uint64_t frameIndex) override {
    if (!m_ctx.m_antiLagUpdate) return;
    latency::AntiLagPresentationInfoAMD presentation;
    presentation.stage = 0;  // input
    presentation.frameIndex = frameIndex;
    latency::AntiLagDataAMD data;
    // Off is 2, because 0 would leave the choice to the driver in AMD's extension.
    data.mode = on ? 1 : 2;
    data.maxFPS = maxFps;
    // Points at a local, which is enough because it is needed only during the call below.
    data.pPresentationInfo = withPresentation ? &presentation : nullptr;
    reinterpret_cast<latency::AntiLagUpdateFn>(m_ctx.m_antiLagUpdate)(m_ctx.device, &data);
  }
  // The token comes first so that the later calls belong to the new frame. The marker follows the
  // sleep, which keeps the waiting time out of the simulation time.
  void StreamlinePace(int reflexMode, float fpsLimit) override {
    Streamline& streamline = Streamline::Get();
    streamline.NewFrameToken();
    streamline.SetReflexOptions(reflexMode, fpsLimit);
    streamline.Sleep();
    streamline.Marker(0);  // simulation start
  }
  float StreamlineLatencyMs() override { return Streamline::Get().LatencyMs(); }
  // Seconds from an arbitrary start, so only differences mean something; changes to the system
  // clock don't disturb them.
  double Now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

 private:
  static uint32_t NvMarker(LatencyMarker marker) {
    switch (marker) {
      case LatencyMarker::SimulationStart: return latency::kSimulationStart;
      case LatencyMarker::SimulationEnd: return latency::kSimulationEnd;
      case LatencyMarker::RenderSubmitStart: return latency::kRenderSubmitStart;
      case LatencyMarker::RenderSubmitEnd: return latency::kRenderSubmitEnd;
      case LatencyMarker::PresentStart: return latency::kPresentStart;
      case LatencyMarker::PresentEnd: return latency::kPresentEnd;
      case LatencyMarker::InputSample: return latency::kInputSample;
    }
    // Reached only by a value outside the cases above.
    return latency::kSimulationStart;
  }

  Context& m_ctx;
};

// Read anew at each call, so a change such as frame generation going on counts from the next
// frame.
LatencyCaps Context::PacingCaps() const {
  const Streamline& streamline = Streamline::Get();
  LatencyCaps caps;
  caps.reflex = reflexExt;
  caps.antiLag = antiLag;
  caps.presentWait = presentWait;
  caps.streamline = streamline.started;
  caps.streamlineReflex = streamline.reflexAvailable;
  caps.streamlineFrameGen = streamline.frameGenerationOn;
  return caps;
}

FrameSurroundings Context::PacingSurroundings() const {
  // Filled by position: the order must match the fields of FrameSurroundings.
  return FrameSurroundings{swapchain != VK_NULL_HANDLE, activeProvider != nullptr};
}

// vk:: is needed here and below, since the plain name would find the member itself.
float Context::SetLatencyMode(int32_t mode, float fps) { return vk::SetLatencyMode(latency, mode, fps); }

bool Context::LowLatencyActive() const { return vk::LowLatencyActive(latency, PacingCaps(), PacingSurroundings()); }

const char* Context::LatencyBackend() const {
  return vk::LatencyBackend(latency, PacingCaps(), PacingSurroundings());
}

void Context::PaceFrame() {
  // Before a device exists there is nothing to pace or call.
  if (!device) return;
  VulkanLatencyDevice binding(*this);
  vk::PaceFrame(latency, PacingCaps(), PacingSurroundings(), binding);
}

}  // namespace qs::vk
