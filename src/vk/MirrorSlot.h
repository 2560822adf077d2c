// What set B (the mirror pass's set) holds where it differs from set A.
#pragma once

#include <cstdint>
#include <vector>

#include "vk/Context.h"
#include "vk/FrameRecords.h"

namespace qs::vk {

// The view set B gets for a write set A gets with `view`. The mirror pass draws into the mirror's
// targets, and the mirror itself is never in its own pass, so its picture's slot holds the white
// texture (table position 0) there.
inline VkImageView SetBView(const std::vector<Image>& textures, uint32_t binding, uint32_t element, VkImageView view) {
  if (binding == kBindTextures && element == uint32_t(kTexMirror) && !textures.empty() && textures[0].view)
    return textures[0].view;
  return view;
}

}  // namespace qs::vk
