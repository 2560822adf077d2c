// Bounds of an sfnt file: the collection header, the face's table directory, every table inside
// the file, and inside the tables the fields and arrays that glyph look-ups, metrics and outlines
// index (cmap subtables, hmtx for every glyph, loca within glyf, every TrueType outline). A glyph
// look-up must still refuse ids past the glyph count (FontFile::HasGlyph).
#include "ui/FontTableCheck.h"

#include <cstring>
#include <utility>
#include <vector>

namespace qs {
namespace {

struct Bytes {
  const uint8_t* data;
  uint64_t size;

  bool Has(uint64_t at, uint64_t count) const { return at <= size && count <= size - at; }
  uint16_t U16(uint64_t at) const { return static_cast<uint16_t>(data[at] << 8 | data[at + 1]); }
  uint32_t U32(uint64_t at) const {
    return static_cast<uint32_t>(data[at]) << 24 | static_cast<uint32_t>(data[at + 1]) << 16 |
           static_cast<uint32_t>(data[at + 2]) << 8 | data[at + 3];
  }
  bool Tag(uint64_t at, const char* tag) const { return std::memcmp(data + at, tag, 4) == 0; }
};

struct Table {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool present = false;
};

struct Tables {
  Table cmap, head, hhea, hmtx, maxp, loca, glyf, cff;
};

bool IsSingleFont(const Bytes& b, uint64_t at) {
  return b.Tag(at, "\0\1\0\0") || b.Tag(at, "true") || b.Tag(at, "OTTO") || b.Tag(at, "typ1") ||
         b.Tag(at, "1\0\0\0");
}

bool ReadDirectory(const Bytes& b, uint64_t at, Tables& t) {
  if (!b.Has(at, 12) || !IsSingleFont(b, at)) return false;
  const uint64_t count = b.U16(at + 4);
  if (!b.Has(at + 12, count * 16)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t record = at + 12 + i * 16;
    Table table{b.U32(record + 8), b.U32(record + 12), true};
    if (!b.Has(table.offset, table.length)) return false;
    const struct {
      const char* tag;
      Table* slot;
    } known[] = {{"cmap", &t.cmap}, {"head", &t.head}, {"hhea", &t.hhea}, {"hmtx", &t.hmtx},
                 {"maxp", &t.maxp}, {"loca", &t.loca}, {"glyf", &t.glyf}, {"CFF ", &t.cff}};
    for (const auto& k : known) {
      if (b.Tag(record, k.tag)) *k.slot = table;
    }
  }
  return true;
}

// A format 4 subtable's binary-search fields as the format defines them from the segment count:
// stb_truetype walks its search by them, so other values take it outside the segment arrays.
bool SearchFieldsSound(const Bytes& b, uint64_t sub) {
  const uint64_t segments = b.U16(sub + 6) / 2;
  if (segments == 0 || b.U16(sub + 6) % 2 != 0) return false;
  uint64_t power = 1, log = 0;
  while (power * 2 <= segments) {
    power *= 2;
    ++log;
  }
  return b.U16(sub + 8) == power * 2 && b.U16(sub + 10) == log && b.U16(sub + 12) == segments * 2 - power * 2;
}

bool SubtableSound(const Bytes& b, uint64_t sub, uint64_t end) {
  if (sub + 4 > end) return false;
  const uint16_t format = b.U16(sub);
  if (format == 4) {
    if (sub + 14 > end || !SearchFieldsSound(b, sub)) return false;
    const uint64_t segments = b.U16(sub + 6) / 2;
    if (sub + 16 + segments * 8 > end) return false;  // four segment arrays and the reserved word
    for (uint64_t s = 0; s < segments; ++s) {  // glyph ids reached through a range offset
      const uint64_t rangeOffsetAt = sub + 16 + segments * 6 + s * 2;
      const uint64_t rangeOffset = b.U16(rangeOffsetAt);
      const uint64_t first = b.U16(sub + 16 + segments * 2 + s * 2);
      const uint64_t last = b.U16(sub + 14 + s * 2);
      if (rangeOffset != 0 && (last < first || rangeOffsetAt + rangeOffset + (last - first) * 2 + 2 > end)) return false;
    }
  } else if (format == 12 || format == 13) {
    if (sub + 16 > end || sub + 16 + static_cast<uint64_t>(b.U32(sub + 12)) * 12 > end) return false;
  } else if (format == 0) {
    if (sub + 6 + 256 > end || sub + b.U16(sub + 2) > end) return false;
  } else if (format == 6) {
    if (sub + 10 > end || sub + 10 + static_cast<uint64_t>(b.U16(sub + 8)) * 2 > end) return false;
  }
  return true;
}

// Every subtable inside the cmap, and the one stb_truetype will use (the last Unicode one) of a
// format it reads: it asserts on the others.
bool CmapSound(const Bytes& b, const Table& cmap) {
  if (cmap.length < 4) return false;
  const uint64_t count = b.U16(cmap.offset + 2);
  if (4 + count * 8 > cmap.length) return false;
  const uint64_t end = cmap.offset + cmap.length;
  uint64_t used = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t record = cmap.offset + 4 + i * 8;
    const uint64_t sub = cmap.offset + b.U32(record + 4);
    if (!SubtableSound(b, sub, end)) return false;
    const uint16_t platform = b.U16(record), encoding = b.U16(record + 2);
    if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) used = sub;
  }
  if (used == 0) return false;
  const uint16_t format = b.U16(used);
  return format == 0 || format == 4 || format == 6 || format == 12 || format == 13;
}

// One simple glyph: contour ends that rise (stb_truetype sizes its vertex list by them) and the
// flags and coordinates inside the glyph's bytes.
bool SimpleGlyphSound(const Bytes& b, uint64_t at, uint64_t end, uint64_t contours) {
  uint64_t p = at + 10;
  if (p + contours * 2 + 2 > end) return false;
  int64_t last = -1;
  for (uint64_t i = 0; i < contours; ++i) {
    const int64_t point = b.U16(p + i * 2);
    if (point <= last) return false;
    last = point;
  }
  const uint64_t points = static_cast<uint64_t>(last) + 1;
  p += contours * 2;
  p += 2 + b.U16(p);  // instructions
  std::vector<uint8_t> flags;
  flags.reserve(points);
  while (flags.size() < points) {
    if (p >= end) return false;
    const uint8_t f = b.data[p++];
    flags.push_back(f);
    if (f & 8) {
      if (p >= end) return false;
      for (int r = b.data[p++]; r > 0 && flags.size() < points; --r) flags.push_back(f);
    }
  }
  // a last contour of one off-curve point makes stb_truetype look one point past its list
  const int64_t lastStart = contours > 1 ? b.U16(at + 10 + (contours - 2) * 2) + 1 : 0;
  if (lastStart == last && !(flags.back() & 1)) return false;
  uint64_t coordinates = 0;
  for (uint8_t f : flags) {
    coordinates += (f & 2) ? 1 : (f & 16) ? 0 : 2;
    coordinates += (f & 4) ? 1 : (f & 32) ? 0 : 2;
  }
  return p + coordinates <= end;
}

// A composite glyph's components inside its bytes, each placed by x/y offsets (the only kind
// stb_truetype draws) and naming an existing glyph; returns them through `parts`.
bool CompositeGlyphSound(const Bytes& b, uint64_t at, uint64_t end, uint64_t glyphs, std::vector<uint16_t>& parts) {
  uint64_t p = at + 10;
  for (bool more = true; more;) {
    if (p + 4 > end) return false;
    const uint16_t flags = b.U16(p);
    const uint16_t part = b.U16(p + 2);
    if (!(flags & 2) || part >= glyphs) return false;
    p += 4 + ((flags & 1) ? 4 : 2) + ((flags & 8) ? 2 : (flags & 64) ? 4 : (flags & 128) ? 8 : 0);
    if (p > end) return false;
    parts.push_back(part);
    more = (flags & 32) != 0;
  }
  return true;
}

// Every glyph's outline: stb_truetype reads outlines without bounds, asserts on components it
// can't place and follows components without a depth limit, so cycles are refused too.
bool OutlinesSound(const Bytes& b, const Tables& t) {
  if (t.cff.present && !t.glyf.present) return true;  // stb_truetype's CFF reader is bounded
  if (!t.glyf.present || !t.loca.present) return false;
  const uint64_t glyphs = b.U16(t.maxp.offset + 4);
  const bool longOffsets = b.U16(t.head.offset + 50) != 0;
  const uint64_t entry = longOffsets ? 4 : 2;
  if ((glyphs + 1) * entry > t.loca.length) return false;
  auto offset = [&](uint64_t g) {
    const uint64_t at = t.loca.offset + g * entry;
    return longOffsets ? b.U32(at) : static_cast<uint64_t>(b.U16(at)) * 2;
  };
  std::vector<std::vector<uint16_t>> parts(glyphs);
  for (uint64_t g = 0; g < glyphs; ++g) {
    const uint64_t start = offset(g), next = offset(g + 1);
    if (next < start || next > t.glyf.length) return false;
    if (next == start) continue;  // an empty glyph
    const uint64_t at = t.glyf.offset + start, end = t.glyf.offset + next;
    if (at + 10 > end) return false;
    const int16_t contours = static_cast<int16_t>(b.U16(at));
    if (contours > 0 && !SimpleGlyphSound(b, at, end, static_cast<uint64_t>(contours))) return false;
    if (contours < 0 && !CompositeGlyphSound(b, at, end, glyphs, parts[g])) return false;
  }
  // components must not lead back to a glyph being drawn
  std::vector<uint8_t> state(glyphs, 0);  // 0 unseen, 1 on the path, 2 done
  std::vector<std::pair<uint64_t, size_t>> path;
  for (uint64_t root = 0; root < glyphs; ++root) {
    if (state[root] || parts[root].empty()) continue;
    path.push_back({root, 0});
    state[root] = 1;
    while (!path.empty()) {
      auto& [g, next] = path.back();
      if (next == parts[g].size()) {
        state[g] = 2;
        path.pop_back();
        continue;
      }
      const uint16_t part = parts[g][next++];
      if (state[part] == 1) return false;
      if (state[part] == 0) {
        state[part] = 1;
        path.push_back({part, 0});
      }
    }
  }
  return true;
}

}  // namespace

int64_t CheckedFontFaceOffset(const uint8_t* data, size_t size, uint32_t face) {
  const Bytes b{data, size};
  if (!data || !b.Has(0, 12)) return -1;
  uint64_t at = 0;
  if (b.Tag(0, "ttcf")) {
    const uint64_t fonts = b.U32(8);
    if (face >= fonts || !b.Has(12, fonts * 4)) return -1;
    at = b.U32(12 + uint64_t{face} * 4);
  } else if (face != 0) {
    return -1;
  }
  Tables t;
  if (!ReadDirectory(b, at, t)) return -1;
  if (!t.cmap.present || !t.head.present || !t.hhea.present || !t.hmtx.present || !t.maxp.present) return -1;
  if (t.head.length < 54 || t.hhea.length < 36 || t.maxp.length < 6) return -1;
  // metrics of every glyph: the long records, then one side bearing per remaining glyph
  const uint64_t longMetrics = b.U16(t.hhea.offset + 34), glyphs = b.U16(t.maxp.offset + 4);
  if (longMetrics == 0 || longMetrics > glyphs || longMetrics * 4 + (glyphs - longMetrics) * 2 > t.hmtx.length) return -1;
  if (!CmapSound(b, t.cmap) || !OutlinesSound(b, t)) return -1;
  return static_cast<int64_t>(at);
}

}  // namespace qs
