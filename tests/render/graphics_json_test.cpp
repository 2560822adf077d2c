// The "graphics" object of the settings file: what is written, in which order, and how it reads back.
#include "render/GraphicsJson.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "render/GraphicsSettings.h"
#include "render/QualityPreset.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

// The object as the settings file holds it after a save and a new start.
nlohmann::json ThroughTheFile(const GraphicsSettings& s, const VrGraphicsChoice& vr) {
  // The dump and the parse make this a real trip through text, so number formatting counts too.
  // The result is a plain json, which sorts its keys, so the order of writing can't be checked on
  // it.
  return nlohmann::json::parse(WriteGraphicsObject(s, vr).dump(2));
}

// Settings with every written field away from its default.
GraphicsSettings Changed() {
  GraphicsSettings s;
  s.ssao = false;
  s.bloom = false;
  s.shadows = false;
  s.ssr = false;
  s.aa = kAaMsaa;
  s.volumetrics = false;
  s.motion_blur = false;
  s.dof = false;
  s.vrs = false;
  // This has no exact binary form, so it comes back equal only if the text carries enough digits.
  // Values such as 72.5 and 240.25 are exact and would not show a loss.
  s.render_scale = 0.7331f;
  s.upscaler = 2;
  s.frame_generation = true;
  s.frame_generator = kFrameGeneratorDlss;
  s.low_latency = kLowLatencyBoost;
  s.fps_limit = 72.5f;
  s.hdr = kHdrScRgb;
  s.hdr_paper_white = 240.25f;
  s.hdr_peak = 1400.0f;
  s.hud_brightness = 0.8f;
  s.spatial_upscale = false;
  s.shadow_resolution = 4096;
  s.shadow_distance = 333.3f;
  s.contact_shadows = true;
  s.gi = true;
  s.rt_shadows = true;
  s.rt_lamp_shadows = true;
  s.virtual_shadows = true;
  s.rt_reflections = true;
  return s;
}

// Compares the 28 settings keys the object is written with; the VR choice and the keys that are
// only read need their own checks. Floats are compared without tolerance, since a save and a load
// must not shift a value. A newly written field belongs here, in Changed() and in the key list of
// the order test.
void ExpectWrittenFieldsEqual(const GraphicsSettings& a, const GraphicsSettings& b) {
  EXPECT_EQ(a.ssao, b.ssao);
  EXPECT_EQ(a.bloom, b.bloom);
  EXPECT_EQ(a.shadows, b.shadows);
  EXPECT_EQ(a.ssr, b.ssr);
  EXPECT_EQ(a.aa, b.aa);
  EXPECT_EQ(a.volumetrics, b.volumetrics);
  EXPECT_EQ(a.motion_blur, b.motion_blur);
  EXPECT_EQ(a.dof, b.dof);
  EXPECT_EQ(a.vrs, b.vrs);
  EXPECT_EQ(a.render_scale, b.render_scale);
  EXPECT_EQ(a.upscaler, b.upscaler);
  EXPECT_EQ(a.frame_generation, b.frame_generation);
  EXPECT_EQ(a.frame_generator, b.frame_generator);
  EXPECT_EQ(a.low_latency, b.low_latency);
  EXPECT_EQ(a.fps_limit, b.fps_limit);
  EXPECT_EQ(a.hdr, b.hdr);
  EXPECT_EQ(a.hdr_paper_white, b.hdr_paper_white);
  EXPECT_EQ(a.hdr_peak, b.hdr_peak);
  EXPECT_EQ(a.hud_brightness, b.hud_brightness);
  EXPECT_EQ(a.spatial_upscale, b.spatial_upscale);
  EXPECT_EQ(a.shadow_resolution, b.shadow_resolution);
  EXPECT_EQ(a.shadow_distance, b.shadow_distance);
  EXPECT_EQ(a.contact_shadows, b.contact_shadows);
  EXPECT_EQ(a.gi, b.gi);
  EXPECT_EQ(a.rt_shadows, b.rt_shadows);
  EXPECT_EQ(a.rt_lamp_shadows, b.rt_lamp_shadows);
  EXPECT_EQ(a.virtual_shadows, b.virtual_shadows);
  EXPECT_EQ(a.rt_reflections, b.rt_reflections);
}

TEST(GraphicsObject, WrittenKeysInTheirOrder) {
  // An ordered_json keeps the order of insertion. Held in a plain json the keys would come out
  // sorted, "aa" first, and the comparison below would say nothing about the writer.
  const nlohmann::ordered_json g = WriteGraphicsObject(GraphicsSettings(), VrGraphicsChoice());
  std::vector<std::string> keys;
  for (const auto& item : g.items()) keys.push_back(item.key());
  const std::vector<std::string> expected = {
      "ssao", "bloom", "shadows", "ssr", "aa", "volumetrics", "motion_blur", "dof", "vrs", "render_scale",
      "upscaler", "frame_generation", "frame_generator", "low_latency", "fps_limit", "hdr", "hdr_paper_white",
      "hdr_peak", "hud_brightness", "spatial_upscale", "shadow_resolution", "shadow_distance", "contact_shadows",
      "gi", "rt_shadows", "rt_lamp_shadows", "virtual_shadows", "rt_reflections", "vr_scale", "vr_graphics",
      "preset"};
  EXPECT_EQ(keys, expected);
  // The order also holds in the text, which is what a reader of the file sees.
  const std::string text = g.dump();
  EXPECT_LT(text.find("\"ssao\""), text.find("\"bloom\""));
  EXPECT_LT(text.find("\"rt_reflections\""), text.find("\"vr_scale\""));
}

TEST(GraphicsObject, WritesNamesTypesAndThePreset) {
  const nlohmann::json fresh = ThroughTheFile(GraphicsSettings(), VrGraphicsChoice());
  EXPECT_EQ(fresh["aa"], "taa");
  EXPECT_EQ(fresh["upscaler"], "taa");
  EXPECT_EQ(fresh["frame_generator"], "auto");
  EXPECT_EQ(fresh["low_latency"], "off");
  EXPECT_EQ(fresh["hdr"], "off");
  EXPECT_EQ(fresh["vr_graphics"], "light");
  EXPECT_EQ(fresh["preset"], "high");
  EXPECT_TRUE(fresh["ssao"].is_boolean());
  EXPECT_TRUE(fresh["shadow_resolution"].is_number_integer());
  EXPECT_TRUE(fresh["render_scale"].is_number());
  EXPECT_EQ(fresh["vr_scale"], 1.0);
  // None of these may reach the file. ReadGraphicsObject still takes the first six when they stand
  // there, while path_tracing is not even read.
  for (const char* key : {"multiview", "foveation", "spacewarp", "grade_in_pass", "texture_streaming",
                          "texture_budget_mb", "path_tracing", "fluid_surfaces", "mirrors", "lean"}) {
    EXPECT_FALSE(fresh.contains(key)) << key;
  }

  // The preset name follows from the fields at the time of writing: a record set to the low preset
  // gives "low", and the mixed values of Changed() further down give "custom".
  GraphicsSettings low;
  ApplyQualityPreset(low, kQualityLow);
  EXPECT_EQ(ThroughTheFile(low, VrGraphicsChoice())["preset"], "low");

  // The second member is the light flag, so false is written as "full" and the default true as
  // "light".
  const nlohmann::json changed = ThroughTheFile(Changed(), VrGraphicsChoice{1.5f, false});
  EXPECT_EQ(changed["aa"], "msaa");
  EXPECT_EQ(changed["upscaler"], "xess");
  EXPECT_EQ(changed["frame_generator"], "dlss");
  EXPECT_EQ(changed["low_latency"], "boost");
  EXPECT_EQ(changed["hdr"], "scrgb");
  EXPECT_EQ(changed["vr_graphics"], "full");
  EXPECT_EQ(changed["vr_scale"], 1.5);
  EXPECT_EQ(changed["preset"], "custom");
}

TEST(GraphicsObject, RoundTripKeepsEveryWrittenField) {
  for (const GraphicsSettings& saved : {GraphicsSettings(), Changed()}) {
    // Both values differ from those of a fresh VrGraphicsChoice (1.0 and light), so they can only
    // come from the file.
    const VrGraphicsChoice savedVr{1.25f, false};
    GraphicsSettings read;
    VrGraphicsChoice readVr;
    ReadGraphicsObject(ThroughTheFile(saved, savedVr), read, readVr);
    ExpectWrittenFieldsEqual(read, saved);
    EXPECT_EQ(readVr.vr_scale, 1.25f);
    EXPECT_FALSE(readVr.light);
  }
  // Every named value survives the trip, not only the ones above.
  for (int v = 0; v < 4; ++v) {
    GraphicsSettings saved;
    // The upscaler has four values and the other four settings have three, hence the remainder:
    // round 3 pairs upscaler 3 with 0 for the rest, and round 2 uses 2 throughout.
    saved.aa = v % 3;
    saved.upscaler = v;
    saved.frame_generator = v % 3;
    saved.low_latency = v % 3;
    saved.hdr = v % 3;
    // Reading starts from changed values while the saved record is otherwise at its defaults, so a
    // plain key the reader passes over would stay behind and fail the comparison.
    GraphicsSettings read = Changed();
    VrGraphicsChoice vr;
    ReadGraphicsObject(ThroughTheFile(saved, vr), read, vr);
    ExpectWrittenFieldsEqual(read, saved);
  }
}

TEST(GraphicsObject, ReadOnlyKeysAreReadAndPresetIsNot) {
  GraphicsSettings s;
  VrGraphicsChoice vr;
  // All six keys that are read but not written get a value other than the default, so each check
  // shows that its key was taken.
  ReadGraphicsObject(nlohmann::json::parse(R"({"multiview": false, "foveation": false, "spacewarp": true,
      "grade_in_pass": false, "texture_streaming": true, "texture_budget_mb": 768, "preset": "low",
      "path_tracing": true})"), s, vr);
  EXPECT_FALSE(s.multiview);
  EXPECT_FALSE(s.foveation);
  EXPECT_TRUE(s.spacewarp);
  EXPECT_FALSE(s.grade_in_pass);
  EXPECT_TRUE(s.texture_streaming);
  EXPECT_EQ(s.texture_budget_mb, 768);
  // The object says true, yet the field keeps its default: path tracing can't be switched on from
  // the settings file.
  EXPECT_FALSE(s.path_tracing);
  // Two things show here. The "low" in the object is not applied, and the six fields just changed
  // don't count when the preset is detected, or the answer would no longer be high.
  EXPECT_EQ(DetectQualityPreset(s), kQualityHigh);
}

TEST(GraphicsObject, MissingKeysKeepFieldsButNamedOnesFallBack) {
  GraphicsSettings s = Changed();
  VrGraphicsChoice vr{2.0f, false};
  // An empty object is not the same as no object: each named key is looked up, found missing and
  // set to its default, as the checks below show.
  ReadGraphicsObject(nlohmann::json::object(), s, vr);
  const GraphicsSettings changed = Changed();
  // Plain keys keep the value they had ...
  EXPECT_FALSE(s.ssao);
  EXPECT_EQ(s.render_scale, changed.render_scale);
  EXPECT_EQ(s.shadow_resolution, 4096);
  EXPECT_EQ(s.fps_limit, changed.fps_limit);
  EXPECT_TRUE(s.frame_generation);
  EXPECT_EQ(vr.vr_scale, 2.0f);
  // ... the named ones read their default name.
  EXPECT_EQ(s.upscaler, kUpscalerTaa);
  EXPECT_EQ(s.low_latency, kLowLatencyOff);
  EXPECT_EQ(s.hdr, kHdrOff);
  EXPECT_EQ(s.frame_generator, kFrameGeneratorAuto);
  EXPECT_EQ(s.aa, kAaTaa);
  EXPECT_TRUE(vr.light);
}

TEST(GraphicsObject, NamedValueRules) {
  // An absent named key gives its default: aa 2, upscaler 0, low_latency 0, hdr 0, generator 0,
  // light true. A name that isn't known has two outcomes. For aa, frame_generator and vr_graphics
  // it gives the default, so "MSAA" ends at 2 and "FULL" at light. Upscaler, low_latency and hdr
  // keep the value they had, so in the second row "FSR" leaves 2 and "Boost" leaves 1. Names are
  // matched with their case.
  const struct {
    const char* json;
    int aa, upscaler, low_latency, hdr, generator;
    bool vrLight;
  } cases[] = {
      // start: aa 1, upscaler 2, low_latency 1, hdr 1, generator 1, light false
      {R"({"aa": "MSAA"})", 2, 0, 0, 0, 0, true},
      {R"({"aa": "off", "upscaler": "FSR", "low_latency": "Boost", "hdr": "HDR10", "frame_generator": "Fsr"})",
       0, 2, 1, 1, 0, true},
      {R"({"upscaler": "fsr3", "low_latency": "boost", "hdr": "sdr", "frame_generator": "dlss", "vr_graphics": "full"})",
       2, 1, 2, 0, 2, false},
      {R"({"aa": "msaa", "upscaler": "dlss", "low_latency": "on", "hdr": "scrgb", "frame_generator": "fsr", "vr_graphics": "FULL"})",
       1, 3, 1, 2, 1, true},
      {R"({"aa": "", "hdr": "off", "low_latency": "off", "upscaler": "taa"})", 2, 0, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    GraphicsSettings s;
    // The start values differ from the defaults, so a kept value can be told from a fallback: an
    // upscaler of 2 was kept, one of 0 was reset.
    s.aa = 1;
    s.upscaler = 2;
    s.low_latency = 1;
    s.hdr = 1;
    s.frame_generator = 1;
    VrGraphicsChoice vr{1.0f, false};
    ReadGraphicsObject(nlohmann::json::parse(c.json), s, vr);
    SCOPED_TRACE(c.json);
    EXPECT_EQ(s.aa, c.aa);
    EXPECT_EQ(s.upscaler, c.upscaler);
    EXPECT_EQ(s.low_latency, c.low_latency);
    EXPECT_EQ(s.hdr, c.hdr);
    EXPECT_EQ(s.frame_generator, c.generator);
    EXPECT_EQ(vr.light, c.vrLight);
  }
}

TEST(GraphicsObject, WrongTypedValueCountsAsMissing) {
  // The type is the wording expected in the warning. 1e12 is a number, but lies above 2147483647,
  // so the integer key turns it down with a text of its own instead of cutting it to 32 bits.
  const struct {
    const char* key;
    const char* value;
    const char* type;
  } cases[] = {{"ssao", "1", "boolean"},           {"bloom", "\"yes\"", "boolean"},
               {"render_scale", "\"0.5\"", "number"}, {"render_scale", "true", "number"},
               {"shadow_resolution", "\"4096\"", "number"}, {"shadow_resolution", "1e12", "32-bit integer"},
               {"texture_budget_mb", "[512]", "number"}, {"fps_limit", "null", "number"},
               {"upscaler", "1", "string"},         {"hdr", "true", "string"},
               {"vr_scale", "{}", "number"},        {"aa", "0", "string"}};
  for (const auto& c : cases) {
    const std::string text = std::string("{\"") + c.key + "\": " + c.value + "}";
    SCOPED_TRACE(text);
    test::LogCapture log;
    // For plain keys, counting as missing means that the field keeps its value: "ssao": 1 leaves
    // the false from Changed() and is not taken as true.
    GraphicsSettings s = Changed();
    s.upscaler = kUpscalerTaa;  // the named keys' defaults, so that "counts as missing" shows as unchanged
    s.hdr = kHdrOff;
    s.aa = kAaTaa;
    s.low_latency = kLowLatencyOff;
    s.frame_generator = kFrameGeneratorAuto;
    const GraphicsSettings before = s;
    VrGraphicsChoice vr{1.75f, true};
    ReadGraphicsObject(nlohmann::json::parse(text), s, vr);
    ExpectWrittenFieldsEqual(s, before);
    // This key is not among the written fields, so the comparison above doesn't cover it and the
    // "[512]" row needs its own check.
    EXPECT_EQ(s.texture_budget_mb, before.texture_budget_mb);
    EXPECT_EQ(vr.vr_scale, 1.75f);
    // The whole message is matched, so a change of its wording in the reader has to be made here
    // as well.
    EXPECT_TRUE(log.Has("warn ", std::string("Settings: \"graphics\" key \"") + c.key + "\" is not a " + c.type +
                                     "; using its default"));
  }
}

TEST(GraphicsObject, IntegerKeysTakeWholeNumbersAndNumbersWithAFraction) {
  GraphicsSettings s;
  VrGraphicsChoice vr;
  // JSON text with a decimal point parses as a floating-point value, and an integer key still
  // accepts 1536.0. The -3 comes through as it is: reading sets no lower bound on the budget.
  ReadGraphicsObject(nlohmann::json::parse(R"({"shadow_resolution": 1536.0, "texture_budget_mb": -3})"), s, vr);
  EXPECT_EQ(s.shadow_resolution, 1536);
  EXPECT_EQ(s.texture_budget_mb, -3);
}

TEST(GraphicsObject, NoObjectReadsNothing) {
  // A string, an array, a number and null each parse well but are not objects. The reader then
  // leaves at once, without a warning.
  for (const char* text : {"\"high\"", "[]", "3", "null"}) {
    GraphicsSettings s = Changed();
    VrGraphicsChoice vr{2.0f, false};
    test::LogCapture log;
    ReadGraphicsObject(nlohmann::json::parse(text), s, vr);
    ExpectWrittenFieldsEqual(s, Changed());
    // With an empty object this would have become true. Here even the named keys keep what they
    // had.
    EXPECT_FALSE(vr.light);
    EXPECT_TRUE(log.Lines().empty()) << text;
  }
}

}  // namespace
}  // namespace qs
