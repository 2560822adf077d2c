// Font files as bytes for the font tests: reading and writing them, big-endian fields, the table
// directory, glyph outlines and a one-face collection made from a single font.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qs::test {

inline const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline const std::string kNotoThai = "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf";
inline const std::string kNotoHebrew = "/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf";

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 random(51);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

inline uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

inline void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The directory record of a table, by tag.
inline size_t RecordOf(const std::vector<uint8_t>& font, const char* tag) {
  const size_t count = size_t{font[4]} << 8 | font[5];
  for (size_t i = 0; i < count; ++i) {
    if (std::memcmp(&font[12 + i * 16], tag, 4) == 0) return 12 + i * 16;
  }
  return 0;
}

inline uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

inline void PutU16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Where glyph `g`'s outline starts in the file and how long it is.
inline std::pair<size_t, size_t> GlyphOf(const std::vector<uint8_t>& font, size_t g) {
  const size_t head = U32(font, RecordOf(font, "head") + 8);
  const size_t loca = U32(font, RecordOf(font, "loca") + 8);
  const size_t glyf = U32(font, RecordOf(font, "glyf") + 8);
  const bool longOffsets = U16(font, head + 50) != 0;
  auto at = [&](size_t i) { return longOffsets ? size_t{U32(font, loca + i * 4)} : size_t{U16(font, loca + i * 2)} * 2; };
  return {glyf + at(g), at(g + 1) - at(g)};
}

// The first glyph after .notdef whose outline passes the test; 0 when none does.
inline size_t FirstGlyph(const std::vector<uint8_t>& font, bool (*wanted)(int16_t contours)) {
  const size_t glyphs = U16(font, U32(font, RecordOf(font, "maxp") + 8) + 4);
  for (size_t g = 1; g < glyphs; ++g) {
    auto [at, length] = GlyphOf(font, g);
    if (length >= 10 && wanted(static_cast<int16_t>(U16(font, at)))) return g;
  }
  return 0;
}

// A font collection of one face: DejaVu Sans behind a "ttcf" header, its table offsets moved on.
inline std::vector<uint8_t> CollectionOf(const std::vector<uint8_t>& font) {
  std::vector<uint8_t> ttc{'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 16};
  ttc.insert(ttc.end(), font.begin(), font.end());
  const size_t tables = U16(font, 4);
  for (size_t i = 0; i < tables; ++i) PutU32(ttc, 16 + 12 + i * 16 + 8, U32(ttc, 16 + 12 + i * 16 + 8) + 16);
  return ttc;
}

}  // namespace qs::test
