// Start-up overrides of the graphics settings, and the rule that keeps them out of the saved file.
#include "render/GraphicsOverrides.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "render/GraphicsSettings.h"
#include "render/QualityPreset.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

// ClearAll() unsets just these names. A new override variable has to be added here, or a value
// from the shell or an earlier test would leak into the checks.
const char* const kVariables[] = {"QS_VRS",          "QS_RENDER_SCALE", "QS_UPSCALER", "QS_FRAME_GENERATION",
                                  "QS_LOW_LATENCY", "QS_FPS_LIMIT",    "QS_HDR"};

// Every override variable unset for the test's life, whatever the shell had.
class GraphicsOverrides : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so it is cleared before each test against the
  // shell and after it against values the test set itself.
  void SetUp() override { ClearAll(); }
  void TearDown() override { ClearAll(); }
  static void ClearAll() {
    for (const char* name : kVariables) unsetenv(name);
  }
};

TEST_F(GraphicsOverrides, NothingGivenChangesNothing) {
  GraphicsSettings s;
  VrGraphicsChoice vr;
  ApplyGraphicsOverrides(AppOptions(), s, vr);
  EXPECT_EQ(s.aa, kAaTaa);
  EXPECT_TRUE(s.vrs && s.ssr);
  EXPECT_EQ(s.render_scale, 1.0f);
  EXPECT_EQ(vr.vr_scale, 1.0f);
  EXPECT_TRUE(vr.light);
  EXPECT_FALSE(SettingsSaveSkipped(AppOptions()));
}

TEST_F(GraphicsOverrides, EnvironmentValues) {
  // One float stands for all kinds of fields: a flag is 0 or 1, a named setting is its number, and
  // the rest are plain values. In these rows just "0" switches a flag off; "off" and the empty
  // string count as on. A name that isn't known leaves the start value, so "max" stays at 1 and
  // "hdr" at 2.
  const struct {
    const char* name;
    const char* value;
    const char* field;
    float expected;
  } cases[] = {
      {"QS_VRS", "0", "vrs", 0},           {"QS_VRS", "1", "vrs", 1},          {"QS_VRS", "off", "vrs", 1},
      {"QS_VRS", "", "vrs", 1},            {"QS_RENDER_SCALE", "0.75", "render_scale", 0.75f},
      {"QS_RENDER_SCALE", "2", "render_scale", 2.0f},
      {"QS_UPSCALER", "fsr3", "upscaler", 1}, {"QS_UPSCALER", "dlss", "upscaler", 3},
      {"QS_UPSCALER", "DLSS", "upscaler", 2},  // unknown: the value stays
      {"QS_FRAME_GENERATION", "0", "frame_generation", 0}, {"QS_FRAME_GENERATION", "yes", "frame_generation", 1},
      {"QS_LOW_LATENCY", "boost", "low_latency", 2}, {"QS_LOW_LATENCY", "off", "low_latency", 0},
      {"QS_LOW_LATENCY", "max", "low_latency", 1},
      {"QS_FPS_LIMIT", "60", "fps_limit", 60}, {"QS_FPS_LIMIT", "0", "fps_limit", 0},
      {"QS_HDR", "hdr10", "hdr", 1},       {"QS_HDR", "sdr", "hdr", 0},        {"QS_HDR", "hdr", "hdr", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ClearAll();
    setenv(c.name, c.value, 1);
    GraphicsSettings s;
    // QS_VRS=0 expects false and so starts at true. Without this a variable that was ignored could
    // pass by luck.
    s.vrs = !(c.expected != 0);  // start opposite where a flag is expected
    s.frame_generation = s.vrs;
    // The rows with unknown names expect exactly these start values: upscaler 2, low latency 1
    // and, below, HDR 2.
    s.upscaler = kUpscalerXess;
    s.low_latency = kLowLatencyOn;
    s.fps_limit = 144.0f;
    s.hdr = kHdrScRgb;
    VrGraphicsChoice vr;
    ApplyGraphicsOverrides(AppOptions(), s, vr);
    const std::string field = c.field;
    // The row's field name picks the one check that runs. A row for a new field needs a line of
    // its own here, as a name that matches none would check nothing.
    if (field == "vrs") EXPECT_EQ(s.vrs, c.expected != 0);
    if (field == "render_scale") EXPECT_FLOAT_EQ(s.render_scale, c.expected);
    if (field == "upscaler") EXPECT_EQ(s.upscaler, static_cast<int>(c.expected));
    if (field == "frame_generation") EXPECT_EQ(s.frame_generation, c.expected != 0);
    if (field == "low_latency") EXPECT_EQ(s.low_latency, static_cast<int>(c.expected));
    if (field == "fps_limit") EXPECT_FLOAT_EQ(s.fps_limit, c.expected);
    if (field == "hdr") EXPECT_EQ(s.hdr, static_cast<int>(c.expected));
  }
}

TEST_F(GraphicsOverrides, NumberThatIsNoNumberKeepsTheValueAndIsReported) {
  // The whole text must be a finite number. The C library's parsers would take "nan" and "inf",
  // stop quietly at the x of "0.5x" and skip the leading space, but here all of these are turned
  // down. A variable set to the empty string is reported too, not treated as unset.
  for (const char* value : {"", "fast", "0.5x", "nan", "inf", " 0.5"}) {
    SCOPED_TRACE(value);
    setenv("QS_RENDER_SCALE", value, 1);
    setenv("QS_FPS_LIMIT", value, 1);
    test::LogCapture log;
    GraphicsSettings s;
    s.render_scale = 0.8f;
    s.fps_limit = 90.0f;
    VrGraphicsChoice vr;
    ApplyGraphicsOverrides(AppOptions(), s, vr);
    EXPECT_FLOAT_EQ(s.render_scale, 0.8f);
    EXPECT_FLOAT_EQ(s.fps_limit, 90.0f);
    EXPECT_TRUE(log.Has("warn ", std::string("QS_RENDER_SCALE is not a number: \"") + value + "\""));
    EXPECT_TRUE(log.Has("warn ", std::string("QS_FPS_LIMIT is not a number: \"") + value + "\""));
  }
}

TEST_F(GraphicsOverrides, CommandLineChoices) {
  // An ssr of -1 means the option wasn't given. For aa an empty text leaves the MSAA set below,
  // while an unknown one such as "MSAA" gives TAA, so a misspelt choice doesn't keep the old
  // value.
  const struct {
    const char* aa;
    int ssr;
    int expectedAa;
    bool expectedSsr;
  } cases[] = {{"msaa", 1, kAaMsaa, true}, {"off", 0, kAaOff, false}, {"taa", -1, kAaTaa, false},
               {"MSAA", 2, kAaTaa, false}, {"", -1, kAaMsaa, false}, {"whatever", 0, kAaTaa, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("aa=") + c.aa + " ssr=" + std::to_string(c.ssr));
    AppOptions options;
    options.aa = c.aa;
    options.ssr = c.ssr;
    GraphicsSettings s;
    s.aa = kAaMsaa;  // what an empty "--aa" must leave
    s.ssr = false;   // what "--ssr" not given must leave
    VrGraphicsChoice vr;
    ApplyGraphicsOverrides(options, s, vr);
    EXPECT_EQ(s.aa, c.expectedAa);
    EXPECT_EQ(s.ssr, c.expectedSsr);
  }
}

TEST_F(GraphicsOverrides, VrChoices) {
  AppOptions options;
  options.vr_scale = 1.4f;
  options.vr_graphics = "full";
  VrGraphicsChoice vr;
  GraphicsSettings s;
  ApplyGraphicsOverrides(options, s, vr);
  EXPECT_FLOAT_EQ(vr.vr_scale, 1.4f);
  EXPECT_FALSE(vr.light);

  // The same vr goes in again, so 1.4 has to survive from the first call. "Full" is not "full" and
  // switches back to light, which shows that an unknown name is not ignored here.
  options.vr_scale = 0.0f;  // no override
  options.vr_graphics = "Full";
  ApplyGraphicsOverrides(options, s, vr);
  EXPECT_FLOAT_EQ(vr.vr_scale, 1.4f);
  EXPECT_TRUE(vr.light);
}

TEST_F(GraphicsOverrides, OverridesThatMustNotBeSavedSkipTheSave) {
  // Each row changes the options or the environment through a lambda without captures, which
  // converts to the plain function pointer. Both --ssr rows skip the save, since any value but the
  // -1 for "not given" counts, even one equal to the default. Of the seven variables just QS_VRS
  // and QS_RENDER_SCALE skip it.
  const struct {
    const char* what;
    void (*prepare)(AppOptions&);
    bool skipped;
  } cases[] = {
      {"scripts", [](AppOptions& o) { o.scripts = {"t.lua"}; }, true},
      {"benchmark", [](AppOptions& o) { o.benchmark = true; }, true},
      {"--aa", [](AppOptions& o) { o.aa = "taa"; }, true},
      {"--ssr 0", [](AppOptions& o) { o.ssr = 0; }, true},
      {"--ssr 1", [](AppOptions& o) { o.ssr = 1; }, true},
      {"QS_VRS", [](AppOptions&) { setenv("QS_VRS", "1", 1); }, true},
      {"QS_RENDER_SCALE", [](AppOptions&) { setenv("QS_RENDER_SCALE", "0.5", 1); }, true},
      {"QS_UPSCALER", [](AppOptions&) { setenv("QS_UPSCALER", "fsr", 1); }, false},
      {"QS_FRAME_GENERATION", [](AppOptions&) { setenv("QS_FRAME_GENERATION", "1", 1); }, false},
      {"QS_LOW_LATENCY", [](AppOptions&) { setenv("QS_LOW_LATENCY", "on", 1); }, false},
      {"QS_FPS_LIMIT", [](AppOptions&) { setenv("QS_FPS_LIMIT", "30", 1); }, false},
      {"QS_HDR", [](AppOptions&) { setenv("QS_HDR", "hdr10", 1); }, false},
      {"--vr-scale", [](AppOptions& o) { o.vr_scale = 2.0f; }, false},
      {"timeout alone", [](AppOptions& o) { o.timeout = 5.0f; }, false},
  };
  for (const auto& c : cases) {
    // Rows set variables that outlive their round. Without this the QS_VRS of one row would make
    // the later rows that expect a save fail.
    ClearAll();
    AppOptions options;
    c.prepare(options);
    EXPECT_EQ(SettingsSaveSkipped(options), c.skipped) << c.what;
  }
}

}  // namespace
}  // namespace qs
