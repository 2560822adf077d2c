// The game's translated texts: string tables (JSON) of key -> language -> text, the language shown
// (the player's choice, else the system's, else the table's default), and the characters the
// tables need beyond the built-in UI font, so the fonts can be rebuilt for them.
//
// String table: {"strings": {key: {code: text}}, "default": code, "languages": {code: name}}.
// Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ui/FallbackFont.h"

namespace qs {

class Localisation {
 public:
  std::map<std::string, std::map<std::string, std::string>> strings;  // key -> code -> text
  std::vector<std::pair<std::string, std::string>> languages;  // (code, display name), first seen first
  std::string default_language;  // empty until a table sets one
  std::string chosen_language;  // the player's or a script's choice; saved with the settings
  std::string shown_language = "en";
  std::set<uint32_t> needed_characters;  // used by the tables, missing from the built-in font
  std::set<uint32_t> built_characters;  // the needed characters when the fonts were last built
  std::vector<std::string> font_folders;  // searched for fonts, each once, first mention first
  bool fonts_out_of_date = false;  // the frame loop rebuilds the fonts when set
  std::vector<FallbackFont> fallback_fonts;  // filled by the font search (LoadFontsFor)
  std::vector<uint32_t> missing_characters;  // needed characters no font has

  // Adds a string table's texts and languages and chooses the shown language again. False, with
  // "Localisation: not a string table" and nothing changed, when the text is no such table; origin
  // names the text in the warning for JSON nested too deep.
  bool Load(const std::string& text, const std::string& fontFolder,
            const std::string& origin = "The level's string table");
  // Load with a file's whole contents; false, without a log line, when it can't be opened.
  bool LoadFile(const std::filesystem::path& path, const std::string& fontFolder);
  // The key's text in the shown language, else in the default one; null when neither has one.
  // Valid until the next load.
  const std::string* Find(const std::string& key) const;
  // Makes the code the player's choice and chooses again when a table offers it (pt serves pt-BR);
  // false, with nothing changed, when none does.
  bool TrySetLanguage(const std::string& code);
  // Makes the code the player's choice (empty: no choice) and chooses the shown language again.
  void SetLanguage(const std::string& code);
  // The first accepted of the chosen, the system's and the default language; else the chosen,
  // the default or "en".
  void ChooseLanguage();
  // Adds the text's characters that the built-in UI font lacks to the needed characters, and for
  // right-to-left text every presentation form its letters can take.
  void NoteCharacters(const std::string& text);
};

// The system's language code: QS_LANGUAGE (unchanged), else LC_ALL / LC_MESSAGES / LANG (pt_BR.UTF-8 gives
// pt-BR; "C" and "POSIX" don't count), else "en".
std::string SystemLanguage();

// The code points of a UTF-8 text; stray bytes are skipped, a sequence cut off at the end ends it.
std::vector<uint32_t> DecodeUtf8(const std::string& text);

}  // namespace qs
