// Whole UTF-8 texts through shaping and reordering, and the UTF-8 conversions with their rules
// for stray bytes. Text of bytes below 0x80 (most UI text) leaves after one scan.
#include "ui/Rtl.h"

#include <algorithm>

namespace qs::rtl {
namespace {

// Carries whole UTF-8 texts through decoding, shaping, per-line reordering and encoding.
// ToVisualOrder shapes before it splits and reorders, since the joining rules need logical
// neighbours. Text without right-to-left letters leaves early as a plain copy, so only text that
// needs the work pays for the code point vectors of the later steps. No function here keeps state
// between calls.
bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Numbers of class AN and marks do not count, so a text with only those is not reordered.
bool HasRtlLetter(const std::vector<uint32_t>& codepoints) {
  return std::any_of(codepoints.begin(), codepoints.end(), [](uint32_t c) {
    const Bidi b = BidiClass(c);
    return b == Bidi::R || b == Bidi::AL;
  });
}

}  // namespace

std::vector<uint32_t> Utf8ToCodepoints(std::string_view text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    size_t extra = 0;
    uint32_t value = b;
    // The lead byte gives the number of continuation bytes and the top bits of the value: for D7
    // A9, 0x17 shifted left by 6 plus 0x29 makes U+05E9.
    if ((b & 0xE0) == 0xC0) {
      extra = 1;
      value = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      value = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      value = b & 0x07;
    }
    // The last byte needed is at i + extra, which has to lie below n. Advancing by one byte lets
    // decoding resume right after the odd one.
    if (extra == 0 || i + extra >= n) {  // ASCII, a stray byte, or a sequence cut off
      out.push_back(b);
      ++i;
      continue;
    }
    for (size_t k = 1; k <= extra; ++k) value = (value << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    out.push_back(value);
    i += extra + 1;
  }
  return out;
}

// The size of the value alone picks the length, so a stray byte FF that was decoded to 0xFF leaves
// as the two bytes C3 BF.
std::string CodepointsToUtf8(const std::vector<uint32_t>& codepoints) {
  std::string out;
  out.reserve(codepoints.size());
  for (uint32_t v : codepoints) {
    if (v < 0x80) {
      out += static_cast<char>(v);
    } else if (v < 0x800) {
      out += static_cast<char>(0xC0 | (v >> 6));
      out += static_cast<char>(0x80 | (v & 0x3F));
    } else if (v <= 0xFFFF) {
      out += static_cast<char>(0xE0 | (v >> 12));
      out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (v & 0x3F));
    } else {
      out += static_cast<char>((v >> 18) | 0xF0);
      out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (v & 0x3F));
    }
  }
  return out;
}

std::string ToVisualOrder(std::string_view text, int base) {
  if (IsAscii(text)) return std::string(text);
  const std::vector<uint32_t> codepoints = Utf8ToCodepoints(text);
  if (!HasRtlLetter(codepoints)) return std::string(text);  // its own bytes, stray ones included
  const std::vector<uint32_t> shaped = ShapeCodepoints(codepoints);
  std::vector<uint32_t> out;
  out.reserve(shaped.size());
  auto start = shaped.begin();
  while (true) {
    auto end = std::find(start, shaped.end(), 0x000Au);
    const std::vector<uint32_t> line(start, end);
    // A line without a strong letter resolves to -1, which the maximum turns into left-to-right.
    const int level = base >= 0 ? base : std::max(ResolveBaseLevel(line), 0);
    const std::vector<uint32_t> visual = ReorderLine(line, level);
    out.insert(out.end(), visual.begin(), visual.end());
    // Tested before the line feed is added, so the output has as many line feeds as the input; a
    // text ending in one just gets an empty last line.
    if (end == shaped.end()) break;
    out.push_back(0x000A);
    start = end + 1;
  }
  return CodepointsToUtf8(out);
}

std::string ToVisualOrderKeepId(std::string_view text) {
  const size_t id = text.size() < 2 ? std::string_view::npos : text.find("##");
  if (id == std::string_view::npos) return ToVisualOrder(text, -1);
  // Only the visible part is converted. The id keeps its exact bytes, so the widget's identity
  // does not depend on reordering.
  return ToVisualOrder(text.substr(0, id), -1) + std::string(text.substr(id));
}

bool ContainsRtl(std::string_view text) {
  if (IsAscii(text)) return false;
  return HasRtlLetter(Utf8ToCodepoints(text));
}

// Line feeds are not strong and do not stop the scan, so a later line can decide when the first
// has no strong letter.
bool IsRtlParagraph(std::string_view text) { return ResolveBaseLevel(Utf8ToCodepoints(text)) == 1; }

std::string ShapeArabic(std::string_view text) {
  if (IsAscii(text)) return std::string(text);
  return CodepointsToUtf8(ShapeCodepoints(Utf8ToCodepoints(text)));
}

}  // namespace qs::rtl
