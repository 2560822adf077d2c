// On the GPU (llvmpipe): the sky renderer's environment and its key, and the shader twins of the CPU
// code: OceanSample against qs::Ocean::Sample and GridIrradiance against LightProbeGrid::Sample with
// EvalSh9, each run in a compute shader.
#include "render/LightProbeGrid.h"
#include "render/SkyRenderer.h"
#include "render/renderer_gl_context.h"
#include "render/test_shader_table.h"
#include "scene/Ocean.h"
#include "scene/WorldSettings.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <random>

namespace qs {
namespace {

// Checks the GPU side of the sky and light probes against known values and CPU results. One
// fixture feeds a SkyRenderer a chain of settings and reads from Update's return value whether the
// environment was remade, so each step depends on the key the previous one left. The other links a
// small compute shader around an embedded GLSL include, runs it over a buffer of points and
// compares each result with the C++ function. There, Link comes before uniforms are set and before
// Run, because both act on the program it makes current.
class SkyGpuTest : public test::RendererGlTest {
 protected:
  // The GL objects go before the base TearDown because deleting them needs a current context; the
  // atmosphere is released by its own call.
  void TearDown() override {
    sky.Release();
    sky.atmosphere.Release();
    test::RendererGlTest::TearDown();
  }
  SkyRenderer sky;
};

TEST_F(SkyGpuTest, RemakesTheEnvironmentOnlyWhenItsKeyChanges) {
  WorldSettings s;
  const glm::vec3 sun = glm::normalize(glm::vec3(0.4f, 0.7f, 0.6f)), light(3.0f);
  EXPECT_TRUE(sky.Update(s, sun, light));
  EXPECT_FALSE(sky.Update(s, sun, light)) << "nothing changed";
  EXPECT_NE(sky.texture, 0u);
  EXPECT_FALSE(sky.hdri);
  EXPECT_FALSE(sky.physical);
  EXPECT_EQ(sky.max_mip, 8.0f) << "the 256 x 128 gradient";
  EXPECT_GT(sky.sh.Coefficient(0).b, sky.sh.Coefficient(0).r) << "a blue sky lights blue";
  // The light is doubled here as well, so neither the sun's direction nor its colour counts while
  // the gradient is in use.
  EXPECT_FALSE(sky.Update(s, -sun, light * 2.0f)) << "the gradient doesn't follow the sun";
  s.sky_zenith = {1, 0, 0};
  EXPECT_TRUE(sky.Update(s, sun, light));

  s.sky_physical = true;
  EXPECT_TRUE(sky.Update(s, sun, light));
  EXPECT_TRUE(sky.physical);
  EXPECT_EQ(sky.max_mip, 9.0f);
  const glm::vec3 ambient = sky.sh.Coefficient(0);
  EXPECT_GT(ambient.b, ambient.r) << "Rayleigh air scatters blue";
  EXPECT_GT(ambient.r, 0.0f);
  EXPECT_FALSE(sky.Update(s, sun + glm::vec3(0.00001f, 0, 0), light)) << "a move below the key's precision";
  // The physical sky does follow the sun: a shift of 0.02 remakes it, while the 0.00001 above did
  // not.
  EXPECT_TRUE(sky.Update(s, glm::normalize(sun + glm::vec3(0.02f, 0, 0)), light));
  EXPECT_FALSE(log->Contains("Linking ")) << "the atmosphere program links";

  test::TempDir dir;
  std::vector<float> green(16 * 8 * 3, 0.0f);
  // Starting at 1 and stepping by 3 sets the green value of each RGB triple.
  for (size_t i = 1; i < green.size(); i += 3) green[i] = 2.0f;
  ASSERT_TRUE(stbi_write_hdr((dir / "green.hdr").string().c_str(), 16, 8, 3, green.data()));
  s.sky_texture = (dir / "green.hdr").string();
  EXPECT_TRUE(sky.Update(s, sun, light)) << "an image wins over the physical sky";
  EXPECT_TRUE(sky.hdri);
  EXPECT_FALSE(sky.physical);
  // The mip count follows the image's width: 16, 8, 4, 2, 1 are levels 0 to 4, as a width of 256
  // ends at level 8.
  EXPECT_EQ(sky.max_mip, 4.0f);
  // A uniform radiance L projects to L * 4 pi * Y00 in the constant term, here 2 * 12.566 * 0.2821
  // = 7.09.
  EXPECT_NEAR(sky.sh.Coefficient(0).g, 2.0f * 4.0f * 3.1415927f * 0.282095f, 0.05f);
  EXPECT_TRUE(log->Has("info ", "Sky HDRI " + s.sky_texture + " (16x8)"));
  EXPECT_FALSE(sky.Update(s, sun, light));
  // sky_physical has stayed true since it was set above, so clearing the path is enough to return
  // to the atmosphere.
  s.sky_texture.clear();
  EXPECT_TRUE(sky.Update(s, sun, light)) << "removing the image brings the atmosphere back";
  EXPECT_TRUE(sky.physical);

  sky.Release();
  EXPECT_EQ(sky.texture, 0u);
  EXPECT_EQ(sky.framebuffer, 0u);
  EXPECT_EQ(sky.vertex_array, 0u);
  // The key has to be emptied along with the texture; otherwise Update with the same settings
  // would report no change and leave texture 0 in place.
  EXPECT_TRUE(sky.key.empty());
  EXPECT_TRUE(sky.Update(s, sun, light)) << "after a release everything is made again";

  // With the physical sky off, the fallback for the missing file is the gradient.
  s.sky_physical = false;
  s.sky_texture = (dir / "missing.hdr").string();
  EXPECT_TRUE(sky.Update(s, sun, light));
  EXPECT_TRUE(log->Has("warn ", "Could not load sky texture " + s.sky_texture + " - using procedural sky"));
  EXPECT_FALSE(sky.hdri);
  EXPECT_FALSE(sky.Update(s, sun, light)) << "not tried again until the key changes";
  // The count covers both Update calls, so the failed load has kept its key and warned once.
  EXPECT_EQ(log->Count("Could not load sky texture " + s.sky_texture + " - using procedural sky"), 1);
}

// A compute program of one source beside the embedded ones (so it may include them).
class TwinTest : public test::RendererGlTest {
 protected:
  void TearDown() override {
    for (uint32_t b : buffers) glDeleteBuffers(1, &b);
    for (uint32_t t : textures) glDeleteTextures(1, &t);
    program.Release();
    test::RendererGlTest::TearDown();
  }
  // Adds the body to a copy of the embedded shader table, which lets its #include lines resolve.
  // The #version line is put in front because GLSL wants it before other code, and a local size of
  // 1 gives one invocation per work group, so gl_GlobalInvocationID.x is the result's index.
  void Link(const std::string& body) {
    table = test::TestShaderTable::CopyOfEmbedded();
    table.Text("twin.comp") = "#version 450 core\nlayout(local_size_x = 1) in;\n" + body;
    ASSERT_TRUE(program.LinkCompute("twin.comp", table.Library())) << "the twin compiles and links";
    program.Use();
  }
  // glBufferData copies the data, so the caller's memory may go afterwards; the buffer's name is
  // kept for TearDown to delete.
  uint32_t Storage(uint32_t binding, const void* data, size_t bytes) {
    uint32_t buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(bytes), data, GL_DYNAMIC_DRAW);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, buffer);
    buffers.push_back(buffer);
    return buffer;
  }
  // Runs one invocation per result, with perResult consecutive points as the input of each: 164
  // points taken in pairs make 82 results. The bodies must declare the points at binding 3 and the
  // results at binding 2.
  std::vector<glm::vec4> Run(const std::vector<glm::vec4>& points, size_t perResult) {
    Storage(3, points.data(), points.size() * sizeof(glm::vec4));
    const size_t n = points.size() / perResult;
    // Filled with -7 despite the name, so that a result the shader never wrote stands out instead
    // of passing for a real zero.
    std::vector<glm::vec4> zeros(n, glm::vec4(-7.0f));
    const uint32_t out = Storage(2, zeros.data(), zeros.size() * sizeof(glm::vec4));
    glDispatchCompute(static_cast<GLuint>(n), 1, 1);
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    Finish();
    return ReadBuffer<glm::vec4>(out, 0, n);
  }

  test::TestShaderTable table;
  Shader program;
  std::vector<uint32_t> buffers, textures;
};

TEST_F(TwinTest, OceanSampleOnTheGpuIsOceanSample) {
  Ocean ocean;
  WorldSettings s;
  s.ocean = true;
  s.ocean_wind = 11.0f;
  ocean.Update(s, 3.25);
  Link(R"(#include "ocean.glsl"
layout(std430, binding = 2) buffer Results { vec4 results[]; };
layout(std430, binding = 3) readonly buffer Points { vec4 points[]; };
void main() {
  vec4 p = points[gl_GlobalInvocationID.x];
  results[gl_GlobalInvocationID.x] = OceanSample(int(p.z), int(p.w), p.xy);
}
)");
  // Set after Link, since glUniform4fv writes to the current program.
  const glm::vec4 sizes[2] = {{500, 97, 19, 0}, {1, 1, 0, 0}};
  glUniform4fv(program.Location("uOcean"), 2, &sizes[0].x);
  Storage(8, ocean.data.data(), ocean.data.size() * sizeof(glm::vec4));
  std::vector<glm::vec4> points;
  std::mt19937 random(3);
  std::uniform_real_distribution<float> coordinate(-1200.0f, 1200.0f);
  for (int cascade = 0; cascade < 3; ++cascade) {
    for (int field = 0; field < 2; ++field) {
      // Fixed points where rounding or wrapping could differ between GLSL and C++: just below
      // zero, zero itself, and values on or just past the sizes given above. The cascade and field
      // travel as floats in z and w and are cast back to int.
      for (glm::vec2 p : {glm::vec2(-0.001f, 0.0f), glm::vec2(0.0f), glm::vec2(19.0f, -97.0f), glm::vec2(-500.5f, 250.25f)})
        points.emplace_back(p, cascade, field);
      for (int i = 0; i < 20; ++i) points.emplace_back(coordinate(random), coordinate(random), cascade, field);
    }
  }
  const std::vector<glm::vec4> gpu = Run(points, 1);
  for (size_t i = 0; i < points.size(); ++i) {
    const glm::vec4& p = points[i];
    const glm::vec4 cpu = ocean.Sample(int(p.z), int(p.w), p.x, p.y);
    for (int k = 0; k < 4; ++k)
      ASSERT_NEAR(gpu[i][k], cpu[k], 1e-5f) << "cascade " << p.z << " field " << p.w << " at " << p.x << ", " << p.y;
  }
}

TEST_F(TwinTest, GridIrradianceOnTheGpuIsTheCpuSampleEvaluated) {
  LightProbeGrid grid;
  // Three different dimensions, so that a mix-up of axes in the shader or in the packing shows.
  grid.nx = 3;
  grid.ny = 2;
  grid.nz = 4;
  grid.origin = {-1.0f, 0.5f, 2.0f};
  grid.spacing = 1.5f;
  std::mt19937 random(11);
  std::uniform_real_distribution<float> coefficient(-0.3f, 1.0f), wall(0.0f, 2.0f);
  const int count = grid.nx * grid.ny * grid.nz;
  grid.sh.resize(count);
  grid.distances.resize(count);
  for (int i = 0; i < count; ++i) {
    for (float& c : grid.sh[i].c) c = coefficient(random);
    for (float& d : grid.distances[i]) d = wall(random);  // walls everywhere, some right at the probe
  }
  grid.distances[0].fill(0.0f);
  const std::vector<glm::vec4> texels = grid.PackTexels();

  // the level's grid as a 3-D image, and the same texels as layer 1 of the cells' array
  uint32_t volume = 0, layers = 0;
  glGenTextures(1, &volume);
  glActiveTexture(GL_TEXTURE0 + 11);
  glBindTexture(GL_TEXTURE_3D, volume);
  // Each probe takes nine texels along x, so the image is 27 x 2 x 4 = 216 texels.
  glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA32F, 9 * grid.nx, grid.ny, grid.nz, 0, GL_RGBA, GL_FLOAT, texels.data());
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);  // complete without mips
  glGenTextures(1, &layers);
  glActiveTexture(GL_TEXTURE0 + 18);
  glBindTexture(GL_TEXTURE_2D_ARRAY, layers);
  // Layer 0 is filled with 99, so a read from the wrong layer misses the expected value by far.
  std::vector<glm::vec4> two(texels.size() * 2, glm::vec4(99.0f));
  std::copy(texels.begin(), texels.end(), two.begin() + texels.size());
  // A 2-D array has no depth to spare for z, so the grid's z slices are stacked in y: each layer
  // is 27 x 8 texels.
  glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, 9 * grid.nx, grid.ny * grid.nz, 2, 0, GL_RGBA, GL_FLOAT, two.data());
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glActiveTexture(GL_TEXTURE0);
  textures = {volume, layers};

  Link(R"(#include "probes.glsl"
layout(std430, binding = 2) buffer Results { vec4 results[]; };
layout(std430, binding = 3) readonly buffer Points { vec4 points[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  vec4 p = points[i * 2], n = points[i * 2 + 1];
  results[i] = vec4(GridIrradiance(p.xyz, n.xyz, uProbeOrigin, uProbeSpacing.x, uProbeDims, int(p.w)), 0.0);
}
)");
  program.SetVec3("uProbeOrigin", grid.origin);
  program.SetVec3("uProbeSpacing", glm::vec3(grid.spacing));
  glUniform3i(program.Location("uProbeDims"), grid.nx, grid.ny, grid.nz);

  std::vector<glm::vec4> points;
  // The probes span x -1 to 2, y 0.5 to 2 and z 2 to 6.5; the ranges reach past them on both
  // sides, so points outside the grid are compared too.
  std::uniform_real_distribution<float> x(-3.0f, 4.0f), y(-1.0f, 3.0f), z(0.0f, 9.0f), axis(-1.0f, 1.0f);
  // The same kind of points is run through both images: -1 cannot be an array layer and stands for
  // the 3-D one, 1 is the filled layer of the array.
  for (int layer : {-1, 1}) {
    points.emplace_back(grid.origin, layer);  // on probe 0, whose walls touch it
    points.emplace_back(0, 1, 0, 0);
    for (int i = 0; i < 40; ++i) {
      points.emplace_back(x(random), y(random), z(random), layer);
      // The small y offset turns a draw of exactly zero into straight up, where normalising it
      // would give NaN.
      points.emplace_back(glm::normalize(glm::vec3(axis(random), axis(random), axis(random)) + glm::vec3(0, 0.01f, 0)), 0);
    }
  }
  const std::vector<glm::vec4> gpu = Run(points, 2);
  int hidden = 0;
  for (size_t i = 0; i < gpu.size(); ++i) {
    const glm::vec3 p(points[i * 2]), n(points[i * 2 + 1]);
    const glm::vec3 cpu = EvalSh9(grid.Sample(p), n);
    for (int k = 0; k < 3; ++k)
      ASSERT_NEAR(gpu[i][k], cpu[k], 1e-5f) << "layer " << points[i * 2].w << " at " << p.x << ", " << p.y << ", " << p.z;
    // Counts the points whose CPU result is exactly black; if most were, the comparison above
    // would only match zeros with zeros.
    if (cpu == glm::vec3(0.0f)) ++hidden;
  }
  EXPECT_LT(hidden, int(gpu.size()) / 2) << "the points see light";
}

}  // namespace
}  // namespace qs
