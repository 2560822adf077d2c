// Screen-space subsurface scattering for skin: the diffuse light blurred across into scratchColor,
// then down back into sceneColor with the highlights put back sharp.
#include <glm/mat4x4.hpp>

#include "app/core/Camera.h"
#include "vk/BarrierMasks.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
using namespace vk::barrier;

// The push constant block of both passes, held to 32 bytes by the assert below so the shader's
// copy of the layout keeps matching. `dir` is a one-texel step: at 1920x1080 it is (1/1920, 0)
// across and (0, 1/1080) down.
struct SubsurfacePush {
  float near, far, scale;
  int32_t final;
  float ortho, pad;
  float dir[2];
};
static_assert(sizeof(SubsurfacePush) == 32);
}  // namespace

// Looks for a visible draw whose material has `extras2.x` above zero. An index outside the
// material list counts as no match, and a negative one lands there too because the cast makes it
// huge.
bool VkRenderer::Core::DrawnSubsurface() const {
  for (const DrawRecord& d : m_visible) {
    const size_t k = size_t(d.material);
    if (k < m_lists.materials.size() && m_lists.materials[k].extras2.x > 0.0f) return true;
  }
  return false;
}

bool VkRenderer::Core::RecordSubsurface(VkCommandBuffer cmd, const Camera& camera, const glm::mat4& projection,
                                  VkExtent2D render) {
  Targets& t = m_targets;
  if (!m_fixed.sss || !t.sceneColor.image || !t.scratchColor.image || !t.specular.view || !t.sceneDepth.view)
    return false;
  SubsurfacePush push{camera.near_plane,
                      camera.far_plane,
                      float(render.height) * projection[1][1] * 0.5f,
                      0,
                      camera.ortho ? 1.0f : 0.0f,
                      0.0f,
                      {1.0f / float(render.width), 0.0f}};
  // across from sceneColor into scratchColor, then down back
  const vk::Image* passes[2][2] = {{&t.sceneColor, &t.scratchColor}, {&t.scratchColor, &t.sceneColor}};
  // The two passes swap roles, so the result ends in sceneColor and both images are left sampled.
  // `final` is 1 just on the second pass.
  for (int pass = 0; pass < 2; ++pass) {
    const vk::Image& from = *passes[pass][0];
    const vk::Image& to = *passes[pass][1];
    push.final = pass;
    push.dir[0] = pass == 0 ? 1.0f / float(render.width) : 0.0f;
    push.dir[1] = pass == 0 ? 0.0f : 1.0f / float(render.height);
    ToAttachment(cmd, to.image);
    DrawFullscreen(cmd, m_fixed.sss, to.view, render,
                   PostInputs({{from.view, kRead}, {t.specular.view, kRead}, {t.sceneDepth.view, kDepthRead}}, true),
                   &push, sizeof push, false);
    ToSampled(cmd, to.image);
  }
  return true;
}

}  // namespace qs
