// One font file being tried for the characters the string tables need: its bytes (shared with the
// atlas once it contributes) and its first face parsed for glyph look-ups.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct stbtt_fontinfo;

namespace qs {

class FontFile {
 public:
  std::string path;  // UTF-8
  std::shared_ptr<std::vector<uint8_t>> bytes;
  std::shared_ptr<stbtt_fontinfo> info;  // the first face's tables
  bool loaded = false;

  // Reads the file and parses its first face; false when it can't be read, its table directory is
  // unsound (see FontTableCheck.h) or the face doesn't parse.
  bool Load(const std::string& fontPath);
  // True when the loaded face maps the code point to one of its glyphs (false when not loaded).
  bool HasGlyph(uint32_t codepoint) const;
};

}  // namespace qs
