// The OpenGL renderer's sources that the Vulkan renderer also compiles: each must build through the
// Vulkan shader path (the post and compute ones with their loose uniforms moved into push constants).
#include "vk/ShaderModule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qs {
namespace {

TEST(SharedShaders, BuildForVulkanTheWayItLoadsThem) {
  struct Case {
    const char* name;
    bool openGlStyle;
  };
  const Case cases[] = {
      {"dof.frag", true},           {"dof_composite.frag", true},  {"fluid_smooth.frag", true},
      {"fluid_sph.comp", true},     {"fluid_surface.frag", true},  {"focus.frag", true},
      {"luminance.frag", true},     {"particle_keys.comp", true},  {"particle_sim.comp", true},
      {"particle_sort.comp", true}, {"pathtrace.comp", false},      {"rt_refl_denoise.comp", false}, {"ssr_blur.frag", true},
      {"ssr_composite.frag", true}, {"sss.frag", true},            {"volumetric_apply.frag", true},
  };
  for (const Case& c : cases) {
    vk::ShaderCompileTotals totals;
    std::vector<uint32_t> words;
    EXPECT_TRUE(vk::BuildShaderSpirv(c.name, c.openGlStyle, "", {}, totals, words)) << c.name;
    EXPECT_FALSE(words.empty()) << c.name;
  }
}

}  // namespace
}  // namespace qs
