// The `localisation` table and the global `tr`: translated texts from the context's string tables,
// the language choice, right-to-left display order and whether the UI's font can draw a text.
// Every function reads the service at call time; without one it gives its neutral value.
#include "app/core/GameContext.h"
#include "scene/Scene.h"
#include "script/ScriptPaths.h"
#include "script/ScriptSystemImpl.h"
#include "ui/Localisation.h"
#include "ui/Rtl.h"

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qs {

namespace {

bool IsPlaceholderChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

// The text with every "{name}" whose value is not nil replaced by tostring(value); an empty name,
// a name with any other character or without its closing brace, and a nil value stay as written.
std::string FillPlaceholders(const LuaState& lua, const std::string& text, const LuaRef& values) {
  const LuaFunction tostring(lua.Globals().Get("tostring"), LuaRef());
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      out += text[i++];
      continue;
    }
    size_t end = i + 1;
    while (end < text.size() && IsPlaceholderChar(text[end])) ++end;
    if (end > i + 1 && end < text.size() && text[end] == '}') {
      const LuaRef value = values.Get(std::string_view(text).substr(i + 1, end - i - 1));
      if (!value.IsNil()) {
        LuaResult piece = tostring.Call(value);
        if (piece.ok) out += piece.First().ToString().value_or(std::string());
        i = end + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// The file a script names, inside the level's folders, and the fonts folder beside the level.
std::filesystem::path TableFile(const GameContext& c, const std::string& path, std::string& fonts) {
  const std::string folder = c.scene ? c.scene->level_folder : std::string();
  fonts = folder.empty() ? std::string() : (std::filesystem::path(folder) / "fonts").string();
  return std::filesystem::u8path(ScriptFilePath(c, "localisation.load", path));
}

// Every code point up to U+FFFF in the UI's first font without its fallback; control characters
// always pass, anything beyond the basic plane never does.
bool FontHasGlyphs(const std::string& text) {
  if (!ImGui::GetCurrentContext()) return false;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  if (!atlas || atlas->Fonts.Size == 0 || !atlas->Fonts[0]) return false;
  const ImFont* font = atlas->Fonts[0];
  for (const uint32_t code : DecodeUtf8(text)) {
    if (code < 32) continue;
    if (code > 0xFFFF || !font->FindGlyphNoFallback(static_cast<ImWchar>(code))) return false;
  }
  return true;
}

}  // namespace

void BindLocalisation(LuaState& lua, GameContext& context) {
  GameContext* c = &context;
  const LuaState* state = &lua;
  LuaRef table = lua.NewTable();
  lua.Globals().Set("localisation", table);

  lua.Globals().Set("tr", lua.Function([c, state](LuaArgs& a) {
    const std::string key = a.String(1);
    const LuaRef values = a.OptTable(2);
    const std::string* found = c->localisation ? c->localisation->Find(key) : nullptr;
    const std::string text = found ? *found : key;
    if (values.Empty()) return a.Return(text);
    return a.Return(FillPlaceholders(*state, text, values));
  }));
  table.Set("language", lua.Function([c](LuaArgs& a) {
    return a.Return(c->localisation ? c->localisation->shown_language : std::string("en"));
  }));
  table.Set("set_language", lua.Function([c](LuaArgs& a) {
    const std::string code = a.String(1);
    if (!c->localisation) return a.Return(false);
    const bool taken = c->localisation->TrySetLanguage(code);
    c->level.settings_changed = true;  // the choice is saved with the settings, taken or not
    return a.Return(taken);
  }));
  table.Set("languages", lua.Function([c](LuaArgs& a) {
    LuaRef list = a.NewTable();
    if (!c->localisation) return a.Return(list);
    long long i = 1;
    for (const auto& [code, name] : c->localisation->languages) {
      LuaRef row = a.NewTable();
      row.Set("code", code);
      row.Set("name", name);
      list.RawSet(i++, row);
    }
    return a.Return(list);
  }));
  table.Set("has", lua.Function([c](LuaArgs& a) {
    const std::string key = a.String(1);
    return a.Return(c->localisation != nullptr && c->localisation->Find(key) != nullptr);
  }));
  table.Set("count", lua.Function([c](LuaArgs& a) {
    return a.Return(static_cast<long long>(c->localisation ? c->localisation->strings.size() : 0));
  }));
  table.Set("load", lua.Function([c](LuaArgs& a) {
    const std::string path = a.String(1);
    if (!c->localisation) return a.Return(false);
    std::string fonts;
    const std::filesystem::path file = TableFile(*c, path, fonts);
    return a.Return(c->localisation->LoadFile(file, fonts));
  }));
  table.Set("visual", lua.Function([](LuaArgs& a) {
    const std::string text = a.String(1);
    const std::optional<bool> rightToLeft = a.OptBool(2);
    return a.Return(rtl::ToVisualOrder(text, rightToLeft ? (*rightToLeft ? 1 : 0) : -1));
  }));
  table.Set("rtl", lua.Function([](LuaArgs& a) { return a.Return(rtl::IsRtlParagraph(a.String(1))); }));
  table.Set("has_glyphs", lua.Function([](LuaArgs& a) { return a.Return(FontHasGlyphs(a.String(1))); }));
  table.Set("fonts", lua.Function([c](LuaArgs& a) {
    LuaRef list = a.NewTable();
    if (!c->localisation) return a.Return(list);
    long long i = 1;
    for (const FallbackFont& font : c->localisation->fallback_fonts) list.RawSet(i++, font.path);
    return a.Return(list);
  }));
  table.Set("unfound", lua.Function([c](LuaArgs& a) {
    return a.Return(static_cast<long long>(c->localisation ? c->localisation->missing_characters.size() : 0));
  }));
}

}  // namespace qs
