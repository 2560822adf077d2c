// The benchmark's report: the results table and score in the log, "results.json" for machines and
// "results.md" for people, and the few lines that describe the machine the run was made on.
// Main thread only (SystemInfo reads OpenGL strings from the current context).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bench/Benchmark.h"

namespace qs::bench {

// Prints the table and the score, writes both files into the folder (made with its parents) and
// logs "  Report written to <absolute folder>". A negative score is computed from the stages. A
// folder that can't be made logs "Benchmark: can't write to %s (%s)" and no file is written.
void WriteReport(const std::string& folder, const std::vector<StageResult>& results, int width, int height,
                 const std::string& engine, const std::string& gpuName, const std::string& extraMarkdown,
                 float score);

// The five lines on processor, memory, GPU, graphics API and system; "unknown CPU", "unknown OS",
// 0 GB or "?" for what can't be read.
std::string SystemInfo(const std::string& gpuName);
// The driver's string for an OpenGL string name, or "?" without one (or without a context).
std::string GlString(uint32_t name);
// [[pass name, ms], ...] in the renderer's order.
nlohmann::json GpuPassesToJson(const std::vector<GpuPassTime>& passes);

// The pieces of the report, for the report and its tests.
// The given score when 0 or more, else the geometric mean of the stages.
float ReportScore(const std::vector<StageResult>& results, float score);
// "results.json" as text: indent 2, keys sorted, floats as their exact value.
std::string ResultsJson(const std::vector<StageResult>& results, int width, int height, const std::string& engine,
                        const std::string& system, float score);
// "results.md" as text, line feeds as line ends.
std::string ResultsMarkdown(const std::vector<StageResult>& results, int width, int height,
                            const std::string& engine, const std::string& system, const std::string& extraMarkdown,
                            float score);
// The processor text from the CPUID brand leaves: "unknown CPU" when the highest extended leaf is
// below 0x80000004, else the 48 bytes up to the first zero without leading blanks.
std::string CpuBrand(uint32_t highestExtendedLeaf, const char brand[48]);
// The system text from "/etc/os-release" and the kernel release: PRETTY_NAME + " (build " +
// release + ")", or "unknown OS" without a PRETTY_NAME.
std::string OsDescription(const std::string& osRelease, const std::string& kernelRelease);

}  // namespace qs::bench
