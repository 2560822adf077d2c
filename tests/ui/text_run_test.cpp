// Runs of the real player on a level whose folder brings a string table in three languages and
// its own fonts: the font search at the level start, the atlas rebuilt between frames, with
// OpenGL and with Vulkan under validation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/SwiftShader.h"

namespace qs {
namespace {

namespace fs = std::filesystem;

const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The greeting is pasted into the JSON as it stands, without escaping, so a quote or backslash in
// it would break the table. The two strings and three languages here are the numbers the tests
// look for in the player's log line.
std::string Table(const std::string& hebrewGreeting) {
  return R"({"strings": {"greeting": {"en": "Hello world", "he": ")" + hebrewGreeting + R"(", "ar": "مرحبا بالعالم"},
                          "quit": {"en": "Quit", "he": "יציאה", "ar": "خروج"}},
             "languages": {"en": "English", "he": "עברית", "ar": "العربية"}})";
}

// A level folder: the level, its "strings.json" and a "fonts" folder holding A.TTF and b.otf
// (both DejaVu Sans).
class TextLevel {
 public:
  // The checks are EXPECT because an ASSERT returns from its function, which a constructor doesn't
  // allow. A missing system font ends the test differently: copy_file throws.
  explicit TextLevel(const std::string& table) {
    test::LevelBuilder builder;
    builder.AddNode({.name = "Box", .mesh = builder.AddMesh({test::CubePrimitive()})});
    EXPECT_TRUE(builder.Write(level()));
    test::WriteText(m_dir / "strings.json", table);
    fs::create_directories(fonts());
    fs::copy_file(kDejaVu, fonts() / "A.TTF");
    fs::copy_file(kDejaVu, fonts() / "b.otf");
  }
  fs::path level() const { return m_dir / "hall.glb"; }
  fs::path folder() const { return m_dir.path(); }
  fs::path fonts() const { return m_dir / "fonts"; }

  // The renderer's arguments come first and the level's path last, so a test can pass further
  // options along with the renderer. QS_AUDIO_NULL and QS_LANGUAGE are set after the caller's
  // variables are copied and therefore win over them.
  test::PlayerRun Run(std::vector<std::string> renderer, std::map<std::string, std::string> env = {}) const {
    test::PlayerRunOptions run;
    run.args = renderer;
    for (const char* a : {"--size", "320", "240"}) run.args.push_back(a);
    run.args.push_back(level().string());
    run.env = env;
    run.env["QS_AUDIO_NULL"] = "1";
    run.env["QS_LANGUAGE"] = "he";
    run.timeLimitSeconds = 90;
    return test::RunPlayer(run);
  }

 private:
  test::TempDir m_dir;
};

TEST(TextRun, LevelFontsServeTheTablesAndTheAtlasIsRebuiltOnce) {
  QS_SKIP_WITHOUT_DISPLAY();
  TextLevel level(Table("שלום עולם 123"));
  const test::PlayerRun run = level.Run({"--opengl", "--timeout", "2"});
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_EQ(Count(run.log, "info  Localisation: 2 strings in 3 languages; showing he"), 1) << run.log;
  // The line break ends the match right after the path, so the characters must come from exactly
  // this file.
  EXPECT_EQ(Count(run.log, "characters from " + (level.fonts() / "A.TTF").string() + "\n"), 1) << run.log;
  EXPECT_EQ(Count(run.log, " characters from "), 1) << "A.TTF has them all: b.otf and the system fonts are not read";
  EXPECT_EQ(Count(run.log, "no font here has"), 0) << run.log;
  EXPECT_EQ(Count(run.log, "info  Fonts rebuilt: "), 1) << run.log;
  // If the rebuild line is missing, the inner find gives npos, the outer search starts past the
  // end and the check fails too.
  EXPECT_NE(run.log.find(" atlas\n", run.log.find("Fonts rebuilt: ")), std::string::npos);
}

TEST(TextRun, ACharacterNoFontHasIsWarnedAboutAndACutFontIsSkipped) {
  QS_SKIP_WITHOUT_DISPLAY();
  TextLevel level(Table("שלום \uFFF0"));
  std::vector<char> head(65536);
  {
    std::ifstream(kDejaVu, std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
    // Truncation replaces the whole copy made by TextLevel with its first 65536 bytes. Both
    // streams are temporaries that close at the end of their statements, so the cut file is
    // complete on disk before the player starts.
    std::ofstream(level.fonts() / "A.TTF", std::ios::binary | std::ios::trunc).write(head.data(), static_cast<std::streamsize>(head.size()));
  }
  const test::PlayerRun run = level.Run({"--opengl", "--timeout", "2"});
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_EQ(Count(run.log, (level.fonts() / "A.TTF").string()), 0) << "the cut file is skipped silently\n" << run.log;
  // b.otf is an uncut copy of the same font, so it can take over what A.TTF would have served.
  EXPECT_EQ(Count(run.log, "characters from " + (level.fonts() / "b.otf").string() + "\n"), 1) << run.log;
  EXPECT_EQ(Count(run.log, "warn  Localisation: no font here has 1 of the characters (U+FFF0 first)"), 1) << run.log;
  EXPECT_EQ(Count(run.log, "info  Fonts rebuilt: "), 1) << run.log;
}

TEST(TextRun, LatinOnlyTablesNeedNoSearchAndNoRebuild) {
  QS_SKIP_WITHOUT_DISPLAY();
  // Run asks for Hebrew, which this table lacks, and the log is expected to show "de" instead. The
  // accented letters (U+00C7, U+00DF, U+00FC) all lie below U+0100.
  TextLevel level(R"({"strings": {"greeting": {"en": "Hello", "fr": "Ça va?", "de": "Grüße"}}})");
  const test::PlayerRun run = level.Run({"--opengl", "--timeout", "2"});
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_EQ(Count(run.log, "info  Localisation: 1 strings in 3 languages; showing de"), 1) << run.log;
  EXPECT_EQ(Count(run.log, " characters from "), 0) << run.log;
  EXPECT_EQ(Count(run.log, "Fonts rebuilt"), 0) << run.log;
}

TEST(TextRun, AFolderTableIsReadOnceForAllItsLevels) {
  QS_SKIP_WITHOUT_DISPLAY();
  TextLevel level(Table("שלום"));
  test::LevelBuilder annex;
  annex.AddNode({.name = "Crate", .mesh = annex.AddMesh({test::CubePrimitive()})});
  ASSERT_TRUE(annex.Write(level.folder() / "annex.glb"));
  // The condition on the level's name keeps the annex from loading itself again once it runs the
  // same script.
  test::WriteText(level.folder() / "t.lua", "function on_start() if level_name() == 'hall' then load_level('annex.glb') end end\n");
  const test::PlayerRun run = level.Run({"--opengl", "--script", (level.folder() / "t.lua").string(), "--timeout", "3"});
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  // Without this check the count below could pass with only the first level ever started.
  ASSERT_NE(run.log.find("annex"), std::string::npos) << "the second level started\n" << run.log;
  EXPECT_EQ(Count(run.log, "Localisation: 2 strings in 3 languages"), 1) << "the folder's table is read once\n" << run.log;
}

TEST(TextRun, VulkanRebuildsTheFontTextureUnderValidation) {
  QS_SKIP_WITHOUT_DISPLAY();
  TextLevel level(Table("שלום עולם 123"));
  test::TempDir shots;
  const fs::path shot = shots / "text.png";
  const test::PlayerRun run = level.Run({"--vulkan", "--screenshot", shot.string(), "--frames", "20"},
                                        {{"VK_ICD_FILENAMES", qs::test::kSwiftShaderIcd},
                                         {"QS_VK_VALIDATION", "1"}});
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  // This shows that validation was active, without which finding no messages below would prove
  // nothing. The two texts differ by the colon, so this line isn't counted as a message.
  EXPECT_EQ(Count(run.log, "Vulkan validation on"), 1) << run.log;
  EXPECT_EQ(Count(run.log, "info  Fonts rebuilt: "), 1) << run.log;
  EXPECT_EQ(Count(run.log, "Vulkan validation: "), 0) << run.log;
  EXPECT_TRUE(fs::exists(shot)) << "frames were drawn after the rebuild";
}

}  // namespace
}  // namespace qs
