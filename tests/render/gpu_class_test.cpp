// The GPU tier of renderer and vendor strings, and the lean-shading choice built on it.
#include "render/GpuClass.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace qs {
namespace {

// Checks how renderer and vendor strings are sorted into GPU tiers 0, 1 and 2, and two choices
// that start from the renderer's name: texture anisotropy and lean shading. Most tests walk a
// table of strings with the expected result beside them, so no graphics context is needed. The
// lean-shading tests also depend on QS_LEAN, which belongs to the whole process, so they clear or
// set it before they ask.
struct GpuCase {
  const char* renderer;
  const char* vendor;
  // Lower means weaker: the lean-shading tests below expect lean shading for the tier 0 devices
  // they try and full shading for those of tiers 1 and 2.
  int tier;
};

TEST(ClassifyGpu, EveryRuleOfTheTable) {
  // Several rows pin the order of the rules, not just their words. An Intel Arc needs an A or B
  // model number for tier 2, so "140V" stays at 1, and two empty strings end at 2 because no rule
  // claims them.
  const GpuCase cases[] = {
      // software rasterisers
      {"llvmpipe (LLVM 15.0.7, 256 bits)", "Mesa", 0},
      {"softpipe", "Mesa", 0},
      {"Mesa swrast", "", 0},
      {"Microsoft Basic Render Driver", "Microsoft", 0},
      {"GDI Generic", "Microsoft Corporation", 0},
      {"llvmpipe on NVIDIA GeForce RTX 4090", "NVIDIA Corporation", 0},  // software wins over any name
      // mobile and Apple GPUs
      {"Adreno (TM) 740", "Qualcomm", 0},
      {"Mali-G78", "ARM", 0},
      {"Immortalis-G720", "ARM", 0},
      {"PowerVR Rogue GE8320", "Imagination Technologies", 0},
      {"Samsung Xclipse 920", "Samsung", 0},
      {"Apple M2 Max", "Apple", 0},
      // Intel
      {"Intel(R) Arc(TM) A770 Graphics", "Intel", 2},
      {"Intel(R) Arc(TM) A380 Graphics", "Intel", 2},
      {"Intel(R) Arc(TM) A580 Graphics", "Intel", 2},
      {"Intel(R) Arc(TM) B580 Graphics", "Intel", 2},
      {"Intel(R) Arc(TM) B770 Graphics", "Intel", 2},
      {"Intel(R) Arc(TM) Graphics", "Intel", 1},
      {"Intel(R) Arc(TM) 140V GPU", "Intel", 1},
      {"Intel(R) UHD Graphics 620", "Intel", 0},
      {"Intel(R) Iris(R) Xe Graphics", "", 0},
      {"Mesa DRI Generic", "Intel Open Source Technology Center", 0},  // Intel by its vendor alone
      {"NVIDIA GeForce RTX 4070", "Intel", 0},                        // Intel rule comes before the others
      // AMD
      {"AMD Radeon 780M Graphics", "AMD", 1},
      {"AMD Radeon 680M", "AMD", 1},
      {"AMD Radeon 760M", "", 1},
      {"AMD Radeon 880M", "", 1},
      {"AMD Radeon 890M", "", 1},
      {"AMD Radeon 8050S", "", 1},
      {"AMD Radeon 8060S", "", 1},
      {"AMD Radeon(TM) Graphics", "AMD", 0},
      {"Radeon Graphics", "", 0},
      {"AMD Radeon(TM) Vega 8 Graphics", "AMD", 0},
      {"AMD Radeon RX 7800 XT", "AMD", 2},
      {"Some Device", "Advanced Micro Devices, Inc. (AMD)", 2},
      {"Vega 11", "AMD", 0},  // AMD by its vendor, the old integrated rule by its name
      {"Radeon HD 5870", "ATI Technologies Inc.", 2},
      {"RS780 vega", "ATI Technologies Inc.", 0},  // ATI by its vendor word alone
      {"Vega something", "ati", 0},
      {"Vega something", "(ATI)", 0},
      {"Vega something", "ATI2", 0},  // a digit is no letter
      {"Vega something", "Patio Inc.", 2},  // "ati" inside a word is no vendor
      // NVIDIA and the rest
      {"NVIDIA GeForce MX450", "NVIDIA Corporation", 1},
      {"NVIDIA GeForce MX150", "NVIDIA Corporation", 1},
      {"Quadro MX250", "", 1},
      {"Quadro mx5", "", 1},
      {"NVIDIA GeForce RTX 4070", "NVIDIA Corporation", 2},
      {"NVIDIA GeForce GTX 1060", "NVIDIA Corporation", 2},
      {"SwiftShader Device (Subzero)", "Unknown", 2},
      {"", "", 2},
  };
  for (const GpuCase& c : cases) {
    // The strings are quoted in the message so that an empty renderer or vendor can still be seen.
    EXPECT_EQ(ClassifyGpu(c.renderer, c.vendor), c.tier) << "\"" << c.renderer << "\" / \"" << c.vendor << "\"";
  }
}

TEST(ClassifyGpu, MatchingIgnoresLetterCase) {
  EXPECT_EQ(ClassifyGpu("LLVMPIPE", ""), 0);
  EXPECT_EQ(ClassifyGpu("INTEL(R) ARC(TM) A770", ""), 2);
  EXPECT_EQ(ClassifyGpu("amd radeon 780m", ""), 1);
  EXPECT_EQ(ClassifyGpu("nvidia geforce mx450", ""), 1);
  // The name "Vega" has no AMD word in it, so 0 can only come from matching the vendor "aTi"
  // without regard to case. Unmatched, it would end at 2 like the "Patio Inc." row.
  EXPECT_EQ(ClassifyGpu("Vega", "aTi"), 0);
}

// Only CPU rasterizers lose anisotropic filtering: a weak hardware GPU keeps it.
TEST(TextureAnisotropyFor, OneOnCpuRasterizersOnly) {
  // Both functions look at the renderer alone, so there is no vendor column. An empty name counts
  // as hardware and gets 8.
  const struct {
    const char* renderer;
    float anisotropy;
  } cases[] = {{"llvmpipe (LLVM 15.0.6, 256 bits)", 1.0f}, {"LLVMPIPE", 1.0f},          {"softpipe", 1.0f},
               {"Mesa swrast", 1.0f},                       {"GDI Generic", 1.0f},       {"Microsoft Basic Render Driver", 1.0f},
               {"Intel(R) UHD Graphics 620", 8.0f},         {"Mali-G78", 8.0f},          {"NVIDIA GeForce RTX 4070", 8.0f},
               {"", 8.0f}};
  for (const auto& c : cases) {
    EXPECT_EQ(TextureAnisotropyFor(c.renderer), c.anisotropy) << c.renderer;
    // The expected answer is derived from the same column: 1 marks a CPU rasterizer, 8 anything
    // else. This keeps the two functions in step.
    EXPECT_EQ(IsCpuRasterizer(c.renderer), c.anisotropy == 1.0f) << c.renderer;
  }
}

TEST(WantsLeanShading, FollowsTheTierWhenQsLeanIsUnset) {
  // A QS_LEAN inherited from the shell would override the tier and decide all four checks.
  unsetenv("QS_LEAN");
  EXPECT_TRUE(WantsLeanShading("llvmpipe (LLVM 15.0.7, 256 bits)", "Mesa"));
  EXPECT_TRUE(WantsLeanShading("Intel(R) UHD Graphics 620", "Intel"));
  EXPECT_FALSE(WantsLeanShading("AMD Radeon 780M Graphics", "AMD"));
  EXPECT_FALSE(WantsLeanShading("NVIDIA GeForce RTX 4070", "NVIDIA Corporation"));
}

TEST(WantsLeanShading, QsLeanDecidesWhenSet) {
  const struct {
    const char* value;
    bool lean;
  } cases[] = {{"0", false}, {"1", true}, {"yes", true}, {"false", true}, {"", true}, {"00", true}};
  // Only the exact text "0" turns lean shading off. "false", "00" and even an empty value turn it
  // on, so set-but-empty is not the same as unset.
  for (const auto& c : cases) {
    // The last argument lets setenv replace an existing value; with 0 there, the first row's "0"
    // would stay for the whole loop.
    setenv("QS_LEAN", c.value, 1);
    // One weak and one strong GPU show that the variable wins both ways: "0" gives llvmpipe full
    // shading and "1" gives the RTX 4070 lean shading.
    EXPECT_EQ(WantsLeanShading("llvmpipe (LLVM 15.0.7, 256 bits)", "Mesa"), c.lean) << "QS_LEAN=" << c.value;
    EXPECT_EQ(WantsLeanShading("NVIDIA GeForce RTX 4070", "NVIDIA Corporation"), c.lean) << "QS_LEAN=" << c.value;
  }
  // Otherwise "00" would stay set for whatever runs later in this process.
  unsetenv("QS_LEAN");
}

}  // namespace
}  // namespace qs
