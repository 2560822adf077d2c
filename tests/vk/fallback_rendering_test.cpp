// Dynamic rendering on cached render passes and framebuffers, against the recording driver: what a
// begin describes (unused attachments, store op NONE, depth, resolves, multiview, density map),
// which passes share a render pass and a framebuffer, what destroying a view takes with it, the
// render pass a rendering-structure pipeline gets, and the uninstall.
#include <thread>

#include "support/LogCapture.h"
#include "vk/fallback_fakes.h"

namespace qs::vk::test {
namespace {

using namespace legacy;

// Each test calls the Vulkan entries that the emulation has taken over, then reads from Fake()
// what was passed down to the driver and from Counts() what the emulation still holds. The two
// views together tell an object that was made from one that was found again.
class FallbackRenderingTest : public FakeDriverTest {
 protected:
  void SetUp() override { Install(true, false, false); }

  // Builds a colour attachment that a test then adjusts. The four clear components differ, so a
  // mixed-up or zeroed one would show.
  static VkRenderingAttachmentInfo Colour(VkImageView view, VkAttachmentLoadOp load = VK_ATTACHMENT_LOAD_OP_CLEAR,
                                          VkAttachmentStoreOp store = VK_ATTACHMENT_STORE_OP_STORE) {
    // The braces zero the remaining fields: the resolve mode starts as VK_RESOLVE_MODE_NONE and
    // the resolve view as null, so there is no resolve unless a test sets one.
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = view;
    a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    a.loadOp = load;
    a.storeOp = store;
    a.clearValue.color = {{0.25f, 0.5f, 0.75f, 1.0f}};
    return a;
  }

  // Begins and ends a pass over the attachments; the area's end is its offset plus its extent.
  void Pass(const std::vector<VkRenderingAttachmentInfo>& colours, const VkRenderingAttachmentInfo* depth = nullptr,
            VkRect2D area = {{0, 0}, {64, 32}}, uint32_t layers = 1, uint32_t viewMask = 0, const void* next = nullptr) {
    // Called with its defaults, this describes a single-layer pass of 64 by 32 without multiview.
    // The next parameter lets a test chain extension structures to the begin.
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.pNext = next;
    info.renderArea = area;
    info.layerCount = layers;
    info.viewMask = viewMask;
    info.colorAttachmentCount = static_cast<uint32_t>(colours.size());
    info.pColorAttachments = colours.data();
    // A null pointer here means that the pass has no depth attachment.
    info.pDepthAttachment = depth;
    vkCmdBeginRendering(kFakeCmd, &info);
    vkCmdEndRendering(kFakeCmd);
  }
};

// The begin structure carries view handles but no formats or sample counts, while a render pass
// needs both, so they have to come from what was noted about each view earlier. The test mixes an
// empty colour slot, a used one and a depth view to show how slots map to attachments.
TEST_F(FallbackRenderingTest, ABeginDescribesItsAttachmentsFromTheViews) {
  VkImageView colour = MakeView(VK_FORMAT_R8G8B8A8_UNORM);
  VkImageView depthView = MakeView(VK_FORMAT_D32_SFLOAT);
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  depth.imageView = depthView;
  depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
  depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  depth.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  depth.clearValue.depthStencil = {1.0f, 0};
  // A stencil attachment is not looked at.
  VkRenderingAttachmentInfo noView = Colour(VK_NULL_HANDLE);
  // LOAD and NONE differ from the helper's defaults, so the checks below can tell that the values
  // came from this attachment.
  VkRenderingAttachmentInfo second = Colour(colour, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_NONE);
  Pass({noView, second}, &depth);

  ASSERT_EQ(Fake().renderPasses.size(), 1u);
  const RenderPassCall& rp = Fake().renderPasses[0];
  ASSERT_EQ(rp.attachments.size(), 2u) << "an attachment without a view is unused";
  const VkAttachmentDescription& c = rp.attachments[0];
  EXPECT_EQ(c.format, VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(c.samples, VK_SAMPLE_COUNT_1_BIT);
  EXPECT_EQ(c.loadOp, VK_ATTACHMENT_LOAD_OP_LOAD);
  // NONE is not among the store ops of core Vulkan before 1.3. STORE is the replacement that keeps
  // the contents; DONT_CARE would allow them to be lost.
  EXPECT_EQ(c.storeOp, VK_ATTACHMENT_STORE_OP_STORE) << "store op NONE is recorded as STORE";
  EXPECT_EQ(c.stencilLoadOp, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
  EXPECT_EQ(c.stencilStoreOp, VK_ATTACHMENT_STORE_OP_DONT_CARE);
  // Dynamic rendering makes no layout transitions, so the emulated pass must begin and end in the
  // layout the caller named.
  EXPECT_EQ(c.initialLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  EXPECT_EQ(c.finalLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  const VkAttachmentDescription& d = rp.attachments[1];
  EXPECT_EQ(d.format, VK_FORMAT_D32_SFLOAT);
  EXPECT_EQ(d.loadOp, VK_ATTACHMENT_LOAD_OP_CLEAR);
  EXPECT_EQ(d.storeOp, VK_ATTACHMENT_STORE_OP_DONT_CARE);
  EXPECT_EQ(d.initialLayout, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
  ASSERT_EQ(rp.colours.size(), 2u);
  // The empty slot keeps its place in the references although it adds no attachment. Slot 0 is
  // unused, slot 1 refers to attachment 0 and depth to attachment 1; dropping the empty slot would
  // move the shader's output 1 to location 0.
  EXPECT_EQ(rp.colours[0].attachment, VK_ATTACHMENT_UNUSED);
  EXPECT_EQ(rp.colours[0].layout, VK_IMAGE_LAYOUT_UNDEFINED);
  EXPECT_EQ(rp.colours[1].attachment, 0u);
  EXPECT_EQ(rp.colours[1].layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  EXPECT_TRUE(rp.resolves.empty()) << "no resolve references without a resolve";
  ASSERT_TRUE(rp.hasDepth);
  EXPECT_EQ(rp.depth.attachment, 1u);
  EXPECT_EQ(rp.depth.layout, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
  EXPECT_EQ(rp.viewMask, 0u);
  EXPECT_FALSE(rp.densityMap);

  ASSERT_EQ(Fake().framebuffers.size(), 1u);
  const FramebufferCall& fb = Fake().framebuffers[0];
  EXPECT_EQ(fb.renderPass, rp.made);
  // The framebuffer's views stand in the order of the render pass's attachments, because Vulkan
  // pairs the two by index.
  EXPECT_EQ(fb.views, (std::vector<VkImageView>{colour, depthView}));
  EXPECT_EQ(fb.width, 64u);
  EXPECT_EQ(fb.height, 32u);
  EXPECT_EQ(fb.layers, 1u);

  ASSERT_EQ(Fake().begins.size(), 1u);
  const BeginCall& begin = Fake().begins[0];
  EXPECT_EQ(begin.renderPass, rp.made);
  EXPECT_EQ(begin.framebuffer, fb.made);
  // Clear values are looked up by attachment index, so the loaded colour needs an entry as well:
  // without it the depth value would land at index 0 instead of 1.
  ASSERT_EQ(begin.clears.size(), 2u) << "one clear value per view";
  EXPECT_EQ(begin.clears[0].color.float32[2], 0.75f);
  EXPECT_EQ(begin.clears[1].depthStencil.depth, 1.0f);
  EXPECT_EQ(Fake().ends, 1);
}

// Resolve targets come after the colour attachments: other is attachment 0, msaa is 1 and single
// is 2. The slot without a resolve comes first, so that slot 1 has to refer to attachment 2 and a
// plain running count would be noticed.
TEST_F(FallbackRenderingTest, ResolvesFollowTheirColourAttachments) {
  VkImageView msaa = MakeView(VK_FORMAT_B8G8R8A8_UNORM, 4);
  VkImageView single = MakeView(VK_FORMAT_B8G8R8A8_UNORM);
  VkImageView other = MakeView(VK_FORMAT_R16G16B16A16_SFLOAT, 4);
  VkRenderingAttachmentInfo resolved = Colour(msaa, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_DONT_CARE);
  resolved.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
  resolved.resolveImageView = single;
  resolved.resolveImageLayout = VK_IMAGE_LAYOUT_GENERAL;
  // A resolve view with the mode NONE is no resolve.
  VkRenderingAttachmentInfo unresolved = Colour(other);
  unresolved.resolveMode = VK_RESOLVE_MODE_NONE;
  unresolved.resolveImageView = single;
  Pass({unresolved, resolved});

  ASSERT_EQ(Fake().renderPasses.size(), 1u);
  const RenderPassCall& rp = Fake().renderPasses[0];
  ASSERT_EQ(rp.attachments.size(), 3u);
  EXPECT_EQ(rp.attachments[0].samples, VK_SAMPLE_COUNT_4_BIT) << "the sample count noted for the view";
  EXPECT_EQ(rp.attachments[1].samples, VK_SAMPLE_COUNT_4_BIT);
  const VkAttachmentDescription& r = rp.attachments[2];
  EXPECT_EQ(r.format, VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(r.samples, VK_SAMPLE_COUNT_1_BIT);
  // The resolve overwrites the target within the render area, so its old contents need not be
  // loaded, but the result has to be stored.
  EXPECT_EQ(r.loadOp, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
  EXPECT_EQ(r.storeOp, VK_ATTACHMENT_STORE_OP_STORE);
  EXPECT_EQ(r.initialLayout, VK_IMAGE_LAYOUT_GENERAL);
  // Vulkan reads one resolve reference per colour reference once there is any, so slot 0 needs an
  // explicit unused entry.
  ASSERT_EQ(rp.resolves.size(), 2u);
  EXPECT_EQ(rp.resolves[0].attachment, VK_ATTACHMENT_UNUSED);
  EXPECT_EQ(rp.resolves[1].attachment, 2u);
  EXPECT_EQ(rp.resolves[1].layout, VK_IMAGE_LAYOUT_GENERAL);
  ASSERT_EQ(Fake().framebuffers.size(), 1u);
  EXPECT_EQ(Fake().framebuffers[0].views, (std::vector<VkImageView>{other, msaa, single}));
  ASSERT_EQ(Fake().begins[0].clears.size(), 3u);
  EXPECT_EQ(Fake().begins[0].clears[2].color.float32[0], 0.0f) << "a resolve view's clear value is zero";

  // A count of 1 removes the record: the same view now counts as single-sampled.
  NoteImageViewSamples(msaa, 1);
  // The remaining record is that of other. The single-sampled view never had one, since a view
  // without a record counts as one sample.
  EXPECT_EQ(Counts().viewSamples, 1u);
}

// With a view mask, Vulkan requires a framebuffer of one layer and the mask picks the image layers
// instead. The first pass therefore gets one layer although it asks for two.
TEST_F(FallbackRenderingTest, AViewMaskMakesAMultiviewPassOnAOneLayerFramebuffer) {
  VkImageView layered = MakeView(VK_FORMAT_R8G8B8A8_UNORM);
  Pass({Colour(layered)}, nullptr, {{0, 0}, {16, 16}}, 2, 0b11);
  Pass({Colour(layered)}, nullptr, {{0, 0}, {16, 16}}, 0, 0);  // a layer count of 0 is one layer
  Pass({Colour(layered)}, nullptr, {{0, 0}, {16, 16}}, 4, 0);

  // The last two passes differ only in their layer count, which belongs to the framebuffer, so
  // they share a render pass.
  ASSERT_EQ(Fake().renderPasses.size(), 2u) << "the view mask is part of the render pass";
  EXPECT_EQ(Fake().renderPasses[0].viewMask, 0b11u);
  EXPECT_EQ(Fake().renderPasses[0].correlationMask, 0b11u);
  EXPECT_EQ(Fake().renderPasses[1].viewMask, 0u);
  // The first two framebuffers agree in view, size and layers; they are still separate because
  // their render passes differ.
  ASSERT_EQ(Fake().framebuffers.size(), 3u);
  EXPECT_EQ(Fake().framebuffers[0].layers, 1u);
  EXPECT_EQ(Fake().framebuffers[1].layers, 1u);
  EXPECT_EQ(Fake().framebuffers[2].layers, 4u);
}

// A framebuffer is found again by its render pass, its views and its size, a render pass by what
// describes its attachments. The seven passes change one of these at a time.
TEST_F(FallbackRenderingTest, EqualPassesShareRenderPassesAndFramebuffers) {
  VkImageView a = MakeView(VK_FORMAT_R8G8B8A8_UNORM);
  VkImageView b = MakeView(VK_FORMAT_R8G8B8A8_UNORM);
  VkImageView c = MakeView(VK_FORMAT_R8G8B8A8_SRGB);
  Pass({Colour(a)}, nullptr, {{0, 0}, {100, 50}});
  Pass({Colour(a)}, nullptr, {{10, 0}, {90, 50}});  // the same area end: the same framebuffer
  Pass({Colour(b)}, nullptr, {{0, 0}, {100, 50}});  // another view: the same pass, a new framebuffer
  Pass({Colour(a)}, nullptr, {{0, 0}, {100, 40}});  // another height: a new framebuffer
  Pass({Colour(a, VK_ATTACHMENT_LOAD_OP_LOAD)}, nullptr, {{0, 0}, {100, 50}});  // another load op: a new pass
  Pass({Colour(c)}, nullptr, {{0, 0}, {100, 50}});                              // another format: a new pass
  // Repeating the first pass after all the others shows that the caches keep older entries and not
  // just the latest one.
  Pass({Colour(a)}, nullptr, {{0, 0}, {100, 50}});

  ASSERT_EQ(Fake().begins.size(), 7u);
  // Three render passes come from UNORM with CLEAR, UNORM with LOAD and SRGB with CLEAR. Of the
  // seven begins, the second and the last find the first framebuffer again, which leaves five.
  EXPECT_EQ(Fake().renderPasses.size(), 3u);
  EXPECT_EQ(Fake().framebuffers.size(), 5u);
  const auto& begins = Fake().begins;
  EXPECT_EQ(begins[1].renderPass, begins[0].renderPass);
  EXPECT_EQ(begins[1].framebuffer, begins[0].framebuffer);
  // Only the framebuffer's size is derived from the area's end, here 10 + 90 = 100; the offset
  // itself must still reach the driver, or the pass would touch the wrong pixels.
  EXPECT_EQ(begins[1].area.offset.x, 10) << "the caller's render area is begun";
  EXPECT_EQ(begins[2].renderPass, begins[0].renderPass);
  EXPECT_NE(begins[2].framebuffer, begins[0].framebuffer);
  EXPECT_NE(begins[3].framebuffer, begins[0].framebuffer);
  EXPECT_NE(begins[4].renderPass, begins[0].renderPass);
  EXPECT_NE(begins[5].renderPass, begins[0].renderPass);
  EXPECT_NE(begins[5].renderPass, begins[4].renderPass);
  EXPECT_EQ(begins[6].renderPass, begins[0].renderPass);
  EXPECT_EQ(begins[6].framebuffer, begins[0].framebuffer);
  // The emulation holds as many objects as the driver made, so none was created and then
  // forgotten.
  EXPECT_EQ(Counts().renderPasses, 3u);
  EXPECT_EQ(Counts().framebuffers, 5u);
}

// A cached framebuffer must not outlive its views: a driver may give a new view the handle value
// of a destroyed one, and the lookup would then return a framebuffer built on the dead view.
TEST_F(FallbackRenderingTest, DestroyingAViewDestroysTheFramebuffersThatUsedItAndNothingElse) {
  VkImageView a = MakeView(VK_FORMAT_R8G8B8A8_UNORM);
  VkImageView b = MakeView(VK_FORMAT_R8G8B8A8_UNORM);
  VkImageView shared = MakeView(VK_FORMAT_D32_SFLOAT);
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  depth.imageView = shared;
  depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  // A view whose handle equals a framebuffer's width: only views in the key count, not sizes.
  VkImageView lonely = MakeView(VK_FORMAT_R8G8B8A8_UNORM);
  const uint32_t lonelyBits = static_cast<uint32_t>(reinterpret_cast<uint64_t>(lonely));
  Pass({Colour(a)}, &depth);
  Pass({Colour(b)}, &depth);
  // The three framebuffers hold a with shared, b with shared, and b alone. The third is as wide as
  // the number in lonely's handle, though lonely itself is in none of them.
  Pass({Colour(b)}, nullptr, {{0, 0}, {lonelyBits, 8}});
  ASSERT_EQ(Fake().framebuffers.size(), 3u);
  EXPECT_EQ(Counts().viewFormats, 4u);
  vkDestroyImageView(kFakeDevice, lonely, nullptr);
  EXPECT_TRUE(Fake().destroyedFramebuffers.empty());
  EXPECT_EQ(Counts().viewFormats, 3u);

  vkDestroyImageView(kFakeDevice, a, nullptr);
  // Only the first framebuffer contains a. The shared depth view stays alive, and so does the
  // second framebuffer, which uses it with b.
  EXPECT_EQ(Fake().destroyedFramebuffers, (std::vector<VkFramebuffer>{Fake().framebuffers[0].made}));
  EXPECT_EQ(Fake().destroyedViews, (std::vector<VkImageView>{lonely, a}));
  EXPECT_EQ(Counts().viewFormats, 2u);

  vkDestroyImageView(kFakeDevice, shared, nullptr);
  // The first framebuffer also held shared but is already gone, so the total rises by one to two:
  // nothing is destroyed twice. The framebuffer with b alone remains.
  EXPECT_EQ(Fake().destroyedFramebuffers.size(), 2u);
  EXPECT_EQ(Fake().destroyedFramebuffers[1], Fake().framebuffers[1].made);
  EXPECT_EQ(Counts().framebuffers, 1u);
  EXPECT_TRUE(Fake().destroyedRenderPasses.empty()) << "render passes live until uninstall";

  // A pass over a destroyed view's successor makes a new framebuffer rather than reusing a stale one.
  Pass({Colour(b)}, &depth);
  EXPECT_EQ(Fake().framebuffers.size(), 4u);
}

// Two density map structures are chained, first pointing to last, and the one found last decides.
// The map is appended after the colour attachment, at index 1.
TEST_F(FallbackRenderingTest, TheLastDensityMapStructureAddsItsAttachment) {
  VkImageView colour = MakeView(VK_FORMAT_R8G8B8A8_UNORM);
  VkImageView firstMap = MakeView(VK_FORMAT_R8G8_UNORM);
  VkImageView lastMap = MakeView(VK_FORMAT_R8G8_UNORM);
  VkRenderingFragmentDensityMapAttachmentInfoEXT last{VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_INFO_EXT};
  last.imageView = lastMap;
  VkRenderingFragmentDensityMapAttachmentInfoEXT first{VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_INFO_EXT,
                                                       &last};
  first.imageView = firstMap;
  Pass({Colour(colour)}, nullptr, {{0, 0}, {32, 32}}, 1, 0b11, &first);

  ASSERT_EQ(Fake().renderPasses.size(), 1u);
  const RenderPassCall& rp = Fake().renderPasses[0];
  ASSERT_EQ(rp.attachments.size(), 2u);
  const VkAttachmentDescription& map = rp.attachments[1];
  EXPECT_EQ(map.format, VK_FORMAT_R8G8_UNORM);
  // The pass reads the density map and does not write it, so its contents are loaded and nothing
  // has to be stored.
  EXPECT_EQ(map.loadOp, VK_ATTACHMENT_LOAD_OP_LOAD);
  EXPECT_EQ(map.storeOp, VK_ATTACHMENT_STORE_OP_DONT_CARE);
  EXPECT_EQ(map.initialLayout, VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT);
  EXPECT_EQ(map.finalLayout, VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT);
  ASSERT_TRUE(rp.densityMap);
  EXPECT_EQ(rp.densityRef.attachment, 1u);
  // Both the density map and the view mask extend the render pass through its pNext chain, so
  // adding one must not push out the other.
  EXPECT_EQ(rp.viewMask, 0b11u) << "the multiview structure follows the density map's";
  EXPECT_EQ(Fake().framebuffers[0].views, (std::vector<VkImageView>{colour, lastMap}));
  // The map counts as an attachment here too, which keeps the number of clear values equal to the
  // number of views.
  EXPECT_EQ(Fake().begins[0].clears.size(), 2u);
}

// Three create infos cover the cases: a rendering structure at the head of the chain, one behind
// another structure, and a pipeline that brings its own render pass. Vulkan's compatibility rules
// ignore load ops, store ops and layouts, so the pipeline's render pass may differ in those from
// the one a begin uses.
TEST_F(FallbackRenderingTest, RenderingPipelinesGetACompatibleRenderPass) {
  // An undefined format marks a colour slot without an attachment, the counterpart of a null view
  // in a begin.
  VkFormat formats[2] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED};
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = 2;
  rendering.pColorAttachmentFormats = formats;
  rendering.depthAttachmentFormat = VK_FORMAT_D32_SFLOAT;
  rendering.stencilAttachmentFormat = VK_FORMAT_S8_UINT;  // not looked at
  rendering.viewMask = 0b11;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_4_BIT;
  VkGraphicsPipelineCreateInfo infos[3] = {{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO},
                                           {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO},
                                           {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO}};
  infos[0].pNext = &rendering;
  infos[0].pMultisampleState = &multisample;
  // Two flags are set to show that just the density map flag is taken out and the other one
  // reaches the driver.
  infos[0].flags = VK_PIPELINE_CREATE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_BIT_EXT |
                   VK_PIPELINE_CREATE_DISABLE_OPTIMIZATION_BIT;
  // The made render pass has a single subpass, so this index must be replaced by 0; the third
  // create info keeps its own index of 1.
  infos[0].subpass = 3;
  // The rendering structure behind another link: the chain stays as it is.
  VkPipelineRenderingCreateInfo second = rendering;
  second.depthAttachmentFormat = VK_FORMAT_UNDEFINED;
  second.viewMask = 0;
  VkPipelineCreationFeedbackCreateInfo feedback{VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO, &second};
  infos[1].pNext = &feedback;
  // A pipeline with its own render pass passes untouched.
  infos[2].renderPass = FakeHandle<VkRenderPass>(0x77);
  // The rendering structure must be ignored here. If it were used, it would replace the caller's
  // render pass.
  infos[2].pNext = &rendering;
  infos[2].subpass = 1;
  VkPipeline made[3] = {};
  EXPECT_EQ(vkCreateGraphicsPipelines(kFakeDevice, VK_NULL_HANDLE, 3, infos, nullptr, made), VK_SUCCESS);

  ASSERT_EQ(Fake().pipelines.size(), 3u);
  // Three pipelines need two render passes, as the third create info brings its own.
  ASSERT_EQ(Fake().renderPasses.size(), 2u);
  const RenderPassCall& rp = Fake().renderPasses[0];
  // The attachments are numbered as in a begin: colour 0, depth 1, density map 2. The undefined
  // colour format adds none.
  ASSERT_EQ(rp.attachments.size(), 3u) << "colour, depth, density map";
  EXPECT_EQ(rp.attachments[2].format, VK_FORMAT_R8G8_UNORM);
  EXPECT_EQ(rp.attachments[0].format, VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(rp.attachments[0].samples, VK_SAMPLE_COUNT_4_BIT);
  EXPECT_EQ(rp.attachments[0].loadOp, VK_ATTACHMENT_LOAD_OP_LOAD);
  EXPECT_EQ(rp.attachments[0].storeOp, VK_ATTACHMENT_STORE_OP_STORE);
  EXPECT_EQ(rp.attachments[0].initialLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  EXPECT_EQ(rp.attachments[1].format, VK_FORMAT_D32_SFLOAT);
  EXPECT_EQ(rp.attachments[1].samples, VK_SAMPLE_COUNT_4_BIT);
  EXPECT_EQ(rp.attachments[1].initialLayout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  ASSERT_EQ(rp.colours.size(), 2u);
  EXPECT_EQ(rp.colours[1].attachment, VK_ATTACHMENT_UNUSED);
  EXPECT_TRUE(rp.densityMap) << "the density-map create flag asks for the attachment";
  EXPECT_EQ(rp.viewMask, 0b11u);

  const PipelineCall& p0 = Fake().pipelines[0];
  EXPECT_EQ(p0.renderPass, rp.made);
  EXPECT_EQ(p0.subpass, 0u);
  EXPECT_EQ(p0.next, nullptr) << "the rendering structure leads the chain: it is unlinked";
  EXPECT_EQ(p0.flags, VkPipelineCreateFlags(VK_PIPELINE_CREATE_DISABLE_OPTIMIZATION_BIT));
  EXPECT_EQ(Fake().renderPasses[1].attachments.size(), 1u);
  EXPECT_EQ(Fake().renderPasses[1].attachments[0].samples, VK_SAMPLE_COUNT_1_BIT) << "no multisample state: 1";
  EXPECT_EQ(Fake().pipelines[1].renderPass, Fake().renderPasses[1].made);
  // The structure in front belongs to the caller and is const in the chain, so taking out the one
  // behind it would mean writing to it. The driver gets the chain unchanged.
  EXPECT_EQ(Fake().pipelines[1].next, &feedback);
  EXPECT_EQ(Fake().pipelines[2].renderPass, FakeHandle<VkRenderPass>(0x77));
  EXPECT_EQ(Fake().pipelines[2].subpass, 1u);
  EXPECT_EQ(Fake().pipelines[2].next, &rendering);
  // The handles come back in the order of the create infos.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(made[i], Fake().pipelines[i].made);
  EXPECT_EQ(Counts().pipelinesMade, 3u);

  // The same attachments make the same render pass again.
  infos[0].flags = VK_PIPELINE_CREATE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_BIT_EXT;
  EXPECT_EQ(vkCreateGraphicsPipelines(kFakeDevice, VK_NULL_HANDLE, 1, infos, nullptr, made), VK_SUCCESS);
  // The create flags now lack DISABLE_OPTIMIZATION, which says nothing about attachments, so the
  // render pass is found again.
  EXPECT_EQ(Fake().renderPasses.size(), 2u);
  EXPECT_EQ(Fake().pipelines[3].renderPass, rp.made);

  // A failure reaches the caller, and the other create infos are still made.
  Fake().failingPipelineCreations = {4};
  EXPECT_EQ(vkCreateGraphicsPipelines(kFakeDevice, VK_NULL_HANDLE, 2, infos, nullptr, made),
            VK_ERROR_OUT_OF_DEVICE_MEMORY);
  // The array still holds the handle of the earlier call, so the null shows that a failed entry is
  // overwritten. As with Vulkan's own function, an error result can come with usable pipelines in
  // the other entries, and the caller has to look at each handle.
  EXPECT_EQ(made[0], VK_NULL_HANDLE);
  EXPECT_NE(made[1], VK_NULL_HANDLE);
}

// The two passes differ in their load op, which gives two render passes and, as a framebuffer
// belongs to its render pass, two framebuffers for the one view.
TEST_F(FallbackRenderingTest, UninstallDestroysEveryFramebufferAndRenderPass) {
  VkImageView a = MakeView(VK_FORMAT_R8G8B8A8_UNORM);
  Pass({Colour(a)});
  Pass({Colour(a, VK_ATTACHMENT_LOAD_OP_LOAD)});
  UninstallVulkan13Fallbacks();
  EXPECT_EQ(Fake().destroyedFramebuffers.size(), 2u);
  EXPECT_EQ(Fake().destroyedRenderPasses.size(), 2u);
  FallbackCounts counts = Counts();
  EXPECT_FALSE(counts.installed);
  // One sum covers the three caches, as it is zero when all of them are empty.
  EXPECT_EQ(counts.renderPasses + counts.framebuffers + counts.viewFormats, 0u);
  EXPECT_EQ(counts.pipelinesMade, 0u);
  UninstallVulkan13Fallbacks();  // twice: nothing more
  EXPECT_EQ(Fake().destroyedRenderPasses.size(), 2u);
  // Uninstalling does not put back the earlier function pointer, so a later call through
  // vkCmdBeginRendering would still arrive in the emulation.
  EXPECT_EQ(vkCmdBeginRendering, &CmdBeginRendering) << "the replaced entries stay";
  // Sample counts are only kept while the emulation is installed.
  NoteImageViewSamples(a, 4);
  EXPECT_EQ(Counts().viewSamples, 0u);
}

// The begin returns nothing, so the caller cannot learn of the failure and goes on to call the
// end. The emulation has to swallow that end itself, since ending a render pass that was not begun
// is invalid.
TEST_F(FallbackRenderingTest, ARefusedRenderPassIsLoggedAndBeginsNoPass) {
  qs::test::LogCapture log;
  VkImageView a = MakeView(VK_FORMAT_R8G8B8A8_UNORM);
  Fake().refuseRenderPasses = true;
  Pass({Colour(a)});
  // The number is the VkResult as an integer; -1 is VK_ERROR_OUT_OF_HOST_MEMORY.
  EXPECT_TRUE(log.Has("error", "Vulkan: vkCreateRenderPass failed (-1)"));
  EXPECT_TRUE(Fake().begins.empty());
  EXPECT_EQ(Fake().ends, 0) << "no pass was begun, so none is ended";
  Fake().refuseRenderPasses = false;
  Pass({Colour(a)});
  EXPECT_EQ(Fake().begins.size(), 1u) << "a refused render pass is not cached: the next begin tries again";
  EXPECT_EQ(Fake().ends, 1);
}

// Looking up and adding to a cache has to be one step across threads. If two threads could both
// miss and then both create, the driver would see more objects than there are distinct keys.
TEST_F(FallbackRenderingTest, PassesBegunOnManyThreadsShareTheirCaches) {
  constexpr int kThreads = 4, kPasses = 300;
  std::vector<VkImageView> views;
  // The views are made before any thread starts, so the threads only read this vector.
  for (int t = 0; t < kThreads; ++t) views.push_back(MakeView(VK_FORMAT_R8G8B8A8_UNORM));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and lives until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPasses; ++i) {
        // Every thread's pass has the same attachments; each thread alternates two views.
        VkRenderingAttachmentInfo colour = Colour(views[(t + i % 2) % kThreads]);
        VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
        info.renderArea = {{0, 0}, {32, 32}};
        info.layerCount = 1;
        info.colorAttachmentCount = 1;
        info.pColorAttachments = &colour;
        // Each thread records into a command buffer of its own, because Vulkan does not allow one
        // to be recorded from several threads at once.
        vkCmdBeginRendering(FakeHandle<VkCommandBuffer>(0xC0 + t), &info);
        vkCmdEndRendering(FakeHandle<VkCommandBuffer>(0xC0 + t));
      }
    });
  }
  // The joins must come before the checks, which read the recorded calls while no thread adds to
  // them any more.
  for (std::thread& t : threads) t.join();
  // Four threads with 300 passes each give 1200 begins and as many ends, so no pass was lost or
  // skipped.
  EXPECT_EQ(Fake().begins.size(), size_t(kThreads * kPasses));
  EXPECT_EQ(Fake().ends.load(), kThreads * kPasses);
  EXPECT_EQ(Fake().renderPasses.size(), 1u) << "one render pass for equal passes, whichever thread begins";
  EXPECT_EQ(Fake().framebuffers.size(), size_t(kThreads)) << "one framebuffer per view";
}

}  // namespace
}  // namespace qs::vk::test
