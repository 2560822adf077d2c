// The reflections' denoiser in this process on SwiftShader with validation: a wall of a chosen
// roughness fills the scene's targets, a made-up reflections image (a checkerboard) is drawn into
// `reflections`, and the denoised result read back from reflPingA.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/packing.hpp>

#include "app/core/Camera.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "vk/VkRendererCore.h"
#include "renderer_fixture.h"

namespace qs::vk::test {
namespace {

// Puts a known half-size picture through the renderer's reflections denoiser within a normal frame
// and checks the pixels that come out. AddWall builds the scene, Pattern the input; Frame renders,
// overwrites the reflections target with the input, runs the denoiser and copies its output to
// readBack, whose red channel Result brings to the CPU. AddWall must come before Frame, which
// dereferences the scene, and Result needs an earlier Frame that was given a pattern. The
// denoiser's history lives on from one Frame to the next, which the second test relies on.
constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
// The half size is 32 x 24, the size of the reflections target, the patterns and the read-back
// image.
constexpr uint32_t kWidth = 64, kHeight = 48, kHalfWidth = kWidth / 2, kHalfHeight = kHeight / 2;

class DenoiseGpuTest : public RendererGpuTest {
 protected:
  DenoiseGpuTest() : RendererGpuTest({kWidth, kHeight}) {}
  void SetUp() override {
    RendererGpuTest::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so without this
    // check the lines below would use a renderer or context that never started.
    if (HasFatalFailure()) return;
    VkRendererSettings& s = renderer.Settings();
    // With these effects off the denoiser still runs, because Frame calls it directly.
    s.bloom = s.ssao = s.ssr = s.volumetrics = s.taa = s.motion_blur = s.dof = false;
    camera.position = glm::vec3(0.0f);
    // This yaw looks along negative z, where AddWall puts the wall.
    camera.yaw = -90.0f;
    // Black with alpha 0 everywhere: as the composite's second input it makes the pass a plain
    // copy of the first. Frame needs it, so it is made here.
    plain = Pattern(0.0f, 0.0f);
    readBack = ctx.CreateImage(kHalfWidth, kHalfHeight, VK_FORMAT_R16G16B16A16_SFLOAT,
                               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    images.push_back(readBack);
  }
  void TearDown() override {
    // The list holds the handles of every image made here, plain and readBack included. Those
    // members are copies and mustn't be destroyed a second time.
    for (Image& image : images) ctx.DestroyImage(image);
    RendererGpuTest::TearDown();
  }

  // The scene: a wall 5 m ahead filling the view.
  void AddWall(float roughness) {
    auto material = std::make_shared<Material>();
    material->base_color = glm::vec4(0.5f, 0.5f, 0.5f, 1.0f);
    material->roughness = roughness;
    // A new scene replaces the last one, so a test that calls this again has just the one wall
    // with the new roughness.
    scene = std::make_unique<Scene>();
    Entity e = scene->registry.Create();
    scene->registry.Emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -5.0f));
    scene->registry.Emplace<MeshRenderer>(e).primitives.push_back({MakeBoxMesh({20.0f, 20.0f, 0.5f}, 1.0f), material});
  }
  // A half-size reflections picture: a checkerboard of `bright` and `dark` with confidence 1; the
  // alpha of the second input of the copy below (0).
  Image Pattern(float bright, float dark) {
    std::vector<uint16_t> halves;
    for (uint32_t y = 0; y < kHalfHeight; ++y)
      for (uint32_t x = 0; x < kHalfWidth; ++x) {
        const float v = (x + y) % 2 == 0 ? bright : dark;
        // Alpha is 1 on the dark squares too, as long as one of the two colours isn't 0. Only
        // Pattern(0, 0) gets alpha 0.
        for (float c : {v, v, v, bright == 0.0f && dark == 0.0f ? 0.0f : 1.0f}) halves.push_back(glm::packHalf1x16(c));
      }
    images.push_back(ctx.CreateImage(kHalfWidth, kHalfHeight, VK_FORMAT_R16G16B16A16_SFLOAT,
                                     VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT));
    // The size is in bytes: 32 x 24 texels of 4 halves are 3072 halves, or 6144 bytes.
    ctx.UploadImage(images.back(), {halves.data()}, {halves.size() * 2}, false);
    // Returned by value: a later push_back may move the list's elements, and a reference would
    // then dangle. The list remains the owner.
    return images.back();
  }
  // One frame; with a pattern the reflections are made up from it and denoised.
  void Frame(const Image* reflected) {
    ASSERT_TRUE(ctx.BeginFrame(true));
    renderer.Render(*scene, camera, 1.0f / 60.0f);
    // A cut lasts for one frame. It is cleared before DenoiseReflections is called, so it has to
    // take effect through Render.
    camera.cut = false;
    if (reflected) {
      VkCommandBuffer cmd = ctx.frames[ctx.currentFrame].commands;
      const VkRenderer::Core::Targets& t = renderer.RenderTargets();
      ASSERT_EQ(t.reflections.width, kHalfWidth);
      ImageBarrier(cmd, t.reflections.image, kRead, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
      // the depth-of-field composite copies its first input where the second's alpha is 0
      renderer.DrawFullscreen(cmd, renderer.Fixed().dofComposite, t.reflections.view, {kHalfWidth, kHalfHeight},
                              renderer.PostInputs({{reflected->view, kRead}, {plain.view, kRead}}, true), nullptr, 0,
                              false);
      // The next reader is the denoiser's compute pass, so the barrier waits for the colour writes
      // and names the compute stage, not the fragment stage.
      ImageBarrier(cmd, t.reflections.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kRead,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
      const glm::mat4 p = camera.Projection(float(kWidth) / float(kHeight));
      // The x and y scales and the two depth terms of the projection (glm indexes column first)
      // are enough to turn a depth back into a view-space position.
      renderer.DenoiseReflections(cmd, {kHalfWidth, kHalfHeight}, {p[0][0], p[1][1], p[2][2], p[3][2]});
      // the result copied out the same way, into an image that can be read back
      ImageBarrier(cmd, readBack.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
      // The denoiser's image is read in the GENERAL layout it is kept in. The draw covers all of
      // readBack, so discarding its old contents through UNDEFINED above loses nothing.
      renderer.DrawFullscreen(
          cmd, renderer.Fixed().dofComposite, readBack.view, {kHalfWidth, kHalfHeight},
          renderer.PostInputs({{renderer.DenoiserImages().pingA.view, VK_IMAGE_LAYOUT_GENERAL}, {plain.view, kRead}}, true),
          nullptr, 0, false);
      // Result expects this layout. A frame without a pattern doesn't touch readBack, which then
      // still holds the earlier result.
      ImageBarrier(cmd, readBack.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    }
    ctx.EndFrame();
  }
  // The last denoised result's red channel.
  std::vector<float> Result() {
    const Image& image = readBack;
    const uint64_t size = uint64_t(image.width) * image.height * 8;
    Buffer host = ctx.CreateBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    ctx.Immediate([&](VkCommandBuffer cmd) {
      // The layout stays the same; the barrier is there to make the frame's writes, submitted
      // separately, visible to this copy.
      ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT);
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {image.width, image.height, 1};
      vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host.buffer, 1, &region);
    });
    // Host-visible memory needn't be coherent, so the CPU's view is refreshed before it is read.
    vmaInvalidateAllocation(ctx.allocator, host.allocation, 0, VK_WHOLE_SIZE);
    std::vector<float> red;
    const uint8_t* bytes = static_cast<const uint8_t*>(host.mapped);
    for (uint64_t i = 0; i < size / 8; ++i) {
      uint16_t h;
      // Red is the first 2 of each texel's 8 bytes; memcpy reads them without an aligned or typed
      // pointer.
      std::memcpy(&h, bytes + i * 8, 2);
      red.push_back(glm::unpackHalf1x16(h));
    }
    ctx.DestroyBuffer(host);
    return red;
  }
  // Rows lie one after another: (10, 10) is element 10 * 32 + 10 = 330. Nothing checks the range,
  // so x must stay below 32 and y below 24.
  static float At(const std::vector<float>& r, uint32_t x, uint32_t y) { return r[size_t(y) * kHalfWidth + x]; }

  std::unique_ptr<Scene> scene;
  Camera camera;
  std::vector<Image> images;
  Image plain, readBack;  // readBack: the last result, in transfer-source layout
};

TEST_F(DenoiseGpuTest, AMirrorSmoothSurfaceStaysSharpAndARoughOneIsSmoothed) {
  const struct Case {
    float roughness;
    bool sharp;
  } cases[] = {{0.05f, true}, {0.5f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.roughness);
    AddWall(c.roughness);
    const Image checker = Pattern(1.0f, 0.0f);
    Frame(&checker);
    const std::vector<float> r = Result();
    ASSERT_EQ(r.size(), size_t(kHalfWidth) * kHalfHeight);
    float largestStep = 0.0f, largestError = 0.0f;
    // A border of 4 pixels is left out, as a filter has fewer neighbours there. x ends at 27, so
    // the x + 1 below stays inside the row.
    for (uint32_t y = 4; y < kHalfHeight - 4; ++y)
      for (uint32_t x = 4; x < kHalfWidth - 4; ++x) {
        largestStep = std::max(largestStep, std::abs(At(r, x, y) - At(r, x + 1, y)));
        // The same parity rule as in Pattern: (4, 4) should be 1 and (5, 4) should be 0.
        largestError = std::max(largestError, std::abs(At(r, x, y) - ((x + y) % 2 == 0 ? 1.0f : 0.0f)));
      }
    if (c.sharp) {
      EXPECT_LT(largestError, 0.002f) << "the checkerboard passes unchanged";
    } else {
      // Neighbours in the input differ by exactly 1, so this asks for the contrast to be more than
      // halved.
      EXPECT_LT(largestStep, 0.5f) << "neighbours are averaged";
    }
  }
}

TEST_F(DenoiseGpuTest, HistoryCarriesOverConsecutiveFramesAndACutOrASkippedFrameResetsIt) {
  const struct Case {
    const char* name;
    bool cut, skip;
    bool blended;  // last frame's brighter board still shows
  } cases[] = {
      {"consecutive frames", false, false, true},
      {"a camera cut", true, false, false},
      {"a frame without reflections between", false, true, false},
  };
  // At this roughness the denoiser doesn't blur across pixels, as the test above checks, so a
  // change in a square's brightness comes from the history.
  AddWall(0.05f);
  const Image first = Pattern(1.0f, 0.0f), second = Pattern(0.5f, 0.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame(&first);
    // Rendered but not denoised, which breaks the run of consecutive frames.
    if (c.skip) Frame(nullptr);
    camera.cut = c.cut;
    Frame(&second);
    const std::vector<float> r = Result();
    ASSERT_EQ(r.size(), size_t(kHalfWidth) * kHalfHeight);
    const float bright = At(r, 10, 10);  // (x + y) even: a bright square
    if (c.blended) {
      // An even mix of 1.0 and 0.5 would give 0.75. Clipping pulls the old value towards this
      // frame's colours, so the limit sits only a little above the unmixed 0.5.
      EXPECT_GT(bright, 0.52f) << "half of the clipped history mixed in";
    } else {
      EXPECT_NEAR(bright, 0.5f, 0.002f) << "only this frame's reflections";
    }
    Frame(nullptr);  // the next case starts without history
  }
}

}  // namespace
}  // namespace qs::vk::test
