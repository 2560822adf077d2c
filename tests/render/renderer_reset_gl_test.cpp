// The OpenGL renderer's per-level reset and shut-down: after NewLevel the next frame starts over like
// a first frame; Shutdown deletes every object, programs included, so destroying the renderer later
// (when the window and its context may be gone) makes no OpenGL call.
#include "render/lit_frame_fixture.h"
#include "render/test_shader_table.h"
#include "support/PlayerRunner.h"

#include "scene/WorldSettings.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace qs::test {
namespace {

// Counts the calls of the deleting entry points while installed; the real ones come back after.
struct DeletionSpy {
  static inline int calls = 0;
  DeletionSpy() {
    calls = 0;
    program = glDeleteProgram;
    textures = glDeleteTextures;
    buffers = glDeleteBuffers;
    framebuffers = glDeleteFramebuffers;
    arrays = glDeleteVertexArrays;
    samplers = glDeleteSamplers;
    queries = glDeleteQueries;
    sync = glDeleteSync;
    unmap = glUnmapBuffer;
    glDeleteProgram = [](GLuint) { ++calls; };
    glDeleteTextures = [](GLsizei, const GLuint*) { ++calls; };
    glDeleteBuffers = [](GLsizei, const GLuint*) { ++calls; };
    glDeleteFramebuffers = [](GLsizei, const GLuint*) { ++calls; };
    glDeleteVertexArrays = [](GLsizei, const GLuint*) { ++calls; };
    glDeleteSamplers = [](GLsizei, const GLuint*) { ++calls; };
    glDeleteQueries = [](GLsizei, const GLuint*) { ++calls; };
    glDeleteSync = [](GLsync) { ++calls; };
    glUnmapBuffer = [](GLenum) -> GLboolean {
      ++calls;
      return GL_TRUE;
    };
  }
  ~DeletionSpy() {
    glDeleteProgram = program;
    glDeleteTextures = textures;
    glDeleteBuffers = buffers;
    glDeleteFramebuffers = framebuffers;
    glDeleteVertexArrays = arrays;
    glDeleteSamplers = samplers;
    glDeleteQueries = queries;
    glDeleteSync = sync;
    glUnmapBuffer = unmap;
  }
  PFNGLDELETEPROGRAMPROC program;
  PFNGLDELETETEXTURESPROC textures;
  PFNGLDELETEBUFFERSPROC buffers;
  PFNGLDELETEFRAMEBUFFERSPROC framebuffers;
  PFNGLDELETEVERTEXARRAYSPROC arrays;
  PFNGLDELETESAMPLERSPROC samplers;
  PFNGLDELETEQUERIESPROC queries;
  PFNGLDELETESYNCPROC sync;
  PFNGLUNMAPBUFFERPROC unmap;
};

std::vector<uint32_t> ProgramNames(RendererPrograms& p) {
  std::vector<uint32_t> names;
  for (Shader* s : {&p.lit, &p.shadow, &p.sky, &p.tonemap, &p.ssao, &p.taa, &p.vg_cull, &p.adapt, &p.dof})
    if (s->program != 0) names.push_back(s->program);
  return names;
}

class RendererResetTest : public LitFrameTest {};

TEST_F(RendererResetTest, AfterANewLevelTheNextFrameIsAFirstFrame) {
  // a strip of the wrong shape: every load warns, so the warnings count the loads
  const TempDir dir;
  const std::string strip = (dir / "reset_strip.ppm").string();
  {
    std::ofstream out(strip, std::ios::binary);
    out << "P6\n300 20\n255\n" << std::string(300 * 20 * 3, '\x40');
  }
  scene.settings.grade_lut = strip;
  scene.settings.auto_exposure = true;
  AddBox({0, -0.5f, 0}, {5, 0.5f, 5});
  AddBox({0, 1, 0}, {0.5f, 1, 0.5f});
  const Entity lamp = AddLight(1, {2, 3, 1}, {0, -1, 0}, 200.0f);
  (void)lamp;
  renderer.Settings().aa = kAaTaa;
  auto loads = [&] { return log->Count("Colour grading LUT " + strip + " must be a 400x20 strip"); };

  uint32_t firstRedraws = Frame().shadow_redraws;
  ASSERT_EQ(firstRedraws, 6u);
  for (int f = 0; f < 35; ++f) Frame();
  ASSERT_EQ(Frame().shadow_redraws, 0u) << "still casters keep their faces";
  ASSERT_TRUE(renderer.m_historyValid);
  ASSERT_EQ(loads(), 1) << "a strip is read once while its path stays";
  const glm::vec4 settled = Texels(renderer.m_startup.exposure_textures[renderer.m_exposureIndex], {1, 1})[0];

  // much brighter lamp: a running exposure adapts to it slowly, a new level takes it at once
  scene.registry.Get<Light>(lamp).intensity = 20000.0f;
  Frame();
  const glm::vec4 adapting = Texels(renderer.m_startup.exposure_textures[renderer.m_exposureIndex], {1, 1})[0];
  ASSERT_LT(adapting.x, 0.99f) << "a running exposure moves towards the brighter view";
  ASSERT_FLOAT_EQ(adapting.y, settled.y) << "and keeps its reference";
  scene.registry.Get<Light>(lamp).intensity = 200.0f;
  for (int f = 0; f < 20; ++f) Frame();

  renderer.NewLevel();
  EXPECT_FALSE(renderer.m_historyValid) << "TAA starts without history";
  EXPECT_FALSE(renderer.m_focusValid) << "the focus jumps to its target";
  EXPECT_EQ(renderer.m_exposureFrames, 0);
  for (const Renderer::Core::FaceCacheRecord& record : renderer.m_faceCache) EXPECT_EQ(record.key, 0u);
  EXPECT_TRUE(renderer.m_motionTable.empty());
  EXPECT_TRUE(renderer.m_shadowAllocations.empty());

  scene.registry.Get<Light>(lamp).intensity = 20000.0f;
  const RenderStats& stats = Frame();
  EXPECT_EQ(stats.shadow_redraws, 6u) << "the same lamp, the same entity id: every face drawn again";
  EXPECT_EQ(loads(), 2) << "the same strip is read again on the new level";
  const glm::vec4 retaken = Texels(renderer.m_startup.exposure_textures[renderer.m_exposureIndex], {1, 1})[0];
  EXPECT_FLOAT_EQ(retaken.x, 1.0f) << "the exposure starts over at the bias";
  EXPECT_GT(retaken.y, settled.y + 1.0f) << "with the brighter view's luminance as its new reference";
  std::remove(strip.c_str());
}

TEST_F(RendererResetTest, ShutdownDeletesThePrograms) {
  AddBox({0, -0.5f, 0}, {5, 0.5f, 5});
  Frame();
  const std::vector<uint32_t> names = ProgramNames(renderer.m_programs);
  ASSERT_FALSE(names.empty());
  auto isProgram = reinterpret_cast<PFNGLISPROGRAMPROC>(glfwGetProcAddress("glIsProgram"));
  for (uint32_t name : names) ASSERT_TRUE(isProgram(name));
  renderer.Shutdown();
  auto getProgram = reinterpret_cast<PFNGLGETPROGRAMIVPROC>(glfwGetProcAddress("glGetProgramiv"));
  // a deleted program the driver still holds for its last draw is only flagged
  for (size_t i = 0; i < names.size(); ++i) {
    GLint deleting = GL_TRUE;
    if (isProgram(names[i])) getProgram(names[i], GL_DELETE_STATUS, &deleting);
    EXPECT_EQ(deleting, GL_TRUE) << "program " << i;
  }
  EXPECT_EQ(renderer.m_startup.cascade_atlas, 0u);
  EXPECT_EQ(renderer.m_vgCommandBuffer, 0u);
}

// Renderers destroyed after their Shutdown: after a whole frame, and after a start-up whose
// program set failed part-way.
TEST_F(RendererResetTest, DestroyingAShutDownRendererMakesNoOpenGlCall) {
  {
    auto drawn = std::make_unique<Renderer::Core>();
    drawn->Settings().shadow_resolution = 256;
    drawn->Settings().output_framebuffer = outputFramebuffer;
    ASSERT_TRUE(drawn->CompilePrograms());
    AddBox({0, -0.5f, 0}, {5, 0.5f, 5});
    AddLight(1, {2, 3, 1}, {0, -1, 0}, 200.0f);
    drawn->Render(scene, camera, {kSize, kSize}, 1.0f / 60.0f);
    drawn->Render(scene, camera, {kSize, kSize}, 1.0f / 60.0f);
    Finish();
    drawn->Shutdown();
    DeletionSpy spy;
    drawn.reset();
    EXPECT_EQ(DeletionSpy::calls, 0) << "after a frame";
  }
  {
    TestShaderTable table = TestShaderTable::CopyOfEmbedded();
    table.Text("taa.frag") = "#version 450 core\nthis does not compile\n";
    auto failed = std::make_unique<Renderer::Core>();
    ASSERT_FALSE(failed->CompilePrograms(table.Library()));
    failed->Shutdown();
    DeletionSpy spy;
    failed.reset();
    EXPECT_EQ(DeletionSpy::calls, 0) << "after a failed start";
  }
  log->Clear();  // the broken program's compile error is expected
}

}  // namespace
}  // namespace qs::test
