// Fonts: the table check that guards stb_truetype, font files, the font search over the game's
// folders and the system list, and the atlas built from the built-in fonts and what the search
// found. Uses the Debian fonts (fonts-dejavu-core, fonts-noto-core).
#include <gtest/gtest.h>

#include <imgui.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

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

const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string kNotoThai = "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf";
const std::string kNotoHebrew = "/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf";

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 random(51);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The directory record of a table, by tag.
size_t RecordOf(const std::vector<uint8_t>& font, const char* tag) {
  const size_t count = size_t{font[4]} << 8 | font[5];
  for (size_t i = 0; i < count; ++i) {
    if (std::memcmp(&font[12 + i * 16], tag, 4) == 0) return 12 + i * 16;
  }
  return 0;
}

uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

void PutU16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Where glyph `g`'s outline starts in the file and how long it is.
std::pair<size_t, size_t> GlyphOf(const std::vector<uint8_t>& font, size_t g) {
  const size_t head = U32(font, RecordOf(font, "head") + 8);
  const size_t loca = U32(font, RecordOf(font, "loca") + 8);
  const size_t glyf = U32(font, RecordOf(font, "glyf") + 8);
  const bool longOffsets = U16(font, head + 50) != 0;
  auto at = [&](size_t i) { return longOffsets ? size_t{U32(font, loca + i * 4)} : size_t{U16(font, loca + i * 2)} * 2; };
  return {glyf + at(g), at(g + 1) - at(g)};
}

// The first glyph after .notdef whose outline passes the test; 0 when none does.
size_t FirstGlyph(const std::vector<uint8_t>& font, bool (*wanted)(int16_t contours)) {
  const size_t glyphs = U16(font, U32(font, RecordOf(font, "maxp") + 8) + 4);
  for (size_t g = 1; g < glyphs; ++g) {
    auto [at, length] = GlyphOf(font, g);
    if (length >= 10 && wanted(static_cast<int16_t>(U16(font, at)))) return g;
  }
  return 0;
}

// A font collection of one face: DejaVu Sans behind a "ttcf" header, its table offsets moved on.
std::vector<uint8_t> CollectionOf(const std::vector<uint8_t>& font) {
  std::vector<uint8_t> ttc{'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 16};
  ttc.insert(ttc.end(), font.begin(), font.end());
  const size_t tables = U16(font, 4);
  for (size_t i = 0; i < tables; ++i) PutU32(ttc, 16 + 12 + i * 16 + 8, U32(ttc, 16 + 12 + i * 16 + 8) + 16);
  return ttc;
}

class FontsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QS_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
  }
  void TearDown() override { ReplaceWindowsFallbackFonts(std::nullopt); }

  // A localisation whose only table holds the text in one language, with the font folder.
  static Localisation WithText(const std::string& text, const std::string& folder = "") {
    Localisation loc;
    EXPECT_TRUE(loc.Load(R"({"strings": {"k": {"xx": ")" + text + "\"}}}", folder));
    return loc;
  }
  test::TempDir dir;
};

TEST_F(FontsTest, TableCheckTurnsAwayFilesThatPointOutside) {
  const std::vector<uint8_t> font = ReadBytes(kDejaVu);
  ASSERT_GT(font.size(), 100000u);
  EXPECT_EQ(CheckedFontFaceOffset(font.data(), font.size(), 0), 0);
  EXPECT_EQ(CheckedFontFaceOffset(font.data(), font.size(), 1), -1) << "a single font has no second face";

  auto cut = [](std::vector<uint8_t> f) { f.resize(65536); return f; };
  auto lengthPastEnd = [](std::vector<uint8_t> f) {
    const size_t record = RecordOf(f, "glyf");
    PutU32(f, record + 12, static_cast<uint32_t>(f.size() - U32(f, record + 8) + 1));
    return f;
  };
  auto offsetPastEnd = [](std::vector<uint8_t> f) {
    PutU32(f, RecordOf(f, "hmtx") + 8, 0xFFFFFFF0u);
    return f;
  };
  auto noCmap = [](std::vector<uint8_t> f) {
    std::memcpy(&f[RecordOf(f, "cmap")], "xmap", 4);
    return f;
  };
  auto manyTables = [](std::vector<uint8_t> f) {
    f[4] = 0xFF;
    f[5] = 0xFF;
    return f;
  };
  auto shortCmapSubtable = [](std::vector<uint8_t> f) {
    // the cmap's first subtable moved to the cmap's last bytes
    const size_t cmap = RecordOf(f, "cmap");
    const uint32_t start = U32(f, cmap + 8), length = U32(f, cmap + 12);
    PutU32(f, start + 8, length - 2);
    return f;
  };
  auto collectionPastEnd = [&font]() {
    std::vector<uint8_t> f{'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    PutU32(f, 12, static_cast<uint32_t>(font.size()));
    f.insert(f.end(), font.begin(), font.begin() + 64);
    return f;
  };
  const size_t composite = FirstGlyph(font, [](int16_t contours) { return contours < 0; });
  const size_t twoContours = FirstGlyph(font, [](int16_t contours) { return contours >= 2; });
  ASSERT_GT(composite, 0u);
  ASSERT_GT(twoContours, 0u);
  auto selfComponent = [&](std::vector<uint8_t> f) {
    PutU16(f, GlyphOf(f, composite).first + 12, static_cast<uint16_t>(composite));
    return f;
  };
  auto unplacedComponent = [&](std::vector<uint8_t> f) {
    const size_t flags = GlyphOf(f, composite).first + 10;
    PutU16(f, flags, U16(f, flags) & ~uint16_t{2});
    return f;
  };
  auto fallingContourEnds = [&](std::vector<uint8_t> f) {
    const size_t ends = GlyphOf(f, twoContours).first + 10;
    PutU16(f, ends + 2, U16(f, ends));
    return f;
  };
  auto hugeInstructions = [&](std::vector<uint8_t> f) {
    const size_t at = GlyphOf(f, twoContours).first;
    PutU16(f, at + 10 + 2 * U16(f, at), 0xFFFF);
    return f;
  };
  // the cmap's Windows Unicode BMP subtable (format 4)
  auto unicodeSubtable = [](const std::vector<uint8_t>& f) {
    const size_t cmap = U32(f, RecordOf(f, "cmap") + 8);
    for (size_t i = 0; i < U16(f, cmap + 2); ++i) {
      const size_t record = cmap + 4 + i * 8;
      if (U16(f, record) == 3 && U16(f, record + 2) == 1) return cmap + U32(f, record + 4);
    }
    return size_t{0};
  };
  ASSERT_EQ(U16(font, unicodeSubtable(font)), 4);
  auto wrongRangeShift = [&](std::vector<uint8_t> f) {
    const size_t sub = unicodeSubtable(f);
    PutU16(f, sub + 12, static_cast<uint16_t>(U16(f, sub + 12) + 2));
    return f;
  };
  // the last Unicode subtable is the one stb_truetype reads
  auto unreadFormat = [&](std::vector<uint8_t> f) {
    const size_t cmap = U32(f, RecordOf(f, "cmap") + 8);
    size_t used = 0;
    for (size_t i = 0; i < U16(f, cmap + 2); ++i) {
      const size_t record = cmap + 4 + i * 8;
      const uint16_t platform = U16(f, record), encoding = U16(f, record + 2);
      if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) used = cmap + U32(f, record + 4);
    }
    PutU16(f, used, 2);
    return f;
  };
  // a glyph rewritten as one contour of one point, on or off the curve
  auto onePointContour = [&](std::vector<uint8_t> f, uint8_t flag) {
    const size_t at = GlyphOf(f, twoContours).first;
    const uint8_t glyph[] = {0, 1, 0, 0, 0, 0, 0, 10, 0, 10, 0, 0, 0, 0, flag, 0, 5, 0, 5};
    std::memcpy(&f[at], glyph, sizeof glyph);
    return f;
  };
  ASSERT_GE(GlyphOf(font, twoContours).second, 19u);
  EXPECT_EQ(CheckedFontFaceOffset(onePointContour(font, 1).data(), font.size(), 0), 0) << "an on-curve point is fine";

  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"a cmap search field that walks past the segments", wrongRangeShift(font)},
      {"a Unicode subtable of a format glyph look-ups can't read", unreadFormat(font)},
      {"a last contour of one off-curve point", onePointContour(font, 0)},
      {"a composite glyph made of itself", selfComponent(font)},
      {"a component placed by matching points", unplacedComponent(font)},
      {"contour ends that don't rise", fallingContourEnds(font)},
      {"instructions longer than their glyph", hugeInstructions(font)},
      {"cut to its first 64 KB", cut(font)},
      {"a table running one byte past the end", lengthPastEnd(font)},
      {"a table starting past the end", offsetPastEnd(font)},
      {"no cmap", noCmap(font)},
      {"a directory longer than the file", manyTables(font)},
      {"a cmap subtable cut by its table's end", shortCmapSubtable(font)},
      {"a collection whose face lies past the end", collectionPastEnd()},
      {"random bytes", RandomBytes(4096)},
      {"eleven bytes", std::vector<uint8_t>(11, 0)},
  };
  for (const auto& b : bad) EXPECT_EQ(CheckedFontFaceOffset(b.bytes.data(), b.bytes.size(), 0), -1) << b.what;
}

TEST_F(FontsTest, FontFileLoadsSoundFilesOnly) {
  FontFile font;
  ASSERT_TRUE(font.Load(kDejaVu));
  EXPECT_TRUE(font.loaded);
  EXPECT_TRUE(font.HasGlyph('A'));
  EXPECT_TRUE(font.HasGlyph(0x05D0));
  EXPECT_FALSE(font.HasGlyph(0xFFF0));

  WriteBytes(dir / "noise.ttf", RandomBytes(70000));
  std::vector<uint8_t> cut = ReadBytes(kDejaVu);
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
  EXPECT_EQ(CheckedFontFaceOffset(ttc.data(), ttc.size(), 0), 16);
  EXPECT_EQ(CheckedFontFaceOffset(ttc.data(), ttc.size(), 1), -1) << "the collection has one face";
  WriteBytes(dir / "fonts" / "all.TTC", ttc);
  ReplaceWindowsFallbackFonts(std::vector<std::string>{});
  Localisation loc = WithText("שלום", (dir / "fonts").string());
  ASSERT_EQ(LoadFontsFor(loc).size(), 1u);
  EXPECT_EQ(loc.fallback_fonts[0].face, 0u);

  ImGui::CreateContext();
  const UiFonts fonts = BuildUiFonts(loc);
  ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
  EXPECT_NE(fonts.normal->FindGlyphNoFallback(0x05E9), nullptr) << "the atlas found the face inside the collection";
  ImGui::DestroyContext();
}

TEST_F(FontsTest, LatinOnlyTablesSearchNothing) {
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
  EXPECT_EQ(list[0].path, (fonts / "A.TTF").string());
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
  EXPECT_TRUE(log.Has("info ", "Localisation: 5 characters from " + kNotoThai));
  EXPECT_FALSE(log.Contains(kNotoHebrew)) << "nothing remained for the last file";
  EXPECT_TRUE(loc.missing_characters.empty());
}

TEST_F(FontsTest, WhatNoFontHasIsWarnedAboutWithTheLowestFirst) {
  ReplaceWindowsFallbackFonts(std::vector<std::string>{(dir / "missing.ttf").string(), kDejaVu});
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
  for (size_t i = 0; i < std::size(texts); ++i) table += (i ? "," : "") + ("\"k" + std::to_string(i) + "\": {\"xx\": \"") + texts[i] + "\"}";
  ASSERT_TRUE(loc.Load(table + "}}", ""));

  ImGui::CreateContext();
  const UiFonts fonts = BuildUiFonts(loc);
  ASSERT_NE(fonts.normal, nullptr);
  ASSERT_NE(fonts.large, nullptr);
  ASSERT_NE(fonts.title, nullptr);
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  ASSERT_TRUE(atlas->Build());
  EXPECT_EQ(atlas->Fonts.Size, 3);
  EXPECT_EQ(fonts.normal->FontSize, 18.0f);
  EXPECT_EQ(fonts.large->FontSize, 26.0f);
  EXPECT_EQ(fonts.title->FontSize, 56.0f);
  EXPECT_TRUE(loc.missing_characters.empty());
  for (const char* text : texts) {
    for (uint32_t c : rtl::Utf8ToCodepoints(rtl::ToVisualOrder(text))) {
      for (ImFont* font : {fonts.normal, fonts.large, fonts.title}) {
        EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
            << text << ": U+" << std::hex << c << " at " << font->FontSize << " px";
      }
    }
  }
  EXPECT_EQ(fonts.normal->FindGlyphNoFallback(0x4E2D), nullptr) << "nothing enters the atlas that no table needs";

  // The merged glyphs were really drawn into the atlas: ink inside their rectangles.
  unsigned char* alpha = nullptr;
  int width = 0, height = 0;
  atlas->GetTexDataAsAlpha8(&alpha, &width, &height);
  for (ImWchar c : {ImWchar(0x05E9), ImWchar(0xFEFC), ImWchar(0x0E2A), ImWchar(0x0416)}) {
    const ImFontGlyph* glyph = fonts.large->FindGlyphNoFallback(c);
    ASSERT_NE(glyph, nullptr);
    long ink = 0;
    for (int y = static_cast<int>(glyph->V0 * height); y < static_cast<int>(glyph->V1 * height); ++y) {
      for (int x = static_cast<int>(glyph->U0 * width); x < static_cast<int>(glyph->U1 * width); ++x) ink += alpha[y * width + x];
    }
    EXPECT_GT(ink, 255 * 20) << "U+" << std::hex << c;
  }
  ImGui::DestroyContext();
}

}  // namespace
}  // namespace qs
