// The queue rules of descriptor writes for a slot in flight.
#include "vk/DescriptorQueue.h"

#include <algorithm>

#include "vk/FrameRecords.h"

namespace qs::vk {

// Sorts out which descriptor writes must wait for their slot, and keeps the waiting ones in order
// of arrival.
bool MustQueueWrite(bool descriptorIndexing, uint32_t binding, bool slotMayBeInUse) {
  if (descriptorIndexing || !slotMayBeInUse) return false;
  return binding == kBindTextures || binding == kBindDdgiIrradiance || binding == kBindDdgiDistance ||
         binding == kBindDdgiOffsets;
}

void QueueWrite(std::vector<QueuedWrite>& queue, const QueuedWrite& write) {
  // Texture elements from kBuiltInTextures up skip the search, so their repeats stay queued and
  // must be applied in order.
  bool replaces = write.binding != kBindTextures || write.element < kBuiltInTextures;
  if (replaces) {
    std::erase_if(queue, [&](const QueuedWrite& earlier) {
      return earlier.binding == write.binding && earlier.element == write.element;
    });
  }
  queue.push_back(write);
}

}  // namespace qs::vk
