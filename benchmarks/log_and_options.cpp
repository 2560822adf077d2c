// The cost of one log line (formatting, lock, stderr and file write) and of the option pass.
#include "app/CommandLine.h"
#include "app/core/Log.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace {

void BM_LogLine(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("qs-bench-log-" + std::to_string(getpid()));
  qs::OpenLogFile(dir / "log.txt");
  std::FILE* saved = stderr;
  stderr = std::fopen("/dev/null", "w");  // measure our work, not the terminal
  int i = 0;
  for (auto _ : state) qs::Log("info ", "Physics: %d bodies, %d vehicles", i++, 3);
  std::fclose(stderr);
  stderr = saved;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogLine);

void BM_OptionPass(benchmark::State& state) {
  std::vector<std::string> strings = {"emberwell_player", "--opengl", "--size", "320", "240", "--timeout", "2",
                                      "--script", "a.lua", "--join", "10.0.0.5:28000", "--bench-frames", "60",
                                      "level.glb"};
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  for (auto _ : state) {
    qs::AppOptions options;
    benchmark::DoNotOptimize(qs::ParseOptions(static_cast<int>(argv.size()), argv.data(), options));
  }
}
BENCHMARK(BM_OptionPass);

}  // namespace
