// The OpenGL renderer's baked lighting on llvmpipe: the level's lightmap and probe grid follow the
// world's paths (loaded once, dropped on an empty path, a missing file reported), the probe grid's
// texture shape, the streamed cells' arrays taking only changed slots until a layout change
// re-uploads every resident cell, and the sky light a direction receives.
#include "render/CellLighting.h"
#include "render/RendererCore.h"
#include "render/probe_file.h"
#include "render/renderer_gl_context.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qs {
namespace {

// Fixture for the baked lighting tests: each test gets its own renderer, log and temporary
// directory, drives the renderer's internals directly and reads the resulting textures back from
// GL to check them.
class BakedLightingGlTest : public test::RendererGlTest {
 protected:
  void SetUp() override {
    test::RendererGlTest::SetUp();
    // The base SetUp has to run first, because glfwGetProcAddress needs a current context to look
    // functions up in.
    getTexImage = reinterpret_cast<PFNGLGETTEXIMAGEPROC>(glfwGetProcAddress("glGetTexImage"));
    getLevelParameter =
        reinterpret_cast<PFNGLGETTEXTURELEVELPARAMETERIVPROC>(glfwGetProcAddress("glGetTextureLevelParameteriv"));
  }
  void TearDown() override {
    // The renderer shuts down before the base fixture tears down what its SetUp made. The owner
    // object itself is destroyed later, with the fixture, after TearDown has returned.
    renderer.Shutdown();
    test::RendererGlTest::TearDown();
  }
  // Queries mip level 0 by texture name, so it needs no binding and works alike for 2D, 3D and
  // array textures.
  GLint Level(uint32_t texture, GLenum what) {
    GLint value = 0;
    getLevelParameter(texture, 0, what, &value);
    return value;
  }
  // glGetTexImage returns a whole level, so every layer is read as RGBA floats and one is cut out.
  // The sizes passed must be the texture's real ones, since GL fills the buffer by the texture's
  // own size. For a 2 x 2 array of 3 layers that is 48 floats, and layer 1 is floats 16 to 31.
  std::vector<float> Layer(uint32_t array, int width, int height, int layers, int layer) {
    std::vector<float> all(static_cast<size_t>(width) * height * layers * 4);
    glBindTexture(GL_TEXTURE_2D_ARRAY, array);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    getTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA, GL_FLOAT, all.data());
    const size_t per = static_cast<size_t>(width) * height * 4;
    return std::vector<float>(all.begin() + static_cast<long>(per * layer), all.begin() + static_cast<long>(per * (layer + 1)));
  }

  // Declared before the reference below, which is initialised from it; members are initialised in
  // declaration order.
  Renderer owner;
  Renderer::Core& renderer = owner.Internals();
  test::TempDir dir;
  PFNGLGETTEXIMAGEPROC getTexImage = nullptr;
  PFNGLGETTEXTURELEVELPARAMETERIVPROC getLevelParameter = nullptr;
};

TEST_F(BakedLightingGlTest, TheLightmapLoadsOncePerPathAndAnEmptyPathDropsIt) {
  const std::string path = (dir / "lightmap.hdr").string();
  // Eight RGB texels, two rows of four.
  const std::vector<float> rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0.5f, 0.5f, 0.5f, 2, 2, 2, 3, 3, 3, 4, 4, 4};
  ASSERT_NE(stbi_write_hdr(path.c_str(), 4, 2, 3, rgb.data()), 0);
  for (int frame = 0; frame < 4; ++frame) renderer.LoadLightmap(path);
  EXPECT_EQ(log->Count("Baked lighting: " + path + " (4x2)"), 1) << "the same path every frame loads once";
  const uint32_t texture = renderer.m_lightmapTexture;
  ASSERT_NE(texture, 0u);
  EXPECT_EQ(Level(texture, GL_TEXTURE_INTERNAL_FORMAT), GL_RGB16F);
  std::vector<float> read(24);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  getTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_FLOAT, read.data());
  // Float 11 is the blue of the first row's last texel (3 * 3 + 2), written as 12. With the rows
  // flipped it would read 4.
  EXPECT_NEAR(read[11], 12.0f, 0.1f) << "values above 1 keep their range";

  renderer.LoadLightmap("");
  // The name saved in texture outlives the renderer's own handle, which is now 0, so the deletion
  // can still be checked.
  EXPECT_EQ(renderer.m_lightmapTexture, 0u);
  EXPECT_FALSE(glIsTexture_(texture)) << "the texture is deleted";

  const std::string missing = (dir / "missing.hdr").string();
  renderer.LoadLightmap(missing);
  // A path that failed is remembered too: the second call neither tries again nor repeats the
  // message.
  renderer.LoadLightmap(missing);
  EXPECT_EQ(log->Count("Could not load lightmap " + missing), 1);
  EXPECT_EQ(renderer.m_lightmapTexture, 0u);

  renderer.LoadLightmap(path);
  // The count runs over the whole test, so 2 is the first load plus this one.
  EXPECT_EQ(log->Count("Baked lighting: " + path + " (4x2)"), 2) << "coming back to the path loads it again";
  EXPECT_NE(renderer.m_lightmapTexture, 0u);
}

TEST_F(BakedLightingGlTest, AProbeFileBecomesANineTilesWideVolume) {
  test::ProbeFile file;
  file.nx = 4, file.ny = 2, file.nz = 3;
  file.spacing = 0.5f;
  file.origin = {-1.0f, 0.0f, 2.0f};
  // One entry for each of the 4 * 2 * 3 probes.
  for (int i = 0; i < 24; ++i) file.sh.push_back(test::ConstantSh(0.1f * static_cast<float>(i + 1)));
  const std::string path = (dir / "probes.qslp").string();
  file.Write(path);
  renderer.LoadLightProbes(path);
  renderer.LoadLightProbes(path);
  EXPECT_EQ(log->Count("Light probes: " + path + " (4x2x3, 0.50 m)"), 1);
  const uint32_t texture = renderer.m_probeTexture;
  ASSERT_NE(texture, 0u);
  // Nine tiles side by side, each 4 probes wide, give 36; height and depth stay ny and nz.
  EXPECT_EQ(Level(texture, GL_TEXTURE_WIDTH), 36);
  EXPECT_EQ(Level(texture, GL_TEXTURE_HEIGHT), 2);
  EXPECT_EQ(Level(texture, GL_TEXTURE_DEPTH), 3);
  EXPECT_EQ(Level(texture, GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA16F);
  EXPECT_EQ(renderer.m_probeGrid.nx, 4);

  // Only the magic changes, so the rest of the file is still well formed. The failed load must
  // also drop the grid loaded before it.
  file.magic = "NOPE";
  const std::string broken = (dir / "broken.qslp").string();
  file.Write(broken);
  renderer.LoadLightProbes(broken);
  EXPECT_EQ(renderer.m_probeTexture, 0u);
  EXPECT_TRUE(renderer.m_probeGrid.Empty()) << "a file that doesn't load leaves an empty grid";
  EXPECT_FALSE(glIsTexture_(texture));
  EXPECT_TRUE(log->Contains("Could not read light probes " + broken));
}

// Two cells of a 2 x 1 grid in slots 0 and 1 of three, with 2 x 2 lightmaps and 1 x 1 x 2 probes.
void FillCells(CellLighting& cells, float base) {
  cells.enabled = true;
  cells.slots.resize(3);
  cells.width = 2, cells.height = 1;
  cells.lightmap_size = 2;
  cells.probe_nx = 1, cells.probe_ny = 1, cells.probe_nz = 2;
  cells.table = {{0.0f, 0.0f}, {1.0f, 1.0f}};
  for (int s = 0; s < 2; ++s) {
    CellLightingSlot& slot = cells.slots[static_cast<size_t>(s)];
    slot.cell = s;
    // 16 floats are 2 x 2 RGBA texels, all holding base plus the slot number.
    slot.lightmap.assign(16, base + static_cast<float>(s));
    slot.probes.nx = 1, slot.probes.ny = 1, slot.probes.nz = 2;
    slot.probes.sh.assign(2, Sh9{});
    // A value that tells the slots apart: with base 1, slot 0 gets 11 and slot 1 gets 21.
    slot.probes.sh[0].c[0] = base + 10.0f * static_cast<float>(s + 1);
    slot.probes.distances.assign(2, {1, 1, 1, 1, 1, 1});
  }
  // The third slot holds no cell, yet the arrays still have a layer for it.
  cells.slots[2].cell = -1;
}

TEST_F(BakedLightingGlTest, CellsUploadOnlyChangedSlotsUntilALayoutChangeUploadsEveryResidentOne) {
  CellLighting cells;
  renderer.m_cellLighting = &cells;
  FillCells(cells, 1.0f);
  renderer.UploadCellLighting();
  ASSERT_NE(renderer.m_cellLightmapArray, 0u);
  ASSERT_NE(renderer.m_cellProbeArray, 0u);
  ASSERT_NE(renderer.m_cellSlotTable, 0u);
  EXPECT_EQ(Level(renderer.m_cellLightmapArray, GL_TEXTURE_DEPTH), 3) << "a layer per slot";
  EXPECT_EQ(Level(renderer.m_cellProbeArray, GL_TEXTURE_WIDTH), 9);
  EXPECT_EQ(Level(renderer.m_cellProbeArray, GL_TEXTURE_HEIGHT), 2);
  EXPECT_EQ(Layer(renderer.m_cellLightmapArray, 2, 2, 3, 1)[5], 2.0f);
  EXPECT_EQ(Layer(renderer.m_cellProbeArray, 9, 2, 3, 1)[0], 21.0f) << "slot 1's probe SH in its layer";
  for (int s = 0; s < 2; ++s) EXPECT_TRUE(cells.slots[static_cast<size_t>(s)].lightmap.empty()) << "CPU copy dropped";

  // Slot 1 changes: only it is written.
  cells.slots[0].lightmap.assign(16, 50.0f);
  cells.slots[1].lightmap.assign(16, 60.0f);
  // Slot 0 also has new data but is deliberately left out of the list, so an upload that ignored
  // the list would show 50 in its layer.
  cells.dirty = {1};
  renderer.UploadCellLighting();
  EXPECT_EQ(Layer(renderer.m_cellLightmapArray, 2, 2, 3, 0)[0], 1.0f) << "an unchanged slot is left alone";
  EXPECT_EQ(Layer(renderer.m_cellLightmapArray, 2, 2, 3, 1)[0], 60.0f);
  // The skipped slot keeps its CPU copy, as only an uploaded one is dropped.
  EXPECT_EQ(cells.slots[0].lightmap.size(), 16u);

  // A new layout: both arrays are made again and both resident cells written without being dirty.
  FillCells(cells, 100.0f);
  // The sizes are the same as before, so the generation alone signals the new layout.
  cells.generation += 1;
  cells.dirty.clear();
  renderer.UploadCellLighting();
  EXPECT_EQ(Layer(renderer.m_cellLightmapArray, 2, 2, 3, 0)[0], 100.0f);
  EXPECT_EQ(Layer(renderer.m_cellLightmapArray, 2, 2, 3, 1)[0], 101.0f);
  EXPECT_EQ(Layer(renderer.m_cellProbeArray, 9, 2, 3, 0)[0], 110.0f);
  EXPECT_TRUE(cells.slots[0].lightmap.empty() && cells.slots[1].lightmap.empty());
}

TEST_F(BakedLightingGlTest, SkyLightFollowsTheSkyAndABadDirectionGetsItsAverage) {
  renderer.m_sky.sh.c = {};
  // Coefficients are stored as red, green, blue per term: 0 to 2 are the constant term, and index
  // 4 below is the green of the next one.
  renderer.m_sky.sh.c[0] = renderer.m_sky.sh.c[1] = renderer.m_sky.sh.c[2] = 2.0f;  // a constant term
  renderer.m_sky.sh.c[3] = 0.0f, renderer.m_sky.sh.c[4] = 1.0f, renderer.m_sky.sh.c[5] = 0.0f;  // brighter towards +y
  renderer.m_skyIntensity = 1.5f;
  const glm::vec3 up = SkyIrradiance(owner, {0.0f, 3.0f, 0.0f});
  const glm::vec3 down = SkyIrradiance(owner, {0.0f, -1.0f, 0.0f});
  // Green is (0.56419 + 0.488603) * 1.5, about 1.579. Using the length of 3 unnormalised would
  // give about 3.045.
  EXPECT_NEAR(up.g, (0.282095f * 2.0f + 0.488603f) * 1.5f, 1e-4f) << "the direction is normalised";
  EXPECT_GT(up.g, down.g);
  const float average = 0.282095f * 2.0f * 1.5f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // None of these can be normalised: zero length, a NaN and an infinity. Only the constant term is
  // left, so green matches red despite its +y term.
  for (const glm::vec3& bad : {glm::vec3(0.0f), glm::vec3(nan, 0.0f, 1.0f), glm::vec3(INFINITY, 0.0f, 0.0f)}) {
    const glm::vec3 light = SkyIrradiance(owner, bad);
    EXPECT_NEAR(light.r, average, 1e-4f);
    EXPECT_NEAR(light.g, average, 1e-4f);
  }
  // While Vulkan draws its answer is used, and a bad direction gets its average over the axes.
  renderer.m_vulkan.sky_irradiance = [](const glm::vec3& d) { return glm::vec3(1.0f + d.y, 1.0f, 1.0f); };
  // The callback sees y = 1 and returns 1 + 1; the raw direction would have given 3.
  EXPECT_EQ(SkyIrradiance(owner, {0.0f, 2.0f, 0.0f}).r, 2.0f);
  // The +y and -y answers, 2 and 0, cancel out around the 1 of the other axes.
  EXPECT_NEAR(SkyIrradiance(owner, glm::vec3(0.0f)).r, 1.0f, 1e-6f);
}

}  // namespace
}  // namespace qs
