// The UI back end's render pass, shared by the window's UI and the VR menu panel.
#pragma once

#include <volk.h>

namespace qs {

// The UI's render pass in a format: loading the picture under it, or cleared (the panel); null
// after logging when Vulkan refuses it.
VkRenderPass MakeUiRenderPass(VkDevice device, VkFormat format, bool clear);

}  // namespace qs
