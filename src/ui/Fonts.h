// The UI's fonts: the two built-in fonts (UI text and titles), and the font files found for the
// characters the string tables need beyond them, merged into every UI font of the atlas.
//
//   qs::UiFonts fonts = qs::BuildUiFonts(localisation);  // after the UI context exists
//   // the renderer's UI back end then makes the font texture from the atlas
//
// Font search order: the localisation's font folders (each folder's *.ttf/*.otf/*.ttc sorted
// byte-wise, extensions in any case), then the system list. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ui/FallbackFont.h"

struct ImFont;

namespace qs {

class Localisation;

// The atlas's fonts after a build: the default UI font (18 px), the large one (26 px) and the
// title font (56 px).
struct UiFonts {
  ImFont* normal = nullptr;
  ImFont* large = nullptr;
  ImFont* title = nullptr;
};

// The glyph ranges of the built-in fonts (pairs of code points, inclusive, ending with 0).
const uint16_t* BuiltInGlyphRanges();
// The built-in UI font's bytes (DejaVu Sans).
std::span<const uint8_t> BuiltInUiFont();
// The built-in title font's bytes (DejaVu Sans Bold).
std::span<const uint8_t> BuiltInTitleFont();

// The system's font files tried after the game's own, in order (Noto Sans CJK, Noto Sans Arabic,
// Hebrew, Devanagari and Thai, DejaVu Sans, Noto Sans Symbols 2); not tested for existence.
std::vector<std::string> WindowsFallbackFonts();
// Replaces that list (tests); nullopt restores the fixed one.
void ReplaceWindowsFallbackFonts(std::optional<std::vector<std::string>> paths);

// Refills the localisation's fallback-font list with the fonts that supply its needed characters
// and returns it; logs "Localisation: %zu characters from %s" per font kept and warns "Localisation:
// no font here has %zu of the characters (U+%04X first)" when some remain. Unreadable or unsound
// files are skipped silently.
std::vector<FallbackFont>& LoadFontsFor(Localisation& localisation);

// Adds a built-in font at the pixel size with the fallback fonts merged into it; returns the atlas
// font (null when the atlas refused it). The bytes must outlive the atlas.
ImFont* AddFontWithFallbacks(const void* bytes, size_t size, float pixels, const std::vector<FallbackFont>& fallbacks);

// Clears the UI font atlas, searches fonts for the localisation and adds the three UI fonts.
UiFonts BuildUiFonts(Localisation& localisation);

}  // namespace qs
