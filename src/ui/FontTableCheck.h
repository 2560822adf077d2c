// A font file's table directory checked before stb_truetype or the font atlas reads it: they do
// no range checking, and level folders bring their own fonts, so a file whose tables point past
// its end, or that lacks what a glyph look-up reads, must never reach them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qs {

// The offset of the face (0 for a single font, the collection's entry for a .ttc) when its table
// directory and the tables a glyph look-up reads lie inside the file; -1 when not.
int64_t CheckedFontFaceOffset(const uint8_t* data, size_t size, uint32_t face);

}  // namespace qs
