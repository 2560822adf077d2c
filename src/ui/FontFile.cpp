// Reading a font file and its first face. The table directory is checked before stb_truetype
// sees a byte, since stb_truetype trusts every offset in the file.
#include "ui/FontFile.h"

#include <fstream>
#include <iterator>

#include <stb_truetype.h>

#include "ui/FontTableCheck.h"

namespace qs {

bool FontFile::Load(const std::string& fontPath) {
  path = fontPath;
  loaded = false;
  info.reset();
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes = std::make_shared<std::vector<uint8_t>>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  const int64_t offset = CheckedFontFaceOffset(bytes->data(), bytes->size(), 0);
  if (offset < 0) return false;
  auto parsed = std::make_shared<stbtt_fontinfo>();
  if (!stbtt_InitFont(parsed.get(), bytes->data(), static_cast<int>(offset))) return false;
  info = std::move(parsed);
  loaded = true;
  return true;
}

bool FontFile::HasGlyph(uint32_t codepoint) const {
  return loaded && stbtt_FindGlyphIndex(info.get(), static_cast<int>(codepoint)) != 0;
}

}  // namespace qs
