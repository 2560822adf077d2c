// The graphics settings record, the render statistics record and the names of the named settings.
#include "render/GraphicsSettings.h"
#include "render/RenderStats.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(GraphicsSettings, FreshRecordHoldsTheDefaults) {
  // The default of texture_streaming is taken from this variable when a record is built, so it has
  // to be gone before the next line.
  unsetenv("QS_TEXTURE_STREAMING");
  const GraphicsSettings s;
  // Compared as a number and not by its constant, so a renumbering of the modes shows up here as
  // well. The same goes for the upscaler, HDR and latency values below.
  EXPECT_EQ(s.aa, 2);
  EXPECT_EQ(s.msaa_samples, 4);
  EXPECT_FLOAT_EQ(s.sharpen, 0.25f);
  EXPECT_TRUE(s.ssr);
  EXPECT_FALSE(s.mirrors);
  EXPECT_TRUE(s.volumetrics);
  EXPECT_TRUE(s.motion_blur);
  EXPECT_FLOAT_EQ(s.shutter, 0.5f);
  EXPECT_TRUE(s.dof);
  EXPECT_TRUE(s.occlusion && s.lods && s.skip_unseen && s.lamp_tiles && s.virtual_geometry);
  EXPECT_FLOAT_EQ(s.vg_error, 1.0f);
  EXPECT_TRUE(s.mesh_shaders && s.vg_occlusion && s.light_probes && s.vrs);
  EXPECT_FLOAT_EQ(s.vrs_threshold, 0.01f);
  EXPECT_FLOAT_EQ(s.render_scale, 1.0f);
  EXPECT_EQ(s.upscaler, 0);
  EXPECT_FALSE(s.frame_generation);
  EXPECT_EQ(s.frame_generator, 0);
  EXPECT_TRUE(s.spatial_upscale);
  EXPECT_FLOAT_EQ(s.spatial_sharpness, 0.5f);
  EXPECT_EQ(s.low_latency, 0);
  EXPECT_FLOAT_EQ(s.fps_limit, 0.0f);
  EXPECT_EQ(s.hdr, 0);
  EXPECT_FLOAT_EQ(s.hdr_paper_white, 200.0f);
  EXPECT_FLOAT_EQ(s.hdr_peak, 1000.0f);
  EXPECT_FLOAT_EQ(s.hud_brightness, 1.0f);
  EXPECT_EQ(s.output_framebuffer, 0u);
  // One of these being true fails the whole line, and the message doesn't say which; the same
  // holds for the joined checks around it.
  EXPECT_FALSE(s.path_tracing || s.gi || s.rt_shadows || s.rt_reflections || s.rt_lamp_shadows || s.virtual_shadows);
  EXPECT_TRUE(s.gi_relocation && s.rt_hardware && s.rt_denoise && s.glossy_gi);
  EXPECT_EQ(s.path_bounces, 4);
  EXPECT_EQ(s.debug_view, 0);
  EXPECT_FALSE(s.contact_shadows);
  EXPECT_TRUE(s.decals && s.fluid_surfaces);
  EXPECT_FALSE(s.capture_motion);
  EXPECT_TRUE(s.motion_capture.empty());
  EXPECT_EQ(s.motion_capture_size[0], 0);
  EXPECT_EQ(s.motion_capture_size[1], 0);
  EXPECT_TRUE(s.physics_lods);
  EXPECT_EQ(s.ocean, nullptr);
  EXPECT_TRUE(s.material_extras && s.sss);
  EXPECT_FALSE(s.fast_shadows);
  EXPECT_TRUE(s.multiview && s.foveation);
  EXPECT_FALSE(s.spacewarp);
  EXPECT_TRUE(s.grade_in_pass);
  EXPECT_FALSE(s.texture_streaming);
  EXPECT_EQ(s.texture_budget_mb, 0);
  EXPECT_FALSE(s.lean);
  EXPECT_FLOAT_EQ(s.light_cutoff, 0.003f);
  EXPECT_FLOAT_EQ(s.lod_bias, 1.0f);
  EXPECT_EQ(s.shadow_resolution, 2048);
  EXPECT_FLOAT_EQ(s.shadow_distance, 120.0f);
  EXPECT_TRUE(s.ssao);
  EXPECT_FLOAT_EQ(s.ssao_radius, 0.6f);
  EXPECT_FLOAT_EQ(s.ssao_intensity, 1.4f);
  EXPECT_TRUE(s.bloom && s.shadows && s.sun_shadows && s.shadow_cache);
}

TEST(GraphicsSettings, TextureStreamingStartsFromTheEnvironment) {
  // Unset leaves streaming off, and so do the values that begin with 0, "0x" included. Set to
  // anything else here, even to the empty string, it is on.
  const struct {
    const char* value;  // null: unset
    bool streaming;
  } cases[] = {{nullptr, false}, {"0", false}, {"0x", false}, {"", true}, {"1", true}, {"yes", true}};
  for (const auto& c : cases) {
    // A null pointer may not be passed to setenv, so the unset row takes the other branch.
    if (c.value) setenv("QS_TEXTURE_STREAMING", c.value, 1);
    else unsetenv("QS_TEXTURE_STREAMING");
    // A new record is built in each round because the variable is read at construction; one made
    // before the loop would keep its first answer.
    EXPECT_EQ(GraphicsSettings().texture_streaming, c.streaming) << (c.value ? c.value : "(unset)");
  }
  // Later tests in this process build records too and would otherwise start with streaming on,
  // left from the last row.
  unsetenv("QS_TEXTURE_STREAMING");
}

TEST(GraphicsSettings, NamedValuesReadBackAsWritten) {
  for (int aa : {0, 1, 2}) EXPECT_EQ(ParseAntiAliasing(AntiAliasingName(aa)), aa);
  for (int gen : {0, 1, 2}) EXPECT_EQ(ParseFrameGenerator(FrameGeneratorName(gen)), gen);
  for (int mode : {0, 1, 2}) {
    // These two parsers return whether the name was known and write the value through the
    // reference. The start of -1 is no mode, so a parser that reports success without writing is
    // caught.
    int hdr = -1, latency = -1;
    EXPECT_TRUE(ParseHdrMode(HdrModeName(mode), hdr));
    EXPECT_EQ(hdr, mode);
    EXPECT_TRUE(ParseLowLatency(LowLatencyName(mode), latency));
    EXPECT_EQ(latency, mode);
  }
  // Values outside the modes are written as the neutral name.
  EXPECT_STREQ(AntiAliasingName(7), "off");
  EXPECT_STREQ(HdrModeName(-1), "off");
  EXPECT_STREQ(LowLatencyName(3), "off");
  // The generator has no "off" among its names: its neutral value 0 is "auto".
  EXPECT_STREQ(FrameGeneratorName(9), "auto");
}

TEST(GraphicsSettings, UnknownNamesFallBackOrKeepTheValue) {
  // Anti-aliasing and the frame generator fall back; HDR and low latency keep what they had.
  const struct {
    const char* text;
    int aa, generator;
  } fallbacks[] = {{"MSAA", 2, 0}, {"Off", 2, 0}, {"", 2, 0}, {"fsr", 2, 1}, {"DLSS", 2, 0}, {"msaa", 1, 0}, {"off", 0, 0}};
  // Each text goes through both parsers, though it may be a name for just one. "fsr" is generator
  // 1 but unknown to anti-aliasing, which gives 2; "msaa" is anti-aliasing 1 but gives generator
  // 0.
  for (const auto& c : fallbacks) {
    EXPECT_EQ(ParseAntiAliasing(c.text), c.aa) << c.text;
    EXPECT_EQ(ParseFrameGenerator(c.text), c.generator) << c.text;
  }
  // Neither start value is the default, and both are carried through the whole loop, so a single
  // failed parse that wrote something would show in the checks after it.
  int hdr = 2, latency = 1;
  // Names must match in full: a different case, a trailing space as in "on " or an extra character
  // as in "sdr1" makes them unknown.
  for (const char* text : {"HDR10", "on ", "", "sdr1", "Boost"}) {
    EXPECT_FALSE(ParseHdrMode(text, hdr)) << text;
    EXPECT_FALSE(ParseLowLatency(text, latency)) << text;
  }
  EXPECT_EQ(hdr, 2);
  EXPECT_EQ(latency, 1);
  // "sdr" is a second name for mode 0 that is accepted on reading; writing the mode gives "off".
  EXPECT_TRUE(ParseHdrMode("sdr", hdr));
  EXPECT_EQ(hdr, 0);
}

TEST(RenderStats, FreshRecordIsZeroWithStoredDepthAndOffTexts) {
  const RenderStats r;
  EXPECT_TRUE(r.depth_stored);
  // The text is compared, not the pointer. A fresh record already holds readable text here, so it
  // can be printed before anything was drawn.
  EXPECT_STREQ(r.upscaler, "off");
  EXPECT_STREQ(r.frame_generator, "off");
  EXPECT_TRUE(r.foveation.empty());
  EXPECT_EQ(r.clouds, 0);
  // The counters are added up, so one that starts at anything but zero is enough to fail the line.
  EXPECT_EQ(r.draws + r.culled + r.lights + r.shadow_faces + r.instanced + r.render_width + r.render_height, 0u);
  EXPECT_EQ(r.rt_lamp_shadows, 0);
  EXPECT_FALSE(r.vrs || r.lean || r.frame_generation || r.half);
  EXPECT_FLOAT_EQ(r.shadow_ms + r.render_cpu_ms + r.texture_mb + r.vrs_saved, 0.0f);
  // A zero vector has no direction, so code that normalises this field has to allow for a fresh
  // record.
  for (float v : r.sun_direction) EXPECT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace qs
