// VR graphics forced on at VR start and the desktop values put back at VR stop.
#include "render/VrGraphics.h"

#include <gtest/gtest.h>

#include "render/GraphicsSettings.h"

namespace qs {
namespace {

// Desktop settings with every field VR touches away from both its default and its VR value.
GraphicsSettings Desktop() {
  GraphicsSettings s;
  s.aa = kAaOff;
  s.render_scale = 0.8f;
  s.ssr = true;
  s.motion_blur = true;
  s.dof = true;
  s.vrs = true;
  s.occlusion = true;
  s.volumetrics = true;
  s.gi = true;
  s.contact_shadows = true;
  s.ssao = true;
  s.shadow_resolution = 4096;
  s.shadow_distance = 150.0f;
  return s;
}

// Compares with a fresh Desktop() field by field. The last three checks use literals because
// Desktop() leaves those fields at their defaults. A further field changed by VR needs a line
// here, or a failed restore of it goes unnoticed.
void ExpectDesktop(const GraphicsSettings& s) {
  const GraphicsSettings d = Desktop();
  EXPECT_EQ(s.aa, d.aa);
  EXPECT_EQ(s.render_scale, d.render_scale);
  EXPECT_EQ(s.ssr, d.ssr);
  EXPECT_EQ(s.motion_blur, d.motion_blur);
  EXPECT_EQ(s.dof, d.dof);
  EXPECT_EQ(s.vrs, d.vrs);
  EXPECT_EQ(s.occlusion, d.occlusion);
  EXPECT_EQ(s.volumetrics, d.volumetrics);
  EXPECT_EQ(s.gi, d.gi);
  EXPECT_EQ(s.contact_shadows, d.contact_shadows);
  EXPECT_EQ(s.ssao, d.ssao);
  EXPECT_EQ(s.shadow_resolution, d.shadow_resolution);
  EXPECT_EQ(s.shadow_distance, d.shadow_distance);
  EXPECT_FALSE(s.mirrors);
  EXPECT_FALSE(s.fast_shadows);
  EXPECT_FLOAT_EQ(s.light_cutoff, 0.003f);
}

TEST(VrGraphics, FullGraphicsForceOnlyTheVrBasics) {
  GraphicsSettings s = Desktop();
  DesktopGraphicsCopy copy;
  ApplyVrGraphics(s, /*light=*/false, copy);
  EXPECT_EQ(s.aa, kAaMsaa);
  EXPECT_EQ(s.render_scale, 1.0f);
  // These five are all on in Desktop(), so the check fails if even one of them is left on.
  EXPECT_FALSE(s.vrs || s.ssr || s.dof || s.occlusion || s.motion_blur);
  EXPECT_TRUE(s.mirrors);
  // Full graphics keep the rest.
  EXPECT_TRUE(s.ssao && s.contact_shadows && s.gi && s.volumetrics);
  EXPECT_EQ(s.shadow_resolution, 4096);
  EXPECT_EQ(s.shadow_distance, 150.0f);
  EXPECT_FALSE(s.fast_shadows);
  EXPECT_FLOAT_EQ(s.light_cutoff, 0.003f);
}

// Starts from the same desktop values as the full case, so the differences come from the light
// flag: shadow resolution 4096 drops to 1024, distance 150 to 60, and the light cutoff rises from
// 0.003 to 0.03.
TEST(VrGraphics, LightGraphicsAlsoDropTheHeavyFeatures) {
  GraphicsSettings s = Desktop();
  DesktopGraphicsCopy copy;
  ApplyVrGraphics(s, /*light=*/true, copy);
  EXPECT_EQ(s.aa, kAaMsaa);
  EXPECT_TRUE(s.mirrors);
  EXPECT_FALSE(s.ssao || s.contact_shadows || s.gi || s.volumetrics);
  EXPECT_EQ(s.shadow_resolution, 1024);
  EXPECT_EQ(s.shadow_distance, 60.0f);
  EXPECT_TRUE(s.fast_shadows);
  EXPECT_FLOAT_EQ(s.light_cutoff, 0.03f);
}

// The light values act as upper limits, not as fixed values. 512 and 40 are already below them and
// stay, 4096 and 200 come down to 1024 and 60, and values exactly at the limit do not move.
TEST(VrGraphics, LightGraphicsOnlyLowerTheShadowLimits) {
  const struct {
    int resolution;
    float distance;
    int vrResolution;
    float vrDistance;
  } cases[] = {{512, 40.0f, 512, 40.0f}, {4096, 200.0f, 1024, 60.0f}, {1024, 60.0f, 1024, 60.0f}};
  for (const auto& c : cases) {
    GraphicsSettings s;
    s.shadow_resolution = c.resolution;
    s.shadow_distance = c.distance;
    DesktopGraphicsCopy copy;
    ApplyVrGraphics(s, true, copy);
    EXPECT_EQ(s.shadow_resolution, c.vrResolution) << c.resolution;
    EXPECT_EQ(s.shadow_distance, c.vrDistance) << c.distance;
    // Restoring must give back the starting pair whether or not it was lowered.
    RestoreDesktopGraphics(s, copy);
    EXPECT_EQ(s.shadow_resolution, c.resolution);
    EXPECT_EQ(s.shadow_distance, c.distance);
  }
}

TEST(VrGraphics, RestorePutsEveryDesktopValueBack) {
  for (bool light : {false, true}) {
    GraphicsSettings s = Desktop();
    DesktopGraphicsCopy copy;
    ApplyVrGraphics(s, light, copy);
    RestoreDesktopGraphics(s, copy);
    SCOPED_TRACE(light ? "light" : "full");
    ExpectDesktop(s);
    // A restore also releases the copy, so the next apply saves the settings afresh.
    EXPECT_FALSE(copy.held);
  }
}

// One copy object goes through two full rounds. The second apply has to save the desktop values
// again, or the last restore would have nothing to put back.
TEST(VrGraphics, SaveInVrRestoresThenAppliesAgain) {
  GraphicsSettings s = Desktop();
  DesktopGraphicsCopy copy;
  ApplyVrGraphics(s, true, copy);
  RestoreDesktopGraphics(s, copy);  // the save writes these
  ExpectDesktop(s);
  ApplyVrGraphics(s, true, copy);
  EXPECT_EQ(s.aa, kAaMsaa);
  EXPECT_EQ(s.shadow_resolution, 1024);
  RestoreDesktopGraphics(s, copy);
  ExpectDesktop(s);
}

TEST(VrGraphics, ApplyingTwiceKeepsTheDesktopCopy) {
  GraphicsSettings s = Desktop();
  DesktopGraphicsCopy copy;
  ApplyVrGraphics(s, true, copy);
  // If this call saved again, the copy would hold resolution 1024, and the restore would return
  // that instead of 4096.
  ApplyVrGraphics(s, true, copy);  // must not take the VR values as the desktop ones
  EXPECT_EQ(s.shadow_resolution, 1024);
  RestoreDesktopGraphics(s, copy);
  ExpectDesktop(s);
}

// A new copy holds nothing, so restoring from it must not write its fields. Mirrors on and a
// cutoff of 0.01 both differ from the defaults, and 0.01 also from the VR value 0.03, so a stray
// write would show.
TEST(VrGraphics, RestoreWithoutACopyChangesNothing) {
  GraphicsSettings s = Desktop();
  s.mirrors = true;
  s.light_cutoff = 0.01f;
  DesktopGraphicsCopy copy;
  RestoreDesktopGraphics(s, copy);
  EXPECT_EQ(s.aa, kAaOff);
  EXPECT_EQ(s.render_scale, 0.8f);
  EXPECT_TRUE(s.mirrors);
  EXPECT_FLOAT_EQ(s.light_cutoff, 0.01f);
}

}  // namespace
}  // namespace qs
