// Reordering of one line: the weak-type rules W1-W7, the neutral rules N1-N2, the implicit levels
// I1-I2, L1 for separators and trailing white space, L2's reversals and L4's fixed mirror pairs.
#include "ui/Rtl.h"

#include <algorithm>

namespace qs::rtl {
namespace {

// Puts one line into display order. ReorderLine asks ResolveLevels for a level per code point,
// then reverses runs of an index list, so the line itself and its levels stay in logical order
// throughout. ResolveLevels runs the weak pass before the neutral pass, because the latter takes
// everything except L, R, EN and AN for neutral. Nothing is kept between calls, and base has to be
// 0 or 1.
bool IsStrong(Bidi b) { return b == Bidi::L || b == Bidi::R || b == Bidi::AL; }

// Works in both directions, and a code point in no pair comes back unchanged.
uint32_t Mirror(uint32_t c) {
  static constexpr uint32_t kPairs[][2] = {{0x0028, 0x0029}, {0x003C, 0x003E}, {0x005B, 0x005D},
                                           {0x007B, 0x007D}, {0x00AB, 0x00BB}, {0x2039, 0x203A}};
  for (const auto& p : kPairs) {
    if (c == p[0]) return p[1];
    if (c == p[1]) return p[0];
  }
  return c;
}

// Each pass rewrites w in place and reads what the pass before it left, so their order matters.
void ResolveWeakTypes(std::vector<Bidi>& w, int base) {
  const size_t n = w.size();
  const Bidi sos = base == 0 ? Bidi::L : Bidi::R;
  // w[i - 1] is already resolved, so a run of several marks takes the class of the character
  // before the run.
  for (size_t i = 0; i < n; ++i) {  // W1
    if (w[i] == Bidi::NSM) w[i] = i == 0 ? sos : w[i - 1];
  }
  Bidi strong = sos;
  // Has to run before W3, which erases the difference between AL and R that decides here whether a
  // number becomes AN.
  for (Bidi& b : w) {  // W2
    if (IsStrong(b)) strong = b;
    else if (b == Bidi::EN && strong == Bidi::AL) b = Bidi::AN;
  }
  for (Bidi& b : w) {  // W3
    if (b == Bidi::AL) b = Bidi::R;
  }
  if (n >= 3) {  // W4
    // A separator counts only when it stands alone between numbers: in 1.2 the dot becomes EN, in
    // 1..2 neither dot does.
    for (size_t i = 1; i + 1 < n; ++i) {
      if ((w[i] == Bidi::ES || w[i] == Bidi::CS) && w[i - 1] == Bidi::EN && w[i + 1] == Bidi::EN) w[i] = Bidi::EN;
      else if (w[i] == Bidi::CS && w[i - 1] == Bidi::AN && w[i + 1] == Bidi::AN) w[i] = Bidi::AN;
    }
  }
  for (size_t i = 0; i < n;) {  // W5
    if (w[i] != Bidi::ET) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < n && w[end] == Bidi::ET) ++end;
    // One number on either side is enough for the whole run, so the signs in both $5 and 5%%
    // become EN.
    if ((i > 0 && w[i - 1] == Bidi::EN) || (end < n && w[end] == Bidi::EN)) std::fill(w.begin() + i, w.begin() + end, Bidi::EN);
    i = end;
  }
  for (Bidi& b : w) {  // W6
    if (b == Bidi::ES || b == Bidi::ET || b == Bidi::CS) b = Bidi::ON;
  }
  // W2 left its last strong class here, so the scan starts afresh from the line's edge.
  strong = sos;
  for (Bidi& b : w) {  // W7
    if (b == Bidi::L || b == Bidi::R) strong = b;
    else if (b == Bidi::EN && strong == Bidi::L) b = Bidi::L;
  }
}

void ResolveNeutralTypes(std::vector<Bidi>& w, int base) {
  const size_t n = w.size();
  // Numbers count as right-to-left when they border a neutral run.
  auto direction = [](Bidi b) { return b == Bidi::L ? 0 : 1; };
  auto isNeutral = [](Bidi b) { return b != Bidi::L && b != Bidi::R && b != Bidi::EN && b != Bidi::AN; };
  for (size_t i = 0; i < n;) {
    if (!isNeutral(w[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < n && isNeutral(w[end])) ++end;
    const int before = i == 0 ? base : direction(w[i - 1]);
    const int after = end == n ? base : direction(w[end]);
    // With base 0, a space between two R letters becomes R, while one between R and L becomes L,
    // the base direction.
    const int resolved = before == after ? before : base;
    std::fill(w.begin() + i, w.begin() + end, resolved == 0 ? Bidi::L : Bidi::R);
    i = end;
  }
}

}  // namespace

int ResolveBaseLevel(const std::vector<uint32_t>& codepoints) {
  for (uint32_t c : codepoints) {
    const Bidi b = BidiClass(c);
    if (b == Bidi::L) return 0;
    if (b == Bidi::R || b == Bidi::AL) return 1;
  }
  // Digits, marks and punctuation are not strong, so a line holding nothing else ends here.
  return -1;
}

std::vector<int> ResolveLevels(const std::vector<uint32_t>& line, int base) {
  const size_t n = line.size();
  std::vector<Bidi> initial(n);
  for (size_t i = 0; i < n; ++i) initial[i] = BidiClass(line[i]);
  // The rules overwrite w, but L1 below needs the original classes, so both are kept.
  std::vector<Bidi> w = initial;
  for (Bidi& b : w) {
    if (b == Bidi::BN) b = Bidi::ON;
  }
  ResolveWeakTypes(w, base);
  ResolveNeutralTypes(w, base);

  std::vector<int> levels(n);
  for (size_t i = 0; i < n; ++i) {  // I1, I2
    if (base == 0) levels[i] = w[i] == Bidi::R ? 1 : (w[i] == Bidi::AN || w[i] == Bidi::EN) ? 2 : 0;
    else levels[i] = (w[i] == Bidi::L || w[i] == Bidi::EN || w[i] == Bidi::AN) ? 2 : 1;
  }
  bool trailing = true;  // L1: inside white space that reaches the end or a separator
  // Walking backwards shows whether white space reaches the line's end or a separator; such white
  // space returns to the base level, whatever the neutral rules gave it.
  for (size_t i = n; i-- > 0;) {
    const Bidi b = initial[i];
    if (b == Bidi::B || b == Bidi::S) {
      levels[i] = base;
      trailing = true;
    } else if (b == Bidi::WS || b == Bidi::BN) {
      if (trailing) levels[i] = base;
    } else {
      trailing = false;
    }
  }
  return levels;
}

std::vector<uint32_t> ReorderLine(const std::vector<uint32_t>& line, int base) {
  const size_t n = line.size();
  const std::vector<int> levels = ResolveLevels(line, base);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  int highest = 0;
  int lowestOdd = 1000;
  for (int l : levels) {
    highest = std::max(highest, l);
    if (l % 2 == 1) lowestOdd = std::min(lowestOdd, l);
  }
  if (lowestOdd != 1000) {  // L2; a line without odd levels stays as it is
    // Levels 1 1 2 2 (two letters, two digits) first give the order 0 1 3 2, then 2 3 1 0: the
    // second reversal restores the digits' reading order.
    for (int level = highest; level >= std::max(lowestOdd, 1); --level) {
      for (size_t i = 0; i < n;) {
        if (levels[order[i]] < level) {
          ++i;
          continue;
        }
        size_t end = i;
        while (end < n && levels[order[end]] >= level) ++end;
        std::reverse(order.begin() + i, order.begin() + end);
        i = end;
      }
    }
  }
  std::vector<uint32_t> out;
  out.reserve(n);
  for (size_t i : order) out.push_back(levels[i] % 2 == 1 ? Mirror(line[i]) : line[i]);  // L4
  return out;
}

}  // namespace qs::rtl
