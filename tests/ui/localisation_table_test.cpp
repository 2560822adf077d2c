// String tables, the choice of the shown language and the characters the fonts must cover.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/PlayerRunner.h"
#include "ui/Localisation.h"

namespace qs {
namespace {

// No language from the environment unless a case sets one.
void ClearSystemLanguage() {
  // The environment belongs to the whole process, so a value set by one test or table row would
  // reach the next. Unsetting a name that is not set is no error.
  for (const char* name : {"QS_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
}

TEST(Localisation, LoadsAStringTable) {
  ClearSystemLanguage();
  test::LogCapture log;
  Localisation loc;
  // The numbers 5, 3 and 7 stand where texts belong: the text "es" and the key "bad" are dropped,
  // but "it" stays a language and takes its code as its name.
  ASSERT_TRUE(loc.Load(R"({"strings": {"hello": {"fr": "Bonjour", "de": "Hallo", "es": 5}, "bad": 3},
                           "languages": {"fr": "Français", "it": 7}})",
                       "fonts"));
  // Objects are visited in key order, so "de" comes before "fr" among the text languages, after
  // the "languages" object's own entries.
  std::vector<std::pair<std::string, std::string>> languages{{"fr", "Français"}, {"it", "it"}, {"de", "de"}};
  EXPECT_EQ(loc.languages, languages);
  EXPECT_EQ(loc.default_language, "fr") << "the first language when the table names none";
  EXPECT_EQ(loc.strings.size(), 1u) << "a key without an object of texts is skipped";
  EXPECT_EQ(loc.strings["hello"].count("es"), 0u) << "a text that is no string is skipped";
  EXPECT_EQ(loc.shown_language, "fr");
  EXPECT_EQ(loc.font_folders, std::vector<std::string>{"fonts"});
  EXPECT_TRUE(log.Has("info ", "Localisation: 1 strings in 3 languages; showing fr"));
}

TEST(Localisation, RejectsWhatIsNoStringTable) {
  for (const char* text : {"", "not json", "[1, 2]", R"({"default": "en"})"}) {
    test::LogCapture log;
    Localisation loc;
    EXPECT_FALSE(loc.Load(text, "")) << text;
    EXPECT_TRUE(log.Has("warn ", "Localisation: not a string table")) << text;
    EXPECT_TRUE(loc.languages.empty());
    EXPECT_EQ(loc.shown_language, "en");
  }
}

TEST(Localisation, ChoosesTheShownLanguage) {
  // A choice the table offers wins, then the system's language, then the table's default, then its
  // first language. A region may be dropped to find a match, so "pt-BR" is served by "pt", but
  // none is added: "pt" does not find "pt-BR" and falls to "en". A table that offers no language
  // shows the choice as it is, or "en" without one.
  const struct {
    const char* table;
    const char* choice;
    const char* system;  // QS_LANGUAGE, or null for none
    const char* shown;
  } cases[] = {
      {R"({"strings": {}, "languages": {"en": "English", "pt": "Português"}})", "pt-BR", nullptr, "pt"},
      {R"({"strings": {}, "languages": {"en": "English", "pt-BR": "Português"}})", "pt", nullptr, "en"},
      {R"({"strings": {}, "languages": {"en": "English", "de": "Deutsch"}})", "", "de-AT", "de"},
      {R"({"strings": {}, "languages": {"en": "English", "de": "Deutsch"}})", "fr", "de", "de"},
      {R"({"strings": {}, "default": "de", "languages": {"en": "English", "de": "Deutsch"}})", "fr", "ja", "de"},
      {R"({"strings": {}})", "fr", nullptr, "fr"},
      {R"({"strings": {}})", "", nullptr, "en"},
  };
  for (const auto& c : cases) {
    ClearSystemLanguage();
    if (c.system) setenv("QS_LANGUAGE", c.system, 1);
    Localisation loc;
    // The choice is made before any table is there, so Load has to keep it and match it against
    // the languages it has just read.
    loc.SetLanguage(c.choice);
    ASSERT_TRUE(loc.Load(c.table, ""));
    EXPECT_EQ(loc.shown_language, c.shown) << c.table << " choice " << c.choice;
    EXPECT_EQ(loc.chosen_language, c.choice);
  }
}

TEST(Localisation, SystemLanguageFromTheLocale) {
  // In a locale value the part from the dot on is cut off and the underscore becomes a hyphen, so
  // "pt_BR.UTF-8" gives "pt-BR". An empty value gives "en", as "C" and "POSIX" do.
  const struct {
    const char* variable;
    const char* value;
    const char* language;
  } cases[] = {
      {"LANG", "pt_BR.UTF-8", "pt-BR"},
      {"LC_MESSAGES", "de_DE", "de-DE"},
      {"LANG", "C", "en"},
      {"LANG", "POSIX", "en"},
      {"LC_ALL", "", "en"},
      {"QS_LANGUAGE", "sv_SE.x", "sv_SE.x"},  // taken unchanged
  };
  for (const auto& c : cases) {
    ClearSystemLanguage();
    setenv(c.variable, c.value, 1);
    EXPECT_EQ(SystemLanguage(), c.language) << c.variable << "=" << c.value;
  }
}

TEST(Localisation, NotesCharactersTheBuiltInFontLacks) {
  ClearSystemLanguage();
  Localisation loc;
  ASSERT_TRUE(loc.Load(R"({"strings": {"a": {"de": "Grüße €", "ru": "Привет"}}})", ""));
  EXPECT_TRUE(loc.needed_characters.empty()) << "Latin-1, Latin Extended-A, Cyrillic and the euro sign are built in";
  EXPECT_FALSE(loc.fonts_out_of_date);

  // Loaded into the same object; U+65E5 and U+672C are the first characters here that the built-in
  // font lacks.
  ASSERT_TRUE(loc.Load(R"({"strings": {"b": {"ja": "日本"}}})", ""));
  EXPECT_EQ(loc.needed_characters, (std::set<uint32_t>{0x65E5, 0x672C}));
  EXPECT_TRUE(loc.fonts_out_of_date);

  // The fonts are out of date when a needed character is not among the built ones; U+672C of the
  // third table already is.
  loc.built_characters = loc.needed_characters;  // the fonts were rebuilt
  ASSERT_TRUE(loc.Load(R"({"strings": {"c": {"ja": "本"}}})", ""));
  EXPECT_FALSE(loc.fonts_out_of_date) << "nothing new was needed";
}

TEST(Localisation, LoadFileThatCannotBeOpenedSaysNothing) {
  test::TempDir dir;
  test::LogCapture log;
  Localisation loc;
  // A missing file returns false as a bad table does, but without the warning.
  EXPECT_FALSE(loc.LoadFile(dir / "missing.json", ""));
  EXPECT_TRUE(log.Lines().empty());
  test::WriteText(dir / "strings.json", R"({"strings": {"k": {"en": "Key"}}})");
  EXPECT_TRUE(loc.LoadFile(dir / "strings.json", ""));
  EXPECT_EQ(loc.strings["k"]["en"], "Key");
}

TEST(Localisation, DecodeUtf8) {
  // The literal "\x80" "A\xFF" is split because a hex escape takes every hex digit that follows,
  // and A would be one. In the first row C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  const struct {
    std::string text;
    std::vector<uint32_t> code_points;
  } cases[] = {
      {"A\xC3\xA9", {0x41, 0xE9}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\x80" "A\xFF", {0x41}},  // stray bytes are skipped
      {"A\xE2\x82", {0x41}},  // a sequence cut off at the end ends the text
      {"\xC0\x80", {0x0}},  // an overlong form comes as it is
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeUtf8(c.text), c.code_points) << c.text;
}

}  // namespace
}  // namespace qs
