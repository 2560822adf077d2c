// The FSR upscaler's context for one output size, its dispatch, and the jitter sequence.
#include "vk/FsrUpscaler.h"

#include <algorithm>
#include <cmath>

#include "app/core/Log.h"
#include "platform/Process.h"
#include "vk/FfxApi.h"
#include "vk/RepeatedFailure.h"

namespace qs::vk {

namespace {

// One gate on the failure log for every FsrUpscaler; Dispatch asks it only after a failed call.
RepeatedFailure g_dispatchFailures;

// Mirrors the digits of n in the given base behind the point: 6 in base 2 is 110, which gives
// 0.011, or 0.25 + 0.125 = 0.375. An n of 0 or less gives 0; the base must be at least 2, since
// dividing by 1 would never end the loop.
float RadicalInverse(int32_t n, int32_t base) {
  float result = 0.0f, weight = 1.0f;
  while (n > 0) {
    weight /= static_cast<float>(base);
    result += static_cast<float>(n % base) * weight;
    n /= base;
  }
  return result;
}

}  // namespace

bool FsrUpscaler::Create(Context& context, uint32_t width, uint32_t height) {
  const bool sameSize = width == m_width && height == m_height;
  if (m_context && sameSize) return true;
  if (m_failed && sameSize) return false;
  const FfxApi* api = LoadFfxApi();
  // Returns before the size and m_failed are set, so a missing library isn't remembered as a
  // failed size.
  if (!api) return false;
  if (m_context) {
    // Frames still on the GPU may use the old context's resources, so the device must go idle
    // before they are destroyed.
    if (m_vulkan && m_vulkan->device) vkDeviceWaitIdle(m_vulkan->device);
    api->ffxDestroyContext(&m_context, nullptr);
    m_context = nullptr;
  }
  m_vulkan = &context;
  // Stored before creation is tried, so that a failure is tied to this size and another size gets
  // its own attempt.
  m_width = width;
  m_height = height;

  // The vectored exception logger of Windows has no counterpart here: the crash handler's
  // backtrace already names the module a crash happened in.
  ffx::CreateUpscale create;
  create.flags = 0x61u | (platform::GetEnv("QS_FSR_DEBUG").value_or("") == "1" ? 0x80u : 0u);
  // The render limit equals the output size, so a change of render scale up to full size needs no
  // new context.
  create.maxRenderSize = {width, height};
  create.maxUpscaleSize = {width, height};
  create.message = &FfxMessage;
  ffx::BackendVulkan backend;
  backend.device = context.device;
  backend.physicalDevice = context.physicalDevice;
  backend.getDeviceProcAddr = &FfxDeviceProcAddr;
  create.header.next = &backend.header;
  ffx::Context made = nullptr;
  ffx::ReturnCode code = api->ffxCreateContext(&made, &create.header, nullptr);
  if (code != ffx::kOk || !made) {
    Log("warn ", "FSR: creating the upscaler failed (%u); TAA stays", code);
    m_failed = true;
    return false;
  }
  m_context = made;
  m_failed = false;
  uint64_t versionId = 0;
  const char* versionName = nullptr;
  ffx::QueryProviderVersion version;
  version.versionId = &versionId;
  version.versionName = &versionName;
  // The name only serves display: when the query fails, the upscaler still works and the earlier
  // name stays.
  if (api->ffxQuery(&m_context, &version.header) == ffx::kOk && versionName) m_versionName = versionName;
  Log("info ", "FSR: upscaler ready for %ux%u (%s)", width, height, m_versionName.c_str());
  return true;
}

bool FsrUpscaler::Dispatch(VkCommandBuffer cmd, uint32_t renderWidth, uint32_t renderHeight, const Inputs& in) {
  const FfxApi* api = LoadFfxApi();
  if (!api || !m_context) return false;
  ffx::DispatchUpscale desc;
  desc.commandList = cmd;
  desc.color = FfxResource(in.color, in.colorState, 0);
  desc.depth = FfxResource(in.depth, in.depthState, 0);
  desc.motionVectors = FfxResource(in.motionVectors, in.motionState, 0);
  desc.output = FfxResource(in.output, 1, VK_IMAGE_USAGE_STORAGE_BIT);
  desc.jitterOffset[0] = in.jitterX;
  desc.jitterOffset[1] = in.jitterY;
  desc.motionVectorScale[0] = in.motionScaleX;
  desc.motionVectorScale[1] = in.motionScaleY;
  desc.renderSize = {renderWidth, renderHeight};
  desc.upscaleSize = {m_width, m_height};
  // Zero or less turns sharpening off, and values above 1 are capped: 1.4 is sent as 1.0.
  desc.enableSharpening = in.sharpness > 0.0f;
  desc.sharpness = std::min(in.sharpness, 1.0f);
  desc.frameTimeDelta = in.frameTimeDelta;
  desc.preExposure = 1.0f;
  desc.reset = in.reset;
  desc.cameraNear = in.cameraNear;
  desc.cameraFar = in.cameraFar;
  desc.cameraFovAngleVertical = in.fovY;
  desc.viewSpaceToMetersFactor = 1.0f;
  desc.flags = 0;
  ffx::ReturnCode code = api->ffxDispatch(&m_context, &desc.header);
  if (code == ffx::kOk) return true;
  if (g_dispatchFailures.ShouldLog()) Log("warn ", "FSR: dispatch failed (%u)", code);
  return false;
}

// Waits on the device given to Create, so that Context must still be alive here. A second call
// does nothing, and a later Create of the same size builds a new context.
void FsrUpscaler::Destroy() {
  if (!m_context) return;
  if (m_vulkan && m_vulkan->device) vkDeviceWaitIdle(m_vulkan->device);
  if (const FfxApi* api = LoadFfxApi()) api->ffxDestroyContext(&m_context, nullptr);
  m_context = nullptr;
}

void HaltonJitter(int32_t index, int32_t phaseCount, float& x, float& y) {
  // A phase count of 0 counts as 1. The remainder keeps the sign of the index, so a negative index
  // can land below 0 and takes the fixed corner.
  const int32_t i = index % std::max(phaseCount, 1);
  if (i < 0) {
    x = y = -0.5f;
    return;
  }
  // Starts at point 1, because point 0 is (0, 0) and would jitter into the corner. Phase 0 gives x
  // = 1/2 - 0.5 = 0 and y = 1/3 - 0.5, about -0.167.
  x = RadicalInverse(i + 1, 2) - 0.5f;
  y = RadicalInverse(i + 1, 3) - 0.5f;
}

uint32_t JitterPhaseCount(uint32_t renderWidth, uint32_t displayWidth) {
  // The count grows with the area ratio: 1280 to 2560 gives r = 2 and 32 phases, equal widths give
  // 8.
  const float r = static_cast<float>(displayWidth) / static_cast<float>(std::max(renderWidth, 1u));
  return static_cast<uint32_t>(std::ceil(8.0f * r * r));
}

void FfxMessage(uint32_t type, const wchar_t* message) {
  std::string text;
  // Characters outside ASCII become '?', and a null message gives an empty text.
  for (const wchar_t* c = message; c && *c; ++c) text.push_back(static_cast<uint32_t>(*c) > 127 ? '?' : static_cast<char>(*c));
  Log(type == 0 ? "warn " : "info ", "FSR: %s", text.c_str());
}

}  // namespace qs::vk
