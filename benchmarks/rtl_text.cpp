// The cost of passing UI text through the display-order conversion: a plain ASCII label (most
// UI text) against copying the same string, which is all the conversion may cost it, and a
// Hebrew and an Arabic line, which decode, shape, reorder and encode. Then the start-up font
// atlas (the built-in fonts at 18, 26 and 56 px) against the UI library's own default font.
#include "ui/Fonts.h"
#include "ui/Localisation.h"
#include "ui/Rtl.h"

#include <benchmark/benchmark.h>
#include <imgui.h>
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

void BM_AtlasOfTheLibraryDefaultFont(benchmark::State& state) {
  ImGui::CreateContext();
  for (auto _ : state) {
    ImGui::GetIO().Fonts->Clear();
    ImGui::GetIO().Fonts->AddFontDefault();
    benchmark::DoNotOptimize(ImGui::GetIO().Fonts->Build());
  }
  ImGui::DestroyContext();
}
BENCHMARK(BM_AtlasOfTheLibraryDefaultFont)->Unit(benchmark::kMillisecond);

void BM_AtlasOfTheBuiltInFonts(benchmark::State& state) {
  ImGui::CreateContext();
  qs::Localisation latinOnly;
  for (auto _ : state) {
    qs::BuildUiFonts(latinOnly);
    benchmark::DoNotOptimize(ImGui::GetIO().Fonts->Build());
  }
  ImGui::DestroyContext();
}
BENCHMARK(BM_AtlasOfTheBuiltInFonts)->Unit(benchmark::kMillisecond);

// A table in Hebrew and Arabic: the font search (DejaVu Sans from the system list) and the
// atlas with that font merged into all three sizes.
void BM_AtlasWithHebrewAndArabic(benchmark::State& state) {
  qs::ReplaceWindowsFallbackFonts(std::vector<std::string>{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"});
  ImGui::CreateContext();
  qs::Localisation loc;
  loc.Load(R"({"strings": {"a": {"he": "שלום עולם 123", "ar": "مرحبا بالعالم"}}})", "");
  int width = 0;
  for (auto _ : state) {
    qs::BuildUiFonts(loc);
    benchmark::DoNotOptimize(ImGui::GetIO().Fonts->Build());
    width = ImGui::GetIO().Fonts->TexWidth;
  }
  state.counters["atlas_width"] = width;
  ImGui::DestroyContext();
  qs::ReplaceWindowsFallbackFonts(std::nullopt);
}
BENCHMARK(BM_AtlasWithHebrewAndArabic)->Unit(benchmark::kMillisecond);

}  // namespace
