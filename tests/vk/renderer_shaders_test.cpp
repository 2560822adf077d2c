// Every shader the renderer's pipelines name compiles, with each family of defines the pipelines
// put in front of it, on every tier the context can describe (full, lean, single target with
// MSAA, the older path's fixed texture array, Vulkan 1.1).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "vk/ShaderModule.h"

namespace qs::vk {
namespace {

// The openGl flag goes to BuildShaderSpirv as it is and can't be told from the name:
// rt_refl_denoise.comp has no vk_ prefix, yet its flag is false. Each entry of defines is the
// complete text for one compile, so two defines in one entry are used together, and an empty entry
// compiles the shader plain.
struct ShaderCase {
  const char* name;
  bool openGl;
  std::vector<std::string> defines;
};

// Built on the first call and shared by reference. All three tests walk this list, so a shader
// added here is compiled, searched for draw parameters and, if it is a compute shader, measured
// for its group size.
const std::vector<ShaderCase>& Cases() {
  static const std::vector<ShaderCase> cases = {
      {"vk_mesh.vert", false, {"", "#define QS_SOLID 1\n", "#define QS_MULTIVIEW 1\n", "#define QS_SPRITE_BATCH 1\n",
        "#define QS_SPACEWARP 1\n", "#define QS_SPACEWARP 1\n#define QS_MULTIVIEW 1\n"}},
      {"vk_spacewarp.frag", false, {"#define QS_SPACEWARP 1\n"}},
      {"vk_mesh.frag",
       false,
       {"", "#define QS_SOLID 1\n", "#define QS_EXTRAS 1\n", "#define QS_SOLID 1\n#define QS_EXTRAS 1\n",
        "#define QS_SPRITE_BATCH 1\n", "#define QS_GRADE 1\n", "#define QS_MULTIVIEW 1\n#define QS_GRADE 1\n",
        "#define QS_EXTRAS 1\n#define QS_GRAPH 1\n#define QS_GRAPH_FUNCTION vec3 Graph(vec3 c) { return c; }\n"}},
      {"vk_shadow.frag", false, {"", "#define QS_SOLID 1\n", "#define QS_SOLID 1\n#define QS_CUTOUT_TEST 1\n"}},
      {"vk_fullscreen.vert", false, {"", "#define QS_FAR 1\n", "#define QS_FAR 1\n#define QS_MULTIVIEW 1\n"}},
      {"vk_sky.frag", false, {"", "#define QS_MULTIVIEW 1\n", "#define QS_GRADE 1\n"}},
      {"vk_particle.vert", false, {"", "#define QS_MULTIVIEW 1\n"}},
      {"vk_particle.frag", false, {"", "#define QS_GRADE 1\n"}},
      {"vk_fluid_splat.vert", false, {""}},
      {"vk_fluid_splat.frag", false, {""}},
      {"vk_vg.mesh", false, {"", "#define QS_DEPTH_ONLY 1\n", "#define QS_SOLID 1\n#define QS_DEPTH_ONLY 1\n"}},
      {"vk_tonemap.frag", false, {""}},
      {"vk_spatial_upscale.frag", false, {""}},
      {"vk_hdr_compose.frag", false, {""}},
      {"vk_mirror.frag", false, {""}},
      {"vk_ssao.frag", false, {""}},
      {"vk_blur.frag", false, {""}},
      {"vk_bloom_down.frag", false, {""}},
      {"vk_bloom_up.frag", false, {""}},
      {"vk_taa.frag", false, {""}},
      {"vk_motion.frag", false, {""}},
      {"vk_ssr.frag", false, {""}},
      {"vk_volumetric.frag", false, {""}},
      {"vk_motion_blur.frag", false, {""}},
      {"vk_reduce.frag", false, {""}},
      {"vk_adapt.frag", false, {""}},
      {"vk_atmosphere.frag", false, {""}},
      {"ssr_blur.frag", true, {""}},
      {"ssr_composite.frag", true, {""}},
      {"sss.frag", true, {""}},
      {"volumetric_apply.frag", true, {""}},
      {"focus.frag", true, {""}},
      {"dof.frag", true, {""}},
      {"dof_composite.frag", true, {""}},
      {"luminance.frag", true, {""}},
      {"fluid_smooth.frag", true, {""}},
      {"fluid_surface.frag", true, {""}},
      {"particle_sim.comp", true, {""}},
      {"particle_keys.comp", true, {""}},
      {"particle_sort.comp", true, {""}},
      {"fluid_sph.comp", true, {""}},
      {"vk_lamp_cull.comp", false, {""}},
      {"vk_vg_cull.comp", false, {""}},
      {"vk_hair_ribbons.comp", false, {""}},
      {"vk_hzb.comp", false, {""}},
      {"rt_refl_denoise.comp", false, {""}},
      {"vk_vrs.comp", false, {""}},
  };
  return cases;
}

struct TierCase {
  const char* label;
  ShaderDeviceTraits traits;
};

std::vector<TierCase> Tiers() {
  // Left at the default traits; the other tiers change just the fields that set them apart.
  ShaderDeviceTraits full;
  ShaderDeviceTraits lean;
  lean.leanShading = true;
  ShaderDeviceTraits mobile;
  mobile.leanShading = true;
  mobile.singleTarget = true;
  mobile.msaaSamples = 4;
  ShaderDeviceTraits older;
  // Vulkan packs the major version from bit 22 and the minor from bit 12, so this is 1.1, or
  // 4198400 as a plain number.
  older.apiVersion = (1u << 22) | (1u << 12);
  // Goes together with the fixed texture count below: this tier has the shaders compiled for a
  // texture array of set size in place of descriptor indexing.
  older.descriptorIndexing = false;
  older.fixedTextures = 45;
  older.singleTarget = true;
  return {{"full", full}, {"lean", lean}, {"single target, lean, MSAA", mobile}, {"older path", older}};
}

// Called inside a failed check's message, which GoogleTest evaluates only on failure, so passing
// compiles don't pay for it. The capture lives for the whole test, so the text can also hold lines
// from earlier compiles.
std::string LogText(const qs::test::LogCapture& log) {
  std::string text;
  for (const auto& line : log.Lines()) text += line.text + "\n";
  return text;
}

// Walks tiers, then shaders, then defines. The checks are EXPECTs, so one broken shader doesn't
// hide the others: a single run reports each failing combination with its tier and defines.
TEST(RendererShaders, EveryPipelineShaderCompilesOnEveryTier) {
  qs::test::LogCapture log;
  for (const TierCase& tier : Tiers()) {
    ShaderCompileTotals totals;
    for (const ShaderCase& shader : Cases()) {
      // mesh shaders need SPIR-V 1.4: no Vulkan 1.1 device runs them
      bool meshOn11 = ShaderStageOf(shader.name) == ShaderStage::Mesh && SpirvTargetFor(tier.traits.apiVersion) ==
                                                                             SpirvTarget::Vulkan11;
      // Leaves out just this shader on this tier. In the list above that is vk_vg.mesh, whose
      // three sets of defines are still compiled on tiers that target a newer version.
      if (meshOn11) continue;
      for (const std::string& defines : shader.defines) {
        // Fresh for each compile, so words left by an earlier shader can't pass the check for
        // empty output.
        std::vector<uint32_t> words;
        EXPECT_TRUE(BuildShaderSpirv(shader.name, shader.openGl, defines, tier.traits, totals, words))
            << shader.name << " on " << tier.label << " with\n" << defines << LogText(log);
        EXPECT_FALSE(words.empty()) << shader.name;
      }
    }
  }
}

TEST(RendererShaders, NoShaderReadsDrawParameters) {
  // neither is available without shaderDrawParameters (SwiftShader has none)
  for (const ShaderCase& shader : Cases()) {
    std::vector<std::string> expanded;
    // Includes are expanded first, so a use inside a shared file is found as well. The list starts
    // empty for each shader, so nothing carries over from the last one.
    std::string text = ExpandIncludes(shader.name, expanded);
    // A plain text search before any preprocessing: the name also counts in a comment or in a
    // branch that no define switches on.
    EXPECT_EQ(text.find("gl_DrawID"), std::string::npos) << shader.name;
    EXPECT_EQ(text.find("gl_BaseInstance"), std::string::npos) << shader.name;
    EXPECT_EQ(text.find("gl_BaseVertex"), std::string::npos) << shader.name;
  }
}

TEST(RendererShaders, ComputeGroupsFitTheSmallestDeviceLimit) {
  // 256 invocations a group is all SwiftShader and many mobile GPUs run
  for (const ShaderCase& shader : Cases()) {
    // Other stages have no work group to measure.
    if (ShaderStageOf(shader.name) != ShaderStage::Compute) continue;
    std::vector<std::string> expanded;
    std::string text = ExpandIncludes(shader.name, expanded);
    // Takes the number after the first match of the axis text. An axis that isn't written counts
    // as 1, which is GLSL's default. The text includes the spaces around the equals sign, so the
    // layouts have to be written that way, with digits straight after: std::stoi throws on a named
    // constant.
    auto size = [&](const char* axis) {
      size_t at = text.find(axis);
      return at == std::string::npos ? 1 : std::stoi(text.substr(at + std::string(axis).size()));
    };
    // A layout with local_size_x = 8 and local_size_y = 8 gives 8 x 8 x 1 = 64 and passes; 16 x 16
    // is exactly 256 and still fits, while 32 x 16 gives 512 and fails.
    int threads = size("local_size_x = ") * size("local_size_y = ") * size("local_size_z = ");
    EXPECT_LE(threads, 256) << shader.name;
  }
}

}  // namespace
}  // namespace qs::vk
