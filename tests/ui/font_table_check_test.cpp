// The check that keeps unsound font files away from stb_truetype and the atlas: real fonts pass,
// and each way a file can send a reader outside its bytes (or into an assert) is turned away.
#include <gtest/gtest.h>

#include "ui/FontTableCheck.h"
#include "font_bytes.h"

namespace qs {
namespace {

using namespace qs::test;

// Runs CheckedFontFaceOffset over whole font files held in memory and compares the byte offset it
// returns: 0 for a sound single font, -1 for a refusal. The second test starts from one sound
// DejaVu Sans. Nearly every lambda there takes the bytes by value, spoils one field and returns
// the copy, so the shared font stays intact for the next case. Glyph numbers found once in the
// sound font are reused on the copies, and a table of spoiled files is checked in one loop at the
// end.
TEST(FontTableCheck, TheSystemFontsPass) {
  for (const char* name : {"dejavu/DejaVuSans.ttf", "dejavu/DejaVuSans-Bold.ttf", "dejavu/DejaVuSansMono.ttf",
                           "noto/NotoSansArabic-Regular.ttf", "noto/NotoSansHebrew-Regular.ttf",
                           "noto/NotoSansDevanagari-Regular.ttf", "noto/NotoSansThai-Regular.ttf",
                           "noto/NotoSansSymbols2-Regular.ttf", "noto/NotoSerif-Bold.ttf"}) {
    const std::vector<uint8_t> font = ReadBytes(std::string("/usr/share/fonts/truetype/") + name);
    ASSERT_FALSE(font.empty()) << name;
    EXPECT_EQ(CheckedFontFaceOffset(font.data(), font.size(), 0), 0) << name;
  }
}

TEST(FontTableCheck, TurnsAwayFilesThatSendAReaderOutside) {
  const std::vector<uint8_t> font = ReadBytes(kDejaVu);
  // A missing file reads as an empty vector and stops here. The bound also makes sure that the cut
  // to 65536 bytes really shortens the font.
  ASSERT_GT(font.size(), 100000u);
  EXPECT_EQ(CheckedFontFaceOffset(font.data(), font.size(), 0), 0);
  EXPECT_EQ(CheckedFontFaceOffset(font.data(), font.size(), 1), -1) << "a single font has no second face";

  auto cut = [](std::vector<uint8_t> f) { f.resize(65536); return f; };
  auto lengthPastEnd = [](std::vector<uint8_t> f) {
    const size_t record = RecordOf(f, "glyf");
    // In a 16-byte directory record the offset is at 8 and the length at 12. For a 1000-byte file
    // with the table at 900 this writes 101, so the table ends at 1001.
    PutU32(f, record + 12, static_cast<uint32_t>(f.size() - U32(f, record + 8) + 1));
    return f;
  };
  auto offsetPastEnd = [](std::vector<uint8_t> f) {
    // With any length of 16 or more, offset plus length wraps past zero in 32 bits, so a sum kept
    // that narrow would look small and valid.
    PutU32(f, RecordOf(f, "hmtx") + 8, 0xFFFFFFF0u);
    return f;
  };
  auto noCmap = [](std::vector<uint8_t> f) {
    // Only the tag changes; the record's offset and length stay valid, so the lookup by name is
    // what fails.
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
    // The first encoding record keeps its subtable offset 8 bytes into the cmap. Two bytes remain
    // there: enough for the format field, not for the length after it.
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
    // A glyph header takes 10 bytes, then a component has its flags at 10 and its glyph number at
    // 12.
    PutU16(f, GlyphOf(f, composite).first + 12, static_cast<uint16_t>(composite));
    return f;
  };
  auto unplacedComponent = [&](std::vector<uint8_t> f) {
    const size_t flags = GlyphOf(f, composite).first + 10;
    // Bit 2 says the component's arguments are x and y offsets; once cleared they mean point
    // numbers.
    PutU16(f, flags, U16(f, flags) & ~uint16_t{2});
    return f;
  };
  auto fallingContourEnds = [&](std::vector<uint8_t> f) {
    const size_t ends = GlyphOf(f, twoContours).first + 10;
    // Ends of 3 and 7 become 3 and 3, leaving the second contour without points. This is why the
    // glyph needs at least two contours.
    PutU16(f, ends + 2, U16(f, ends));
    return f;
  };
  auto hugeInstructions = [&](std::vector<uint8_t> f) {
    const size_t at = GlyphOf(f, twoContours).first;
    // The instruction count follows the contour ends, two bytes each: at + 14 for a glyph of two
    // contours.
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
    // With 100 segments the range shift is 200 - 128 = 72; 74 starts the search one two-byte
    // segment too far.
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
      // No break here: a later match replaces an earlier one, so the last is kept.
      if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) used = cmap + U32(f, record + 4);
    }
    PutU16(f, used, 2);
    return f;
  };
  // a glyph rewritten as one contour of one point, on or off the curve
  auto onePointContour = [&](std::vector<uint8_t> f, uint8_t flag) {
    const size_t at = GlyphOf(f, twoContours).first;
    // One contour, bounds 0, 0, 10, 10, last point 0, no instructions, the flag, then x and y as
    // two-byte steps of 5: 19 bytes in all, written over the old outline without moving its
    // neighbours.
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
  // Each file is passed with its own size, since several are shorter than the font. The random
  // bytes come from a fixed seed, so that case is the same on every run.
  for (const auto& b : bad) EXPECT_EQ(CheckedFontFaceOffset(b.bytes.data(), b.bytes.size(), 0), -1) << b.what;
}

}  // namespace
}  // namespace qs
