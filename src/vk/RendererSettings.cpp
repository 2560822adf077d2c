// The settings copy, the switch readers and the tiered configuration.
#include "vk/RendererSettings.h"

#include <algorithm>
#include <cstdlib>

#include <volk.h>

#include "render/GraphicsSettings.h"
#include "vk/GradeInPass.h"

namespace qs {

// Turns user settings, device tiers and text switches into the values the renderer works with.
// This function copies the settings and then takes away what the tier can't combine;
// ChooseTierConfig and the format choosers start from the tier and let switches adjust it.
// Switches come through a reader passed in, called with a name and giving text or nothing;
// EnvironmentSwitch has that form and reads the process environment. The number readers give 0 for
// text they can't parse, which the callers' range tests then ignore.
void CopyGraphicsSettings(const GraphicsSettings& g, bool vrRunning, bool prepassSwitch, const RendererTiers& tiers,
                          VkRendererSettings& s) {
  s.multiview = g.multiview;
  s.foveation = g.foveation;
  s.grade_in_pass = g.grade_in_pass;
  s.texture_streaming = g.texture_streaming;
  s.texture_budget_mb = g.texture_budget_mb;
  s.sun_shadows = g.sun_shadows;
  s.shadows = g.shadows;
  s.ssao = g.ssao;
  s.bloom = g.bloom;
  // VR turns TAA on whatever the user chose, but the single-target block below can still turn it
  // off.
  s.taa = g.aa == kAaTaa || vrRunning;
  s.ssr = g.ssr;
  s.volumetrics = g.volumetrics;
  s.dof = g.dof;
  s.light_probes = g.light_probes;
  s.shadow_distance = g.shadow_distance;
  s.ssao_radius = g.ssao_radius;
  s.ssao_intensity = g.ssao_intensity;
  s.virtual_geometry = g.virtual_geometry;
  s.vg_error = g.vg_error;
  s.mesh_shaders = g.mesh_shaders;
  s.vg_occlusion = g.vg_occlusion;
  s.debug_view = g.debug_view;
  s.motion_blur = g.motion_blur;
  s.fast_shadows = g.fast_shadows;
  s.prepass = vrRunning || prepassSwitch;
  s.shutter = g.shutter;
  s.render_scale = g.render_scale;
  s.sharpen = g.sharpen;
  s.upscaler = g.upscaler;
  // The user's choice holds only outside VR.
  s.frame_generation = g.frame_generation && !vrRunning;
  s.frame_generator = g.frame_generator;
  s.hdr_paper_white = g.hdr_paper_white;
  s.hdr_peak = g.hdr_peak;
  s.hud_brightness = g.hud_brightness;
  s.spatial_upscale = g.spatial_upscale;
  s.spatial_sharpness = g.spatial_sharpness;
  s.path_tracing = g.path_tracing;
  s.path_bounces = g.path_bounces;
  s.gi = g.gi;
  s.gi_relocation = g.gi_relocation;
  s.rt_hardware = g.rt_hardware;
  s.rt_shadows = g.rt_shadows;
  s.rt_lamp_shadows = g.rt_lamp_shadows;
  s.rt_denoise = g.rt_denoise;
  s.fluid_surfaces = g.fluid_surfaces;
  s.glossy_gi = g.glossy_gi;
  s.virtual_shadows = g.virtual_shadows;
  s.rt_reflections = g.rt_reflections;
  s.lods = g.lods;
  s.skip_unseen = g.skip_unseen;
  s.lamp_tiles = g.lamp_tiles;
  s.shadow_cache = g.shadow_cache;
  s.occlusion = g.occlusion;
  s.contact_shadows = g.contact_shadows;
  s.decals = g.decals;
  s.material_extras = g.material_extras;
  s.sss = g.sss;
  s.vrs = g.vrs;
  s.vrs_threshold = g.vrs_threshold;

  // The tier limits must follow the copy, or the user's values would overwrite them.
  if (tiers.singleTarget) {
    s.ssao = false;
    s.bloom = false;
    s.taa = false;
    s.ssr = false;
    // Lean alone doesn't clear shadows; it takes a single target as well. sun_shadows keeps the
    // user's value.
    if (tiers.lean) s.shadows = false;
  }
  // Tested apart from singleTarget, so both sets of limits can apply at once.
  if (tiers.msaaSamples > 1) {
    s.contact_shadows = false;
    s.motion_blur = false;
    s.volumetrics = false;
    s.dof = false;
  }
}

int ReadIntSwitch(const std::string& text) {
  // strtol stops at the first character that isn't a digit; nothing parsed gives 0
  long value = std::strtol(text.c_str(), nullptr, 10);
  // long is wider than int on some platforms, so the value is limited before the cast. Text too
  // large for long arrives as its extreme value and ends at 1000000000 or its negative.
  return static_cast<int>(std::clamp<long>(value, -1000000000L, 1000000000L));
}

float ReadFloatSwitch(const std::string& text) { return std::strtof(text.c_str(), nullptr); }

std::optional<std::string> EnvironmentSwitch(const char* name) {
  const char* value = std::getenv(name);
  // Unset and set-but-empty stay distinct, because some switches count by presence alone.
  if (!value) return std::nullopt;
  return std::string(value);
}

// Tier values are set first and the switches read last, so a valid switch wins over the tier, and
// an absent or rejected one leaves the tier's value.
TierConfig ChooseTierConfig(const RendererTiers& tiers, const SwitchReader& read) {
  TierConfig config;
  if (tiers.singleTarget) {
    config.shadowSize = 1024;
    config.vgError = 4.0f;
  }
  // Either tier flag is enough for two cascades, while vertex lamps need both.
  if (tiers.singleTarget || tiers.lean) config.cascades = 2;
  if (tiers.lean) config.bloomLevels = 4;
  config.vertexLamps = tiers.singleTarget && tiers.lean;

  if (auto text = read("QS_SHADOW_SIZE")) {
    int size = ReadIntSwitch(*text);
    // Sizes of 255 or less are ignored rather than raised, and so is unparsable text, which reads
    // as 0.
    if (size > 255) config.shadowSize = size;
  }
  if (auto text = read("QS_BLOOM_LEVELS")) {
    int levels = ReadIntSwitch(*text);
    // Too many levels are cut to the limit, so 12 becomes 8; zero and negative values are ignored.
    if (levels > 0) config.bloomLevels = std::min(levels, 8);
  }
  if (auto text = read("QS_VG_ERROR")) {
    float error = ReadFloatSwitch(*text);
    if (error > 0.0f) config.vgError = error;
  }
  if (auto text = read("QS_CASCADES")) {
    int cascades = ReadIntSwitch(*text);
    // Handled like the bloom levels, with 4 as the limit.
    if (cascades > 0) config.cascades = std::min(cascades, 4);
  }
  return config;
}

FrameSwitches ReadFrameSwitches(const SwitchReader& read) {
  FrameSwitches switches;
  const std::optional<std::string> lampTiles = read("QS_LAMP_TILES");
  // Only the exact text "0" turns lamp tiles off; unset, empty or other text leaves them on.
  switches.lampTiles = !(lampTiles && *lampTiles == "0");
  const std::optional<std::string> grade = read("QS_GRADE_IN_PASS");
  // A null pointer passes on that the switch is unset, as distinct from empty. The text belongs to
  // the local grade, so the pointer is good only for this call.
  switches.gradeForbidden = vk::GradeInPassForbidden(grade ? grade->c_str() : nullptr);
  switches.skip = read("QS_SKIP").value_or("");
  // Presence alone counts, so setting it to "0" still turns the check on.
  switches.rtShaderCheck = read("QS_RT_SHADER_CHECK").has_value();
  return switches;
}

// The packed format takes 4 bytes a pixel instead of 8 but has no alpha. It is the default where
// the tier and the device allow it, and "0" opts out.
uint32_t ChooseSceneColorFormat(const RendererTiers& tiers, const FormatSupport& support, const SwitchReader& read) {
  if (!tiers.singleTarget || !support.smallHdrUsable) return VK_FORMAT_R16G16B16A16_SFLOAT;
  auto text = read("QS_SMALL_HDR");
  if (text && *text == "0") return VK_FORMAT_R16G16B16A16_SFLOAT;
  return VK_FORMAT_B10G11R11_UFLOAT_PACK32;
}

// The opposite default to the colour format: 16-bit depth must be asked for with "1", even where
// it is usable.
uint32_t ChooseDepthFormat(const RendererTiers& tiers, const FormatSupport& support, const SwitchReader& read) {
  if (!tiers.singleTarget || !support.depth16Usable) return VK_FORMAT_D32_SFLOAT;
  auto text = read("QS_DEPTH16");
  return text && *text == "1" ? VK_FORMAT_D16_UNORM : VK_FORMAT_D32_SFLOAT;
}

// Gives a clause to be placed inside a longer sentence, hence no capital or full stop. An empty
// list means that the failure wasn't a shader's.
std::string DescribeInitFailure(const std::vector<std::string>& failedShaders) {
  if (failedShaders.empty()) return "a Vulkan object it needs couldn't be made";
  if (failedShaders.size() == 1) return "its shader " + failedShaders[0] + " didn't compile";
  std::string names;
  for (size_t i = 0; i < failedShaders.size(); ++i) {
    // Only the last name gets "and": three names read "a, b and c".
    if (i > 0) names += i + 1 == failedShaders.size() ? " and " : ", ";
    names += failedShaders[i];
  }
  return "its shaders " + names + " didn't compile";
}

}  // namespace qs
