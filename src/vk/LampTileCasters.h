// Which casters a lamp shadow tile draws, ordinary and clustered, and the signature the tile
// cache compares. No Vulkan calls; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "vk/DrawLists.h"
#include "vk/LampShadows.h"
#include "vk/VirtualGeometryJobs.h"

namespace qs::vk {

struct TileCasters {
  std::vector<uint32_t> opaque;    // places in the opaque list
  std::vector<uint32_t> clustered;  // entries of the lamp tiles' virtual-geometry set
  CasterSignature signature;
};

// The shadow-casting draws inside the tile's view and not wholly behind its clip plane; a
// clustered draw counts through its lamp-set entry (lampEntry per draw, -1 none).
TileCasters GatherTileCasters(const TileView& view, const std::vector<DrawRecord>& opaque,
                              const std::vector<VgDraw>& clustered, const std::vector<int32_t>& lampEntry);

}  // namespace qs::vk
