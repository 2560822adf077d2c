// String tables, the choice of the shown language, and the characters the fonts must cover.
#include "ui/Localisation.h"
#include "app/core/Files.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "app/core/Log.h"
#include "app/core/OutsideJson.h"
#include "ui/Rtl.h"

namespace qs {

namespace {

// Outside the built-in UI font's ranges (U+0020..U+017F, U+0370..U+052F, U+2010..U+205E, U+20AC)
// and at most U+FFFF.
bool NeedsExtraFont(uint32_t c) {
  // Hebrew alef, U+05D0, falls in the second range and needs another font; the euro sign, U+20AC,
  // sits in the gap between the last two and doesn't.
  return (c >= 0x0180 && c <= 0x036F) || (c >= 0x0530 && c <= 0x200F) || (c >= 0x205F && c <= 0x20AB) ||
         (c >= 0x20AD && c <= 0xFFFF);
}

// The built-in UI font's own ranges, below U+0020 included.
bool InBuiltInFont(uint32_t c) {
  // Not the exact opposite of NeedsExtraFont: above U+FFFF both answer false. Change the ranges of
  // the two together.
  return c <= 0x017F || (c >= 0x0370 && c <= 0x052F) || (c >= 0x2010 && c <= 0x205E) || c == 0x20AC;
}

// The pointer leads into the vector's own entry, so it holds only until the list changes;
// ChooseLanguage copies the code at once.
const std::string* FindLanguage(const std::vector<std::pair<std::string, std::string>>& languages,
                                const std::string& code) {
  for (const auto& [c, name] : languages) {
    if (c == code) return &c;
  }
  return nullptr;
}

}  // namespace

bool Localisation::Load(const std::string& text, const std::string& fontFolder, const std::string& origin) {
  nlohmann::json table = ParseOutsideJson(text, origin);
  // Tested before anything is stored, so a rejected text leaves the earlier tables as they were.
  // "strings" only has to be present here; its type is checked further down.
  if (!table.is_object() || !table.contains("strings")) {
    Log("warn ", "Localisation: not a string table");
    return false;
  }
  if (auto it = table.find("default"); it != table.end() && it->is_string()) {
    default_language = it->get<std::string>();
  }
  if (auto it = table.find("languages"); it != table.end() && it->is_object()) {
    for (auto& [code, value] : it->items()) {
      std::string name = value.is_string() ? value.get<std::string>() : code;
      bool known = false;
      // Tables add up: a code already listed keeps its place and takes the newer display name. A
      // name that isn't a string is replaced by the code itself.
      for (auto& entry : languages) {
        if (entry.first == code) {
          entry.second = name;
          known = true;
        }
      }
      if (!known) languages.emplace_back(code, name);
      NoteCharacters(name);
    }
  }
  if (auto it = table.find("strings"); it != table.end() && it->is_object()) {
    for (auto& [key, texts] : it->items()) {
      if (!texts.is_object()) continue;
      auto& byLanguage = strings[key];
      for (auto& [code, value] : texts.items()) {
        if (!value.is_string()) continue;
        // A later table overwrites the same key and language, while the key's other languages
        // stay.
        byLanguage[code] = value.get<std::string>();
        NoteCharacters(byLanguage[code]);
        // A language that appears only among the texts is still offered, with its code as its
        // name.
        if (!FindLanguage(languages, code)) languages.emplace_back(code, code);
      }
    }
  }
  // Has to come after both sections, which may each add languages. The JSON library walks an
  // object's keys in sorted order, so a first table with only "fr" and "de" defaults to "de".
  if (default_language.empty() && !languages.empty()) default_language = languages.front().first;
  if (!fontFolder.empty() && std::find(font_folders.begin(), font_folders.end(), fontFolder) == font_folders.end()) {
    font_folders.push_back(fontFolder);
  }
  // Compares whole sets, so a table that brings no new characters doesn't cause a font rebuild
  // when the fonts are current.
  fonts_out_of_date = needed_characters != built_characters;
  ChooseLanguage();
  Log("info ", "Localisation: %zu strings in %zu languages; showing %s", strings.size(), languages.size(),
      shown_language.c_str());
  return true;
}

bool Localisation::LoadFile(const std::filesystem::path& path, const std::string& fontFolder) {
  std::string text, why;
  if (!ReadOutsideFile(path, kTextFileLimit, text, &why)) {
    std::error_code ec;
    // A file that doesn't exist is skipped silently, but one that exists and can't be read is
    // reported. The error code keeps the existence test from throwing.
    if (std::filesystem::exists(path, ec)) Log("warn ", "Localisation: can't read %s: %s", path.c_str(), why.c_str());
    return false;
  }
  return Load(text, fontFolder, path.string());
}

const std::string* Localisation::Find(const std::string& key) const {
  auto it = strings.find(key);
  if (it == strings.end()) return nullptr;
  // The fallback works key by key, so a half-finished translation shows its own texts and takes
  // the rest from the default language. An empty text counts as found.
  for (const std::string* code : {&shown_language, &default_language}) {
    auto text = it->second.find(*code);
    if (text != it->second.end()) return &text->second;
  }
  return nullptr;
}

bool Localisation::TrySetLanguage(const std::string& code) {
  // Without a dash the second look-up simply repeats the first. The full code is what gets stored:
  // pt-BR stays chosen while pt is shown, so a later table that offers pt-BR is picked up by the
  // next Load.
  if (!FindLanguage(languages, code) && !FindLanguage(languages, code.substr(0, code.find('-')))) return false;
  SetLanguage(code);
  return true;
}

void Localisation::SetLanguage(const std::string& code) {
  chosen_language = code;
  ChooseLanguage();
}

void Localisation::ChooseLanguage() {
  // Tries the exact code, then the part before the first dash, so zh-Hant-TW falls back to zh but
  // pt never finds pt-BR. An empty candidate is refused, which is how "no choice" moves on to the
  // system's language.
  auto accept = [this](const std::string& candidate) -> bool {
    if (candidate.empty()) return false;
    if (const std::string* code = FindLanguage(languages, candidate)) {
      shown_language = *code;
      return true;
    }
    std::string base = candidate.substr(0, candidate.find('-'));
    if (const std::string* code = FindLanguage(languages, base)) {
      shown_language = *code;
      return true;
    }
    return false;
  };
  if (accept(chosen_language) || accept(SystemLanguage()) || accept(default_language)) return;
  // Reached when no table offers any candidate, for example before the first load, so that
  // shown_language is set even then.
  shown_language = !chosen_language.empty() ? chosen_language : !default_language.empty() ? default_language : "en";
}

void Localisation::NoteCharacters(const std::string& text) {
  const std::vector<uint32_t> codepoints = DecodeUtf8(text);
  for (uint32_t c : codepoints) {
    // The letters as written are noted for every text; the forms below are added to them for
    // right-to-left text only.
    if (NeedsExtraFont(c)) needed_characters.insert(c);
  }
  if (!rtl::ContainsRtl(text)) return;
  // Shaping may draw any form of a letter, and lam any of the lam-alef ligatures.
  for (uint32_t c : codepoints) {
    for (uint32_t form : rtl::PresentationForms(c)) {
      if (!InBuiltInFont(form)) needed_characters.insert(form);
    }
  }
}

std::string SystemLanguage() {
  // Returned even when set but empty; ChooseLanguage then refuses it and goes on to the default
  // language.
  if (const char* value = std::getenv("QS_LANGUAGE")) return value;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string locale = value;
    if (locale == "C" || locale == "POSIX") continue;
    // Drops the encoding and turns underscores into the dashes that ChooseLanguage splits at, so
    // de_DE.UTF-8 becomes de-DE and can match de.
    locale = locale.substr(0, locale.find('.'));
    for (char& c : locale) {
      if (c == '_') c = '-';
    }
    return locale;
  }
  return "en";
}

std::vector<uint32_t> DecodeUtf8(const std::string& text) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    int extra;
    uint32_t value;
    // The lead byte's high bits tell how many bytes follow, and its low bits start the value.
    if (b < 0x80) {
      extra = 0;
      value = b;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1;
      value = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      value = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      value = b & 0x07;
    } else {
      ++i;  // a stray continuation byte or 0xF8..0xFF
      continue;
    }
    // i + extra is the index of the sequence's last byte, so this keeps the loop below inside the
    // text: a three-byte sequence at index 5 of 7 bytes would need index 7.
    if (i + static_cast<size_t>(extra) >= text.size()) break;  // cut off at the end
    // Each following byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC, the euro sign.
    for (int k = 1; k <= extra; ++k) value = (value << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    out.push_back(value);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

}  // namespace qs
