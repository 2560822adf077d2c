// The same small frames recorded with the Vulkan 1.3 calls (dynamic rendering, synchronization2,
// the dynamic cull mode) on SwiftShader's 1.3 path and on the older path that QS_VK_LEGACY forces
// there: a clear and triangles with each cull mode, an MSAA pass with its resolve, a two-view pass
// and GPU timestamps. Both must draw the same pixels, the expected ones, with validation silent.
#include <gtest/gtest.h>

#include <array>

#include "support/LogCapture.h"
#include "vk/Fallback.h"
#include "vk/ShaderModule.h"
#include "vk/context_fixture.h"

namespace qs::vk::test {
namespace {

// Width and height of every target. The pixel positions in the test depend on it: an offset of
// -0.5 lands on (-0.5 + 1) / 2 * 64 = 16, and 0.5 on 48.
constexpr uint32_t kSize = 64;
constexpr VkFormat kFormat = VK_FORMAT_R8G8B8A8_UNORM;

// Builds the triangle from gl_VertexIndex, so no vertex buffer is needed. Vulkan's y points down:
// the corners run top left, top right, bottom centre, which is clockwise on screen. Negating x
// reverses that order and so turns the triangle's back to the viewer.
const char* kVertexShader = R"(#version 450
layout(push_constant) uniform Push { vec4 colour; vec2 offset; float scale; float flip; } pc;
void main() {
  vec2 corners[3] = vec2[](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(0.0, 1.0));
  vec2 p = corners[gl_VertexIndex];
  if (pc.flip > 0.5) p.x = -p.x;
  gl_Position = vec4(pc.offset + p * pc.scale, 0.0, 1.0);
}
)";

// The push block is the same as in the vertex shader, since both stages read the one range that
// Draw fills.
const char* kFragmentShader = R"(#version 450
layout(push_constant) uniform Push { vec4 colour; vec2 offset; float scale; float flip; } pc;
layout(location = 0) out vec4 outColour;
void main() { outColour = pc.colour; }
)";

// Each view of a multiview pass draws its own shade.
const char* kViewFragmentShader = R"(#version 450
#extension GL_EXT_multiview : require
layout(push_constant) uniform Push { vec4 colour; vec2 offset; float scale; float flip; } pc;
layout(location = 0) out vec4 outColour;
void main() { outColour = gl_ViewIndex == 0 ? pc.colour : vec4(pc.colour.rgb * 0.5, 1.0); }
)";

// Matches the shaders' push block byte for byte: colour at 0, offset at 16, scale at 24, flip at
// 28, 32 bytes in all with no padding. A change here has to be made in all three shaders too.
struct Push {
  float colour[4];
  float offset[2];
  float scale;
  float flip;  // 1: mirrored, so the triangle faces the other way
};

// What one path drew.
struct Frames {
  // Tightly packed RGBA rows, 64 * 64 * 4 = 16384 bytes; resolved has the same size and views
  // twice that. All stay empty when the context fails to start.
  std::vector<uint8_t> culled;    // the triangles with their cull modes
  std::vector<uint8_t> resolved;  // the MSAA pass's resolve target
  std::vector<uint8_t> views;     // the two views of the multiview pass, layer after layer
  // Raw ticks from before the pass, after the pass and after the copy. Only their order is
  // compared.
  uint64_t timestamps[3] = {};
  legacy::FallbackCounts counts;  // the emulations' tables before shut-down
};

// Owns the pipeline layout and three pipelines and records each kind of frame with them. It keeps
// a reference to the context and uses its device in the destructor, so it has to be gone before
// the context shuts down.
class Drawing {
 public:
  explicit Drawing(Context& ctx) : m_ctx(ctx) {
    InitialiseGlslang();
    // Made before the pipelines, because Pipeline puts m_layout into each create info.
    m_layout = ctx.CreatePipelineLayout({}, sizeof(Push));
    VkShaderModule vs = Module(kVertexShader, ShaderStage::Vertex);
    VkShaderModule fs = Module(kFragmentShader, ShaderStage::Fragment);
    VkShaderModule viewFs = Module(kViewFragmentShader, ShaderStage::Fragment);
    // The sample count and view mask of each pipeline have to agree with the pass it is bound in:
    // one sample for CullModes, four for Resolve, and the mask 0b11 for Multiview.
    m_single = Pipeline(vs, fs, VK_SAMPLE_COUNT_1_BIT, 0);
    m_msaa = Pipeline(vs, fs, VK_SAMPLE_COUNT_4_BIT, 0);
    m_multiview = Pipeline(vs, viewFs, VK_SAMPLE_COUNT_1_BIT, 0b11);
    // Destroyed while the pipelines may still need them for their variants: that must be safe.
    vkDestroyShaderModule(ctx.device, vs, nullptr);
    vkDestroyShaderModule(ctx.device, fs, nullptr);
    vkDestroyShaderModule(ctx.device, viewFs, nullptr);
  }
  // A creation that failed leaves a null handle and has already been reported by its EXPECT, so
  // null handles are skipped.
  ~Drawing() {
    for (VkPipeline p : {m_single, m_msaa, m_multiview}) {
      if (p) vkDestroyPipeline(m_ctx.device, p, nullptr);
    }
    if (m_layout) vkDestroyPipelineLayout(m_ctx.device, m_layout, nullptr);
  }

  // Four triangles over a clear: none culled, back-facing with back culling, back-facing with
  // front culling, front-facing with back culling (after a rebind).
  std::vector<uint8_t> CullModes(uint64_t timestamps[3]) {
    Image target = m_ctx.CreateImage(kSize, kSize, kFormat,
                                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    VkQueryPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    poolInfo.queryType = VK_QUERY_TYPE_TIMESTAMP;
    poolInfo.queryCount = 3;
    VkQueryPool pool = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateQueryPool(m_ctx.device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    Buffer host = m_ctx.CreateBuffer(uint64_t(kSize) * kSize * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    m_ctx.Immediate([&](VkCommandBuffer cmd) {
      // Vulkan requires queries to be reset before they are written, and the reset has to stand
      // outside a rendering pass.
      vkCmdResetQueryPool(cmd, pool, 0, 3);
      vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, pool, 0);
      ToAttachment(cmd, target.image);
      Begin(cmd, target.view, VK_NULL_HANDLE, 0, 1);
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_single);
      // Scale 0.4 around -0.5 spans -0.9 to -0.1, that is pixels 3.2 to 28.8. Each triangle thus
      // stays within its own quarter of the target, and a border such as pixel (1, 1) keeps the
      // clear colour.
      Draw(cmd, VK_CULL_MODE_NONE, {{1, 0, 0, 1}, {-0.5f, -0.5f}, 0.4f, 0});
      // Mirrored, so it faces away and back culling removes it: the green must not show up in the
      // upper right quarter.
      Draw(cmd, VK_CULL_MODE_BACK_BIT, {{0, 1, 0, 1}, {0.5f, -0.5f}, 0.4f, 1});
      Draw(cmd, VK_CULL_MODE_FRONT_BIT, {{0, 0, 1, 1}, {-0.5f, 0.5f}, 0.4f, 1});
      // The draw before left front culling in force, which would remove the unmirrored white
      // triangle. Setting the new mode ahead of the bind checks that the mode survives a bind of
      // the same pipeline, and the equal mode set again in Draw must change nothing.
      vkCmdSetCullMode(cmd, VK_CULL_MODE_BACK_BIT);
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_single);
      Draw(cmd, VK_CULL_MODE_BACK_BIT, {{1, 1, 1, 1}, {0.5f, 0.5f}, 0.4f, 0});
      vkCmdEndRendering(cmd);
      vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, pool, 1);
      CopyOut(cmd, target.image, 1, host.buffer);
      vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, pool, 2);
    });
    // Blocks until all three results are there and writes them as 64-bit values, 8 bytes apart,
    // straight into the caller's array.
    EXPECT_EQ(vkGetQueryPoolResults(m_ctx.device, pool, 0, 3, sizeof(uint64_t) * 3, timestamps, sizeof(uint64_t),
                                    VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT),
              VK_SUCCESS);
    vkDestroyQueryPool(m_ctx.device, pool, nullptr);
    // Take also destroys the host buffer, so only the image is left to clean up.
    std::vector<uint8_t> pixels = Take(host);
    m_ctx.DestroyImage(target);
    return pixels;
  }

  // A triangle into four samples, resolved (averaged) into the single-sampled target.
  std::vector<uint8_t> Resolve() {
    // Needs no transfer usage: its samples are never copied, only resolved into the target.
    Image msaa = m_ctx.CreateImage(kSize, kSize, kFormat, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 1, 1,
                                   VK_IMAGE_VIEW_TYPE_2D, VK_SAMPLE_COUNT_4_BIT);
    Image target = m_ctx.CreateImage(kSize, kSize, kFormat,
                                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    Buffer host = m_ctx.CreateBuffer(uint64_t(kSize) * kSize * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    m_ctx.Immediate([&](VkCommandBuffer cmd) {
      ToAttachment(cmd, msaa.image);
      // The resolve target is written as a colour attachment as well, so it needs the same layout
      // as the multisampled image.
      ToAttachment(cmd, target.image);
      Begin(cmd, msaa.view, target.view, 0, 1);
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_msaa);
      // Scale 0.8 covers pixels 6.4 to 57.6, so the centre is filled and (1, 1) is not. The
      // slanted sides cross pixels partway, which gives the resolve something to average.
      Draw(cmd, VK_CULL_MODE_BACK_BIT, {{1, 0.5f, 0, 1}, {0, 0}, 0.8f, 0});
      vkCmdEndRendering(cmd);
      CopyOut(cmd, target.image, 1, host.buffer);
    });
    std::vector<uint8_t> pixels = Take(host);
    m_ctx.DestroyImage(msaa);
    m_ctx.DestroyImage(target);
    return pixels;
  }

  // One draw into both layers of an array image through a view mask.
  std::vector<uint8_t> Multiview() {
    // Two layers seen through one array view: with the mask 0b11, view 0 goes to layer 0 and view
    // 1 to layer 1.
    Image target = m_ctx.CreateImage(kSize, kSize, kFormat,
                                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, 1, 2,
                                     VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    Buffer host = m_ctx.CreateBuffer(uint64_t(kSize) * kSize * 4 * 2, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    m_ctx.Immediate([&](VkCommandBuffer cmd) {
      ToAttachment(cmd, target.image);
      // The layer count is 0 because Vulkan ignores it when a view mask is set.
      Begin(cmd, target.view, VK_NULL_HANDLE, 0b11, 0);
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_multiview);
      // Mirrored and drawn with front culling, so the triangle remains. The second view halves the
      // colour: 0.8 * 255 = 204 becomes 102.
      Draw(cmd, VK_CULL_MODE_FRONT_BIT, {{0, 0.8f, 1, 1}, {0, 0}, 0.8f, 1});
      vkCmdEndRendering(cmd);
      // Both layers go into the buffer one behind the other, so layer 1 starts at byte 16384.
      CopyOut(cmd, target.image, 2, host.buffer);
    });
    std::vector<uint8_t> pixels = Take(host);
    m_ctx.DestroyImage(target);
    return pixels;
  }

 private:
  // Compiles for Vulkan 1.1, the lower of the two API levels the test runs on, so both paths get
  // the same shader code. A compile error is reported together with the compiler's log.
  VkShaderModule Module(const char* text, ShaderStage stage) {
    std::vector<uint32_t> words;
    std::string log;
    EXPECT_EQ(CompileGlsl("fallback test", text, stage, "", SpirvTarget::Vulkan11, words, log), GlslResult::Compiled)
        << log;
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the size in bytes, while words counts 32-bit units.
    info.codeSize = words.size() * sizeof(uint32_t);
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateShaderModule(m_ctx.device, &info, nullptr, &module), VK_SUCCESS);
    return module;
  }

  // Builds a pipeline for dynamic rendering with one colour attachment. Viewport, scissor and cull
  // mode are left to the command buffer, so Begin and Draw have to set them before the first draw.
  VkPipeline Pipeline(VkShaderModule vs, VkShaderModule fs, VkSampleCountFlagBits samples, uint32_t viewMask) {
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fs;
    stages[1].pName = "main";
    // Left empty on purpose, as the vertex shader computes its corners itself.
    VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo inputAssembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // The counts are still required although the rectangles themselves are dynamic and their
    // pointers stay null.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rasterization{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rasterization.polygonMode = VK_POLYGON_MODE_FILL;
    rasterization.frontFace = VK_FRONT_FACE_CLOCKWISE;  // the unmirrored triangle faces the viewer
    rasterization.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = samples;
    VkPipelineColorBlendAttachmentState blend{};
    // Lets all four channels through; the zeroed default would write nothing.
    blend.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo colorBlend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    colorBlend.attachmentCount = 1;
    colorBlend.pAttachments = &blend;
    // With the cull mode listed here, the one in the rasterization state is ignored, which is why
    // it isn't filled in above.
    VkDynamicState dynamicStates[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_CULL_MODE};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 3;
    dynamic.pDynamicStates = dynamicStates;
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &kFormat;
    rendering.viewMask = viewMask;
    // The attachment format and view mask come in through the chained structure, and renderPass
    // stays null: that is how Vulkan 1.3 marks a pipeline for dynamic rendering.
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &inputAssembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &rasterization;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &colorBlend;
    info.pDynamicState = &dynamic;
    info.layout = m_layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateGraphicsPipelines(m_ctx.device, m_ctx.pipelineCache, 1, &info, nullptr, &pipeline), VK_SUCCESS);
    return pipeline;
  }

  // Discards whatever the image held, which is fine since Begin clears it. The empty source scope
  // means the barrier waits for no earlier work, so it suits freshly made images only.
  static void ToAttachment(VkCommandBuffer cmd, VkImage image) {
    ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                 VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  }

  // Starts a cleared pass over the whole target and sets the viewport and scissor. The view, and
  // the resolve view if there is one, must already be in the colour attachment layout; the caller
  // ends the pass with vkCmdEndRendering.
  static void Begin(VkCommandBuffer cmd, VkImageView view, VkImageView resolve, uint32_t viewMask, uint32_t layers) {
    VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    colour.imageView = view;
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    // With a resolve, only the averaged image is read later, so the samples themselves needn't be
    // kept.
    colour.storeOp = resolve ? VK_ATTACHMENT_STORE_OP_DONT_CARE : VK_ATTACHMENT_STORE_OP_STORE;
    // In 8 bits 0.1 is 25.5, 0.2 is 51 and 0.3 is 76.5, which gives kClear up to rounding.
    colour.clearValue.color = {{0.1f, 0.2f, 0.3f, 1.0f}};
    if (resolve) {
      colour.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
      colour.resolveImageView = resolve;
      colour.resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    }
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = {{0, 0}, {kSize, kSize}};
    info.layerCount = layers;
    info.viewMask = viewMask;
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &colour;
    vkCmdBeginRendering(cmd, &info);
    VkViewport viewport{0, 0, float(kSize), float(kSize), 0, 1};
    VkRect2D scissor{{0, 0}, {kSize, kSize}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
  }

  // Expects a bound pipeline and an open pass. The cull mode is set for each draw, so no draw
  // depends on the one before it.
  void Draw(VkCommandBuffer cmd, VkCullModeFlags cull, const Push& push) {
    vkCmdSetCullMode(cmd, cull);
    // The stage mask has to agree with the range declared when the layout was made, not just with
    // the stages that read it.
    vkCmdPushConstants(cmd, m_layout, 0x3F, 0, sizeof(Push), &push);
    vkCmdDraw(cmd, 3, 1, 0, 0);
  }

  // Must come after the end of the pass, since neither the layout change nor the copy is allowed
  // inside it. The barrier makes the copy wait for the colour writes, resolves included, which
  // Vulkan also counts to the colour output stage.
  static void CopyOut(VkCommandBuffer cmd, VkImage image, uint32_t layers, VkBuffer buffer) {
    ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    // Row length and image height stay 0, which means tightly packed rows, as Pixel's index
    // arithmetic assumes.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
    region.imageExtent = {kSize, kSize, 1};
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
  }

  // Copies the buffer's contents out and then destroys the buffer, so the caller mustn't use host
  // afterwards. The copy commands have to be finished before this is called.
  std::vector<uint8_t> Take(Buffer& host) {
    // Makes the GPU's writes visible to the CPU when the memory isn't coherent, so it has to
    // precede the read.
    vmaInvalidateAllocation(m_ctx.allocator, host.allocation, 0, VK_WHOLE_SIZE);
    const uint8_t* bytes = static_cast<const uint8_t*>(host.mapped);
    std::vector<uint8_t> out(bytes, bytes + host.size);
    m_ctx.DestroyBuffer(host);
    return out;
  }

  Context& m_ctx;
  VkPipelineLayout m_layout = VK_NULL_HANDLE;
  VkPipeline m_single = VK_NULL_HANDLE;
  VkPipeline m_msaa = VK_NULL_HANDLE;
  VkPipeline m_multiview = VK_NULL_HANDLE;
};

// Runs all three frames in a context of its own on the path asked for. The variable is set or
// removed before Init, so a value left by an earlier run or by the caller's environment can't
// decide the path.
Frames DrawFrames(bool olderPath) {
  UseDriver(kSwiftShader, true);
  if (olderPath) setenv("QS_VK_LEGACY", "1", 1);
  else unsetenv("QS_VK_LEGACY");
  Frames frames;
  Context ctx;
  ctx.headlessSize = {32, 32};
  // Returns empty frames on failure; the size check in the test then stops it before a pixel is
  // looked up.
  if (!ctx.Init(nullptr, true)) {
    ADD_FAILURE() << "the context didn't start";
    return frames;
  }
  EXPECT_TRUE(ctx.multiview);
  {
    // The inner scope destroys the pipelines and the layout while the device still exists, ahead
    // of Shutdown.
    Drawing drawing(ctx);
    frames.culled = drawing.CullModes(frames.timestamps);
    frames.resolved = drawing.Resolve();
    frames.views = drawing.Multiview();
    // Read while drawing is alive, so its three pipelines still count as tracked.
    frames.counts = legacy::Counts();
  }
  ctx.Shutdown();
  return frames;
}

// The RGBA pixel at (x, y) of a layer.
std::array<int, 4> Pixel(const std::vector<uint8_t>& pixels, int x, int y, int layer = 0) {
  // Pixels before this one, times four bytes. For (1, 1) in layer 1 that is (4096 + 64 + 1) * 4 =
  // 16644. The coordinates aren't checked against the size.
  size_t at = (size_t(layer) * kSize * kSize + size_t(y) * kSize + x) * 4;
  return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
}

using Rgba = std::array<int, 4>;
const Rgba kClear{26, 51, 77, 255};

// Within one step of 8-bit rounding in every channel.
bool Near(const Rgba& a, const Rgba& b) {
  // A difference of 1 passes and 2 doesn't, so a half such as 127.5 may be stored as 127 or 128.
  for (int i = 0; i < 4; ++i) {
    if (std::abs(a[i] - b[i]) > 1) return false;
  }
  return true;
}

// Draws on the 1.3 path first and the older one second, checks by log and counters that each run
// took its path, then compares the frames with each other and with computed colours. The last part
// matters because two equally wrong frames would still match.
TEST(FallbackGpu, TheOlderPathDrawsTheSameFramesAsVulkan13) {
  // Taken before both runs, so the comparison further down covers the messages of either path.
  const uint64_t messages = ValidationMessageCount();
  qs::test::LogCapture log;
  Frames modern = DrawFrames(false);
  EXPECT_FALSE(log.Contains("(the older path)"));
  EXPECT_FALSE(log.Contains("pipelines made in")) << "no emulation on the 1.3 path";
  // Installed emulations are tolerated here as long as they made no render pass.
  EXPECT_FALSE(modern.counts.installed && modern.counts.renderPasses > 0);

  // Drops the first run's lines, so the matches below can only come from the older path.
  log.Clear();
  Frames older = DrawFrames(true);
  EXPECT_TRUE(log.Has("info ", "Vulkan: SwiftShader Device (Subzero) goes without descriptor indexing, dynamic "
                               "rendering, synchronization2, dynamic cull mode (the older path)"));
  EXPECT_TRUE(log.Contains("Vulkan 1.1 on SwiftShader Device"));
  EXPECT_TRUE(log.Contains("pipelines made in")) << "the statistics line of the cull-mode emulation";
  // The emulations really ran: render passes for the pipelines and the passes, framebuffers for
  // views still alive, variants made on demand.
  EXPECT_TRUE(older.counts.installed);
  EXPECT_GE(older.counts.renderPasses, 4u);
  // The draws use five pairs of pipeline and cull mode: none, back and front with m_single, back
  // with m_msaa, front with m_multiview.
  EXPECT_GE(older.counts.pipelinesMade, 5u);
  EXPECT_EQ(older.counts.trackedPipelines, 3u);
  EXPECT_EQ(ValidationMessageCount(), messages) << "the validation layer reported messages";

  ASSERT_EQ(modern.culled.size(), size_t(kSize) * kSize * 4);
  ASSERT_EQ(older.culled.size(), modern.culled.size());
  // Compared byte for byte without Near's tolerance, since the same driver rasterises both.
  EXPECT_TRUE(modern.culled == older.culled) << "the cull-mode frames differ";
  EXPECT_TRUE(modern.resolved == older.resolved) << "the resolved frames differ";
  EXPECT_TRUE(modern.views == older.views) << "the multiview frames differ";

  // And they are the right frames, on both paths.
  for (const Frames* f : {&modern, &older}) {
    SCOPED_TRACE(f == &modern ? "1.3 path" : "older path");
    EXPECT_TRUE(Near(Pixel(f->culled, 1, 1), kClear));
    EXPECT_TRUE(Near(Pixel(f->culled, 16, 16), (Rgba{255, 0, 0, 255}))) << "no culling: drawn";
    EXPECT_TRUE(Near(Pixel(f->culled, 48, 16), kClear)) << "back-facing with back culling: culled";
    EXPECT_TRUE(Near(Pixel(f->culled, 16, 48), (Rgba{0, 0, 255, 255}))) << "back-facing with front culling: drawn";
    EXPECT_TRUE(Near(Pixel(f->culled, 48, 48), (Rgba{255, 255, 255, 255}))) << "front-facing with back culling: drawn";
    EXPECT_TRUE(Near(Pixel(f->resolved, 32, 32), (Rgba{255, 128, 0, 255})));
    EXPECT_TRUE(Near(Pixel(f->resolved, 1, 1), kClear));
    // Looks for one pixel that is neither the clear colour nor the triangle's. With two of four
    // samples covered, red would be about (26 + 255) / 2 = 140. The search ends at the first hit.
    bool averagedEdge = false;
    for (int x = 0; x < int(kSize) && !averagedEdge; ++x) {
      for (int y = 0; y < int(kSize) && !averagedEdge; ++y) {
        Rgba p = Pixel(f->resolved, x, y);
        averagedEdge = !Near(p, kClear) && !Near(p, Rgba{255, 128, 0, 255});
      }
    }
    EXPECT_TRUE(averagedEdge) << "the resolve averages four samples along the edges";
    EXPECT_TRUE(Near(Pixel(f->views, 32, 32, 0), (Rgba{0, 204, 255, 255})));
    EXPECT_TRUE(Near(Pixel(f->views, 32, 32, 1), (Rgba{0, 102, 128, 255}))) << "the second view";
    EXPECT_TRUE(Near(Pixel(f->views, 1, 1, 1), kClear));
    // Equal stamps are accepted, because short work may fall within one tick of the timer.
    EXPECT_LE(f->timestamps[0], f->timestamps[1]);
    EXPECT_LE(f->timestamps[1], f->timestamps[2]);
  }
}

}  // namespace
}  // namespace qs::vk::test
