// Arabic shaping: the joining table (built once) and the choice of each letter's contextual form,
// with the lam-alef ligatures. Marks are transparent: they neither join nor break a join.
#include "ui/Rtl.h"

#include <algorithm>
#include <mutex>

namespace qs::rtl {
namespace {

// Chooses a presentation form for each Arabic letter from its neighbours in logical order, so
// shaping has to come before reordering. ShapeCodepoints looks each letter up with FindJoining,
// skips marks on both sides, and adds an offset to the letter's first form. All look-ups go
// through Table, which fills the shared table on first use and hands out references to it
// afterwards.
constexpr uint32_t kTatweel = 0x0640;
constexpr uint32_t kZeroWidthJoiner = 0x200D;
constexpr uint32_t kLam = 0x0644;
constexpr uint32_t kLamAlefFirst = 0xFEF5;
// The alefs that join lam into one ligature, in the order of their ligatures.
constexpr uint32_t kLigatureAlefs[] = {0x0622, 0x0623, 0x0625, 0x0627};

int FormCount(uint8_t type) { return type == kJoinDual ? 4 : type == kJoinRight ? 2 : 1; }

// form is a reference that moves on by each letter's form count, so a run continues where the
// previous one stopped. A wrong type letter would shift the forms of every letter after it.
void AddRun(std::vector<JoiningEntry>& table, uint32_t first, const char* types, uint32_t& form) {
  for (uint32_t c = first; *types; ++c, ++types) {
    const uint8_t type = *types == 'D' ? kJoinDual : *types == 'R' ? kJoinRight : kJoinNone;
    table.push_back({c, type, form});
    form += static_cast<uint32_t>(FormCount(type));
  }
}

const std::vector<JoiningEntry>& Table() {
  static std::once_flag once;
  static std::vector<JoiningEntry> table;
  std::call_once(once, [] { table = BuildJoiningTable(); });
  return table;
}

int LigatureIndex(uint32_t c) {
  for (int i = 0; i < 4; ++i) {
    if (kLigatureAlefs[i] == c) return i;
  }
  return -1;
}

}  // namespace

std::vector<JoiningEntry> BuildJoiningTable() {
  std::vector<JoiningEntry> table;
  // The first run covers 0x0621 to 0x063A and leaves form at 0xFED1, where the second begins with
  // 0x0641. Swapping the two calls would give wrong forms.
  uint32_t form = 0xFE80;
  AddRun(table, 0x0621, "URRRRDRDRDDDDDRRRRDDDDDDDD", form);
  AddRun(table, 0x0641, "DDDDDDDRRD", form);
  table.push_back({0x0671, kJoinRight, 0xFB50});
  table.push_back({0x067E, kJoinDual, 0xFB56});
  table.push_back({0x0686, kJoinDual, 0xFB7A});
  table.push_back({0x0698, kJoinRight, 0xFB8A});
  table.push_back({0x06A9, kJoinDual, 0xFB8E});
  table.push_back({0x06AF, kJoinDual, 0xFB92});
  table.push_back({0x06CC, kJoinDual, 0xFBFC});
  // FindJoining's binary search needs ascending code points, in whatever order rows are added
  // above.
  std::sort(table.begin(), table.end(),
            [](const JoiningEntry& a, const JoiningEntry& b) { return a.codepoint < b.codepoint; });
  return table;
}

const JoiningEntry* FindJoining(uint32_t c) {
  // The bounds are the table's first and last letters; a row added outside them would not be
  // found.
  if (c < 0x0621 || c > 0x06CC) return nullptr;
  const std::vector<JoiningEntry>& table = Table();
  auto it = std::lower_bound(table.begin(), table.end(), c,
                             [](const JoiningEntry& e, uint32_t v) { return e.codepoint < v; });
  return it != table.end() && it->codepoint == c ? &*it : nullptr;
}

uint8_t JoiningType(uint32_t c) {
  if (IsArabicMark(c)) return kJoinTransparent;
  if (c == kTatweel || c == kZeroWidthJoiner) return kJoinCausing;
  const JoiningEntry* entry = FindJoining(c);
  return entry ? entry->type : kJoinNone;
}

std::vector<uint32_t> PresentationForms(uint32_t c) {
  std::vector<uint32_t> forms;
  const JoiningEntry* entry = FindJoining(c);
  if (!entry) return forms;
  for (int i = 0; i < FormCount(entry->type); ++i) forms.push_back(entry->firstForm + static_cast<uint32_t>(i));
  if (c == kLam) {
    for (uint32_t f = kLamAlefFirst; f <= kLamAlefFirst + 7; ++f) forms.push_back(f);
  }
  return forms;
}

std::vector<uint32_t> ShapeCodepoints(const std::vector<uint32_t>& in) {
  std::vector<uint32_t> out;
  out.reserve(in.size());
  const size_t n = in.size();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = in[i];
    const JoiningEntry* entry = FindJoining(c);
    if (!entry || entry->type == kJoinNone) {
      out.push_back(entry ? entry->firstForm : c);
      continue;
    }
    // Looks back in the input rather than in out, so the neighbour is still a plain letter with a
    // joining entry.
    size_t before = i;
    while (before > 0 && IsArabicMark(in[before - 1])) --before;
    bool joinsPrevious = false;
    if (before > 0) {
      const uint32_t p = in[before - 1];
      const JoiningEntry* pe = FindJoining(p);
      // Only a dual-joining letter or a joining character connects forward; a right-joining letter
      // such as 0x0627 leaves this one unjoined.
      joinsPrevious = p == kTatweel || p == kZeroWidthJoiner || (pe && pe->type == kJoinDual);
    }
    size_t next = i + 1;
    while (next < n && IsArabicMark(in[next])) ++next;

    if (c == kLam && next < n && LigatureIndex(in[next]) >= 0) {
      // Each alef owns two ligatures, isolated then final. Lam with 0x0627 (index 3) gives 0xFEFB,
      // or 0xFEFC when joined to the letter before.
      out.push_back(kLamAlefFirst + 2 * static_cast<uint32_t>(LigatureIndex(in[next])) + (joinsPrevious ? 1 : 0));
      // Marks between lam and alef would be lost with the skip below, so they are copied after the
      // ligature.
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i + 1), in.begin() + static_cast<std::ptrdiff_t>(next));
      i = next;  // the alef is part of the ligature
      continue;
    }
    const uint8_t nextType = next < n ? JoiningType(in[next]) : kJoinNone;
    const bool joinsNext = entry->type == kJoinDual && nextType >= kJoinRight && nextType <= kJoinCausing;
    // For 0x0628 followed by 0x0627, the first joins only forward and becomes 0xFE8F + 2, the
    // second only backward and becomes 0xFE8D + 1.
    const uint32_t offset = joinsPrevious ? (joinsNext ? 3 : 1) : (joinsNext ? 2 : 0);
    out.push_back(entry->firstForm + offset);
  }
  return out;
}

}  // namespace qs::rtl
