// Descriptor writes waiting for a frame slot: without descriptor indexing the texture table
// (binding 31) and the probe-GI bindings (22-24) of a set the GPU may still read can't be changed,
// so such writes wait in the slot's queue until the slot is prepared again. Pure list rules; the
// renderer performs the writes. Main thread.
#pragma once

#include <cstdint>
#include <vector>

#include <volk.h>

namespace qs::vk {

struct QueuedWrite {
  uint32_t binding = 0;
  uint32_t element = 0;
  VkDescriptorType type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  VkImageLayout layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
};

// True when a write into this binding of a slot must wait: no descriptor indexing, binding 31 or
// 22-24, and the GPU may be reading the slot's sets (it isn't the slot being prepared this frame
// and a frame has bound its sets since the device was last idle).
bool MustQueueWrite(bool descriptorIndexing, uint32_t binding, bool slotMayBeInUse);

// Appends the write; first drops earlier writes to the same binding and element, except for
// texture elements above 8, whose writes are all kept so the last applied wins.
void QueueWrite(std::vector<QueuedWrite>& queue, const QueuedWrite& write);

}  // namespace qs::vk
