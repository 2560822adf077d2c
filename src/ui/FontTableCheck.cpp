// Bounds of an sfnt file: the collection header, the face's table directory, every table inside
// the file, and inside the tables the fields and arrays that glyph look-ups, metrics and outlines
// index (cmap subtables of format 4 and 12, hmtx, loca within glyf). Outlines themselves are not
// parsed here.
#include "ui/FontTableCheck.h"

#include <cstring>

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

bool CmapSound(const Bytes& b, const Table& cmap) {
  if (cmap.length < 4) return false;
  const uint64_t count = b.U16(cmap.offset + 2);
  if (4 + count * 8 > cmap.length) return false;
  const uint64_t end = cmap.offset + cmap.length;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t sub = cmap.offset + b.U32(cmap.offset + 4 + i * 8 + 4);
    if (sub + 4 > end) return false;
    const uint16_t format = b.U16(sub);
    if (format == 4) {
      if (sub + 14 > end) return false;
      const uint64_t segments = b.U16(sub + 6) / 2;
      // four arrays of segments plus the reserved word
      if (sub + 16 + segments * 8 > end) return false;
      for (uint64_t s = 0; s < segments; ++s) {  // glyph ids reached through a range offset
        const uint64_t rangeOffsetAt = sub + 16 + segments * 6 + s * 2;
        const uint64_t rangeOffset = b.U16(rangeOffsetAt);
        const uint64_t first = b.U16(sub + 16 + segments * 2 + s * 2);
        const uint64_t last = b.U16(sub + 14 + s * 2);
        if (rangeOffset != 0 && (last < first || rangeOffsetAt + rangeOffset + (last - first) * 2 + 2 > end)) return false;
      }
    } else if (format == 12) {
      if (sub + 16 > end) return false;
      if (sub + 16 + static_cast<uint64_t>(b.U32(sub + 12)) * 12 > end) return false;
    } else if (format == 0) {
      if (sub + 6 + 256 > end) return false;
    } else if (format == 6) {
      if (sub + 10 > end || sub + 10 + static_cast<uint64_t>(b.U16(sub + 8)) * 2 > end) return false;
    }
  }
  return true;
}

bool OutlinesSound(const Bytes& b, const Tables& t) {
  if (t.cff.present && !t.glyf.present) return true;
  if (!t.glyf.present || !t.loca.present) return false;
  const uint64_t glyphs = b.U16(t.maxp.offset + 4);
  const bool longOffsets = b.U16(t.head.offset + 50) != 0;
  const uint64_t entry = longOffsets ? 4 : 2;
  if ((glyphs + 1) * entry > t.loca.length) return false;
  for (uint64_t g = 0; g <= glyphs; ++g) {
    const uint64_t at = t.loca.offset + g * entry;
    const uint64_t offset = longOffsets ? b.U32(at) : static_cast<uint64_t>(b.U16(at)) * 2;
    if (offset > t.glyf.length) return false;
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
  if (uint64_t{b.U16(t.hhea.offset + 34)} * 4 > t.hmtx.length) return -1;
  if (!CmapSound(b, t.cmap) || !OutlinesSound(b, t)) return -1;
  return static_cast<int64_t>(at);
}

}  // namespace qs
