// The renderer's settings copy with its tier overrides, what Init fixes from the tiers and the
// environment switches, and the words for a failed Init.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <volk.h>

#include "render/GraphicsSettings.h"
#include "vk/RendererSettings.h"

namespace qs {
namespace {

// Stands in for the process environment, so the cases neither depend on it nor change it. The
// reader holds its own copy of the map and stays valid after the argument is gone. An absent name
// gives nullopt, while a name set to an empty text gives that empty text.
SwitchReader Switches(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// Here want lists the whole configuration, not just the value a switch aims at, so a switch that
// disturbs another field is caught too.
struct SwitchCase {
  const char* label;
  RendererTiers tiers;
  std::map<std::string, std::string> env;
  TierConfig want;
};

// Values on both sides of a limit show whether it refuses or clamps. A shadow size of 255 is
// refused and the tier's stays, while 256 is taken; 9 cascades are clamped to 4, but 0 is refused.
TEST(RendererSwitches, TiersAndSwitchesFixTheConfiguration) {
  // The three values are lean shading, single target and the MSAA sample count. In the default
  // cases a single target halves the shadow size and raises the error from 1 to 4, lean cuts bloom
  // from 6 levels to 4, and either one cuts the cascades from 4 to 2.
  const RendererTiers full{false, false, 1};
  const RendererTiers lean{true, false, 1};
  const RendererTiers single{false, true, 1};
  const RendererTiers mobile{true, true, 4};
  // shadow size, cascades, bloom levels, vg error, per-vertex lamps
  const SwitchCase cases[] = {
      {"full defaults", full, {}, {2048, 4, 6, 1.0f, false}},
      {"lean defaults", lean, {}, {2048, 2, 4, 1.0f, false}},
      {"single-target defaults", single, {}, {1024, 2, 6, 4.0f, false}},
      {"single target and lean", mobile, {}, {1024, 2, 4, 4.0f, true}},
      {"shadow 256", full, {{"QS_SHADOW_SIZE", "256"}}, {256, 4, 6, 1.0f, false}},
      {"shadow 255 keeps the tier's", single, {{"QS_SHADOW_SIZE", "255"}}, {1024, 2, 6, 4.0f, false}},
      {"shadow from leading digits", full, {{"QS_SHADOW_SIZE", "512px"}}, {512, 4, 6, 1.0f, false}},
      {"shadow not a number", full, {{"QS_SHADOW_SIZE", "big"}}, {2048, 4, 6, 1.0f, false}},
      {"9 cascades give 4", lean, {{"QS_CASCADES", "9"}}, {2048, 4, 4, 1.0f, false}},
      {"0 cascades keep the tier's", lean, {{"QS_CASCADES", "0"}}, {2048, 2, 4, 1.0f, false}},
      {"1 cascade", full, {{"QS_CASCADES", "1"}}, {2048, 1, 6, 1.0f, false}},
      {"20 bloom levels give 8", full, {{"QS_BLOOM_LEVELS", "20"}}, {2048, 4, 8, 1.0f, false}},
      {"error 0.5", single, {{"QS_VG_ERROR", "0.5"}}, {1024, 2, 6, 0.5f, false}},
      {"error -1 keeps the tier's", single, {{"QS_VG_ERROR", "-1"}}, {1024, 2, 6, 4.0f, false}},
  };
  for (const SwitchCase& c : cases) {
    // With QS_CASCADES at 9 on the lean tier, the cascades go from 2 to 4, above the tier's own
    // number, and the 4 bloom levels must stay as they are.
    TierConfig got = ChooseTierConfig(c.tiers, Switches(c.env));
    EXPECT_EQ(got.shadowSize, c.want.shadowSize) << c.label;
    EXPECT_EQ(got.cascades, c.want.cascades) << c.label;
    EXPECT_EQ(got.bloomLevels, c.want.bloomLevels) << c.label;
    EXPECT_FLOAT_EQ(got.vgError, c.want.vgError) << c.label;
    EXPECT_EQ(got.vertexLamps, c.want.vertexLamps) << c.label;
  }
}

// A small format needs the single-target tier and the device's support, but the switches work in
// opposite ways: the small colour format is on unless QS_SMALL_HDR is 0, and 16-bit depth is off
// unless QS_DEPTH16 is exactly 1.
TEST(RendererSwitches, SmallFormatsOnlyOnTheSingleTargetTierAndWhereTheDeviceHasThem) {
  const RendererTiers full{false, false, 1};
  const RendererTiers single{false, true, 1};
  const FormatSupport both{true, true};
  const FormatSupport none{false, false};
  struct Case {
    const char* label;
    RendererTiers tiers;
    FormatSupport support;
    std::map<std::string, std::string> env;
    VkFormat colour;
    VkFormat depth;
  } cases[] = {
      {"desktop ignores both", full, both, {{"QS_DEPTH16", "1"}}, VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_D32_SFLOAT},
      {"single target", single, both, {}, VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_D32_SFLOAT},
      {"QS_SMALL_HDR 0 and QS_DEPTH16 1", single, both, {{"QS_SMALL_HDR", "0"}, {"QS_DEPTH16", "1"}},
       VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_D16_UNORM},
      {"QS_DEPTH16 must be exactly 1", single, both, {{"QS_DEPTH16", "1 "}}, VK_FORMAT_B10G11R11_UFLOAT_PACK32,
       VK_FORMAT_D32_SFLOAT},
      {"a device without them", single, none, {{"QS_DEPTH16", "1"}}, VK_FORMAT_R16G16B16A16_SFLOAT,
       VK_FORMAT_D32_SFLOAT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseSceneColorFormat(c.tiers, c.support, Switches(c.env)), static_cast<uint32_t>(c.colour)) << c.label;
    EXPECT_EQ(ChooseDepthFormat(c.tiers, c.support, Switches(c.env)), static_cast<uint32_t>(c.depth)) << c.label;
  }
}

TEST(RendererSettingsCopy, TheRendererStartsWithItsOwnDefaults) {
  // Nothing has been copied yet, so these are the struct's own values. The first
  // CopyGraphicsSettings replaces the shadow distance but keeps hud_format.
  VkRendererSettings s;
  EXPECT_FLOAT_EQ(s.shadow_distance, 150.0f);  // the graphics settings' own default is 120
  EXPECT_TRUE(s.taa);
  EXPECT_FALSE(s.prepass);
  EXPECT_EQ(s.hud_format, static_cast<uint32_t>(VK_FORMAT_B8G8R8A8_UNORM));
}

TEST(RendererSettingsCopy, TheCopyTakesTheGraphicsSettingsThenTheTiersOverrides) {
  GraphicsSettings g;
  // MSAA as the chosen anti-aliasing leaves TAA off on the desktop, which makes the VR case's
  // forced TAA visible.
  g.aa = kAaMsaa;
  g.shadow_distance = 80.0f;
  // This and the next two are switched on so that a tier turning them off shows. The effects not
  // set here keep their defaults, which the desktop case expects to be on.
  g.contact_shadows = true;
  g.frame_generation = true;
  g.ssr = true;
  struct Case {
    const char* label;
    bool vr;
    bool prepassSwitch;
    RendererTiers tiers;
    // The expected values below follow this order. A single target drops SSR, SSAO and bloom; lean
    // on top of it drops shadows; four samples instead drop contact shadows, motion blur, depth of
    // field and volumetrics. VR turns on TAA and the prepass and turns off frame generation.
    bool taa, ssr, ssao, bloom, shadows, contact, motionBlur, dof, volumetrics, frameGeneration, prepass;
  } cases[] = {
      {"desktop", false, false, {false, false, 1}, false, true, true, true, true, true, true, true, true, true, false},
      {"VR", true, false, {false, false, 1}, true, true, true, true, true, true, true, true, true, false, true},
      {"QS_PREPASS", false, true, {false, false, 1}, false, true, true, true, true, true, true, true, true, true, true},
      {"single target", false, false, {false, true, 1}, false, false, false, false, true, true, true, true, true, true,
       false},
      {"single target, lean", false, false, {true, true, 1}, false, false, false, false, false, true, true, true, true,
       true, false},
      {"MSAA", false, false, {false, true, 4}, false, false, false, false, true, false, false, false, false, true,
       false},
  };
  for (const Case& c : cases) {
    // A fresh struct for each case, so no override carries over from the one before.
    VkRendererSettings s;
    // Differs from the default, so a copy that reset the field would be caught as well as one that
    // overwrote it.
    s.hud_format = 50;
    CopyGraphicsSettings(g, c.vr, c.prepassSwitch, c.tiers, s);
    EXPECT_FLOAT_EQ(s.shadow_distance, 80.0f) << c.label;
    EXPECT_EQ(s.hud_format, 50u) << c.label << ": the HUD format is the application's, not a setting";
    EXPECT_EQ(s.taa, c.taa) << c.label;
    EXPECT_EQ(s.ssr, c.ssr) << c.label;
    EXPECT_EQ(s.ssao, c.ssao) << c.label;
    EXPECT_EQ(s.bloom, c.bloom) << c.label;
    EXPECT_EQ(s.shadows, c.shadows) << c.label;
    EXPECT_EQ(s.contact_shadows, c.contact) << c.label;
    EXPECT_EQ(s.motion_blur, c.motionBlur) << c.label;
    EXPECT_EQ(s.dof, c.dof) << c.label;
    EXPECT_EQ(s.volumetrics, c.volumetrics) << c.label;
    EXPECT_EQ(s.frame_generation, c.frameGeneration) << c.label;
    EXPECT_EQ(s.prepass, c.prepass) << c.label;
  }
}

TEST(RendererInitFailure, TheStartUpMessageNamesTheShadersThatFailed) {
  // An empty list means that the failure wasn't a shader's. Names are joined by commas with "and"
  // before the last. The words have no capital and no full stop because the player's message sets
  // them after a colon inside its own sentence.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, "a Vulkan object it needs couldn't be made"},
      {{"vk_taa.frag"}, "its shader vk_taa.frag didn't compile"},
      {{"vk_taa.frag", "vk_ssr.frag"}, "its shaders vk_taa.frag and vk_ssr.frag didn't compile"},
      {{"a.frag", "b.comp", "c.vert"}, "its shaders a.frag, b.comp and c.vert didn't compile"},
  };
  for (const auto& [failed, words] : cases) EXPECT_EQ(DescribeInitFailure(failed), words);
}

}  // namespace
}  // namespace qs
