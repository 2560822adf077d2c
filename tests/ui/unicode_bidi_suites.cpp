/*
 * Turns Unicode's data files into lookup tables and holds the reordering in ui/Rtl.h to the
 * expected results of Unicode's test files. LoadUnicodeBidiData comes first, and its tables go
 * unchanged to both runners, so its error should be looked at before they are used. A runner
 * parses a line, counts it as skipped if it needs something the reordering doesn't do, and
 * otherwise has CheckCase compare levels and display order. A wrong result is recorded and the run
 * goes on, while an unreadable file or malformed line sets the error and ends it, leaving the
 * counts reached so far.
 */
#include "ui/unicode_bidi_suites.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "ui/Rtl.h"

namespace qs::test {

namespace fs = std::filesystem;

// Ours first, in the order of rtl::Bidi, then the explicit controls we don't resolve.
const std::vector<std::string> kClassNames = {"L",   "R",   "AL",  "EN",  "ES",  "ET",  "AN",  "CS",
                                              "NSM", "BN",  "B",   "S",   "WS",  "ON",  "LRE", "LRO",
                                              "RLE", "RLO", "PDF", "LRI", "RLI", "FSI", "PDI"};
namespace {

// Indices 0 to 13 (L to ON) must equal the values of rtl::Bidi, since the two are compared by
// casting. From 14 on come the explicit controls, which have no pool of code points.
constexpr uint8_t kOurClasses = 14;
constexpr uint32_t kCodeSpace = 0x110000;
constexpr size_t kFailuresKept = 20;

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Empty fields are kept, because the callers tell fields apart by position.
std::vector<std::string> Split(const std::string& s, char separator) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, separator)) out.push_back(Trim(part));
  // getline yields nothing after a final separator, so the empty last field is added here.
  // "202A;0;0;x;" thus has five fields, the last being an empty display order.
  if (!s.empty() && s.back() == separator) out.push_back("");
  return out;
}

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Takes the short names of the data lines and the long ones of the "@missing" lines:
// "Right_To_Left" becomes "R" and gives 1. An unknown name gives -1, which the callers treat as a
// bad line.
int ClassIndex(const std::string& name) {
  static const std::map<std::string, std::string> kLong = {{"Left_To_Right", "L"},
                                                           {"Right_To_Left", "R"},
                                                           {"Arabic_Letter", "AL"},
                                                           {"European_Terminator", "ET"}};
  const auto l = kLong.find(name);
  const std::string& shortName = l == kLong.end() ? name : l->second;
  const auto it = std::find(kClassNames.begin(), kClassNames.end(), shortName);
  return it == kClassNames.end() ? -1 : static_cast<int>(it - kClassNames.begin());
}

// "0041..005A" or "0041"
bool ParseRange(const std::string& text, uint32_t& first, uint32_t& last) {
  try {
    const size_t dots = text.find("..");
    // Without dots the position is npos, and substr then takes the whole text.
    first = static_cast<uint32_t>(std::stoul(text.substr(0, dots), nullptr, 16));
    last = dots == std::string::npos ? first : static_cast<uint32_t>(std::stoul(text.substr(dots + 2), nullptr, 16));
  } catch (...) {
    return false;
  }
  // The upper bound lets callers index a table of kCodeSpace entries with either end of the range.
  return first <= last && last < kCodeSpace;
}

// The data lines of a UCD file: what comes before '#', split at ';'.
bool ForEachRecord(const fs::path& path, const std::function<bool(const std::vector<std::string>&, const std::string&)>& f,
                   std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path.string() + " (Debian's unicode-data package installs it)";
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    const size_t hash = line.find('#');
    const std::string comment = hash == std::string::npos ? "" : line.substr(hash);
    const std::string body = Trim(line.substr(0, hash));
    // Only blank lines are dropped here. A line that is all comment still reaches the callback,
    // with no fields, because the class file states its defaults in comments. Each callback
    // therefore has to accept an empty field list.
    if (body.empty() && comment.empty()) continue;
    // A callback returns false for a line it can't parse, which ends the reading with that line in
    // the error.
    if (!f(body.empty() ? std::vector<std::string>{} : Split(body, ';'), comment)) {
      error = path.string() + ": bad line: " + line;
      return false;
    }
  }
  return true;
}

// Removed positions print as in the test files: {0, -1, 1} gives "0 x 1".
std::string Join(const std::vector<int>& v) {
  std::string out;
  for (int x : v) out += (out.empty() ? "" : " ") + (x < 0 ? std::string("x") : std::to_string(x));
  return out;
}

// Pads to four digits as the Unicode files do: {0x41, 0x5D0} gives "0041 05D0". The buffer has
// room for a space, eight digits and the terminator.
std::string Hex(const std::vector<uint32_t>& v) {
  std::string out;
  char buf[16];
  for (uint32_t c : v) {
    std::snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", c);
    out += buf;
  }
  return out;
}

// One case: a line at a base level with its expected levels (-1: removed, x) and display order.
// Returns an empty string when both agree, else what differs.
std::string CheckCase(const UnicodeBidiData& data, const std::vector<uint32_t>& line, int base,
                      const std::vector<int>& levels, const std::vector<int>& order) {
  const std::vector<int> got = rtl::ResolveLevels(line, base);
  // Levels are compared first, so the loop below can index the expected levels knowing that they
  // match the resolved ones.
  if (got != levels) return "levels " + Join(got) + ", expected " + Join(levels);
  std::vector<uint32_t> want;
  // The order lists logical positions from left to right: for the line A B C, the order 2 1 0
  // makes the wanted display C B A.
  for (int i : order) want.push_back(line[static_cast<size_t>(i)]);
  const std::vector<uint32_t> shown = rtl::ReorderLine(line, base);
  bool same = shown.size() == want.size();
  for (size_t k = 0; same && k < want.size(); ++k) {
    if (shown[k] == want[k]) continue;
    // the files leave mirroring out; a right-to-left character may show as its mirror image
    const auto m = data.mirrors.find(want[k]);
    // With U+0028 wanted at level 1, a shown U+0029 passes, but at level 0 it fails. Only odd
    // levels run right to left, so only there is a mirror image accepted.
    same = levels[static_cast<size_t>(order[k])] % 2 == 1 && m != data.mirrors.end() && m->second == shown[k];
  }
  if (!same) return "display order " + Hex(shown) + ", expected " + Hex(want);
  return "";
}

// Descriptions stop at kFailuresKept, but the counts don't: 25 failures give 25 in failed, 25 line
// numbers and 20 texts. A line that fails at several paragraph levels has its number listed once
// for each.
void Fail(SuiteRun& run, size_t number, const std::string& what) {
  ++run.failed;
  run.failedAt.push_back(number);
  if (run.failures.size() < kFailuresKept) run.failures.push_back(what);
}

// "x 0 1" becomes {-1, 0, 1}. The old levels are cleared first, so an empty list leaves none
// behind.
bool ParseLevels(const std::vector<std::string>& words, std::vector<int>& levels) {
  levels.clear();
  for (const std::string& w : words) {
    if (w == "x") {
      levels.push_back(-1);
      continue;
    }
    try {
      levels.push_back(std::stoi(w));
    } catch (...) {
      return false;
    }
  }
  return true;
}

// The order may be shorter than the line, since removed characters don't appear in it. Each entry
// must be below n, because CheckCase uses it to index both the line and its levels.
bool ParseOrder(const std::vector<std::string>& words, std::vector<int>& order, size_t n) {
  order.clear();
  for (const std::string& w : words) {
    try {
      const int i = std::stoi(w);
      if (i < 0 || static_cast<size_t>(i) >= n) return false;
      order.push_back(i);
    } catch (...) {
      return false;
    }
  }
  return true;
}

// Code points that stand for a class in the class-sequence file: those that both the database and
// we give that class, and that neither mirror nor pair as brackets, so that a line's display
// shows nothing but its order.
std::vector<std::vector<uint32_t>> ClassPools(const UnicodeBidiData& data) {
  // One pool per class, indexed by class number. A pool can come out empty, so the caller has to
  // check before drawing from it.
  std::vector<std::vector<uint32_t>> pools(kOurClasses);
  for (uint32_t c = 0; c < 0x10000; ++c) {
    const uint8_t k = data.classes[c];
    if (k >= kOurClasses || static_cast<uint8_t>(rtl::BidiClass(c)) != k) continue;
    if (data.brackets.count(c) || data.mirrors.count(c)) continue;
    pools[k].push_back(c);
  }
  return pools;
}

}  // namespace

UnicodeBidiData LoadUnicodeBidiData(const fs::path& folder) {
  UnicodeBidiData data;
  // Sized for the whole code space before any file is read, so lookups stay in range even if the
  // loading fails.
  data.classes.assign(kCodeSpace, 0);
  const bool classes = ForEachRecord(
      folder / "extracted" / "DerivedBidiClass.txt",
      [&](const std::vector<std::string>& fields, const std::string& comment) {
        std::vector<std::string> f = fields;
        // A later record overwrites an earlier one, so a default has to come before the explicit
        // entries that refine it.
        if (f.empty()) {  // "# @missing: 0590..05FF; Right_To_Left": the default of unlisted code points
          if (comment.rfind("# @missing:", 0) != 0) return true;
          f = Split(Trim(comment.substr(11)), ';');
        }
        uint32_t first = 0;
        uint32_t last = 0;
        const int k = f.size() >= 2 ? ClassIndex(f[1]) : -1;
        if (k < 0 || !ParseRange(f[0], first, last)) return false;
        // The range includes its last code point, hence the + 1: 0041..005A fills 26 entries.
        std::fill(data.classes.begin() + first, data.classes.begin() + last + 1, static_cast<uint8_t>(k));
        return true;
      },
      data.error);
  // Each file is read only if those before it succeeded, so the error keeps describing the first
  // failure.
  const bool brackets = classes && ForEachRecord(
                                       folder / "BidiBrackets.txt",
                                       [&](const std::vector<std::string>& f, const std::string&) {
                                         uint32_t c = 0;
                                         uint32_t pair = 0;
                                         uint32_t unused = 0;
                                         if (f.empty()) return true;
                                         if (f.size() < 3 || !ParseRange(f[0], c, unused) ||
                                             !ParseRange(f[1], pair, unused) || (f[2] != "o" && f[2] != "c"))
                                           return false;
                                         // Both halves of a pair store the closing bracket: U+0028
                                         // and U+0029 both hold U+0029. Matching a pair is then a
                                         // plain comparison of these values.
                                         data.brackets[c] = {f[2] == "o", f[2] == "o" ? pair : c};
                                         return true;
                                       },
                                       data.error);
  // a bracket with a singleton canonical decomposition (U+232A to U+3009) pairs as that character
  std::unordered_map<uint32_t, uint32_t> canonical;
  const bool decompositions =
      brackets && ForEachRecord(
                      folder / "UnicodeData.txt",
                      [&](const std::vector<std::string>& f, const std::string&) {
                        uint32_t c = 0;
                        uint32_t to = 0;
                        uint32_t unused = 0;
                        // A line of comment alone has no fields and is accepted, while a short or
                        // unparsable record is refused.
                        if (f.size() < 6 || !ParseRange(f[0], c, unused)) return f.empty();
                        // Only a bracket that decomposes to a single character matters here. A
                        // leading '<' marks a compatibility mapping, and a space means several
                        // code points.
                        if (!data.brackets.count(c) || f[5].empty() || f[5][0] == '<' ||
                            f[5].find(' ') != std::string::npos)
                          return true;
                        if (!ParseRange(f[5], to, unused)) return false;
                        canonical[c] = to;
                        return true;
                      },
                      data.error);
  // U+2329 and U+232A both hold U+232A as their closing bracket and now hold U+3009. Either can
  // then pair with its counterpart among U+3008 and U+3009.
  for (auto& [c, b] : data.brackets) {
    const auto folded = canonical.find(b.closing);
    if (folded != canonical.end()) b.closing = folded->second;
  }
  if (decompositions) {
    ForEachRecord(
        folder / "BidiMirroring.txt",
        [&](const std::vector<std::string>& f, const std::string&) {
          uint32_t a = 0;
          uint32_t b = 0;
          uint32_t unused = 0;
          if (f.empty()) return true;
          if (f.size() < 2 || !ParseRange(f[0], a, unused) || !ParseRange(f[1], b, unused)) return false;
          data.mirrors[a] = b;
          return true;
        },
        data.error);
  }
  return data;
}

bool HasBracketPair(const std::vector<uint32_t>& line, const UnicodeBidiData& data) {
  std::vector<uint32_t> waiting;  // the closing bracket each opening one on the stack waits for
  for (uint32_t c : line) {
    const auto b = data.brackets.find(c);
    if (b == data.brackets.end()) continue;
    if (b->second.opening) {
      if (waiting.size() == 63) return false;  // the pairing stops where its stack overflows
      // A closing bracket is looked up in the whole stack, not just at its top: in "([)" the last
      // character finds its partner below the waiting "]". One pair settles the answer, so nothing
      // ever needs to be popped.
      waiting.push_back(b->second.closing);
    } else if (std::find(waiting.begin(), waiting.end(), b->second.closing) != waiting.end()) {
      return true;
    }
  }
  return false;
}

SuiteRun RunBidiTest(const fs::path& file, const UnicodeBidiData& data) {
  SuiteRun run;
  std::ifstream in(file);
  if (!in) {
    run.error = "cannot read " + file.string() + " (Debian's unicode-data package installs it)";
    return run;
  }
  const std::vector<std::vector<uint32_t>> pools = ClassPools(data);
  // An empty pool would later mean a remainder by zero when a code point is picked, so the run
  // ends here and names the class.
  for (size_t k = 0; k < pools.size(); ++k) {
    if (pools[k].empty()) {
      run.error = "no code point stands for class " + kClassNames[k];
      return run;
    }
  }
  // Levels and order hold for all data lines until the next "@Levels:" or "@Reorder:" line
  // replaces them. The order stays as words because its range check needs the number of classes,
  // known only at a data line.
  std::vector<int> levels;
  std::vector<std::string> orderWords;
  size_t number = 0;
  for (std::string text; std::getline(in, text);) {
    ++number;
    const std::string line = Trim(text.substr(0, text.find('#')));
    if (line.empty()) continue;
    const std::string where = file.filename().string() + ":" + std::to_string(number);
    if (line.rfind("@Levels:", 0) == 0) {
      if (!ParseLevels(Words(line.substr(8)), levels)) {
        run.error = where + ": bad levels";
        return run;
      }
      continue;
    }
    if (line.rfind("@Reorder:", 0) == 0) {
      orderWords = Words(line.substr(9));
      continue;
    }
    // Other directives are passed over without an error.
    if (line[0] == '@') continue;
    const std::vector<std::string> fields = Split(line, ';');
    if (fields.size() != 2) {
      run.error = where + ": bad line";
      return run;
    }
    ++run.lines;
    std::vector<int> classes;
    for (const std::string& w : Words(fields[0])) classes.push_back(ClassIndex(w));
    std::vector<int> order;
    // Levels need one entry per class, even for removed ones. The -1 of an unknown name must be
    // caught here, before it becomes an index into the pools.
    if (levels.size() != classes.size() || !ParseOrder(orderWords, order, classes.size()) ||
        std::count(classes.begin(), classes.end(), -1) > 0) {
      run.error = where + ": bad line";
      return run;
    }
    // This has to come before code points are picked: a class of 14 or more has no pool. The first
    // reason that applies takes the line, so each skipped line is counted once.
    if (std::any_of(classes.begin(), classes.end(), [](int k) { return k >= kOurClasses; })) {
      ++run.skipped["explicit"];
      continue;
    }
    if (std::count(classes.begin(), classes.end(), static_cast<int>(rtl::Bidi::BN)) > 0) {
      ++run.skipped["bn"];
      continue;
    }
    std::vector<uint32_t> cps;
    for (size_t i = 0; i < classes.size(); ++i) {
      const std::vector<uint32_t>& pool = pools[static_cast<size_t>(classes[i])];
      cps.push_back(pool[(number * 7 + i) % pool.size()]);  // varied across lines, distinct within one
    }
    int bitset = 0;
    try {
      bitset = std::stoi(fields[1], nullptr, 16);
    } catch (...) {
      run.error = where + ": bad paragraph levels";
      return run;
    }
    // Counted once the line is fully parsed, so after a run without error, lines equals linesRun
    // plus all the skipped counts.
    ++run.linesRun;
    run.ranAt.push_back(number);
    static const struct {
      int bit;
      const char* name;
    } kParagraphs[] = {{1, "auto"}, {2, "LTR"}, {4, "RTL"}};
    // The second field is a bit set in hexadecimal: 7 runs the line three times, while 3 runs only
    // "auto" and "LTR". All these cases share the same expected levels and order.
    for (const auto& p : kParagraphs) {
      if (!(bitset & p.bit)) continue;
      ++run.cases;
      int base = p.bit == 2 ? 0 : 1;
      // With "auto" the base level comes from the characters themselves, and a negative result
      // counts as left to right, level 0.
      if (p.bit == 1) base = std::max(0, rtl::ResolveBaseLevel(cps));
      const std::string wrong = CheckCase(data, cps, base, levels, order);
      if (!wrong.empty()) Fail(run, number, where + " (" + fields[0] + "; paragraph " + p.name + "): " + wrong);
    }
  }
  return run;
}

SuiteRun RunBidiCharacterTest(const fs::path& file, const UnicodeBidiData& data) {
  SuiteRun run;
  std::ifstream in(file);
  if (!in) {
    run.error = "cannot read " + file.string() + " (Debian's unicode-data package installs it)";
    return run;
  }
  size_t number = 0;
  for (std::string text; std::getline(in, text);) {
    ++number;
    const std::string line = Trim(text.substr(0, text.find('#')));
    if (line.empty()) continue;
    const std::string where = file.filename().string() + ":" + std::to_string(number);
    const std::vector<std::string> fields = Split(line, ';');
    std::vector<uint32_t> cps;
    std::vector<int> levels;
    std::vector<int> order;
    int direction = -1;
    int paragraph = -1;
    // The fields are code points, direction, paragraph level, levels and display order. The
    // display order may be empty but its separator must be there.
    bool ok = fields.size() == 5;
    if (ok) {
      for (const std::string& w : Words(fields[0])) {
        uint32_t c = 0;
        uint32_t unused = 0;
        // After a bad word the rest are no longer parsed and zeros are added instead, but the line
        // is then refused as a whole.
        ok = ok && ParseRange(w, c, unused);
        cps.push_back(c);
      }
      try {
        direction = std::stoi(fields[1]);
        paragraph = std::stoi(fields[2]);
      } catch (...) {
        ok = false;
      }
      ok = ok && direction >= 0 && direction <= 2 && ParseLevels(Words(fields[3]), levels) &&
           levels.size() == cps.size() && ParseOrder(Words(fields[4]), order, cps.size());
    }
    if (!ok) {
      run.error = where + ": bad line";
      return run;
    }
    ++run.lines;
    if (HasBracketPair(cps, data)) {
      ++run.skipped["brackets"];
      continue;
    }
    // With the classes agreeing, a failure further down points at the reordering, not at the class
    // table. Explicit controls end up here too, as their index in the data is above all of ours.
    if (std::any_of(cps.begin(), cps.end(),
                    [&](uint32_t c) { return data.classes[c] != static_cast<uint8_t>(rtl::BidiClass(c)); })) {
      ++run.skipped["class"];
      continue;
    }
    if (std::any_of(cps.begin(), cps.end(), [](uint32_t c) { return rtl::BidiClass(c) == rtl::Bidi::BN; })) {
      ++run.skipped["bn"];
      continue;
    }
    ++run.linesRun;
    run.ranAt.push_back(number);
    ++run.cases;
    // Direction 0 or 1 is the base level itself, while 2 asks for it to be found from the text,
    // with a negative result taken as 0.
    const int base = direction == 2 ? std::max(0, rtl::ResolveBaseLevel(cps)) : direction;
    std::string wrong;
    // A wrong base level would upset the levels as well, so it is reported by itself and the
    // comparison is left out.
    if (base != paragraph) wrong = "paragraph level " + std::to_string(base) + ", expected " + std::to_string(paragraph);
    else wrong = CheckCase(data, cps, base, levels, order);
    if (!wrong.empty()) Fail(run, number, where + " (" + fields[0] + "; direction " + fields[1] + "): " + wrong);
  }
  return run;
}

}  // namespace qs::test
