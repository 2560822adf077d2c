// The benchmark report: "results.json" and "results.md" as written, the score rules, the machine
// description and the files written (or not) into the output folder.
#include "bench/BenchmarkReport.h"

#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qs {
namespace {

// Sets only the fields that the tests look at. The rest keep their defaults, which the Markdown
// checks below read as "0 draw calls", "0.00 ms" and so on.
bench::StageResult Stage(const std::string& id, const std::string& name, float fps,
                         std::vector<bench::GpuPassTime> passes = {}) {
  bench::StageResult r;
  r.id = id;
  r.name = name;
  r.description = "what " + id + " stresses";
  r.frames = 29;
  r.avg_fps = fps;
  // The frame time follows from the rate, so 60 fps reads 16.67 ms in the tables; fps must not be
  // 0.
  r.avg_ms = 1000.0f / fps;
  r.bodies = 2005;
  r.entities = 2007;
  r.screenshot = "bench_" + id + ".png";
  r.gpu_passes = std::move(passes);
  return r;
}

// Every object's keys in the order the text holds them, at every level.
void ExpectSortedKeys(const nlohmann::ordered_json& value, const std::string& where) {
  if (value.is_object()) {
    std::string previous;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The empty start value sorts before every non-empty key, so the first key passes. The
      // comparison is strict, so two equal neighbours would fail.
      EXPECT_LT(previous, it.key()) << where;
      previous = it.key();
      ExpectSortedKeys(it.value(), where + "/" + it.key());
    }
  } else if (value.is_array()) {
    // Array items may stand in any order; only the objects inside them are checked.
    for (const auto& item : value) ExpectSortedKeys(item, where + "[]");
  }
}

TEST(BenchReport, ResultsJsonHasSortedKeysExactFloatsAndEveryStageField) {
  const std::vector<bench::StageResult> results = {
      Stage("physics", "Physics", 59.94f, {{"Shadows", 1.5f}, {"Main", 2.25f}})};
  const std::string text = bench::ResultsJson(results, 320, 180, "Emberwell (TAA + SSR)", "CPU: x", 59.94f);
  // ordered_json keeps the keys as the text has them. The plain json type sorts them while
  // parsing, and the order check could then never fail.
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
  ExpectSortedKeys(j, "");
  // 59.94 as a float is 59.939998626708984375: the float's value widened, not the decimal text.
  EXPECT_NE(text.find("\"score\": 59.939998626708984,"), std::string::npos) << text;
  // 1000 / 59.94 as a float is 16 + 2799 / 4096, which ends after twelve decimals, so this number
  // is written in full without the long tail that the score has.
  EXPECT_NE(text.find("\"avg_ms\": 16.683349609375,"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"engine\""), std::string::npos) << "indent of 2";
  EXPECT_EQ(j["resolution"], nlohmann::json::array({320, 180}));
  const auto& stage = j["stages"][0];
  // Pins the number of fields in a stage: a new field has to be counted here and in the player
  // run's test, which expects 24 as well.
  EXPECT_EQ(stage.size(), 24u);
  EXPECT_EQ(stage["frames"], 29);
  EXPECT_TRUE(stage["bodies"].is_number_integer());
  EXPECT_EQ(stage["screenshot"], "bench_physics.png");
  // The passes are a list of pairs because an object's sorted keys would put Main before Shadows
  // and lose the order.
  EXPECT_EQ(stage["gpu_passes"].dump(), R"([["Shadows",1.5],["Main",2.25]])") << "in the renderer's order";

  // Without results the "stages" key is left out, not written as an empty list, while the score is
  // still there as 0.
  const nlohmann::json empty = nlohmann::json::parse(bench::ResultsJson({}, 1, 1, "e", "s", 0.0f));
  EXPECT_FALSE(empty.contains("stages"));
  EXPECT_EQ(empty["score"], 0.0);
}

TEST(BenchReport, AnEmptyReportHasTheTableHeaderOnlyAndNoPassSection) {
  const std::string md = bench::ResultsMarkdown({}, 640, 360, "Emberwell (TAA)", "CPU: x\nOS: y", "", 0.0f);
  // rfind with position 0 can only match at the very start, so this checks how the text begins,
  // including the blank lines.
  EXPECT_EQ(md.rfind("# Emberwell (TAA) benchmark\n\n**Score: 0** (geometric mean of average FPS across stages) at "
                     "640x360.\n\n```\nCPU: x\nOS: y\n```\n\n",
                     0),
            0u)
      << md;
  // The separator row is followed at once by a blank line and the closing text, which leaves no
  // room for a stage row.
  EXPECT_NE(md.find("| Submit |\n|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n\nGPU is the time"),
            std::string::npos)
      << md;
  EXPECT_EQ(md.find("- **"), std::string::npos);
  EXPECT_EQ(md.find("### GPU time per pass"), std::string::npos);
  EXPECT_EQ(md.find('\r'), std::string::npos);
  // A negative score asks for the geometric mean; with no stages that is 0, not a division by
  // zero.
  EXPECT_EQ(bench::ReportScore({}, -1.0f), 0.0f);
}

TEST(BenchReport, StagesWithDifferentPassListsShareOnePassTable) {
  const std::vector<bench::StageResult> results = {
      Stage("a", "Alpha", 60.0f, {{"Shadows", 1.0f}, {"Main", 2.0f}}),
      Stage("b", "Beta", 30.0f, {{"Main", 3.5f}, {"Bloom", 0.25f}}),
  };
  const std::string md = bench::ResultsMarkdown(results, 320, 180, "E", "S", "\n## Extra\n", -1.0f);
  // Rows follow the first appearance of each pass across the stages: Shadows and Main come from
  // Alpha, then Bloom is added from Beta. A pass that a stage didn't run shows "-", so it can't be
  // mistaken for 0.00 ms.
  EXPECT_NE(md.find("\n### GPU time per pass (ms)\n\n| Pass | Alpha | Beta |\n|---|---:|---:|\n"
                    "| Shadows | 1.00 | - |\n| Main | 2.00 | 3.50 |\n| Bloom | - | 0.25 |\n\n## Extra\n"),
            std::string::npos)
      << md;
  EXPECT_NE(md.find("| Alpha | what a stresses | 60 | 0 | 16.67 ms | 0.00 ms |"), std::string::npos) << md;
  EXPECT_NE(md.find("- **Beta:** 0 draw calls, 0 lights, 0 shadow faces, 2005 physics bodies, 0 agents, 0 particles, "
                    "2007 entities\n"),
            std::string::npos)
      << md;
  // The extra section is exactly 10 characters long, counting both line breaks.
  EXPECT_EQ(md.substr(md.size() - 10), "\n## Extra\n") << "the extra text comes last, unchanged";
}

TEST(BenchReport, TheScoreIsGivenOrComputedAndRoundedHalfAwayFromZero) {
  // 60.5 separates the two rounding rules: half away from zero gives 61, half to even would give
  // 60.
  struct Case {
    float score;
    const char* written;
  } cases[] = {{60.5f, "**Score: 61**"}, {59.49f, "**Score: 59**"}, {0.0f, "**Score: 0**"}};
  for (const Case& c : cases)
    EXPECT_NE(bench::ResultsMarkdown({}, 1, 1, "E", "S", "", c.score).find(c.written), std::string::npos) << c.written;
  const std::vector<bench::StageResult> results = {Stage("a", "A", 10.0f), Stage("b", "B", 1000.0f)};
  EXPECT_EQ(bench::ReportScore(results, 0.0f), 0.0f) << "a given 0 is kept";
  // sqrt(10 x 1000) is 100, where the arithmetic mean would be 505.
  EXPECT_NEAR(bench::ReportScore(results, -1.0f), 100.0f, 1e-3f);
}

TEST(BenchReport, TheMachineDescriptionFallsBackToItsUnknownTexts) {
  // The initialiser fills the rest of the 48 bytes with zeros, so this text ends early; the
  // leading blanks must be trimmed.
  char blanks[48] = "   Intel(R) Xeon(R) CPU @ 2.20GHz";
  EXPECT_EQ(bench::CpuBrand(0x80000008u, blanks), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  // The brand text is spread over three CPUID leaves, 0x80000002 to 0x80000004, with 16 bytes in
  // each. A processor whose highest leaf is 0x80000003 can't supply all of it, so the buffer is
  // ignored.
  EXPECT_EQ(bench::CpuBrand(0x80000003u, blanks), "unknown CPU");
  char full[48];
  // All 48 bytes are used and no terminator follows, so the reader must stop at the array's end
  // instead of searching for a zero.
  std::fill(std::begin(full), std::end(full), 'A');
  EXPECT_EQ(bench::CpuBrand(0x80000004u, full), std::string(48, 'A')) << "48 bytes without a zero";

  EXPECT_EQ(bench::OsDescription("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0-18"),
            "Debian GNU/Linux 12 (bookworm) (build 6.1.0-18)");
  // The value counts with or without quotes, but a NAME line alone is no substitute for
  // PRETTY_NAME.
  EXPECT_EQ(bench::OsDescription("PRETTY_NAME=Plain\n", "5.10"), "Plain (build 5.10)");
  EXPECT_EQ(bench::OsDescription("NAME=\"Debian\"\n", "6.1"), "unknown OS");
  EXPECT_EQ(bench::OsDescription("", "6.1"), "unknown OS");
}

TEST(BenchReport, SystemInfoNamesVulkanWithAGpuAndTheOpenGlStringsWithout) {
  const std::string vulkan = bench::SystemInfo("SwiftShader Device");
  EXPECT_EQ(vulkan.rfind("CPU: ", 0), 0u);
  EXPECT_NE(vulkan.find(" threads)\nRAM: "), std::string::npos) << vulkan;
  EXPECT_NE(vulkan.find(" GB\nGPU: SwiftShader Device\nGraphics API: Vulkan 1.3\nOS: "), std::string::npos) << vulkan;
  // No OpenGL context in this process: the driver's strings read "?".
  const std::string gl = bench::SystemInfo("");
  // An empty GPU name selects the OpenGL form, which has an "OpenGL:" line in place of "Graphics
  // API:".
  EXPECT_NE(gl.find("\nGPU: ?\nOpenGL: ?\nOS: "), std::string::npos) << gl;
  EXPECT_EQ(bench::GlString(0x1F01), "?");
}

TEST(BenchReport, WriteReportLogsTheTableAndWritesBothFilesIntoANewFolder) {
  test::TempDir dir;
  test::LogCapture log;
  // Neither "deep" nor "run" exists yet, so the writer has to create both levels.
  const std::string out = (dir / "deep" / "run").string();
  bench::WriteReport(out, {Stage("physics", "Physics", 60.5f)}, 320, 180, "Emberwell (TAA)", "GPU X", "", -1.0f);
  EXPECT_TRUE(std::filesystem::exists(dir / "deep" / "run" / "results.json"));
  const std::string md = test::ReadText(dir / "deep" / "run" / "results.md");
  EXPECT_NE(md.find("**Score: 61**"), std::string::npos) << md;
  EXPECT_TRUE(log.Has("info ", "==================== BENCHMARK RESULTS (320x180) ===================="));
  EXPECT_TRUE(log.Has("info ", "  GPU: GPU X"));
  EXPECT_TRUE(log.Has("info ", "  Graphics API: Vulkan 1.3"));
  EXPECT_TRUE(log.Has("info ", "  stage         avg fps   1% low    frame      gpu  physics      nav    scene   submit"));
  EXPECT_TRUE(log.Contains("  physics          60.5      0.0  16.53ms"));
  // The same 60.5 reads 61 in the Markdown and 60 in the log, because the two texts round a half
  // differently. Sharing one formatter would break one of these checks.
  EXPECT_TRUE(log.Has("info ", "  SCORE 60  (geometric mean of average FPS)")) << "%.0f rounds half to even";
  EXPECT_TRUE(log.Has("info ", "  Report written to " + std::filesystem::absolute(out).string()));
}

TEST(BenchReport, AFolderThatCantBeMadeIsLoggedAndNoFileIsWritten) {
  test::TempDir dir;
  // A plain file in the place of a parent folder makes creation fail even for root, which
  // permission bits would not.
  test::WriteText(dir / "file", "not a folder");
  test::LogCapture log;
  const std::string out = (dir / "file" / "run").string();
  bench::WriteReport(out, {Stage("ai", "AI", 30.0f)}, 320, 180, "E", "G", "", -1.0f);
  EXPECT_TRUE(log.Contains("Benchmark: can't write to " + out + " ("));
  EXPECT_TRUE(log.Has("info ", "  SCORE 30  (geometric mean of average FPS)")) << "the table is still printed";
  EXPECT_FALSE(log.Contains("Report written to"));
  EXPECT_FALSE(std::filesystem::exists(dir / "file" / "run"));
}

TEST(BenchReport, AReportThatCantBeWrittenWholeIsAFailureAndTheEarlierOneStays) {
  // A folder with room for the first report's files but not for a second, longer one.
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  test::TempDir dir;
  if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=24k") != 0)
    GTEST_SKIP() << "can't mount a tmpfs here: " << std::strerror(errno);
  const std::string out = dir.path().string();
  // This first report has to fit into the 24 KiB, since its files are what the second run is
  // compared with.
  bench::WriteReport(out, {Stage("ai", "AI", 30.0f)}, 320, 180, "E", "G", "", -1.0f);
  const std::string firstJson = test::ReadText(dir / "results.json"), firstMd = test::ReadText(dir / "results.md");
  ASSERT_NE(firstMd.find("**Score: 30**"), std::string::npos) << firstMd;

  // The capture starts after the first report, so that report's success line can't satisfy or
  // spoil the checks below.
  test::LogCapture log;
  // The 64 KiB of extra text goes into the Markdown only: results.json still fits, results.md
  // can't.
  bench::WriteReport(out, {Stage("ai", "AI", 40.0f)}, 320, 180, "E", "G", std::string(64 * 1024, 'm'), -1.0f);
  // Everything is read before the unmount, because the files vanish with the mounted file system.
  const std::string json = test::ReadText(dir / "results.json"), md = test::ReadText(dir / "results.md");
  const bool leftover = std::filesystem::exists(dir / "results.md.tmp");
  umount2(dir.path().c_str(), MNT_DETACH);
  EXPECT_FALSE(log.Contains("Report written to"));
  EXPECT_TRUE(log.Has("error", "  The report couldn't be written to " + out));
  EXPECT_TRUE(log.Contains("Could not write " + out + "/results.md: No space left on device"));
  EXPECT_EQ(md, firstMd) << "the earlier report's text stays whole";
  EXPECT_FALSE(leftover);
  // The two files are replaced separately, so after a failure the folder may hold the new JSON
  // beside the earlier Markdown.
  EXPECT_NE(json.find("40"), std::string::npos) << "the file that fitted is the new run's";
  EXPECT_NE(json, firstJson);
}

}  // namespace
}  // namespace qs
