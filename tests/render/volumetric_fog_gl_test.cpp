// The volumetric fog pass in whole OpenGL frames on llvmpipe: it runs only with the fog switched on
// in both places, an anisotropy beyond the phase function's range is held at 0.95, and a lamp right
// on the march keeps a finite, bounded halo.
#include "app/core/Camera.h"
#include "app/core/GlLoader.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/RendererCore.h"
#include "render/renderer_gl_context.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "scene/WorldSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <glm/ext/matrix_transform.hpp>

namespace qs {
namespace {

// Side of the square output in pixels. The fog target has half that side, so the readback buffer
// and the middle texel index are both worked out from this number.
constexpr int kSize = 64;

class VolumetricFogGlTest : public test::RendererGlTest {
 protected:
  // The GL calls further down need a current context, so the base SetUp goes first. It leaves a
  // scene in which the march runs; each test then changes only the settings it is about.
  void SetUp() override {
    test::RendererGlTest::SetUp();
    renderer.Settings().shadow_resolution = 256;
    renderer.Settings().aa = kAaOff;
    renderer.Settings().volumetrics = true;
    renderer.m_leanShading = false;
    // A failure here ends SetUp before the texture and framebuffer are made, and gtest still calls
    // TearDown. The two handles are then 0, which glDelete calls ignore.
    ASSERT_TRUE(renderer.CompilePrograms());
    output = MakeTexture2D(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, {kSize, kSize}, GL_NEAREST);
    glGenFramebuffers(1, &outputFramebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, outputFramebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, output, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    renderer.Settings().output_framebuffer = outputFramebuffer;
    camera.position = glm::vec3(0.0f, 1.5f, 6.0f);
    const Entity floor = scene.CreateEntity("Floor");
    MeshRenderer mr;
    mr.primitives.push_back({MakeBoxMesh({20, 0.5f, 20}, 1.0f), std::make_shared<Material>()});
    scene.registry.Emplace<MeshRenderer>(floor, mr);
    scene.registry.EmplaceOrReplace<WorldTransform>(floor).world = glm::translate(glm::mat4(1.0f), {0, -0.5f, 0});
    scene.settings.fog = 0.05f;
    scene.settings.fog_volumetric = true;
  }
  // The GL objects and the renderer go before the base TearDown, because deleting them needs the
  // context to be current.
  void TearDown() override {
    scene.registry.Clear();
    glDeleteFramebuffers(1, &outputFramebuffer);
    glDeleteTextures(1, &output);
    renderer.Shutdown();
    test::RendererGlTest::TearDown();
  }
  // The half-size fog target: rgb in-scattered light, a transmittance.
  std::vector<glm::vec4> FogTexels() {
    renderer.Render(scene, camera, {kSize, kSize}, 1.0f / 60.0f);
    Finish();
    // The buffer starts at -1, a value no transmittance can have, so a readback that writes
    // nothing does not look like fog.
    std::vector<glm::vec4> texels(static_cast<size_t>(kSize / 2) * (kSize / 2), glm::vec4(-1.0f));
    auto getTexImage = reinterpret_cast<PFNGLGETTEXIMAGEPROC>(glfwGetProcAddress("glGetTexImage"));
    glBindTexture(GL_TEXTURE_2D, renderer.m_targets.fog.texture);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // The call is given no buffer length, so the vector has to match the texture exactly: 32 x 32
    // texels of four floats, 16384 bytes.
    getTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, texels.data());
    return texels;
  }

  Renderer::Core renderer;
  Scene scene;
  Camera camera;
  uint32_t output = 0;
  uint32_t outputFramebuffer = 0;
};

// Each case renders once, fills the fog target with -1 and renders again. If the centre alpha is
// still -1, the second frame left the target alone. The first case has all three switches on and
// each later one turns off a single switch.
TEST_F(VolumetricFogGlTest, TheMarchRunsOnlyWithFogOnInTheSettingsAndTheLevel) {
  struct Case {
    const char* what;
    bool volumetrics, levelVolumetric;
    float fog;
    bool marches;
  };
  const Case cases[] = {
      {"fog on", true, true, 0.05f, true},
      {"volumetrics off", false, true, 0.05f, false},
      {"the level's volumetric fog off", true, false, 0.05f, false},
      {"no fog", true, true, 0.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    renderer.Settings().volumetrics = c.volumetrics;
    scene.settings.fog_volumetric = c.levelVolumetric;
    scene.settings.fog = c.fog;
    FogTexels();  // the target exists after the first frame
    glBindFramebuffer(GL_FRAMEBUFFER, renderer.m_targets.fog.framebuffer);
    // Negative values survive a clear only in a floating-point target. A real transmittance lies
    // between 0 and 1, so -1 cannot be confused with a result.
    glClearColor(-1.0f, -1.0f, -1.0f, -1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // The clear colour is GL state that outlasts this block. Left at -1, it would reach any later
    // clear that does not set its own colour.
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    const std::vector<glm::vec4> texels = FogTexels();
    // Row 16, column 16 of the 32 x 32 target: 16 * 32 + 16 = 528.
    const glm::vec4 middle = texels[(kSize / 4) * (kSize / 2) + kSize / 4];
    EXPECT_EQ(middle.a >= 0.0f, c.marches) << "the fog target is written only when the fog marches";
    if (c.marches) {
      EXPECT_LT(middle.a, 0.95f) << "the fog takes some of the picture";
      EXPECT_GT(middle.r, 0.0f) << "and lights it";
    }
  }
}

// Uniform values stay in the program object after a frame, so the clamped number can be read back:
// 2 gives 0.95, -3 gives -0.95, and 0.3 passes unchanged.
TEST_F(VolumetricFogGlTest, AnAnisotropyOfTwoIsUsedAsNineFive) {
  for (float given : {2.0f, -3.0f, 0.3f}) {
    scene.settings.fog_anisotropy = given;
    FogTexels();
    float used = 0.0f;
    glGetUniformfv(renderer.m_programs.volumetric.program,
                   renderer.m_programs.volumetric.Location("uAnisotropy"), &used);
    EXPECT_FLOAT_EQ(used, std::clamp(given, -0.95f, 0.95f)) << given;
  }
}

TEST_F(VolumetricFogGlTest, ALampOnTheMarchKeepsAFiniteBoundedHalo) {
  // The lamp sits on the camera, so the first steps of every ray pass within centimetres of it.
  const Entity e = scene.CreateEntity("Lamp");
  Light lamp;
  lamp.kind = 1;
  lamp.intensity = 40.0f;
  lamp.range = 8.0f;
  lamp.cast_shadows = false;
  scene.registry.Emplace<Light>(e, lamp);
  scene.registry.EmplaceOrReplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), camera.position);
  scene.settings.fog_lamps = 1.0f;
  scene.settings.fog = 0.2f;
  const std::vector<glm::vec4> lit = FogTexels();
  // The same frame with the lamp at zero intensity. Subtracting it removes the sky's share and
  // leaves what the lamp alone adds.
  scene.registry.Get<Light>(e).intensity = 0.0f;
  const std::vector<glm::vec4> dark = FogTexels();
  // Scattered light is at most the brightest light a step sees: the lamp held at 0.2 m, plus the sky.
  const float cap = 40.0f * 25.0f / (4.0f * 3.14159265f);
  float brightest = 0.0f;
  for (size_t i = 0; i < lit.size(); ++i) {
    ASSERT_TRUE(std::isfinite(lit[i].r) && std::isfinite(lit[i].a)) << "texel " << i;
    // The cap is 40 * 25 / (4 * pi), about 79.6, where 25 is 1 / 0.2 squared. Without the limit on
    // distance, the inverse square would grow without bound near the camera.
    EXPECT_LE(lit[i].r - dark[i].r, cap) << "texel " << i;
    brightest = std::max(brightest, lit[i].r - dark[i].r);
  }
  // The upper bound alone would also hold if the lamp added nothing, so at least one texel must
  // gain visible light.
  EXPECT_GT(brightest, 0.1f) << "the lamp lights the fog around it";
}

}  // namespace
}  // namespace qs
