// The arithmetic of drawing a VR frame, kept apart from the renderers so it reads and is checked
// alone: how well the headset's rate is met (and the report every 10 s), the play space's move that
// SpaceWarp is told of, the OpenGL mirror's crop of the left eye, and the desktop stereo test's
// eye cameras, target sizes and report. Main thread only.
#pragma once

#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "app/core/Camera.h"

namespace qs {

// Counted between two reports.
struct VrTiming {
  int frames = 0;
  int late = 0;
  float sum = 0.0f;    // seconds
  float worst = 0.0f;  // seconds
  double physics_ms = 0.0;
};
// A frame is late when it took over 1.2 periods.
bool VrFrameLate(float dt, float period);
// Counts one frame of dt seconds at the headset's period; once the sum reaches 10 s returns the
// report line (and starts counting afresh), else an empty text. Nothing without a period.
std::string VrTimingStep(VrTiming& timing, float dt, float period);

// The play space in the world: at the origin raised by h along its own up, turned by its yaw.
glm::mat4 VrPlaySpaceTransform(glm::vec3 origin, glm::quat rotation, float heightAdjustment);
// The play space's move since the last VR frame, as SpaceWarp takes it.
struct VrPlaySpaceMove {
  glm::vec3 position{0.0f};
  glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f};
};
struct VrPlaySpaceTrack {
  glm::mat4 previous{1.0f};
  bool valid = false;
};
// inverse(previous) x now (the identity on the first frame); now becomes the previous one.
VrPlaySpaceMove VrPlaySpaceDelta(VrPlaySpaceTrack& track, const glm::mat4& now);

// The part of an OpenGL eye image blitted to the window: a centred crop of the window's shape in
// integer arithmetic.
struct GlMirrorCrop {
  int x0 = 0, y0 = 0, width = 0, height = 0;
};
GlMirrorCrop VrMirrorCrop(int eyeWidth, int eyeHeight, int windowWidth, int windowHeight);

// The desktop stereo test: each eye's image (W / 2 x H) and SpaceWarp's test size.
struct FakeStereoSizes {
  uint32_t eye_width = 0, eye_height = 0;
  uint32_t warp_width = 0, warp_height = 0;
  bool drawable = false;  // the window is at least 2 x 1
};
FakeStereoSizes FakeStereoTargets(uint32_t windowWidth, uint32_t windowHeight);
// The two eyes 6.4 cm apart along the camera's right, looking along its forward, with a headset's
// asymmetric fields of view.
void FakeStereoCameras(const Camera& game, Camera eyes[2]);
// Counted between two reports of the stereo test.
struct FakeStereoTiming {
  int frames = 0;
  double gpu_ms = 0.0;
  double last_report = -1.0;  // seconds on the run's clock; negative before the first frame
};
// One drawn frame at the clock's time now; the report line once more than 5 s passed since the last.
std::string FakeStereoStep(FakeStereoTiming& timing, double gpuMs, double now, bool multiview, uint32_t eyeWidth,
                           uint32_t eyeHeight);

}  // namespace qs
