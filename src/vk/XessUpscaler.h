// Intel XeSS upscaling through libxess.so next to the engine. The library is loaded before the
// context makes its instance, because XeSS needs instance extensions, device extensions and device
// features of its own; those are merged into what the context asks for. The renderer keeps one
// XessUpscaler, made for its output size and quality. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vk/Context.h"

namespace qs::vk {

// Loads the library once per run (QS_XESS=0 stops it); later calls give the loaded flag.
bool LoadXess();
// The same load from a path, not remembered; for a library found elsewhere.
bool LoadXessFrom(const std::string& path);
// Appends the instance extensions XeSS needs that the list lacks, in the library's order.
void AddXessInstanceExtensions(std::vector<const char*>& extensions);
// Appends XeSS's device extensions (without duplicates) and links its feature structures at the
// chain's tail (moved to the new end); false when this GPU can't run it.
bool AddXessDeviceRequirements(VkInstance instance, VkPhysicalDevice device, std::vector<const char*>& extensions,
                               void**& featuresTail);
// Whether the device was made with XeSS's requirements.
void SetXessUsable(bool usable);
// Loaded and usable: XeSS is offered among the upscalers only then.
bool XessAvailable();

// The quality table: render-to-output ratio, the library's quality setting, its name.
struct XessQuality {
  float ratio;
  int32_t setting;
  const char* name;
};
// The entry whose ratio is nearest (the earlier one on a tie).
const XessQuality& XessQualityForRatio(float ratio);

class XessUpscaler {
 public:
  struct Inputs {
    const Image* color = nullptr;
    const Image* depth = nullptr;
    const Image* motionVectors = nullptr;
    const Image* output = nullptr;
    float jitterX = 0.0f, jitterY = 0.0f;
    float motionScaleX = 0.0f, motionScaleY = 0.0f;
    bool reset = false;
  };

  // Makes the context for the size and the quality nearest the ratio; cheap when nothing changed.
  bool Create(Context& context, uint32_t width, uint32_t height, float ratio);
  // Records the upscale; false when the frame got no XeSS output.
  bool Execute(VkCommandBuffer cmd, uint32_t renderWidth, uint32_t renderHeight, const Inputs& inputs);
  void Destroy();

  bool HasContext() const { return m_context != nullptr; }
  const std::string& VersionText() const { return m_version; }

 private:
  std::string m_version;
  void* m_context = nullptr;
  uint32_t m_width = 0, m_height = 0;
  int32_t m_quality = 0;
  bool m_failed = false;
  Context* m_vulkan = nullptr;
};

}  // namespace qs::vk
