// The OpenGL renderer drawing whole frames into a 64 x 64 picture on llvmpipe, with a scene, a
// camera and helpers to add boxes and lights and read pixels, GPU sections and textures back.
#pragma once

#include "app/core/Camera.h"
#include "app/core/GlLoader.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/RendererCore.h"
#include "render/renderer_gl_context.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include <glm/ext/matrix_transform.hpp>

namespace qs::test {

// Gives a test a complete renderer whose final picture lands in a small texture it can read back.
// A test fills the scene through the Add helpers, changes settings, the camera or components,
// calls Frame, and only then reads pixels, statistics or the renderer's own targets. The picture
// has a fixed size, which the pixel helper and the tests' coordinates rely on.
constexpr int kSize = 64;

class LitFrameTest : public RendererGlTest {
 protected:
  // A fatal failure in here skips the test's body but not TearDown; the names still 0 by then are
  // ignored when GL deletes them.
  void SetUp() override {
    RendererGlTest::SetUp();
    renderer.Settings().shadow_resolution = 256;  // small atlases keep llvmpipe quick
    renderer.Settings().aa = kAaOff;
    ASSERT_TRUE(renderer.CompilePrograms());
    output = MakeTexture2D(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, {kSize, kSize}, GL_NEAREST);
    glGenFramebuffers(1, &outputFramebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, outputFramebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, output, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    renderer.Settings().output_framebuffer = outputFramebuffer;
    camera.position = glm::vec3(0.0f, 3.0f, 8.0f);
    camera.pitch = -20.0f;
  }
  // Undoes SetUp in reverse, with the base class last, so that GL objects are released while they
  // still can be.
  void TearDown() override {
    scene.registry.Clear();
    glDeleteFramebuffers(1, &outputFramebuffer);
    glDeleteTextures(1, &output);
    renderer.Shutdown();
    RendererGlTest::TearDown();
  }

  // Without a material the box shares the fixture's grey one, so a change to grey shows on each
  // such box.
  Entity AddBox(const glm::vec3& at, const glm::vec3& half, std::shared_ptr<Material> material = nullptr) {
    const Entity e = scene.CreateEntity("Box");
    MeshRenderer mr;
    mr.primitives.push_back({MakeBoxMesh(half, 1.0f), material ? material : grey});
    scene.registry.Emplace<MeshRenderer>(e, mr);
    scene.registry.EmplaceOrReplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), at);
    return e;
  }
  // A light whose -Z axis is turned to direction.
  Entity AddLight(uint32_t kind, const glm::vec3& at, const glm::vec3& direction, float intensity) {
    const Entity e = scene.CreateEntity("Light");
    Light light;
    // The tests pass 0 for a sun, 1 for a point lamp and 2 for a spot.
    light.kind = kind;
    light.intensity = intensity;
    scene.registry.Emplace<Light>(e, light);
    Place(e, at, direction);
    return e;
  }
  // The direction must not be zero, as it is normalized.
  void Place(Entity e, const glm::vec3& at, const glm::vec3& direction) {
    const glm::vec3 z = -glm::normalize(direction);
    // A helper nearly parallel to z would make the cross product vanish. For a light pointing
    // straight down z is (0, 1, 0), so the x axis is the helper and x becomes (0, 0, 1).
    const glm::vec3 helper = std::abs(z.y) > 0.99f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0);
    const glm::vec3 x = glm::normalize(glm::cross(helper, z));
    scene.registry.EmplaceOrReplace<WorldTransform>(e).world =
        glm::mat4(glm::vec4(x, 0), glm::vec4(glm::cross(z, x), 0), glm::vec4(z, 0), glm::vec4(at, 1));
  }
  // The result refers to the renderer's own statistics, so copy a number that must outlast the
  // next frame.
  const RenderStats& Frame(glm::ivec2 size = {kSize, kSize}) {
    renderer.Render(scene, camera, size, 1.0f / 60.0f);
    Finish();
    return renderer.Stats();
  }
  std::array<int, 3> Pixel(int x, int y) {
    unsigned char p[4] = {};
    glBindFramebuffer(GL_READ_FRAMEBUFFER, outputFramebuffer);
    // y counts from the top here but from the bottom in GL: y = 0 reads row 63.
    glReadPixels(x, kSize - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    return {p[0], p[1], p[2]};
  }
  float GpuTime(const char* section) const {
    for (const auto& [name, ms] : renderer.ActiveGpuTimes())
      if (name == section) return ms;
    // Lets a check for more than 0 fail for an absent section too.
    return -1.0f;
  }

  Renderer::Core renderer;
  Scene scene;
  Camera camera;
  std::shared_ptr<Material> grey = std::make_shared<Material>();
  uint32_t output = 0;
  uint32_t outputFramebuffer = 0;
};

// A texture's RGBA float texels, rows from the bottom.
inline std::vector<glm::vec4> Texels(uint32_t texture, glm::ivec2 size) {
  // The size must be that of the texture's level 0, because GL writes the whole level without
  // knowing how long the vector is.
  std::vector<glm::vec4> texels(static_cast<size_t>(size.x) * size.y);
  glBindTexture(GL_TEXTURE_2D, texture);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, texels.data());
  return texels;
}


}  // namespace qs::test
