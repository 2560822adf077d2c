// Whether a VR eye's scene pass writes graded colour straight into the eye image and skips the
// post chain: the frame's facts in, one answer out, so the rule reads and is checked alone.
#pragma once

namespace qs::vk {

struct GradeInPassFrame {
  bool setting = false;    // `grade_in_pass`
  bool forbidden = false;  // QS_GRADE_IN_PASS is "0"
  bool singleTarget = false;
  bool eyeOutput = false;  // the frame draws into an eye target
  bool srgbView = false;   // that target has an sRGB view (both layers' when stereo)
  bool taa = false;
  bool vendorUpscaler = false;
  bool fsrFrameGeneration = false;
  bool screenReflections = false;
  bool volumetricFog = false;
  bool depthOfField = false;
  bool bloom = false;  // `bloom` on and the level's bloom above 0
  bool autoExposure = false;
  bool gradingStrip = false;
  bool transmissiveDrawn = false;    // a visible transmissive draw
  bool fluidSurfaceDrawn = false;    // a fluid drawn as a surface this frame
  bool debugView = false;
  bool extentDiffers = false;  // render extent != output extent
};

// True when nothing in the frame needs the scene colour after the scene pass. The graded pipelines
// must still be had before the frame takes this path.
bool GradeInPass(const GradeInPassFrame& frame);

// The switch's value forbids grading in the pass only when it is exactly "0".
bool GradeInPassForbidden(const char* value);

}  // namespace qs::vk
