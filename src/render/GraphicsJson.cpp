// Writing and reading the "graphics" object of the settings file.
#include "render/GraphicsJson.h"

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/FiniteGate.h"
#include "app/core/Log.h"
#include "render/GraphicsSettings.h"
#include "render/QualityPreset.h"

namespace qs {

namespace {

// A number as the file may hold it: JSON has no NaN or infinity (they would come out as null), so
// a value that is not finite is written as the default.
float Saved(float value, float fallback) { return FiniteAsFloat(value) ? value : fallback; }

}  // namespace

// The object keeps its keys in the order they are inserted, so moving a line here moves the key in
// the file.
nlohmann::ordered_json WriteGraphicsObject(const GraphicsSettings& s, const VrGraphicsChoice& vr) {
  // Default-built settings, made once, that supply the replacement for each number that is not
  // finite.
  static const GraphicsSettings kDefaults;
  static const VrGraphicsChoice kVrDefaults;
  nlohmann::ordered_json g = nlohmann::ordered_json::object();
  g["ssao"] = s.ssao;
  g["bloom"] = s.bloom;
  g["shadows"] = s.shadows;
  g["ssr"] = s.ssr;
  // Enums are stored as names, which ReadGraphicsObject turns back through the matching parser.
  g["aa"] = AntiAliasingName(s.aa);
  g["volumetrics"] = s.volumetrics;
  g["motion_blur"] = s.motion_blur;
  g["dof"] = s.dof;
  g["vrs"] = s.vrs;
  g["render_scale"] = Saved(s.render_scale, kDefaults.render_scale);
  g["upscaler"] = UpscalerName(s.upscaler);
  g["frame_generation"] = s.frame_generation;
  g["frame_generator"] = FrameGeneratorName(s.frame_generator);
  g["low_latency"] = LowLatencyName(s.low_latency);
  g["fps_limit"] = Saved(s.fps_limit, kDefaults.fps_limit);
  g["hdr"] = HdrModeName(s.hdr);
  g["hdr_paper_white"] = Saved(s.hdr_paper_white, kDefaults.hdr_paper_white);
  g["hdr_peak"] = Saved(s.hdr_peak, kDefaults.hdr_peak);
  g["hud_brightness"] = Saved(s.hud_brightness, kDefaults.hud_brightness);
  g["spatial_upscale"] = s.spatial_upscale;
  g["shadow_resolution"] = s.shadow_resolution;
  g["shadow_distance"] = Saved(s.shadow_distance, kDefaults.shadow_distance);
  g["contact_shadows"] = s.contact_shadows;
  g["gi"] = s.gi;
  g["rt_shadows"] = s.rt_shadows;
  g["rt_lamp_shadows"] = s.rt_lamp_shadows;
  g["virtual_shadows"] = s.virtual_shadows;
  g["rt_reflections"] = s.rt_reflections;
  // The VR choice comes from its own struct but shares this object with the other graphics keys.
  g["vr_scale"] = Saved(vr.vr_scale, kVrDefaults.vr_scale);
  g["vr_graphics"] = vr.light ? "light" : "full";
  // Worked out from the settings at the time of writing. Changing it in the file has no effect on
  // loading, as the reader doesn't look at it.
  g["preset"] = QualityPresetName(DetectQualityPreset(s));
  return g;
}

namespace {

// Reads typed members; a member of the wrong type, or a number that is not finite as a float, is
// reported and treated as missing.
class GraphicsReader {
 public:
  // Holds a reference to the object, which must outlive the reader.
  explicit GraphicsReader(const nlohmann::json& object) : m_object(object), m_gate(FiniteGate::Border::Settings) {}

  void Flag(const char* key, bool& field) const {
    // The field is written only when a boolean was found, so otherwise the value the caller passed
    // in stays. Numbers 0 and 1 are not booleans and are reported.
    if (const nlohmann::json* v = Find(key, "boolean", &nlohmann::json::is_boolean)) field = v->get<bool>();
  }

  void Float(const char* key, float& field) const {
    const nlohmann::json* v = Find(key, "number", &nlohmann::json::is_number);
    // The gate sees the full double before the cast narrows it, and the field is untouched unless
    // it passes.
    if (v && m_gate.Check(key, {v->get<double>()})) field = static_cast<float>(v->get<double>());
  }

  void Int(const char* key, int& field) const {
    const nlohmann::json* v = Find(key, "number", &nlohmann::json::is_number);
    if (v == nullptr) return;
    // Compared as a double, which holds each 32-bit integer exactly, so 3000000000 can be seen to
    // pass 2147483647 and be refused before a conversion to int.
    const double value = v->get<double>();
    // An integer the field can't hold is as wrong as a string.
    if (!std::isfinite(value) || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      ReportWrongType(key, "32-bit integer");
      return;
    }
    // A fraction is accepted and cut toward zero: 2048.9 becomes 2048.
    field = v->is_number_integer() ? v->get<int>() : static_cast<int>(value);
  }

  // The member's text, or `fallback` when it is missing or no string.
  std::string Text(const char* key, const char* fallback) const {
    if (const nlohmann::json* v = Find(key, "string", &nlohmann::json::is_string)) return v->get<std::string>();
    return fallback;
  }

 private:
  // The one lookup behind all the typed readers, with the type test passed in as a member
  // function. A missing key returns null silently; a wrong type returns null after a log line, so
  // callers treat both alike.
  const nlohmann::json* Find(const char* key, const char* typeName, bool (nlohmann::json::*isType)() const noexcept) const {
    auto it = m_object.find(key);
    if (it == m_object.end()) return nullptr;
    if (!((*it).*isType)()) {
      ReportWrongType(key, typeName);
      return nullptr;
    }
    // Points into the object itself, so it is good only while that object is unchanged.
    return &*it;
  }

  static void ReportWrongType(const char* key, const char* typeName) {
    Log("warn ", "Settings: \"graphics\" key \"%s\" is not a %s; using its default", key, typeName);
  }

  const nlohmann::json& m_object;
  // Mutable because Float is const but has to run its check through the gate.
  mutable FiniteGate m_gate;
};

}  // namespace

// The settings come in already filled, and those values serve as the defaults for the flags and
// numbers below.
void ReadGraphicsObject(const nlohmann::json& graphics, GraphicsSettings& s, VrGraphicsChoice& vr) {
  if (!graphics.is_object()) return;
  const GraphicsReader r(graphics);
  r.Flag("ssao", s.ssao);
  r.Flag("bloom", s.bloom);
  r.Flag("shadows", s.shadows);
  r.Flag("ssr", s.ssr);
  r.Flag("volumetrics", s.volumetrics);
  r.Flag("motion_blur", s.motion_blur);
  r.Flag("dof", s.dof);
  r.Flag("vrs", s.vrs);
  // This key and the five down to "texture_budget_mb" are read but not produced by
  // WriteGraphicsObject, so an object written from the settings doesn't carry them.
  r.Flag("multiview", s.multiview);
  r.Flag("foveation", s.foveation);
  r.Flag("spacewarp", s.spacewarp);
  r.Flag("grade_in_pass", s.grade_in_pass);
  r.Flag("texture_streaming", s.texture_streaming);
  r.Int("texture_budget_mb", s.texture_budget_mb);
  r.Float("render_scale", s.render_scale);
  // The fallback text is parsed like any other, so a missing key sets "taa" over the current
  // value, while an unknown name leaves it alone.
  ParseUpscaler(r.Text("upscaler", "taa"), s.upscaler);
  r.Flag("frame_generation", s.frame_generation);
  // This parser returns its result instead of filling a field, so the current value is replaced
  // whatever the text is.
  s.frame_generator = ParseFrameGenerator(r.Text("frame_generator", "auto"));
  ParseLowLatency(r.Text("low_latency", "off"), s.low_latency);
  r.Float("fps_limit", s.fps_limit);
  ParseHdrMode(r.Text("hdr", "off"), s.hdr);
  r.Float("hdr_paper_white", s.hdr_paper_white);
  r.Float("hdr_peak", s.hdr_peak);
  r.Float("hud_brightness", s.hud_brightness);
  r.Flag("spatial_upscale", s.spatial_upscale);
  r.Int("shadow_resolution", s.shadow_resolution);
  r.Float("shadow_distance", s.shadow_distance);
  r.Flag("contact_shadows", s.contact_shadows);
  r.Flag("gi", s.gi);
  r.Flag("rt_shadows", s.rt_shadows);
  r.Flag("rt_lamp_shadows", s.rt_lamp_shadows);
  r.Flag("virtual_shadows", s.virtual_shadows);
  r.Flag("rt_reflections", s.rt_reflections);
  r.Float("vr_scale", vr.vr_scale);
  // Text other than "full" means light, and so does a missing key, even if the caller passed in
  // full.
  vr.light = r.Text("vr_graphics", "light") != "full";
  // Assigned from the parser's result, so the anti-aliasing mode passed in doesn't survive the
  // read.
  s.aa = ParseAntiAliasing(r.Text("aa", "taa"));
}

}  // namespace qs
