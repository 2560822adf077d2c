// Cross-check of the reordering with GNU FriBidi's command-line tool (libfribidi-bin) on simple
// lines: Hebrew, Latin, digits and punctuation without brackets, where our subset of the
// bidirectional algorithm and the full one must agree.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/PlayerRunner.h"
#include "ui/Rtl.h"

namespace qs {
namespace {

// Each line in display order as fribidi gives it (base direction from the first strong letter).
std::vector<std::string> FribidiVisual(const std::vector<std::string>& lines) {
  test::TempDir dir;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  test::WriteText(dir / "in.txt", text);
  const std::string command = "fribidi --nopad --nobreak --charset UTF-8 '" + (dir / "in.txt").string() + "'";
  std::vector<std::string> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::string current;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c == '\n') {
      out.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(c);
    }
  }
  pclose(pipe);
  return out;
}

TEST(RtlFribidi, SimpleLinesAgreeWithTheFullAlgorithm) {
  const std::vector<std::string> lines = {
      "שלום עולם 123",
      "אבג abc 12 דה",
      "Score: 10 נקודות",
      "abc אבג def",
      "1 2 3 אבג",
      "אבג - דהו, 3.5%",
      "מחיר 25.50 $ לאדם",
      "x אבג 1+2=3 y",
      "אבג: 100, 200 ו-300.",
      "Level 3: מבוך",
      "שלב 12/20 הושלם!",
  };
  const std::vector<std::string> expected = FribidiVisual(lines);
  ASSERT_EQ(expected.size(), lines.size()) << "fribidi (libfribidi-bin) must be installed";
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(rtl::ToVisualOrder(lines[i]), expected[i]) << lines[i];
}

}  // namespace
}  // namespace qs
