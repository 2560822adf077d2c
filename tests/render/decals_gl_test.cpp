// Decals in whole OpenGL frames on llvmpipe with the driver's debug output: a decal's colour lands
// on the floor inside its box and nowhere else, its picture comes through the decal atlas the right
// way round, the camera view keeps its decals after a mirror's reflection, and the statistics and the
// lit program's grid constant follow the settings.
#include "render/lit_frame_fixture.h"
#include "scene/Texture.h"
#include "scene/WorldSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <glm/ext/matrix_transform.hpp>

namespace qs {
namespace {

using test::kSize;
using test::LitFrameTest;

// Draws whole frames of a lit floor with decals and compares single pixels, the decal statistic
// and the grid constant left in the lit program. The fixture sets up an orthographic camera
// looking down, so At can turn floor metres into pixels without a projection. AddDecal and Paint
// make the boxes and their plain materials. A test changes the scene or the settings, calls Frame,
// and only then reads pixels or the constant, which belong to the last frame drawn.
class DecalsGlTest : public LitFrameTest {
 protected:
  void SetUp() override {
    LitFrameTest::SetUp();
    // straight down on a grey floor: 10 m across the picture, 6.4 pixels a metre
    camera.position = glm::vec3(0, 20, 0);
    camera.pitch = -89.0f;
    camera.ortho = true;
    camera.ortho_size = 10.0f;
    scene.settings.vignette = 0.0f;
    grey->base_color = glm::vec4(0.5f, 0.5f, 0.5f, 1.0f);
    grey->roughness = 1.0f;
    // The top of the box is at y = 0, and its 12 m width fills the 10 m picture.
    AddBox({0, -0.5f, 0}, {6, 0.5f, 6});
    AddLight(0, {0, 10, 0}, {0.1f, -1, 0.1f}, 3.0f);
  }
  // A decal box of half extents (hx, 0.5, hz) lying on the floor at (x, z), projected down its -Y.
  Entity AddDecal(float x, float z, float hx, float hz, std::shared_ptr<Material> material) {
    const Entity e = scene.CreateEntity("Decal");
    Decal decal;
    decal.material = std::move(material);
    scene.registry.Emplace<Decal>(e, decal);
    // The box spans -1 to 1 on each local axis, so it reaches from y = -0.5 to 0.5 and the floor's
    // surface runs through its middle.
    scene.registry.EmplaceOrReplace<WorldTransform>(e).world =
        glm::scale(glm::translate(glm::mat4(1.0f), {x, 0, z}), {hx, 0.5f, hz});
    return e;
  }
  // The picture's centre is pixel 32 and +Z runs down it: (1.5, -0.5) becomes (42, 29). Points
  // more than 5 m from the origin on either axis fall outside the picture.
  static glm::ivec2 At(float x, float z) {
    return {32 + static_cast<int>(std::lround(x * 6.4f)), 32 + static_cast<int>(std::lround(z * 6.4f))};
  }
  std::array<int, 3> PixelAt(float x, float z) {
    const glm::ivec2 p = At(x, z);
    return Pixel(p.x, p.y);
  }
  glm::vec4 GridConstant() {
    // A program keeps its uniform values after drawing, so this reads what the last view set. The
    // -1 fill shows up if GL writes nothing.
    glm::vec4 grid(-1.0f);
    glGetUniformfv(renderer.m_programs.lit.program, renderer.m_programs.lit.Location("uDecalGrid"), &grid.x);
    return grid;
  }
  static std::shared_ptr<Material> Paint(glm::vec3 colour) {
    auto m = std::make_shared<Material>();
    m->base_color = glm::vec4(colour, 1.0f);
    m->roughness = 1.0f;
    m->alpha_mode = 2;
    return m;
  }
};

// The tolerance is inclusive and applies to each channel by itself, not to the sum of the
// differences.
bool Near(const std::array<int, 3>& a, const std::array<int, 3>& b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

TEST_F(DecalsGlTest, ADecalColoursTheFloorInsideItsBoxOnlyAndCountsInTheStatistics) {
  struct Case {
    const char* name;
    bool lean;
  };
  for (const Case c : {Case{"full shading", false}, Case{"lean shading", true}}) {
    SCOPED_TRACE(c.name);
    // The programs are dropped and compiled again, so that each case runs with programs built for
    // its shading mode.
    renderer.Shutdown();
    renderer.m_leanShading = c.lean;
    renderer.Settings().decals = true;
    ASSERT_TRUE(renderer.CompilePrograms());
    const Entity decal = AddDecal(1.5f, 1.5f, 1.0f, 1.0f, Paint({1.0f, 0.0f, 0.0f}));
    // the same frame without it: an invisible decal adds nothing
    scene.registry.Get<Decal>(decal).visible = false;
    EXPECT_EQ(Frame().decals, 0u);
    // The box covers 0.5 to 2.5 m on both axes. The first point is its centre, the second is far
    // off, and the other four lie 0.8 to 1 m beyond one side each.
    const float probes[][2] = {{1.5f, 1.5f}, {-2.0f, -2.0f}, {1.5f, -0.5f}, {3.3f, 1.5f}, {1.5f, 3.3f}, {-0.3f, 1.5f}};
    std::array<std::array<int, 3>, 6> bare{};
    for (size_t i = 0; i < bare.size(); ++i) bare[i] = PixelAt(probes[i][0], probes[i][1]);
    // The checks below look for a drop of 20 in green and blue, which a black frame could not
    // show.
    EXPECT_GT(bare[0][0], 40) << "a lit grey floor";

    scene.registry.Get<Decal>(decal).visible = true;
    EXPECT_EQ(Frame().decals, 1u);
    const std::array<int, 3> painted = PixelAt(1.5f, 1.5f);
    EXPECT_GT(painted[0], bare[0][0] + 20) << "red inside the box";
    EXPECT_LT(painted[1], bare[0][1] - 20);
    EXPECT_LT(painted[2], bare[0][2] - 20);
    for (size_t i = 1; i < bare.size(); ++i)
      EXPECT_TRUE(Near(PixelAt(probes[i][0], probes[i][1]), bare[i], 3))
          << "the floor outside the box keeps its colour at " << probes[i][0] << ", " << probes[i][1];
    const glm::vec4 grid = GridConstant();
    EXPECT_FLOAT_EQ(grid.x, renderer.m_decalGrid.Near());
    EXPECT_GT(grid.y, 0.0f) << "the slice scale";
    EXPECT_FLOAT_EQ(grid.z, 1.0f) << "decals in view";
    EXPECT_FLOAT_EQ(grid.w, c.lean ? 0.0f : 1.0f) << "normal maps only with full shading";

    renderer.Settings().decals = false;
    EXPECT_EQ(Frame().decals, 0u);
    EXPECT_TRUE(Near(PixelAt(1.5f, 1.5f), bare[0], 3)) << "with decals off the floor is bare";
    EXPECT_FLOAT_EQ(GridConstant().z, 0.0f);
    // The scene outlives the loop pass, so a decal left here would be counted in the next case.
    scene.registry.Destroy(decal);
  }
}

TEST_F(DecalsGlTest, APictureComesThroughTheAtlasAlongTheBoxAxes) {
  // left half green, right half blue: u runs along the box's +X
  const uint8_t texels[] = {0, 255, 0, 255, 0, 0, 255, 255};
  // White paint leaves the picture's own colours unchanged.
  auto picture = Paint({1.0f, 1.0f, 1.0f});
  picture->base_color_texture = Texture::FromRgba8(texels, 2, 1, true);
  ASSERT_TRUE(picture->base_color_texture);
  // The box runs from x = -2 to 2 with the colour seam at 0. The pixels read at -1.2 and 1.2 are
  // well inside their halves, away from any filtering across the seam.
  AddDecal(0.0f, 0.0f, 2.0f, 1.0f, picture);
  EXPECT_EQ(Frame().decals, 1u);
  EXPECT_NE(renderer.m_decalAtlas.texture, 0u);
  EXPECT_FALSE(renderer.m_decalAtlas.mips_stale) << "the frame made the atlas's mips after the copy";
  const std::array<int, 3> left = PixelAt(-1.2f, 0.0f), right = PixelAt(1.2f, 0.0f);
  EXPECT_GT(left[1], left[2] + 40) << "green on the -X half";
  EXPECT_GT(right[2], right[1] + 40) << "blue on the +X half";

  // The names are copied first because Shutdown sets the renderer's own to 0.
  const std::array<uint32_t, 2> buffers = renderer.m_decalBuffers;
  ASSERT_NE(buffers[0], 0u);
  ASSERT_NE(buffers[1], 0u);
  renderer.Shutdown();
  auto isBuffer = reinterpret_cast<PFNGLISBUFFERPROC>(glfwGetProcAddress("glIsBuffer"));
  EXPECT_FALSE(isBuffer(buffers[0]) || isBuffer(buffers[1])) << "the shut-down deletes the decal buffers";
  EXPECT_EQ(renderer.m_decalBuffers[0], 0u);
}

TEST_F(DecalsGlTest, AfterAMirrorsReflectionTheCameraViewStillDrawsItsDecals) {
  camera.ortho = false;
  camera.position = glm::vec3(0, 3, 6);
  camera.pitch = -30.0f;
  auto glass = std::make_shared<Material>();
  glass->mirror = true;
  glass->metallic = 1.0f;
  glass->roughness = 0.02f;
  const Entity mirror = AddBox({0, 3, -4}, {4, 3, 0.05f}, glass);
  // The mirror plane lies on the box's front face, 0.05 m from its centre, and faces the camera on
  // the +Z side.
  scene.registry.Emplace<Mirror>(mirror, Mirror{{0, 0, 1}, {0, 0, 0.05f}});
  AddDecal(0.0f, 0.0f, 1.0f, 1.0f, Paint({1.0f, 0.0f, 0.0f}));
  renderer.Settings().mirrors = true;
  EXPECT_EQ(Frame().decals, 1u);
  // Without a reflection in this frame the checks below would pass without testing anything.
  ASSERT_FALSE(renderer.m_reflectedMirrors.empty()) << "the mirror is this frame's";

  // The camera has perspective here, so At doesn't apply. The decal's centre is projected instead,
  // with y flipped because pixel rows count from the top.
  const glm::vec4 clip = camera.Projection(1.0f) * camera.View() * glm::vec4(0, 0, 0, 1);
  const glm::vec2 ndc = glm::vec2(clip) / clip.w;
  const std::array<int, 3> painted =
      Pixel(static_cast<int>((ndc.x * 0.5f + 0.5f) * kSize), static_cast<int>((0.5f - ndc.y * 0.5f) * kSize));
  EXPECT_GT(painted[0], painted[1] + 40) << "the decal is drawn after the reflection";
  EXPECT_FLOAT_EQ(GridConstant().z, 1.0f);
}

}  // namespace
}  // namespace qs
