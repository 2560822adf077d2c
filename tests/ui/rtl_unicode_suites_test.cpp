// The reordering against the Unicode Character Database's own bidi test files (Debian's
// unicode-data, which `make deps` installs): every line inside what the reordering resolves runs,
// the rest is skipped by the rules of unicode_bidi_suites.h, and a changed line in a copy fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include "support/PlayerRunner.h"
#include "ui/unicode_bidi_suites.h"

namespace qs::test {
namespace {

namespace fs = std::filesystem;

const fs::path kUnicode = "/usr/share/unicode";

const UnicodeBidiData& Data() {
  static const UnicodeBidiData data = LoadUnicodeBidiData(kUnicode);
  return data;
}

size_t Skipped(const SuiteRun& run) {
  return std::accumulate(run.skipped.begin(), run.skipped.end(), size_t{0},
                         [](size_t sum, const auto& reason) { return sum + reason.second; });
}

std::string Describe(const SuiteRun& run) {
  std::string out = std::to_string(run.linesRun) + " of " + std::to_string(run.lines) + " lines ran (" +
                    std::to_string(run.cases) + " cases), " + std::to_string(run.failed) + " failed; skipped:";
  for (const auto& [reason, count] : run.skipped) out += " " + reason + " " + std::to_string(count);
  for (const std::string& f : run.failures) out += "\n  " + f;
  return out;
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::string text = ReadText(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void WriteLines(const fs::path& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  WriteText(path, text);
}

TEST(RtlUnicodeSuites, EveryResolvedClassSequenceOfBidiTestMatches) {
  ASSERT_TRUE(Data().error.empty()) << Data().error;
  const SuiteRun run = RunBidiTest(kUnicode / "BidiTest.txt", Data());
  ASSERT_TRUE(run.error.empty()) << run.error;
  std::cout << "BidiTest.txt: " << Describe(run) << "\n";
  EXPECT_EQ(run.failed, 0u) << Describe(run);
  EXPECT_EQ(run.linesRun + Skipped(run), run.lines);
  // class sequences name no character, so only the controls we leave unresolved skip a line
  for (const auto& [reason, count] : run.skipped) EXPECT_TRUE(reason == "explicit" || reason == "bn") << reason;
  EXPECT_GT(run.linesRun, 0u) << Describe(run);
}

TEST(RtlUnicodeSuites, EveryResolvedLineOfBidiCharacterTestMatches) {
  ASSERT_TRUE(Data().error.empty()) << Data().error;
  const SuiteRun run = RunBidiCharacterTest(kUnicode / "BidiCharacterTest.txt", Data());
  ASSERT_TRUE(run.error.empty()) << run.error;
  std::cout << "BidiCharacterTest.txt: " << Describe(run) << "\n";
  EXPECT_EQ(run.failed, 0u) << Describe(run);
  EXPECT_EQ(run.linesRun + Skipped(run), run.lines);
  EXPECT_GT(run.linesRun, 0u) << Describe(run);
}

// A copy of each file with the expected levels of one line that runs changed: the run of the copy
// fails there and nowhere else.
TEST(RtlUnicodeSuites, AChangedLineInACopyOfTheFileFails) {
  ASSERT_TRUE(Data().error.empty()) << Data().error;
  TempDir dir;
  const struct {
    const char* file;
    SuiteRun (*runner)(const fs::path&, const UnicodeBidiData&);
  } cases[] = {{"BidiTest.txt", RunBidiTest}, {"BidiCharacterTest.txt", RunBidiCharacterTest}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const SuiteRun original = c.runner(kUnicode / c.file, Data());
    ASSERT_TRUE(original.error.empty()) << original.error;
    ASSERT_EQ(original.failed, 0u) << Describe(original);
    ASSERT_FALSE(original.ranAt.empty());
    const size_t target = original.ranAt[original.ranAt.size() / 2];  // a line number, from 1
    std::vector<std::string> lines = ReadLines(kUnicode / c.file);
    ASSERT_GE(lines.size(), target);

    // the class-sequence file gives levels on the "@Levels:" line above a group of lines: that
    // group's expectation changes; the other file gives them in the line's fourth field
    size_t changed = target - 1;
    size_t levelsAt = 0;
    if (std::string(c.file) == "BidiTest.txt") {
      while (changed > 0 && lines[changed].rfind("@Levels:", 0) != 0) --changed;
      ASSERT_EQ(lines[changed].rfind("@Levels:", 0), 0u);
      levelsAt = lines[changed].find_first_of("0123456789");
    } else {
      size_t field = 0;
      for (int semicolons = 0; semicolons < 3; ++semicolons) field = lines[changed].find(';', field) + 1;
      levelsAt = lines[changed].find_first_of("0123456789", field);
    }
    ASSERT_NE(levelsAt, std::string::npos);
    const std::string before = lines[changed];
    lines[changed][levelsAt] = lines[changed][levelsAt] == '0' ? '1' : '0';
    const fs::path copy = dir / c.file;
    WriteLines(copy, lines);

    const SuiteRun run = c.runner(copy, Data());
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_GE(run.failed, 1u) << "changed line " << changed + 1 << ": " << before << " -> " << lines[changed];
    EXPECT_EQ(run.linesRun, original.linesRun) << "the change must not move a line between run and skipped";
    // every failure lies in the changed group (up to the next "@Levels:" line), the target among them
    size_t groupEnd = changed + 1;
    while (groupEnd < lines.size() && lines[groupEnd].rfind("@Levels:", 0) != 0) ++groupEnd;
    if (std::string(c.file) == "BidiCharacterTest.txt") groupEnd = changed + 1;
    for (size_t at : run.failedAt) EXPECT_TRUE(at > changed && at <= groupEnd) << "line " << at;
    EXPECT_NE(std::find(run.failedAt.begin(), run.failedAt.end(), target), run.failedAt.end()) << Describe(run);
  }
}

// Without the files there is nothing to compare with: the run says so instead of passing empty.
TEST(RtlUnicodeSuites, AMissingFileIsAnError) {
  TempDir dir;
  EXPECT_NE(RunBidiTest(dir / "BidiTest.txt", Data()).error.find("unicode-data"), std::string::npos);
  EXPECT_NE(RunBidiCharacterTest(dir / "BidiCharacterTest.txt", Data()).error.find("unicode-data"),
            std::string::npos);
  EXPECT_NE(LoadUnicodeBidiData(dir.path()).error.find("unicode-data"), std::string::npos);
}

}  // namespace
}  // namespace qs::test
