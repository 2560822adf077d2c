// The global script functions over the graphics settings, the frame loop's captures and the
// per-frame statistics. Settings are written in place for the renderer to read at its next frame;
// captures are requests the frame loop serves after rendering, so scripts read them a frame later.
//
// Sources not built yet answer neutrally: the baked probe grid and the per-cell lighting slots
// count 0 in render_stats.
#include "app/core/GameContext.h"
#include "app/core/Files.h"
#include "app/core/Log.h"
#include "app/core/Window.h"
#include "nav/Navigation.h"
#include "physics/PhysicsWorld.h"
#include "render/CellLighting.h"
#include "render/GpuProfiler.h"
#include "render/QualityPreset.h"
#include "render/Renderer.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"
#include "script/ScriptFinite.h"
#include "script/ScriptPaths.h"
#include "script/ScriptRendering.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace qs {

namespace {

// An option of a `graphics` table read by its type; a value of another type, or a number that is
// not finite, counts as absent.
struct Options {
  LuaRef table;
  // Borrowed from the shared_ptr that the "graphics" function holds; an Options lasts for one
  // call.
  FiniteGate* gate;
  std::optional<bool> Bool(const char* key) const { return table.Get(key).ToBool(); }
  // The gate is asked under the one name "graphics", so bad numbers for several keys share a
  // single warning per level.
  std::optional<double> Number(const char* key) const {
    std::optional<double> v = table.Get(key).ToNumber();
    return v && gate->Check("graphics", {*v}) ? v : std::nullopt;
  }
  // Needs no gate, as an integer cannot be NaN or infinite; its size is dealt with in Int.
  std::optional<long long> Whole(const char* key) const { return table.Get(key).ToInteger(); }
  std::optional<std::string> Text(const char* key) const { return table.Get(key).ToString(); }
  void Switch(const char* key, bool& field) const {
    if (std::optional<bool> v = Bool(key)) field = *v;
  }
  void Float(const char* key, float& field) const {
    if (std::optional<double> v = Number(key)) field = static_cast<float>(*v);
  }
  // Clamps before narrowing, so 3000000000 becomes 2147483647 and does not wrap to a negative
  // number. Whether the value makes sense for the setting is not checked here.
  void Int(const char* key, int& field) const {
    if (std::optional<long long> v = Whole(key))
      field = static_cast<int>(std::clamp<long long>(*v, INT32_MIN, INT32_MAX));
  }
};

// The enumerated texts of `graphics`: a bad text logs the warning quoting the allowed values.
void ApplyUpscaler(const Options& o, GraphicsSettings& g) {
  std::optional<std::string> text = o.Text("upscaler");
  // The parser writes the setting itself and reports whether it knew the text. A missing key stops
  // at the first test, so it neither changes the setting nor warns.
  if (text && !ParseUpscaler(*text, g.upscaler))
    Log("warn ", "graphics{upscaler = \"%s\"}: taa, fsr, xess or dlss", text->c_str());
}

void ApplyFrameGenerator(const Options& o, GraphicsSettings& g) {
  std::optional<std::string> text = o.Text("frame_generator");
  if (!text) return;
  // ParseFrameGenerator returns a value and no success flag, so the text is checked here first. A
  // new generator name must be added to this test as well, or it is refused with the warning.
  if (*text == "auto" || *text == "fsr" || *text == "dlss") g.frame_generator = ParseFrameGenerator(*text);
  else Log("warn ", "graphics{frame_generator = \"%s\"}: auto, fsr or dlss", text->c_str());
}

void ApplyLowLatency(const Options& o, GraphicsSettings& g) {
  std::optional<std::string> text = o.Text("low_latency");
  if (text && !ParseLowLatency(*text, g.low_latency))
    Log("warn ", "graphics{low_latency = \"%s\"}: off, on or boost", text->c_str());
}

void ApplyHdr(const Options& o, GraphicsSettings& g) {
  std::optional<std::string> text = o.Text("hdr");
  if (text && !ParseHdrMode(*text, g.hdr)) Log("warn ", "graphics{hdr = \"%s\"}: off, hdr10 or scrgb", text->c_str());
}

void ApplyUpscalerQuality(const Options& o, GraphicsSettings& g) {
  std::optional<std::string> text = o.Text("upscaler_quality");
  if (!text) return;
  // Only gives the variable a value before parsing; it is used after a successful parse alone.
  int mode = kUpscaleNative;
  // The quality is not stored as a mode: it is turned into a render scale. RenderStatsTable later
  // works the name back out of that scale.
  if (ParseUpscaleMode(*text, mode)) g.render_scale = UpscaleModeScale(mode);
  else
    Log("warn ", "graphics{upscaler_quality = \"%s\"}: native, quality, balanced, performance or ultra_performance",
        text->c_str());
}

// Turns the view's name into the number kept in debug_view. Other texts give 0 without a warning,
// so any unlisted word, such as "off", ends the debug view.
int DebugViewOf(const std::string& text) {
  if (text == "ao") return 1;
  if (text == "albedo") return 2;
  if (text == "lighting") return 3;
  if (text == "normals") return 4;
  return 0;
}

// Every key of `graphics`, in the order the settings are applied.
void ApplyGraphicsOptions(GameContext& c, const Options& o) {
  // The caller has checked that the settings exist; they are dereferenced here without a test.
  GraphicsSettings& g = *c.graphics;
  // The preset goes first because it writes a whole row of settings; the keys after it then
  // override single ones. With graphics{preset = "low", shadows = true} the shadows stay on
  // whatever the preset says.
  if (std::optional<std::string> preset = o.Text("preset")) {
    int row = kQualityCustom;
    if (ParseQualityPreset(*preset, row)) ApplyQualityPreset(g, row);
    else Log("warn ", "graphics{preset=...}: use \"low\", \"medium\", \"high\" or \"ultra\"");
  }
  // The first entry spells out std::pair to fix the element type and the others convert to it, so
  // each field listed must be a bool. A key that is absent leaves its field alone.
  for (auto [key, field] : {std::pair{"ssao", &g.ssao}, {"bloom", &g.bloom}, {"shadows", &g.shadows},
                            {"fast_shadows", &g.fast_shadows}, {"multiview", &g.multiview},
                            {"foveation", &g.foveation}, {"spacewarp", &g.spacewarp},
                            {"grade_in_pass", &g.grade_in_pass}, {"texture_streaming", &g.texture_streaming}})
    o.Switch(key, *field);
  o.Int("texture_budget_mb", g.texture_budget_mb);
  o.Float("light_cutoff", g.light_cutoff);
  for (auto [key, field] : {std::pair{"sun_shadows", &g.sun_shadows}, {"shadow_cache", &g.shadow_cache},
                            {"ssr", &g.ssr}, {"volumetrics", &g.volumetrics}, {"motion_blur", &g.motion_blur},
                            {"dof", &g.dof}, {"occlusion", &g.occlusion}, {"lods", &g.lods},
                            {"skip_unseen", &g.skip_unseen}, {"lamp_tiles", &g.lamp_tiles}})
    o.Switch(key, *field);
  o.Float("lod_bias", g.lod_bias);
  // Acts on a real change only, so a script that repeats the same value every frame does not
  // invalidate the ray scene each time.
  if (std::optional<bool> vg = o.Bool("virtual_geometry"); vg && *vg != g.virtual_geometry) {
    g.virtual_geometry = *vg;
    // The setting is already changed by now; without a renderer there is no ray scene to
    // invalidate.
    if (Renderer* renderer = ContextRenderer(c)) renderer->InvalidateRayScene();
  }
  o.Float("vg_error", g.vg_error);
  for (auto [key, field] : {std::pair{"mesh_shaders", &g.mesh_shaders}, {"vg_occlusion", &g.vg_occlusion},
                            {"light_probes", &g.light_probes}, {"vrs", &g.vrs}})
    o.Switch(key, *field);
  o.Float("vrs_threshold", g.vrs_threshold);
  o.Float("render_scale", g.render_scale);  // as given: the renderers bound what they allocate
  ApplyUpscaler(o, g);
  o.Switch("frame_generation", g.frame_generation);
  ApplyFrameGenerator(o, g);
  ApplyLowLatency(o, g);
  o.Float("fps_limit", g.fps_limit);
  ApplyHdr(o, g);
  o.Float("hdr_paper_white", g.hdr_paper_white);
  o.Float("hdr_peak", g.hdr_peak);
  o.Float("hud_brightness", g.hud_brightness);
  o.Switch("spatial_upscale", g.spatial_upscale);
  o.Float("spatial_sharpness", g.spatial_sharpness);
  // Comes after render_scale and writes the same field, so when a call gives both keys, a valid
  // upscaler_quality wins.
  ApplyUpscalerQuality(o, g);
  // "cloth_lods" and "physics_lods" are two names for one field. If a call gives both,
  // "physics_lods" wins because it is later in the list.
  for (auto [key, field] : {std::pair{"contact_shadows", &g.contact_shadows}, {"material_extras", &g.material_extras},
                            {"decals", &g.decals}, {"fluid_surfaces", &g.fluid_surfaces},
                            {"cloth_lods", &g.physics_lods}, {"physics_lods", &g.physics_lods}, {"sss", &g.sss},
                            {"path_tracing", &g.path_tracing}, {"gi", &g.gi}, {"gi_relocation", &g.gi_relocation},
                            {"rt_shadows", &g.rt_shadows}, {"rt_lamp_shadows", &g.rt_lamp_shadows},
                            {"virtual_shadows", &g.virtual_shadows}})
    o.Switch(key, *field);
  // Held to at least 1: a script's 0, 0.25 or negative distance is stored as 1.
  if (std::optional<double> distance = o.Number("shadow_distance"))
    g.shadow_distance = std::max(1.0f, static_cast<float>(*distance));
  for (auto [key, field] : {std::pair{"rt_denoise", &g.rt_denoise}, {"glossy_gi", &g.glossy_gi},
                            {"rt_reflections", &g.rt_reflections}, {"rt_hardware", &g.rt_hardware}})
    o.Switch(key, *field);
  o.Int("path_bounces", g.path_bounces);
  // The swap interval belongs to the window and not to the settings, so it takes effect through
  // this call and is skipped when there is no window.
  if (std::optional<bool> vsync = o.Bool("vsync"); vsync && c.window) c.window->SetSwapInterval(*vsync);
  if (std::optional<std::string> view = o.Text("debug_view")) g.debug_view = DebugViewOf(*view);
  if (std::optional<std::string> aa = o.Text("aa")) {
    // Checked against the list first, as for the frame generator, because the parser returns a
    // mode and no success flag.
    if (*aa == "taa" || *aa == "msaa" || *aa == "off") g.aa = ParseAntiAliasing(*aa);
    else Log("warn ", "graphics{aa=...}: use \"taa\", \"msaa\" or \"off\"");
  }
}

// True when a path a script gives for a screenshot names a place under the user folder: relative,
// with no ".." element (either separator).
bool StaysInUserFolder(const std::string& path) {
  if (path.empty() || IsAbsoluteAnywhere(path)) return false;
  size_t start = 0;
  // Equality is allowed so that a path ending in a separator gets a last, empty element: for
  // "shots/" the start reaches 6, the size, where substr still works and returns an empty text.
  while (start <= path.size()) {
    const size_t end = path.find_first_of("/\\", start);
    const std::string element = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Whole elements are compared, so "a/../b" is refused while a name that merely contains dots,
    // such as "a..b.png", is accepted.
    if (element == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

// Whole-number index of a fraction along a side of n pixels, clamped to the side.
int PixelIndex(double fraction, int n) {
  // On a side of 1920 pixels, 0.5 gives 960, while 1.0 gives 1920 and is brought back to 1919, the
  // last pixel.
  const double scaled = fraction * n;
  if (!(scaled > 0.0)) return 0;  // NaN too
  // The limit is applied while the value is still a double, since converting one too large for an
  // int is undefined. Callers pass a positive n.
  return static_cast<int>(std::min(std::trunc(scaled), static_cast<double>(n - 1)));
}

long long LevelProbeCount(const LightProbeGrid& grid) {
  if (grid.Empty()) return 0;
  // The cast on the first factor makes the whole product 64-bit, so a large grid cannot overflow
  // an int.
  return static_cast<long long>(grid.nx) * grid.ny * grid.nz;
}

// The numbers match those SetClouds stores: 1 for volumetric, 2 for layer, anything else off.
const char* CloudsName(int mode) { return mode == 1 ? "volumetric" : mode == 2 ? "layer" : "off"; }

// render_stats' table: every key in its order, from the drawing renderer's record and the context.
LuaRef RenderStatsTable(LuaArgs& a, GameContext& c) {
  // Stands in for the record when there is no renderer, so a script finds the same keys either
  // way. It is static because s below is a reference to it.
  static const RenderStats kNone;
  Renderer* renderer = ContextRenderer(c);
  const RenderStats& s = renderer ? renderer->ActiveStats() : kNone;
  const GpuPassTimes times = renderer ? renderer->ActiveFrameGpuTimes() : GpuPassTimes{};
  const float renderScale = c.graphics ? c.graphics->render_scale : 1.0f;
  // Widens the unsigned counters to signed 64-bit, which holds the full range up to 4294967295
  // without turning negative.
  auto whole = [](uint32_t v) { return static_cast<long long>(v); };

  LuaRef t = a.NewTable();
  t.Set("draws", whole(s.draws));
  t.Set("lights", whole(s.lights));
  t.Set("shadow_faces", whole(s.shadow_faces));
  t.Set("shadow_redraws", whole(s.shadow_redraws));
  t.Set("shadow_ms", s.shadow_ms);
  t.Set("culled", whole(s.culled));
  t.Set("occluded", whole(s.occluded));
  t.Set("occluders", whole(s.occluders));
  t.Set("occlusion_ms", s.occlusion_ms);
  t.Set("render_cpu_ms", s.render_cpu_ms);
  t.Set("lod_reduced", whole(s.lod_reduced));
  // Counts the grid the renderer has now; 0 without a renderer or with an empty grid.
  t.Set("light_probes", renderer ? LevelProbeCount(renderer->ActiveProbeGrid()) : 0LL);
  t.Set("cell_lighting", c.cell_lighting ? static_cast<long long>(c.cell_lighting->LoadedCount()) : 0LL);
  t.Set("particles", whole(s.particles));
  t.Set("sprites", whole(s.sprites));
  t.Set("sss", whole(s.sss));
  t.Set("decals", whole(s.decals));
  t.Set("gpu_waits", whole(s.gpu_waits));
  t.Set("fluid_surfaces", whole(s.fluid_surfaces));
  t.Set("vrs", s.vrs);
  t.Set("vrs_supported", s.vrs_supported);
  t.Set("vrs_saved", s.vrs_saved);
  t.Set("multiview", s.multiview);
  t.Set("foveation", s.foveation.empty() ? std::string("off") : s.foveation);
  t.Set("spacewarp", s.spacewarp);
  t.Set("depth_stored", s.depth_stored);
  t.Set("graded", s.graded);
  t.Set("half", s.half);
  t.Set("clouds", std::string(CloudsName(s.clouds)));
  t.Set("texture_streaming", s.texture_streaming);
  t.Set("texture_mb", s.texture_mb);
  t.Set("texture_budget_mb", s.texture_budget_mb);
  t.Set("textures_reduced", whole(s.textures_reduced));
  t.Set("memory_budget", s.memory_budget);
  t.Set("async_compute", s.async_compute);
  t.Set("lamp_tiles", s.lamp_tiles);
  // GPU times go in a table of their own, keyed by pass name, so a pass cannot collide with a key
  // of the outer table. Without a renderer the table is there but empty.
  LuaRef gpu = a.NewTable();
  for (const auto& [pass, ms] : times) gpu.Set(pass, ms);
  t.Set("gpu", gpu);
  t.Set("path_samples", whole(s.path_samples));
  t.Set("gi_probes", whole(s.gi_probes));
  t.Set("rt_cloth_kept", whole(s.rt_cloth_kept));
  t.Set("rt_hair_tris", whole(s.rt_hair_tris));
  t.Set("rt_gather_ms", s.rt_gather_ms);
  t.Set("rt_hair_built", whole(s.rt_hair_built));
  t.Set("rt_cloth_built", whole(s.rt_cloth_built));
  t.Set("rt_skinned_built", whole(s.rt_skinned_built));
  t.Set("rt_morph_built", whole(s.rt_morph_built));
  t.Set("rt_hardware", s.rt_hardware);
  t.Set("rt_shadows", s.rt_shadows);
  t.Set("rt_lamp_shadows", static_cast<long long>(s.rt_lamp_shadows));
  t.Set("rt_denoised", s.rt_denoised);
  t.Set("lean", s.lean);
  t.Set("web", false);
  t.Set("virtual_shadows", s.virtual_shadows);
  t.Set("vsm_pages", whole(s.vsm_pages));
  t.Set("vsm_drawn", whole(s.vsm_drawn));
  t.Set("vsm_requested", whole(s.vsm_requested));
  t.Set("vsm_waiting", whole(s.vsm_waiting));
  t.Set("glossy_gi", s.glossy_gi);
  t.Set("rt_reflection_lamps", s.rt_reflection_lamps);
  t.Set("rt_reflections", s.rt_reflections);
  t.Set("gi_probes_moved", whole(s.gi_probes_moved));
  t.Set("gi_probes_off", whole(s.gi_probes_off));
  t.Set("vg_instances", whole(s.vg_instances));
  t.Set("vg_clusters", whole(s.vg_clusters));
  t.Set("vg_triangles", whole(s.vg_triangles));
  t.Set("vg_mesh_shaders", s.vg_mesh_shaders);
  t.Set("vg_mesh_supported", s.vg_mesh_supported);
  t.Set("vg_occluded", whole(s.vg_occluded));
  t.Set("vg_occlusion", s.vg_occlusion);
  t.Set("render_width", whole(s.render_width));
  t.Set("render_height", whole(s.render_height));
  // The record holds a plain pointer that may be null, and a std::string must not be built from
  // null; the same goes for frame_generator below.
  t.Set("upscaler", std::string(s.upscaler ? s.upscaler : "off"));
  // Derived from the scale in the settings, not from the last frame's record, so it changes as
  // soon as a script sets a new scale. Without settings the scale counts as 1.
  t.Set("upscaler_quality", std::string(UpscaleModeName(UpscaleModeFromScale(renderScale))));
  t.Set("frame_generation", s.frame_generation);
  t.Set("frame_generator", std::string(s.frame_generator ? s.frame_generator : "off"));
  t.Set("frame_generation_available", c.frame_generation_available);
  // This and the next three values come from callbacks in the context that may be unset; each is
  // tested before it is called and has a neutral answer.
  t.Set("low_latency", c.low_latency_name ? c.low_latency_name() : std::string("off"));
  t.Set("latency_ms", c.latency_ms ? c.latency_ms() : 0.0f);
  t.Set("hdr", c.hdr_name ? c.hdr_name() : std::string("off"));
  t.Set("presents", c.presents ? static_cast<long long>(c.presents(0)) : 0LL);
  t.Set("exposure", renderer ? CurrentLuminance(*renderer) : 1.0f);
  const Navigation* nav = c.navigation;
  t.Set("nav_obstacles", nav ? static_cast<long long>(nav->ObstacleCount()) : 0LL);
  t.Set("nav_blocked", nav ? static_cast<long long>(nav->ClosedObstacleCount()) : 0LL);
  t.Set("nav_carved", nav ? static_cast<long long>(nav->BodyObstacleCount()) : 0LL);
  return t;
}

LuaRef PhysicsStatsTable(LuaArgs& a, const GameContext& c) {
  // Takes a copy of the counters, or a default record without a physics world, so the keys are
  // there in both cases.
  const PhysicsWorld::Stats s = c.physics ? c.physics->stats : PhysicsWorld::Stats{};
  LuaRef t = a.NewTable();
  t.Set("step_ms", s.step_ms);
  t.Set("cloth_ms", s.cloth_ms);
  t.Set("hair_ms", s.hair_ms);
  t.Set("hair_write_ms", s.hair_write_ms);
  t.Set("cloths", s.cloths);
  t.Set("cloth_full", s.cloth_full);
  t.Set("cloth_reduced", s.cloth_reduced);
  t.Set("cloth_frozen", s.cloth_frozen);
  t.Set("hairs", s.hairs);
  t.Set("hair_full", s.hair_full);
  t.Set("hair_reduced", s.hair_reduced);
  t.Set("hair_frozen", s.hair_frozen);
  return t;
}

LuaRef WorldStreamingTable(LuaArgs& a, const GameContext& c) {
  const WorldStreaming* w = c.streaming;
  LuaRef t = a.NewTable();
  t.Set("cells", w ? static_cast<long long>(w->Cells().size()) : 0LL);
  t.Set("loaded", w ? static_cast<long long>(w->LoadedCount()) : 0LL);
  t.Set("loading", w ? static_cast<long long>(w->LoadingCount()) : 0LL);
  t.Set("far", w ? static_cast<long long>(w->FarCount()) : 0LL);
  // Comes from the scene and not from the streaming, so it can be above 0 in a level that streams
  // no cells.
  t.Set("cooked_textures", c.scene ? static_cast<long long>(c.scene->cooked_textures) : 0LL);
  return t;
}

LuaRef StringList(LuaArgs& a, const std::vector<std::string>& items) {
  LuaRef list = a.NewTable();
  // Lua lists start at 1, so that # and ipairs work on the result; no items give an empty table
  // rather than nil.
  long long index = 1;
  for (const std::string& item : items) list.RawSet(index++, item);
  return list;
}

}  // namespace

// The one way the script functions shown here reach the renderer. The result may be null, and
// callers test it at every call instead of keeping it.
Renderer* ContextRenderer(const GameContext& context) {
  return context.renderer;
}

// Registers the whole rendering side in one pass. The graphics and environment parts each make
// their own gate, so their warnings are counted separately.
void BindRenderingScripts(ScriptSystem::Impl& host) {
  BindGraphicsScripts(host);
  BindEnvironmentScripts(host);
  BindMaterialMembers(host);
  BindSpriteMembers(host);
}

void BindGraphicsScripts(ScriptSystem::Impl& host) {
  // The functions below keep this raw pointer, so the context must outlive the Lua state's use of
  // them. Its members are read at call time, so they may appear or vanish after binding.
  GameContext* c = host.context;
  LuaState& lua = *host.lua;
  LuaRef globals = lua.Globals();
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();

  globals.Set("graphics", lua.Function([c, gate](LuaArgs& a) {
    const Options options{a.Table(1), gate.get()};
    if (c->graphics) ApplyGraphicsOptions(*c, options);
  }));
  globals.Set("graphics_quality", lua.Function([c](LuaArgs& a) {
    // Worked out from the current settings at each call rather than remembered, with the custom
    // row as the answer when there are no settings.
    const int preset = c->graphics ? DetectQualityPreset(*c->graphics) : kQualityCustom;
    return a.Return(std::string(QualityPresetName(preset)));
  }));
  globals.Set("graphics_hdr_modes", lua.Function([c](LuaArgs& a) {
    // Without the callback the list still has one entry, "off", so a menu built from it is not
    // empty.
    return a.Return(StringList(a, c->hdr_modes ? c->hdr_modes() : std::vector<std::string>{"off"}));
  }));
  globals.Set("graphics_upscalers", lua.Function([c](LuaArgs& a) { return a.Return(StringList(a, c->upscalers)); }));

  // A script's screenshot lands in the user folder: a level must not write files elsewhere.
  globals.Set("screenshot", lua.Function([c](LuaArgs& a) {
    const std::string path = a.String(1);
    if (!StaysInUserFolder(path)) {
      Log("warn ", "screenshot: \"%s\" is outside the user folder; not saved", path.c_str());
      return;
    }
    // Only stores the request. There is a single slot, so a second screenshot call before the
    // frame loop serves the first replaces its path.
    c->capture.screenshot_path = (UserFolder(c->title) / path).string();
  }));
  globals.Set("capture_screen", lua.Function([c](LuaArgs&) { c->capture.capture_screen_requested = true; }));
  globals.Set("screen_color", lua.Function([c](LuaArgs& a) {
    const double x = a.Number(1);
    const double y = a.Number(2);
    const int w = c->capture.screen_size[0];
    const int h = c->capture.screen_size[1];
    // Covers the time before any capture and a buffer too small for its stated size. The factors
    // are widened before multiplying; three bytes per pixel are needed, 6220800 for 1920 by 1080.
    if (w <= 0 || h <= 0 || c->capture.screen_pixels.size() < static_cast<size_t>(w) * static_cast<size_t>(h) * 3)
      return a.Return(kLuaNil);
    const int column = PixelIndex(x, w);
    // Scripts count y from the top: y = 0 on 1080 rows becomes fraction 1.0 and row 1079, the last
    // in the copy and the top of the picture.
    const int row = PixelIndex(1.0 - y, h);  // the copy's rows run bottom-up
    const uint8_t* p = &c->capture.screen_pixels[(static_cast<size_t>(row) * static_cast<size_t>(w) + column) * 3];
    // Bytes 0 to 255 become 0 to 1. This is a colour in a vector's clothing, so it gets no frame
    // conversion.
    return a.Return(ScriptVec3{p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f});
  }));
  globals.Set("capture_scene", lua.Function([c](LuaArgs&) { c->capture.capture_scene_requested = true; }));
  globals.Set("scene_sample", lua.Function([c, gate](LuaArgs& a) {
    const glm::vec2 point(static_cast<float>(a.Number(1)), static_cast<float>(a.Number(2)));
    glm::vec4 record(0.0f);
    // The order matters: the sampler must not see a bad point, nor be called when unset. Each
    // failure returns two nils, matching the two values of a success.
    if (!gate->Check("scene_sample", {point.x, point.y}) || !c->scene_sampler || !c->scene_sampler(point, record))
      return a.Return(kLuaNil, kLuaNil);
    return a.Return(ScriptVec3{record.x, record.y, 0.0f}, record.w);
  }));
  globals.Set("spacewarp_sample", lua.Function([c, gate](LuaArgs& a) {
    // Clamped before narrowing: a plain cast would turn 4294967296 into 0 and so pick a
    // valid-looking eye.
    const int eye = static_cast<int>(std::clamp<long long>(a.Integer(1), INT32_MIN, INT32_MAX));
    const glm::vec2 point(static_cast<float>(a.Number(2)), static_cast<float>(a.Number(3)));
    glm::vec4 record(0.0f);
    if (!gate->Check("spacewarp_sample", {point.x, point.y}) || !c->spacewarp_sampler ||
        !c->spacewarp_sampler(eye, point, record))
      return a.Return(kLuaNil, kLuaNil);
    // All four numbers of the record are returned, the first three as a vector and the last on its
    // own; scene_sample hands back 0 in place of the third.
    return a.Return(ScriptVec3{record.x, record.y, record.z}, record.w);
  }));

  // The table is built anew at each call, so a script that needs several figures should keep the
  // result; changing it does not affect the renderer.
  globals.Set("render_stats", lua.Function([c](LuaArgs& a) { return a.Return(RenderStatsTable(a, *c)); }));
  globals.Set("physics_stats", lua.Function([c](LuaArgs& a) { return a.Return(PhysicsStatsTable(a, *c)); }));
  globals.Set("world_streaming", lua.Function([c](LuaArgs& a) { return a.Return(WorldStreamingTable(a, *c)); }));
  // Sets a flag that stays until the next call, so a script need not repeat it every frame.
  globals.Set("debug_navmesh", lua.Function([c](LuaArgs& a) { c->hud.show_navmesh = a.Bool(1); }));
}

}  // namespace qs
