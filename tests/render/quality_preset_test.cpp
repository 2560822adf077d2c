// Quality presets applied and recognised, upscaler and upscale-mode names, render-scale limits.
#include "render/QualityPreset.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/GraphicsSettings.h"

namespace qs {
namespace {

// The record's bytes, to show that nothing at all changed.
std::vector<unsigned char> Bytes(const GraphicsSettings& s) {
  // The bytes include any padding between fields, so compare an object only with an earlier copy
  // of itself; two equal records built separately may differ there.
  const auto* p = reinterpret_cast<const unsigned char*>(&s);
  return std::vector<unsigned char>(p, p + sizeof s);
}

TEST(QualityPreset, FreshSettingsAreHigh) {
  // Later tests lean on this: they take a fresh record as "high" and alter only the field they are
  // about.
  EXPECT_EQ(DetectQualityPreset(GraphicsSettings()), kQualityHigh);
}

TEST(QualityPreset, EachPresetAppliedIsDetectedAsItself) {
  // Custom is left out because applying it writes nothing, so there would be no row to detect.
  for (int preset : {kQualityLow, kQualityMedium, kQualityHigh, kQualityUltra}) {
    // Start from settings that match no preset, so every value of the row has to be written.
    GraphicsSettings s;
    s.aa = kAaMsaa;
    s.bloom = false;
    s.sun_shadows = false;
    s.shadow_resolution = 333;
    s.shadow_distance = 7.0f;
    s.render_scale = 0.2f;
    s.hdr = kHdrHdr10;
    s.upscaler = kUpscalerXess;
    s.fps_limit = 30.0f;
    s.rt_shadows = true;
    // This guards the test itself: if the starting values already matched a preset, detection
    // could succeed without the apply having done its work.
    ASSERT_EQ(DetectQualityPreset(s), kQualityCustom);
    ApplyQualityPreset(s, preset);
    EXPECT_EQ(DetectQualityPreset(s), preset) << QualityPresetName(preset);
    // Anti-aliasing, bloom and sun shadows are the same in all four presets, so they are checked
    // here and have no column in the table of the next test.
    EXPECT_EQ(s.aa, kAaTaa);
    EXPECT_TRUE(s.bloom && s.sun_shadows);
    // Fields outside the row stay.
    EXPECT_EQ(s.hdr, kHdrHdr10);
    EXPECT_EQ(s.upscaler, kUpscalerXess);
    EXPECT_FLOAT_EQ(s.fps_limit, 30.0f);
    EXPECT_TRUE(s.rt_shadows);
  }
}

TEST(QualityPreset, RowValuesMatchTheTable) {
  // The rows are filled by position and nine flags stand side by side, so two swapped values would
  // still compile. Keep the member order and the rows in step. High and ultra differ only in
  // contact shadows, gi and the distance, 120 against 200.
  const struct {
    int preset;
    bool ssao, ssr, volumetrics, motion_blur, dof, shadows, vrs, contact_shadows, gi;
    int shadow_resolution;
    float shadow_distance, render_scale;
  } rows[] = {
      {kQualityLow, false, false, false, false, false, false, false, false, false, 1024, 60, 0.67f},
      {kQualityMedium, true, false, true, false, true, true, true, false, false, 1536, 90, 0.85f},
      {kQualityHigh, true, true, true, true, true, true, true, false, false, 2048, 120, 1.0f},
      {kQualityUltra, true, true, true, true, true, true, true, true, true, 2048, 200, 1.0f},
  };
  for (const auto& r : rows) {
    GraphicsSettings s;
    ApplyQualityPreset(s, r.preset);
    // The checks below don't name the preset, so the trace adds it to their failure messages.
    SCOPED_TRACE(QualityPresetName(r.preset));
    EXPECT_EQ(s.ssao, r.ssao);
    EXPECT_EQ(s.ssr, r.ssr);
    EXPECT_EQ(s.volumetrics, r.volumetrics);
    EXPECT_EQ(s.motion_blur, r.motion_blur);
    EXPECT_EQ(s.dof, r.dof);
    EXPECT_EQ(s.shadows, r.shadows);
    EXPECT_EQ(s.vrs, r.vrs);
    EXPECT_EQ(s.contact_shadows, r.contact_shadows);
    EXPECT_EQ(s.gi, r.gi);
    EXPECT_EQ(s.shadow_resolution, r.shadow_resolution);
    // Distance and scale are compared exactly: the preset has to store the very float of the
    // table, although detection accepts a scale slightly off.
    EXPECT_EQ(s.shadow_distance, r.shadow_distance);
    EXPECT_EQ(s.render_scale, r.render_scale);
  }
}

TEST(QualityPreset, AnyChangedFieldOfTheRowGivesCustom) {
  const struct {
    const char* what;
    // The row's varying flags are flipped rather than set, because ssao, for one, is off in low
    // and on in the others, and a fixed value would sometimes change nothing. Bloom and sun
    // shadows are on in every preset, so false is enough. The distance step of 0.001 still
    // registers at 200, where neighbouring floats are about 0.000015 apart.
    std::function<void(GraphicsSettings&)> change;
  } changes[] = {
      {"ssao", [](GraphicsSettings& s) { s.ssao = !s.ssao; }},
      {"ssr", [](GraphicsSettings& s) { s.ssr = !s.ssr; }},
      {"volumetrics", [](GraphicsSettings& s) { s.volumetrics = !s.volumetrics; }},
      {"motion_blur", [](GraphicsSettings& s) { s.motion_blur = !s.motion_blur; }},
      {"dof", [](GraphicsSettings& s) { s.dof = !s.dof; }},
      {"shadows", [](GraphicsSettings& s) { s.shadows = !s.shadows; }},
      {"vrs", [](GraphicsSettings& s) { s.vrs = !s.vrs; }},
      {"contact_shadows", [](GraphicsSettings& s) { s.contact_shadows = !s.contact_shadows; }},
      {"gi", [](GraphicsSettings& s) { s.gi = !s.gi; }},
      {"shadow_resolution", [](GraphicsSettings& s) { s.shadow_resolution += 1; }},
      {"shadow_distance", [](GraphicsSettings& s) { s.shadow_distance += 0.001f; }},
      {"render_scale", [](GraphicsSettings& s) { s.render_scale -= 0.01f; }},
      {"aa msaa", [](GraphicsSettings& s) { s.aa = kAaMsaa; }},
      {"aa off", [](GraphicsSettings& s) { s.aa = kAaOff; }},
      {"bloom", [](GraphicsSettings& s) { s.bloom = false; }},
      {"sun_shadows", [](GraphicsSettings& s) { s.sun_shadows = false; }},
  };
  for (int preset : {kQualityLow, kQualityMedium, kQualityHigh, kQualityUltra}) {
    for (const auto& c : changes) {
      // Each of the 64 pairs of preset and change starts from a new record, so a change can't hide
      // behind an earlier one.
      GraphicsSettings s;
      ApplyQualityPreset(s, preset);
      c.change(s);
      // One changed field must not land on a neighbouring preset either: high with gi turned on
      // still lacks the contact shadows and the distance of ultra.
      EXPECT_EQ(DetectQualityPreset(s), kQualityCustom) << QualityPresetName(preset) << " with " << c.what;
    }
  }
}

TEST(QualityPreset, RenderScaleMatchesWithinTolerance) {
  const struct {
    // An offset of 0.004 is accepted and one of 0.01 is refused, on both sides of 1.0, so the
    // limit lies somewhere between them.
    float scale;
    int preset;
  } cases[] = {{1.0f, kQualityHigh}, {0.996f, kQualityHigh}, {1.004f, kQualityHigh}, {0.99f, kQualityCustom},
               {1.01f, kQualityCustom}};
  for (const auto& c : cases) {
    GraphicsSettings s;
    s.render_scale = c.scale;
    EXPECT_EQ(DetectQualityPreset(s), c.preset) << c.scale;
  }
  GraphicsSettings low;
  ApplyQualityPreset(low, kQualityLow);
  // The gap to the stored 0.67 is 0.004, the same as for the accepted 0.996 above.
  low.render_scale = 0.666f;  // 2/3 from the menu is still "low"
  EXPECT_EQ(DetectQualityPreset(low), kQualityLow);
}

TEST(QualityPreset, OtherFieldsDoNotAffectDetection) {
  GraphicsSettings s;
  s.hdr = kHdrScRgb;
  s.upscaler = kUpscalerDlss;
  s.rt_reflections = true;
  s.virtual_shadows = true;
  s.fast_shadows = true;
  // The shadow techniques set above don't count, whereas shadows and sun_shadows do belong to the
  // row.
  EXPECT_EQ(DetectQualityPreset(s), kQualityHigh);
}

TEST(QualityPreset, CustomAndUnknownPresetsChangeNoByte) {
  GraphicsSettings s;
  s.ssao = false;
  // No preset has this scale, so if any row were written the bytes would change.
  s.render_scale = 0.42f;
  const std::vector<unsigned char> before = Bytes(s);
  // The cast gives the braced list a single element type. -1 and 5 lie just outside the five named
  // numbers, 0 to 4.
  for (int preset : {static_cast<int>(kQualityCustom), -1, 5, 100}) {
    ApplyQualityPreset(s, preset);
    // The same record goes through all the calls and is compared with the one snapshot, so a stray
    // write by any of them stays visible.
    EXPECT_EQ(Bytes(s), before) << preset;
  }
}

TEST(QualityPreset, NamesAndParsing) {
  const char* names[] = {"low", "medium", "high", "ultra", "custom"};
  for (int p = 0; p < 5; ++p) EXPECT_STREQ(QualityPresetName(p), names[p]);
  // Numbers outside the range read as custom on both sides instead of indexing past the names.
  EXPECT_STREQ(QualityPresetName(-1), "custom");
  EXPECT_STREQ(QualityPresetName(9), "custom");

  const struct {
    const char* text;
    bool ok;
    int preset;
  } cases[] = {{"low", true, 0},     {"Medium", true, 1}, {"HIGH", true, 2}, {"Ultra", true, 3},
               {"uLtRa", true, 3},   {"custom", false, 0}, {"", false, 0},  {"high ", false, 0},
               {"hi", false, 0},     {"CUSTOM", false, 0}};
  for (const auto& c : cases) {
    // 77 is no preset number, so it shows that a refused text leaves the output untouched. Case is
    // ignored, but the whole word must match, and "custom" is refused although it is a valid name.
    int out = 77;
    EXPECT_EQ(ParseQualityPreset(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.preset : 77) << c.text;
  }
}

TEST(Upscaler, NamesAndCaseSensitiveParsing) {
  EXPECT_STREQ(UpscalerName(0), "taa");
  EXPECT_STREQ(UpscalerName(1), "fsr");
  EXPECT_STREQ(UpscalerName(2), "xess");
  EXPECT_STREQ(UpscalerName(3), "dlss");
  // An unknown upscaler falls back to "taa", the name of kind 0, where an unknown preset falls
  // back to the last name.
  EXPECT_STREQ(UpscalerName(4), "taa");
  EXPECT_STREQ(UpscalerName(-1), "taa");

  const struct {
    // "fsr3" is a second spelling of kind 1, whose printed name stays "fsr"; "fsr2" is refused.
    const char* text;
    bool ok;
    int kind;
  } cases[] = {{"taa", true, 0},  {"fsr", true, 1},   {"fsr3", true, 1}, {"xess", true, 2}, {"dlss", true, 3},
               {"FSR", false, 0}, {"Taa", false, 0},  {"fsr2", false, 0}, {"", false, 0},   {"dlss ", false, 0}};
  for (const auto& c : cases) {
    // The refused rows list 0, so starting from 2 would expose a parser that resets the output on
    // failure.
    int out = 2;
    EXPECT_EQ(ParseUpscaler(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.kind : 2) << c.text;
  }
}

TEST(Upscaler, MinRenderScale) {
  EXPECT_FLOAT_EQ(MinRenderScale(kUpscalerTaa), 0.5f);
  // For an output 3840 wide, a third means 1280 rendered columns, while the TAA limit of a half
  // means 1920.
  for (int kind : {kUpscalerFsr, kUpscalerXess, kUpscalerDlss}) EXPECT_FLOAT_EQ(MinRenderScale(kind), 1.0f / 3.0f);
}

TEST(UpscaleMode, ScalesNamesAndTheModeOfAScale) {
  const struct {
    int mode;
    const char* name;
    float scale;
  } modes[] = {{0, "native", 1.0f},      {1, "quality", 2.0f / 3.0f},          {2, "balanced", 0.5882353f},
               {3, "performance", 0.5f}, {4, "ultra_performance", 1.0f / 3.0f}, {5, "custom", 1.0f}};
  for (const auto& m : modes) {
    EXPECT_STREQ(UpscaleModeName(m.mode), m.name);
    EXPECT_FLOAT_EQ(UpscaleModeScale(m.mode), m.scale);
    // Custom is skipped because it shares the scale 1.0 with native, and the reverse lookup
    // answers native.
    if (m.mode < 5) EXPECT_EQ(UpscaleModeFromScale(m.scale), m.mode) << m.name;
  }

  const struct {
    float scale;
    int mode;
  } scales[] = {{0.588f, 2}, {0.6f, 5}, {0.3334f, 4}, {0.667f, 1}, {0.996f, 0}, {0.99f, 5}, {0.25f, 5}, {0.0f, 5}};
  // Near values snap to a mode: 0.588 is about 0.0002 from balanced. 0.6 is about 0.012 away and
  // becomes custom, as do scales below every mode, zero included.
  for (const auto& c : scales) EXPECT_EQ(UpscaleModeFromScale(c.scale), c.mode) << c.scale;
}

TEST(UpscaleMode, ParsingIsExactAndRefusesCustom) {
  const struct {
    const char* text;
    bool ok;
    int mode;
  } cases[] = {{"native", true, 0},  {"quality", true, 1},           {"balanced", true, 2},
               {"performance", true, 3}, {"ultra_performance", true, 4}, {"custom", false, 0},
               {"Quality", false, 0}, {"BALANCED", false, 0},        {"ultra performance", false, 0},
               {"", false, 0}};
  for (const auto& c : cases) {
    // 9 is outside the modes 0 to 5, so an unwanted write shows. Unlike the preset parser, this
    // one is case-sensitive.
    int out = 9;
    EXPECT_EQ(ParseUpscaleMode(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.mode : 9) << c.text;
  }
}

TEST(ToLower, LowersAsciiLettersOnly) {
  EXPECT_EQ(ToLower("Intel(R) ARC(TM) A770"), "intel(r) arc(tm) a770");
  // The two escaped bytes are one non-ASCII letter in UTF-8 and must pass through unchanged. "@"
  // and "[" are the neighbours of "A" and "Z" in ASCII, which catches a range that is off by one.
  EXPECT_EQ(ToLower("\xC3\x84MD 123 _Z@["), "\xC3\x84md 123 _z@[");
  EXPECT_EQ(ToLower(""), "");
}

}  // namespace
}  // namespace qs
