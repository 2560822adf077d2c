// The cost of passing UI text through the display-order conversion: a plain ASCII label (most
// UI text) against copying the same string, which is all the conversion may cost it, and a
// Hebrew and an Arabic line, which decode, shape, reorder and encode.
#include "ui/Rtl.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

const std::string kAscii = "Resume game (Esc) - Settings - Quit to desktop";
const std::string kHebrew = "שלום עולם 123, המשחק נשמר";
const std::string kArabic = "مرحبا بالعالم، تم حفظ اللعبة 12";

void BM_CopyAsciiLabel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::string(kAscii));
}
BENCHMARK(BM_CopyAsciiLabel);

void BM_VisualOrderAsciiLabel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qs::rtl::ToVisualOrder(kAscii));
}
BENCHMARK(BM_VisualOrderAsciiLabel);

void BM_VisualOrderHebrewLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qs::rtl::ToVisualOrder(kHebrew));
}
BENCHMARK(BM_VisualOrderHebrewLine);

void BM_VisualOrderArabicLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qs::rtl::ToVisualOrder(kArabic));
}
BENCHMARK(BM_VisualOrderArabicLine);

}  // namespace
