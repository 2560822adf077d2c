// The bidi class of every code point and the Arabic marks: fixed range tables searched by
// binary search, so classifying costs no allocation and no table build.
#include "ui/Rtl.h"

#include <algorithm>
#include <iterator>

namespace qs::rtl {
namespace {

// Classifies code points for the reordering and shaping steps. BidiClass finds the one range of
// kClasses that could hold a code point and falls back to L, so left-to-right letters need no
// rows. IsArabicMark answers a narrower question from its own short list, which lets shaping look
// past marks when it seeks a letter's neighbours. Both tables are compile-time constants, so the
// two functions share no changing state.
struct ClassRange {
  uint32_t first;
  uint32_t last;
  Bidi kind;
};

// Sorted, without overlaps; a code point in no range is L.
constexpr ClassRange kClasses[] = {
    {0x0000, 0x0008, Bidi::BN}, {0x0009, 0x0009, Bidi::S},    {0x000A, 0x000A, Bidi::B},
    {0x000B, 0x000C, Bidi::BN}, {0x000D, 0x000D, Bidi::B},    {0x000E, 0x001F, Bidi::BN},
    {0x0020, 0x0020, Bidi::WS}, {0x0021, 0x0022, Bidi::ON},   {0x0023, 0x0025, Bidi::ET},
    {0x0026, 0x002A, Bidi::ON}, {0x002B, 0x002B, Bidi::ES},   {0x002C, 0x002C, Bidi::CS},
    {0x002D, 0x002D, Bidi::ES}, {0x002E, 0x002F, Bidi::CS},   {0x0030, 0x0039, Bidi::EN},
    {0x003A, 0x003A, Bidi::CS}, {0x003B, 0x0040, Bidi::ON},   {0x005B, 0x0060, Bidi::ON},
    {0x007B, 0x007E, Bidi::ON}, {0x007F, 0x007F, Bidi::BN},   {0x0080, 0x009F, Bidi::ON},
    {0x00A0, 0x00A0, Bidi::CS}, {0x00A1, 0x00A1, Bidi::ON},   {0x00A2, 0x00A5, Bidi::ET},
    {0x00A6, 0x00A9, Bidi::ON}, {0x00AB, 0x00AC, Bidi::ON},   {0x00AD, 0x00AD, Bidi::BN},
    {0x00AE, 0x00AF, Bidi::ON}, {0x00B0, 0x00B1, Bidi::ET},   {0x00B2, 0x00B4, Bidi::ON},
    {0x00B6, 0x00B9, Bidi::ON}, {0x00BB, 0x00BF, Bidi::ON},   {0x00D7, 0x00D7, Bidi::ON},
    {0x00F7, 0x00F7, Bidi::ON}, {0x0590, 0x0590, Bidi::R},    {0x0591, 0x05BD, Bidi::NSM},
    {0x05BE, 0x05BE, Bidi::R},  {0x05BF, 0x05BF, Bidi::NSM},  {0x05C0, 0x05C0, Bidi::R},
    {0x05C1, 0x05C2, Bidi::NSM}, {0x05C3, 0x05C3, Bidi::R},   {0x05C4, 0x05C5, Bidi::NSM},
    {0x05C6, 0x05C6, Bidi::R},  {0x05C7, 0x05C7, Bidi::NSM},  {0x05C8, 0x05FF, Bidi::R},
    {0x0600, 0x0605, Bidi::AN}, {0x0606, 0x060F, Bidi::AL},   {0x0610, 0x061A, Bidi::NSM},
    {0x061B, 0x064A, Bidi::AL}, {0x064B, 0x065F, Bidi::NSM},  {0x0660, 0x0669, Bidi::AN},
    {0x066A, 0x066A, Bidi::ET}, {0x066B, 0x066C, Bidi::AN},   {0x066D, 0x066F, Bidi::AL},
    {0x0670, 0x0670, Bidi::NSM}, {0x0671, 0x06D5, Bidi::AL},  {0x06D6, 0x06DC, Bidi::NSM},
    {0x06DD, 0x06DE, Bidi::AL}, {0x06DF, 0x06E4, Bidi::NSM},  {0x06E5, 0x06E6, Bidi::AL},
    {0x06E7, 0x06E8, Bidi::NSM}, {0x06E9, 0x06E9, Bidi::AL},  {0x06EA, 0x06ED, Bidi::NSM},
    {0x06EE, 0x06EF, Bidi::AL}, {0x06F0, 0x06F9, Bidi::EN},   {0x06FA, 0x08FF, Bidi::AL},
    {0x2000, 0x200A, Bidi::WS}, {0x200B, 0x200D, Bidi::BN},   {0x200F, 0x200F, Bidi::R},
    {0x2010, 0x2027, Bidi::ON}, {0x2028, 0x2028, Bidi::WS},   {0x2029, 0x2029, Bidi::B},
    {0x202A, 0x202E, Bidi::BN}, {0x202F, 0x202F, Bidi::ON},   {0x2030, 0x2034, Bidi::ET},
    {0x2035, 0x205F, Bidi::ON}, {0x2060, 0x206F, Bidi::BN},   {0x20A0, 0x20CF, Bidi::ET},
    {0x2100, 0x2BFF, Bidi::ON}, {0x3000, 0x3000, Bidi::WS},   {0x3001, 0x3003, Bidi::ON},
    {0x3008, 0x3020, Bidi::ON}, {0xFB1D, 0xFB1D, Bidi::R},    {0xFB1E, 0xFB1E, Bidi::NSM},
    {0xFB1F, 0xFB4F, Bidi::R},  {0xFB50, 0xFDFF, Bidi::AL},   {0xFE70, 0xFEFE, Bidi::AL},
    {0xFEFF, 0xFEFF, Bidi::BN},
};

struct MarkRange {
  uint32_t first;
  uint32_t last;
};

// These are the same seven ranges that kClasses gives NSM between 0x0600 and 0x06FF. Keep the two
// lists in step, or a code point would be a mark for the bidi rules but not for shaping.
constexpr MarkRange kArabicMarks[] = {{0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC},
                                      {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}};

}  // namespace

// Relies on kClasses being sorted without overlaps: the search compares only the upper ends and
// yields a single candidate.
Bidi BidiClass(uint32_t c) {
  // the first range whose last code point is at or above c
  auto it = std::lower_bound(std::begin(kClasses), std::end(kClasses), c,
                             [](const ClassRange& r, uint32_t v) { return r.last < v; });
  // The candidate may start above c when c falls in a gap. For 0x0041 the search stops at 0x005B
  // to 0x0060, whose first is too high, so the result is L; above 0xFEFF there is no candidate,
  // which also gives L.
  return it != std::end(kClasses) && it->first <= c ? it->kind : Bidi::L;
}

bool IsArabicMark(uint32_t c) {
  // The bounds are the lowest first and highest last of kArabicMarks. They spare other text the
  // loop, and a range added outside them would never be reached.
  if (c < 0x0610 || c > 0x06ED) return false;
  for (const MarkRange& r : kArabicMarks) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

}  // namespace qs::rtl
