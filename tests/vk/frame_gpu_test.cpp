// Whole frames of the Vulkan renderer in this process on SwiftShader with validation (the fixture
// fails on any message): the frame block of a known camera, the camera cut, the GPU time names,
// the environment key and the targets' sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "app/core/Camera.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "vk/ShaderModule.h"
#include "vk/VkRendererCore.h"
#include "renderer_fixture.h"

namespace qs::vk::test {
namespace {

// Renders whole frames and checks what the renderer leaves behind for the CPU: the frame block,
// the history flags, the GPU marks, the targets and the read-back. The tests share a scene and a
// camera, change them, and call Frame(), which begins a context frame, renders and ends it. Clock,
// previous matrices and timings carry over from frame to frame, so the number and order of Frame()
// calls in a test matter. The last test also builds a depth pyramid in a frame of its own and
// recomputes it on the CPU from copies of the depth and the levels.
class FrameGpuTest : public RendererGpuTest {
 protected:
  void SetUp() override {
    RendererGpuTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
    // here before the renderer is touched.
    if (HasFatalFailure()) return;
    renderer.Settings().taa = false;  // no jitter: the matrices can be compared exactly
  }
  // The fixed step of 1/60 s is what the wind clock checks count in. An assertion that returns
  // needs a void function, and it leaves only this helper, not the test that called it.
  void Frame() {
    ASSERT_TRUE(ctx.BeginFrame(true));
    renderer.Render(scene, camera, 1.0f / 60.0f);
    ctx.EndFrame();
  }
  // The tolerance is absolute and per element, enough for rounding in matrix products but far
  // below the smallest camera step the tests make.
  static bool Same(const glm::mat4& a, const glm::mat4& b) {
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r)
        if (std::abs(a[c][r] - b[c][r]) > 1e-5f) return false;
    return true;
  }

  // The scene starts empty, which is why the first test can expect no sun and no lights, and why
  // the read-back test finds sky at the centre.
  Scene scene;
  Camera camera;
};

TEST_F(FrameGpuTest, TheFirstFramesBlockHasNoMotionAndAPerspectiveCamera) {
  camera.position = {1.0f, 2.0f, 3.0f};
  Frame();
  const GpuFrameBlock& fb = renderer.LastFrameBlock();
  // The aspect is that of the 64x48 output. With jitter off the projection can be rebuilt here
  // from the camera alone.
  const glm::mat4 expected = camera.Projection(64.0f / 48.0f) * camera.View();
  EXPECT_TRUE(Same(fb.viewProj, expected));
  EXPECT_TRUE(Same(fb.curViewProj, expected));
  EXPECT_TRUE(Same(fb.prevViewProj, fb.viewProj)) << "no previous matrices yet";
  // The inverse is checked by multiplying back to the identity, so no second inversion with its
  // own rounding is needed.
  EXPECT_TRUE(Same(fb.invViewProj * expected, glm::mat4(1.0f)));
  EXPECT_EQ(fb.cameraPos, glm::vec4(1.0f, 2.0f, 3.0f, 0.0f));
  EXPECT_FLOAT_EQ(fb.params3.y, 64.0f);
  EXPECT_FLOAT_EQ(fb.params3.z, 48.0f);
  EXPECT_FLOAT_EQ(fb.params2.z, 0.72f) << "the gradient's brightness: max(0.2, ambient 0.6) x 1.2";
  EXPECT_EQ(fb.sunDir.w, 0.0f) << "no sun light";
  EXPECT_TRUE(Same(fb.viewProjR, fb.viewProj)) << "one view: the second eye's is the first's";
  EXPECT_FLOAT_EQ(fb.params2.x, 0.0f) << "no lights";
  EXPECT_FLOAT_EQ(fb.wind0.w, 1.0f / 60.0f) << "the clock after one frame";
  EXPECT_FLOAT_EQ(fb.wind1.x, fb.wind0.w) << "the first frame's last time is its own";
  EXPECT_EQ(fb.ocean0, glm::vec4(500, 97, 19, 0));
  EXPECT_FLOAT_EQ(fb.gradeWB.r, 1.0f) << "6500 K";

  // a small step: the previous view-projection is the last frame's
  const glm::mat4 first = expected;
  // Half a metre is small enough not to count as a camera cut, which would have replaced the
  // previous matrix by the current one.
  camera.position.x += 0.5f;
  Frame();
  EXPECT_TRUE(Same(renderer.LastFrameBlock().prevViewProj, first));
  // The clock stands at 2/60 s after this second frame, so the field must lag by exactly one step.
  EXPECT_FLOAT_EQ(renderer.LastFrameBlock().wind1.x, 1.0f / 60.0f) << "last frame's time";
  EXPECT_FALSE(Same(renderer.LastFrameBlock().viewProj, first));

  camera.ortho = true;
  Frame();
  // The last component of the camera position marks an orthographic camera; it was 0 for the
  // perspective one above.
  EXPECT_EQ(renderer.LastFrameBlock().cameraPos.w, 1.0f);
}

TEST_F(FrameGpuTest, ACutDrawsThatFrameWithoutMotion) {
  struct Case {
    const char* label;
    glm::vec3 move;
    float turn;
    bool cut;
  };
  // Move and turn are tried one at a time, so each must trigger a cut by itself. The last case
  // combines both below their limits.
  const Case cases[] = {{"a 5 m jump", {5, 0, 0}, 0, true},
                        {"a 45 degree turn", {0, 0, 0}, 45, true},
                        {"a small step", {0.5f, 0, 0}, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Going back to the default camera can itself be a cut after the previous case. The first
    // frame absorbs that and the second leaves a history from a camera at rest.
    camera = Camera{};
    Frame();
    Frame();
    ASSERT_TRUE(renderer.History().prevValid);
    camera.position += c.move;
    camera.yaw += c.turn;
    // The matrix is copied before the frame, because rendering moves the history on to the new
    // camera.
    const glm::mat4 before = renderer.History().prevViewProj;
    Frame();
    const GpuFrameBlock& fb = renderer.LastFrameBlock();
    // On a cut the previous matrix is set to the current one, so positions reprojected with the
    // pair show no camera motion.
    EXPECT_EQ(Same(fb.prevViewProj, fb.curViewProj), c.cut);
    if (!c.cut) EXPECT_TRUE(Same(fb.prevViewProj, before));
    // TAA is off in this fixture, so these two stay false in the small step as well as after a
    // cut.
    EXPECT_FALSE(renderer.History().taaValid);
    EXPECT_FALSE(renderer.History().vendorValid);
  }
}

TEST_F(FrameGpuTest, EveryFrameMarksItsGpuTimesInOrder) {
  Frame();
  // The whole list is compared, order included, so a pass that is added, renamed or moved has to
  // be changed here too. The timing test below relies on the same names.
  const std::vector<std::string> expected = {
      "GI probes",  "particles + fluids", "shadows",        "depth pre-pass + AO", "mirror", "shading rates",
      "sky + opaque", "transparent + particles", "reflections", "volumetric fog", "TAA", "motion blur + DOF",
      "exposure", "bloom"};
  std::vector<std::string> marks(renderer.GpuMarks().begin(), renderer.GpuMarks().end());
  EXPECT_EQ(marks, expected);
  EXPECT_GT(renderer.Stats().render_cpu_ms, 0.0f);
  EXPECT_EQ(renderer.Stats().render_width, 64u);
  EXPECT_STREQ(renderer.Stats().upscaler, "off");
}

TEST_F(FrameGpuTest, TheMarksComeBackAsNamedGpuTimesTwoFramesLate) {
  ASSERT_NE(ctx.timestampPool, VK_NULL_HANDLE) << "SwiftShader has timestamps";
  Frame();
  Frame();
  // Two frame slots take turns, and a slot's timestamps are read only on its next use. The third
  // frame is thus the first that can report times, those of the first frame.
  EXPECT_TRUE(ctx.gpuTimes.named.empty()) << "a slot is read when it comes round again";
  EXPECT_EQ(ctx.gpuFrameMs, 0.0);
  Frame();
  // The times belong to an older frame than the marks they are compared with. The names still
  // match because the same passes run in each frame.
  ASSERT_EQ(ctx.gpuTimes.named.size(), renderer.GpuMarks().size());
  double sum = 0.0;
  for (size_t i = 0; i < ctx.gpuTimes.named.size(); ++i) {
    EXPECT_EQ(ctx.gpuTimes.named[i].name, renderer.GpuMarks()[i]);
    EXPECT_GE(ctx.gpuTimes.named[i].ms, 0.0f);
    sum += ctx.gpuTimes.named[i].ms;
  }
  EXPECT_GT(ctx.gpuFrameMs, 0.0);
  // The small margin covers rounding, as the passes are summed from floats and the frame time is
  // held apart.
  EXPECT_LE(sum, ctx.gpuFrameMs + 1e-3) << "the passes lie inside the frame";
  // the renderer hands the same list on (render_stats, the profiler, the benchmark)
  Frame();
  ASSERT_EQ(renderer.m_gpuTimes.size(), renderer.GpuMarks().size());
  EXPECT_EQ(renderer.m_gpuTimes.front().first, "GI probes");
  EXPECT_EQ(renderer.m_gpuTimes.back().first, "bloom");
}

TEST_F(FrameGpuTest, AGradientIsNotRemadeWhenTheSunMovesAPhysicalSkyIs) {
  // The gradient goes first, so the loop ends with the physical sky active, and the light checks
  // after it depend on that.
  for (bool physical : {false, true}) {
    SCOPED_TRACE(physical ? "physical" : "gradient");
    scene.settings.sky_physical = physical;
    scene.settings.sun_direction = {0.0f, 1.0f, 0.2f};
    Frame();
    // This is the frame in which the environment was last made, so an unchanged number means that
    // it was reused.
    const uint64_t made = renderer.EnvironmentChangeFrame();
    EXPECT_EQ(renderer.EnvironmentIsPhysical(), physical);
    Frame();
    EXPECT_EQ(renderer.EnvironmentChangeFrame(), made) << "nothing changed";
    scene.settings.sun_direction = {0.5f, 1.0f, 0.2f};
    Frame();
    // One comparison covers both skies: the number must change for the physical sky and must not
    // for the gradient.
    EXPECT_EQ(renderer.EnvironmentChangeFrame() != made, physical);
  }
  // the physical sky's light arrives from the read-back two frames later: more than the start value
  const glm::vec3 start = renderer.m_skySh[0];
  Frame();
  Frame();
  Frame();
  // Three frames have passed since the value was noted, which covers the two frames of delay.
  EXPECT_NE(renderer.m_skySh[0], start);
  EXPECT_GT(renderer.m_skySh[0].b, renderer.m_skySh[0].r) << "a clear sky's light is blue";
}

TEST_F(FrameGpuTest, TargetsFollowTheRenderScaleAndKeepTheExposure) {
  Frame();
  // The handle is copied, not referenced, so it can be compared after the targets have been remade
  // at another size.
  const VkImage exposure = renderer.RenderTargets().exposure[0].image;
  EXPECT_EQ(renderer.RenderTargets().sceneColor.width, 64u);
  EXPECT_EQ(renderer.RenderTargets().bloomDown.size(), 2u) << "32x24 and 16x12";
  EXPECT_EQ(renderer.RenderTargets().bloomUp.size(), 1u);
  renderer.Settings().taa = true;
  // Half scale separates the render size, 32x24, from the output size, 64x48, so each target below
  // shows which of the two it follows.
  renderer.Settings().render_scale = 0.5f;
  Frame();
  const VkRenderer::Core::Targets& t = renderer.RenderTargets();
  EXPECT_EQ(t.sceneColor.width, 32u);
  EXPECT_EQ(t.sceneColor.height, 24u);
  EXPECT_EQ(t.taaHistory[0].width, 64u) << "histories at the output size";
  // Ambient occlusion runs at half the render size: 64 x 0.5 / 2 = 16.
  EXPECT_EQ(t.ao.width, 16u);
  // Six levels are the full chain for a width of 32: 32, 16, 8, 4, 2, 1.
  EXPECT_EQ(t.transmissionCopy.mipLevels, 6u);
  EXPECT_EQ(t.exposure[0].image, exposure) << "the adapted exposure carries over";
}

TEST_F(FrameGpuTest, TheReadBackHoldsTheSkysDepthAndItsMotionUnderATurn) {
  float texel[4] = {};
  EXPECT_FALSE(renderer.ReadBackPixel(0.5f, 0.5f, texel)) << "no copy yet";
  Frame();
  // The request must be set before the frame that is to make the copy; that frame also clears it.
  renderer.m_readbackRequested = true;
  Frame();
  EXPECT_FALSE(renderer.m_readbackRequested) << "one shot";
  ASSERT_TRUE(renderer.ReadBackPixel(0.5f, 0.5f, texel));
  // The first two values of the texel are the motion in UV and the last is the depth, where 1 is
  // the far plane.
  EXPECT_EQ(texel[3], 1.0f) << "the sky is on the far plane";
  EXPECT_NEAR(texel[0], 0.0f, 1e-3f);
  EXPECT_NEAR(texel[1], 0.0f, 1e-3f);

  // Five degrees stay below the cut limit, so the previous matrix survives and the turn shows up
  // as motion.
  camera.yaw += 5.0f;  // to the right: far points move left on the screen
  renderer.m_readbackRequested = true;
  Frame();
  ASSERT_TRUE(renderer.ReadBackPixel(0.5f, 0.5f, texel));
  // the direction now at the centre was tan(5) / (tan(35) x aspect) to the right in NDC
  const float expected = -0.5f * std::tan(glm::radians(5.0f)) / (std::tan(glm::radians(35.0f)) * 64.0f / 48.0f);
  // With numbers: -0.5 x 0.0875 / (0.7002 x 1.3333) is about -0.047. The half is there because UV
  // spans 1 where NDC spans 2.
  EXPECT_NEAR(texel[0], expected, 2e-3f) << "this frame's UV minus last frame's";
  EXPECT_NEAR(texel[1], 0.0f, 1e-2f);
}

// A picture of floats, row after row.
struct Texels {
  uint32_t width = 0, height = 0;
  std::vector<float> values;
  // The values are packed without row padding, which the copies into this structure have to keep
  // to.
  float At(uint32_t x, uint32_t y) const { return values[size_t(y) * width + x]; }
};

// The farthest of the source texels one destination texel covers, the cover rounded outwards in
// integers as a pyramid level is built from the one below (or level 0 from the depth).
float FarthestBelow(const Texels& below, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  // Shrinking 48 rows to 32, row 0 covers source rows 0 and 1, since 48/32 leaves a remainder, and
  // row 1 covers rows 1 and 2. Neighbours may share a source row, but none is skipped, or a far
  // depth could be lost.
  auto span = [](uint32_t p, uint32_t src, uint32_t dst, uint32_t& lo, uint32_t& hi) {
    lo = p * src / dst;
    // The upper end is exclusive. It is kept at least one past the lower end and never beyond the
    // source, so the span holds a texel and stays inside the picture.
    hi = std::min(std::max((p + 1) * src / dst + ((p + 1) * src % dst ? 1u : 0u), lo + 1), src);
  };
  uint32_t x0, x1, y0, y1;
  span(x, below.width, width, x0, x1);
  span(y, below.height, height, y0, y1);
  // Zero is the near plane, so any depth read in the loop can only raise it.
  float farthest = 0.0f;
  for (uint32_t v = y0; v < y1; ++v)
    for (uint32_t u = x0; u < x1; ++u) farthest = std::max(farthest, below.At(u, v));
  return farthest;
}

// The scene depth (D32, resting depth-read-only) copied to the host.
Texels ReadDepth(Context& ctx, const Image& depth) {
  Texels out{depth.width, depth.height, std::vector<float>(size_t(depth.width) * depth.height)};
  // The buffer has to be host visible, since its mapped pointer is read below.
  Buffer host = ctx.CreateBuffer(out.values.size() * sizeof(float), VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
  ctx.Immediate([&](VkCommandBuffer cmd) {
    // The barrier waits for all earlier work on the depth, whichever pass it was, and moves the
    // image to the layout that the copy names.
    ImageBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_MEMORY_READ_BIT,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
    // Row length and image height stay zero, which means tightly packed rows and matches how
    // Texels indexes its values.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    region.imageExtent = {depth.width, depth.height, 1};
    vkCmdCopyImageToBuffer(cmd, depth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host.buffer, 1, &region);
    // The image goes back to its resting layout, because the renderer's next frame expects to find
    // it there.
    ImageBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                 VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1);
  });
  // Host memory need not be coherent, so the range is invalidated before the mapped pointer is
  // read.
  vmaInvalidateAllocation(ctx.allocator, host.allocation, 0, VK_WHOLE_SIZE);
  std::memcpy(out.values.data(), host.mapped, out.values.size() * sizeof(float));
  ctx.DestroyBuffer(host);
  return out;
}

// Every level of a pyramid (R32F storage, resting in general layout), read through its level
// views by a small compute program, since the pyramid has no copy usage.
std::vector<Texels> ReadPyramid(Context& ctx, const Image& pyramid, const std::vector<VkImageView>& levels) {
  InitialiseGlslang();
  // Groups are 8x8, so a dispatch can run past the edge of a small level. The size test keeps
  // those invocations from writing, which would otherwise land in other rows or beyond the buffer.
  const char* text = R"(#version 450
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0, r32f) uniform readonly image2D level;
layout(binding = 1, std430) buffer Out { float texels[]; };
layout(push_constant) uniform Size { ivec2 size; };
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x < size.x && p.y < size.y) texels[p.y * size.x + p.x] = imageLoad(level, p).r;
}
)";
  std::vector<uint32_t> words;
  std::string log;
  // This is an expectation and not an assertion, because an assertion would need a function that
  // returns void.
  EXPECT_EQ(CompileGlsl("pyramid read-back", text, ShaderStage::Compute, "", SpirvTarget::Vulkan11, words, log),
            GlslResult::Compiled)
      << log;
  VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  moduleInfo.codeSize = words.size() * sizeof(uint32_t);
  moduleInfo.pCode = words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  vkCreateShaderModule(ctx.device, &moduleInfo, nullptr, &module);
  VkDescriptorSetLayoutBinding bindings[2] = {
      {0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
  VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  setInfo.bindingCount = 2;
  setInfo.pBindings = bindings;
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
  vkCreateDescriptorSetLayout(ctx.device, &setInfo, nullptr, &setLayout);
  // Eight bytes hold the two 32-bit integers of the level's size.
  VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 8};
  VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layoutInfo.setLayoutCount = 1;
  layoutInfo.pSetLayouts = &setLayout;
  layoutInfo.pushConstantRangeCount = 1;
  layoutInfo.pPushConstantRanges = &range;
  VkPipelineLayout pipeLayout = VK_NULL_HANDLE;
  vkCreatePipelineLayout(ctx.device, &layoutInfo, nullptr, &pipeLayout);
  VkComputePipelineCreateInfo pipeInfo{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  pipeInfo.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                    module, "main", nullptr};
  pipeInfo.layout = pipeLayout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  vkCreateComputePipelines(ctx.device, VK_NULL_HANDLE, 1, &pipeInfo, nullptr, &pipeline);
  const uint32_t count = static_cast<uint32_t>(levels.size());
  // Each level gets a set with one image and one buffer, so the pool holds exactly as many of each
  // as there are levels.
  VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, count}, {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, count}};
  VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  poolInfo.maxSets = count;
  poolInfo.poolSizeCount = 2;
  poolInfo.pPoolSizes = sizes;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  vkCreateDescriptorPool(ctx.device, &poolInfo, nullptr, &pool);

  std::vector<Texels> out(count);
  std::vector<Buffer> hosts(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Each level halves the one before and stops at 1. For 64x32, level 6 is 64 >> 6 = 1 wide, and
    // its height of 32 >> 6 = 0 is raised to 1.
    out[i].width = std::max(pyramid.width >> i, 1u);
    out[i].height = std::max(pyramid.height >> i, 1u);
    out[i].values.resize(size_t(out[i].width) * out[i].height);
    hosts[i] = ctx.CreateBuffer(out[i].values.size() * sizeof(float), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
  }
  ctx.Immediate([&](VkCommandBuffer cmd) {
    // The pyramid was written by compute shaders, so those writes must be finished and visible
    // before this shader loads from the image.
    VkMemoryBarrier2 after{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    after.srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    after.srcAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    after.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    after.dstAccessMask = VK_ACCESS_2_SHADER_STORAGE_READ_BIT;
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &after;
    vkCmdPipelineBarrier2(cmd, &dependency);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    // Every level has its own set. The dispatches are only recorded here, and rewriting a set
    // already bound in the command buffer would make the recording invalid.
    for (uint32_t i = 0; i < count; ++i) {
      VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
      alloc.descriptorPool = pool;
      alloc.descriptorSetCount = 1;
      alloc.pSetLayouts = &setLayout;
      VkDescriptorSet set = VK_NULL_HANDLE;
      vkAllocateDescriptorSets(ctx.device, &alloc, &set);
      // A storage image needs no sampler, and general is the layout in which the levels rest, so
      // no transition is recorded.
      VkDescriptorImageInfo image{VK_NULL_HANDLE, levels[i], VK_IMAGE_LAYOUT_GENERAL};
      VkDescriptorBufferInfo buffer{hosts[i].buffer, 0, VK_WHOLE_SIZE};
      VkWriteDescriptorSet writes[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
      writes[0].dstSet = writes[1].dstSet = set;
      writes[0].descriptorCount = writes[1].descriptorCount = 1;
      writes[0].dstBinding = 0;
      writes[0].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
      writes[0].pImageInfo = &image;
      writes[1].dstBinding = 1;
      writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      writes[1].pBufferInfo = &buffer;
      vkUpdateDescriptorSets(ctx.device, 2, writes, 0, nullptr);
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeLayout, 0, 1, &set, 0, nullptr);
      const int32_t size[2] = {int32_t(out[i].width), int32_t(out[i].height)};
      vkCmdPushConstants(cmd, pipeLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof size, size);
      // Rounding up covers partial groups: 64 texels need 8 groups, and a width of 1 still needs
      // one.
      vkCmdDispatch(cmd, (out[i].width + 7) / 8, (out[i].height + 7) / 8, 1);
    }
    // The dispatches need no barrier between them, as each writes its own buffer and the image is
    // only read. This one makes the results visible to the host.
    VkMemoryBarrier2 toHost{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    toHost.srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    toHost.srcAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    toHost.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    toHost.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    // The dependency is used again with its count of one, and only the pointer changes.
    dependency.pMemoryBarriers = &toHost;
    vkCmdPipelineBarrier2(cmd, &dependency);
  });
  // The commands must be complete when Immediate returns, since the buffers are read and destroyed
  // from here on. Destroying the pool afterwards also frees the sets.
  for (uint32_t i = 0; i < count; ++i) {
    vmaInvalidateAllocation(ctx.allocator, hosts[i].allocation, 0, VK_WHOLE_SIZE);
    std::memcpy(out[i].values.data(), hosts[i].mapped, out[i].values.size() * sizeof(float));
    ctx.DestroyBuffer(hosts[i]);
  }
  vkDestroyDescriptorPool(ctx.device, pool, nullptr);
  vkDestroyPipeline(ctx.device, pipeline, nullptr);
  vkDestroyPipelineLayout(ctx.device, pipeLayout, nullptr);
  vkDestroyDescriptorSetLayout(ctx.device, setLayout, nullptr);
  vkDestroyShaderModule(ctx.device, module, nullptr);
  return out;
}

TEST_F(FrameGpuTest, PyramidsAreMadeForTheRenderSizeAndBuiltFromTheDepth) {
  // a near box on the left, a farther one on the right, sky between: depths to tell apart
  camera.position = glm::vec3(0.0f);
  camera.yaw = -90.0f;  // along -Z
  // Each pair is a centre and the half extents. The front faces lie at z = -2.5 and z = -8.5, so
  // the two boxes have clearly different depths.
  for (const auto& [centre, half] : {std::pair{glm::vec3(-1.2f, 0.0f, -3.0f), glm::vec3(0.6f, 0.8f, 0.5f)},
                                     std::pair{glm::vec3(2.5f, -0.5f, -9.0f), glm::vec3(1.5f, 1.0f, 0.5f)}}) {
    auto material = std::make_shared<Material>();
    Entity e = scene.registry.Create();
    scene.registry.Emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), centre);
    scene.registry.Emplace<MeshRenderer>(e).primitives.push_back({MakeBoxMesh(half, 1.0f), material});
  }
  // This frame fills the scene depth that the pyramid is built from, so it has to come before the
  // build.
  Frame();
  // The width of 64 is kept and the height of 48 goes down to 32, the next lower power of two.
  // Seven levels then lead from 64 to 1.
  renderer.EnsureHzb({64, 48});
  const VkRenderer::Core::DepthPyramids& hzb = renderer.Pyramids();
  ASSERT_TRUE(hzb.image[0].image);
  EXPECT_EQ(hzb.image[0].width, 64u);
  EXPECT_EQ(hzb.image[0].height, 32u);
  EXPECT_EQ(hzb.levels[1].size(), 7u);
  EXPECT_FALSE(hzb.complete);
  // The index is 0 or 1, so the exclusive or picks the other image. It is taken before the build
  // and used for the read-back afterwards.
  const int built = hzb.index ^ 1;  // the one not holding the last completed pyramid
  // the scene depth rests in depth-read-only layout between frames, as the pyramid pass wants it
  ASSERT_TRUE(ctx.BeginFrame(false));
  // Render() is not called in this frame, so the slot is begun by hand before the build records
  // into its command buffer.
  renderer.BeginSlot(ctx.currentFrame);
  EXPECT_TRUE(renderer.BuildHzb(ctx.frames[ctx.currentFrame].commands, {64, 48}));
  ctx.EndFrame();
  // The frame has only been submitted, so the GPU must finish before the depth and the levels are
  // read.
  vkDeviceWaitIdle(ctx.device);

  const Image& depthImage = renderer.RenderTargets().sceneDepth;
  // ReadDepth copies four bytes per texel as a float, which holds only for this format.
  ASSERT_EQ(depthImage.format, VK_FORMAT_D32_SFLOAT);
  const Texels depth = ReadDepth(ctx, depthImage);
  const float nearest = *std::min_element(depth.values.begin(), depth.values.end());
  const float farthest = *std::max_element(depth.values.begin(), depth.values.end());
  // A picture of one single depth would match at each level whatever texels were covered, so the
  // comparison needs at least two.
  ASSERT_LT(nearest, farthest) << "the boxes stand in front of the sky";
  EXPECT_LT(depth.At(16, 24), depth.At(52, 28)) << "the left box is the nearer";

  const std::vector<Texels> levels = ReadPyramid(ctx, hzb.image[built], hzb.levels[built]);
  ASSERT_EQ(levels.size(), 7u);
  int mismatches = 0;
  for (size_t i = 0; i < levels.size(); ++i) {
    // Each level is checked against the level actually read below it, so a wrong level is reported
    // by itself and does not make the ones above it fail.
    const Texels& below = i == 0 ? depth : levels[i - 1];
    for (uint32_t y = 0; y < levels[i].height; ++y)
      for (uint32_t x = 0; x < levels[i].width; ++x) {
        // Level 0 is 64x32 over a depth of 64x48, so texel (16,16) covers column 16 and rows 24
        // and 25.
        const float expected = FarthestBelow(below, x, y, levels[i].width, levels[i].height);
        // Exact comparison is right, because taking a maximum only picks one of the values and
        // computes no new one. All mismatches are counted, but only the first five are printed.
        if (levels[i].At(x, y) != expected && ++mismatches <= 5)
          ADD_FAILURE() << "level " << i << " texel " << x << "," << y << ": " << levels[i].At(x, y)
                        << ", the farthest below is " << expected;
      }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(levels.back().width, 1u);
  // The covers leave no gaps, so the maximum of the whole depth picture must travel up to the last
  // level.
  EXPECT_EQ(levels.back().At(0, 0), farthest) << "the top holds the farthest depth of the picture";
  // a level-0 texel over the near box alone keeps the box's depth, not the sky's
  EXPECT_LT(levels[0].At(16, 16), farthest);
  // It also shows that a normal frame still runs after the depth was moved to another layout and
  // back.
  Frame();  // the next frame's depth pass follows the pyramid's reads
}

}  // namespace
}  // namespace qs::vk::test
