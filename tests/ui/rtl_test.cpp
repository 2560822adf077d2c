// Right-to-left text: display order, Arabic shaping, the class and joining tables, and the UTF-8
// conversions with their stray-byte rules, on real Hebrew and Arabic strings.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ui/Rtl.h"

namespace qs::rtl {
namespace {

using Codepoints = std::vector<uint32_t>;

// Tests the right-to-left functions stage by stage: whole lines through ToVisualOrder, then Arabic
// shaping, the joining and bidi class tables below it, the direction queries and the UTF-8
// conversions. Most tests walk a table of inputs and expected results. Code point lists are
// compared through Hex, so that a mismatch prints as readable numbers and names the case. Shaping
// results are in reading order, display results run from left to right across the screen, so the
// same word appears reversed between the two.
std::string Hex(const Codepoints& c) {
  std::string out;
  // Large enough for any 32-bit value: eight digits, the space and the terminator take ten bytes.
  char buf[16];
  for (uint32_t v : c) {
    std::snprintf(buf, sizeof buf, "%04X ", v);
    out += buf;
  }
  return out;
}

TEST(Rtl, VisualOrderOfCodePointLines) {
  const struct {
    const char* what;
    Codepoints in;
    // -1 takes each line's direction from its first strong letter, 0 forces left to right and 1
    // right to left. For the line "1 2" this matters: without a letter it falls to level 0 and
    // stays, but at 1 the two numbers swap around the space and give "2 1".
    int base;
    // In display order and already shaped: the lone beh 0x0628 of the last case comes out as its
    // isolated form 0xFE8F. In the first case the whole line is reversed and the digits are turned
    // back, so alef, bet, space, 1, 2 becomes 1, 2, space, bet, alef.
    Codepoints out;
  } cases[] = {
      {"digits keep their order in a right-to-left line", {0x05D0, 0x05D1, 0x0020, 0x0031, 0x0032}, -1,
       {0x0031, 0x0032, 0x0020, 0x05D1, 0x05D0}},
      {"parentheses are reversed and mirrored", {0x05D0, 0x0028, 0x05D1, 0x0029}, 1, {0x0028, 0x05D1, 0x0029, 0x05D0}},
      {"guillemets mirror too", {0x05D0, 0x00AB, 0x05D1, 0x00BB}, 1, {0x00AB, 0x05D1, 0x00BB, 0x05D0}},
      {"trailing spaces at base 0 stay at the right end", {0x05D0, 0x05D1, 0x0020, 0x0020}, 0,
       {0x05D1, 0x05D0, 0x0020, 0x0020}},
      {"a tab at base 0 splits the right-to-left run", {0x05D0, 0x05D1, 0x0009, 0x05D2, 0x05D3}, 0,
       {0x05D1, 0x05D0, 0x0009, 0x05D3, 0x05D2}},
      {"the second line, without a strong letter, is at level 0", {0x05D0, 0x05D1, 0x000A, 0x0031, 0x0020, 0x0032}, -1,
       {0x05D1, 0x05D0, 0x000A, 0x0031, 0x0020, 0x0032}},
      {"the same line forced right to left", {0x05D0, 0x05D1, 0x000A, 0x0031, 0x0020, 0x0032}, 1,
       {0x05D1, 0x05D0, 0x000A, 0x0032, 0x0020, 0x0031}},
      {"an empty last line is kept", {0x05D0, 0x000A}, -1, {0x05D0, 0x000A}},
      {"a number with a separator stays whole", {0x05D0, 0x0020, 0x0031, 0x002E, 0x0035}, -1,
       {0x0031, 0x002E, 0x0035, 0x0020, 0x05D0}},
      {"Arabic-Indic digits after Arabic keep their order", {0x0628, 0x0020, 0x0661, 0x0662}, -1,
       {0x0661, 0x0662, 0x0020, 0xFE8F}},
  };
  for (const auto& c : cases) {
    // The function works on UTF-8, so the code points are encoded and decoded again around it. A
    // fault in either conversion would fail here too.
    const Codepoints got = Utf8ToCodepoints(ToVisualOrder(CodepointsToUtf8(c.in), c.base));
    EXPECT_EQ(Hex(got), Hex(c.out)) << c.what;
  }
}

TEST(Rtl, VisualOrderOfRealStrings) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"שלום עולם 123", "123 םלוע םולש"},
      {"אבג abc 12 דה", "הד abc 12 גבא"},
      {"Score: 10 נקודות", "Score: 10 תודוקנ"},
      // beh initial, lam-alef final
      {"\u0628\u0644\u0627", "\uFEFC\uFE91"},
  };
  // No base is given, so the first strong letter decides. "Score: 10" begins with Latin and only
  // its Hebrew word turns round. The line beginning with Hebrew is reversed as a whole, yet "abc
  // 12" inside it keeps its order, because digits after a Latin word go with it.
  for (const auto& c : cases) EXPECT_EQ(ToVisualOrder(c.in), c.out) << c.in;

  // "مرحبا بالعالم": every letter in its contextual form, the words and letters right to left
  const Codepoints arabic{0xFEE2, 0xFEDF, 0xFE8E, 0xFECC, 0xFEDF, 0xFE8E, 0xFE91,
                          0x0020, 0xFE8E, 0xFE92, 0xFEA3, 0xFEAE, 0xFEE3};
  // Neither word has a lam directly before an alef, so no ligature forms and 13 code points stay
  // 13.
  EXPECT_EQ(Hex(Utf8ToCodepoints(ToVisualOrder("مرحبا بالعالم"))), Hex(arabic));
}

TEST(Rtl, TextWithoutRightToLeftLettersComesBackAsItIs) {
  EXPECT_EQ(ToVisualOrder("Hello (world)"), "Hello (world)");
  // Without a right-to-left letter the bytes come back unchanged, even invalid ones. Only a line
  // that needs reordering is decoded and encoded again.
  EXPECT_EQ(ToVisualOrder("caf\xC3\xA9 \xFF!"), "caf\xC3\xA9 \xFF!") << "a stray byte is not re-encoded";
  EXPECT_EQ(ToVisualOrder("\xD7\x90\xFF"), "\xC3\xBF\xD7\x90") << "beside Hebrew, 0xFF becomes U+00FF";
  // The base decides the sides: at 0 the alef stays left of U+00FF, while above the alef itself
  // made the line right to left and ended up on the right.
  EXPECT_EQ(ToVisualOrder("\xD7\x90\xFF", 0), "\xD7\x90\xC3\xBF");
}

TEST(Rtl, KeepIdReordersOnlyTheVisiblePart) {
  EXPECT_EQ(ToVisualOrderKeepId("שלום##menu"), "םולש##menu");
  // In ImGui labels "##" starts the part that isn't drawn. The split is at the first one, so
  // Hebrew behind it stays in its stored order.
  EXPECT_EQ(ToVisualOrderKeepId("שלום##שלום"), "םולש##שלום") << "the id is never reordered";
  EXPECT_EQ(ToVisualOrderKeepId("שלום"), "םולש");
  // A single "#" is no separator, and "##" alone has an empty visible part.
  EXPECT_EQ(ToVisualOrderKeepId("#"), "#");
  EXPECT_EQ(ToVisualOrderKeepId("##"), "##");
}

TEST(Rtl, ShapesArabicLetters) {
  // A letter's forms follow each other as isolated, final, initial, medial, so beh has 0xFE8F to
  // 0xFE92. In beh, fatha, beh the mark is looked through: the first beh sees a letter to join and
  // becomes initial 0xFE91, the second becomes final 0xFE90. Lam and alef merge into one code
  // point, so the output can be shorter than the input.
  const struct {
    const char* what;
    Codepoints in;
    Codepoints out;
  } cases[] = {
      {"beh initial, lam-alef final", {0x0628, 0x0644, 0x0627}, {0xFE91, 0xFEFC}},
      {"lam-alef alone", {0x0644, 0x0627}, {0xFEFB}},
      {"lam with hamza-above alef", {0x0644, 0x0623}, {0xFEF7}},
      {"a mark between lam and alef follows the ligature", {0x0644, 0x064E, 0x0627}, {0xFEFB, 0x064E}},
      {"a fatha doesn't break a join and stays in place", {0x0628, 0x064E, 0x0628}, {0xFE91, 0x064E, 0xFE90}},
      {"three dual-joining letters", {0x0628, 0x0628, 0x0628}, {0xFE91, 0xFE92, 0xFE90}},
      {"a right-joining letter never joins the next", {0x0627, 0x0628}, {0xFE8D, 0xFE8F}},
      {"tatweel makes the next letter final", {0x0640, 0x0628}, {0x0640, 0xFE90}},
      {"a zero-width joiner joins the letter before", {0x0628, 0x200D}, {0xFE91, 0x200D}},
      {"hamza has one form and joins nothing", {0x0628, 0x0621, 0x0628}, {0xFE8F, 0xFE80, 0xFE8F}},
      {"a space breaks a join", {0x0628, 0x0020, 0x0628}, {0xFE8F, 0x0020, 0xFE8F}},
      {"letters outside the main block: peh, keheh, farsi yeh", {0x067E, 0x06A9, 0x06CC}, {0xFB58, 0xFB91, 0xFBFD}},
      {"Hebrew and Latin are untouched", {0x05D0, 0x0041}, {0x05D0, 0x0041}},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(ShapeCodepoints(c.in)), Hex(c.out)) << c.what;

  EXPECT_EQ(ShapeArabic("\u0628\u0644\u0627"), "\uFE91\uFEFC") << "shaped, not reordered";
  EXPECT_EQ(ShapeArabic("plain"), "plain");
}

TEST(Rtl, JoiningTable) {
  const std::vector<JoiningEntry> table = BuildJoiningTable();
  EXPECT_EQ(table.size(), 43u);
  // Strictly ascending, which also rules out duplicate letters.
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].codepoint, table[i].codepoint);

  const JoiningEntry* beh = FindJoining(0x0628);
  ASSERT_NE(beh, nullptr);
  EXPECT_EQ(beh->type, kJoinDual);
  EXPECT_EQ(beh->firstForm, 0xFE8Fu);
  const JoiningEntry* yeh = FindJoining(0x064A);
  ASSERT_NE(yeh, nullptr);
  // Yeh's first form is thus 0xFEF1, with the other three directly behind it.
  EXPECT_EQ(yeh->firstForm + 3, 0xFEF4u) << "the last form of the main run";
  EXPECT_EQ(FindJoining(0x063B), nullptr) << "a gap in the table";
  EXPECT_EQ(FindJoining(0xFB50), nullptr) << "a form is no letter";
  EXPECT_EQ(FindJoining(0x05D0), nullptr);

  // Lam has twelve: its own four, then the eight lam-alef ligatures. Alef never joins the letter
  // after it and so has only two, hamza one, and a Hebrew letter none.
  EXPECT_EQ(Hex(PresentationForms(0x0644)),
            Hex({0xFEDD, 0xFEDE, 0xFEDF, 0xFEE0, 0xFEF5, 0xFEF6, 0xFEF7, 0xFEF8, 0xFEF9, 0xFEFA, 0xFEFB, 0xFEFC}));
  EXPECT_EQ(Hex(PresentationForms(0x0627)), Hex({0xFE8D, 0xFE8E}));
  EXPECT_EQ(Hex(PresentationForms(0x0621)), Hex({0xFE80}));
  EXPECT_TRUE(PresentationForms(0x05D0).empty());

  // kJoinNone covers both hamza, which does have a presentation form, and letters outside Arabic,
  // which have none.
  const struct {
    uint32_t c;
    uint8_t type;
  } types[] = {{0x064E, kJoinTransparent}, {0x0640, kJoinCausing}, {0x200D, kJoinCausing}, {0x0627, kJoinRight},
               {0x0628, kJoinDual},        {0x0621, kJoinNone},    {0x0041, kJoinNone}};
  for (const auto& t : types) EXPECT_EQ(JoiningType(t.c), t.type) << std::hex << t.c;
}

TEST(Rtl, TheJoiningTableIsBuiltOnceForThreadsThatMeetAtItsFirstUse) {
  // Each test runs in a process of its own, so these threads are the table's first users.
  const Codepoints word{0x0628, 0x0644, 0x0627, 0x0020, 0x0645, 0x0631, 0x062D, 0x0628, 0x0627};
  // One shorter than the input of nine, since its lam and alef merge.
  const Codepoints shaped{0xFE91, 0xFEFC, 0x0020, 0xFEE3, 0xFEAE, 0xFEA3, 0xFE92, 0xFE8E};
  std::vector<Codepoints> results(8);
  std::vector<std::thread> threads;
  // Each thread writes to its own element, so no lock is needed. The vector gets its full size
  // beforehand and must not grow while they run, or the references would dangle.
  for (Codepoints& result : results) threads.emplace_back([&] { result = ShapeCodepoints(word); });
  // All threads are joined before any result is read.
  for (std::thread& t : threads) t.join();
  for (const Codepoints& result : results) EXPECT_EQ(Hex(result), Hex(shaped));
}

TEST(Rtl, BidiClassesAtTheTableEdges) {
  // Values at or near the ends of the ranges, where an off-by-one in the table would show. The
  // expected classes are BidiClass's own, coarser than Unicode's in places: the combining mark
  // 0x0300 counts as L.
  const struct {
    uint32_t c;
    Bidi kind;
  } cases[] = {
      {0x0009, Bidi::S},   {0x000A, Bidi::B},   {0x000D, Bidi::B},    {0x001F, Bidi::BN}, {0x0020, Bidi::WS},
      {0x0023, Bidi::ET},  {0x002B, Bidi::ES},  {0x002C, Bidi::CS},   {0x0041, Bidi::L},  {0x0085, Bidi::ON},
      {0x00A0, Bidi::CS},  {0x00AA, Bidi::L},   {0x00AD, Bidi::BN},   {0x00B5, Bidi::L},  {0x00BB, Bidi::ON},
      {0x00C0, Bidi::L},   {0x00D7, Bidi::ON},  {0x0300, Bidi::L},    {0x0591, Bidi::NSM}, {0x05BE, Bidi::R},
      {0x05C7, Bidi::NSM}, {0x05D0, Bidi::R},   {0x0600, Bidi::AN},   {0x0627, Bidi::AL}, {0x064E, Bidi::NSM},
      {0x0665, Bidi::AN},  {0x066A, Bidi::ET},  {0x06F5, Bidi::EN},   {0x08FF, Bidi::AL}, {0x0900, Bidi::L},
      {0x200E, Bidi::L},   {0x200F, Bidi::R},   {0x2029, Bidi::B},    {0x202B, Bidi::BN}, {0x20AC, Bidi::ET},
      {0x3000, Bidi::WS},  {0xFB1E, Bidi::NSM}, {0xFEFE, Bidi::AL},   {0xFEFF, Bidi::BN}, {0x1F600, Bidi::L},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<int>(BidiClass(c.c)), static_cast<int>(c.kind)) << std::hex << c.c;
  EXPECT_TRUE(IsArabicMark(0x064B));
  EXPECT_TRUE(IsArabicMark(0x06ED));
  // The Arabic-Indic digit zero lies between the two ranges of marks tried above.
  EXPECT_FALSE(IsArabicMark(0x0660));
  EXPECT_FALSE(IsArabicMark(0x05B0)) << "Hebrew points are no Arabic marks";
}

TEST(Rtl, DirectionOfATextAndItsBaseLevel) {
  EXPECT_TRUE(ContainsRtl("abc \u05D0"));
  EXPECT_TRUE(ContainsRtl("\u0628"));
  EXPECT_FALSE(ContainsRtl("caf\xC3\xA9 123"));
  EXPECT_FALSE(ContainsRtl("\u0661\u0662")) << "Arabic-Indic digits are no letters";
  // Digits are not strong, so the search passes over "123" and the Hebrew letter decides. In the
  // next line the Latin letter comes first and wins.
  EXPECT_TRUE(IsRtlParagraph("123 \u05E9\u05DC\u05D5\u05DD abc"));
  EXPECT_FALSE(IsRtlParagraph("abc \u05E9\u05DC\u05D5\u05DD"));
  EXPECT_FALSE(IsRtlParagraph("123"));
  // As a result, -1 means that no strong letter was found. IsRtlParagraph answers false for such a
  // text.
  EXPECT_EQ(ResolveBaseLevel({0x0031, 0x0020}), -1);
  EXPECT_EQ(ResolveBaseLevel({0x0031, 0x0627}), 1);
  EXPECT_EQ(ResolveBaseLevel({}), -1);
}

TEST(Rtl, Utf8Conversions) {
  const struct {
    const char* what;
    // A literal is split, as in "A\x80" "B", where the next character is a hex digit: "\x80B"
    // would be read as one escape.
    std::string text;
    Codepoints codepoints;
  } decodes[] = {
      {"a sequence cut short: each byte stands for itself", "\xE2\x82", {0xE2, 0x82}},
      {"a stray continuation byte", "A\x80" "B", {0x41, 0x80, 0x42}},
      {"0xFF", "\xFF", {0xFF}},
      {"a follower's top bits are ignored", "\xC3\x28", {0xE8}},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0xE9, 0x20AC, 0x1F600}},
  };
  // Decoding drops no byte and inserts no replacement character. For 0xC3 0x28 the low five bits
  // of the first byte give 3 and the low six of the second 0x28, so 3 * 64 + 0x28 = 0xE8.
  for (const auto& d : decodes) EXPECT_EQ(Hex(Utf8ToCodepoints(d.text)), Hex(d.codepoints)) << d.what;
  EXPECT_EQ(CodepointsToUtf8({0x41, 0xE9, 0x20AC, 0x1F600}), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // The values on both sides of each length change: 0x7F takes one byte and 0x80 two, 0x7FF two
  // and 0x800 three, 0xFFFF three and 0x10000 four.
  EXPECT_EQ(CodepointsToUtf8({0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000}),
            "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80");
}

}  // namespace
}  // namespace qs::rtl
