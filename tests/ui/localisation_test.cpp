// String tables: languages and their names, the shown language, look-ups, and the characters
// (presentation forms included) that the fonts must cover.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/PlayerRunner.h"
#include "ui/Localisation.h"
#include "ui/Rtl.h"

namespace qs {
namespace {

using Languages = std::vector<std::pair<std::string, std::string>>;

void ClearSystemLanguage() {
  for (const char* name : {"QS_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
}

// Clears the language variables on both sides of each case: before, so that the machine's own
// locale cannot decide the shown language, and after, so that a case's setenv does not outlast it.
class LocalisationTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearSystemLanguage(); }
  void TearDown() override { ClearSystemLanguage(); }
};

TEST_F(LocalisationTest, LanguagesListAndDefault) {
  // Without a "default" that is a string, the first listed language is the default. In the third
  // row "ar" sorts before "he", yet "he" comes first because the "languages" object is read before
  // the texts.
  const struct {
    const char* what;
    const char* table;
    Languages languages;
    const char* defaultLanguage;
  } cases[] = {
      {"a name that is no string is the code itself", R"({"strings": {}, "languages": {"fr": 12, "en": "English"}})",
       {{"en", "English"}, {"fr", "fr"}}, "en"},
      {"codes are met in byte order", R"({"strings": {"k": {"es": "Hola", "de": "Hallo"}}})", {{"de", "de"}, {"es", "es"}},
       "de"},
      {"text languages come after the named ones",
       R"({"strings": {"k": {"ar": "x", "he": "y"}}, "languages": {"he": "עברית"}})",
       {{"he", "עברית"}, {"ar", "ar"}}, "he"},
      {"a default that is no string is ignored", R"({"strings": {"k": {"it": "Ciao"}}, "default": 3})", {{"it", "it"}},
       "it"},
  };
  for (const auto& c : cases) {
    Localisation loc;
    ASSERT_TRUE(loc.Load(c.table, "")) << c.what;
    EXPECT_EQ(loc.languages, c.languages) << c.what;
    EXPECT_EQ(loc.default_language, c.defaultLanguage) << c.what;
  }
}

TEST_F(LocalisationTest, LaterTablesAddAndReplaceSingleTexts) {
  test::LogCapture log;
  Localisation loc;
  ASSERT_TRUE(loc.Load(R"({"strings": {"quit": {"en": "Quit", "de": "Beenden"}}})", "a/fonts"));
  // The second table is merged text by text: it does not mention "de" of "quit", so that text is
  // kept. The first table's texts listed "de" first, and it keeps that place when it gets its
  // name.
  ASSERT_TRUE(loc.Load(R"({"strings": {"quit": {"en": "Exit"}, "play": {"en": "Play"}},
                           "languages": {"de": "Deutsch"}})",
                       "a/fonts"));
  EXPECT_EQ(loc.strings["quit"]["en"], "Exit");
  EXPECT_EQ(loc.strings["quit"]["de"], "Beenden") << "the key's other language stays";
  EXPECT_EQ(loc.languages, (Languages{{"de", "Deutsch"}, {"en", "en"}})) << "a known code only gets its name replaced";
  EXPECT_EQ(loc.font_folders, std::vector<std::string>{"a/fonts"}) << "each folder once";
  EXPECT_TRUE(log.Has("info ", "Localisation: 2 strings in 2 languages; showing en"));
}

TEST_F(LocalisationTest, ATableNestedTooDeepIsNotReadAndItsFileIsNamed) {
  test::TempDir dir;
  // The brackets are balanced, so only the depth is wrong: 600 arrays inside the outer object make
  // 601 levels, above the limit of 512.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  test::WriteText(dir / "strings.json", R"({"strings": {"quit": {"en": "Quit"}}, "notes": )" + deep + "}");
  test::LogCapture log;
  Localisation loc;
  EXPECT_FALSE(loc.LoadFile(dir / "strings.json", ""));
  EXPECT_TRUE(loc.strings.empty()) << "nothing of it is kept";
  EXPECT_TRUE(log.Has("warn ", (dir / "strings.json").string() + ": JSON nested deeper than 512 levels; ignored"));
  EXPECT_TRUE(log.Has("warn ", "Localisation: not a string table"));
}

TEST_F(LocalisationTest, FindFallsBackToTheDefaultLanguage) {
  Localisation loc;
  loc.SetLanguage("xx");
  EXPECT_EQ(loc.shown_language, "xx") << "before any table the choice is shown as it is";
  EXPECT_EQ(loc.Find("anything"), nullptr);

  ASSERT_TRUE(loc.Load(R"({"strings": {"hi": {"en": "Hi", "fr": "Salut"}, "only_fr": {"fr": "Oui"},
                                       "only_de": {"de": "Ja"}},
                           "default": "fr"})",
                       ""));
  // Shown and default language must differ here, or the fallback could not be told from a direct
  // hit: "en" is shown while "fr" is the default.
  ASSERT_TRUE(loc.TrySetLanguage("en"));
  ASSERT_NE(loc.Find("hi"), nullptr);
  EXPECT_EQ(*loc.Find("hi"), "Hi");
  ASSERT_NE(loc.Find("only_fr"), nullptr);
  EXPECT_EQ(*loc.Find("only_fr"), "Oui") << "the default language's text";
  EXPECT_EQ(loc.Find("only_de"), nullptr) << "neither the shown nor the default language has it";
  EXPECT_EQ(loc.Find("missing"), nullptr);
}

TEST_F(LocalisationTest, TrySetLanguageAcceptsOnlyOfferedLanguages) {
  Localisation loc;
  ASSERT_TRUE(loc.Load(R"({"strings": {"k": {"en": "a", "pt": "b"}}})", ""));
  // "pt-BR" is accepted because "pt" serves it; the full code stays as the choice while the shown
  // language is the table's own.
  EXPECT_TRUE(loc.TrySetLanguage("pt-BR"));
  EXPECT_EQ(loc.chosen_language, "pt-BR");
  EXPECT_EQ(loc.shown_language, "pt");
  EXPECT_FALSE(loc.TrySetLanguage("ja"));
  EXPECT_EQ(loc.chosen_language, "pt-BR") << "a refused choice changes nothing";
  EXPECT_EQ(loc.shown_language, "pt");
  EXPECT_FALSE(loc.TrySetLanguage(""));
}

TEST_F(LocalisationTest, ShownLanguageFromTheSystemAndTheDefault) {
  {
    setenv("LANG", "pt_BR.UTF-8", 1);
    Localisation loc;
    ASSERT_TRUE(loc.Load(R"({"strings": {"k": {"en": "a", "pt": "b"}}})", ""));
    EXPECT_EQ(loc.shown_language, "pt") << "the system's pt-BR is served by pt";
    // Otherwise LANG would still be set in the next block, which is about the default alone.
    ClearSystemLanguage();
  }
  {
    Localisation loc;
    ASSERT_TRUE(loc.Load(R"({"strings": {"k": {"fi": "a"}}, "default": "sv"})", ""));
    EXPECT_EQ(loc.shown_language, "sv") << "a default no table offers is shown anyway";
  }
  setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_EQ(SystemLanguage(), "C");
}

TEST_F(LocalisationTest, DecodeUtf8DropsWhatIsBroken) {
  EXPECT_TRUE(DecodeUtf8("\xE2\x82").empty()) << "a sequence cut short ends the text";
  EXPECT_EQ(DecodeUtf8("\x41\x80\x42"), (std::vector<uint32_t>{0x41, 0x42})) << "a stray byte is skipped";
  // D7 90 gives (0x17 << 6) | 0x10 = 0x05D0.
  EXPECT_EQ(DecodeUtf8("\xD7\x90\xF0\x9F\x98\x80"), (std::vector<uint32_t>{0x05D0, 0x1F600}));
}

TEST_F(LocalisationTest, NeededCharactersOfEachScript) {
  // Arabic letters bring their presentation forms: alef adds two (FE8D, FE8E) and beh, which also
  // joins to the letter after it, adds four (FE8F to FE92). Lam adds its own four and the
  // ligatures FEF5 to FEFC even when no alef is in the text. Hebrew letters add no such forms.
  const struct {
    const char* what;
    const char* text;
    std::set<uint32_t> needed;
  } cases[] = {
      {"Latin-1 and Latin Extended-A need nothing", "Ça va? Žluťoučký kůň", {}},
      {"Hebrew needs its letters", "שלום", {0x05E9, 0x05DC, 0x05D5, 0x05DD}},
      {"a lone Arabic-Indic digit is no right-to-left text", "\u0661", {0x0661}},
      {"Arabic needs its letters and every form they can take",
       "\u0628\u0627",
       {0x0627, 0x0628, 0xFE8D, 0xFE8E, 0xFE8F, 0xFE90, 0xFE91, 0xFE92}},
      {"lam brings the eight lam-alef ligatures",
       "\u0644",
       {0x0644, 0xFEDD, 0xFEDE, 0xFEDF, 0xFEE0, 0xFEF5, 0xFEF6, 0xFEF7, 0xFEF8, 0xFEF9, 0xFEFA, 0xFEFB, 0xFEFC}},
      {"characters above U+FFFF are never noted", "\xF0\x9F\x98\x80 \u2192", {0x2192}},
  };
  for (const auto& c : cases) {
    Localisation loc;
    // The text is pasted into the JSON unescaped, so a row must hold no quote or backslash. The
    // language "xx" shows that the characters decide, not the code.
    ASSERT_TRUE(loc.Load(std::string(R"({"strings": {"k": {"xx": ")") + c.text + "\"}}}", "")) << c.what;
    EXPECT_EQ(loc.needed_characters, c.needed) << c.what;
    // Nothing has been put into built_characters, so one needed character is enough to make the
    // fonts out of date.
    EXPECT_EQ(loc.fonts_out_of_date, !c.needed.empty()) << c.what;
  }
}

TEST_F(LocalisationTest, ShapedTextNeedsNothingTheTableDidNotNote) {
  // Whatever shaping draws for these strings must be among the noted characters.
  const char* texts[] = {"مرحبا بالعالم", "لا إله", "بَلَد", "שלום עולם 123"};
  for (const char* text : texts) {
    Localisation loc;
    ASSERT_TRUE(loc.Load(std::string(R"({"strings": {"k": {"ar": ")") + text + "\"}}}", ""));
    // Visual order is the text as it is drawn, with letters replaced by their joined forms; the
    // fonts must hold those forms, not just the letters in the table.
    for (uint32_t c : rtl::Utf8ToCodepoints(rtl::ToVisualOrder(text))) {
      // Characters below U+0180, such as the blanks and the digits of "123", are in the built-in
      // font and so are not noted.
      if (c < 0x0180) continue;
      EXPECT_EQ(loc.needed_characters.count(c), 1u) << text << ": U+" << std::hex << c;
    }
  }
}

}  // namespace
}  // namespace qs
