// The probe-GI programs on llvmpipe with hand-made rays: the octahedral map, the tiles' borders,
// switching a probe off and moving it out of a wall; and every program built for both drivers.
#include "render/renderer_gl_context.h"
#include "render/test_shader_table.h"

#include "render/DdgiGrid.h"
#include "render/GlDdgi.h"
#include "vk/ShaderModule.h"

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>

#include <cmath>
#include <vector>

namespace qs::test {
namespace {

// Compiles the probe-GI compute programs to SPIR-V, then runs them in OpenGL with rays written by
// the CPU instead of traced ones. The fixture allocates eight probes and keeps their rays in one
// array. RunFrame uploads that array, blends it into the irradiance and distance atlases,
// relocates the probes and returns two counts, after which a test reads atlas texels or probe
// offsets back. RayDirection has to agree with the shaders' own ray directions for the current
// ddgi.frame, because expected colours and pushes are worked out from it.
TEST(DdgiShaders, BuildForVulkanTheWayTheRendererLoadsThem) {
  for (const char* name : {"ddgi_trace.comp", "ddgi_irradiance.comp", "ddgi_distance.comp", "ddgi_relocate.comp"}) {
    vk::ShaderCompileTotals totals;
    std::vector<uint32_t> words;
    EXPECT_TRUE(vk::BuildShaderSpirv(name, false, "", {}, totals, words)) << name;
    EXPECT_FALSE(words.empty()) << name;
  }
  // The ray-query variant builds wherever the path tracer's does.
  const char* hardware = "#extension GL_EXT_ray_query : require\n#define RT_HARDWARE 1\n";
  vk::ShaderCompileTotals totals;
  std::vector<uint32_t> words;
  // Whether ray queries compile depends on the shader toolchain, so the path tracer's result is
  // taken as the expected answer, be it success or failure.
  const bool pathTracer = vk::BuildShaderSpirv("pathtrace.comp", false, hardware, {}, totals, words);
  EXPECT_EQ(vk::BuildShaderSpirv("ddgi_trace.comp", false, hardware, {}, totals, words), pathTracer);
}

// The direction of ray i as the shaders make it.
glm::vec3 RayDirection(uint32_t frame, int i, int n) {
  // The half step puts each ray in the middle of its band: with n = 128, ray 0 has k = 0.0039 and
  // y = 0.992, so no ray lies exactly on a pole before the rotation.
  const float k = (float(i) + 0.5f) / float(n);
  // The golden angle in radians, about 137.5 degrees from one ray to the next, which winds the
  // rays into an even spiral.
  const float phi = 2.399963229728653f * float(i);
  const float y = 1.0f - 2.0f * k;
  // Rounding can take 1 - y * y just below zero near a pole, and the square root would then be
  // NaN.
  const float r = std::sqrt(std::max(0.0f, 1.0f - y * y));
  // The rotation depends on the frame, so a caller must pass the frame number the blend ran with.
  return glm::normalize(DdgiRayRotation(frame) * glm::vec3(std::cos(phi) * r, y, std::sin(phi) * r));
}

class DdgiShadersGlTest : public RendererGlTest {
 protected:
  void SetUp() override {
    RendererGlTest::SetUp();
    ASSERT_TRUE(ddgi.EnsurePrograms());
    // Set before Allocate, because the grid is laid out there.
    ddgi.requested_spacing = 4.0f;
    // 2 x 2 x 2 probes 4 m apart, all updated every frame.
    ddgi.Allocate(glm::vec3(0.0f), glm::vec3(4.0f));
    // The ray array and the loops over slots are sized for exactly eight probes.
    ASSERT_EQ(ddgi.grid.total, 8);
    // With fewer updates a frame, one RunFrame could leave the probe under test untouched.
    ASSERT_EQ(ddgi.probes_per_frame, 8);
    rays.assign(8 * 128, glm::vec4(0.2f, 0.2f, 0.2f, 1.0e4f));  // every ray sees the sky
    glGenBuffers(1, &counters);
  }
  void TearDown() override {
    // The GL objects are deleted before the base class takes down what its own SetUp made.
    glDeleteBuffers(1, &counters);
    ddgi.Release();
    ddgi.ReleasePrograms();
    RendererGlTest::TearDown();
  }
  void UploadRays() {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, ddgi.ray_buffer);
    // 8 x 128 rays of 16 bytes make 16384 bytes. glBufferSubData can't enlarge a buffer, so
    // ray_buffer must already hold that many.
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(rays.size() * sizeof(glm::vec4)), rays.data());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  }
  // Blends the rays into both atlases, then relocates; returns (moved, off).
  glm::uvec2 RunFrame() {
    UploadRays();
    ddgi.Blend(ddgi.irradiance_blend, ddgi.irradiance, GL_RGBA16F);
    ddgi.Blend(ddgi.distance_blend, ddgi.distance, GL_RG16F);
    // Makes the image writes of both blends visible to the texture fetches and image loads that
    // come after them.
    glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    const uint32_t zero[2] = {0, 0};
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, counters);
    // Both counts start at zero in each call, so nothing from an earlier RunFrame is left in the
    // returned pair.
    glBufferData(GL_SHADER_STORAGE_BUFFER, 8, zero, GL_DYNAMIC_COPY);
    ddgi.Relocate(counters);
    // Shader writes need a barrier before the CPU reads them. This one covers the counters here
    // and the textures a test reads afterwards.
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    Finish();
    const std::vector<uint32_t> c = ReadBuffer<uint32_t>(counters, 0, 2);
    return {c[0], c[1]};
  }
  std::vector<glm::vec4> Texture(uint32_t texture, glm::ivec2 size) {
    std::vector<glm::vec4> texels(static_cast<size_t>(size.x * size.y));
    auto getTexImage = reinterpret_cast<PFNGLGETTEXTUREIMAGEPROC>(glfwGetProcAddress("glGetTextureImage"));
    // Reads level 0 by texture name, without binding it. Channels the format lacks are filled in
    // by GL, so a two-channel distance texel comes back as (r, g, 0, 1).
    getTexImage(texture, 0, GL_RGBA, GL_FLOAT, static_cast<GLsizei>(texels.size() * sizeof(glm::vec4)), texels.data());
    return texels;
  }
  glm::vec3 Offset(int probe) {
    // Reads one row with one texel per probe, so probe must be below grid.columns. The first three
    // channels are the offset in metres from the grid point.
    const std::vector<glm::vec4> data = Texture(ddgi.probe_data, {ddgi.grid.columns, 1});
    return glm::vec3(data[probe]);
  }

  GlDdgi ddgi;
  // Probe slots of 128 rays each, ray i of a slot at slot * 128 + i: a colour, then the hit
  // distance. A back face has a negative distance of a fifth of its length, so 0.3 m is stored as
  // -0.06.
  std::vector<glm::vec4> rays;
  // Two words, probes moved and then probes off. The name 0 is ignored by glDeleteBuffers, so
  // TearDown also works after a SetUp that stopped early.
  uint32_t counters = 0;
};

TEST_F(DdgiShadersGlTest, OctahedralDirectionsRoundTripAndPolesAreUpAndDown) {
  TestShaderTable table = TestShaderTable::CopyOfEmbedded();
  // The check program includes the real ddgi.glsl, so the functions under test are the ones the
  // probe shaders share and not a C++ copy of them.
  table.Text("oct_check.comp") = R"(#version 450 core
layout(local_size_x = 64) in;
#include "ddgi.glsl"
layout(std430, binding = 0) buffer Dirs { vec4 dirs[]; };
layout(std430, binding = 1) buffer Out { vec4 outs[]; };
uniform int uCount;
void main() {
  int i = int(gl_GlobalInvocationID.x);
  if (i >= uCount) return;
  vec2 p = DdgiOctEncode(dirs[i].xyz);
  outs[i * 2] = vec4(DdgiOctDecode(p), 0.0);
  outs[i * 2 + 1] = vec4(p, DdgiAtlasUV(3, dirs[i].xyz, 8, vec2(1280.0, 10.0)));
})";
  Shader check;
  ASSERT_TRUE(check.LinkCompute("oct_check.comp", table.Library()));
  // The axes and the downward directions reach the centre, edges and corners of the map, where
  // folding goes wrong first. The 200 spiral directions below fill in the rest.
  std::vector<glm::vec4> dirs = {{0, 1, 0, 0},  {0, -1, 0, 0}, {1, 0, 0, 0},  {-1, 0, 0, 0}, {0, 0, 1, 0},
                                 {0, 0, -1, 0}, {1, -1, 1, 0}, {-1, -1, -1, 0}, {0.3f, -0.9f, 0, 0}};
  for (int i = 0; i < 200; ++i) dirs.push_back(glm::vec4(RayDirection(7, i, 200), 0.0f));
  // The decoder returns unit vectors, so the inputs must have length 1 before the two are
  // compared.
  for (glm::vec4& d : dirs) d = glm::vec4(glm::normalize(glm::vec3(d)), 0.0f);
  uint32_t buffers[2];
  glGenBuffers(2, buffers);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers[0]);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(dirs.size() * 16), dirs.data(), GL_STATIC_DRAW);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers[1]);
  // Two vec4 for each direction: the decoded direction, then the map position with the atlas
  // coordinate.
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(dirs.size() * 32), nullptr, GL_DYNAMIC_COPY);
  check.Use();
  check.SetInt("uCount", static_cast<int>(dirs.size()));
  // 128 columns of 10-texel tiles give the 1280-texel width that the check program passes in.
  check.SetInt("uDdgiColumns", 128);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[0]);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers[1]);
  // Rounds up to whole groups: 209 directions need (209 + 63) / 64 = 4 groups, and the 47
  // invocations left over return at the uCount test.
  glDispatchCompute(static_cast<GLuint>((dirs.size() + 63) / 64), 1, 1);
  glMemoryBarrier(GL_ALL_BARRIER_BITS);
  const std::vector<glm::vec4> out = ReadBuffer<glm::vec4>(buffers[1], 0, dirs.size() * 2);
  for (size_t i = 0; i < dirs.size(); ++i) {
    EXPECT_LT(glm::length(glm::vec3(out[i * 2]) - glm::vec3(dirs[i])), 1e-5f) << "direction " << i;
    const glm::vec2 p(out[i * 2 + 1]);
    // The upper half of the sphere fills the diamond |x| + |y| <= 1, and the lower half is folded
    // out into the corners, where the sum reaches 2.
    EXPECT_LE(std::abs(p.x) + std::abs(p.y), dirs[i].y >= 0.0f ? 1.0f + 1e-5f : 2.0f + 1e-5f) << i;
    // Probe 3's tile starts at texel (30, 0); its interior spans texels 31 to 39.
    const glm::vec2 uv = glm::vec2(out[i * 2 + 1].z, out[i * 2 + 1].w) * glm::vec2(1280.0f, 10.0f);
    // On the edge of the interior a bilinear fetch reaches the tile's own border texel but not the
    // neighbouring probe's tile.
    EXPECT_GE(uv.x, 31.0f - 1e-3f);
    EXPECT_LE(uv.x, 39.0f + 1e-3f);
    EXPECT_GE(uv.y, 1.0f - 1e-3f);
    EXPECT_LE(uv.y, 9.0f + 1e-3f);
  }
  EXPECT_LT(glm::length(glm::vec2(out[1])), 1e-6f) << "up is the map's centre";
  EXPECT_NEAR(std::abs(out[3].x) + std::abs(out[3].y), 2.0f, 1e-5f) << "down is its corners";
  glDeleteBuffers(2, buffers);
}

TEST_F(DdgiShadersGlTest, BorderTexelsMirrorTheInteriorAndTheLightFollowsItsDirection) {
  // Each ray brings back its own direction as a colour.
  for (int slot = 0; slot < 8; ++slot)
    for (int i = 0; i < 128; ++i)
      rays[slot * 128 + i] = glm::vec4(RayDirection(ddgi.frame, i, 128) * 0.5f + 0.5f, 1.0e4f);
  RunFrame();
  // Each tile is its interior plus one border texel on every side: 8 + 2 for irradiance and 16 + 2
  // for distance.
  for (const auto& [atlas, tile] : {std::pair{ddgi.irradiance, 10}, std::pair{ddgi.distance, 18}}) {
    const glm::ivec2 size = tile == 10 ? ddgi.grid.irradiance_size : ddgi.grid.distance_size;
    const std::vector<glm::vec4> t = Texture(atlas, size);
    const int res = tile - 2;
    // Finds tiles in the atlas's first row only, which is enough for the probe numbers used here.
    auto at = [&](int probe, int x, int y) { return t[static_cast<size_t>(y * size.x + probe * tile + x)]; };
    for (int probe : {0, 5}) {
      for (int i = 1; i <= res; ++i) {
        // With res = 8, texel 1 pairs with 8 and texel 3 with 6. The comparisons are exact because
        // a border texel has to be a copy of its interior partner.
        const int mirrored = res + 1 - i;
        SCOPED_TRACE(::testing::Message() << "tile " << tile << " probe " << probe << " texel " << i);
        EXPECT_EQ(at(probe, 0, i), at(probe, 1, mirrored)) << "left column";
        EXPECT_EQ(at(probe, res + 1, i), at(probe, res, mirrored)) << "right column";
        EXPECT_EQ(at(probe, i, 0), at(probe, mirrored, 1)) << "top row";
        EXPECT_EQ(at(probe, i, res + 1), at(probe, mirrored, res)) << "bottom row";
      }
      EXPECT_EQ(at(probe, 0, 0), at(probe, res, res)) << "corners show the opposite corner";
      EXPECT_EQ(at(probe, res + 1, res + 1), at(probe, 1, 1));
    }
    if (tile == 18) {
      // The rays carry 10000 m, but the stored mean is cut to 1.5 times the cell diagonal: 1.5 x
      // 6.93 = 10.39 m at 4 m spacing.
      EXPECT_NEAR(at(2, 9, 9).x, 1.5f * glm::length(ddgi.grid.spacing), 0.01f) << "misses count as the longest distance";
      continue;
    }
    // The tile's centre looks up: its light is the colour of the upward rays.
    const glm::vec4 centre = (at(1, 4, 4) + at(1, 5, 5) + at(1, 4, 5) + at(1, 5, 4)) * 0.25f;
    // Colour is direction * 0.5 + 0.5, so green 0.75 stands for a y of 0.5, while red near 0.5
    // means the sideways parts cancel out.
    EXPECT_GT(centre.g, 0.75f);
    EXPECT_NEAR(centre.r, 0.5f, 0.1f);
    EXPECT_EQ(centre.a, 1.0f) << "no back faces: the probe is in use";
    // A corner looks down.
    EXPECT_LT(at(1, 1, 1).g, 0.25f);
  }
}

TEST_F(DdgiShadersGlTest, BackFacesSwitchProbesOffAndPushThemOutWithinTheLimit) {
  const float spacing = ddgi.grid.spacing.x;  // 4 m
  // 0.8 m here. Half of it, 0.4 m, is how far beyond the wall a push carries the probe.
  const float near = 0.2f * spacing;
  struct Case {
    const char* what;
    int backFaces;
    float closestBack;  // metres, the distance of ray 0, a back face
    bool off;
    bool moved;
  };
  // 32 of 128 rays is exactly a quarter: a quarter is enough to switch a probe off, but a push
  // needs more than that.
  const Case cases[] = {
      {"31 back faces: in use, stays", 31, 0.3f, false, false},
      {"32 back faces: switched off without a push", 32, 0.3f, true, false},
      {"33 back faces: off and pushed through the nearest wall", 33, 0.3f, true, true},
      {"33 back faces with the wall past 0.45 of the spacing: stays", 33, 0.45f * 4.0f, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ddgi.Allocate(glm::vec3(0.0f), glm::vec3(4.0f));  // a fresh volume each time
    ddgi.relocate = true;
    // Clears the back faces of the previous case, which would otherwise add to this one's.
    std::fill(rays.begin(), rays.end(), glm::vec4(0.2f, 0.2f, 0.2f, 1.0e4f));
    // Only slot 0 is changed, so only probe 0 sees back faces. These lie at least half a metre
    // beyond ray 0's, which makes ray 0 the nearest wall and the direction of the push.
    for (int i = 0; i < c.backFaces; ++i) rays[i] = glm::vec4(0.0f, 0.0f, 0.0f, -0.2f * (c.closestBack + 0.5f + 0.01f * i));
    rays[0].a = -0.2f * c.closestBack;
    const glm::uvec2 counts = RunFrame();
    EXPECT_EQ(counts.y, c.off ? 1u : 0u) << "probes off";
    EXPECT_EQ(counts.x, c.moved ? 1u : 0u) << "probes moved";
    const glm::vec3 offset = Offset(0);
    if (c.moved) {
      // A wall at 0.3 m gives an offset of 0.3 + 0.4 = 0.7 m along ray 0.
      const glm::vec3 expected = RayDirection(ddgi.frame, 0, 128) * (c.closestBack + near * 0.5f);
      EXPECT_LT(glm::length(offset - expected), 1e-4f);
    } else {
      EXPECT_EQ(offset, glm::vec3(0.0f));
    }
    EXPECT_EQ(Offset(3), glm::vec3(0.0f)) << "probes in the open stay on their grid points";
  }
}

TEST_F(DdgiShadersGlTest, AProbeNeverPassesTheLimitAndRelocationOffBringsItBack) {
  // A wall 0.3 m off, seen from behind every frame: each push adds 0.3 + 0.4 m until the next
  // would pass 0.45 x 4 = 1.8 m.
  for (int i = 0; i < 40; ++i) rays[i] = glm::vec4(0.0f, 0.0f, 0.0f, -0.2f * (0.3f + 0.01f * i));
  float longest = 0.0f;
  // The volume isn't allocated again between frames, so the pushes add up.
  for (int frame = 0; frame < 5; ++frame) {
    RunFrame();
    const glm::vec3 offset = Offset(0);
    for (int a = 0; a < 3; ++a) EXPECT_LE(std::abs(offset[a]), 0.45f * ddgi.grid.spacing[a] + 1e-5f);
    longest = std::max(longest, glm::length(offset));
    ++ddgi.frame;  // a new rotation, as each frame has
  }
  // A single push is 0.7 m long. Without this check the limit above would also hold for a probe
  // that never moved.
  EXPECT_GT(longest, 0.69f) << "it was pushed at least once";
  // The rays still show the wall, so the return to the grid point comes from the setting alone,
  // and it isn't counted as a move.
  ddgi.relocate = false;
  const glm::uvec2 counts = RunFrame();
  EXPECT_EQ(counts.x, 0u);
  EXPECT_EQ(Offset(0), glm::vec3(0.0f));
}

}  // namespace
}  // namespace qs::test
