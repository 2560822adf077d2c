// Right-to-left text for a UI library that draws every string left to right: UTF-8 in logical
// order becomes UTF-8 in display order, with Arabic letters in their contextual presentation
// forms. A subset of the Unicode bidirectional algorithm for single lines without embeddings
// (W1-W7, N1-N2, I1-I2, L1, L2 and a fixed mirroring list); no bracket pairs, no L3.
//
//   std::string shown = qs::rtl::ToVisualOrder(text);          // base direction per line
//   std::string label = qs::rtl::ToVisualOrderKeepId("שלום##menu");
//
// Free functions without state apart from the joining table, built once on first use under
// std::call_once and read-only afterwards; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qs::rtl {

// Bidi classes of UAX #9, in this order (values 0 to 13).
enum class Bidi : uint8_t { L, R, AL, EN, ES, ET, AN, CS, NSM, BN, B, S, WS, ON };

// Joining types of shaping.
inline constexpr uint8_t kJoinNone = 0;
inline constexpr uint8_t kJoinRight = 1;
inline constexpr uint8_t kJoinDual = 2;
inline constexpr uint8_t kJoinCausing = 3;
inline constexpr uint8_t kJoinTransparent = 4;

// One Arabic letter: its type (0, 1 or 2) and the first of its 1, 2 or 4 consecutive forms
// (isolated, final, initial, medial).
struct JoiningEntry {
  uint32_t codepoint;
  uint8_t type;
  uint32_t firstForm;
};

// ---- whole texts (UTF-8 in, UTF-8 out) ----

// Display order of a text; base -1 detects each line's direction, 0 is left-to-right, 1
// right-to-left. Returns the input itself when it holds no right-to-left letter.
std::string ToVisualOrder(std::string_view text, int base = -1);
// Display order of the part before the first "##", the "##" and the rest (a hidden UI id) kept.
std::string ToVisualOrderKeepId(std::string_view text);
// True when the text holds a letter of class R or AL.
bool ContainsRtl(std::string_view text);
// True when the text's first strong letter is right-to-left.
bool IsRtlParagraph(std::string_view text);
// The text with Arabic shaping applied and nothing reordered.
std::string ShapeArabic(std::string_view text);

// ---- code points ----

// The bidi class of a code point (L for everything the table does not name).
Bidi BidiClass(uint32_t c);
// 0 when the first strong code point is L, 1 when it is R or AL, -1 when there is none.
int ResolveBaseLevel(const std::vector<uint32_t>& codepoints);
// The embedding level of each code point of one line at base level 0 or 1 (odd: right to left).
std::vector<int> ResolveLevels(const std::vector<uint32_t>& line, int base);
// One line (no U+000A) in display order at base level 0 or 1, mirrored where placed right to left.
std::vector<uint32_t> ReorderLine(const std::vector<uint32_t>& line, int base);
// Arabic letters replaced by their contextual forms and lam-alef ligatures; the rest unchanged.
std::vector<uint32_t> ShapeCodepoints(const std::vector<uint32_t>& codepoints);
// Every form a letter can take (for lam also U+FEF5..U+FEFC); empty without a joining entry.
std::vector<uint32_t> PresentationForms(uint32_t c);
// 4 for an Arabic mark, 3 for U+0640 and U+200D, else the letter's table type, else 0.
uint8_t JoiningType(uint32_t c);
// The joining entry of a letter in U+0621..U+06CC, null for any other code point.
const JoiningEntry* FindJoining(uint32_t c);
// True for the Arabic combining marks (transparent in shaping).
bool IsArabicMark(uint32_t c);
// The joining table sorted by code point (what the look-ups search; built once).
std::vector<JoiningEntry> BuildJoiningTable();

// ---- UTF-8 ----

// Code points of a UTF-8 text; a byte that starts no sequence, or whose sequence would run past
// the end, becomes the code point of its own value.
std::vector<uint32_t> Utf8ToCodepoints(std::string_view text);
// UTF-8 of code points; no value is rejected.
std::string CodepointsToUtf8(const std::vector<uint32_t>& codepoints);

}  // namespace qs::rtl
