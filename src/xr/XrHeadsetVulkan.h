// The VR layer's part in the Vulkan context's start-up: its runtime's instance, GPU and device
// calls in the form vk::Context::Init takes them, so the context needs nothing of the VR layer.
#pragma once

#include "vk/Context.h"

namespace qs {

class Xr;

// The three calls of the runtime behind `xr`, which must outlive the context's Init.
vk::HeadsetVulkan HeadsetVulkanOf(Xr& xr);

}  // namespace qs
