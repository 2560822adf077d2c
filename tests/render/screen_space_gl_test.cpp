// The OpenGL frame's mirror choice and its screen-space passes on llvmpipe: only the nearer of two
// mirrors reflects, a mirror seen from behind is turned round; skin too far away to scatter keeps
// its colour and the sky beside it stays out; motion blur's smear stops at 4 % of the picture's
// height; auto-focus jumps after a reset and eases otherwise.
#include "render/lit_frame_fixture.h"
#include "render/Frustum.h"
#include "render/Temporal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <glm/geometric.hpp>

namespace qs {
namespace {

using test::kSize;
using test::LitFrameTest;
using test::Texels;

class MirrorChoiceTest : public LitFrameTest {
 protected:
  Entity AddMirror(const glm::vec3& at, const glm::vec3& normal) {
    auto glass = std::make_shared<Material>();
    glass->mirror = true;
    glass->metallic = 1.0f;
    glass->roughness = 0.02f;
    const Entity e = AddBox(at, {1, 1, 0.01f}, glass);
    Mirror mirror;
    mirror.normal = normal;
    scene.registry.Emplace<Mirror>(e, mirror);
    return e;
  }
  Renderer::Core::MirrorChoice Choose() {
    Frame();  // gathers this frame's draw items
    const float aspect = 1.0f;
    const glm::mat4 viewProjection = camera.Projection(aspect) * camera.View();
    return renderer.ChooseMirror(scene, camera, FrustumPlanes(viewProjection), viewProjection);
  }
};

TEST_F(MirrorChoiceTest, TheNearerOfTwoMirrorsReflectsAndABackwardsOneIsTurnedRound) {
  camera.position = glm::vec3(0, 0, 8);
  camera.pitch = 0.0f;
  renderer.Settings().ssao = false;
  const Entity far = AddMirror({-1.5f, 0, -6}, {0, 0, 1});
  const Entity near = AddMirror({1.5f, 0, -2}, {0, 0, -1});  // its normal points away from the camera
  AddBox({0, -3, 0}, {0.5f, 0.5f, 0.5f});
  const Renderer::Core::MirrorChoice choice = Choose();
  ASSERT_TRUE(choice.chosen);
  EXPECT_EQ(choice.entity, static_cast<uint32_t>(near));
  EXPECT_NEAR(choice.plane.z, 1.0f, 1e-5f) << "turned to face the camera";
  EXPECT_NEAR(choice.plane.w, 2.0f, 1e-4f) << "the plane z = -2";
  ASSERT_EQ(renderer.m_reflectedMirrors.size(), 1u);
  EXPECT_EQ(renderer.m_reflectedMirrors[0], scene.registry.Get<MeshRenderer>(near).primitives[0].second.get())
      << "only the chosen mirror's materials show the reflection";
  const glm::vec4 p = choice.reflection * glm::vec4(0.3f, 0.7f, 1.0f, 1.0f);
  EXPECT_NEAR(p.z, -5.0f, 1e-4f) << "a point 3 m in front lands 3 m behind";
  EXPECT_NEAR(p.x, 0.3f, 1e-5f);

  scene.registry.Get<MeshRenderer>(near).visible = false;
  const Renderer::Core::MirrorChoice next = Choose();
  ASSERT_TRUE(next.chosen);
  EXPECT_EQ(next.entity, static_cast<uint32_t>(far)) << "a hidden mirror is passed over";

  renderer.Settings().ssr = false;
  renderer.Settings().mirrors = false;
  Frame();
  EXPECT_TRUE(renderer.m_reflectedMirrors.empty()) << "no mirror pass without reflections";
}

// A float texture of the texels, nearest filtering, clamped at the edges.
uint32_t FloatTexture(glm::ivec2 size, const std::vector<glm::vec4>& texels) {
  uint32_t texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, size.x, size.y, 0, GL_RGBA, GL_FLOAT, texels.data());
  for (GLenum p : {GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER}) glTexParameteri(GL_TEXTURE_2D, p, GL_NEAREST);
  for (GLenum p : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T}) glTexParameteri(GL_TEXTURE_2D, p, GL_CLAMP_TO_EDGE);
  return texture;
}

// Draws the program (already given its uniforms) over the inputs on units 0, 1, 2 into a float
// picture of that size and returns it, rows from the bottom.
std::vector<glm::vec4> RunPass(Renderer::Core& renderer, Shader& program, glm::ivec2 size,
                               const std::vector<std::vector<glm::vec4>>& inputs) {
  std::vector<uint32_t> textures;
  for (const std::vector<glm::vec4>& texels : inputs) textures.push_back(FloatTexture(size, texels));
  const uint32_t out = FloatTexture(size, std::vector<glm::vec4>(static_cast<size_t>(size.x) * size.y));
  uint32_t framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, out, 0);
  glViewport(0, 0, size.x, size.y);
  program.Use();
  for (size_t k = 0; k < textures.size(); ++k) {
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(k));
    glBindTexture(GL_TEXTURE_2D, textures[k]);
  }
  glActiveTexture(GL_TEXTURE0);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glBindVertexArray(renderer.m_startup.empty_vertex_array);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  std::vector<glm::vec4> result(static_cast<size_t>(size.x) * size.y);
  glReadPixels(0, 0, size.x, size.y, GL_RGBA, GL_FLOAT, result.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
  glDeleteTextures(1, &out);
  return result;
}

TEST_F(LitFrameTest, SkinScattersCloseUpAndKeepsItsColourFarAwayOrBesideTheSky) {
  // Stripes of skin, 4 px wide, 1 cm of scattering radius; 100 px across a metre at a metre.
  const glm::ivec2 size{64, 16};
  const float nearPlane = 0.1f, farPlane = 100.0f;
  auto depthFor = [&](float metres) { return (farPlane - nearPlane * farPlane / metres) / (farPlane - nearPlane); };
  struct Case {
    const char* name;
    float distance;
    bool blurred;
  };
  const Case cases[] = {
      {"half a metre away: 2 px of radius", 0.5f, true},
      {"ten metres away: a tenth of a pixel", 10.0f, false},
  };
  Shader& sss = renderer.m_programs.sss;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<glm::vec4> colour, spec, depth;
    for (int y = 0; y < size.y; ++y) {
      for (int x = 0; x < size.x; ++x) {
        colour.push_back((x / 4) % 2 == 0 ? glm::vec4(0.9f, 0.6f, 0.5f, 1.0f) : glm::vec4(0.1f, 0.05f, 0.05f, 1.0f));
        spec.push_back(glm::vec4(0.0f, 0.0f, 0.0f, -0.01f));
        depth.push_back(glm::vec4(depthFor(c.distance)));
      }
    }
    sss.Use();
    sss.SetFloat("uNear", nearPlane);
    sss.SetFloat("uFar", farPlane);
    sss.SetFloat("uScale", 100.0f);
    sss.SetFloat("uOrtho", 0.0f);
    sss.SetInt("uFinal", 0);
    sss.SetVec2("uDir", glm::vec2(1.0f / size.x, 0.0f));
    const std::vector<glm::vec4> out = RunPass(renderer, sss, size, {colour, spec, depth});
    float largest = 0.0f;
    for (size_t i = 0; i < out.size(); ++i) largest = std::max(largest, glm::length(glm::vec3(out[i] - colour[i])));
    if (c.blurred) {
      EXPECT_GT(largest, 0.1f) << "the stripes bleed into each other";
    } else {
      EXPECT_LT(largest, 1e-5f) << "under 0.75 px nothing moves";
    }
  }

  // A skin pixel beside the sky: taps on the sky count as the pixel's own colour.
  std::vector<glm::vec4> colour, spec, depth;
  for (int y = 0; y < size.y; ++y) {
    for (int x = 0; x < size.x; ++x) {
      const bool sky = x >= size.x / 2;
      colour.push_back(sky ? glm::vec4(0.2f, 0.4f, 1.0f, 1.0f) : glm::vec4(0.9f, 0.6f, 0.5f, 1.0f));
      spec.push_back(sky ? glm::vec4(0.0f, 0.0f, 0.0f, 1.0f) : glm::vec4(0.0f, 0.0f, 0.0f, -0.01f));
      depth.push_back(glm::vec4(sky ? 1.0f : depthFor(0.5f)));
    }
  }
  const std::vector<glm::vec4> out = RunPass(renderer, sss, size, {colour, spec, depth});
  const size_t edge = static_cast<size_t>(8) * size.x + size.x / 2 - 1;
  EXPECT_NEAR(out[edge].b, 0.5f, 1e-4f) << "no blue of the sky bleeds into the skin";
  EXPECT_NEAR(out[edge + 1].b, 1.0f, 1e-4f) << "the sky itself is left alone";
}

// motion_blur.frag over a picture white left of its middle column and black right of it, every
// pixel moving the same way; returns the width of the blurred edge in a row.
int BlurredEdgeWidth(Renderer::Core& renderer, glm::ivec2 size, float motionPixels, float shutter) {
  std::vector<glm::vec4> colour, motion, depth;
  for (int y = 0; y < size.y; ++y) {
    for (int x = 0; x < size.x; ++x) {
      colour.push_back(x < size.x / 2 ? glm::vec4(1.0f) : glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
      motion.push_back(glm::vec4(0.0f, 0.0f, motionPixels / static_cast<float>(size.x), 0.0f));
      depth.push_back(glm::vec4(0.5f));
    }
  }
  Shader& blur = renderer.m_programs.motion_blur;
  blur.Use();
  blur.SetMat4("uInvCurViewProj", glm::mat4(1.0f));
  blur.SetMat4("uPrevViewProj", glm::mat4(1.0f));
  blur.SetFloat("uShutter", shutter);
  blur.SetVec2("uTexel", 1.0f / glm::vec2(size));
  blur.SetFloat("uMaxPixels", MotionBlurMaxPixels(size.y));
  blur.SetInt("uFrame", 3);
  const std::vector<glm::vec4> out = RunPass(renderer, blur, size, {colour, motion, depth});
  int width = 0;
  for (int x = 0; x < size.x; ++x) {
    const float r = out[static_cast<size_t>(size.y / 2) * size.x + x].r;
    width += r > 0.02f && r < 0.98f ? 1 : 0;
  }
  return width;
}

TEST_F(LitFrameTest, MotionBlurSmearsAlongTheMotionUpToFourPercentOfTheHeight) {
  struct Case {
    const char* name;
    float motion;  // pixels a frame
    float shutter;
    int least, most;  // the blurred edge's width
  };
  const Case cases[] = {
      {"100 px at shutter 0.5 is capped at 43.2 px", 100.0f, 0.5f, 39, 46},
      {"40 px at shutter 0.5 smears 20 px", 40.0f, 0.5f, 16, 22},
      {"under 0.75 px the picture stays sharp", 1.0f, 0.5f, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int width = BlurredEdgeWidth(renderer, {256, 1080}, c.motion, c.shutter);
    EXPECT_GE(width, c.least);
    EXPECT_LE(width, c.most);
  }
}

TEST_F(LitFrameTest, AutoFocusJumpsAfterAResetThenEasesWithASixthOfASecond) {
  const glm::ivec2 size{64, 64};
  const float nearPlane = 0.1f, farPlane = 100.0f;
  // 2 m everywhere but a nearer 1.5 m patch under one of the five taps (0.03 right of the centre)
  std::vector<glm::vec4> depth;
  for (int y = 0; y < size.y; ++y) {
    for (int x = 0; x < size.x; ++x) {
      const float metres = (x == 33 || x == 34) && (y == 31 || y == 32) ? 1.5f : 2.0f;
      depth.push_back(glm::vec4((farPlane - nearPlane * farPlane / metres) / (farPlane - nearPlane)));
    }
  }
  const std::vector<glm::vec4> previous(static_cast<size_t>(size.x) * size.y, glm::vec4(10.0f));
  Shader& focus = renderer.m_programs.focus;
  auto run = [&](bool reset, float fixed) {
    focus.Use();
    focus.SetFloat("uNear", nearPlane);
    focus.SetFloat("uFar", farPlane);
    focus.SetFloat("uFixed", fixed);
    focus.SetFloat("uDt", 1.0f / 6.0f);
    focus.SetInt("uReset", reset ? 1 : 0);
    return RunPass(renderer, focus, size, {depth, previous})[0].r;
  };
  EXPECT_NEAR(run(true, 0.0f), 1.5f, 1e-3f) << "after a reset: the nearest of the five taps at once";
  EXPECT_NEAR(run(false, 0.0f), 10.0f + (1.5f - 10.0f) * (1.0f - std::exp(-1.0f)), 1e-3f) << "eased from 10 m";
  EXPECT_NEAR(run(false, 4.0f), 4.0f, 1e-5f) << "a fixed distance holds without easing";
}

}  // namespace
}  // namespace qs
