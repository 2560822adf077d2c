// The OpenGL renderer's program set and start-up objects: a whole start-up, a broken source stopping
// it, the lean define only where it belongs, the driver's limits, material-graph programs and the
// per-frame instance upload.
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Texture.h"
#include "render/RendererCore.h"
#include "render/renderer_gl_context.h"
#include "render/test_shader_table.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qs {
namespace {

// Runs Renderer::Core's start-up on a live OpenGL context and checks the handles, settings and log
// lines it leaves. Settings and the lean flag are written before CompilePrograms, since that call
// applies the driver's limits, links the programs and creates the start-up objects. Tests that
// need altered shaders edit a copy of the embedded table and pass its library in. Graph programs
// and instance uploads come after a successful start, and their results are read back from the
// renderer or from its buffers. The limit checks call static functions and need no context.
class RendererProgramsTest : public test::RendererGlTest {
 protected:
  // Leaves the texture bound to the active unit. The width stays 0 if the query fails, so a
  // missing texture can't match an expected size.
  GLint TextureWidth(uint32_t texture) {
    GLint width = 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    return width;
  }
};

TEST_F(RendererProgramsTest, TheEmbeddedSetLinksAndMakesTheStartupObjects) {
  Renderer::Core renderer;
  renderer.Settings().shadow_resolution = 2048;
  ASSERT_TRUE(renderer.CompilePrograms());
  // The count is written out here and in the lean test, so adding or removing a program means
  // updating both.
  EXPECT_TRUE(log->Has("info ", "OpenGL renderer: 35 programs linked (full shading)"));
  EXPECT_FALSE(log->Contains("Compiling "));
  // A program that depends on an optional driver feature may stay 0 without failing the start.
  EXPECT_EQ(renderer.m_programs.vrs.program, 0u) << "this driver has no shading-rate image";
  EXPECT_NE(renderer.m_programs.fluid_surface.program, 0u);
  EXPECT_NE(renderer.Clusters().program.program, 0u);
  EXPECT_EQ(renderer.m_cachedShadowResolution, 2048);
  // Each atlas is twice the shadow resolution wide: 2 x 2048 = 4096.
  EXPECT_EQ(TextureWidth(renderer.m_startup.cascade_atlas), 4096);
  EXPECT_EQ(TextureWidth(renderer.m_startup.local_atlas), 4096);
  EXPECT_EQ(TextureWidth(renderer.m_startup.luminance_texture), 64);
  ASSERT_TRUE(renderer.m_startup.unit_quad);
  // Two triangles that share the diagonal from corner 0 to corner 2.
  EXPECT_EQ(renderer.m_startup.unit_quad->indices, (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
  ASSERT_TRUE(renderer.m_startup.flat_normal);
  EXPECT_NE(renderer.m_startup.flat_normal->gl_name, 0u);

  renderer.Shutdown();
  EXPECT_EQ(renderer.m_startup.cascade_atlas, 0u);
  EXPECT_EQ(renderer.m_programs.lit.program, 0u);
  renderer.Shutdown();  // a second time does nothing
}

TEST_F(RendererProgramsTest, ABrokenSourceStopsTheStartBeforeAnyObject) {
  for (const std::string name : {"pbr.frag", "tonemap.frag"}) {  // the first program, and one later on
    SCOPED_TRACE(name);
    // A fresh copy for each round, so only one source is broken at a time.
    test::TestShaderTable table = test::TestShaderTable::CopyOfEmbedded();
    table.Text(name) = "#version 450 core\nvoid main() { broken }\n";
    Renderer::Core renderer;
    EXPECT_FALSE(renderer.CompilePrograms(table.Library()));
    EXPECT_TRUE(log->Contains("Compiling " + name + ":\n"));
    EXPECT_FALSE(log->Contains("programs linked"));
    // With tonemap.frag broken, the lit program has already been built, so a zero here shows the
    // clean-up and not just an early stop.
    EXPECT_EQ(renderer.m_programs.lit.program, 0u) << "programs made before it are deleted again";
    EXPECT_EQ(renderer.m_programs.sky.program, 0u);
    EXPECT_EQ(renderer.m_programs.ssao.program, 0u) << "later programs are not built";
    EXPECT_EQ(renderer.Clusters().program.program, 0u);
    EXPECT_EQ(renderer.m_startup.luminance_texture, 0u);
    EXPECT_EQ(renderer.m_startup.cascade_atlas, 0u);
    EXPECT_EQ(renderer.m_startup.empty_vertex_array, 0u);
  }
}

// Every compiled fragment and compute source gets a guard that fails its compile when QS_LEAN is
// present where it doesn't belong or missing where it does.
test::TestShaderTable GuardedTable(bool lean) {
  // The guard goes at the end of the text, where a define block placed near the top is already in
  // effect. With lean true, pbr.frag must see QS_LEAN and tonemap.frag must not; with lean false
  // no guarded source may see it.
  test::TestShaderTable table = test::TestShaderTable::CopyOfEmbedded();
  for (auto& [name, text] : table.files) {
    // Names with other endings get no guard, so the check covers fragment and compute stages only.
    if (!name.ends_with(".frag") && !name.ends_with(".comp")) continue;
    const bool wanted = lean && (name == "pbr.frag" || name == "taa.frag");
    text += wanted ? "#ifndef QS_LEAN\n#error lean define missing\n#endif\n"
                   : "#ifdef QS_LEAN\n#error lean define where none belongs\n#endif\n";
  }
  return table;
}

TEST_F(RendererProgramsTest, LeanShadingDefinesOnlyTheLitTaaAndGraphPrograms) {
  for (bool lean : {false, true}) {
    SCOPED_TRACE(lean ? "lean" : "full");
    test::TestShaderTable table = GuardedTable(lean);
    Renderer::Core renderer;
    // Has to be set before CompilePrograms, which picks the define block from it.
    renderer.m_leanShading = lean;
    EXPECT_TRUE(renderer.CompilePrograms(table.Library()));
    // The log runs on through both rounds, but the wording differs, so the first round's line
    // can't satisfy the second.
    EXPECT_TRUE(log->Has("info ", lean ? "OpenGL renderer: 35 programs linked (lean shading)"
                                       : "OpenGL renderer: 35 programs linked (full shading)"));
    Material material;
    material.graph = "float GraphTest(float x) { return x; }";
    // A graph program is built on request, after the 35 are counted, so it needs its own call.
    // Index 0 is the first record; a guard that fired would give -1.
    EXPECT_EQ(renderer.GraphProgramFor(material), 0);
    EXPECT_FALSE(log->Contains("#error")) << "a program got the wrong define block";
  }
}

TEST(RendererLimits, SettingsBeyondTheDriverAreLoweredWithAWarning) {
  struct Case {
    int requested, limit, shadow;
    bool warned;
  };
  // The atlas is twice the resolution wide, so the ceiling is half the texture limit. 8193 would
  // need 16386 texels, over 16384, and drops to 8192 with a warning; 0 is raised to 1 silently.
  const Case cases[] = {
      {2048, 16384, 2048, false},
      {8192, 16384, 8192, false},  // an atlas of exactly the largest texture
      {8193, 16384, 8192, true},
      {0, 16384, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // One log per case, so a warning from an earlier case can't count for a later one.
    test::LogCapture log;
    EXPECT_EQ(Renderer::Core::LimitShadowResolution(c.requested, c.limit), c.shadow);
    EXPECT_EQ(log.Contains("Shadow resolution"), c.warned);
    // A limit of 0 means unknown: the request passes through, and only values below 1 are raised
    // to 1.
    EXPECT_EQ(Renderer::Core::LimitSamples(c.requested, 0), std::max(c.requested, 1)) << "no sample limit known";
  }
  test::LogCapture log;
  EXPECT_EQ(Renderer::Core::LimitSamples(16, 4), 4);
  EXPECT_TRUE(log.Has("warn ", "MSAA with 16 samples is more than this graphics card offers; using 4"));
  EXPECT_EQ(Renderer::Core::LimitSamples(4, 4), 4);
  // Asking for exactly the limit adds no warning, so the one line is from the 16-sample request.
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(RendererProgramsTest, StartupAppliesTheDriversSampleLimit) {
  GLint maxSamples = 0;
  glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
  Renderer::Core renderer;
  // Four times whatever the driver reports is over the limit on any machine, and the lowered value
  // must be written back to the settings.
  renderer.Settings().msaa_samples = maxSamples * 4;
  ASSERT_TRUE(renderer.CompilePrograms());
  EXPECT_EQ(renderer.Settings().msaa_samples, maxSamples);
}

TEST_F(RendererProgramsTest, MaterialGraphProgramsAreSharedAndAFailureIsTriedOnce) {
  Renderer::Core renderer;
  ASSERT_TRUE(renderer.CompilePrograms());
  Material plain;
  EXPECT_EQ(renderer.GraphProgramFor(plain), -1) << "no graph";

  Material a, b;
  // Two separate materials with equal text show that programs are looked up by the graph's text,
  // not by the material.
  a.graph = b.graph = "float GraphTwice(float x) { return x * 2.0; }";
  const int first = renderer.GraphProgramFor(a);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(renderer.GraphProgramFor(b), first) << "the same text shares one program";
  EXPECT_NE(renderer.GraphProgramAt(first).program.program, 0u);

  Material bad1, bad2;
  bad1.graph = bad2.graph = "this is not glsl";
  EXPECT_EQ(renderer.GraphProgramFor(bad1), -1);
  // The second material finds the failed record and returns without compiling, which is why the
  // warning is counted once.
  EXPECT_EQ(renderer.GraphProgramFor(bad2), -1);
  EXPECT_EQ(log->Count("A material graph's shaders failed to build: it's drawn without it"), 1);
  // One working record and one failed record.
  EXPECT_EQ(renderer.GraphProgramCount(), 2u) << "the failed record stays so it is never compiled again";

  // The switch is honoured after start-up too: the program for this graph exists at index 0 but is
  // no longer offered.
  renderer.Settings().material_extras = false;
  EXPECT_EQ(renderer.GraphProgramFor(a), -1);
}

TEST_F(RendererProgramsTest, InstancesUploadWholeOrOnlyTheDirtyRange) {
  Renderer::Core renderer;
  ASSERT_TRUE(renderer.CompilePrograms());
  // glm stores columns first, so m[3][0] is the x translation; one number there is enough to tell
  // the matrices apart.
  auto matrix = [](float v) {
    glm::mat4 m(1.0f);
    m[3][0] = v;
    return m;
  };
  renderer.m_modelMatrices = {matrix(1), matrix(2), matrix(3)};
  renderer.m_previousModelMatrices = {matrix(-1), matrix(-2), matrix(-3)};
  // A shuffled order, so slots written in sequence would be noticed.
  renderer.m_instanceSlots = {2, 0, 1};
  // The field order of an indexed indirect draw: 6 indices, 3 instances, then zero offsets.
  renderer.m_indirectCommands = {{6, 3, 0, 0, 0}};
  // Asks for a whole upload, with no dirty range set by the test yet.
  renderer.m_itemsUnchanged = false;
  renderer.UploadInstances();
  auto models = ReadBuffer<glm::mat4>(renderer.m_startup.model_buffer, 0, 3);
  EXPECT_EQ(models[2][3][0], 3.0f);
  EXPECT_EQ(ReadBuffer<uint32_t>(renderer.m_startup.instance_buffer, 0, 3), (std::vector<uint32_t>{2, 0, 1}));
  EXPECT_EQ(ReadBuffer<uint32_t>(renderer.m_startup.indirect_buffer, 0, 2), (std::vector<uint32_t>{6, 3}));

  // Entries 1 and 2 both change, but the range below is half-open, [1, 2), and covers entry 1
  // alone. Entry 2 must therefore still read 3 from the first upload.
  renderer.m_modelMatrices = {matrix(1), matrix(20), matrix(30)};
  renderer.m_previousModelMatrices = {matrix(-1), matrix(-20), matrix(-30)};
  renderer.m_itemsUnchanged = true;
  renderer.m_dirtyFirst = 1;
  renderer.m_dirtyEnd = 2;
  renderer.UploadInstances();
  models = ReadBuffer<glm::mat4>(renderer.m_startup.model_buffer, 0, 3);
  auto previous = ReadBuffer<glm::mat4>(renderer.m_startup.previous_model_buffer, 0, 3);
  EXPECT_EQ(models[1][3][0], 20.0f);
  EXPECT_EQ(previous[1][3][0], -20.0f);
  EXPECT_EQ(models[2][3][0], 3.0f) << "outside the dirty range nothing is written";

  // The unchanged flag is left set, so it's the count going from 3 to 4 that forces the whole
  // upload and finally brings in entry 2's 30.
  renderer.m_modelMatrices.push_back(matrix(4));
  renderer.m_previousModelMatrices.push_back(matrix(-4));
  renderer.UploadInstances();
  models = ReadBuffer<glm::mat4>(renderer.m_startup.model_buffer, 0, 4);
  EXPECT_EQ(models[2][3][0], 30.0f) << "a new count uploads everything";
  EXPECT_EQ(models[3][3][0], 4.0f);
}

}  // namespace
}  // namespace qs
