// The frame-size targets, the fluid targets and the decal atlas.
#include "render/RendererCore.h"

#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "render/GlTextures.h"
#include "scene/Texture.h"

#include <algorithm>
#include <cmath>

namespace qs {
namespace {

// Checks whatever is bound to GL_FRAMEBUFFER, so call it while the framebuffer in question is
// still bound. A failure is only logged: the caller goes on with the incomplete framebuffer.
void CheckFramebuffer(const char* message) {
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) Log("error", "%s", message);
}

// Attaches level 0 of the texture only. The texture needs its storage beforehand, because
// completeness is tested at once. The new framebuffer stays bound on return, and deleting both
// names is left to the caller.
uint32_t FramebufferOn(uint32_t texture) {
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  CheckFramebuffer("Framebuffer incomplete");
  return framebuffer;
}


// The name is cleared through the reference, so a second call on the same field does nothing. The
// framebuffer and renderbuffer versions below follow the same rule.
void DeleteTexture(uint32_t& name) {
  if (name != 0) glDeleteTextures(1, &name);
  name = 0;
}
void DeleteFramebuffer(uint32_t& name) {
  if (name != 0) glDeleteFramebuffers(1, &name);
  name = 0;
}
void DeleteRenderbuffer(uint32_t& name) {
  if (name != 0) glDeleteRenderbuffers(1, &name);
  name = 0;
}
// The framebuffer goes first, so the texture is no longer attached to anything when its own name
// is deleted.
void DeleteTarget(ColourTarget& target) {
  DeleteFramebuffer(target.framebuffer);
  DeleteTexture(target.texture);
}

// The frame targets' usual filtering.
ColourTarget MakeColourTarget(uint32_t internalFormat, glm::ivec2 size) {
  // The qualifier is needed: inside the unnamed namespace this two-argument overload hides the
  // three-argument one declared in qs.
  return qs::MakeColourTarget(internalFormat, size, GL_LINEAR);
}

}  // namespace

ColourTarget MakeColourTarget(uint32_t internalFormat, glm::ivec2 size, uint32_t filter) {
  ColourTarget target;
  target.texture = MakeTexture2D(internalFormat, GL_RGBA, GL_FLOAT, size, filter);
  target.framebuffer = FramebufferOn(target.texture);
  return target;
}

// Rebuilds every frame target when the anti-aliasing mode, the render size or the display size
// differs from what m_targets was built for, and returns early otherwise. Texture and framebuffer
// names can change here, so a copy held across this call may be stale. A rebuild ends with the
// default framebuffer bound.
void Renderer::Core::EnsureTargets(glm::ivec2 display, glm::ivec2 render) {
  // Clamping before the comparison turns a 0x0 size into 1x1, so no storage is requested with a
  // zero side and the log2 below is defined.
  display = glm::max(display, glm::ivec2(1));
  render = glm::max(render, glm::ivec2(1));
  if (m_targets.aa == m_settings.aa && m_targets.render_size == render && m_targets.display_size == display) return;
  // Must run before any new name is stored in m_targets, or the old GL objects could no longer be
  // deleted. It drops the fluid targets as well.
  ReleaseTargets();
  // The limited count is written back to the settings, so later readers see the number of samples
  // really used.
  m_settings.msaa_samples = LimitSamples(m_settings.msaa_samples, m_maxSamples);
  RenderTargets& t = m_targets;
  t.render_size = render;
  t.display_size = display;
  t.aa = m_settings.aa;
  // The new history textures hold undefined texels, so nothing may be blended from them until a
  // frame has been written.
  m_historyValid = false;
  const glm::ivec2 halfRender = HalfSize(render);
  const glm::ivec2 halfDisplay = HalfSize(display);

  // Only one branch's targets exist at a time. The names of the other branch stay 0, which the
  // delete helpers accept.
  if (m_settings.aa == kAaMsaa) {
    glGenRenderbuffers(1, &t.msaa_colour);
    glBindRenderbuffer(GL_RENDERBUFFER, t.msaa_colour);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, m_settings.msaa_samples, GL_RGBA16F, render.x, render.y);
    glGenRenderbuffers(1, &t.msaa_depth);
    glBindRenderbuffer(GL_RENDERBUFFER, t.msaa_depth);
    // Colour and depth must have the same sample count, or the framebuffer is incomplete.
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, m_settings.msaa_samples, GL_DEPTH_COMPONENT32F, render.x, render.y);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glGenFramebuffers(1, &t.msaa_framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, t.msaa_framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, t.msaa_colour);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, t.msaa_depth);
    CheckFramebuffer("MSAA framebuffer incomplete");
    t.resolve = MakeColourTarget(GL_RGBA16F, render);
  } else {
    t.scene_colour = MakeTexture2D(GL_RGBA16F, GL_RGBA, GL_FLOAT, render, GL_LINEAR);
    t.scene_specular = MakeTexture2D(GL_RGBA16F, GL_RGBA, GL_FLOAT, render, GL_NEAREST);
    t.scene_weight = MakeTexture2D(GL_RGBA16F, GL_RGBA, GL_FLOAT, render, GL_NEAREST);
    t.scene_normal_motion = MakeTexture2D(GL_RGBA16F, GL_RGBA, GL_FLOAT, render, GL_NEAREST);
    t.scene_depth = MakeTexture2D(GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, render, GL_NEAREST);
    glGenFramebuffers(1, &t.scene_framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, t.scene_framebuffer);
    // The position here is the attachment number: 0 colour, 1 specular, 2 weight, 3 normal and
    // motion. SetDrawBuffers switches the attachments by these numbers, so keep the two in step.
    const uint32_t colours[4] = {t.scene_colour, t.scene_specular, t.scene_weight, t.scene_normal_motion};
    for (int i = 0; i < 4; ++i)
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + i, GL_TEXTURE_2D, colours[i], 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, t.scene_depth, 0);
    const GLenum all[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2, GL_COLOR_ATTACHMENT3};
    // A new framebuffer object draws to attachment 0 only. Without this call, shader outputs 1 to
    // 3 would be dropped.
    glDrawBuffers(4, all);
    CheckFramebuffer("Scene framebuffer incomplete");
    for (ColourTarget& half : t.half) half = MakeColourTarget(GL_RGBA16F, halfRender);
    t.full_scratch = MakeColourTarget(GL_RGBA16F, render);
    // A second framebuffer on the same colour texture, for passes that write colour without the
    // depth buffer and the other three attachments.
    t.scene_colour_framebuffer = FramebufferOn(t.scene_colour);
    // History is kept at display size, not render size, so it does not shrink when the scene is
    // rendered at a lower resolution.
    for (ColourTarget& history : t.taa_history) history = MakeColourTarget(GL_RGBA16F, display);
  }

  t.prepass_depth = MakeTexture2D(GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, render, GL_NEAREST);
  glGenFramebuffers(1, &t.prepass_framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, t.prepass_framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, t.prepass_depth, 0);
  // There is no colour attachment here. Left at their default, the draw and read buffers would
  // name a missing one, which older GL versions treat as incomplete.
  glDrawBuffer(GL_NONE);
  glReadBuffer(GL_NONE);
  CheckFramebuffer("Framebuffer incomplete");

  t.fog = MakeColourTarget(GL_RGBA16F, halfRender);

  t.mirror_colour = MakeTexture2D(GL_RGBA16F, GL_RGBA, GL_FLOAT, halfRender, GL_LINEAR);
  t.mirror_depth = MakeTexture2D(GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, halfRender, GL_NEAREST);
  glGenFramebuffers(1, &t.mirror_framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, t.mirror_framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.mirror_colour, 0);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, t.mirror_depth, 0);
  CheckFramebuffer("Framebuffer incomplete");

  // A full mip chain has floor(log2(longest side)) + 1 levels, and asking glTexStorage2D for more
  // is an error. For 1920x1080 that is 11, capped to 7, with a last level of 30x16. For 40x20 it
  // is 6, below the cap.
  t.refraction_levels = std::min(7, static_cast<int>(std::floor(std::log2(std::max(render.x, render.y)))) + 1);
  glGenTextures(1, &t.refraction.texture);
  glBindTexture(GL_TEXTURE_2D, t.refraction.texture);
  // All levels are allocated but undefined. The framebuffer below reaches level 0 only, so the
  // smaller levels must be filled before the mipmapped filter reads them.
  glTexStorage2D(GL_TEXTURE_2D, t.refraction_levels, GL_RGBA16F, render.x, render.y);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  t.refraction.framebuffer = FramebufferOn(t.refraction.texture);

  t.depth_of_field = MakeColourTarget(GL_RGBA16F, halfDisplay);
  for (ColourTarget& post : t.post) post = MakeColourTarget(GL_RGBA16F, display);
  for (ColourTarget& ao : t.ambient_occlusion) ao = MakeColourTarget(GL_R8, halfRender);

  t.bloom_sizes = BloomLevelSizes(display);
  // Sizes, textures and framebuffers share one index per bloom level. ReleaseTargets emptied the
  // two vectors, so pushing starts again at level 0.
  for (glm::ivec2 size : t.bloom_sizes) {
    ColourTarget level = MakeColourTarget(GL_R11F_G11F_B10F, size);
    t.bloom_textures.push_back(level.texture);
    t.bloom_framebuffers.push_back(level.framebuffer);
  }
  // The helpers above leave their last framebuffer bound, so the default one is restored for the
  // caller.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Can be called repeatedly, or before anything was built, because each helper skips a 0 name. A
// target added to EnsureTargets must be added here too, or each rebuild leaks it.
void Renderer::Core::ReleaseTargets() {
  RenderTargets& t = m_targets;
  DeleteFramebuffer(t.msaa_framebuffer);
  DeleteRenderbuffer(t.msaa_colour);
  DeleteRenderbuffer(t.msaa_depth);
  DeleteTarget(t.resolve);
  DeleteFramebuffer(t.scene_framebuffer);
  // The list holds addresses so that DeleteTexture clears the fields themselves. A list of values
  // would leave deleted names behind in m_targets.
  for (uint32_t* name : {&t.scene_colour, &t.scene_specular, &t.scene_weight, &t.scene_normal_motion, &t.scene_depth,
                         &t.prepass_depth, &t.mirror_colour, &t.mirror_depth})
    DeleteTexture(*name);
  for (ColourTarget* target : {&t.half[0], &t.half[1], &t.full_scratch, &t.taa_history[0], &t.taa_history[1], &t.fog,
                               &t.refraction, &t.depth_of_field, &t.post[0], &t.post[1], &t.ambient_occlusion[0],
                               &t.ambient_occlusion[1]})
    DeleteTarget(*target);
  DeleteFramebuffer(t.scene_colour_framebuffer);
  DeleteFramebuffer(t.prepass_framebuffer);
  DeleteFramebuffer(t.mirror_framebuffer);
  for (uint32_t& name : t.bloom_framebuffers) DeleteFramebuffer(name);
  for (uint32_t& name : t.bloom_textures) DeleteTexture(name);
  t.bloom_framebuffers.clear();
  t.bloom_textures.clear();
  t.bloom_sizes.clear();
  t.refraction_levels = 0;
  // EnsureTargets clamps its sizes to at least 1, so a stored size of zero can never match and the
  // next call has to rebuild.
  t.render_size = {0, 0};
  t.display_size = {0, 0};
  t.aa = -1;
  ReleaseFluidTargets();
}

// Also reached from ReleaseTargets, so after each rebuild of the frame targets the fluid targets
// have to be created again.
void Renderer::Core::ReleaseFluidTargets() {
  FluidTargets& f = m_fluidTargets;
  DeleteFramebuffer(f.splat_framebuffer);
  DeleteTexture(f.splat_depth);
  DeleteTexture(f.splat_thickness);
  DeleteTexture(f.splat_motion);
  DeleteTarget(f.smooth_a);
  DeleteTarget(f.smooth_b);
  f.size = {0, 0};
}

// Changes the framebuffer that is bound now, so the scene framebuffer must be bound first. In MSAA
// mode, or before the targets exist, it does nothing: the MSAA framebuffer has a single colour
// attachment.
void Renderer::Core::SetDrawBuffers(bool one) {
  if (m_targets.aa == kAaMsaa || m_targets.scene_framebuffer == 0) return;
  if (one) {
    const GLenum first = GL_COLOR_ATTACHMENT0;
    glDrawBuffers(1, &first);
  } else if (m_frameUsesScreenSpace) {
    const GLenum all[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2, GL_COLOR_ATTACHMENT3};
    glDrawBuffers(4, all);
  } else {
    // The array index is the shader's output location. The GL_NONE entries discard outputs 1 and 2
    // while output 3 still reaches attachment 3; a shorter list would shift it.
    const GLenum some[4] = {GL_COLOR_ATTACHMENT0, GL_NONE, GL_NONE, GL_COLOR_ATTACHMENT3};
    glDrawBuffers(4, some);
  }
}

// Returns the atlas layer that holds a copy of the texture, making the copy on first use, and -1
// for a null texture. The atlas keeps weak references only, so it does not extend a texture's
// life, and a layer number is meaningful only while its texture lives.
int32_t Renderer::Core::DecalAtlasLayer(const std::shared_ptr<Texture>& texture) {
  if (!texture) return -1;
  DecalAtlas& atlas = m_decalAtlas;
  for (size_t i = 0; i < atlas.layers.size(); ++i) {
    // The address alone is not enough: a new texture can be allocated where a dead one was. The
    // expired test rejects such a stale entry.
    if (atlas.layers[i].address == texture.get() && !atlas.layers[i].texture.expired()) return static_cast<int32_t>(i);
  }
  if (m_programs.tex_to_layer.program == 0) {
    if (atlas.program_failed || !m_programs.tex_to_layer.LinkCompute("tex_to_layer.comp", m_table)) {
      atlas.program_failed = true;
      return -1;
    }
  }
  // Takes over the layer of a dead texture before adding one, so the atlas grows only when every
  // layer belongs to a live texture.
  int32_t layer = -1;
  for (size_t i = 0; i < atlas.layers.size(); ++i) {
    if (atlas.layers[i].texture.expired()) {
      layer = static_cast<int32_t>(i);
      break;
    }
  }
  if (layer < 0) {
    layer = static_cast<int32_t>(atlas.layers.size());
    atlas.layers.emplace_back();
  }
  // The entry must be stored before the copy, because CopyIntoAtlas looks its sources up in
  // atlas.layers.
  atlas.layers[static_cast<size_t>(layer)] = {texture, texture.get()};
  std::vector<int32_t> copies{layer};
  // Capacity goes 0, 8, 16, 32: the ninth live texture makes the size 9, above 8, so 16 layers are
  // allocated. Immutable storage cannot be resized, so the old texture is deleted with its
  // contents and every layer is copied again. Layer numbers survive this, but the GL name of the
  // atlas does not.
  if (atlas.layer_count < static_cast<int32_t>(atlas.layers.size())) {
    if (atlas.texture != 0) glDeleteTextures(1, &atlas.texture);
    atlas.layer_count = std::max(8, 2 * atlas.layer_count);
    glGenTextures(1, &atlas.texture);
    glBindTexture(GL_TEXTURE_2D_ARRAY, atlas.texture);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, DecalAtlas::kLevels, GL_RGBA16F, DecalAtlas::kSize, DecalAtlas::kSize,
                   atlas.layer_count);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    copies.clear();
    for (size_t i = 0; i < atlas.layers.size(); ++i) copies.push_back(static_cast<int32_t>(i));
  }
  CopyIntoAtlas(copies);
  return layer;
}

// Fills level 0 of the given layers with one compute dispatch each. It leaves the copy program in
// use and the last source bound on unit 0.
void Renderer::Core::CopyIntoAtlas(const std::vector<int32_t>& layers) {
  DecalAtlas& atlas = m_decalAtlas;
  Shader& copy = m_programs.tex_to_layer;
  copy.Use();
  copy.SetInt("uSize", DecalAtlas::kSize);
  // GL_TRUE binds the whole array, so the shader can choose the layer through uLayer without a new
  // binding each time.
  glBindImageTexture(0, atlas.texture, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA16F);
  for (int32_t layer : layers) {
    std::shared_ptr<const Texture> source = atlas.layers[static_cast<size_t>(layer)].texture.lock();
    // A source that has died is skipped. Its layer keeps undefined or old texels, but
    // DecalAtlasLayer no longer returns it until it is reused and refilled.
    if (!source) continue;
    copy.SetInt("uLayer", layer);
    BindTexture(*source, 0);
    // The division truncates, so kSize has to be a multiple of 8 for the groups to cover the whole
    // layer.
    glDispatchCompute(DecalAtlas::kSize / 8, DecalAtlas::kSize / 8, 1);
  }
  // One barrier after the loop is enough, because each dispatch writes a different layer. It makes
  // the writes visible to later sampling and image access.
  glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
  glBindImageTexture(0, 0, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA16F);
  // Only level 0 was written, so the smaller levels no longer match it until they are regenerated.
  atlas.mips_stale = true;
}

}  // namespace qs
