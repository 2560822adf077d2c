// The set-up draws: one quad through the current set's `lit` pipeline with set 0 filled as the
// frame will fill it (the frame block's sun, an object matrix, a material naming a built-in
// texture, lamps and their cluster lists), then the tonemap pass over the result, on the 1.3 path
// and the older one, with validation: the BRDF under the sun, the camera cut-out, the alpha
// cut-off, a lamp's range and a cluster with too many lamps.
// The particle sort's 256-thread groups order blocks of 1024 and merge them by the global step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <glm/gtc/packing.hpp>

#include "render/GlObjects.h"
#include "render/Mesh.h"
#include "vk/FrameRecords.h"
#include "vk/VkRendererCore.h"
#include "context_fixture.h"

namespace qs::vk::test {
namespace {

// Each drawing test writes its records into the mapped buffers of frame slot 0, draws a quad with
// the renderer's own pipeline, and reads back the centre texel to compare with a value worked out
// by hand. FillSlot has to run before DrawQuad, which submits the work and leaves its colour
// targets in the shader-read layout that CentreTexel and the tonemap pass start from. The images
// and buffers made on the way belong to two vectors of the fixture until tear-down. The sort test
// uses the same slot and buffer helpers, but dispatches compute work and checks the whole buffer.
constexpr uint32_t kSize = 8;
// With these full masks a barrier waits for whatever came before and covers whatever follows, so
// the helpers need not know which stage wrote an image or will read it next.
constexpr VkPipelineStageFlags2 kAll = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
constexpr VkAccessFlags2 kAnyAccess = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
// the stages the context's pipeline layouts give their push-constant range
constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;

// Each path is its own test process (see the tests' CMake), so the context stays open from test
// to test of a path and SwiftShader compiles the renderer's pipelines once.
class RendererDrawTest : public ::testing::TestWithParam<bool> {
 protected:
  // TearDown only releases the context between tests; this closes it once, after the suite's last
  // test.
  static void TearDownTestSuite() { SharedContext::Close(); }
  void SetUp() override {
    glObjectsEnabled = false;
    UseDriver(kSwiftShader, true);
    // The choice must stand in the environment before the context is opened. The else branch
    // matters too: a value inherited from the shell would otherwise send the 1.3 run down the
    // older path.
    if (GetParam()) setenv("QS_VK_LEGACY", "1", 1);
    else unsetenv("QS_VK_LEGACY");
    ASSERT_TRUE(SharedContext::Open({64, 64}));
    // After a failed assertion here gtest skips the test body but still calls TearDown, so the
    // clean-up there also runs on a renderer that did not start.
    ASSERT_TRUE(renderer.Init(ctx));
  }
  void TearDown() override {
    // The test's own resources go first, while the allocator and device they came from are still
    // there.
    for (Image& image : images) ctx.DestroyImage(image);
    for (Buffer& buffer : buffers) ctx.DestroyBuffer(buffer);
    renderer.Shutdown();
    SharedContext::Release();
    unsetenv("QS_VK_LEGACY");
    // Compared last, so messages raised while destroying resources and shutting the renderer down
    // count as well.
    EXPECT_EQ(ValidationMessageCount(), m_messages) << "the validation layer reported messages";
  }

  // Transfer-source usage is added to every target because CentreTexel copies out of it. The
  // reference points into `images` and dies when the vector reallocates, so tests reserve room
  // before their first target.
  Image& Target(VkFormat format, VkImageUsageFlags usage) {
    images.push_back(ctx.CreateImage(kSize, kSize, format, usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT));
    return images.back();
  }
  // The `true` asks for memory that callers reach through `mapped`; they flush after writing and
  // invalidate before reading. The returned reference is bound to the vector's storage in the same
  // way as Target's.
  Buffer& HostBuffer(uint64_t size, VkBufferUsageFlags usage) {
    buffers.push_back(ctx.CreateBuffer(size, usage, true));
    return buffers.back();
  }

  // A frame block with the sun shining straight at the quad (its light pi, so a white Lambert
  // surface gives 0.96 + the lobe's 0.01), an orthographic view along the quad's normal, no sky.
  static GpuFrameBlock SunFrame() {
    GpuFrameBlock frame{};
    // With identity matrices a world position is already a clip position, so the quad at z 0.5
    // gets depth 0.5, inside Vulkan's range of 0 to 1. Equal current and previous matrices mean no
    // motion.
    frame.viewProj = frame.curViewProj = frame.prevViewProj = glm::mat4(1.0f);
    frame.sunDir = {0.0f, 0.0f, -1.0f, 1.0f};
    frame.sunColor = {float(M_PI), float(M_PI), float(M_PI), 0.0f};  // w 0: no shadows
    // The eye shares x and y with the centre pixel, so there the view direction runs along the
    // quad's normal and the Fresnel term is plain f0, 0.04.
    frame.cameraPos = {0.125f, -0.125f, 10.0f, 1.0f};
    frame.cameraForward = {0.0f, 0.0f, -1.0f, 0.0f};
    frame.params3 = {0.0f, float(kSize), float(kSize), 8.0f};
    frame.decalGrid = {0.05f, 24.0f / std::log(8000.0f), 0.0f, 0.0f};
    return frame;
  }

  // The frame block, object 0, material 0 and the lights of slot 0 as the frame would write them.
  void FillSlot(const GpuMaterial& material, const GpuFrameBlock& frame = SunFrame(),
                const std::vector<GpuLight>& lights = {}) {
    // This writes straight into memory the GPU reads, so no earlier submission may still be using
    // the slot. The previous object matrix equals the current one, which keeps the quad still.
    const VkRenderer::Core::PerFrame& slot = renderer.Slot(0);
    std::memcpy(slot.frame.mapped, &frame, sizeof(frame));
    glm::mat4 identity(1.0f);
    std::memcpy(slot.objects.mapped, &identity, sizeof(identity));
    std::memcpy(slot.prevObjects.mapped, &identity, sizeof(identity));
    std::memcpy(slot.materials.mapped, &material, sizeof(material));
    // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
    // Without lamps the buffer keeps its old records.
    if (!lights.empty()) std::memcpy(slot.lights.mapped, lights.data(), lights.size() * sizeof(GpuLight));
    // The mapped memory need not be host-coherent; without the flush the GPU could read records
    // from the previous case.
    for (const Buffer* b : {&slot.frame, &slot.objects, &slot.prevObjects, &slot.materials, &slot.lights})
      vmaFlushAllocation(ctx.allocator, b->allocation, 0, VK_WHOLE_SIZE);
  }

  // Draws a quad over the whole target with `lit` into the scene's four targets; gives target 0.
  Image& DrawQuad() {
    // These pointers lead into `images`, so the vector must not grow past its reserve during the
    // call. One draw with its readback takes five images and two buffers; the five cut-out cases
    // thus use 25 images and 10 buffers of the 64 reserved.
    std::vector<Image*> colours;
    // Under dynamic rendering the attachment formats, in this order, must equal those the bound
    // pipeline was created with, otherwise validation reports the draw.
    const VkFormat formats[4] = {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT,
                                 VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM};
    for (VkFormat f : formats)
      colours.push_back(&Target(f, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT));
    Image& depth = Target(VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    std::vector<Vertex> quad(6);
    const glm::vec2 corners[6] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
    for (int i = 0; i < 6; ++i) {
      quad[i].position = {corners[i], 0.5f};
      quad[i].normal = {0.0f, 0.0f, 1.0f};
      // Maps the corners from -1..1 to 0..1, so the texture spans the quad exactly once.
      quad[i].uv = corners[i] * 0.5f + 0.5f;
      quad[i].tangent = {1.0f, 0.0f, 0.0f, 1.0f};
    }
    Buffer& vertices = HostBuffer(sizeof(Vertex) * 6, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    std::memcpy(vertices.mapped, quad.data(), sizeof(Vertex) * 6);
    vmaFlushAllocation(ctx.allocator, vertices.allocation, 0, VK_WHOLE_SIZE);

    renderer.BeginSlot(0);
    renderer.FlushSlotWrites(0);
    // The lambda captures locals by reference and callers use the targets straight afterwards, so
    // the helper relies on Immediate having recorded and finished the work when it returns.
    ctx.Immediate([&](VkCommandBuffer cmd) {
      std::vector<VkRenderingAttachmentInfo> attachments;
      for (Image* c : colours) {
        // Coming from UNDEFINED discards the old contents, which costs nothing here because the
        // pass clears the image.
        ImageBarrier(cmd, c->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kAll,
                     VK_ACCESS_2_NONE, kAll, kAnyAccess);
        VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        a.imageView = c->view;
        a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // The clear colour stays zero from the brace initialisation. A discarded quad therefore
        // leaves 0 in the target, which is how the cut-out and alpha tests tell a dropped pixel
        // from a drawn one.
        a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        attachments.push_back(a);
      }
      ImageBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, kAll,
                   VK_ACCESS_2_NONE, kAll, kAnyAccess, VK_IMAGE_ASPECT_DEPTH_BIT);
      VkRenderingAttachmentInfo d{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      d.imageView = depth.view;
      d.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
      d.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
      // Nothing reads the depth after this pass, so its contents may be thrown away.
      d.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
      d.clearValue.depthStencil = {1.0f, 0};
      VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
      info.renderArea = {{0, 0}, {kSize, kSize}};
      info.layerCount = 1;
      info.colorAttachmentCount = 4;
      // Taken only after the last push_back, since a growing vector would have moved the array.
      info.pColorAttachments = attachments.data();
      info.pDepthAttachment = &d;
      vkCmdBeginRendering(cmd, &info);
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, renderer.CurrentScene().lit);
      // the scene passes' flipped viewport: the centre pixel lies at (0.125, -0.125)
      VkViewport viewport{0, float(kSize), float(kSize), -float(kSize), 0, 1};
      VkRect2D scissor{{0, 0}, {kSize, kSize}};
      vkCmdSetViewport(cmd, 0, 1, &viewport);
      vkCmdSetScissor(cmd, 0, 1, &scissor);
      // The flipped viewport reverses the winding on screen; with culling off the quad is drawn
      // whichever way its triangles turn.
      vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
      VkDescriptorSet set = renderer.Slot(0).setA;
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, renderer.LayoutSet().scene, 0, 1, &set, 0,
                              nullptr);
      PushBlock push;
      // Vulkan wants the flags to name every stage of the layout's range that these bytes overlap,
      // so naming only the vertex and fragment stages would draw a validation message.
      vkCmdPushConstants(cmd, renderer.LayoutSet().scene, kPushStages, 0, sizeof(push), &push);
      VkDeviceSize offset = 0;
      vkCmdBindVertexBuffers(cmd, 0, 1, &vertices.buffer, &offset);
      vkCmdDraw(cmd, 6, 1, 0, 0);
      vkCmdEndRendering(cmd);
      for (Image* c : colours) {
        // Sampling, the tonemap pass and CentreTexel all take the image in this layout.
        ImageBarrier(cmd, c->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     kAll, kAnyAccess, kAll, kAnyAccess);
      }
    });
    return *colours[0];
  }

  // The texel at the centre of an image that is ready for sampling, as its raw bytes.
  std::vector<uint8_t> CentreTexel(Image& image, uint32_t bytesPerTexel) {
    Buffer& host = HostBuffer(uint64_t(kSize) * kSize * bytesPerTexel, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    ctx.Immediate([&](VkCommandBuffer cmd) {
      ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   kAll, kAnyAccess, kAll, kAnyAccess);
      // A zero row length and image height mean tightly packed rows, which the offset computed
      // below depends on.
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {kSize, kSize, 1};
      vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host.buffer, 1, &region);
      // Puts the layout back as it was found, so the image can be sampled or read again
      // afterwards.
      ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   kAll, kAnyAccess, kAll, kAnyAccess);
    });
    vmaInvalidateAllocation(ctx.allocator, host.allocation, 0, VK_WHOLE_SIZE);
    // Row 4, column 4 of 8 is texel 36, or byte 288 at 8 bytes each. Its centre lies at 4.5
    // pixels, so x = 4.5 / 8 x 2 - 1 = 0.125, and the flipped viewport turns the same figure into
    // y = -0.125.
    const uint8_t* at = static_cast<const uint8_t*>(host.mapped) + (kSize / 2 * kSize + kSize / 2) * bytesPerTexel;
    return {at, at + bytesPerTexel};
  }

  // Only for images with four 16-bit float channels, eight bytes a texel. The bytes are copied
  // into the array because a byte vector's storage should not be read through a uint16_t pointer.
  glm::vec4 HalfTexel(Image& image) {
    std::vector<uint8_t> bytes = CentreTexel(image, 8);
    uint16_t h[4];
    std::memcpy(h, bytes.data(), 8);
    return {glm::unpackHalf1x16(h[0]), glm::unpackHalf1x16(h[1]), glm::unpackHalf1x16(h[2]), glm::unpackHalf1x16(h[3])};
  }

  Context& ctx = SharedContext::Object();
  VkRenderer owner;
  // Members are initialised in the order they are declared, so `owner` must stay above the
  // reference taken from it.
  VkRenderer::Core& renderer = owner.Internals();
  // The context outlives a test and so does its message count; this baseline, taken before SetUp,
  // makes a test answer for its own messages only.
  const uint64_t m_messages = ValidationMessageCount();
  std::vector<Image> images;
  std::vector<Buffer> buffers;
};

// The second texture is not white, which shows that the material's texture index is followed: red
// falls from 0.96 x 0.5 + 0.01 = 0.49 to 0.96 x 0.5 x 128 / 255 + 0.01 = 0.251.
TEST_P(RendererDrawTest, ALitQuadIsItsBrdfUnderTheSun) {
  struct Case {
    int32_t texture;
    glm::vec3 texel;
  } cases[] = {{kTexWhite, glm::vec3(1.0f)}, {kTexFlatNormal, glm::vec3(128.0f / 255.0f, 128.0f / 255.0f, 1.0f)}};
  images.reserve(32);
  buffers.reserve(32);
  for (const Case& c : cases) {
    GpuMaterial material;
    material.baseColor = {0.5f, 0.25f, 1.0f, 1.0f};
    material.tex = {c.texture, -1, -1, -1};
    material.params = {0.0f, 1.0f, 0.5f, 0.0f};
    FillSlot(material);
    glm::vec4 got = HalfTexel(DrawQuad());
    // Lambert (1 - F) albedo with F = f0 = 0.04 head on, plus GGX at roughness 1: D 1 / pi, V 1 / 4
    for (int ch = 0; ch < 3; ++ch)
      EXPECT_NEAR(got[ch], 0.96f * material.baseColor[ch] * c.texel[ch] + 0.01f, 0.004f) << "texture " << c.texture;
    EXPECT_EQ(got.a, 1.0f);
  }
}

TEST_P(RendererDrawTest, TheCameraCutoutKeepsWhatIsAtItsDistanceAndDropsWhatIsCloser) {
  images.reserve(64);
  buffers.reserve(64);
  // the centre pixel lies at (0.125, -0.125, 0.5), 2 m from the eye
  GpuFrameBlock frame = SunFrame();
  // The eye differs from the pixel in z alone, so the distance is 0.5 + 1.5 = 2 in numbers a float
  // holds exactly. The case right at the limit, a cut-out of 2.0, needs that.
  frame.cameraPos = {0.125f, -0.125f, -1.5f, 1.0f};
  const struct {
    float cutout;
    bool drawn;
  } cases[] = {{0.0f, true}, {1.9f, true}, {2.0f, true}, {2.01f, false}, {5.0f, false}};
  for (const auto& c : cases) {
    GpuMaterial material;
    material.baseColor = {1.0f, 1.0f, 1.0f, 1.0f};
    material.tex = {kTexWhite, -1, -1, -1};
    material.params = {0.0f, 1.0f, 0.5f, 0.0f};
    material.params2 = {-1.0f, c.cutout, 0.0f, 1.5f};
    FillSlot(material, frame);
    const glm::vec4 got = HalfTexel(DrawQuad());
    EXPECT_EQ(got.r > 0.5f, c.drawn) << "cut-out " << c.cutout << ": " << got.r;
  }
}

// The comparison includes the cut-off itself: 0.5 is drawn, 0.49 is not. A kept pixel is about
// 0.97 in red and a dropped one keeps the cleared 0, so the threshold of 0.5 separates them with
// room to spare.
TEST_P(RendererDrawTest, AlphaAtTheCutoffIsKeptAndBelowItDemoted) {
  images.reserve(64);
  buffers.reserve(64);
  const struct {
    float alpha;
    bool kept;
  } cases[] = {{0.5f, true}, {0.75f, true}, {0.49f, false}, {0.0f, false}};
  for (const auto& c : cases) {
    GpuMaterial material;
    material.baseColor = {1.0f, 1.0f, 1.0f, c.alpha};
    material.tex = {kTexWhite, -1, -1, -1};
    material.params = {0.0f, 1.0f, 0.5f, 1.0f};  // mask mode, cut-off 0.5
    FillSlot(material);
    const glm::vec4 got = HalfTexel(DrawQuad());
    EXPECT_EQ(got.r > 0.5f, c.kept) << "alpha " << c.alpha;
  }
}

// A point lamp 2 m in front of the centre pixel.
GpuLight LampInFront(float range, glm::vec3 colour) {
  GpuLight l{};
  // The lamp shares x and y with the centre pixel, so its light arrives along the normal, the
  // cosine is 1 and only distance and range shape the result.
  l.posRange = {0.125f, -0.125f, 2.5f, range};
  l.color = glm::vec4(colour, 0.0f);
  l.params = {1.0f, 1.0f, -1.0f, 0.0f};
  return l;
}

TEST_P(RendererDrawTest, ALampLightsUpToItsRangeAndNotAtIt) {
  images.reserve(64);
  buffers.reserve(64);
  GpuFrameBlock frame = SunFrame();
  // The sun is switched off and one lamp is counted, so the lamp is the only light. The cluster
  // lists are off too, as materialFlags.w is left at 0.
  frame.sunDir.w = 0.0f;
  frame.params2.x = 1.0f;
  GpuMaterial material;
  material.baseColor = {1.0f, 1.0f, 1.0f, 1.0f};
  material.tex = {kTexWhite, -1, -1, -1};
  material.params = {0.0f, 1.0f, 0.5f, 0.0f};
  // For range 4, (2 / 4)^4 = 1 / 16, so the result is 0.97 / pi x 16 x 15 / 16 / 4 = 1.158. At
  // range 2 the window reaches exactly 0, and at 1.5 it would be negative without the clamp.
  const struct {
    float range;
    float want;  // (0.96 + 0.01) / pi x 16 x clamp(1 - (2 / range)^4) / 2^2
  } cases[] = {{4.0f, 0.97f / float(M_PI) * 16.0f * (1.0f - 1.0f / 16.0f) / 4.0f}, {2.0f, 0.0f}, {1.5f, 0.0f}};
  for (const auto& c : cases) {
    FillSlot(material, frame, {LampInFront(c.range, glm::vec3(16.0f))});
    const glm::vec4 got = HalfTexel(DrawQuad());
    EXPECT_NEAR(got.g, c.want, 0.01f) << "range " << c.range;
  }
}

TEST_P(RendererDrawTest, AClusterWithTooManyLampsLightsWithEveryLamp) {
  images.reserve(64);
  buffers.reserve(64);
  GpuFrameBlock frame = SunFrame();
  frame.sunDir.w = 0.0f;
  frame.params2.x = 2.0f;
  GpuMaterial material;
  material.baseColor = {1.0f, 1.0f, 1.0f, 1.0f};
  material.tex = {kTexWhite, -1, -1, -1};
  material.params = {0.0f, 1.0f, 0.5f, 0.0f};
  // One lamp is red and one green, so each shows in a channel of its own and a lamp that is left
  // out can be named. Each gives 0.97 / pi x 8 x 15 / 16 / 4 = 0.579.
  const std::vector<GpuLight> lamps = {LampInFront(4.0f, {8.0f, 0.0f, 0.0f}), LampInFront(4.0f, {0.0f, 8.0f, 0.0f})};
  auto fillLists = [&](uint32_t value) {
    ctx.Immediate([&](VkCommandBuffer cmd) {
      vkCmdFillBuffer(cmd, renderer.LampListBuffer().buffer, 0, VK_WHOLE_SIZE, value);
    });
  };
  FillSlot(material, frame, lamps);
  const glm::vec4 everyLamp = HalfTexel(DrawQuad());
  EXPECT_GT(everyLamp.r, 0.1f);
  EXPECT_GT(everyLamp.g, 0.1f);

  frame.materialFlags.w = 1.0f;  // the lists are on
  // With all bits set, each cluster's count is more than a list can hold. The draw must then fall
  // back to the full set of lamps and match the picture made without lists exactly, not just
  // nearly.
  fillLists(0xFFFFFFFFu);
  FillSlot(material, frame, lamps);
  const glm::vec4 overflowing = HalfTexel(DrawQuad());
  for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(overflowing[ch], everyLamp[ch]) << "channel " << ch;

  fillLists(0u);  // every cluster's list empty
  FillSlot(material, frame, lamps);
  const glm::vec4 none = HalfTexel(DrawQuad());
  // Darkness here shows that the lists are really read; without it the match above could come from
  // a shader that ignores them.
  EXPECT_EQ(none.r, 0.0f);
  EXPECT_EQ(none.g, 0.0f);
}

TEST_P(RendererDrawTest, TheTonemapScalesByTheExposureAndEncodesForTheDisplay) {
  images.reserve(32);
  buffers.reserve(32);
  GpuMaterial material;  // black, lit by nothing, glowing (0.5, 0.25, 0)
  material.tex = {kTexWhite, -1, -1, -1};
  material.emissive = {0.5f, 0.25f, 0.0f, 1.0f};
  GpuFrameBlock frame = SunFrame();
  frame.sunDir.w = 0.0f;
  FillSlot(material, frame);
  Image& scene = DrawQuad();  // (0.5, 0.25, 0)
  const VkFormat window = ctx.swapchainFormat;
  // The target takes the swapchain's format because the tonemap pipeline has to match its
  // attachment. `scene` is a reference into the vector that grows here, so it survives only thanks
  // to the reserve.
  Image& out = Target(window, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  renderer.BeginSlot(0);
  renderer.FlushSlotWrites(0);
  VkDescriptorSetLayout inputsLayout = renderer.LayoutSet().postInputs;
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = renderer.Slot(0).pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &inputsLayout;
  VkDescriptorSet inputs = VK_NULL_HANDLE;
  ASSERT_EQ(vkAllocateDescriptorSets(ctx.device, &alloc, &inputs), VK_SUCCESS);
  // All four inputs get the scene image. The bloom and the other extras are turned off by the push
  // constants, but their bindings still need valid descriptors.
  for (uint32_t b = 0; b < 4; ++b) {
    renderer.WriteDescriptor(inputs, b, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, scene.view,
                             renderer.SamplerSet().nearestClamp, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }
  ctx.Immediate([&](VkCommandBuffer cmd) {
    ImageBarrier(cmd, out.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kAll,
                 VK_ACCESS_2_NONE, kAll, kAnyAccess);
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = out.view;
    a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = {{0, 0}, {kSize, kSize}};
    info.layerCount = 1;
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &a;
    vkCmdBeginRendering(cmd, &info);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, renderer.Fixed().tonemap);
    VkViewport viewport{0, 0, float(kSize), float(kSize), 0, 1};
    VkRect2D scissor{{0, 0}, {kSize, kSize}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    // The slot's set A is set 1 in this layout, whereas the lit pass binds it as set 0.
    VkDescriptorSet sets[2] = {inputs, renderer.Slot(0).setA};
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, renderer.LayoutSet().post, 0, 2, sets, 0, nullptr);
    // neutral white balance and grading at exposure 2, the plain curve, no bloom, sharpening, strip
    // or auto-exposure, SDR out
    const float push[16] = {1.0f, 1.0f, 1.0f, 2.0f,   1.0f, 1.0f, 0.0f, 0.0f,
                            1.0f / kSize, 1.0f / kSize, 0.0f, 0.0f,   0.0f, 0.0f, 0.0f, 1.0f};
    vkCmdPushConstants(cmd, renderer.LayoutSet().post, kPushStages, 0, sizeof(push), push);
    // No vertex buffer is used: three vertices make one triangle over the whole target, which is
    // why the load op may be DONT_CARE.
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    ImageBarrier(cmd, out.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 kAll, kAnyAccess, kAll, kAnyAccess);
  });
  std::vector<uint8_t> texel = CentreTexel(out, 4);
  auto encoded = [](float linear) {  // exposed, clipped, then display gamma 2.2
    return std::pow(std::min(linear * 2.0f, 1.0f), 1.0f / 2.2f) * 255.0f;
  };
  // The swapchain may store blue first, which puts red at byte 2 and blue at byte 0; green stays
  // at byte 1.
  const bool bgr = window == VK_FORMAT_B8G8R8A8_UNORM;
  // Red: 0.5 x 2 = 1, stored as 255. Green: 0.25 x 2 = 0.5, and 0.5^(1 / 2.2) = 0.73, stored as
  // about 186.
  EXPECT_NEAR(texel[bgr ? 2 : 0], encoded(0.5f), 1.5f);
  EXPECT_NEAR(texel[1], encoded(0.25f), 1.5f);
  EXPECT_NEAR(texel[bgr ? 0 : 2], 0.0f, 1.0f);
}

TEST_P(RendererDrawTest, TheParticleSortOrdersTwoBlocksWithItsGlobalStep) {
  // 2048 keys: each block of 1024 sorted, then stage 2048's global step and its in-block steps
  constexpr uint32_t kCount = 2048;
  buffers.reserve(8);
  // A pair is two 32-bit words, key then slot, so the buffer holds 16384 bytes.
  Buffer& order = HostBuffer(kCount * 8, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
  std::vector<uint32_t> pairs(kCount * 2);
  uint32_t seed = 12345;
  for (uint32_t i = 0; i < kCount; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The upper 20 bits are taken because the low bits of such a generator repeat after short
    // periods. Equal keys can still occur, so the checks below allow ties.
    pairs[i * 2] = seed >> 12;  // key
    pairs[i * 2 + 1] = i;       // slot
  }
  std::memcpy(order.mapped, pairs.data(), kCount * 8);
  vmaFlushAllocation(ctx.allocator, order.allocation, 0, VK_WHOLE_SIZE);

  renderer.BeginSlot(0);
  VkDescriptorSetLayout layout = renderer.LayoutSet().particleCompute;
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = renderer.Slot(0).pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  ASSERT_EQ(vkAllocateDescriptorSets(ctx.device, &alloc, &set), VK_SUCCESS);
  // Only binding 15, the pair buffer, is written; the test relies on the sort using no other
  // binding of this layout.
  renderer.WriteDescriptor(set, 15, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, order.buffer, VK_NULL_HANDLE, VK_NULL_HANDLE,
                           VK_IMAGE_LAYOUT_UNDEFINED);
  const VkPipelineLayout pipeLayout = renderer.LayoutSet().particleComputePipe;
  ctx.Immediate([&](VkCommandBuffer cmd) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, renderer.Fixed().particleSort);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeLayout, 0, 1, &set, 0, nullptr);
    auto step = [&](int32_t mode, int32_t k, int32_t j) {
      const int32_t values[3] = {mode, k, j};  // uMode, uK, uJ
      vkCmdPushConstants(cmd, pipeLayout, kPushStages, 0, sizeof(values), values);
      // Two groups, one for each block of 1024.
      vkCmdDispatch(cmd, kCount / 1024, 1, 1);
      // Each step reads and rewrites what the one before it wrote, so without this barrier the
      // dispatches could overlap and lose pairs.
      VkMemoryBarrier2 memory{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
      memory.srcStageMask = memory.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
      memory.srcAccessMask = VK_ACCESS_2_SHADER_WRITE_BIT;
      memory.dstAccessMask = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;
      VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
      dependency.memoryBarrierCount = 1;
      dependency.pMemoryBarriers = &memory;
      vkCmdPipelineBarrier2(cmd, &dependency);
    };
    step(0, 0, 0);
    // Compares keys 1024 apart, across the border between the blocks. It must leave the smaller
    // 1024 keys in the first block, because the last step moves keys only within a block.
    step(1, 2048, 1024);
    step(2, 2048, 0);
  });
  vmaInvalidateAllocation(ctx.allocator, order.allocation, 0, VK_WHOLE_SIZE);
  const uint32_t* sorted = static_cast<const uint32_t*>(order.mapped);
  // Ascending order alone would also hold if one pair had overwritten another; marking the slots
  // catches that.
  std::vector<bool> seen(kCount, false);
  for (uint32_t i = 0; i < kCount; ++i) {
    if (i > 0) ASSERT_LE(sorted[(i - 1) * 2], sorted[i * 2]) << "at " << i;
    const uint32_t slot = sorted[i * 2 + 1];
    // Checked before the slot is used as an index into `pairs` and `seen`.
    ASSERT_LT(slot, kCount);
    EXPECT_EQ(sorted[i * 2], pairs[slot * 2]) << "each key stays with its slot";
    seen[slot] = true;
  }
  // std::count returns a signed type, so the expected number is cast to a signed one as well.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(kCount)) << "no pair lost or doubled";
}

INSTANTIATE_TEST_SUITE_P(BothPaths, RendererDrawTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Older" : "Vulkan13"; });

}  // namespace
}  // namespace qs::vk::test
