// NVIDIA Streamline (DLSS Super Resolution, DLSS Frame Generation, Reflex) through its interposer
// libsl.interposer.so next to the engine. It is tried only on a machine with an NVIDIA GPU, only
// when the interposer's signature verifies as NVIDIA's, and never in VR; when it starts, the
// context takes its instance-level entry point from the interposer. One object for the process.
//
// Start (before Vulkan loads) -> SetupDevice -> per frame NewFrameToken, SetReflexOptions, Sleep,
// Marker, SetConstants, TagResources, EvaluateDlss, PresentedFrames -> Shutdown. Main thread only,
// except LogMessage, which Streamline may call from any thread.
#pragma once

#include <volk.h>

#include <cstdint>
#include <string>

#include "vk/MemoryAllocator.h"

namespace qs::vk {

struct Image;

namespace sl {
struct FrameToken;
}

// The DLSS mode nearest a render-to-output ratio (the earlier table entry on a tie):
// 1.0 DLAA (6), 0.6667 max quality (3), 0.58 balanced (2), 0.5 max performance (1), 0.3333 ultra performance (4).
uint32_t DlssModeForRatio(float ratio);

class Streamline {
 public:
  // The camera of one frame, as the renderer hands it over (matrices column-major).
  struct Camera {
    float view[16], projection[16], viewProjection[16], previousViewProjection[16];
    float position[3], up[3], right[3], forward[3];
    float cameraNear, cameraFar, fovY, aspectRatio;
    float jitter[2];
    float motionScale[2];
    bool reset;
  };

  static Streamline& Get();

  // The interposer's vkGetInstanceProcAddr when Streamline started, else null (load Vulkan the
  // ordinary way). QS_STREAMLINE=0 stops it.
  PFN_vkGetInstanceProcAddr Start();
  // Steps after the machine and signature checks: loads the interposer at the path, looks up its
  // entry points and initialises it.
  PFN_vkGetInstanceProcAddr StartFrom(const std::string& path);
  // True when a Vulkan device with NVIDIA's vendor id is present (through the ordinary loader).
  static bool HasNvidiaGpu();
  // Learns which features the device supports; nothing unless started.
  void SetupDevice(VkInstance instance, VkPhysicalDevice physicalDevice, VkDevice device, VmaAllocator allocator);
  void Shutdown();

  void NewFrameToken();
  // mode 0 off, 1 low latency, 2 with boost; the limit in frames per second, 0 for none.
  void SetReflexOptions(int32_t mode, float frameLimit);
  void Sleep();
  void Marker(uint32_t kind);
  float LatencyMs();
  void SetConstants(const Camera& camera);
  bool TagResources(VkCommandBuffer cmd, bool frameGenerationWanted, uint32_t renderWidth, uint32_t renderHeight,
                    uint32_t outputWidth, uint32_t outputHeight, const Image* depth, const Image* motionVectors,
                    const Image* hudless);
  bool EvaluateDlss(VkCommandBuffer cmd, uint32_t renderWidth, uint32_t renderHeight, uint32_t outputWidth,
                    uint32_t outputHeight, float ratio, const Image* color, const Image* depth,
                    const Image* motionVectors, const Image* output);
  uint32_t PresentedFrames();
  // Streamline's log callback: 2 errors, 1 warnings, other information.
  static void LogMessage(int32_t type, const char* message);

  bool dlssAvailable = false;
  bool frameGenerationAvailable = false;
  bool reflexAvailable = false;
  bool started = false;
  bool frameGenerationOn = false;
  sl::FrameToken* frameToken = nullptr;
  VmaAllocator allocator = nullptr;
  int32_t reflexModeSent = -1;
  float frameLimitSent = -1.0f;
  uint32_t dlssModeSent = 0;
  uint32_t dlssWidthSent = 0, dlssHeightSent = 0;
};

}  // namespace qs::vk
