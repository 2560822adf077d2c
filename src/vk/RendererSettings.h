// The Vulkan renderer's own copy of the graphics settings, with the defaults that hold until the
// application's first copy, and the configuration Init fixes from the context's tiers and the
// environment switches (QS_SHADOW_SIZE, QS_CASCADES, QS_BLOOM_LEVELS, QS_VG_ERROR, QS_SMALL_HDR,
// QS_DEPTH16, and the frame's QS_LAMP_TILES, QS_GRADE_IN_PASS, QS_SKIP), and the words for a
// failed Init. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qs {

struct GraphicsSettings;

// Members carry the keys of the "graphics" settings.
struct VkRendererSettings {
  bool multiview = true;
  bool foveation = true;
  bool grade_in_pass = true;
  bool texture_streaming = false;
  int texture_budget_mb = 0;
  bool sun_shadows = true;
  bool shadows = true;
  bool ssao = true;
  bool bloom = true;
  bool taa = true;
  bool ssr = true;
  bool volumetrics = true;
  bool dof = true;
  bool light_probes = true;
  float shadow_distance = 150.0f;
  float ssao_radius = 0.6f;
  float ssao_intensity = 1.4f;
  bool virtual_geometry = true;
  float vg_error = 1.0f;
  bool mesh_shaders = true;
  bool vg_occlusion = true;
  int debug_view = 0;
  bool motion_blur = true;
  bool fast_shadows = false;
  bool prepass = false;
  float shutter = 0.5f;
  float render_scale = 1.0f;
  float sharpen = 0.25f;  // the upscalers' base sharpening
  int upscaler = 0;
  bool frame_generation = false;
  int frame_generator = 0;
  float hdr_paper_white = 200.0f;
  float hdr_peak = 1000.0f;
  float hud_brightness = 1.0f;
  bool spatial_upscale = true;
  float spatial_sharpness = 0.5f;
  uint32_t hud_format = 44;  // VK_FORMAT_B8G8R8A8_UNORM until the UI's back-end says
  bool path_tracing = false;
  int path_bounces = 4;
  bool gi = false;
  bool gi_relocation = true;
  bool rt_hardware = true;
  bool rt_shadows = false;
  bool rt_lamp_shadows = false;
  bool rt_denoise = true;
  bool fluid_surfaces = true;
  bool glossy_gi = true;
  bool virtual_shadows = false;
  bool rt_reflections = false;
  bool lods = true;
  bool skip_unseen = true;
  bool lamp_tiles = true;
  bool shadow_cache = true;
  bool occlusion = true;
  bool contact_shadows = false;
  bool decals = true;
  bool material_extras = true;
  bool sss = true;
  bool vrs = true;
  float vrs_threshold = 0.01f;
};

// The tiers Init reads from the context.
struct RendererTiers {
  bool lean = false;
  bool singleTarget = false;
  uint32_t msaaSamples = 1;
};

// Copies the graphics settings into the renderer's copy (the HUD format stays): taa from `aa`
// "taa" or a running VR session, frame generation off in VR, the pre-pass forced in VR or by
// QS_PREPASS "1" (`prepassSwitch`), then the tiers' overrides in order.
void CopyGraphicsSettings(const GraphicsSettings& graphics, bool vrRunning, bool prepassSwitch,
                          const RendererTiers& tiers, VkRendererSettings& out);

// The decimal integer of the text's leading digits (an optional sign first); 0 when none parse.
int ReadIntSwitch(const std::string& text);
// The decimal float of the text's leading part; 0 when none parses.
float ReadFloatSwitch(const std::string& text);

// Reads an environment switch; nothing when unset.
using SwitchReader = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> EnvironmentSwitch(const char* name);

// What Init fixes from the tiers and the switches.
struct TierConfig {
  int shadowSize = 2048;
  int cascades = 4;
  int bloomLevels = 6;
  float vgError = 1.0f;
  bool vertexLamps = false;
};

// The tiered defaults with QS_SHADOW_SIZE, QS_BLOOM_LEVELS, QS_VG_ERROR and QS_CASCADES applied.
TierConfig ChooseTierConfig(const RendererTiers& tiers, const SwitchReader& read);

// The switches the frame obeys, read once by Init: QS_LAMP_TILES "0" turns the lamp clusters off,
// QS_GRADE_IN_PASS "0" forbids grading in the scene pass, QS_SKIP names passes to leave out, and
// QS_RT_SHADER_CHECK (set) reports each hardware ray-tracing shader that the device can't use.
struct FrameSwitches {
  bool lampTiles = true;
  bool gradeForbidden = false;
  std::string skip;
  bool rtShaderCheck = false;
};
FrameSwitches ReadFrameSwitches(const SwitchReader& read);

// The format choices of the single-target tier; formats as VkFormat numbers.
struct FormatSupport {
  bool smallHdrUsable = false;  // B10G11R11 samples, renders and blends with optimal tiling
  bool depth16Usable = false;   // D16 as a depth attachment
};
uint32_t ChooseSceneColorFormat(const RendererTiers& tiers, const FormatSupport& support, const SwitchReader& read);
uint32_t ChooseDepthFormat(const RendererTiers& tiers, const FormatSupport& support, const SwitchReader& read);

// What made Init fail, in the words of the start-up message: "its shader a.frag didn't compile",
// "its shaders a.frag, b.comp and c.vert didn't compile", or without a failed shader "a Vulkan
// object it needs couldn't be made".
std::string DescribeInitFailure(const std::vector<std::string>& failedShaders);

}  // namespace qs
