// clouds.glsl on llvmpipe against its CPU twins: the column and the shadow read through the noise
// texture at a few points match CloudCoverAt and CloudShadowAt.
#include "render/Clouds.h"
#include "render/GlTextures.h"
#include "render/RenderTargets.h"
#include "render/Shader.h"
#include "render/renderer_gl_context.h"
#include "render/test_shader_table.h"
#include "scene/Texture.h"
#include "scene/WorldSettings.h"

#include <gtest/gtest.h>

#include <vector>

#include <glm/geometric.hpp>

namespace qs {
namespace {

// Draws eight sample points through the real cloud shader code into a small float target and
// compares each value with the CPU function for the same point. The probe shader gives each point
// a block of 8 x 8 pixels and writes the column to red and the shadow to green. Settings reach
// both sides from one WorldSettings, by way of MakeCloudUniforms on the GPU side. The macros must
// be defined before clouds.glsl is included, as it reads its inputs through them.
constexpr const char* kProbeShader = R"(#version 450 core
layout(binding = 22) uniform sampler2D uCloudTex;
uniform vec4 uClouds[3];
uniform vec2 uPoints[8];
uniform vec3 uTowardSun;
#define CLOUD_TEX uCloudTex
#define CLOUDS0 uClouds[0]
#define CLOUDS1 uClouds[1]
#define CLOUDS2 uClouds[2]
#include "clouds.glsl"
out vec4 oColor;
void main() {
  vec2 p = uPoints[int(gl_FragCoord.x) / 8];  // one point per 8 x 8 block: no derivatives across it
  oColor = vec4(CloudColumn(p), CloudShadow(vec3(p.x, 2.0, p.y), uTowardSun), 0.0, 1.0);
}
)";

class CloudsGlTest : public test::RendererGlTest {};

TEST_F(CloudsGlTest, TheShadersColumnAndShadowMatchTheCpu) {
  test::TestShaderTable table = test::TestShaderTable::CopyOfEmbedded();
  // The probe goes into a copy of the embedded shaders, so its include finds the same clouds.glsl
  // without changing the shared table.
  table.Text("cloud_probe.frag") = kProbeShader;
  Shader probe;
  ASSERT_TRUE(probe.Link("fullscreen.vert", "cloud_probe.frag", "", table.Library()));
  const std::shared_ptr<Texture> noise = MakeCloudNoiseTexture();
  ASSERT_TRUE(noise && noise->gl_name != 0);

  WorldSettings s;
  s.cloud_mode = 2;
  s.cloud_cover = 0.55f;
  s.cloud_scale = 0.01f;
  s.cloud_shadows = 1.0f;
  s.cloud_offset = {13.0f, -7.5f};
  const glm::vec3 towardSun = glm::normalize(glm::vec3(0.2f, 1.0f, -0.4f));
  const std::vector<glm::vec2> points = {{0.3f, 0.7f},   {5.1f, 12.9f},  {-33.0f, 4.4f}, {61.7f, -18.2f},
                                         {140.5f, 2.25f}, {-7.7f, -71.3f}, {23.0f, 23.0f}, {79.9f, 0.05f}};
  // 64 x 8 pixels make eight blocks side by side, one per point. A 32-bit float format keeps the
  // results unrounded, where an 8-bit one would add steps of 1/255 to the comparison.
  const uint32_t target = MakeTexture2D(GL_RGBA32F, GL_RGBA, GL_FLOAT, {64, 8}, GL_NEAREST);
  uint32_t framebuffer = 0, vertexArray = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
  glGenVertexArrays(1, &vertexArray);
  glBindVertexArray(vertexArray);
  glViewport(0, 0, 64, 8);
  probe.Use();
  const CloudUniforms u = MakeCloudUniforms(s, false, 0, 0);
  // Sends the struct as three vec4, so its twelve floats must stay in the order in which the
  // shader reads uClouds[0] to uClouds[2].
  glUniform4fv(probe.Location("uClouds"), 3, u.Data());
  glUniform2fv(probe.Location("uPoints"), 8, &points[0].x);
  probe.SetVec3("uTowardSun", towardSun);
  // Unit 22 must match the binding written in the probe shader, since no sampler uniform is set
  // here.
  BindTexture(*noise, 22);
  // Three vertices without any buffer: the vertex shader makes the covering triangle by itself,
  // but a core profile still needs a vertex array bound.
  glDrawArrays(GL_TRIANGLES, 0, 3);
  std::vector<glm::vec4> read(64 * 8);
  glReadPixels(0, 0, 64, 8, GL_RGBA, GL_FLOAT, read.data());
  std::vector<glm::vec4> out(8);
  // Takes one pixel from the middle of each block, at row 4 and column 8i + 4. Point 1 is element
  // 4 * 64 + 12 = 268. Staying off the block edges keeps the neighbouring point out of the
  // derivatives.
  for (size_t i = 0; i < out.size(); ++i) out[i] = read[4 * 64 + i * 8 + 4];

  float spread = 0.0f;
  for (size_t i = 0; i < points.size(); ++i) {
    const float cover = CloudCoverAt(s, points[i].x, points[i].y);
    EXPECT_NEAR(out[i].x, cover, 0.03f) << "column at point " << i;
    EXPECT_NEAR(out[i].y, CloudShadowAt(s, {points[i].x, 2.0f, points[i].y}, towardSun), 0.03f) << "shadow " << i;
    // Measures how far the covers lie from that of point 0. Without this check the test would also
    // pass if both sides returned the same constant everywhere.
    spread = std::max(spread, std::abs(cover - CloudCoverAt(s, points[0].x, points[0].y)));
  }
  EXPECT_GT(spread, 0.3f) << "the points see both open sky and cloud";

  glDeleteVertexArrays(1, &vertexArray);
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteTextures(1, &target);
}

}  // namespace
}  // namespace qs
