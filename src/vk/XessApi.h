// The XeSS library's entry points and parameter records as this program passes them.
#pragma once

#include <volk.h>

#include <cstdint>

namespace qs::vk::xess {

using Result = int32_t;  // 0 ok, -1 unsupported GPU, -2 unsupported driver, other negatives errors
using Handle = void*;

// Filled in by the library through getVersion; XessUpscaler::Create joins the first three numbers
// into the logged version.
struct Version {
  uint16_t major = 0, minor = 0, patch = 0, reserved = 0;
};

// Passed to the library by address, so the order and width of the fields are binary layout and
// can't be rearranged. The fields the upscaler leaves alone stay zero or null.
struct InitParams {
  VkExtent2D outputResolution{};
  int32_t qualitySetting = 0;
  uint32_t initFlags = 0;
  uint32_t creationNodeMask = 0;
  uint32_t visibleNodeMask = 0;
  VkDeviceMemory tempBufferHeap = VK_NULL_HANDLE;
  uint64_t bufferHeapOffset = 0;
  VkDeviceMemory tempTextureHeap = VK_NULL_HANDLE;
  uint64_t textureHeapOffset = 0;
  VkPipelineCache pipelineCache = VK_NULL_HANDLE;
};

// With 64-bit handles this takes 8 + 8 + 20 + 4 + 4 + 4 = 48 bytes. A slot left at zero has null
// handles and stands for an image that isn't given.
struct ImageSlot {
  VkImageView imageView = VK_NULL_HANDLE;
  VkImage image = VK_NULL_HANDLE;
  VkImageSubresourceRange subresourceRange{};
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Coord {
  uint32_t x = 0, y = 0;
};

// Read by the library at fixed offsets, so members can't be moved or resized.
struct ExecuteParams {
  ImageSlot colorTexture, velocityTexture, depthTexture, exposureScaleTexture, responsivePixelMaskTexture,
      outputTexture;
  float jitterOffsetX = 0.0f, jitterOffsetY = 0.0f;
  float exposureScale = 0.0f;
  uint32_t resetHistory = 0;
  uint32_t inputWidth = 0, inputHeight = 0;
  // reserved0 holds its place so that outputColorBase keeps its offset. Zero bases start each
  // image at its first texel.
  Coord inputColorBase, inputMotionVectorBase, inputDepthBase, inputResponsiveMaskBase, reserved0, outputColorBase;
};
// Six slots of 48 bytes make 288, jitter and exposure 12, the reset flag 4, the input size 8 and
// six coordinates 48: 360 in all, with no padding between members.
static_assert(sizeof(ExecuteParams) == 360, "the library reads 360 bytes of execute parameters");

using GetVersionFn = Result (*)(Version* version);
using GetRequiredInstanceExtensionsFn = Result (*)(uint32_t* count, const char* const** names, uint32_t* minApiVersion);
using GetRequiredDeviceExtensionsFn = Result (*)(VkInstance instance, VkPhysicalDevice device, uint32_t* count,
                                                 const char* const** names);
using GetRequiredDeviceFeaturesFn = Result (*)(VkInstance instance, VkPhysicalDevice device, void** featuresChain);
using CreateContextFn = Result (*)(VkInstance instance, VkPhysicalDevice physicalDevice, VkDevice device,
                                   Handle* context);
using InitFn = Result (*)(Handle context, const InitParams* params);
using ExecuteFn = Result (*)(Handle context, VkCommandBuffer cmd, const ExecuteParams* params);
using DestroyContextFn = Result (*)(Handle context);
using SetVelocityScaleFn = Result (*)(Handle context, float x, float y);
using ForceLegacyScaleFactorsFn = Result (*)(Handle context, bool force);
using GetOptimalInputResolutionFn = Result (*)(Handle context, const VkExtent2D* output, int32_t quality,
                                               VkExtent2D* optimal, VkExtent2D* minimum, VkExtent2D* maximum);

}  // namespace qs::vk::xess
