// The VR frame's arithmetic (see VrRenderPath.h).
#include "xr/VrRenderPath.h"

#include <algorithm>
#include <cstdio>

#include <glm/gtc/matrix_transform.hpp>

#include "xr/Xr.h"

namespace qs {
namespace {

// Works out the numbers around a VR frame: timing reports, the play space's movement, the mirror's
// crop and the desktop stereo test's sizes and cameras. Nothing here draws; callers pass in
// measurements and use the returned values. The two timing functions and VrPlaySpaceDelta carry
// their counts or last transform from call to call in a struct the caller keeps, so each needs one
// call per frame. Report lines are cut at 319 characters.
std::string Format(const char* format, auto... values) {
  char line[320];
  std::snprintf(line, sizeof line, format, values...);
  return line;
}

}  // namespace

bool VrFrameLate(float dt, float period) { return dt > 1.2f * period; }

std::string VrTimingStep(VrTiming& t, float dt, float period) {
  // Written as a negation so that a NaN period is turned away along with zero and negative ones.
  if (!(period > 0.0f)) return {};
  t.frames += 1;
  t.sum += dt;
  t.worst = std::max(t.worst, dt);
  if (VrFrameLate(dt, period)) t.late += 1;
  if (t.sum < 10.0f) return {};
  const std::string line =
      Format("VR: %.1f ms a frame on average (the headset wants %.1f at %.0f Hz), worst %.1f; %d of %d frames late; "
             "physics %.2f ms a frame on the CPU%s",
             t.sum * 1000.0f / float(t.frames), period * 1000.0f, 1.0f / period, t.worst * 1000.0f, t.late, t.frames,
             t.physics_ms / t.frames,
             t.late * 10 > t.frames ? ": try --vr-graphics light, a lower --vr-scale or the Low preset" : "");
  // This clears physics_ms too, which is read here but not added to.
  t = VrTiming{};
  return line;
}

glm::mat4 VrPlaySpaceTransform(glm::vec3 origin, glm::quat rotation, float h) {
  return glm::translate(glm::mat4(1.0f), origin + rotation * glm::vec3(0.0f, h, 0.0f)) * glm::mat4_cast(rotation);
}

VrPlaySpaceMove VrPlaySpaceDelta(VrPlaySpaceTrack& track, const glm::mat4& now) {
  // The move comes out in the previous play space's own axes, not the world's: after a quarter
  // turn, a step along world X is no longer a step along X here.
  const glm::mat4 delta = track.valid ? glm::inverse(track.previous) * now : glm::mat4(1.0f);
  track.previous = now;
  track.valid = true;
  VrPlaySpaceMove move;
  move.position = glm::vec3(delta[3]);
  move.orientation = glm::normalize(glm::quat_cast(glm::mat3(delta)));
  return move;
}

GlMirrorCrop VrMirrorCrop(int ew, int eh, int W, int H) {
  GlMirrorCrop crop;
  if (W <= 0 || H <= 0) return crop;
  // The full eye width is tried first. A 2000 x 2200 eye in a 1920 x 1080 window gives 2000 x 1125
  // at y0 = 537; in a 500 x 1000 window the height would be 4000, so it becomes 1100 x 2200 at x0
  // = 450.
  int h = ew * H / W, w = ew;
  if (h > eh) {
    w = eh * W / H;
    h = eh;
  }
  crop.width = w;
  crop.height = h;
  crop.x0 = (ew - w) / 2;
  crop.y0 = (eh - h) / 2;
  return crop;
}

FakeStereoSizes FakeStereoTargets(uint32_t W, uint32_t H) {
  FakeStereoSizes sizes;
  sizes.drawable = W >= 2 && H >= 1;
  sizes.eye_width = W / 2;
  sizes.eye_height = H;
  // A quarter of the eye image each way, since the eye is already W / 2 wide: 1920 x 1080 gives
  // 240 x 270. At least 1, so a tiny window never asks for an empty image.
  sizes.warp_width = std::max(W / 8, 1u);
  sizes.warp_height = std::max(H / 4, 1u);
  return sizes;
}

void FakeStereoCameras(const Camera& game, Camera eyes[2]) {
  // A typical headset's angles: each eye sees further to its own side than across the nose.
  static const float kFov[2][4] = {{-0.942f, 0.698f, 0.733f, -0.942f}, {-0.698f, 0.942f, 0.733f, -0.942f}};
  const glm::vec3 forward = game.Forward(), up = game.Up(), right = game.Right();
  for (int i = 0; i < 2; ++i) {
    Camera& c = eyes[i];
    c = game;
    c.position = game.position + right * (i == 0 ? -0.032f : 0.032f);
    c.override_on = true;
    c.override_forward = forward;
    c.override_up = up;
    c.override_view = glm::lookAt(c.position, c.position + forward, up);
    float projection[16];
    Xr::Projection(kFov[i], game.near_plane, game.far_plane, projection);
    // Element k goes to [k / 4][k % 4], so element 12 lands in [3][0].
    for (int k = 0; k < 16; ++k) c.override_projection[k / 4][k % 4] = projection[k];
  }
}

std::string FakeStereoStep(FakeStereoTiming& t, double gpuMs, double now, bool multiview, uint32_t eyeWidth,
                           uint32_t eyeHeight) {
  t.frames += 1;
  t.gpu_ms += gpuMs;
  // The first frame starts the clock, so a run that begins late does not report at once.
  if (t.last_report < 0.0) t.last_report = now;
  if (now - t.last_report <= 5.0) return {};
  const std::string line = Format("Fake stereo (%s): both eyes %.2f ms on the GPU a frame (%d x %d each)",
                                  multiview ? "multiview" : "a frame each", t.gpu_ms / std::max(t.frames, 1),
                                  int(eyeWidth), int(eyeHeight));
  t.gpu_ms = 0.0;
  t.frames = 0;
  t.last_report = now;
  return line;
}

}  // namespace qs
