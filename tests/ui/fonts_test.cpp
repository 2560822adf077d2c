// Fonts: font files, the font search over the game's folders and the system list, and the atlas
// built from the built-in fonts and what the search found. Uses the Debian fonts
// (fonts-dejavu-core, fonts-noto-core).
#include <gtest/gtest.h>

#include <imgui.h>

#include <filesystem>
#include <string>
#include <vector>

#include "font_bytes.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"
#include "ui/FontFile.h"
#include "ui/FontTableCheck.h"
#include "ui/Fonts.h"
#include "ui/Localisation.h"
#include "ui/Rtl.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using namespace qs::test;

// Checks loading of single font files, the search for fallback fonts and the glyph atlas built
// from the result. A typical test replaces the system font list, makes a Localisation from a small
// JSON table, calls LoadFontsFor, and then reads the chosen fonts, the missing characters and the
// log. The replaced list outlives a test, so TearDown puts the fixed one back, and SetUp clears
// the language variables so that the machine's locale stays out. Tests of the atlas create an
// ImGui context before BuildUiFonts, because the atlas hangs off that context.
class FontsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QS_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
  }
  void TearDown() override { ReplaceWindowsFallbackFonts(std::nullopt); }

  // A localisation whose only table holds the text in one language, with the font folder.
  static Localisation WithText(const std::string& text, const std::string& folder = "") {
    Localisation loc;
    // The text is pasted into the JSON unescaped, so it must hold no quote or backslash: abc gives
    // {"strings": {"k": {"xx": "abc"}}}. EXPECT is used because a fatal ASSERT can't stand in a
    // function that returns a value.
    EXPECT_TRUE(loc.Load(R"({"strings": {"k": {"xx": ")" + text + "\"}}}", folder));
    return loc;
  }
  test::TempDir dir;
};

TEST_F(FontsTest, FontFileLoadsSoundFilesOnly) {
  FontFile font;
  ASSERT_TRUE(font.Load(kDejaVu));
  EXPECT_TRUE(font.loaded);
  EXPECT_TRUE(font.HasGlyph('A'));
  EXPECT_TRUE(font.HasGlyph(0x05D0));
  // U+FFF0 is an unassigned code point, so it stands for a character the font lacks.
  EXPECT_FALSE(font.HasGlyph(0xFFF0));

  WriteBytes(dir / "noise.ttf", RandomBytes(70000));
  std::vector<uint8_t> cut = ReadBytes(kDejaVu);
  // The table directory at the front survives the cut, while tables beyond 64 KB now lie outside
  // the file.
  cut.resize(65536);
  WriteBytes(dir / "cut.ttf", cut);
  for (const fs::path& path : {dir / "noise.ttf", dir / "cut.ttf", dir / "missing.ttf"}) {
    FontFile f;
    EXPECT_FALSE(f.Load(path.string())) << path;
    EXPECT_FALSE(f.loaded);
    EXPECT_FALSE(f.HasGlyph('A'));
  }
}

TEST_F(FontsTest, ACollectionIsServedByItsFirstFace) {
  const std::vector<uint8_t> ttc = CollectionOf(ReadBytes(kDejaVu));
  // CollectionOf puts a 16-byte header before the font, so its only face starts at byte 16.
  EXPECT_EQ(CheckedFontFaceOffset(ttc.data(), ttc.size(), 0), 16);
  EXPECT_EQ(CheckedFontFaceOffset(ttc.data(), ttc.size(), 1), -1) << "the collection has one face";
  WriteBytes(dir / "fonts" / "all.TTC", ttc);
  // An empty system list leaves the game folder as the search's only source, so the one fallback
  // found must be the collection.
  ReplaceWindowsFallbackFonts(std::vector<std::string>{});
  Localisation loc = WithText("שלום", (dir / "fonts").string());
  ASSERT_EQ(LoadFontsFor(loc).size(), 1u);
  EXPECT_EQ(loc.fallback_fonts[0].face, 0u);

  ImGui::CreateContext();
  const UiFonts fonts = BuildUiFonts(loc);
  // No renderer backend runs here to build the atlas, and glyph lookups need it built.
  ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
  EXPECT_NE(fonts.normal->FindGlyphNoFallback(0x05E9), nullptr) << "the atlas found the face inside the collection";
  ImGui::DestroyContext();
}

TEST_F(FontsTest, LatinOnlyTablesSearchNothing) {
  // A usable font is on offer, so an empty result below can't come from a lack of candidates.
  ReplaceWindowsFallbackFonts(std::vector<std::string>{kDejaVu});
  Localisation loc = WithText("Grüße aus Köln, €5");
  test::LogCapture log;
  EXPECT_TRUE(LoadFontsFor(loc).empty());
  EXPECT_FALSE(log.Contains("Localisation: ")) << "no search, no warning";
  EXPECT_FALSE(loc.fonts_out_of_date);
}

TEST_F(FontsTest, GameFoldersComeFirstInByteOrderWithAnyCaseOfExtension) {
  const fs::path fonts = dir / "fonts";
  WriteBytes(fonts / "b.otf", ReadBytes(kDejaVu));
  WriteBytes(fonts / "A.TTF", ReadBytes(kDejaVu));
  WriteBytes(fonts / "0.txt", ReadBytes(kDejaVu));  // not a font name
  WriteBytes(fonts / "sub" / "0.ttf", ReadBytes(kDejaVu));  // subfolders are not searched
  ReplaceWindowsFallbackFonts(std::vector<std::string>{kDejaVu});
  Localisation loc = WithText("שלום", fonts.string());
  EXPECT_TRUE(loc.fonts_out_of_date);

  test::LogCapture log;
  const std::vector<FallbackFont>& list = LoadFontsFor(loc);
  ASSERT_EQ(list.size(), 1u);
  // Byte order puts A (0x41) before b (0x62). A.TTF then covers all four letters, which leaves
  // nothing for b.otf to supply.
  EXPECT_EQ(list[0].path, (fonts / "A.TTF").string());
  // Pairs of first and last character, closed by a 0. The four letters give three pairs because
  // U+05DC and U+05DD are neighbours and share one.
  EXPECT_EQ(list[0].ranges, (std::vector<uint16_t>{0x05D5, 0x05D5, 0x05DC, 0x05DD, 0x05E9, 0x05E9, 0}));
  EXPECT_EQ(list[0].face, 0u);
  EXPECT_TRUE(log.Has("info ", "Localisation: 4 characters from " + (fonts / "A.TTF").string()));
  EXPECT_EQ(log.Count("Localisation: 4 characters from " + (fonts / "b.otf").string()), 0);
  EXPECT_FALSE(loc.fonts_out_of_date);
  EXPECT_EQ(loc.built_characters, loc.needed_characters);
  EXPECT_TRUE(loc.missing_characters.empty());
}

TEST_F(FontsTest, EachFontSuppliesWhatRemainsAndOneCoveringNothingIsDropped) {
  FontFile thai;
  ASSERT_TRUE(thai.Load(kNotoThai));
  ASSERT_FALSE(thai.HasGlyph(0x05D0)) << "the case needs a Thai font without Hebrew";

  ReplaceWindowsFallbackFonts(std::vector<std::string>{kNotoThai, kDejaVu, kNotoThai});
  Localisation hebrewOnly = WithText("שלום");
  ASSERT_EQ(LoadFontsFor(hebrewOnly).size(), 1u);
  EXPECT_EQ(hebrewOnly.fallback_fonts[0].path, kDejaVu) << "the Thai font covers none of it and is not added";

  ReplaceWindowsFallbackFonts(std::vector<std::string>{kDejaVu, kNotoThai, kNotoHebrew});
  Localisation loc = WithText("שלום สวัสดี");
  test::LogCapture log;
  const std::vector<FallbackFont>& list = LoadFontsFor(loc);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, kDejaVu);
  EXPECT_EQ(list[1].path, kNotoThai);
  EXPECT_TRUE(log.Has("info ", "Localisation: 4 characters from " + kDejaVu));
  // The Thai word has six code points, but one consonant occurs twice, so five distinct characters
  // are counted.
  EXPECT_TRUE(log.Has("info ", "Localisation: 5 characters from " + kNotoThai));
  EXPECT_FALSE(log.Contains(kNotoHebrew)) << "nothing remained for the last file";
  EXPECT_TRUE(loc.missing_characters.empty());
}

TEST_F(FontsTest, WhatNoFontHasIsWarnedAboutWithTheLowestFirst) {
  ReplaceWindowsFallbackFonts(std::vector<std::string>{(dir / "missing.ttf").string(), kDejaVu});
  // The compiler turns these escapes into UTF-8, so the JSON holds the characters themselves. They
  // stand in falling order to show that the missing list is sorted. Alef is the one character that
  // DejaVu supplies, which leaves three missing.
  Localisation loc = WithText("א \uFFF0 \u0F41 \u0F40");
  test::LogCapture log;
  const std::vector<FallbackFont>& list = LoadFontsFor(loc);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(log.Has("warn ", "Localisation: no font here has 3 of the characters (U+0F40 first)"));
  EXPECT_EQ(loc.missing_characters, (std::vector<uint32_t>{0x0F40, 0x0F41, 0xFFF0}));
  EXPECT_FALSE(loc.fonts_out_of_date) << "the search ran; what is missing stays missing";
}

TEST_F(FontsTest, UnsoundFilesInAGameFolderAreSkipped) {
  const fs::path fonts = dir / "fonts";
  std::vector<uint8_t> cut = ReadBytes(kDejaVu);
  cut.resize(65536);
  // In byte order A.TTF and B.ttf come before b.otf, so the search meets both unsound files before
  // the sound one.
  WriteBytes(fonts / "A.TTF", cut);
  WriteBytes(fonts / "B.ttf", RandomBytes(70000));
  WriteBytes(fonts / "b.otf", ReadBytes(kDejaVu));
  ReplaceWindowsFallbackFonts(std::vector<std::string>{});
  Localisation loc = WithText("שלום", fonts.string());
  test::LogCapture log;
  const std::vector<FallbackFont>& list = LoadFontsFor(loc);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, (fonts / "b.otf").string());
  EXPECT_EQ(log.Lines().size(), 1u) << "skipped files say nothing";
}

TEST_F(FontsTest, SystemListIsFixedAndReplaceable) {
  // Held as a copy, so the comparison at the end still has the original list after the
  // replacement.
  const std::vector<std::string> system = WindowsFallbackFonts();
  ASSERT_EQ(system.size(), 7u);
  EXPECT_NE(system[0].find("NotoSansCJK"), std::string::npos);
  EXPECT_EQ(system[5], kDejaVu);
  ReplaceWindowsFallbackFonts(std::vector<std::string>{"x.ttf"});
  EXPECT_EQ(WindowsFallbackFonts(), std::vector<std::string>{"x.ttf"});
  ReplaceWindowsFallbackFonts(std::nullopt);
  EXPECT_EQ(WindowsFallbackFonts(), system);
}

TEST_F(FontsTest, AfterARebuildEveryShapedCharacterHasAGlyph) {
  ASSERT_EQ(BuiltInUiFont().size(), fs::file_size(kDejaVu));
  ASSERT_EQ(BuiltInTitleFont().size(), fs::file_size("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"));

  const char* texts[] = {"שלום עולם 123", "مرحبا بالعالم", "לא 3 abc אבג", "لا إله إلا", "สวัสดี", "Привет, мир €"};
  Localisation loc;
  std::string table = R"({"strings": {)";
  // Each entry but the first is preceded by a comma, and every text gets its own key, k0 to k5;
  // the closing braces are added at the load.
  for (size_t i = 0; i < std::size(texts); ++i) table += (i ? "," : "") + ("\"k" + std::to_string(i) + "\": {\"xx\": \"") + texts[i] + "\"}";
  ASSERT_TRUE(loc.Load(table + "}}", ""));

  ImGui::CreateContext();
  const UiFonts fonts = BuildUiFonts(loc);
  ASSERT_NE(fonts.normal, nullptr);
  ASSERT_NE(fonts.large, nullptr);
  ASSERT_NE(fonts.title, nullptr);
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  ASSERT_TRUE(atlas->Build());
  // Fallback glyphs are merged into the three sizes, so they don't raise the number of fonts.
  EXPECT_EQ(atlas->Fonts.Size, 3);
  EXPECT_EQ(fonts.normal->FontSize, 18.0f);
  EXPECT_EQ(fonts.large->FontSize, 26.0f);
  EXPECT_EQ(fonts.title->FontSize, 56.0f);
  EXPECT_TRUE(loc.missing_characters.empty());
  for (const char* text : texts) {
    // Looks up the code points that reach the screen, not those in the table: Arabic letters
    // become joined forms and ligatures, which have code points of their own.
    for (uint32_t c : rtl::Utf8ToCodepoints(rtl::ToVisualOrder(text))) {
      for (ImFont* font : {fonts.normal, fonts.large, fonts.title}) {
        EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
            << text << ": U+" << std::hex << c << " at " << font->FontSize << " px";
      }
    }
  }
  // FindGlyphNoFallback returns null for an absent character, where FindGlyph would give the
  // replacement glyph and hide the gap.
  EXPECT_EQ(fonts.normal->FindGlyphNoFallback(0x4E2D), nullptr) << "nothing enters the atlas that no table needs";

  // The merged glyphs were really drawn into the atlas: ink inside their rectangles.
  unsigned char* alpha = nullptr;
  int width = 0, height = 0;
  atlas->GetTexDataAsAlpha8(&alpha, &width, &height);
  // One character each from Hebrew, Arabic, Thai and Cyrillic; U+FEFC is a lam-alef ligature that
  // none of the texts contains as typed.
  for (ImWchar c : {ImWchar(0x05E9), ImWchar(0xFEFC), ImWchar(0x0E2A), ImWchar(0x0416)}) {
    const ImFontGlyph* glyph = fonts.large->FindGlyphNoFallback(c);
    ASSERT_NE(glyph, nullptr);
    long ink = 0;
    // Glyph corners are fractions of the texture, so they are scaled by its size to get pixel rows
    // and columns.
    for (int y = static_cast<int>(glyph->V0 * height); y < static_cast<int>(glyph->V1 * height); ++y) {
      for (int x = static_cast<int>(glyph->U0 * width); x < static_cast<int>(glyph->U1 * width); ++x) ink += alpha[y * width + x];
    }
    // The sum must exceed 5100, the ink of 20 fully opaque pixels; an empty rectangle would give
    // 0.
    EXPECT_GT(ink, 255 * 20) << "U+" << std::hex << c;
  }
  // Frees the atlas too, so the font, glyph and pixel pointers above are dead after this.
  ImGui::DestroyContext();
}

}  // namespace
}  // namespace qs
