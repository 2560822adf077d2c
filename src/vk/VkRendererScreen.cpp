// The passes on the scene's screen-space targets between the depth pre-pass and post-processing:
// ambient occlusion with its depth-aware blur, screen-space reflections with their blur and
// composite, volumetric fog and its application, and TAA.
#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "scene/WorldSettings.h"
#include "vk/BarrierMasks.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
using namespace vk::barrier;

struct AoPush {
  float proj[4];
  float params[4];
  int32_t ortho;
};
// Nine four-byte members without padding; the shaders read these bytes by offset, so a change here
// has to be matched there.
static_assert(sizeof(AoPush) == 36);

// Packed as three groups of four: the fog amount rides behind the ambient colour, and extra ends
// in two unused zeros.
struct FogPush {
  float ambient[4], shape[4], extra[4];
};

struct TaaPush {
  float texel[2], curTexel[2], jitter[2];
  int32_t reset, upscale;
  float blend;
  int32_t frames;
};
// Ten four-byte members: seven floats and three integers.
static_assert(sizeof(TaaPush) == 40);

// glm indexes by column first, so p[3][2] is the z row of the translation column. With p[2][2] it
// ties depth values to view-space depth.
void ProjectionTerms(const glm::mat4& p, float out[4]) {
  out[0] = p[0][0], out[1] = p[1][1], out[2] = p[2][2], out[3] = p[3][2];
}
}  // namespace

// Draws raw occlusion from the depth, then blurs it into t.ao with the depth as a guide. If a
// target or pipeline is missing it records nothing, and t.ao keeps whatever it held.
void VkRenderer::Core::RecordAmbientOcclusion(VkCommandBuffer cmd, const glm::mat4& projection, bool ortho,
                                        VkExtent2D render) {
  Targets& t = m_targets;
  if (!t.aoRaw.image || !t.ao.image || !t.sceneDepth.view || !m_fixed.ssao || !m_fixed.aoBlur) return;
  AoPush push{};
  ProjectionTerms(projection, push.proj);
  // The first pass gets the texel size of the render extent, not of its own target.
  push.params[0] = 1.0f / float(render.width), push.params[1] = 1.0f / float(render.height);
  push.params[2] = m_settings.ssao_radius, push.params[3] = m_settings.ssao_intensity;
  push.ortho = ortho ? 1 : 0;
  ToAttachment(cmd, t.aoRaw.image);
  DrawFullscreen(cmd, m_fixed.ssao, t.aoRaw.view, {t.aoRaw.width, t.aoRaw.height},
                 PostInputs({{t.sceneDepth.view, kDepthRead}}, true), &push, sizeof push, false);
  ToSampled(cmd, t.aoRaw.image);
  // The blur reads the raw occlusion, so the same two fields now carry that image's texel size. At
  // 960 x 540 they become 1/960 and 1/540; the other fields stay as set above.
  push.params[0] = 1.0f / float(t.aoRaw.width), push.params[1] = 1.0f / float(t.aoRaw.height);
  ToAttachment(cmd, t.ao.image);
  DrawFullscreen(cmd, m_fixed.aoBlur, t.ao.view, {t.ao.width, t.ao.height},
                 PostInputs({{t.aoRaw.view, kRead}, {t.sceneDepth.view, kDepthRead}}, false), &push, sizeof push,
                 false);
  ToSampled(cmd, t.ao.image);
}

// Computes the fog in its own target, then applies it straight onto the current image. No new
// image comes back, so the caller goes on using current, which ends ready for sampling.
void VkRenderer::Core::RecordFog(VkCommandBuffer cmd, const WorldSettings& world, const vk::Image& current,
                           VkExtent2D render, const glm::vec3& ambient) {
  Targets& t = m_targets;
  if (!t.fog.image || !m_fixed.volumetric || !m_fixed.volumetricApply || !current.view) return;
  // The anisotropy is kept short of -1 and 1, so a setting of 1.0 arrives as 0.95. The frame
  // number wraps at 1024 (frame 1025 sends 1), which a float holds exactly.
  FogPush push{{ambient.x, ambient.y, ambient.z, world.fog},
               {world.fog_height, world.fog_falloff, std::clamp(world.fog_anisotropy, -0.95f, 0.95f),
                world.fog_distance},
               {world.fog_lamps, float(m_history.frame % 1024), 0.0f, 0.0f}};
  ToAttachment(cmd, t.fog.image);
  DrawFullscreen(cmd, m_fixed.volumetric, t.fog.view, {t.fog.width, t.fog.height},
                 PostInputs({{t.sceneDepth.view, kDepthRead}}, true), &push, sizeof push, false);
  ToSampled(cmd, t.fog.image);
  const int32_t noBlur = 0;  // TAA resolves the jitter
  ToAttachment(cmd, current.image);
  // The current image is the target here and so can't also be an input; only the fog is sampled.
  DrawFullscreen(cmd, m_fixed.volumetricApply, current.view, render, PostInputs({{t.fog.view, kRead}}, false),
                 &noBlur, sizeof noBlur, true);
  ToSampled(cmd, current.image);
}

// Traces reflections from the current colour, depth, normals and specular, then hands them to
// ComposeReflections. The caller must continue with the returned image; null means nothing was
// recorded and current still stands.
const vk::Image* VkRenderer::Core::RecordReflections(VkCommandBuffer cmd, const vk::Image& current, VkExtent2D render) {
  Targets& t = m_targets;
  if (!t.reflections.image || !t.reflectionsBlurred.image || !t.scratchColor.image || !m_fixed.ssr ||
      !m_fixed.ssrBlur || !m_fixed.ssrComposite)
    return nullptr;
  // Wrapped before the cast, so the 64-bit frame count fits an int32_t: frame 2050 sends 2.
  const int32_t frameNumber = int32_t(m_history.frame % 1024);
  ToAttachment(cmd, t.reflections.image);
  DrawFullscreen(cmd, m_fixed.ssr, t.reflections.view, {t.reflections.width, t.reflections.height},
                 PostInputs({{current.view, kRead},
                             {t.sceneDepth.view, kDepthRead},
                             {t.normalMotion.view, kRead},
                             {t.specular.view, kRead}},
                            true),
                 &frameNumber, sizeof frameNumber, false);
  ToSampled(cmd, t.reflections.image);
  // These reflections don't pass through the denoiser, so its history is marked invalid and can't
  // be taken for last frame's.
  m_history.denoiserValid = false;
  return ComposeReflections(cmd, current, {t.reflections.view, kRead}, render);
}

// Blurs the given reflections, then combines them with the current colour by specular and weight.
// PostInput carries the layout, so reflections resting in another layout can be passed too. It
// doesn't check targets or pipelines; RecordReflections does so before calling.
const vk::Image* VkRenderer::Core::ComposeReflections(VkCommandBuffer cmd, const vk::Image& current, PostInput reflected,
                                                VkExtent2D render) {
  Targets& t = m_targets;
  ToAttachment(cmd, t.reflectionsBlurred.image);
  DrawFullscreen(cmd, m_fixed.ssrBlur, t.reflectionsBlurred.view,
                 {t.reflectionsBlurred.width, t.reflectionsBlurred.height},
                 PostInputs({reflected, {t.specular.view, kRead}}, false), nullptr, 0, false);
  ToSampled(cmd, t.reflectionsBlurred.image);
  ToAttachment(cmd, t.scratchColor.image);
  // The composite samples current, so it needs a different target; current must therefore not be
  // scratchColor itself.
  DrawFullscreen(cmd, m_fixed.ssrComposite, t.scratchColor.view, render,
                 PostInputs({{current.view, kRead},
                             {t.reflectionsBlurred.view, kRead},
                             {t.specular.view, kRead},
                             {t.reflectionWeight.view, kRead}},
                            false),
                 nullptr, 0, false);
  ToSampled(cmd, t.scratchColor.image);
  return &t.scratchColor;
}

// Blends the current image with the history and returns the result, which is also the next frame's
// history. On null, neither the index nor the frame count has changed.
const vk::Image* VkRenderer::Core::RecordTaa(VkCommandBuffer cmd, const vk::Image& current, VkExtent2D render,
                                       VkExtent2D out, glm::vec2 jitterUv, bool upscaling) {
  Targets& t = m_targets;
  // The two history images swap roles: with index 0 the pass reads 0 and writes 1, and the next
  // frame reads 1 and writes 0.
  const int read = m_history.taaIndex, write = read ^ 1;
  vk::Image& target = t.taaHistory[write];
  if (!target.image || !t.taaHistory[read].view || !m_fixed.taa) return nullptr;
  // Counts 0 on the first frame after a reset, then 1, 2 and so on, and stays at 64.
  m_history.taaFrames = m_history.taaValid ? std::min(m_history.taaFrames + 1, 64) : 0;  // past 10 blend is larger
  // The jitter is sent only when upscaling, and reset is 1 while the history is invalid, since the
  // image read then holds nothing usable.
  TaaPush push{{1.0f / float(out.width), 1.0f / float(out.height)},
               {1.0f / float(render.width), 1.0f / float(render.height)},
               {upscaling ? jitterUv.x : 0.0f, upscaling ? jitterUv.y : 0.0f},
               m_history.taaValid ? 0 : 1,
               upscaling ? 1 : 0,
               0.1f,
               m_history.taaFrames};
  ToAttachment(cmd, target.image);
  DrawFullscreen(cmd, m_fixed.taa, target.view, out,
                 PostInputs({{current.view, kRead},
                             {t.taaHistory[read].view, kRead},
                             {t.normalMotion.view, kRead},
                             {t.sceneDepth.view, kDepthRead}},
                            false),
                 &push, sizeof push, false);
  ToSampled(cmd, target.image);
  // Moved on only after the draw is recorded, so the index names the image just written. Setting
  // taaValid ends the reset for the next frame.
  m_history.taaIndex = write;
  m_history.taaValid = true;
  return &target;
}

}  // namespace qs
