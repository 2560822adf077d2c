// Runs the Unicode Character Database's own bidi test files (Debian's unicode-data) through the
// reordering: BidiTest.txt (class sequences at up to three paragraph levels) and
// BidiCharacterTest.txt (code points). Each case checks every code point's level and the display
// order of the line.
//
// The reordering is a subset of the full algorithm, so a line runs only when everything it uses is
// inside that subset. A line is skipped, for the first reason that applies, when it holds:
//   "brackets"   a bracket pair: an opening and a closing bracket of BidiBrackets.txt that the
//                pairing of the bidi algorithm (a stack of 63, canonical equivalents matched) puts
//                together over the whole line; we resolve no pair, so brackets without a partner
//                are plain neutrals and run;
//   "class"      a character whose class in DerivedBidiClass.txt differs from ours (explicit
//                embedding, override and isolate controls among them, which we class BN);
//   "explicit"   (class sequences) LRE, RLE, LRO, RLO, PDF, LRI, RLI, FSI or PDI;
//   "bn"         a BN character: we keep it and treat it as ON rather than removing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace qs::test {

struct UnicodeBidiData {
  std::string error;                                // empty when every file was read
  std::vector<uint8_t> classes;                     // per code point, an index into kClassNames
  struct Bracket {
    bool opening = false;
    uint32_t closing = 0;  // the closing bracket of its pair, canonical equivalents folded
  };
  std::unordered_map<uint32_t, Bracket> brackets;   // BidiBrackets.txt
  std::unordered_map<uint32_t, uint32_t> mirrors;   // BidiMirroring.txt
};

// The class names of DerivedBidiClass.txt, in the order of UnicodeBidiData::classes' values.
extern const std::vector<std::string> kClassNames;

// Reads DerivedBidiClass.txt (under extracted/), BidiBrackets.txt, BidiMirroring.txt and the
// brackets' canonical decompositions in UnicodeData.txt of a Unicode data folder.
UnicodeBidiData LoadUnicodeBidiData(const std::filesystem::path& folder);

struct SuiteRun {
  std::string error;       // the file could not be read or parsed
  size_t lines = 0;        // data lines in the file
  size_t linesRun = 0;     // data lines that ran
  std::vector<size_t> ranAt;  // their line numbers in the file (from 1)
  size_t cases = 0;        // cases run (a class-sequence line is one case per paragraph level)
  size_t failed = 0;       // cases whose levels or order differ
  std::map<std::string, size_t> skipped;  // data lines skipped, by reason
  std::vector<std::string> failures;      // the first failing cases, described
  std::vector<size_t> failedAt;           // the line number of every failing case
};

// True when the pairing of brackets finds at least one pair in the line.
bool HasBracketPair(const std::vector<uint32_t>& line, const UnicodeBidiData& data);

SuiteRun RunBidiTest(const std::filesystem::path& file, const UnicodeBidiData& data);
SuiteRun RunBidiCharacterTest(const std::filesystem::path& file, const UnicodeBidiData& data);

}  // namespace qs::test
