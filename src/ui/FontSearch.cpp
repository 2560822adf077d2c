// The search for font files that supply the characters the string tables need: the game's font
// folders first, then the system list; each candidate is read only while characters remain, and
// a kept font enters the atlas only with the ranges it actually supplies.
#include <algorithm>
#include <filesystem>

#include "app/core/Log.h"
#include "ui/FontFile.h"
#include "ui/Fonts.h"
#include "ui/Localisation.h"

namespace qs {
namespace {

namespace fs = std::filesystem;

// A function-local static, so the list exists from its first use. An unset optional means the
// default list; a set but empty one means no system fonts at all.
std::optional<std::vector<std::string>>& ReplacedSystemFonts() {
  static std::optional<std::vector<std::string>> paths;
  return paths;
}

bool IsFontFileName(const fs::path& name) {
  std::string ext = name.extension().string();
  // Folds only A to Z, so "Foo.TTF" passes whatever the locale.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".ttf" || ext == ".otf" || ext == ".ttc";
}

// A folder's font files, sorted byte-wise; what was listed before a failure is kept.
std::vector<std::string> FontFilesIn(const std::string& folder) {
  std::vector<std::string> paths;
  std::error_code error;
  fs::directory_iterator it(fs::path(folder), error);
  // A folder that can't be opened gives the end iterator, so the loop doesn't run and the result
  // is empty.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (it->is_directory(error)) continue;
    if (IsFontFileName(it->path().filename())) paths.push_back((fs::path(folder) / it->path().filename()).string());
  }
  // Directory order is unspecified, and an earlier candidate claims its characters first; sorting
  // keeps the choice of font repeatable.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Needs ascending input without duplicates, or runs break up. For 0x41, 0x42, 0x43, 0x50 it gives
// 0x41, 0x43, 0x50, 0x50, 0: a lone character is both ends of its own run.
std::vector<uint16_t> RangesOf(const std::vector<uint32_t>& sorted) {
  std::vector<uint16_t> ranges;
  for (size_t i = 0; i < sorted.size();) {
    size_t end = i;
    while (end + 1 < sorted.size() && sorted[end + 1] == sorted[end] + 1) ++end;
    ranges.push_back(static_cast<uint16_t>(sorted[i]));
    ranges.push_back(static_cast<uint16_t>(sorted[end]));
    i = end + 1;
  }
  ranges.push_back(0);
  return ranges;
}

}  // namespace

std::vector<std::string> WindowsFallbackFonts() {
  if (ReplacedSystemFonts()) return *ReplacedSystemFonts();
  return {
      "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf",
      "/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf",
      "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf",
      "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/truetype/noto/NotoSansSymbols2-Regular.ttf",
  };
}

// Takes effect at the next LoadFontsFor; nullopt brings the default list back.
void ReplaceWindowsFallbackFonts(std::optional<std::vector<std::string>> paths) {
  ReplacedSystemFonts() = std::move(paths);
}

// Returns the list inside loc, not a copy. Clearing it drops this list's share of the font bytes,
// so the atlas must be cleared before the call, as BuildUiFonts does.
std::vector<FallbackFont>& LoadFontsFor(Localisation& loc) {
  loc.fallback_fonts.clear();
  loc.missing_characters.clear();
  // Recorded before the early return, so an empty set also counts as built.
  loc.built_characters = loc.needed_characters;
  loc.fonts_out_of_date = false;
  if (loc.needed_characters.empty()) return loc.fallback_fonts;

  std::vector<std::string> candidates;
  for (const std::string& folder : loc.font_folders) {
    std::vector<std::string> files = FontFilesIn(folder);
    candidates.insert(candidates.end(), files.begin(), files.end());
  }
  std::vector<std::string> system = WindowsFallbackFonts();
  candidates.insert(candidates.end(), system.begin(), system.end());

  std::vector<uint32_t> remaining(loc.needed_characters.begin(), loc.needed_characters.end());
  for (const std::string& path : candidates) {
    if (remaining.empty()) break;
    FontFile font;
    if (!font.Load(path)) continue;
    std::vector<uint32_t> covered, rest;
    // Splitting keeps the order, which RangesOf relies on. With 0x05D0 and 0x3042 remaining, a
    // font that has only the first leaves 0x3042 for later candidates.
    for (uint32_t c : remaining) (font.HasGlyph(c) ? covered : rest).push_back(c);
    if (covered.empty()) continue;
    Log("info ", "Localisation: %zu characters from %s", covered.size(), path.c_str());
    // Sharing the bytes keeps them alive after font goes out of scope. Face 0 is the one FontFile
    // parsed and HasGlyph asked.
    loc.fallback_fonts.push_back({path, font.bytes, 0, RangesOf(covered)});
    remaining = std::move(rest);
  }
  loc.missing_characters = remaining;
  if (!remaining.empty()) {
    Log("warn ", "Localisation: no font here has %zu of the characters (U+%04X first)", remaining.size(),
        static_cast<unsigned>(remaining.front()));
  }
  return loc.fallback_fonts;
}

}  // namespace qs
