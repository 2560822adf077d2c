// Reading a font file and its first face. The table directory is checked before stb_truetype
// sees a byte, since stb_truetype trusts every offset in the file.
#include "ui/FontFile.h"

#include <fstream>
#include <limits>

#include <stb_truetype.h>

#include "ui/FontTableCheck.h"

namespace qs {

bool FontFile::Load(const std::string& fontPath) {
  path = fontPath;
  loaded = false;
  info.reset();
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return false;
  // stb_truetype and the atlas count bytes in int
  const std::streamoff size = file.tellg();
  if (size < 0 || size > std::numeric_limits<int>::max()) return false;
  file.seekg(0);
  bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(size));
  if (!file.read(reinterpret_cast<char*>(bytes->data()), size)) return false;
  const int64_t offset = CheckedFontFaceOffset(bytes->data(), bytes->size(), 0);
  if (offset < 0) return false;
  auto parsed = std::make_shared<stbtt_fontinfo>();
  if (!stbtt_InitFont(parsed.get(), bytes->data(), static_cast<int>(offset))) return false;
  info = std::move(parsed);
  loaded = true;
  return true;
}

bool FontFile::HasGlyph(uint32_t codepoint) const {
  if (!loaded) return false;
  // a cmap may name glyphs the font doesn't have, whose metrics lie outside their table
  const int glyph = stbtt_FindGlyphIndex(info.get(), static_cast<int>(codepoint));
  return glyph > 0 && glyph < info->numGlyphs;
}

}  // namespace qs
