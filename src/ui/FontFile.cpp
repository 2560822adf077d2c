// Reading a font file and its first face. The table directory is checked before stb_truetype
// sees a byte, since stb_truetype trusts every offset in the file.
#include "ui/FontFile.h"
#include "app/core/Files.h"

#include <fstream>
#include <limits>

#include <stb_truetype.h>

#include "ui/FontTableCheck.h"

namespace qs {

bool FontFile::Load(const std::string& fontPath) {
  path = fontPath;
  loaded = false;
  info.reset();
  // stb_truetype and the atlas count bytes in int; the font limit stays well below
  static_assert(kFontFileLimit < static_cast<uint64_t>(std::numeric_limits<int>::max()));
  bytes = std::make_shared<std::vector<uint8_t>>();
  if (!ReadOutsideFile(path, kFontFileLimit, *bytes)) return false;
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
