// The pipeline builders (graphics, compute, fullscreen), the pipelines Init makes with their shaders,
// defines and records, and the list Init can't do without.
#include "app/core/Log.h"
#include "render/Mesh.h"
#include "vk/VirtualGeometryPath.h"
#include "vk/VkRendererCore.h"

namespace qs {
namespace {

// Turns PipelineDesc records into Vulkan pipelines and owns their life from BuildPipelines to
// DestroyPipelines. BuildPipelines fixes m_baseScene first, because the scene set and the mesh
// shader pipelines are copies of it with a few fields changed. The builders don't stop at a
// pipeline that fails: they leave a null handle, and RequiredPipelinesExist decides at the end
// whether the renderer can run. BuildSceneSet also serves the sets made later, which differ in
// view count and target format.
constexpr VkColorComponentFlags kAllChannels =
    VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
// Half floats keep values above 1, so colour passes can hand HDR on to the next without clipping.
constexpr VkFormat kHalf4 = VK_FORMAT_R16G16B16A16_SFLOAT;

// Modes 1 to 4 blend attachment 0 and leave the others written as they are; mode 5 blends them
// all, and any other value turns blending off. The write mask applies in every mode. Attachments
// with differing states need the device's independentBlend feature.
VkPipelineColorBlendAttachmentState BlendState(int mode, size_t attachment, VkColorComponentFlags mask) {
  VkPipelineColorBlendAttachmentState state{};
  state.colorWriteMask = mask;
  // Colour factors vary by mode, but alpha accumulates as coverage in modes 1 to 4: 0.5 drawn over
  // 0.5 gives 0.5 + 0.5 * (1 - 0.5) = 0.75.
  auto set = [&](VkBlendFactor src, VkBlendFactor dst) {
    state.blendEnable = VK_TRUE;
    state.srcColorBlendFactor = src;
    state.dstColorBlendFactor = dst;
    state.colorBlendOp = VK_BLEND_OP_ADD;
    state.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    state.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    state.alphaBlendOp = VK_BLEND_OP_ADD;
  };
  if (mode == 5) {
    // fluid splats: nearest depth in attachment 0, summed thickness and motion in the others
    state.blendEnable = VK_TRUE;
    state.srcColorBlendFactor = state.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
    state.srcAlphaBlendFactor = state.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    // MIN ignores the blend factors, so the ones set above matter just for the summing
    // attachments. The depth attachment has to be cleared to a large value for the minimum to
    // work.
    state.colorBlendOp = state.alphaBlendOp = attachment == 0 ? VK_BLEND_OP_MIN : VK_BLEND_OP_ADD;
    return state;
  }
  if (attachment != 0) return state;
  switch (mode) {
    // Straight alpha: a source of 1.0 at alpha 0.25 over 0.4 gives 0.25 + 0.3 = 0.55.
    case 1:
      set(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
      break;
    // The source is weighted by its alpha but the destination is kept whole: 1.0 at alpha 0.25
    // over 0.4 gives 0.65.
    case 2:
      set(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE);
      break;
    case 3:
      set(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE);
      break;
    // Here the source alpha says how much of the destination shows through, and the source colour
    // is added unweighted: 0.1 at alpha 0.8 over 0.5 gives 0.1 + 0.4 = 0.5.
    case 4:
      set(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_SRC_ALPHA);
      break;
    default:
      break;
  }
  return state;
}

}  // namespace

// Returns null on any failure, so callers can fill a whole set and test the handles afterwards.
// The handle belongs to the caller; the shader modules are freed here on each path.
VkPipeline VkRenderer::Core::CreateGraphicsPipeline(const char* vertex, const char* fragment, const PipelineDesc& desc,
                                              VkPipelineLayout layout) {
  if (!m_context || !layout) return VK_NULL_HANDLE;
  vk::Context& c = *m_context;
  const std::string views = desc.multiview ? "#define QS_MULTIVIEW 1\n" : "";
  // The vertex defines reach the first stage alone and the grading define the second alone, while
  // the multiview define must go to both so that the stages agree.
  VkShaderModule first = c.CreateShaderModule(vertex, false, desc.defines + desc.vertexDefines + views);
  VkShaderModule second = c.CreateShaderModule(fragment, desc.openGlFragment,
                                               desc.defines + views + (desc.graded ? "#define QS_GRADE 1\n" : ""));
  // Either module may have been made without the other, so each is tested before it's destroyed.
  if (!first || !second) {
    if (first) vkDestroyShaderModule(c.device, first, nullptr);
    if (second) vkDestroyShaderModule(c.device, second, nullptr);
    return VK_NULL_HANDLE;
  }

  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = desc.meshShader ? VK_SHADER_STAGE_MESH_BIT_EXT : VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = first;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = second;
  stages[1].pName = "main";

  VkVertexInputBindingDescription binding{0, sizeof(Vertex), VK_VERTEX_INPUT_RATE_VERTEX};
  // Offsets must match the Vertex struct and the locations the shader declares: two three-float
  // fields fill bytes 0 to 23, a pair 24 to 31, three four-float fields 32 to 79, and the last
  // pair starts at 80. Changing Vertex means changing this table.
  const VkVertexInputAttributeDescription attributes[] = {
      {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},     {1, 0, VK_FORMAT_R32G32B32_SFLOAT, 12},
      {2, 0, VK_FORMAT_R32G32_SFLOAT, 24},       {3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 32},
      {4, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 48}, {5, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 64},
      {6, 0, VK_FORMAT_R32G32_SFLOAT, 80}};
  VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  // Otherwise both counts stay zero, for shaders that work out their vertices without a vertex
  // buffer.
  if (desc.vertexInput) {
    vertexInput.vertexBindingDescriptionCount = 1;
    vertexInput.pVertexBindingDescriptions = &binding;
    vertexInput.vertexAttributeDescriptionCount = 7;
    vertexInput.pVertexAttributeDescriptions = attributes;
  }
  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  // Counts alone, with no rectangles: the viewport and the scissor are dynamic and come from the
  // command buffer.
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // A placeholder, since the cull mode is dynamic. The front face below is baked in, so a mirrored
  // view has to change the culled side and not the winding.
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  // Depth grows with distance here, so a positive bias pushes the stored depth away from the light
  // and keeps a surface from shadowing itself. A depth slope of 0.01 adds 2.5 * 0.01 = 0.025 on
  // top of the constant part. Clamping keeps casters outside the depth range from being clipped
  // away; it needs the device's depthClamp feature.
  if (desc.shadowBias) {
    raster.depthClampEnable = VK_TRUE;
    raster.depthBiasEnable = VK_TRUE;
    raster.depthBiasConstantFactor = 2.0f;
    raster.depthBiasSlopeFactor = 2.5f;
  }
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  // The cast works because Vulkan's sample bits equal their counts: 1, 2, 4 and so on.
  multisample.rasterizationSamples = static_cast<VkSampleCountFlagBits>(desc.samples);
  VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  depth.depthTestEnable = desc.depthTest;
  // Under an EQUAL test the depth is already in place from a pre-pass, so writing it again would
  // change nothing.
  depth.depthWriteEnable = desc.depthWrite && !desc.depthEqual;
  depth.depthCompareOp = desc.depthEqual ? VK_COMPARE_OP_EQUAL : VK_COMPARE_OP_LESS_OR_EQUAL;
  std::vector<VkPipelineColorBlendAttachmentState> blends;
  for (size_t i = 0; i < desc.colorFormats.size(); ++i) {
    // A mask list shorter than the formats leaves the remaining attachments with all channels, so
    // an empty list means no masking.
    VkColorComponentFlags mask = i < desc.writeMasks.size() ? desc.writeMasks[i] : kAllChannels;
    blends.push_back(BlendState(desc.blendMode, i, mask));
  }
  VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  // Vulkan wants this count to equal the one in the rendering info below; both come from
  // colorFormats.
  blend.attachmentCount = static_cast<uint32_t>(blends.size());
  blend.pAttachments = blends.data();

  // The record states a wish and the device has the last word, so one record serves devices with
  // and without these features.
  const bool rate = desc.shadingRate && c.variableRateShading;
  const bool density = desc.densityMap && c.densityMap;
  // Being dynamic, these three must be set in the command buffer before a draw with any pipeline
  // made here.
  std::vector<VkDynamicState> dynamics = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                          VK_DYNAMIC_STATE_CULL_MODE};
  // Declared under the same condition as the attachment flag below; a draw with such a pipeline
  // needs vkCmdSetFragmentShadingRateKHR first.
  if (rate) dynamics.push_back(VK_DYNAMIC_STATE_FRAGMENT_SHADING_RATE_KHR);
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = static_cast<uint32_t>(dynamics.size());
  dynamic.pDynamicStates = dynamics.data();

  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  // Bits 0 and 1 send each draw to layers 0 and 1. The rendering scope it's used in must carry the
  // same view mask.
  rendering.viewMask = desc.multiview ? 0b11u : 0u;
  rendering.colorAttachmentCount = static_cast<uint32_t>(desc.colorFormats.size());
  rendering.pColorAttachmentFormats = desc.colorFormats.data();
  rendering.depthAttachmentFormat = desc.depthFormat;

  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  // Pipelines are made for dynamic rendering: the attachment formats stand in for a render pass
  // and must match those bound at draw time.
  info.pNext = &rendering;
  if (rate) info.flags |= VK_PIPELINE_CREATE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR;
  if (density) info.flags |= VK_PIPELINE_CREATE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_BIT_EXT;
  info.stageCount = 2;
  info.pStages = stages;
  // A mesh shader makes its own vertices and primitives, so Vulkan ignores both states for it.
  info.pVertexInputState = desc.meshShader ? nullptr : &vertexInput;
  info.pInputAssemblyState = desc.meshShader ? nullptr : &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (vkCreateGraphicsPipelines(c.device, c.pipelineCache, 1, &info, nullptr, &pipeline) != VK_SUCCESS) {
    Log("error", "Vulkan: pipeline %s + %s failed", vertex, fragment);
    pipeline = VK_NULL_HANDLE;
  }
  // The pipeline no longer needs the modules once creation has returned, whether or not it
  // succeeded.
  vkDestroyShaderModule(c.device, first, nullptr);
  vkDestroyShaderModule(c.device, second, nullptr);
  return pipeline;
}

VkPipeline VkRenderer::Core::CreateComputePipeline(const char* shader, bool openGlStyle, VkPipelineLayout layout,
                                             const std::string& defines) {
  if (!m_context) return VK_NULL_HANDLE;
  vk::Context& c = *m_context;
  // A null layout means the shared particle one. Unlike in CreateGraphicsPipeline it isn't
  // refused, so a layout that failed to be created also ends up here.
  if (!layout) layout = m_layouts.particleComputePipe;
  VkShaderModule module = c.CreateShaderModule(shader, openGlStyle, defines);
  if (!module) return VK_NULL_HANDLE;
  VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.layout = layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (vkCreateComputePipelines(c.device, c.pipelineCache, 1, &info, nullptr, &pipeline) != VK_SUCCESS) {
    Log("error", "Vulkan: compute pipeline %s failed", shader);
    pipeline = VK_NULL_HANDLE;
  }
  vkDestroyShaderModule(c.device, module, nullptr);
  return pipeline;
}

// Covers the target with one shape from the vertex stage, with a single colour attachment and the
// post layout; format must be that of the image it's drawn into.
VkPipeline VkRenderer::Core::CreateFullscreenPipeline(const char* fragment, VkFormat format, int blendMode,
                                                bool openGlStyle) {
  PipelineDesc desc;
  desc.colorFormats = {format};
  desc.blendMode = blendMode;
  desc.openGlFragment = openGlStyle;
  return CreateGraphicsPipeline("vk_fullscreen.vert", fragment, desc, m_layouts.post);
}

// The common starting point of the scene pipelines. Its formats, depth format and sample count
// have to match the scene targets; callers copy it and change what differs.
VkRenderer::Core::PipelineDesc VkRenderer::Core::BaseSceneRecord() const {
  PipelineDesc desc;
  if (m_config.tiers.singleTarget)
    desc.colorFormats = {m_config.sceneColorFormat};
  else
    desc.colorFormats = {kHalf4, kHalf4, kHalf4, VK_FORMAT_R8G8B8A8_UNORM};
  desc.depthFormat = m_config.depthFormat;
  desc.depthTest = true;
  desc.depthWrite = true;
  desc.vertexInput = true;
  // Requests that CreateGraphicsPipeline drops where the device lacks the feature.
  desc.shadingRate = true;
  desc.densityMap = true;
  desc.samples = m_config.tiers.msaaSamples;
  return desc;
}

// Fills the whole set even when one pipeline fails and reports at the end, so a caller that gets
// false must free the partial set. An undefined eyeFormat keeps the scene's own targets; any other
// replaces them with that single one and turns grading on. The set's old handles are overwritten,
// so it should arrive empty.
bool VkRenderer::Core::BuildSceneSet(ScenePipelines& set, bool multiview, VkFormat eyeFormat, bool current) {
  PipelineDesc scene = m_baseScene;
  scene.multiview = multiview;
  if (eyeFormat != VK_FORMAT_UNDEFINED) {
    scene.colorFormats = {eyeFormat};
    // Masks laid out for the scene's attachments don't apply to the single eye image; an empty
    // list writes all its channels.
    scene.writeMasks.clear();
    scene.graded = true;
  }
  // Replaces the defines and doesn't append to them, which is why the combined variants below
  // spell out QS_SOLID again. It takes the record by value, so the original stays as it was.
  auto with = [](PipelineDesc d, const char* defines) {
    d.defines = defines;
    return d;
  };
  PipelineDesc blended = with(scene, "#define QS_EXTRAS 1\n");
  blended.blendMode = 1;
  blended.depthWrite = false;
  // Blended surfaces touch the first attachment alone: with four formats the masks become all
  // channels, 0, 0, 0, and the opaque surface's data behind them survives. The record needs at
  // least one colour format.
  blended.writeMasks.assign(blended.colorFormats.size(), 0);
  blended.writeMasks[0] = kAllChannels;
  const VkPipelineLayout layout = m_layouts.scene;
  const char* vert = "vk_mesh.vert";
  const char* frag = "vk_mesh.frag";

  set.lit = CreateGraphicsPipeline(vert, frag, scene, layout);
  set.solid = CreateGraphicsPipeline(vert, frag, with(scene, "#define QS_SOLID 1\n"), layout);
  set.litExtras = CreateGraphicsPipeline(vert, frag, with(scene, "#define QS_EXTRAS 1\n"), layout);
  set.solidExtras =
      CreateGraphicsPipeline(vert, frag, with(scene, "#define QS_SOLID 1\n#define QS_EXTRAS 1\n"), layout);
  set.blended = CreateGraphicsPipeline(vert, frag, blended, layout);
  set.spriteBatch = CreateGraphicsPipeline(vert, frag, with(scene, "#define QS_SPRITE_BATCH 1\n"), layout);
  // Its defines replace those of blended, so this one is built without QS_EXTRAS.
  set.blendedSpriteBatch = CreateGraphicsPipeline(vert, frag, with(blended, "#define QS_SPRITE_BATCH 1\n"), layout);
  // The same as blended except that it leaves its depth behind, so later draws are tested against
  // it.
  PipelineDesc glass = blended;
  glass.depthWrite = true;
  set.glass = CreateGraphicsPipeline(vert, frag, glass, layout);

  PipelineDesc sky = scene;
  // The sky is tested against the scene's depth but leaves none of its own.
  sky.depthWrite = false;
  sky.vertexInput = false;
  sky.vertexDefines = "#define QS_FAR 1\n";
  set.sky = CreateGraphicsPipeline("vk_fullscreen.vert", "vk_sky.frag", sky, layout);

  // Starts from a fresh record and not from scene, because it runs in a pass with depth and no
  // colour attachments.
  PipelineDesc prepass;
  prepass.depthFormat = m_config.depthFormat;
  prepass.depthTest = prepass.depthWrite = prepass.vertexInput = prepass.densityMap = true;
  prepass.multiview = multiview;
  prepass.defines = "#define QS_SOLID 1\n";
  set.depthPrepass = CreateGraphicsPipeline(vert, "vk_shadow.frag", prepass, layout);

  // Copied from blended to keep its masks and its switched-off depth writes; particles are tested
  // against the scene but don't hide one another. The inherited QS_EXTRAS is cleared.
  PipelineDesc particles = blended;
  particles.defines.clear();
  particles.vertexInput = particles.shadingRate = particles.densityMap = false;
  set.particles = CreateGraphicsPipeline("vk_particle.vert", "vk_particle.frag", particles, layout);
  // Both particle pipelines share a record, so the order matters: the alpha-blended one is made
  // before the mode changes.
  particles.blendMode = 2;
  set.particlesAdditive = CreateGraphicsPipeline("vk_particle.vert", "vk_particle.frag", particles, layout);

  bool complete = set.lit && set.solid && set.litExtras && set.solidExtras && set.blended && set.spriteBatch &&
                  set.blendedSpriteBatch && set.glass && set.sky && set.depthPrepass && set.particles &&
                  set.particlesAdditive;
  // With MSAA the depth pre-pass runs inside the scene pass, so its pipelines must name the
  // scene's attachments and sample count; zero masks keep them from writing colour.
  if (m_config.tiers.msaaSamples > 1) {
    PipelineDesc inPass = with(scene, "#define QS_SOLID 1\n");
    inPass.writeMasks.assign(inPass.colorFormats.size(), 0);
    inPass.shadingRate = false;
    set.inPassPrepass = CreateGraphicsPipeline(vert, "vk_shadow.frag", inPass, layout);
    set.inPassPrepassCutout = CreateGraphicsPipeline(
        vert, "vk_shadow.frag", with(inPass, "#define QS_SOLID 1\n#define QS_CUTOUT_TEST 1\n"), layout);
    // Shades just the fragments whose depth the pre-pass laid down. The test is exact, so both
    // must compute the same position for a vertex.
    PipelineDesc equal = with(scene, "#define QS_SOLID 1\n");
    equal.depthEqual = true;
    set.litEqual = CreateGraphicsPipeline(vert, frag, equal, layout);
    set.litEqualExtras =
        CreateGraphicsPipeline(vert, frag, with(equal, "#define QS_SOLID 1\n#define QS_EXTRAS 1\n"), layout);
    complete = complete && set.inPassPrepass && set.inPassPrepassCutout && set.litEqual && set.litEqualExtras;
  }

  // Asked for by BuildPipelines alone: the single-sample twins belong to the standing scene set
  // and would be overwritten by a later one.
  if (current) {
    if (m_config.tiers.msaaSamples > 1) {
      PipelineDesc one = scene;
      one.samples = 1;
      m_fixed.litSingle = CreateGraphicsPipeline(vert, frag, one, layout);
      m_fixed.solidSingle = CreateGraphicsPipeline(vert, frag, with(one, "#define QS_SOLID 1\n"), layout);
      // The multisampled sky was created above, so its record can be reused here.
      sky.samples = 1;
      m_fixed.skySingle = CreateGraphicsPipeline("vk_fullscreen.vert", "vk_sky.frag", sky, layout);
    } else {
      // Without MSAA these are second names for the set's own pipelines and not new ones, so
      // DestroyPipelines has to drop them before it frees anything.
      m_fixed.litSingle = set.lit;
      m_fixed.solidSingle = set.solid;
      m_fixed.skySingle = set.sky;
    }
  }
  return complete;
}

// Returns true whatever was built; RequiredPipelinesExist is the real check. It needs m_baseScene
// and the layouts in place.
bool VkRenderer::Core::BuildFixedPipelines() {
  vk::Context& c = *m_context;
  FixedPipelines& f = m_fixed;
  const VkPipelineLayout scene = m_layouts.scene;

  PipelineDesc caster;
  caster.depthFormat = VK_FORMAT_D32_SFLOAT;
  caster.depthTest = caster.depthWrite = caster.shadowBias = caster.vertexInput = true;
  f.shadowCaster = CreateGraphicsPipeline("vk_mesh.vert", "vk_shadow.frag", caster, scene);
  // casters without an alpha test write depth alone, the test before any shading
  PipelineDesc solidCaster = caster;
  solidCaster.defines = "#define QS_SOLID 1\n";
  f.shadowCasterSolid = CreateGraphicsPipeline("vk_mesh.vert", "vk_shadow.frag", solidCaster, scene);

  // mesh shaders only where the device has them: creating them elsewhere would fail
  const vk::VgMeshBuild meshBuild =
      vk::VgMeshPipelinesFor(c.meshShader, m_config.tiers.lean, m_config.tiers.singleTarget, m_config.tiers.msaaSamples);
  // The layout is tested too, since it can be absent even when the pipelines are wanted.
  if (meshBuild.three && m_layouts.vgMeshPipe) {
    PipelineDesc vgCaster = caster;
    vgCaster.meshShader = true;
    vgCaster.vertexInput = false;
    vgCaster.defines = "#define QS_DEPTH_ONLY 1\n";
    f.vgShadowCaster = CreateGraphicsPipeline("vk_vg.mesh", "vk_shadow.frag", vgCaster, m_layouts.vgMeshPipe);
    PipelineDesc vgPrepass;
    vgPrepass.depthFormat = m_config.depthFormat;
    vgPrepass.depthTest = vgPrepass.depthWrite = vgPrepass.densityMap = vgPrepass.meshShader = true;
    vgPrepass.defines = "#define QS_SOLID 1\n#define QS_DEPTH_ONLY 1\n";
    f.vgDepthPrepass = CreateGraphicsPipeline("vk_vg.mesh", "vk_shadow.frag", vgPrepass, m_layouts.vgMeshPipe);
    // Takes the scene's formats and sample count from m_baseScene, so it can be used in the same
    // pass as the ordinary lit pipelines.
    PipelineDesc vgLit = m_baseScene;
    vgLit.meshShader = true;
    vgLit.vertexInput = false;
    f.vgLit = CreateGraphicsPipeline("vk_vg.mesh", "vk_mesh.frag", vgLit, m_layouts.vgMeshPipe);
    if (meshBuild.inPass) {
      // the in-pass pre-pass's record: the scene's attachments, no colour written, no shading rate
      PipelineDesc inPass = vgLit;
      inPass.writeMasks.assign(inPass.colorFormats.size(), 0);
      inPass.shadingRate = false;
      inPass.defines = "#define QS_SOLID 1\n#define QS_DEPTH_ONLY 1\n";
      f.vgInPassPrepass = CreateGraphicsPipeline("vk_vg.mesh", "vk_shadow.frag", inPass, m_layouts.vgMeshPipe);
    }
  }
  // All three or none: the mesh shader path needs the caster, the pre-pass and the lit pipeline
  // together. The in-pass pre-pass isn't counted, so it has to be tested by itself. Where nothing
  // was tried the handles are null and this is false.
  m_config.meshShaderVg = f.vgShadowCaster && f.vgDepthPrepass && f.vgLit;
  if (m_config.meshShaderVg)
    Log("info ", "Vulkan: virtual geometry by mesh shaders (VK_EXT_mesh_shader)");
  else if (meshBuild.three)  // a device without mesh shaders never tried them: nothing failed
    Log("warn ", "Vulkan: the mesh shader pipelines failed: virtual geometry by indirect draws");

  const VkFormat window = c.swapchainFormat;
  f.tonemap = CreateFullscreenPipeline("vk_tonemap.frag", window, 0, false);
  f.tonemapFloat = CreateFullscreenPipeline("vk_tonemap.frag", kHalf4, 0, false);
  f.spatialUpscale = CreateFullscreenPipeline("vk_spatial_upscale.frag", window, 0, false);
  // VK_FORMAT_UNDEFINED is zero, so a display mode the device doesn't offer is skipped and its
  // handle stays null.
  if (c.hdr10Format) f.hdrComposeHdr10 = CreateFullscreenPipeline("vk_hdr_compose.frag", c.hdr10Format, 0, false);
  if (c.scRgbFormat) f.hdrComposeScRgb = CreateFullscreenPipeline("vk_hdr_compose.frag", c.scRgbFormat, 0, false);
  f.mirror = CreateFullscreenPipeline("vk_mirror.frag", window, 0, false);
  f.ssao = CreateFullscreenPipeline("vk_ssao.frag", VK_FORMAT_R8_UNORM, 0, false);
  f.aoBlur = CreateFullscreenPipeline("vk_blur.frag", VK_FORMAT_R8_UNORM, 0, false);
  f.bloomDown = CreateFullscreenPipeline("vk_bloom_down.frag", kHalf4, 0, false);
  f.bloomUp = CreateFullscreenPipeline("vk_bloom_up.frag", kHalf4, 0, false);
  f.taa = CreateFullscreenPipeline("vk_taa.frag", kHalf4, 0, false);
  f.motion = CreateFullscreenPipeline("vk_motion.frag", VK_FORMAT_R16G16_SFLOAT, 0, false);
  f.ssr = CreateFullscreenPipeline("vk_ssr.frag", kHalf4, 0, false);
  f.ssrBlur = CreateFullscreenPipeline("ssr_blur.frag", kHalf4, 0, true);
  f.ssrComposite = CreateFullscreenPipeline("ssr_composite.frag", kHalf4, 0, true);
  f.sss = CreateFullscreenPipeline("sss.frag", kHalf4, 0, true);
  f.volumetric = CreateFullscreenPipeline("vk_volumetric.frag", kHalf4, 0, false);
  // Mode 4 scales the scene by the fog's alpha and adds the fog's colour in one draw, so the scene
  // needn't be read as a texture.
  f.volumetricApply = CreateFullscreenPipeline("volumetric_apply.frag", kHalf4, 4, true);
  f.focus = CreateFullscreenPipeline("focus.frag", VK_FORMAT_R32_SFLOAT, 0, true);
  f.dof = CreateFullscreenPipeline("dof.frag", kHalf4, 0, true);
  f.dofComposite = CreateFullscreenPipeline("dof_composite.frag", kHalf4, 0, true);
  f.motionBlur = CreateFullscreenPipeline("vk_motion_blur.frag", kHalf4, 0, false);
  f.luminance = CreateFullscreenPipeline("luminance.frag", VK_FORMAT_R32_SFLOAT, 0, true);
  f.reduce = CreateFullscreenPipeline("vk_reduce.frag", VK_FORMAT_R32_SFLOAT, 0, false);
  f.adapt = CreateFullscreenPipeline("vk_adapt.frag", VK_FORMAT_R32G32_SFLOAT, 0, false);
  // Doesn't go through CreateFullscreenPipeline because it needs a descriptor layout of its own.
  PipelineDesc atmosphere;
  atmosphere.colorFormats = {kHalf4};
  f.atmosphere = CreateGraphicsPipeline("vk_fullscreen.vert", "vk_atmosphere.frag", atmosphere, m_layouts.atmosphere);

  // The first four pass no layout and get the particle one; those after them name their own.
  f.particleSim = CreateComputePipeline("particle_sim.comp", true);
  f.particleKeys = CreateComputePipeline("particle_keys.comp", true);
  f.particleSort = CreateComputePipeline("particle_sort.comp", true);
  f.fluidSph = CreateComputePipeline("fluid_sph.comp", true);
  f.lampCull = CreateComputePipeline("vk_lamp_cull.comp", false, m_layouts.lampCullPipe);
  f.vgCull = CreateComputePipeline("vk_vg_cull.comp", false, m_layouts.vgCullPipe);
  f.hairRibbons = CreateComputePipeline("vk_hair_ribbons.comp", false, m_layouts.hairRibbonsPipe);
  f.hzb = CreateComputePipeline("vk_hzb.comp", false, m_layouts.depthPyramidPipe);
  f.reflDenoise = CreateComputePipeline("rt_refl_denoise.comp", false, m_layouts.reflDenoisePipe);
  if (c.variableRateShading) f.vrs = CreateComputePipeline("vk_vrs.comp", false, m_layouts.shadingRatesPipe);

  // Vulkan doesn't promise blending for 32-bit float formats, so the device is asked; without it
  // the fluid surface pipelines stay null and the rest is unaffected.
  VkFormatProperties r32{}, r16{};
  vkGetPhysicalDeviceFormatProperties(c.physicalDevice, VK_FORMAT_R32_SFLOAT, &r32);
  vkGetPhysicalDeviceFormatProperties(c.physicalDevice, VK_FORMAT_R16_SFLOAT, &r16);
  constexpr VkFormatFeatureFlags blendable = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
  if ((r32.optimalTilingFeatures & blendable) && (r16.optimalTilingFeatures & blendable)) {
    PipelineDesc splat;
    // The order is fixed by blend mode 5: the first attachment keeps the minimum and the other two
    // add up.
    splat.colorFormats = {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R16_SFLOAT, kHalf4};
    splat.depthFormat = m_config.depthFormat;
    splat.depthTest = true;
    splat.blendMode = 5;
    f.fluidSplat = CreateGraphicsPipeline("vk_fluid_splat.vert", "vk_fluid_splat.frag", splat, scene);
    f.fluidSmooth = CreateFullscreenPipeline("fluid_smooth.frag", VK_FORMAT_R32G32_SFLOAT, 0, true);
    PipelineDesc surface;
    surface.colorFormats = {kHalf4, kHalf4};
    // The second attachment gets blue and alpha alone, so what the scene stored in red and green
    // stays. Mode 1 blends just the first attachment; the second is overwritten.
    surface.writeMasks = {kAllChannels, VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT};
    surface.depthFormat = m_config.depthFormat;
    surface.depthTest = surface.depthWrite = true;
    surface.blendMode = 1;
    surface.openGlFragment = true;
    f.fluidSurface = CreateGraphicsPipeline("vk_fullscreen.vert", "fluid_surface.frag", surface, m_layouts.post);
  }
  return true;
}

// The shortlist without which Init can't go on. Pipelines left out of it, such as lampCull, hzb or
// fluidSplat, may be null, so their users must test them; a new pipeline that is used untested
// belongs in this list.
bool VkRenderer::Core::RequiredPipelinesExist() const {
  const ScenePipelines& s = m_scene;
  const FixedPipelines& f = m_fixed;
  bool required = s.solid && s.spriteBatch && s.blendedSpriteBatch && s.litExtras && s.solidExtras && s.lit &&
                  s.blended && f.shadowCaster && s.depthPrepass && s.sky && f.tonemap && f.atmosphere && f.ssao &&
                  f.aoBlur && f.bloomDown && f.bloomUp && f.taa && s.particles && s.particlesAdditive &&
                  f.particleSim && f.particleKeys && f.particleSort && f.ssr && f.ssrBlur && f.ssrComposite && f.sss &&
                  f.volumetric && f.volumetricApply && f.focus && f.dof && f.dofComposite && f.motionBlur &&
                  f.luminance && f.reduce && f.adapt && f.vgCull && s.glass && f.mirror && f.motion && f.fluidSph;
  // These exist as pipelines of their own with MSAA alone; asking for them at one sample would
  // fail a working renderer. litEqualExtras isn't asked for.
  if (m_config.tiers.msaaSamples > 1) {
    required = required && s.inPassPrepass && s.inPassPrepassCutout && s.litEqual && f.litSingle && f.solidSingle &&
               f.skySingle;
  }
  return required;
}

// The order is binding: both builders copy m_baseScene. Their results are ignored on purpose,
// since the check below tells a vital gap from an optional one. On false the pipelines that were
// made stay until DestroyPipelines.
bool VkRenderer::Core::BuildPipelines() {
  m_baseScene = BaseSceneRecord();
  BuildSceneSet(m_scene, false, VK_FORMAT_UNDEFINED, true);
  BuildFixedPipelines();
  if (RequiredPipelinesExist()) return true;
  Log("error", "Vulkan: a pipeline the renderer needs is missing");
  return false;
}

// Works on partial sets, as null handles are skipped, and emptying the set makes a second call
// harmless. The GPU must be done with the pipelines. A pipeline added to ScenePipelines must be
// added here too, or it leaks.
void VkRenderer::Core::DestroyScenePipelines(ScenePipelines& set) {
  if (!m_context) return;
  for (VkPipeline p : {set.lit, set.solid, set.blended, set.spriteBatch, set.blendedSpriteBatch, set.glass, set.sky,
                       set.depthPrepass, set.particles, set.particlesAdditive, set.inPassPrepass,
                       set.inPassPrepassCutout, set.litEqual, set.litExtras, set.solidExtras, set.litEqualExtras}) {
    if (p) vkDestroyPipeline(m_context->device, p, nullptr);
  }
  set = ScenePipelines{};
}

// Needs a live context and an idle device. The twins have to be compared while m_scene still holds
// its handles, and with the standing set in place: with another set swapped in, the handles
// wouldn't match and the shared pipelines would be destroyed twice.
void VkRenderer::Core::DestroyPipelines() {
  VkDevice d = m_context->device;
  FixedPipelines& f = m_fixed;
  // the single-sample twins are the current set's own pipelines without MSAA
  if (f.litSingle == m_scene.lit) f.litSingle = VK_NULL_HANDLE;
  if (f.solidSingle == m_scene.solid) f.solidSingle = VK_NULL_HANDLE;
  if (f.skySingle == m_scene.sky) f.skySingle = VK_NULL_HANDLE;
  DestroyScenePipelines(m_scene);
  for (GradedEntry& graded : m_graded) {
    DestroyScenePipelines(graded.set);
    // Clears the remembered format and failure as well, so the next EnsureGradedPipelines builds
    // afresh.
    graded = GradedEntry{};
  }
  DestroyScenePipelines(m_multiview);
  // Walks each variant and role of a graph; those never built are null and skipped.
  for (GraphPipelines& graph : m_graphs) {
    for (auto& variant : graph.pipelines) {
      for (VkPipeline p : variant) {
        if (p) vkDestroyPipeline(d, p, nullptr);
      }
    }
  }
  // Indices handed out by GraphIndex are void from here on and must be looked up again.
  m_graphs.clear();
  // Vulkan frees nothing by itself, so a pipeline added to FixedPipelines needs an entry here.
  for (VkPipeline p : {f.shadowCaster,
                       f.shadowCasterSolid,
                       f.litSingle,
                       f.solidSingle,
                       f.skySingle,
                       f.vgShadowCaster,
                       f.vgDepthPrepass,
                       f.vgLit,
                       f.vgInPassPrepass,
                       f.tonemap,
                       f.tonemapFloat,
                       f.spatialUpscale,
                       f.hdrComposeHdr10,
                       f.hdrComposeScRgb,
                       f.mirror,
                       f.ssao,
                       f.aoBlur,
                       f.bloomDown,
                       f.bloomUp,
                       f.taa,
                       f.motion,
                       f.ssr,
                       f.ssrBlur,
                       f.ssrComposite,
                       f.sss,
                       f.volumetric,
                       f.volumetricApply,
                       f.focus,
                       f.dof,
                       f.dofComposite,
                       f.motionBlur,
                       f.luminance,
                       f.reduce,
                       f.adapt,
                       f.atmosphere,
                       f.particleSim,
                       f.particleKeys,
                       f.particleSort,
                       f.fluidSph,
                       f.lampCull,
                       f.vgCull,
                       f.hairRibbons,
                       f.hzb,
                       f.reflDenoise,
                       f.vrs,
                       f.fluidSplat,
                       f.fluidSmooth,
                       f.fluidSurface}) {
    if (p) vkDestroyPipeline(d, p, nullptr);
  }
  // Leaves no stale handles behind, so BuildPipelines can run again, with a different sample count
  // for example.
  m_fixed = FixedPipelines{};
  // Both flags go back, so EnableMultiview builds its set again and an earlier failure no longer
  // blocks it.
  m_multiviewOn = false;
  m_multiviewFailed = false;
}

}  // namespace qs
