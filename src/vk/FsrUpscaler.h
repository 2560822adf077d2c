// AMD FSR upscaling through the FidelityFX library: the renderer draws at a lower size and this
// turns the frame's colour, depth and motion vectors into the full-size picture; without the
// library, or when creation fails, the renderer keeps its TAA upscaler. Also the jitter sequence
// of temporal upscaling and the library's message callback. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "vk/Context.h"

namespace qs::vk {

class FsrUpscaler {
 public:
  struct Inputs {
    const Image* color = nullptr;
    const Image* depth = nullptr;
    const Image* motionVectors = nullptr;
    const Image* output = nullptr;
    int32_t colorState = 0, depthState = 0, motionState = 0;  // state kinds as FfxResource reads them
    float jitterX = 0.0f, jitterY = 0.0f;
    float motionScaleX = 0.0f, motionScaleY = 0.0f;
    float frameTimeDelta = 0.0f;
    float cameraNear = 0.0f, cameraFar = 0.0f, fovY = 0.0f;
    bool reset = false;
    float sharpness = 0.0f;
  };

  // Makes the context for the output size; cheap when it exists. A size that failed isn't retried.
  bool Create(Context& context, uint32_t width, uint32_t height);
  // Records the upscale; false when the frame got no FSR output.
  bool Dispatch(VkCommandBuffer cmd, uint32_t renderWidth, uint32_t renderHeight, const Inputs& inputs);
  void Destroy();

  bool HasContext() const { return m_context != nullptr; }
  const std::string& VersionName() const { return m_versionName; }

 private:
  std::string m_versionName;
  void* m_context = nullptr;
  uint32_t m_width = 0, m_height = 0;
  bool m_failed = false;
  Context* m_vulkan = nullptr;
};

// The jitter of a frame in pixels: the Halton (2, 3) point of the frame's phase, minus 0.5.
void HaltonJitter(int32_t index, int32_t phaseCount, float& x, float& y);
// The number of jitter phases for a render width below a display width: ceil(8 r^2).
uint32_t JitterPhaseCount(uint32_t renderWidth, uint32_t displayWidth);
// The library's message callback: errors (type 0) as warnings, the rest as information.
void FfxMessage(uint32_t type, const wchar_t* message);

}  // namespace qs::vk
