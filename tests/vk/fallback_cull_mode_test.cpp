// The dynamic cull mode on pipeline variants, against the recording driver: one variant at
// creation and the others from the retained deep copy when first needed, the binds that setting
// the cull mode makes, the create infos that can't be retained, shader modules kept alive for the
// copy, failures, and the uninstall.
#include <cstring>

#include "support/LogCapture.h"
#include "vk/fallback_fakes.h"

namespace qs::vk::test {
namespace {

using namespace legacy;

// Calls the Vulkan entry points as an application would and checks what the recording driver was
// asked to do: pipelines made, binds, and handles destroyed, each in order. The application's
// handle is the variant without culling and also the key under which the others are found. A
// create info that can be copied yields that one pipeline, and the rest follow when a command
// buffer first needs them; one that can't yields three at once. The copy holds on to its shader
// modules, so destroying a module is put off until the last copy using it is gone. Variants are
// numbered by their cull flags: 0 none, 1 front, 2 back.
const VkShaderModule kVertexModule = FakeHandle<VkShaderModule>(0x51);
const VkShaderModule kFragmentModule = FakeHandle<VkShaderModule>(0x52);
const VkPipelineCache kCache = FakeHandle<VkPipelineCache>(0x5C);

// A complete create info with a dynamic cull mode, in storage a test may overwrite afterwards.
struct PipelineDescription {
  // Fills the create info with pointers to the object's own members, so it's valid only as long as
  // the object lives and stays where it is.
  PipelineDescription() {
    std::strcpy(vertexName, "vertexMain");
    std::strcpy(fragmentName, "fragmentMain");
    // The braces set the type and zero the rest, so there is no chain and no specialisation,
    // either of which would rule out a retained copy.
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = kVertexModule;
    stages[0].pName = vertexName;
    stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = kFragmentModule;
    stages[1].pName = fragmentName;
    binding = {0, 88, VK_VERTEX_INPUT_RATE_VERTEX};
    attributes[0] = {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0};
    // The location, format and offset differ from the first attribute's, so a copy that repeats
    // the first element or loses the second is noticed.
    attributes[1] = {1, 0, VK_FORMAT_R32G32_SFLOAT, 48};
    vertexInput.vertexBindingDescriptionCount = 1;
    vertexInput.pVertexBindingDescriptions = &binding;
    vertexInput.vertexAttributeDescriptionCount = 2;
    vertexInput.pVertexAttributeDescriptions = attributes;
    inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    rasterization.polygonMode = VK_POLYGON_MODE_FILL;
    rasterization.cullMode = VK_CULL_MODE_FRONT_BIT;  // replaced by each variant's
    rasterization.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rasterization.lineWidth = 1.0f;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    multisample.pSampleMask = &sampleMask;
    blend.blendEnable = VK_TRUE;
    blend.colorWriteMask = 0xF;
    colorBlend.attachmentCount = 1;
    colorBlend.pAttachments = &blend;
    dynamicStates[0] = VK_DYNAMIC_STATE_VIEWPORT;
    // The cull mode sits between the two other states, so taking it out has to close a gap and not
    // merely shorten the list.
    dynamicStates[1] = VK_DYNAMIC_STATE_CULL_MODE;
    dynamicStates[2] = VK_DYNAMIC_STATE_SCISSOR;
    dynamic.dynamicStateCount = 3;
    dynamic.pDynamicStates = dynamicStates;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &inputAssembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &rasterization;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depthStencil;
    info.pColorBlendState = &colorBlend;
    info.pDynamicState = &dynamic;
    info.layout = FakeHandle<VkPipelineLayout>(0x1A);
    info.renderPass = FakeHandle<VkRenderPass>(0x2B);
  }
  // A copied object's create info would still point into the original's members.
  PipelineDescription(const PipelineDescription&) = delete;

  // Overwrites everything the create info points to, as a caller's stack would be reused.
  void Scribble() {
    std::memset(vertexName, 'x', sizeof(vertexName) - 1);
    std::memset(fragmentName, 'y', sizeof(fragmentName) - 1);
    std::memset(attributes, 0xEE, sizeof(attributes));
    // This clears the module handles and name pointers too, so a variant built from the caller's
    // stages would have neither.
    std::memset(stages, 0, sizeof(stages));
    std::memset(&blend, 0, sizeof(blend));
    std::memset(&rasterization, 0, sizeof(rasterization));
    // With the caller's mask at 0, a variant that still shows 0xA5 can only have taken it from its
    // own copy.
    sampleMask = 0;
    dynamicStates[0] = dynamicStates[2] = VK_DYNAMIC_STATE_LINE_WIDTH;
  }

  // The names are arrays in the object, not string literals, so that Scribble can overwrite them.
  char vertexName[16];
  char fragmentName[16];
  VkPipelineShaderStageCreateInfo stages[2];
  VkVertexInputBindingDescription binding;
  VkVertexInputAttributeDescription attributes[2];
  VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo inputAssembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  VkPipelineRasterizationStateCreateInfo rasterization{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  VkSampleMask sampleMask = 0xA5;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  VkPipelineDepthStencilStateCreateInfo depthStencil{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  VkPipelineColorBlendAttachmentState blend{};
  VkPipelineColorBlendStateCreateInfo colorBlend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  VkDynamicState dynamicStates[3];
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
};

class FallbackCullModeTest : public FakeDriverTest {
 protected:
  // Only the last of the three switches is on. The entry points called below then go through the
  // fallback before they reach the recording driver.
  void SetUp() override { Install(false, false, true); }

  // Makes one pipeline with the shared cache and checks the result code. The handle starts as
  // null, so a failed creation that writes nothing also returns null.
  VkPipeline Create(const PipelineDescription& d, VkResult expected = VK_SUCCESS) {
    VkPipeline pipeline = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateGraphicsPipelines(kFakeDevice, kCache, 1, &d.info, nullptr, &pipeline), expected);
    return pipeline;
  }
  // Beginning a command buffer puts its cull mode back to none, which several tests rely on.
  void Begin(VkCommandBuffer cmd = kFakeCmd) {
    VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    EXPECT_EQ(vkBeginCommandBuffer(cmd, &info), VK_SUCCESS);
  }
  // The pipelines bound since the last call.
  std::vector<VkPipeline> TakeBinds() {
    std::vector<VkPipeline> out;
    for (auto& [cmd, pipeline] : Fake().binds) out.push_back(pipeline);
    // Clearing the record lets each check name just the binds caused by the calls right before it.
    // A call whose result is dropped serves only to empty it.
    Fake().binds.clear();
    return out;
  }
};

TEST_F(FallbackCullModeTest, VariantsAreMadeWhenFirstNeededAndBoundForTheCullMode) {
  qs::test::LogCapture log;
  PipelineDescription d;
  VkPipeline pipeline = Create(d);
  // Later indices into the record rely on this count: 0 is the variant without culling, and the
  // next ones follow in the order they are first needed.
  ASSERT_EQ(Fake().pipelines.size(), 1u) << "a retained copy defers the other variants";
  const PipelineCall& none = Fake().pipelines[0];
  // The application's handle is a real pipeline, so a plain bind with no cull mode set needs no
  // other object.
  EXPECT_EQ(pipeline, none.made);
  EXPECT_EQ(none.cullMode, VkCullModeFlags(VK_CULL_MODE_NONE));
  // The driver must not see the cull mode among the dynamic states, since it's told the mode
  // through each variant instead. The other two keep their order.
  EXPECT_EQ(none.dynamicStates, (std::vector<VkDynamicState>{VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR}));
  EXPECT_EQ(none.cache, kCache);
  EXPECT_EQ(Counts().retainedCopies, 1u);
  // The vertex and the fragment module are held for as long as the copy may still have to make a
  // variant.
  EXPECT_EQ(Counts().referencedModules, 2u);

  Begin();
  vkCmdBindPipeline(kFakeCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  EXPECT_EQ(TakeBinds(), (std::vector<VkPipeline>{pipeline})) << "after begin: the variant without culling";
  EXPECT_FALSE(log.Contains("pipelines made in")) << "not before the first cull mode";

  vkCmdSetCullMode(kFakeCmd, VK_CULL_MODE_NONE);
  EXPECT_TRUE(TakeBinds().empty()) << "the mode it already has binds nothing";
  EXPECT_TRUE(log.Contains("Vulkan: 1 pipelines made in ")) << "the statistics line at the first cull mode";
  EXPECT_TRUE(log.Contains(" ms (the driver's part of startup)"));

  vkCmdSetCullMode(kFakeCmd, VK_CULL_MODE_BACK_BIT);
  // The new mode found no variant, so one was made from the copy in the middle of recording, then
  // bound.
  ASSERT_EQ(Fake().pipelines.size(), 2u);
  const PipelineCall& back = Fake().pipelines[1];
  EXPECT_EQ(back.cullMode, VkCullModeFlags(VK_CULL_MODE_BACK_BIT));
  EXPECT_EQ(back.cache, kCache) << "made with the pipeline cache of the creation";
  EXPECT_EQ(TakeBinds(), (std::vector<VkPipeline>{back.made}));
  // The index is the cull flag itself: 1 for front, 2 for back.
  EXPECT_EQ(TrackedVariant(pipeline, 2), back.made);

  vkCmdSetCullMode(kFakeCmd, VK_CULL_MODE_FRONT_AND_BACK);
  // The combined mode has the value 3 but no variant of its own.
  EXPECT_TRUE(TakeBinds().empty()) << "front-and-back draws as back, which is bound already";
  vkCmdSetCullMode(kFakeCmd, VK_CULL_MODE_FRONT_BIT);
  ASSERT_EQ(Fake().pipelines.size(), 3u);
  EXPECT_EQ(Fake().pipelines[2].cullMode, VkCullModeFlags(VK_CULL_MODE_FRONT_BIT));
  EXPECT_EQ(TakeBinds(), (std::vector<VkPipeline>{Fake().pipelines[2].made}));
  // None, back and front now exist, so nothing is left to make from the copy, and its hold on the
  // two modules ends with it.
  EXPECT_EQ(Counts().retainedCopies, 0u) << "with both variants made the copy goes";
  EXPECT_EQ(Counts().referencedModules, 0u);

  // Binding the application's handle picks the variant of the current mode; a fresh begin resets it.
  vkCmdBindPipeline(kFakeCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  // The application knows only the first handle; the current mode is still front, so the bind is
  // turned into the front variant.
  EXPECT_EQ(TakeBinds(), (std::vector<VkPipeline>{Fake().pipelines[2].made}));
  Begin();
  vkCmdBindPipeline(kFakeCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  // The new begin has put the mode back to none although front was set last.
  EXPECT_EQ(TakeBinds(), (std::vector<VkPipeline>{pipeline}));
  EXPECT_EQ(Fake().driverSetCullMode, 0) << "the driver's vkCmdSetCullMode is never called";
  EXPECT_EQ(Fake().pipelines.size(), 3u) << "each variant is made once";
}

TEST_F(FallbackCullModeTest, CommandBuffersKeepTheirOwnModeAndOtherPipelinesPassThrough) {
  PipelineDescription d;
  VkPipeline pipeline = Create(d);
  // A second command buffer shows that the mode is kept for each one separately, not for the
  // device.
  const VkCommandBuffer other = FakeHandle<VkCommandBuffer>(0xC9);
  Begin();
  Begin(other);
  // The mode may come before any pipeline. It is remembered and takes effect at the next bind.
  vkCmdSetCullMode(kFakeCmd, VK_CULL_MODE_BACK_BIT);
  EXPECT_TRUE(TakeBinds().empty()) << "no pipeline bound yet: only the mode is kept";
  vkCmdBindPipeline(kFakeCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  vkCmdBindPipeline(other, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  ASSERT_EQ(Fake().pipelines.size(), 2u);
  // One handle bound in two command buffers gives two different pipelines: the back variant where
  // the mode was set, and the handle itself in the other.
  EXPECT_EQ(TakeBinds(), (std::vector<VkPipeline>{Fake().pipelines[1].made, pipeline}));

  // An untracked pipeline, and any pipeline at another bind point, is bound as given.
  const VkPipeline untracked = FakeHandle<VkPipeline>(0x99);
  vkCmdBindPipeline(kFakeCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, untracked);
  vkCmdBindPipeline(kFakeCmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  // At the compute point the handle goes through unchanged even though it's tracked and the mode
  // is back.
  EXPECT_EQ(TakeBinds(), (std::vector<VkPipeline>{untracked, pipeline}));
  EXPECT_EQ(Fake().bindPoints.back(), VK_PIPELINE_BIND_POINT_COMPUTE);
  // With an untracked pipeline bound, a new mode binds nothing.
  vkCmdBindPipeline(kFakeCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, untracked);
  TakeBinds();
  vkCmdSetCullMode(kFakeCmd, VK_CULL_MODE_FRONT_BIT);
  // Binding here would replace the application's own pipeline with a variant of the one bound
  // before it.
  EXPECT_TRUE(TakeBinds().empty());

  // A pipeline without CULL_MODE in its dynamic states is made once and untracked.
  PipelineDescription fixed;
  // Only the first state, the viewport, still counts, so the cull mode is no longer dynamic.
  fixed.dynamic.dynamicStateCount = 1;
  VkPipeline plain = Create(fixed);
  EXPECT_EQ(Fake().pipelines.back().cullMode, VkCullModeFlags(VK_CULL_MODE_FRONT_BIT)) << "its own cull mode";
  // Even variant 0 is unknown, so later cull modes leave this pipeline alone.
  EXPECT_EQ(TrackedVariant(plain, 0), VK_NULL_HANDLE);
}

TEST_F(FallbackCullModeTest, TheRetainedCopyOwnsEverythingItPointsTo) {
  PipelineDescription d;
  VkPipeline pipeline = Create(d);
  // The caller's storage is overwritten after creation but before the second variant is needed.
  // Whatever the copy had failed to duplicate would turn up in that variant.
  d.Scribble();
  Begin();
  vkCmdBindPipeline(kFakeCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  vkCmdSetCullMode(kFakeCmd, VK_CULL_MODE_BACK_BIT);
  ASSERT_EQ(Fake().pipelines.size(), 2u);
  const PipelineCall& variant = Fake().pipelines[1];
  // Copying only the name pointers would give the overwritten text here, so the characters
  // themselves have to be held.
  EXPECT_EQ(variant.entryNames, (std::vector<std::string>{"vertexMain", "fragmentMain"}));
  EXPECT_EQ(variant.modules, (std::vector<VkShaderModule>{kVertexModule, kFragmentModule}));
  // The size is asserted before the second element is read.
  ASSERT_EQ(variant.attributes.size(), 2u);
  EXPECT_EQ(variant.attributes[1].location, 1u);
  EXPECT_EQ(variant.attributes[1].format, VK_FORMAT_R32G32_SFLOAT);
  EXPECT_EQ(variant.attributes[1].offset, 48u);
  EXPECT_EQ(variant.blendAttachments, 1u);
  EXPECT_EQ(variant.blendEnable, VK_TRUE);
  EXPECT_EQ(variant.sampleMask, 0xA5u);
  EXPECT_EQ(variant.dynamicStates, (std::vector<VkDynamicState>{VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR}));
  EXPECT_EQ(variant.renderPass, FakeHandle<VkRenderPass>(0x2B));

  // The copy on its own: every pointer points into it.
  PipelineDescription fresh;
  // The list of dynamic states is passed in separately and replaces the one in the create info.
  std::unique_ptr<PipelineCopy> copy = CopyPipelineInfo(fresh.info, {VK_DYNAMIC_STATE_VIEWPORT}, kCache);
  ASSERT_NE(copy, nullptr);
  const VkGraphicsPipelineCreateInfo& info = copy->Info();
  const char* begin = reinterpret_cast<const char*>(&fresh);
  // All the structures are members of one object, so a single address range covers them.
  const char* end = begin + sizeof(fresh);
  // The list covers pointers at two depths: those in the create info and those inside the
  // structures it points to, which a shallow copy would miss.
  for (const void* p : {static_cast<const void*>(info.pStages), static_cast<const void*>(info.pStages[0].pName),
                        static_cast<const void*>(info.pVertexInputState),
                        static_cast<const void*>(info.pVertexInputState->pVertexAttributeDescriptions),
                        static_cast<const void*>(info.pRasterizationState),
                        static_cast<const void*>(info.pMultisampleState->pSampleMask),
                        static_cast<const void*>(info.pColorBlendState->pAttachments),
                        static_cast<const void*>(info.pDynamicState->pDynamicStates)}) {
    const char* c = static_cast<const char*>(p);
    EXPECT_FALSE(c >= begin && c < end) << "a pointer into the caller's create info";
  }
  // The caller's own list has three entries; the copy has just the one passed in.
  EXPECT_EQ(info.pDynamicState->dynamicStateCount, 1u);
  EXPECT_EQ(copy->Cache(), kCache);
}

TEST_F(FallbackCullModeTest, CreateInfosThatCantBeRetainedGetTheirThreeVariantsAtCreation) {
  // These extras are shared by the cases and outlive them, since the create infos point straight
  // at them.
  VkPipelineTessellationStateCreateInfo tessellation{VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
  VkSpecializationInfo specialisation{};
  VkPipelineRenderingCreateInfo chained{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  VkPipelineRasterizationDepthClipStateCreateInfoEXT depthClip{
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_DEPTH_CLIP_STATE_CREATE_INFO_EXT};
  VkViewport viewport{};
  VkRect2D scissor{};
  struct Case {
    const char* name;
    // Lambdas without captures turn into plain function pointers; that's why the extra structure
    // comes in as an untyped argument.
    void (*change)(PipelineDescription&, void* extra);
    void* extra;
  };
  const Case cases[] = {
      {"tessellation state", [](PipelineDescription& d, void* x) {
         d.info.pTessellationState = static_cast<VkPipelineTessellationStateCreateInfo*>(x);
       }, &tessellation},
      {"specialisation constants", [](PipelineDescription& d, void* x) {
         d.stages[1].pSpecializationInfo = static_cast<VkSpecializationInfo*>(x);
       }, &specialisation},
      {"extension chain", [](PipelineDescription& d, void* x) { d.info.pNext = x; }, &chained},
      {"chained state", [](PipelineDescription& d, void* x) { d.rasterization.pNext = x; }, &depthClip},
      {"chained stage", [](PipelineDescription& d, void* x) { d.stages[0].pNext = x; }, &depthClip},
      {"fixed viewports", [](PipelineDescription& d, void* x) {
         d.viewport.pViewports = static_cast<VkViewport*>(x);
       }, &viewport},
      {"fixed scissors", [](PipelineDescription& d, void* x) { d.viewport.pScissors = static_cast<VkRect2D*>(x); },
       &scissor},
      {"base pipeline", [](PipelineDescription& d, void*) { d.info.basePipelineHandle = FakeHandle<VkPipeline>(0x3); },
       nullptr},
      {"no multisample state", [](PipelineDescription& d, void*) { d.info.pMultisampleState = nullptr; }, nullptr},
      {"no vertex input", [](PipelineDescription& d, void*) { d.info.pVertexInputState = nullptr; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineDescription d;
    c.change(d, c.extra);
    // A null result is how the copier says no: some part of this create info is one it won't
    // duplicate, or one it needs is absent.
    EXPECT_EQ(CopyPipelineInfo(d.info, {}, kCache), nullptr);
    size_t before = Fake().pipelines.size();
    VkPipeline pipeline = Create(d);
    // Without a copy nothing can be made later, since the caller's structures may be gone, so all
    // three variants have to exist now.
    ASSERT_EQ(Fake().pipelines.size(), before + 3);
    for (uint32_t j = 0; j < 3; ++j) {
      // They are made in the order of their flags, so j is the cull mode and the variant's index
      // as well.
      EXPECT_EQ(Fake().pipelines[before + j].cullMode, VkCullModeFlags(j));
      EXPECT_EQ(TrackedVariant(pipeline, j), Fake().pipelines[before + j].made);
    }
    EXPECT_EQ(pipeline, Fake().pipelines[before].made);
  }
  EXPECT_EQ(Counts().retainedCopies, 0u);
  EXPECT_EQ(Counts().referencedModules, 0u) << "no copy, no module kept";
  // Setting a mode binds the variant made at creation; nothing more is made.
  size_t made = Fake().pipelines.size();
  // Three pipelines were made for each case, so the last three records belong to the last case:
  // made - 3 is without culling, made - 2 culls the front and made - 1 the back.
  VkPipeline last = Fake().pipelines[made - 3].made;
  Begin();
  vkCmdBindPipeline(kFakeCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, last);
  vkCmdSetCullMode(kFakeCmd, VK_CULL_MODE_FRONT_BIT);
  // The first bind gives the handle itself, and the new mode then gives the front variant that
  // already exists.
  EXPECT_EQ(TakeBinds(), (std::vector<VkPipeline>{last, Fake().pipelines[made - 2].made}));
  EXPECT_EQ(Fake().pipelines.size(), made);
}

TEST_F(FallbackCullModeTest, ShaderModulesOfARetainedCopyAreDestroyedWhenItIsReleased) {
  PipelineDescription d;
  VkPipeline first = Create(d);
  VkPipeline second = Create(d);
  // Both pipelines use the same two modules. The count is of different modules, not of uses, so
  // it's 2 and not 4.
  EXPECT_EQ(Counts().referencedModules, 2u);
  const VkShaderModule unused = FakeHandle<VkShaderModule>(0x5F);
  vkDestroyShaderModule(kFakeDevice, unused, nullptr);
  vkDestroyShaderModule(kFakeDevice, kVertexModule, nullptr);
  vkDestroyShaderModule(kFakeDevice, kFragmentModule, nullptr);
  // The module that no copy uses is destroyed at once, although its call came before the other
  // two.
  EXPECT_EQ(Fake().destroyedModules, (std::vector<VkShaderModule>{unused})) << "modules of retained copies wait";
  EXPECT_EQ(Counts().deferredModules, 2u);

  // The back variant is made from the copy after the modules were "destroyed".
  Begin();
  vkCmdBindPipeline(kFakeCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, first);
  vkCmdSetCullMode(kFakeCmd, VK_CULL_MODE_BACK_BIT);
  // Had the driver destroyed the modules when asked, this variant would have been made from dead
  // handles.
  EXPECT_EQ(Fake().pipelines.back().modules, (std::vector<VkShaderModule>{kVertexModule, kFragmentModule}));

  vkDestroyPipeline(kFakeDevice, first, nullptr);
  EXPECT_EQ(Fake().destroyedModules.size(), 1u) << "the second pipeline's copy still uses them";
  // Records 0 and 1 are the two pipelines, so 2 is the back variant made for the first one.
  EXPECT_EQ(Fake().destroyedPipelines, (std::vector<VkPipeline>{Fake().pipelines[2].made, first}))
      << "the made variant, then the pipeline itself";
  vkDestroyPipeline(kFakeDevice, second, nullptr);
  // The last copy is gone, so the two waiting modules are destroyed now.
  EXPECT_EQ(Fake().destroyedModules, (std::vector<VkShaderModule>{unused, kVertexModule, kFragmentModule}));
  EXPECT_EQ(Counts().deferredModules, 0u);
  EXPECT_EQ(Counts().trackedPipelines, 0u);
  // A module with no copy left goes straight to the driver.
  vkDestroyShaderModule(kFakeDevice, kVertexModule, nullptr);
  // Three were destroyed before. With nothing holding the module, this call adds the fourth
  // immediately.
  EXPECT_EQ(Fake().destroyedModules.size(), 4u);
}

TEST_F(FallbackCullModeTest, FailedCreationsTrackNothingAndFailedVariantsAreRetried) {
  // All three at creation (no copy): the third fails, the whole pipeline fails and its variants go.
  PipelineDescription refused;
  VkViewport fixedViewport{0, 0, 64, 64, 0, 1};
  // Fixed viewports rule out a copy, so all three variants are tried during the creation.
  refused.viewport.pViewports = &fixedViewport;
  // The numbers count the driver's creations from 0, and failed ones count too, so 2 is the third
  // attempt.
  Fake().failingPipelineCreations = {2};
  EXPECT_EQ(Create(refused, VK_ERROR_OUT_OF_DEVICE_MEMORY), VK_NULL_HANDLE);
  EXPECT_EQ(Fake().pipelines.size(), 3u);
  // The two variants already made would have no owner once the creation reports failure, so they
  // are destroyed before it returns.
  EXPECT_EQ(Fake().destroyedPipelines, (std::vector<VkPipeline>{Fake().pipelines[0].made, Fake().pipelines[1].made}));
  EXPECT_EQ(Counts().trackedPipelines, 0u);

  // A variant that fails when first needed: variant 0 is bound meanwhile, and it is tried again.
  PipelineDescription d;
  VkPipeline pipeline = Create(d);
  // Attempts 0 to 2 belong to the refused pipeline and 3 made this one, so 4 is its back variant.
  Fake().failingPipelineCreations = {4};
  Begin();
  vkCmdBindPipeline(kFakeCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  vkCmdSetCullMode(kFakeCmd, VK_CULL_MODE_BACK_BIT);
  // The first entry is the bind, the second the replacement for the variant that failed. Drawing
  // goes on without culling instead of with nothing bound.
  EXPECT_EQ(TakeBinds(), (std::vector<VkPipeline>{pipeline, pipeline}));
  // The failure isn't stored as a variant, and that is what lets a later call try again.
  EXPECT_EQ(TrackedVariant(pipeline, 2), VK_NULL_HANDLE);
  vkCmdSetCullMode(kFakeCmd, VK_CULL_MODE_NONE);
  vkCmdSetCullMode(kFakeCmd, VK_CULL_MODE_BACK_BIT);
  ASSERT_EQ(Fake().pipelines.size(), 6u);
  // Setting none binds the handle once more. Setting back again makes attempt 5, which succeeds
  // and is bound.
  EXPECT_EQ(TakeBinds(), (std::vector<VkPipeline>{pipeline, Fake().pipelines[5].made}));
  EXPECT_EQ(Counts().retainedCopies, 1u) << "the front variant is still to make";

  // A lazily failing pipeline with a copy: the copy is freed and its modules are not kept.
  PipelineDescription failing;
  // Attempt 6 is the one pipeline made at this creation, so its failure fails the whole call.
  Fake().failingPipelineCreations = {6};
  size_t modulesBefore = Counts().referencedModules;
  EXPECT_EQ(Create(failing, VK_ERROR_OUT_OF_DEVICE_MEMORY), VK_NULL_HANDLE);
  // The earlier pipeline's copy still holds the same two modules, so the number must stay as it
  // was, neither raised by the failed copy nor lowered by its removal.
  EXPECT_EQ(Counts().referencedModules, modulesBefore);
  EXPECT_EQ(Counts().trackedPipelines, 1u);
}

TEST_F(FallbackCullModeTest, UninstallDestroysEveryVariantAndDeferredModule) {
  PipelineDescription d;
  VkPipeline pipeline = Create(d);
  Begin();
  vkCmdBindPipeline(kFakeCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  vkCmdSetCullMode(kFakeCmd, VK_CULL_MODE_FRONT_BIT);
  vkDestroyShaderModule(kFakeDevice, kFragmentModule, nullptr);
  // The back variant hasn't been made, so the copy remains and the module has to wait.
  EXPECT_TRUE(Fake().destroyedModules.empty());
  UninstallVulkan13Fallbacks();
  // The variant without culling goes first and the front one after it.
  EXPECT_EQ(Fake().destroyedPipelines, (std::vector<VkPipeline>{pipeline, Fake().pipelines[1].made}))
      << "the pipeline the application never destroyed goes too";
  // Only the module the application asked to destroy is destroyed. The vertex module was merely
  // held by the copy and still belongs to the application.
  EXPECT_EQ(Fake().destroyedModules, (std::vector<VkShaderModule>{kFragmentModule}));
  FallbackCounts counts = Counts();
  // The counts are unsigned, so their sum is 0 only when each of them is.
  EXPECT_EQ(counts.trackedPipelines + counts.referencedModules + counts.deferredModules, 0u);

  // Installed again (a second device): the statistics line comes again, once.
  qs::test::LogCapture log;
  Install(false, false, true);
  // The global function pointer leads to the fallback again after the second install.
  EXPECT_EQ(vkCmdBindPipeline, &CmdBindPipeline);
  Begin();
  // No pipeline has been bound, so these two calls only set the mode. The first one brings the
  // line and the second must not repeat it.
  vkCmdSetCullMode(kFakeCmd, VK_CULL_MODE_BACK_BIT);
  vkCmdSetCullMode(kFakeCmd, VK_CULL_MODE_FRONT_BIT);
  // The count starts again from 0; the two pipelines made before the uninstall aren't carried
  // over.
  EXPECT_TRUE(log.Has("info ", "Vulkan: 0 pipelines made in 0 ms (the driver's part of startup)"));
  size_t lines = 0;
  // Each matching line adds 1, so a repeated line would give 2 and fail, which a search for the
  // text alone wouldn't notice.
  for (const auto& line : log.Lines()) lines += line.text.find("pipelines made in") != std::string::npos;
  EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace qs::vk::test
