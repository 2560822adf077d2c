// The report of a benchmark run: the console table and score, "results.json" (sorted keys, floats
// written as the float's exact value) and "results.md" with its per-pass table.
#include "bench/BenchmarkReport.h"

#include "app/core/Files.h"
#include "app/core/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace qs::bench {
namespace {

namespace fs = std::filesystem;

// Placed by ResultsMarkdown right under the stage table, to explain its timing columns. It
// describes what RunStages measures, so a change to what goes into a FrameSample field has to be
// followed here.
constexpr const char* kTimesParagraph =
    "GPU is the time from the start to the end of the scene render on the GPU (timestamp queries); when the CPU is "
    "the bottleneck it includes time the GPU spends waiting for commands. Physics, Nav and Scene (animation, "
    "transforms, particles) are CPU time on the main thread; Submit is the CPU time spent issuing the render.";

// Widening keeps the float's value exactly, and the JSON shows it: 0.1f comes out as
// 0.10000000149011612, not 0.1.
double Wide(float value) { return static_cast<double>(value); }

// The order of the assignments doesn't matter, as the object sorts its keys. The keys are the
// field names of StageResult, so renaming one here changes the format for whatever reads
// "results.json".
nlohmann::json StageJson(const StageResult& r) {
  nlohmann::json j;
  j["id"] = r.id;
  j["name"] = r.name;
  j["description"] = r.description;
  j["frames"] = r.frames;
  j["avg_fps"] = Wide(r.avg_fps);
  j["low1_fps"] = Wide(r.low1_fps);
  j["avg_ms"] = Wide(r.avg_ms);
  j["p50_ms"] = Wide(r.p50_ms);
  j["p99_ms"] = Wide(r.p99_ms);
  j["max_ms"] = Wide(r.max_ms);
  j["gpu_ms"] = Wide(r.gpu_ms);
  j["physics_ms"] = Wide(r.physics_ms);
  j["nav_ms"] = Wide(r.nav_ms);
  j["scene_ms"] = Wide(r.scene_ms);
  j["render_submit_ms"] = Wide(r.render_submit_ms);
  j["draw_calls"] = r.draw_calls;
  j["lights"] = r.lights;
  j["shadow_faces"] = r.shadow_faces;
  j["bodies"] = r.bodies;
  j["agents"] = r.agents;
  j["particles"] = r.particles;
  j["entities"] = r.entities;
  j["screenshot"] = r.screenshot;
  // An array of pairs rather than an object, because an object would sort the passes by name and
  // lose the order in which they were met.
  j["gpu_passes"] = GpuPassesToJson(r.gpu_passes);
  return j;
}

// Declared apart from its body to carry the attribute: the compiler then checks the arguments from
// the second parameter on against the format in the first, as it does for printf.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[512];  // a row is cut at 511 characters
  va_list args;
  va_start(args, format);
  // vsnprintf writes at most the size of the buffer with its closing zero, so a long stage
  // description shortens the row and can't run past the array.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The per-pass table: one column per stage, one row per pass name in the order first met.
std::string PassTable(const std::vector<StageResult>& results) {
  // Names are gathered over all stages first, since a stage may run passes that another lacks.
  // With passes A, B in one stage and B, C in the next, the rows are A, B, C.
  std::vector<std::string> names;
  for (const StageResult& r : results)
    for (const GpuPassTime& pass : r.gpu_passes)
      if (std::find(names.begin(), names.end(), pass.name) == names.end()) names.push_back(pass.name);
  // Without a single pass time the whole section, heading included, is left out.
  if (names.empty()) return {};
  std::string md = "\n### GPU time per pass (ms)\n\n| Pass |";
  for (const StageResult& r : results) md += " " + r.name + " |";
  md += "\n|---|";
  // One right-aligned column per stage; the count has to match the header cells above and the
  // cells of each row below, or the Markdown table breaks.
  for (size_t i = 0; i < results.size(); ++i) md += "---:|";
  md += "\n";
  for (const std::string& name : names) {
    md += "| " + name + " |";
    for (const StageResult& r : results) {
      auto pass = std::find_if(r.gpu_passes.begin(), r.gpu_passes.end(),
                               [&](const GpuPassTime& p) { return p.name == name; });
      // A dash says the pass never ran in that stage, which differs from a pass that ran and
      // rounds to 0.00.
      md += pass == r.gpu_passes.end() ? std::string(" - |") : Format(" %.2f |", pass->ms);
    }
    md += "\n";
  }
  return md;
}

}  // namespace

nlohmann::json GpuPassesToJson(const std::vector<GpuPassTime>& passes) {
  nlohmann::json list = nlohmann::json::array();
  for (const GpuPassTime& pass : passes) list.push_back(nlohmann::json::array({pass.name, Wide(pass.ms)}));
  return list;
}

// A negative score is the mark for "not given"; RunStages passes -1 for a standard run. Zero
// counts as given and is kept.
float ReportScore(const std::vector<StageResult>& results, float score) {
  return score >= 0.0f ? score : GeometricMeanFps(results);
}

std::string ResultsJson(const std::vector<StageResult>& results, int width, int height, const std::string& engine,
                        const std::string& system, float score) {
  nlohmann::json j;  // std::map objects: every level's keys come out sorted
  j["engine"] = engine;
  j["resolution"] = nlohmann::json::array({width, height});
  j["score"] = Wide(score);
  // With no results the "stages" key is absent, not an empty array, so a reader has to allow for
  // that.
  if (!results.empty()) {
    nlohmann::json stages = nlohmann::json::array();
    for (const StageResult& r : results) stages.push_back(StageJson(r));
    j["stages"] = std::move(stages);
  }
  j["system"] = system;
  return j.dump(2) + "\n";
}

std::string ResultsMarkdown(const std::vector<StageResult>& results, int width, int height,
                            const std::string& engine, const std::string& system, const std::string& extraMarkdown,
                            float score) {
  std::string md = "# " + engine + " benchmark\n\n";
  // The score is rounded to a whole number here (59.6 shows as 60), while "results.json" keeps the
  // unrounded value.
  md += "**Score: " + std::to_string(std::llround(score)) + "** (geometric mean of average FPS across stages) at " +
        std::to_string(width) + "x" + std::to_string(height) + ".\n\n";
  // The code fence keeps the line breaks of the system text, which Markdown would otherwise join
  // into one paragraph.
  md += "```\n" + system + "\n```\n\n";
  md += "| Stage | What it stresses | Avg FPS | 1% low | Frame | GPU | Physics | Nav | Scene | Submit |\n";
  md += "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  // The line feed is added outside Format, so a row that is cut to the buffer still ends its line
  // and the next stage starts on a new one.
  for (const StageResult& r : results)
    md += Format("| %s | %s | %.0f | %.0f | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms |",
                 r.name.c_str(), r.description.c_str(), r.avg_fps, r.low1_fps, r.avg_ms, r.gpu_ms, r.physics_ms,
                 r.nav_ms, r.scene_ms, r.render_submit_ms) +
          "\n";
  // The leading line feed makes the blank line that closes the table; without it the paragraph
  // would be read as another row.
  md += std::string("\n") + kTimesParagraph + "\n\n";
  for (const StageResult& r : results)
    md += "- **" + r.name + ":** " + std::to_string(r.draw_calls) + " draw calls, " + std::to_string(r.lights) +
          " lights, " + std::to_string(r.shadow_faces) + " shadow faces, " + std::to_string(r.bodies) +
          " physics bodies, " + std::to_string(r.agents) + " agents, " + std::to_string(r.particles) +
          " particles, " + std::to_string(r.entities) + " entities\n";
  // PassTable and the text from RtComparison both open with their own line feed, and both may be
  // empty, so nothing is put between them.
  md += PassTable(results);
  md += extraMarkdown;
  return md;
}

void WriteReport(const std::string& folder, const std::vector<StageResult>& results, int width, int height,
                 const std::string& engine, const std::string& gpuName, const std::string& extraMarkdown,
                 float score) {
  // The overload with an error code reports a folder that can't be made through the code instead
  // of throwing, so the results still reach the log.
  std::error_code error;
  fs::create_directories(folder, error);
  const bool folderReady = !error && fs::is_directory(folder);
  if (!folderReady) {
    // The call may leave the code clear although the path isn't a directory. Without a code of its
    // own the message below would give success as the reason.
    if (!error) error = std::make_error_code(std::errc::not_a_directory);
    Log("error", "Benchmark: can't write to %s (%s)", folder.c_str(), error.message().c_str());
  }

  // Worked out once, so the log, "results.json" and "results.md" all start from the same number.
  const float finalScore = ReportScore(results, score);
  const std::string system = SystemInfo(gpuName);

  Log("info ", "==================== BENCHMARK RESULTS (%dx%d) ====================", width, height);
  // Logs the system text line by line. For "ab\ncd" the first pass prints "ab" and sets start to
  // 3; the second finds no line feed, takes end as 5, prints "cd" and leaves start at 6, which
  // ends the loop. A closing line feed adds no blank line.
  size_t start = 0;
  while (start < system.size()) {
    size_t end = system.find('\n', start);
    if (end == std::string::npos) end = system.size();
    Log("info ", "  %s", system.substr(start, end - start).c_str());
    start = end + 1;
  }
  // The headings are 8 wide to stand over the values below, where a time is 6 characters plus
  // "ms". "1% low" is an argument, not part of the format, so its percent sign needs no doubling.
  Log("info ", "  %-12s %8s %8s %8s %8s %8s %8s %8s %8s", "stage", "avg fps", "1% low", "frame", "gpu", "physics",
      "nav", "scene", "submit");
  for (const StageResult& r : results)
    Log("info ", "  %-12s %8.1f %8.1f %6.2fms %6.2fms %6.2fms %6.2fms %6.2fms %6.2fms", r.id.c_str(), r.avg_fps,
        r.low1_fps, r.avg_ms, r.gpu_ms, r.physics_ms, r.nav_ms, r.scene_ms, r.render_submit_ms);
  Log("info ", "  SCORE %.0f  (geometric mean of average FPS)", finalScore);

  // Nothing claims a report that could not be written.
  if (!folderReady) return;
  // Each file whole or the earlier report left as it was: a kill or a full disk mid-write loses neither.
  const bool json = WriteBytesAtomic(fs::path(folder) / "results.json",
                                     ResultsJson(results, width, height, engine, system, finalScore));
  // Tried even if "results.json" failed: the two outcomes are joined only for the message, so one
  // file can still be written when the other can't.
  const bool markdown = WriteBytesAtomic(fs::path(folder) / "results.md",
                                         ResultsMarkdown(results, width, height, engine, system, extraMarkdown, finalScore));
  // The absolute path serves only the message, so an error in finding it is dropped and does not
  // throw.
  std::error_code ignored;
  const fs::path absolute = fs::absolute(folder, ignored);
  if (json && markdown) Log("info ", "  Report written to %s", absolute.string().c_str());
  else Log("error", "  The report couldn't be written to %s", absolute.string().c_str());
}

}  // namespace qs::bench
