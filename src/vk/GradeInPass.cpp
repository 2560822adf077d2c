#include "vk/GradeInPass.h"

#include <cstring>

namespace qs::vk {

bool GradeInPass(const GradeInPassFrame& f) {
  if (!f.setting || f.forbidden || !f.singleTarget || !f.eyeOutput || !f.srgbView) return false;
  // each of these reads or rewrites the scene colour after the pass, which grading in place never stores
  return !(f.taa || f.vendorUpscaler || f.fsrFrameGeneration || f.screenReflections || f.volumetricFog ||
           f.depthOfField || f.bloom || f.autoExposure || f.gradingStrip || f.transmissiveDrawn ||
           f.fluidSurfaceDrawn || f.debugView || f.extentDiffers);
}

bool GradeInPassForbidden(const char* value) { return value && std::strcmp(value, "0") == 0; }

}  // namespace qs::vk
