// What a camera's lens and shutter do to the resolved picture: motion blur along each pixel's
// motion, and depth of field (an eased focus distance, a half-size blur and its composite).
#include <algorithm>
#include <cmath>

#include <glm/trigonometric.hpp>

#include "app/core/Camera.h"
#include "scene/WorldSettings.h"
#include "vk/BarrierMasks.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
using namespace vk::barrier;

// Pushed to the shader as raw bytes, so field order and sizes must match its push constant block;
// the assert catches a size change here.
struct MotionBlurPush {
  float texel[2];
  float shutter, maxPixels;
  int32_t frame;
};
static_assert(sizeof(MotionBlurPush) == 20);

struct FocusPush {
  float near, far, fixed, dt;
  int32_t reset;
};
static_assert(sizeof(FocusPush) == 20);

// The pad puts texel at byte 24, after six floats, which suits the 8-byte alignment a shader vec2
// needs.
struct DofPush {
  float near, far, lens, focal, maxCoc, pad;
  float texel[2];
};
static_assert(sizeof(DofPush) == 32);
}  // namespace

// Returns the blurred image, ready to sample, or nullptr with nothing recorded when a checked
// target, pipeline or view is missing.
const vk::Image* VkRenderer::Core::RecordMotionBlur(VkCommandBuffer cmd, const vk::Image& current, VkExtent2D out) {
  Targets& t = m_targets;
  if (!t.motionBlurColor.image || !m_fixed.motionBlur || !current.view || !t.normalMotion.view) return nullptr;
  // The blur length limit scales with the output, so 1080 rows allow 43.2 pixels. The frame number
  // wraps at 1024 and stays small.
  const MotionBlurPush push{{1.0f / float(out.width), 1.0f / float(out.height)},
                            m_settings.shutter,
                            float(out.height) * 0.04f,
                            int32_t(m_history.frame % 1024)};
  ToAttachment(cmd, t.motionBlurColor.image);
  DrawFullscreen(cmd, m_fixed.motionBlur, t.motionBlurColor.view, out,
                 PostInputs({{current.view, kRead}, {t.normalMotion.view, kRead}, {t.sceneDepth.view, kDepthRead}},
                            false),
                 &push, sizeof push, false);
  ToSampled(cmd, t.motionBlurColor.image);
  return &t.motionBlurColor;
}

// Three passes: focus distance, blur, composite. The checks come before any recording, so a
// nullptr return leaves the focus history as it was.
const vk::Image* VkRenderer::Core::RecordDepthOfField(VkCommandBuffer cmd, const vk::Image& current, VkExtent2D out,
                                                const WorldSettings& world, const Camera& camera, float dt) {
  Targets& t = m_targets;
  // The two focus images swap roles, 0 to 1 and back, because a pass can't sample last frame's
  // distance from the image it writes.
  const int last = m_history.focusIndex, next = last ^ 1;
  if (!t.focus[next].image || !t.focus[last].view || !t.dofBlur.image || !t.dofColor.image || !m_fixed.focus ||
      !m_fixed.dof || !m_fixed.dofComposite || !current.view)
    return nullptr;
  // The time step is capped at 0.1 so a long stall can't make the easing jump. Reset is 1 until a
  // focus pass has been recorded, and again after NewLevel.
  const FocusPush focus{camera.near_plane, camera.far_plane, world.focus_distance, std::clamp(dt, 0.0f, 0.1f),
                        m_history.focusValid ? 0 : 1};
  ToAttachment(cmd, t.focus[next].image);
  DrawFullscreen(cmd, m_fixed.focus, t.focus[next].view, {1, 1},
                 PostInputs({{t.sceneDepth.view, kDepthRead}, {t.focus[last].view, kRead}}, true), &focus,
                 sizeof focus, false);
  ToSampled(cmd, t.focus[next].image);
  m_history.focusIndex = next;
  m_history.focusValid = true;

  // 0.012 is half the 0.024 image height used below. A 60 degree view gives 0.012 / 0.577, about
  // 0.0208; at f/2.8 and 1080 rows the lens term is then about 6.9. The floor of 0.1 keeps a zero
  // f-stop from dividing by zero.
  const float focal = 0.012f / std::tan(glm::radians(camera.fov + camera.fov_offset) * 0.5f);
  const float height = float(out.height);
  const DofPush dof{camera.near_plane,
                    camera.far_plane,
                    focal * (focal / std::max(0.1f, world.fstop)) / 0.024f * height,
                    focal,
                    height * 0.02f,
                    0.0f,
                    {1.0f / float(out.width), 1.0f / height}};
  ToAttachment(cmd, t.dofBlur.image);
  // Drawn at the blur target's own size, while texel still measures one pixel of the full output.
  DrawFullscreen(cmd, m_fixed.dof, t.dofBlur.view, {t.dofBlur.width, t.dofBlur.height},
                 PostInputs({{current.view, kRead}, {t.sceneDepth.view, kDepthRead}, {t.focus[next].view, kRead}},
                            false),
                 &dof, sizeof dof, false);
  ToSampled(cmd, t.dofBlur.image);
  ToAttachment(cmd, t.dofColor.image);
  DrawFullscreen(cmd, m_fixed.dofComposite, t.dofColor.view, out,
                 PostInputs({{current.view, kRead}, {t.dofBlur.view, kRead}}, false), nullptr, 0, false);
  ToSampled(cmd, t.dofColor.image);
  return &t.dofColor;
}

}  // namespace qs
