// The GPU fluid (fluid_sph.comp over one record a fluid and sub-step) and its screen-space surface:
// spheres splatted into small targets, a bilateral smoothing, and the composite over a scene copy.
#include "render/RendererCore.h"

#include "app/core/Camera.h"
#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "render/ParticleState.h"
#include "render/RenderComponents.h"
#include "scene/Scene.h"

#include <algorithm>

#include <glm/matrix.hpp>

namespace qs {
namespace {

// Steps the fluids on the GPU and draws them as surfaces. SimulateFluids uploads the frame's
// records, binds the buffers and runs a fixed sequence of compute passes for each dispatch.
// DrawFluidSurfaces takes each surface emitter through splatting, smoothing, a copy of the scene
// and a composite. Both work on the shared particle state, whose buffers grow on demand, while the
// screen targets are rebuilt when the render size changes.
uint32_t Groups(uint32_t n) { return (n + 63) / 64; }

// Grows a storage buffer to at least `need` bytes (re-specified with `grown` bytes); never shrinks.
void GrowBuffer(uint32_t& buffer, uint64_t& bytes, uint64_t need, uint64_t grown) {
  // Growing specifies the storage afresh without data, so the old contents are not carried over.
  if (buffer != 0 && bytes >= need) return;
  if (buffer == 0) glGenBuffers(1, &buffer);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(grown), nullptr, GL_DYNAMIC_COPY);
  bytes = grown;
}

// Tests whichever framebuffer is bound at the moment, so the attachments must be in place before
// the call.
bool Complete(const char* message) {
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) return true;
  Log("error", "%s", message);
  return false;
}

}  // namespace

void Renderer::Core::SimulateFluids(Scene& scene, const std::vector<FluidJob>& jobs) {
  ParticleGpuState& ps = *m_particles;
  FluidFrame frame = BuildFluidFrame(jobs, scene.settings.gravity);
  const uint64_t bytes = frame.records.size() * sizeof(GpuFluid);
  const int slot = m_fluidRing.Acquire(bytes);
  uint32_t records = 0;
  if (slot >= 0) {
    // Kept per ring slot, because the results come back in a later frame and must be matched to
    // the fluids and colliders of this one.
    ps.fluid_entities[static_cast<size_t>(slot)] = frame.fluids;
    ps.fluid_colliders[static_cast<size_t>(slot)] = frame.colliders;
    records = m_fluidRing.source.buffer;
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, records);
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(bytes), frame.records.data());
  } else {
    // Every slot is still in flight: the records go to our own buffer and nothing is read back.
    if (ps.fluid_records == 0) glGenBuffers(1, &ps.fluid_records);
    records = ps.fluid_records;
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, records);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(bytes), frame.records.data(), GL_STREAM_DRAW);
  }
  // At least one element, so a frame without any state still leaves a real buffer to bind.
  const uint64_t vec4s = std::max<uint64_t>(1, frame.state_vec4s);
  // A vec4 takes 16 bytes, and reserving 24 leaves half as much again to spare: 10000 need 160000
  // bytes and get 240000. Small fluids start at 65536.
  GrowBuffer(ps.fluid_state, ps.fluid_state_bytes, 16 * vec4s, std::max<uint64_t>(65536, 24 * vec4s));
  const uint64_t words = std::max<uint64_t>(1, frame.grid_words);
  GrowBuffer(ps.fluid_grid, ps.fluid_grid_bytes, 4 * words, std::max<uint64_t>(65536, 6 * words));
  // One zero entry keeps the buffer from being empty when there are no shapes.
  if (frame.shapes.empty()) frame.shapes.emplace_back(0.0f);
  if (ps.fluid_shapes == 0) glGenBuffers(1, &ps.fluid_shapes);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, ps.fluid_shapes);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(frame.shapes.size() * sizeof(glm::vec4)),
               frame.shapes.data(), GL_STREAM_DRAW);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 8, ps.fluid_state);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 9, records);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 10, ps.fluid_grid);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 16, ps.fluid_shapes);
  // Makes earlier shader writes to these buffers visible before the passes below read them.
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);

  Shader& sph = m_programs.fluid_sph;
  sph.Use();
  // Each pass reads what the one before wrote, so the barrier follows every dispatch; without it
  // the order of the writes would not be guaranteed.
  auto pass = [&](int number, uint32_t groups, int stats) {
    sph.SetInt("uPass", number);
    sph.SetInt("uStats", stats);
    glDispatchCompute(groups, 1, 1);
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
  };
  for (const FluidDispatch& d : frame.dispatches) {
    sph.SetInt("uFluid", static_cast<int32_t>(d.record));
    pass(0, Groups(d.slots), 0);
    // Covers table + 1 entries, one more than the table itself: 4096 gives 65 groups, where
    // Groups(4096) gives 64.
    pass(1, (d.table + 64) / 64, 0);
    pass(2, Groups(d.slots), 0);
    // A single group, with uStats carrying the table size in units of 1024 instead of a flag: 4096
    // is sent as 4.
    pass(3, 1, static_cast<int>(d.table / 1024));
    pass(4, Groups(d.slots), 0);
    // Passes 5 to 7 form one solver round and must stay in this order; more iterations repeat all
    // three.
    for (int i = 0; i < d.iterations; ++i) {
      pass(5, Groups(d.slots), 0);
      pass(6, Groups(d.slots), 0);
      pass(7, Groups(d.slots), 0);
    }
    // Statistics are asked for only on a dispatch marked last, and only when a ring slot exists to
    // read them back.
    pass(8, Groups(d.slots), slot >= 0 && d.last ? 1 : 0);
  }
  // Has to follow the dispatches, since the records are final only after the last pass.
  if (slot >= 0) m_fluidRing.Submit(slot);
  // The passes above replaced the current program; this leaves particle_sim in use for the
  // particle work.
  m_programs.particle_sim.Use();
}

void Renderer::Core::DrawFluidSurfaces(const Camera& camera, const glm::mat4& view, const glm::mat4& projection,
                                 const glm::mat4& unjittered, const glm::mat4& previous, bool hasSun,
                                 const glm::vec3& sunDir, const glm::vec3& sunColor) {
  ParticleGpuState& ps = *m_particles;
  if (!ps.surfaces_on) return;
  std::vector<const ParticleDrawEntry*> entries;
  for (const ParticleDrawEntry& d : ps.plan.draws) {
    const ParticleEmitter& e = *d.emitter;
    // The entries are pointers into the plan's draws, so the plan must not change before the loop
    // below is done.
    if (e.fluid && e.surface && e.burst_source.empty() && d.count != 0) entries.push_back(&d);
  }
  if (entries.empty()) return;

  const glm::ivec2 size = m_targets.render_size;
  FluidTargets& f = m_fluidTargets;
  if (f.size != size) {
    ReleaseFluidTargets();
    f.splat_depth = MakeTexture2D(GL_R32F, GL_RED, GL_FLOAT, size, GL_NEAREST);
    f.splat_thickness = MakeTexture2D(GL_R16F, GL_RED, GL_FLOAT, size, GL_NEAREST);
    f.splat_motion = MakeTexture2D(GL_RGBA16F, GL_RGBA, GL_FLOAT, size, GL_NEAREST);
    glGenFramebuffers(1, &f.splat_framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, f.splat_framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, f.splat_depth, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, f.splat_thickness, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT2, GL_TEXTURE_2D, f.splat_motion, 0);
    // Attaching the scene's own depth lets the depth test reject spheres hidden behind solid
    // geometry.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, m_targets.scene_depth, 0);
    Complete("Fluid framebuffer incomplete");
    f.smooth_a = MakeColourTarget(GL_RG32F, size, GL_NEAREST);
    f.smooth_b = MakeColourTarget(GL_RG32F, size, GL_NEAREST);
    f.size = size;
  }

  const glm::mat4 cameraToWorld = glm::inverse(view);
  // Pixels that one metre covers at a distance of one metre: a 90 degree view has projection[1][1]
  // = 1, so 1080 rows give 540.
  const float pixelsAt1m = projection[1][1] * 0.5f * static_cast<float>(size.y);
  const uint32_t sceneFramebuffer = m_targets.scene_framebuffer;
  const uint32_t skyImage = m_sky.texture != 0 ? m_sky.texture : m_skyEnvironment;
  const glm::vec3 ambient = 0.282095f * ps.sh[0];
  glViewport(0, 0, size.x, size.y);
  glDisable(GL_CULL_FACE);
  for (const ParticleDrawEntry* entry : entries) {
    const ParticleEmitter& e = *entry->emitter;
    // The floor keeps the spheres and the smoothing radius above zero when the spacing is 0.
    const float radius = std::max(0.005f, e.fluid_spacing);

    // 1: splat
    glBindFramebuffer(GL_FRAMEBUFFER, f.splat_framebuffer);
    const GLenum three[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};
    glDrawBuffers(3, three);
    // Depth starts far away because it is blended by minimum; thickness and motion start at zero
    // because they are summed.
    const float far[4] = {1e6f, 1e6f, 1e6f, 1e6f};
    const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    glClearBufferfv(GL_COLOR, 0, far);
    glClearBufferfv(GL_COLOR, 1, zero);
    glClearBufferfv(GL_COLOR, 2, zero);
    glEnable(GL_DEPTH_TEST);
    // Tested but not written: the scene hides spheres, yet the spheres do not hide one another, so
    // each adds its thickness.
    glDepthMask(GL_FALSE);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE);
    // Two spheres on a pixel at depths 4.0 and 3.5 with thickness 0.1 and 0.2 leave depth 3.5 and
    // thickness 0.3.
    glBlendEquationi(0, GL_MIN);
    glBlendEquationi(1, GL_FUNC_ADD);
    glBlendEquationi(2, GL_FUNC_ADD);
    Shader& splat = m_programs.fluid_splat;
    splat.Use();
    splat.SetMat4("uView", view);
    splat.SetMat4("uProj", projection);
    splat.SetInt("uFirst", static_cast<int32_t>(entry->first));
    splat.SetInt("uSorted", entry->sorted ? 1 : 0);
    splat.SetFloat("uRadius", radius);
    splat.SetMat4("uCurViewProj", unjittered);
    splat.SetMat4("uPrevViewProj", previous);
    splat.SetFloat("uStepped", e.fluid_stepped);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 12, m_startup.particle_buffers[0]);
    // Without order pairs the scratch buffer fills the binding, so the shader's slot is never left
    // to whatever was bound earlier.
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 15,
                     ps.order_pairs > 0 ? m_startup.particle_buffers[3] : m_startup.scratch_buffer);
    glBindVertexArray(m_startup.quad_vertex_array);
    glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, static_cast<GLsizei>(entry->count));
    // Sets the equation for every draw buffer again; the minimum on buffer 0 would otherwise spoil
    // the blending that follows.
    glBlendEquation(GL_FUNC_ADD);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);

    // 2: smooth across, down, across, down
    Shader& smooth = m_programs.fluid_smooth;
    smooth.Use();
    smooth.SetFloat("uWorldRadius", 3.0f * radius);
    smooth.SetFloat("uPixelsAt1m", pixelsAt1m);
    smooth.SetInt("uOrtho", camera.ortho ? 1 : 0);
    glBindVertexArray(m_startup.empty_vertex_array);
    // One smoothing pass: its target, its inputs and its direction. thicknessG is 1 when thickness
    // sits in the green channel beside depth, and 0 for the first pass, which reads the separate
    // splat texture.
    struct Step {
      const ColourTarget* into;
      uint32_t depth, thickness;
      int thicknessG;
      glm::vec2 step;
    };
    const glm::vec2 across(1.0f / static_cast<float>(size.x), 0.0f), down(0.0f, 1.0f / static_cast<float>(size.y));
    // The targets alternate so that no pass samples the texture it writes. The last one lands in
    // smooth_b, which the composite reads; an odd number of passes would end in smooth_a.
    const Step steps[4] = {{&f.smooth_a, f.splat_depth, f.splat_thickness, 0, across},
                           {&f.smooth_b, f.smooth_a.texture, f.smooth_a.texture, 1, down},
                           {&f.smooth_a, f.smooth_b.texture, f.smooth_b.texture, 1, across},
                           {&f.smooth_b, f.smooth_a.texture, f.smooth_a.texture, 1, down}};
    for (const Step& s : steps) {
      glBindFramebuffer(GL_FRAMEBUFFER, s.into->framebuffer);
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, s.depth);
      glActiveTexture(GL_TEXTURE0 + 1);
      glBindTexture(GL_TEXTURE_2D, s.thickness);
      smooth.SetInt("uThicknessG", s.thicknessG);
      smooth.SetVec2("uStep", s.step);
      // Three vertices without attributes; the empty vertex array is bound because core GL needs
      // one for a draw.
      glDrawArrays(GL_TRIANGLES, 0, 3);
    }

    // 3: the scene behind
    glBindFramebuffer(GL_READ_FRAMEBUFFER, sceneFramebuffer);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_targets.refraction.framebuffer);
    glBlitFramebuffer(0, 0, size.x, size.y, 0, 0, size.x, size.y, GL_COLOR_BUFFER_BIT, GL_NEAREST);

    // 4: composite, writing depth and the motion's zw
    glBindFramebuffer(GL_FRAMEBUFFER, sceneFramebuffer);
    const GLenum two[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT3};
    glDrawBuffers(2, two);
    // The index is the draw buffer's, not the attachment's: buffer 1 is attachment 3 here. The
    // mask keeps its x and y as the scene left them.
    glColorMaski(1, GL_FALSE, GL_FALSE, GL_TRUE, GL_TRUE);
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    glEnable(GL_BLEND);
    // Motion has to replace the old value; blending it by the surface's alpha would mix two
    // movements.
    glDisablei(GL_BLEND, 1);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    Shader& surface = m_programs.fluid_surface;
    surface.Use();
    const FluidSurfaceParams params = MakeFluidSurfaceParams(e, projection, cameraToWorld, camera.ortho, false,
                                                             ambient, m_ambientStrength, hasSun, sunDir, sunColor);
    surface.SetVec4("uProjTerms", params.uProjTerms);
    surface.SetVec4("uRight", params.uRight);
    surface.SetVec4("uUp", params.uUp);
    surface.SetVec4("uBack", params.uBack);
    surface.SetVec4("uColor", params.uColor);
    surface.SetVec4("uAmbient", params.uAmbient);
    surface.SetVec4("uSunDir", params.uSunDir);
    surface.SetVec4("uSunColor", params.uSunColor);
    // The array position is the texture unit, so the order must match the samplers of the surface
    // shader.
    const uint32_t units[4] = {f.smooth_b.texture, m_targets.refraction.texture, skyImage, f.splat_motion};
    for (uint32_t k = 0; k < 4; ++k) {
      glActiveTexture(GL_TEXTURE0 + k);
      glBindTexture(GL_TEXTURE_2D, units[k]);
    }
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glDisable(GL_BLEND);
    // The mask stays with draw buffer 1 after this pass, so later drawing to a second target would
    // lose x and y without this.
    glColorMaski(1, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    const GLenum one = GL_COLOR_ATTACHMENT0;
    glDrawBuffers(1, &one);
    glDisable(GL_DEPTH_TEST);

    // 5
    m_stats.draws += 6;
    ++m_stats.fluid_surfaces;
  }
  glBindVertexArray(0);
  glDepthMask(GL_TRUE);
  glEnable(GL_DEPTH_TEST);  // the main pass's state
  glActiveTexture(GL_TEXTURE0);
}

}  // namespace qs
