// The UI font atlas: the built-in fonts at their three sizes, each with every fallback font merged
// in at the same size. The atlas never owns font bytes: the built-in ones are static and the
// fallback fonts' bytes live in the localisation's list until the next build.
#include <imgui.h>

#include "ui/BuiltInFonts.h"
#include "ui/Fonts.h"
#include "ui/Localisation.h"

namespace qs {
namespace {

static_assert(sizeof(ImWchar) == sizeof(uint16_t), "glyph ranges are 16-bit");

std::span<const uint8_t> BuiltIn(std::string_view name) {
  for (const BuiltInFont& font : BuiltInFontTable) {
    if (font.Name() == name) return {reinterpret_cast<const uint8_t*>(font.data), font.size};
  }
  return {};
}

}  // namespace

const uint16_t* BuiltInGlyphRanges() {
  static const uint16_t kRanges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x0370, 0x03FF, 0x0400, 0x052F,
                                     0x2010, 0x205E, 0x20AC, 0x20AC, 0};
  return kRanges;
}

std::span<const uint8_t> BuiltInUiFont() { return BuiltIn("DejaVuSans.ttf"); }
std::span<const uint8_t> BuiltInTitleFont() { return BuiltIn("DejaVuSans-Bold.ttf"); }

ImFont* AddFontWithFallbacks(const void* bytes, size_t size, float pixels, const std::vector<FallbackFont>& fallbacks) {
  if (!bytes || size == 0) return nullptr;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;
  config.OversampleH = 2;
  config.MergeMode = false;
  ImFont* font = atlas->AddFontFromMemoryTTF(const_cast<void*>(bytes), static_cast<int>(size), pixels, &config,
                                             reinterpret_cast<const ImWchar*>(BuiltInGlyphRanges()));
  for (const FallbackFont& fallback : fallbacks) {
    ImFontConfig merge;
    merge.FontDataOwnedByAtlas = false;
    merge.MergeMode = true;
    merge.PixelSnapH = true;
    merge.OversampleH = 1;
    merge.FontNo = static_cast<int>(fallback.face);
    atlas->AddFontFromMemoryTTF(const_cast<uint8_t*>(fallback.bytes->data()), static_cast<int>(fallback.bytes->size()),
                                pixels, &merge, reinterpret_cast<const ImWchar*>(fallback.ranges.data()));
  }
  return font;
}

UiFonts BuildUiFonts(Localisation& localisation) {
  ImGui::GetIO().Fonts->Clear();
  const std::vector<FallbackFont>& fallbacks = LoadFontsFor(localisation);
  const std::span<const uint8_t> ui = BuiltInUiFont();
  const std::span<const uint8_t> title = BuiltInTitleFont();
  UiFonts fonts;
  fonts.normal = AddFontWithFallbacks(ui.data(), ui.size(), 18.0f, fallbacks);
  fonts.large = AddFontWithFallbacks(ui.data(), ui.size(), 26.0f, fallbacks);
  fonts.title = AddFontWithFallbacks(title.data(), title.size(), 56.0f, fallbacks);
  return fonts;
}

}  // namespace qs
