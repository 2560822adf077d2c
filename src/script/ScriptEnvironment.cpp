// The global script functions over the level's environment: setters that write the scene's world
// settings (the fields the level importer fills, so a level load brings the file's values back)
// and queries of clouds, water, baked light and sky light at a point.
//
// Clouds come from the level's cloud layer and the last frame's sun, water from the ocean, baked
// light from the lighting cell's probe grid or the OpenGL renderer's level grid, sky light from the
// drawing renderer's sky.
#include "app/core/GameContext.h"
#include "render/Clouds.h"
#include "render/CellLighting.h"
#include "render/LightProbeGrid.h"
#include "render/Renderer.h"
#include "scene/Ocean.h"
#include "scene/Scene.h"
#include "script/ScriptFinite.h"
#include "script/ScriptFrame.h"
#include "script/ScriptPaths.h"
#include "script/ScriptRendering.h"

#include <cmath>
#include <optional>
#include <string>

#include <glm/geometric.hpp>

namespace qs {

namespace {

// Script angles come in degrees while std::cos and std::sin take radians; 90 becomes about 1.5708.
constexpr double kRadiansPerDegree = 0.017453292;

// One option table of an environment setter; a value of another type, or a number that is not
// finite, counts as absent.
struct Options {
  LuaRef table;
  // The name the gate warns under. The keys of one setter share it, so a NaN for set_fog's density
  // and a later one for its height log a single warning.
  const char* function;
  // Borrowed: the setter's Lua function keeps the gate alive through its shared_ptr, and an
  // Options is built afresh for each call.
  FiniteGate* gate;
  // An absent or refused value leaves the field as it was, so a script may pass just the keys it
  // wants to change. No range is enforced here.
  void Number(const char* key, float& field) const {
    if (std::optional<double> v = Degrees(key)) field = static_cast<float>(*v);
  }
  void Switch(const char* key, bool& field) const {
    if (std::optional<bool> v = table.Get(key).ToBool()) field = *v;
  }
  // Reads any finite number, not just an angle: Number goes through here too. The angle setters
  // call it directly because they must convert the value before storing it.
  std::optional<double> Degrees(const char* key) const {
    std::optional<double> v = table.Get(key).ToNumber();
    return v && gate->Check(function, {*v}) ? v : std::nullopt;
  }
  std::optional<std::string> Text(const char* key) const { return table.Get(key).ToString(); }
  // The components pass or fail together, so one NaN drops the whole vector. The result points at
  // the script's own vector object; callers copy what they need at once.
  const ScriptVec3* Vector(const char* key) const {
    const ScriptVec3* v = table.Get(key).ToUser<ScriptVec3>();
    return v && gate->Check(function, ToGlm(*v)) ? v : nullptr;
  }
};

void SetSky(WorldSettings& w, const Options& o) {
  o.Switch("physical", w.sky_physical);
  o.Number("air", w.sky_air);
  o.Number("dust", w.sky_dust);
  o.Number("ozone", w.sky_ozone);
  o.Number("altitude", w.sky_altitude);
  o.Number("strength", w.sky_strength);
  if (const ScriptVec3* sun = o.Vector("sun")) w.sun_direction = ZUpToYUp(ToGlm(*sun));  // not normalised
}

void SetClouds(WorldSettings& w, const Options& o) {
  // A missing mode keeps the current one, but a text other than the two known names sets mode 0.
  if (std::optional<std::string> mode = o.Text("mode"))
    w.cloud_mode = *mode == "volumetric" ? 1 : *mode == "layer" ? 2 : 0;  // exact lower case; no warning
  o.Number("cover", w.cloud_cover);
  o.Number("altitude", w.cloud_altitude);
  o.Number("thickness", w.cloud_thickness);
  o.Number("density", w.cloud_density);
  o.Number("scale", w.cloud_scale);
  o.Number("shadows", w.cloud_shadows);
  o.Number("detail", w.cloud_detail);
  // The horizontal part of ZUpToYUp: a script wind of (3, 4, 9) is stored as {3, -4}. Its z is
  // ignored, though a NaN there still refuses the vector.
  if (const ScriptVec3* wind = o.Vector("wind")) w.cloud_wind = {wind->x, -wind->y};
}

void SetWind(WorldSettings& w, const Options& o) {
  o.Number("strength", w.wind_strength);
  // The angle runs from the script's +X towards its +Y. The sine is negated because script +Y is
  // engine -Z: 90 degrees gives about (0, -1).
  if (std::optional<double> degrees = o.Degrees("direction")) {
    const double a = *degrees * kRadiansPerDegree;
    w.wind_direction = {static_cast<float>(std::cos(a)), static_cast<float>(-std::sin(a))};
  }
}

void SetOcean(WorldSettings& w, const Options& o) {
  // Unlike the other switches, a missing "on" means true: set_ocean{level = 2} also turns the
  // ocean on, so a script that keeps it off must pass on = false each time.
  w.ocean = o.table.Get("on").ToBool().value_or(true);
  o.Number("level", w.ocean_level);
  o.Number("wind", w.ocean_wind);
  // Kept as an angle in radians, not a vector as in SetWind. Negating it gives the same heading,
  // since (cos a, -sin a) is the direction of -a.
  if (std::optional<double> degrees = o.Degrees("direction"))
    w.ocean_direction = static_cast<float>(-(*degrees * kRadiansPerDegree));
  o.Number("waves", w.ocean_waves);
  o.Number("choppy", w.ocean_choppiness);
  o.Number("foam", w.ocean_foam);
  if (const ScriptVec3* color = o.Vector("color")) w.ocean_color = ToGlm(*color);  // a colour: no frame change
}

void SetFog(WorldSettings& w, const Options& o) {
  o.Number("density", w.fog);
  o.Switch("volumetric", w.fog_volumetric);
  o.Number("height", w.fog_height);
  o.Number("falloff", w.fog_falloff);
  o.Number("anisotropy", w.fog_anisotropy);
  o.Number("lamps", w.fog_lamps);
  o.Number("distance", w.fog_distance);
}

void SetExposure(WorldSettings& w, const Options& o) {
  o.Switch("auto", w.auto_exposure);
  o.Number("exposure", w.exposure);
  o.Number("bias", w.exposure_bias);
  o.Number("range", w.exposure_range);
}

void SetDof(WorldSettings& w, const Options& o) {
  o.Switch("enabled", w.dof);
  o.Number("focus", w.focus_distance);
  o.Number("fstop", w.fstop);
}

void SetGrading(const GameContext& c, WorldSettings& w, const Options& o) {
  o.Number("saturation", w.saturation);
  o.Number("contrast", w.contrast);
  o.Number("temperature", w.temperature);
  o.Number("tint", w.tint);
  o.Number("vignette", w.vignette);
  // Any text but "standard" selects the filmic curve, a misspelt one included.
  if (std::optional<std::string> curve = o.Text("tonemap")) w.filmic_tonemap = *curve != "standard";
  // An empty text clears the grading table; any other goes through ScriptFilePath, which is why
  // this setter needs the context.
  if (std::optional<std::string> lut = o.Text("lut"))
    w.grade_lut = lut->empty() ? std::string() : ScriptFilePath(c, "environment lut", *lut);
}

// Registers a setter that reads its option table into the scene's world settings.
template <class F>
void BindSetter(ScriptSystem::Impl& host, const std::shared_ptr<FiniteGate>& gate, const char* name, F apply) {
  GameContext* c = host.context;
  // The lambda outlives this call, so it holds the gate by shared_ptr. It keeps only the pointer
  // of the name, which must therefore be a string literal or live as long.
  host.lua->Globals().Set(name, host.lua->Function([c, apply, gate, name](LuaArgs& a) {
    const Options options{a.Table(1), name, gate.get()};
    // The scene is looked up at each call, not at binding, so the setter follows a change of scene
    // and does nothing while there is none.
    if (c->scene) apply(*c, c->scene->settings, options);
  }));
}

}  // namespace

void BindEnvironmentScripts(ScriptSystem::Impl& host) {
  GameContext* c = host.context;
  LuaState& lua = *host.lua;
  LuaRef globals = lua.Globals();
  // One gate for all functions bound below; they stay apart in its warnings by the name each
  // passes to Check.
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();

  BindSetter(host, gate, "set_sky", [](GameContext&, WorldSettings& w, const Options& o) { SetSky(w, o); });
  BindSetter(host, gate, "set_clouds", [](GameContext&, WorldSettings& w, const Options& o) { SetClouds(w, o); });
  BindSetter(host, gate, "set_wind", [](GameContext&, WorldSettings& w, const Options& o) { SetWind(w, o); });
  BindSetter(host, gate, "set_ocean", [](GameContext&, WorldSettings& w, const Options& o) { SetOcean(w, o); });
  BindSetter(host, gate, "set_fog", [](GameContext&, WorldSettings& w, const Options& o) { SetFog(w, o); });
  BindSetter(host, gate, "set_exposure", [](GameContext&, WorldSettings& w, const Options& o) { SetExposure(w, o); });
  BindSetter(host, gate, "set_dof", [](GameContext&, WorldSettings& w, const Options& o) { SetDof(w, o); });
  BindSetter(host, gate, "set_grading",
             [](GameContext& ctx, WorldSettings& w, const Options& o) { SetGrading(ctx, w, o); });

  globals.Set("cloud_shadow", lua.Function([c, gate](LuaArgs& a) {
    const glm::vec3 p = ZUpToYUp(ToGlm(a.User<ScriptVec3>(1)));
    const Renderer* renderer = ContextRenderer(*c);
    // Without a scene, a renderer or a finite point the answer is 1.0, the same as for no sun.
    if (!c->scene || !renderer || !gate->Check("cloud_shadow", p)) return a.Return(1.0);
    const float* s = renderer->ActiveStats().sun_direction;
    const glm::vec3 towardSun(s[0], s[1], s[2]);
    // The squared length is about 1 for a unit direction and 0 for an unset one, so 0.5 separates
    // the two without relying on exact values.
    if (glm::dot(towardSun, towardSun) < 0.5f) return a.Return(1.0);  // no sun
    return a.Return(static_cast<double>(CloudShadowAt(c->scene->settings, p, towardSun)));
  }));
  globals.Set("cloud_cover", lua.Function([c, gate](LuaArgs& a) {
    const ScriptVec3& p = a.User<ScriptVec3>(1);
    // The mode is tested before the gate, so a bad point is not warned about while the clouds are
    // off.
    if (!c->scene || CloudModeFor(c->scene->settings, false) == 0 || !gate->Check("cloud_cover", ToGlm(p)))
      return a.Return(0.0);
    // The point was kept in the script frame, so the engine's ground coordinates are written out:
    // x stays and engine z is -y.
    return a.Return(static_cast<double>(CloudCoverAt(c->scene->settings, p.x, -p.y)));
  }));
  globals.Set("water_height", lua.Function([c, gate](LuaArgs& a) {
    const glm::vec3 p = ToGlm(a.User<ScriptVec3>(1));
    // Nil tells a script that there is no water to measure, which a height of 0 could not.
    if (!c->ocean || !c->ocean->enabled || !gate->Check("water_height", p)) return a.Return(kLuaNil);
    // The height needs no conversion back, because the engine's Y and the script's Z are the same
    // axis.
    return a.Return(static_cast<double>(c->ocean->HeightAt(p.x, -p.y)));
  }));
  globals.Set("water_normal", lua.Function([c, gate](LuaArgs& a) {
    const glm::vec3 p = ToGlm(a.User<ScriptVec3>(1));
    // The fallback is straight up in the script's frame, so it skips the conversion the real
    // normal gets below.
    if (!c->ocean || !gate->Check("water_normal", p)) return a.Return(ScriptVec3{0.0f, 0.0f, 1.0f});
    return a.Return(FromGlm(YUpToZUp(c->ocean->NormalAt(p.x, -p.y))));
  }));
  globals.Set("player_swimming", lua.Function([c](LuaArgs& a) { return a.Return(c->player_switches.swimming); }));
  globals.Set("light_probe", lua.Function([c, gate](LuaArgs& a) {
    const glm::vec3 p = ZUpToYUp(ToGlm(a.User<ScriptVec3>(1)));
    const ScriptVec3* normal = a.IsNil(2) ? nullptr : &a.User<ScriptVec3>(2);
    if (!gate->Check("light_probe", p)) return a.Return(kLuaNil);
    // The lighting cell's grid where one covers the point, else the level's.
    const LightProbeGrid* grid = c->cell_lighting ? c->cell_lighting->ProbesAt(p) : nullptr;
    if (!grid) {
      if (const Renderer* renderer = ContextRenderer(*c)) grid = &renderer->ActiveProbeGrid();
    }
    // A cell grid that covers the point but is empty ends here with nil; the level's grid is not
    // tried after it.
    if (!grid || grid->Empty()) return a.Return(kLuaNil);
    const Sh9 sample = grid->Sample(p);
    if (normal) {
      const glm::vec3 n = ZUpToYUp(ToGlm(*normal));
      const float length = glm::length(n);
      // Dividing by the length lets scripts pass a normal of any size. A zero or non-finite one
      // fails this test and gets the answer for no normal.
      if (length > 0.0f && std::isfinite(length)) return a.Return(FromGlm(EvalSh9(sample, n / length)));
    }
    // Coefficient 0 alone carries no direction, so this is the light at the point regardless of
    // facing.
    return a.Return(FromGlm(0.282095f * sample.Coefficient(0)));
  }));
  globals.Set("sky_light", lua.Function([c, gate](LuaArgs& a) {
    const ScriptVec3* given = a.IsNil(1) ? nullptr : &a.User<ScriptVec3>(1);
    // A direction that is not finite is treated as if none were given, so the script gets the
    // light from straight up.
    if (given && !gate->Check("sky_light", ToGlm(*given))) given = nullptr;
    const glm::vec3 direction = ZUpToYUp(given ? ToGlm(*given) : glm::vec3(0.0f, 0.0f, 1.0f));
    const Renderer* renderer = ContextRenderer(*c);
    if (!renderer) return a.Return(ScriptVec3{});
    return a.Return(FromGlm(SkyIrradiance(*renderer, direction)));
  }));
}

}  // namespace qs
