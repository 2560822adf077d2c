// The program set, the start-up objects, material-graph programs and the per-frame instance upload.
#include "render/RendererCore.h"

#include "render/ParticleState.h"

#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/RayScene.h"
#include "scene/Texture.h"

#include <algorithm>

namespace qs {
namespace {

// Builds the OpenGL objects the renderer needs before its first frame and feeds the model data to
// the GPU during frames. CompilePrograms reads the card's limits, clamps the settings to them,
// links the table of programs and then has MakeStartupObjects create textures, buffers and
// samplers; the clamping must come first because the cascade atlas is sized from the settings.
// Material graphs are linked later, when GraphProgramFor first meets their text. UploadInstances
// refills the buffers that MakeStartupObjects only named, and ReleaseStartupObjects deletes what
// was made.
constexpr const char* kAreaLights = "#define QS_AREA_LIGHTS 1\n";
constexpr const char* kExtras = "#define QS_EXTRAS 1\n";

// One program to link: where it lives in RendererPrograms, its shader sources and which defines go
// in front of them.
struct ProgramRow {
  // A pointer to member lets one loop fill the whole set. Null marks the program that m_clusters
  // compiles for itself.
  Shader RendererPrograms::*program;
  const char* vertex;  // null for a compute program
  const char* source;
  // Rows with kNone get no defines even in lean mode; the others take the lean line when it's on,
  // plus what their name adds.
  enum Defines { kNone, kLean, kLeanArea, kLeanExtras, kLeanAreaExtras } defines;
};

// The order matters: start-up stops at the first program that fails.
constexpr ProgramRow kPrograms[] = {
    {&RendererPrograms::lit, "pbr.vert", "pbr.frag", ProgramRow::kLean},
    {&RendererPrograms::lit_area, "pbr.vert", "pbr.frag", ProgramRow::kLeanArea},
    {&RendererPrograms::lit_extras, "pbr.vert", "pbr.frag", ProgramRow::kLeanExtras},
    {&RendererPrograms::lit_area_extras, "pbr.vert", "pbr.frag", ProgramRow::kLeanAreaExtras},
    {&RendererPrograms::shadow, "shadow.vert", "shadow.frag", ProgramRow::kNone},
    {&RendererPrograms::sky, "fullscreen.vert", "sky.frag", ProgramRow::kNone},
    {&RendererPrograms::tonemap, "fullscreen.vert", "tonemap.frag", ProgramRow::kNone},
    {&RendererPrograms::ssao, "fullscreen.vert", "ssao.frag", ProgramRow::kNone},
    {&RendererPrograms::blur, "fullscreen.vert", "blur.frag", ProgramRow::kNone},
    {&RendererPrograms::bloom_down, "fullscreen.vert", "bloom_down.frag", ProgramRow::kNone},
    {&RendererPrograms::bloom_up, "fullscreen.vert", "bloom_up.frag", ProgramRow::kNone},
    {&RendererPrograms::particle, "particle.vert", "particle.frag", ProgramRow::kNone},
    {&RendererPrograms::atmosphere, "fullscreen.vert", "atmosphere.frag", ProgramRow::kNone},
    {&RendererPrograms::particle_sim, nullptr, "particle_sim.comp", ProgramRow::kNone},
    {&RendererPrograms::particle_keys, nullptr, "particle_keys.comp", ProgramRow::kNone},
    {&RendererPrograms::particle_sort, nullptr, "particle_sort.comp", ProgramRow::kNone},
    {&RendererPrograms::fluid_sph, nullptr, "fluid_sph.comp", ProgramRow::kNone},
    {nullptr, nullptr, "cluster_build.comp", ProgramRow::kNone},  // the light clusters' own
    {&RendererPrograms::vg_cull, nullptr, "vg_cull.comp", ProgramRow::kNone},
    {&RendererPrograms::vrs, nullptr, "vrs.comp", ProgramRow::kNone},  // only with the shading-rate image
    {&RendererPrograms::taa, "fullscreen.vert", "taa.frag", ProgramRow::kLean},
    {&RendererPrograms::ssr, "fullscreen.vert", "ssr.frag", ProgramRow::kNone},
    {&RendererPrograms::ssr_composite, "fullscreen.vert", "ssr_composite.frag", ProgramRow::kNone},
    {&RendererPrograms::sss, "fullscreen.vert", "sss.frag", ProgramRow::kNone},
    {&RendererPrograms::ssr_blur, "fullscreen.vert", "ssr_blur.frag", ProgramRow::kNone},
    {&RendererPrograms::volumetric, "fullscreen.vert", "volumetric.frag", ProgramRow::kNone},
    {&RendererPrograms::volumetric_apply, "fullscreen.vert", "volumetric_apply.frag", ProgramRow::kNone},
    {&RendererPrograms::luminance, "fullscreen.vert", "luminance.frag", ProgramRow::kNone},
    {&RendererPrograms::adapt, "fullscreen.vert", "adapt.frag", ProgramRow::kNone},
    {&RendererPrograms::motion_blur, "fullscreen.vert", "motion_blur.frag", ProgramRow::kNone},
    {&RendererPrograms::focus, "fullscreen.vert", "focus.frag", ProgramRow::kNone},
    {&RendererPrograms::dof, "fullscreen.vert", "dof.frag", ProgramRow::kNone},
    {&RendererPrograms::dof_composite, "fullscreen.vert", "dof_composite.frag", ProgramRow::kNone},
    {&RendererPrograms::fluid_splat, "fluid_splat.vert", "fluid_splat.frag", ProgramRow::kNone},
    {&RendererPrograms::fluid_smooth, "fullscreen.vert", "fluid_smooth.frag", ProgramRow::kNone},
    {&RendererPrograms::fluid_surface, "fullscreen.vert", "fluid_surface.frag", ProgramRow::kNone},
};

// The lean text is empty in full mode, so kLeanArea then yields only the area-light define.
std::string DefineBlock(ProgramRow::Defines defines, const std::string& lean) {
  switch (defines) {
    case ProgramRow::kNone: return {};
    case ProgramRow::kLean: return lean;
    case ProgramRow::kLeanArea: return lean + kAreaLights;
    case ProgramRow::kLeanExtras: return lean + kExtras;
    case ProgramRow::kLeanAreaExtras: return lean + kAreaLights + kExtras;
  }
  // Reached only by a value outside the enum, but without it such a path would return nothing.
  return {};
}

// A depth atlas with comparison sampling in a framebuffer of its own (no colour buffers).
void MakeShadowAtlas(int32_t side, uint32_t& texture, uint32_t& framebuffer) {
  texture = MakeTexture2D(GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, {side, side}, GL_LINEAR);
  glBindTexture(GL_TEXTURE_2D, texture);
  // Comparison mode makes a shadow sampler return the test's result instead of the stored depth; a
  // reference no greater than that depth passes.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, texture, 0);
  // With no colour attachment, drawing and reading of colour are both turned off for this
  // framebuffer.
  glDrawBuffer(GL_NONE);
  glReadBuffer(GL_NONE);
  // An incomplete framebuffer is only logged; start-up goes on.
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) Log("error", "Framebuffer incomplete");
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Makes a single-texel texture holding the given value, with a framebuffer to draw into it. The
// framebuffer is left bound, so the caller unbinds it.
void MakeOneTexel(uint32_t internalFormat, uint32_t format, const float* value, uint32_t& texture,
                  uint32_t& framebuffer) {
  texture = MakeTexture2D(internalFormat, format, GL_FLOAT, {1, 1}, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D, texture);
  // Specifies the level again, this time with its starting value. That needs mutable storage: the
  // call fails on a texture made with glTexStorage2D.
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), 1, 1, 0, format, GL_FLOAT, value);
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
}

}  // namespace

// The cascade atlas is twice the resolution on each side, so the limit is half the largest
// texture: with 16384, a request for 10000 becomes 8192. Requests below 1 become 1, and a reported
// size of 1 or less sets no upper limit.
int Renderer::Core::LimitShadowResolution(int requested, int maxTextureSize) {
  int limited = std::max(requested, 1);
  if (maxTextureSize > 1 && limited > maxTextureSize / 2) {
    limited = maxTextureSize / 2;
    Log("warn ", "Shadow resolution %d is more than this graphics card holds; using %d", requested, limited);
  }
  return limited;
}

// Raises the request to at least 1 and lowers it to the card's maximum: 16 on a card with 8 gives
// 8. A maximum of 0 counts as unknown and sets no upper limit.
int Renderer::Core::LimitSamples(int requested, int maxSamples) {
  int limited = std::max(requested, 1);
  if (maxSamples > 0 && limited > maxSamples) {
    limited = maxSamples;
    Log("warn ", "MSAA with %d samples is more than this graphics card offers; using %d", requested, limited);
  }
  return limited;
}

// Overwrites the settings themselves, so later readers see the values in use. Both limits must
// have been queried first.
void Renderer::Core::ClampToLimits() {
  m_settings.shadow_resolution = LimitShadowResolution(m_settings.shadow_resolution, m_maxTextureSize);
  m_settings.msaa_samples = LimitSamples(m_settings.msaa_samples, m_maxSamples);
}

// Hands the shader table to the parts that compile their own programs, reads the limits, then
// links the rows in order. The first failure shuts everything down and returns false.
bool Renderer::Core::CompilePrograms(ShaderLibrary table) {
  m_table = table;
  m_pathTracer.table = table;
  m_ddgi.table = table;
  m_rayScene->gl_table = table;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &m_maxTextureSize);
  Texture::max_size = m_maxTextureSize;
  glGetIntegerv(GL_MAX_SAMPLES, &m_maxSamples);
  GLint groupsX = 0;
  GLint64 storageBytes = 0;
  // Index 0 asks for the limit along x only.
  glGetIntegeri_v(GL_MAX_COMPUTE_WORK_GROUP_COUNT, 0, &groupsX);
  glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &storageBytes);
  // The queried values are signed, so negative ones are raised to 0 before they turn into large
  // unsigned numbers.
  Particles().budget.SetLimits(static_cast<uint64_t>(std::max(groupsX, 0)),
                               static_cast<uint64_t>(std::max<GLint64>(storageBytes, 0)));
  ClampToLimits();
  const std::string lean = Lean() ? "#define QS_LEAN 1\n" : "";
  int linked = 0;
  for (const ProgramRow& row : kPrograms) {
    // Skipped rows don't add to the linked count, so the logged total is one lower without the
    // extension.
    if (row.program == &RendererPrograms::vrs && !glHasVariableRateShading) continue;
    bool ok = false;
    if (row.program == nullptr) {
      ok = m_clusters.Compile(table);
    } else if (row.vertex == nullptr) {
      ok = (m_programs.*row.program).LinkCompute(row.source, table);
    } else {
      ok = (m_programs.*row.program).Link(row.vertex, row.source, DefineBlock(row.defines, lean), table);
    }
    if (!ok) {
      // The start ends here and the window goes without a Shutdown: nothing may be left for the
      // destructor to delete once the context is gone.
      Shutdown();
      return false;
    }
    ++linked;
  }
  if (!MakeStartupObjects()) {
    Shutdown();
    return false;
  }
  Log("info ", "OpenGL renderer: %d programs linked (%s shading)", linked, Lean() ? "lean" : "full");
  return true;
}

// Creates the objects in a fixed order with the context current, and relies on the limits and
// clamped settings from CompilePrograms.
bool Renderer::Core::MakeStartupObjects() {
  StartupObjects& s = m_startup;
  // 1-3: exposure adaptation and focus
  glGenTextures(1, &s.luminance_texture);
  glBindTexture(GL_TEXTURE_2D, s.luminance_texture);
  // Seven levels take 64 down to 1: 64, 32, 16, 8, 4, 2, 1. PostProcess draws level 0 and
  // generates the rest.
  glTexStorage2D(GL_TEXTURE_2D, 7, GL_R16F, 64, 64);
  // Nearest filtering in both senses returns one texel of one level, with no blend between levels.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glGenFramebuffers(1, &s.luminance_framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, s.luminance_framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.luminance_texture, 0);
  const float exposure[2] = {1.0f, 0.0f};
  const float focus = 10.0f;
  // Exposure comes as a pair because a frame reads one texel and writes the other; both start at
  // the same value, so either may be read first.
  for (int i = 0; i < 2; ++i) MakeOneTexel(GL_RG32F, GL_RG, exposure, s.exposure_textures[i], s.exposure_framebuffers[i]);
  for (int i = 0; i < 2; ++i) MakeOneTexel(GL_R32F, GL_RED, &focus, s.focus_textures[i], s.focus_framebuffers[i]);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);

  // 4-5: the quad and the unit quad mesh
  const float quad[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
  glGenVertexArrays(1, &s.quad_vertex_array);
  glGenBuffers(1, &s.quad_vertex_buffer);
  glBindVertexArray(s.quad_vertex_array);
  glBindBuffer(GL_ARRAY_BUFFER, s.quad_vertex_buffer);
  glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  // The stride of 8 bytes is one corner: two floats.
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  std::vector<Vertex> corners(4);
  const glm::vec3 positions[4] = {{-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0}, {0.5f, 0.5f, 0}, {-0.5f, 0.5f, 0}};
  // The v coordinate runs downwards, so the bottom corners have v = 1 and the top ones v = 0.
  const glm::vec2 uvs[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
  for (int i = 0; i < 4; ++i) {
    corners[i].position = positions[i];
    corners[i].uv = uvs[i];
    corners[i].normal = {0, 0, 1};
    corners[i].tangent = {1, 0, 0, 1};
  }
  // Both triangles wind anticlockwise seen from +z, the side the normals point to.
  s.unit_quad = std::make_shared<Mesh>(std::move(corners), std::vector<uint32_t>{0, 1, 2, 0, 2, 3});

  // 6-8: samplers and buffers
  glGenSamplers(2, s.samplers.data());
  glSamplerParameteri(s.samplers[0], GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glSamplerParameteri(s.samplers[0], GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Anisotropy is set on the first sampler only; the second one reads single texels.
  glSamplerParameteri(s.samplers[0], GL_TEXTURE_MAX_ANISOTROPY, static_cast<int>(m_textureAnisotropy));
  glSamplerParameteri(s.samplers[1], GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glSamplerParameteri(s.samplers[1], GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  for (uint32_t sampler : s.samplers) {
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  glGenBuffers(4, s.particle_buffers.data());
  glGenBuffers(1, &s.scratch_buffer);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, s.scratch_buffer);
  // Reserves 64 KiB without filling it, so the contents are undefined until something writes them.
  glBufferData(GL_SHADER_STORAGE_BUFFER, 65536, nullptr, GL_DYNAMIC_DRAW);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  glGenSamplers(1, &s.depth_sampler);
  // A bound sampler overrides the texture's own settings, so with this one a comparison atlas can
  // be read as plain depth.
  glSamplerParameteri(s.depth_sampler, GL_TEXTURE_COMPARE_MODE, GL_NONE);
  glSamplerParameteri(s.depth_sampler, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glSamplerParameteri(s.depth_sampler, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glSamplerParameteri(s.depth_sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(s.depth_sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);

  // 9: the shading-rate image's texel size (the frame needs 16)
  if (glHasVariableRateShading) {
    GLint width = 0, height = 0;
    glGetIntegerv(GL_SHADING_RATE_IMAGE_TEXEL_WIDTH_NV, &width);
    glGetIntegerv(GL_SHADING_RATE_IMAGE_TEXEL_HEIGHT_NV, &height);
    // A texel that isn't square is stored as 0, which can't pass for the size the frame needs.
    s.shading_rate_texel = width == height ? width : 0;
  }

  // 10-11: fallback textures and the full-screen triangle's empty vertex array
  s.white_srgb = Texture::FromColor(1, 1, 1, 1, true);
  s.white = Texture::FromColor(1, 1, 1, 1, false);
  s.flat_normal = Texture::FromColor(0.5f, 0.5f, 1, 1, false);
  s.black = Texture::FromColor(0, 0, 0, 1, false);
  glGenVertexArrays(1, &s.empty_vertex_array);

  // 12-14: shadow atlases, timers and the per-frame buffers
  m_cachedShadowResolution = m_settings.shadow_resolution;
  // The side is twice the setting: a shadow resolution of 2048 makes a 4096 by 4096 atlas.
  MakeShadowAtlas(2 * m_settings.shadow_resolution, s.cascade_atlas, s.cascade_framebuffer);
  MakeShadowAtlas(4096, s.local_atlas, s.local_framebuffer);
  glGenQueries(3, s.shadow_queries.data());
  // Only names are made here. UploadInstances gives the model, previous-model, instance and
  // indirect buffers their storage.
  for (uint32_t* name : {&s.shadow_face_buffer, &s.sprite_buffer, &s.bone_buffer, &s.model_buffer,
                         &s.previous_model_buffer, &s.instance_buffer, &s.indirect_buffer})
    glGenBuffers(1, name);
  return true;
}

// Needs the context current while any object exists. Every name is set to 0 once deleted, so a
// second call finds nothing to delete.
void Renderer::Core::ReleaseStartupObjects() {
  StartupObjects& s = m_startup;
  auto textures = [](std::initializer_list<uint32_t*> names) {
    for (uint32_t* n : names) {
      if (*n != 0) glDeleteTextures(1, n);
      *n = 0;
    }
  };
  auto framebuffers = [](std::initializer_list<uint32_t*> names) {
    for (uint32_t* n : names) {
      if (*n != 0) glDeleteFramebuffers(1, n);
      *n = 0;
    }
  };
  auto buffers = [](std::initializer_list<uint32_t*> names) {
    for (uint32_t* n : names) {
      if (*n != 0) glDeleteBuffers(1, n);
      *n = 0;
    }
  };
  textures({&s.luminance_texture, &s.exposure_textures[0], &s.exposure_textures[1], &s.focus_textures[0],
            &s.focus_textures[1], &s.cascade_atlas, &s.local_atlas});
  framebuffers({&s.luminance_framebuffer, &s.exposure_framebuffers[0], &s.exposure_framebuffers[1],
                &s.focus_framebuffers[0], &s.focus_framebuffers[1], &s.cascade_framebuffer, &s.local_framebuffer});
  buffers({&s.quad_vertex_buffer, &s.particle_buffers[0], &s.particle_buffers[1], &s.particle_buffers[2],
           &s.particle_buffers[3], &s.scratch_buffer, &s.shadow_face_buffer, &s.sprite_buffer, &s.bone_buffer,
           &s.model_buffer, &s.previous_model_buffer, &s.instance_buffer, &s.indirect_buffer});
  for (uint32_t* n : {&s.quad_vertex_array, &s.empty_vertex_array}) {
    if (*n != 0) glDeleteVertexArrays(1, n);
    *n = 0;
  }
  for (uint32_t* n : {&s.samplers[0], &s.samplers[1], &s.depth_sampler}) {
    if (*n != 0) glDeleteSamplers(1, n);
    *n = 0;
  }
  // The three queries are generated in one call, so the first name answers for all of them.
  if (s.shadow_queries[0] != 0) glDeleteQueries(3, s.shadow_queries.data());
  s.shadow_queries = {};
  // Gives up the renderer's hold on the mesh and fallback textures, which PostProcess and
  // UploadInstances check for before use.
  s.unit_quad.reset();
  s.white_srgb.reset();
  s.white.reset();
  s.flat_normal.reset();
  s.black.reset();
}

// Returns an index into m_graphPrograms, or -1 when the material has no graph, extras are off or
// its shaders failed. The first use of a graph text links a program on the spot; later uses find
// it by comparing the text.
int Renderer::Core::GraphProgramFor(const Material& material) {
  if (material.graph.empty() || !m_settings.material_extras) return -1;
  for (size_t i = 0; i < m_graphPrograms.size(); ++i) {
    // A failed record stays in the list too, so a broken graph is built and warned about once, not
    // at every call.
    if (m_graphPrograms[i]->text == material.graph) return m_graphPrograms[i]->failed ? -1 : static_cast<int>(i);
  }
  auto record = std::make_unique<GraphProgram>();
  record->text = material.graph;
  // Unlike the rows in the table, a graph gets one variant, with area lights and extras both on.
  std::string defines = (Lean() ? std::string("#define QS_LEAN 1\n") : std::string()) + kAreaLights + kExtras +
                        "#define QS_GRAPH 1\n#define QS_GRAPH_FUNCTION " + material.graph + "\n";
  if (!record->program.Link("pbr.vert", "pbr.frag", defines, m_table)) {
    Log("warn ", "A material graph's shaders failed to build: it's drawn without it");
    record->failed = true;
  }
  m_graphPrograms.push_back(std::move(record));
  // A new record goes at the end, so indices handed out earlier still point to the same programs.
  return m_graphPrograms.back()->failed ? -1 : static_cast<int>(m_graphPrograms.size() - 1);
}

// Sends the current and previous matrices, instance slots and draw commands to the GPU. Matrices
// that mostly stayed put are patched in place; otherwise both matrix buffers are filled afresh.
void Renderer::Core::UploadInstances() {
  const StartupObjects& s = m_startup;
  constexpr size_t kMatrix = sizeof(glm::mat4);
  const size_t count = m_modelMatrices.size();
  // Keeps the two lists the same length; slots new to the previous list start as identity.
  m_previousModelMatrices.resize(count, glm::mat4(1.0f));
  // Patching is allowed only when the count matches the last upload, because the buffers hold
  // exactly that many matrices.
  if (m_itemsUnchanged && count == m_uploadedModelCount && count > 0) {
    // The dirty range is cut to the list: with 100 matrices, 40 to 140 becomes 40 to 100, so 60
    // matrices, or 3840 bytes, go to offset 2560. An empty range uploads nothing.
    uint64_t first = std::min<uint64_t>(m_dirtyFirst, count);
    uint64_t end = std::min<uint64_t>(m_dirtyEnd, count);
    if (first < end) {
      auto offset = static_cast<GLintptr>(first * kMatrix);
      auto bytes = static_cast<GLsizeiptr>((end - first) * kMatrix);
      glBindBuffer(GL_SHADER_STORAGE_BUFFER, s.model_buffer);
      glBufferSubData(GL_SHADER_STORAGE_BUFFER, offset, bytes, &m_modelMatrices[first]);
      glBindBuffer(GL_SHADER_STORAGE_BUFFER, s.previous_model_buffer);
      glBufferSubData(GL_SHADER_STORAGE_BUFFER, offset, bytes, &m_previousModelMatrices[first]);
    }
  } else {
    const glm::mat4 identity(1.0f);
    auto whole = [&](uint32_t buffer, const std::vector<glm::mat4>& list) {
      glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
      // At least one matrix is allocated, and an empty list sends the identity, so the shaders'
      // bindings never point to a buffer without storage.
      glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(std::max<size_t>(count, 1) * kMatrix),
                   count ? static_cast<const void*>(list.data()) : static_cast<const void*>(&identity), GL_DYNAMIC_DRAW);
    };
    whole(s.model_buffer, m_modelMatrices);
    whole(s.previous_model_buffer, m_previousModelMatrices);
  }
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  // Bindings 5 and 9 must match the shaders' storage blocks, and they are set again on both paths.
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 5, s.model_buffer);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 9, s.previous_model_buffer);
  // The next call compares its count with this one to decide whether it may patch.
  m_uploadedModelCount = count;

  const uint32_t noSlot = 0;
  glBindBuffer(GL_ARRAY_BUFFER, s.instance_buffer);
  // Each slot takes 4 bytes. An empty list still uploads a single 0, so the attribute buffer has
  // storage.
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(std::max<size_t>(m_instanceSlots.size(), 1) * 4),
               m_instanceSlots.empty() ? static_cast<const void*>(&noSlot) : m_instanceSlots.data(), GL_STREAM_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  // The unit quad takes its per-instance slot from this same buffer.
  if (s.unit_quad) s.unit_quad->SetInstanceIdBuffer(s.instance_buffer);

  const IndirectCommand noCommand{};
  // This binding is left in place on return, unlike the array buffer's, and an empty list uploads
  // one default command as a placeholder.
  glBindBuffer(GL_DRAW_INDIRECT_BUFFER, s.indirect_buffer);
  glBufferData(GL_DRAW_INDIRECT_BUFFER,
               static_cast<GLsizeiptr>(std::max<size_t>(m_indirectCommands.size(), 1) * sizeof(IndirectCommand)),
               m_indirectCommands.empty() ? static_cast<const void*>(&noCommand) : m_indirectCommands.data(),
               GL_STREAM_DRAW);
}

}  // namespace qs
