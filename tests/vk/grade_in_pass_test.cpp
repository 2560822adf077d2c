// The rule that lets a VR eye's scene pass grade straight into the eye image: every fact that
// needs the scene colour after the pass turns it off, and only "0" forbids it by the switch.
#include <gtest/gtest.h>

#include "vk/GradeInPass.h"

namespace qs::vk {
namespace {

// Checks, on plain data with no renderer, the predicate that decides whether an eye's scene pass
// may grade its own output. The helper sets the four facts that must hold and leaves the others at
// their defaults, which gives a frame the predicate accepts. The table test spoils a fresh copy of
// that frame one fact at a time, so a refusal can only come from the fact named in the case. The
// switch's text goes through a function of its own and is tested apart from the frame.
GradeInPassFrame Allowed() {
  GradeInPassFrame f;
  f.setting = f.singleTarget = f.eyeOutput = f.srgbView = true;
  return f;
}

TEST(GradeInPass, AnEyeFrameWithNothingAfterTheSceneGradesInThePass) { EXPECT_TRUE(GradeInPass(Allowed())); }

TEST(GradeInPass, EachConditionTurnsItOff) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(GradeInPassFrame&);
  };
  const Case cases[] = {
      {"grade_in_pass off", [](GradeInPassFrame& f) { f.setting = false; }},
      {"forbidden by the switch", [](GradeInPassFrame& f) { f.forbidden = true; }},
      {"not single-target", [](GradeInPassFrame& f) { f.singleTarget = false; }},
      {"the window, not an eye", [](GradeInPassFrame& f) { f.eyeOutput = false; }},
      {"no sRGB view", [](GradeInPassFrame& f) { f.srgbView = false; }},
      {"taa", [](GradeInPassFrame& f) { f.taa = true; }},
      {"a vendor upscaler", [](GradeInPassFrame& f) { f.vendorUpscaler = true; }},
      {"FSR frame generation", [](GradeInPassFrame& f) { f.fsrFrameGeneration = true; }},
      {"screen reflections", [](GradeInPassFrame& f) { f.screenReflections = true; }},
      {"volumetric fog", [](GradeInPassFrame& f) { f.volumetricFog = true; }},
      {"depth of field", [](GradeInPassFrame& f) { f.depthOfField = true; }},
      {"bloom", [](GradeInPassFrame& f) { f.bloom = true; }},
      {"auto-exposure", [](GradeInPassFrame& f) { f.autoExposure = true; }},
      {"a grading strip", [](GradeInPassFrame& f) { f.gradingStrip = true; }},
      {"a visible transmissive draw", [](GradeInPassFrame& f) { f.transmissiveDrawn = true; }},
      {"a fluid drawn as a surface", [](GradeInPassFrame& f) { f.fluidSurfaceDrawn = true; }},
      {"a debug view", [](GradeInPassFrame& f) { f.debugView = true; }},
      {"render extent differs from the eye", [](GradeInPassFrame& f) { f.extentDiffers = true; }},
  };
  for (const Case& c : cases) {
    // Starting again from the accepted frame keeps an earlier case's change from causing this
    // refusal.
    GradeInPassFrame f = Allowed();
    c.change(f);
    EXPECT_FALSE(GradeInPass(f)) << c.name;
  }
}

TEST(GradeInPass, OnlyZeroForbidsIt) {
  EXPECT_TRUE(GradeInPassForbidden("0"));
  // The cast gives the braced list one element type, which a bare nullptr beside string literals
  // would not. Null stands for an unset switch, and "00" and "0 " show that the whole text must
  // match, not just its first character.
  for (const char* value : {static_cast<const char*>(nullptr), "", "1", "00", "0 ", "off"})
    EXPECT_FALSE(GradeInPassForbidden(value)) << (value ? value : "(unset)");
}

}  // namespace
}  // namespace qs::vk
