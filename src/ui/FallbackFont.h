// One font file the string tables need beside the built-in fonts: its bytes and the glyph ranges
// it supplies, kept alive for the font atlas until the fonts are built again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qs {

struct FallbackFont {
  std::string path;  // UTF-8
  std::shared_ptr<const std::vector<uint8_t>> bytes;  // shared with the FontFile it came from
  uint32_t face = 0;
  std::vector<uint16_t> ranges;  // first and last code point of every covered run, then 0
};

}  // namespace qs
