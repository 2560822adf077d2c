// Draw recording: lists of draw records become instanced indexed draws with their push blocks, cull
// modes and shading rates, grouped by alpha treatment, material graph and extras; and the passes
// that are only such lists (sun cascades, the camera's depth pre-pass, sprites, particles).
// Main thread only, inside the dynamic-rendering pass the frame began.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/SceneComponents.h"
#include "vk/VkRendererCore.h"

namespace qs {
namespace {

// Turns lists of draw records into Vulkan commands. DrawOpaque splits a list by alpha treatment
// and DrawGroup splits it again by material graph and extras; both end in RecordDraws, which
// merges runs of records into instanced draws. BindPipeline stores the bound pipeline in
// m_currentPipeline, and DrawOpaque reads it to choose its groups, so a pipeline has to be bound
// before DrawOpaque is called. View 0 is the camera, and cascade n draws as view n + 1.
constexpr uint32_t kHeadBytes = 20;
// Pushed in place of the head when a record has morph data: the head fields plus the MorphRecord
// copied in from morphCount onwards. It must not exceed the size of PushBlock, as the bytes are
// read from a local one.
constexpr uint32_t kMorphPushBytes = 96;

void SetCull(VkCommandBuffer cmd, VkCullModeFlags mode) { vkCmdSetCullMode(cmd, mode); }

}  // namespace

// Two-sided wins over everything. Otherwise, with m_frontFaceCull set, a plain record culls front
// faces and a mirrored one culls back faces.
VkCullModeFlags VkRenderer::Core::CullModeFor(bool twoSided, bool mirrored) const {
  if (twoSided) return VK_CULL_MODE_NONE;
  // a reflected view and a mirrored node each turn the winding round; both together cancel
  return m_frontFaceCull != mirrored ? VK_CULL_MODE_FRONT_BIT : VK_CULL_MODE_BACK_BIT;
}

// This is a plain substring search, so a switch of "plain,graph" skips both passes, and a name
// also matches inside a longer word. An empty switch or a null name skips nothing.
bool VkRenderer::Core::SkipPass(const char* name) const {
  const std::string& skip = m_config.switches.skip;
  return !skip.empty() && name && skip.find(name) != std::string::npos;
}

// The pipeline is remembered even when it is null, in which case nothing is bound. Set, vertex and
// index buffers are bound again with every pipeline; the buffers start at offset 0, so draws find
// their mesh through firstIndex and baseVertex alone.
void VkRenderer::Core::BindPipeline(VkCommandBuffer cmd, VkPipeline pipeline) {
  m_currentPipeline = pipeline;
  m_currentSet = m_drawSet;
  if (!pipeline) return;
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  if (m_currentSet)
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_layouts.scene, 0, 1, &m_currentSet, 0, nullptr);
  if (m_vertices.buffer && m_indices.buffer) {
    VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &m_vertices.buffer, &offset);
    vkCmdBindIndexBuffer(cmd, m_indices.buffer, 0, VK_INDEX_TYPE_UINT32);
  }
}

// One pair of lamps serves the whole run. Just the bytes of the lamps field are pushed, so the
// rest of the block keeps what the earlier push put there.
void VkRenderer::Core::PickVertexLamps(VkCommandBuffer cmd, const DrawRecord* run, size_t count) {
  const std::array<uint32_t, 2> lamps = vk::VertexLampList(run, count, m_lampSpheres);
  vkCmdPushConstants(cmd, m_layouts.scene, vk::kPushStages, offsetof(vk::PushBlock, lamps), sizeof(lamps), lamps.data());
}

// A negative material turns into a huge size_t, fails the bounds check and is treated as no
// material. lastCoarse holds the rate last set (0 or 1), so neighbouring runs with the same rate
// record no extra command.
void VkRenderer::Core::SetDrawShadingRate(VkCommandBuffer cmd, int32_t material, int& lastCoarse) const {
  const Material* m = size_t(material) < m_materials.size() ? m_materials[size_t(material)].get() : nullptr;
  const bool coarse = m_perDrawRate && vk::TakesCoarseRate(m);
  if (int(coarse) == lastCoarse) return;
  VkExtent2D one{1, 1};
  // The first combiner joins the pipeline and primitive rates, the second joins that result with
  // the attachment rate. REPLACE therefore lets the attachment decide, while KEEP stays at the
  // pipeline's 1x1.
  VkFragmentShadingRateCombinerOpKHR ops[2] = {
      VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR,
      coarse ? VK_FRAGMENT_SHADING_RATE_COMBINER_OP_REPLACE_KHR : VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR};
  vkCmdSetFragmentShadingRateKHR(cmd, &one, ops);
  lastCoarse = int(coarse);
}

// Draws with whatever pipeline is bound. Apart from the object ids, a run takes everything from
// its first record (material, joints, morph, cull mode, index range), so RunLength may group only
// records that agree on these.
void VkRenderer::Core::RecordDraws(VkCommandBuffer cmd, const std::vector<DrawRecord>& list, uint32_t view,
                             bool noCulling) {
  if (!m_context || list.empty()) return;
  const bool rates = m_context->variableRateShading;
  int lastCoarse = -1;  // the first run of a list always sets the rate
  for (size_t i = 0; i < list.size();) {
    size_t run = vk::RunLength(list, i);
    const DrawRecord& d = list[i];
    // With a capacity of 1000 and the counter at 998, a run of 3 does not fit, so one record is
    // drawn alone. The next round measures again, and a remaining run of 2 then fits exactly.
    if (run > 1 && (!m_instanceIds || m_instanceCounter + run > m_instanceCapacity)) run = 1;  // no room: one by one

    if (rates) SetDrawShadingRate(cmd, d.material, lastCoarse);

    vk::PushBlock push;
    push.object = static_cast<uint32_t>(d.object);
    push.material = static_cast<uint32_t>(d.material);
    push.jointBase = d.jointBase;
    push.view = view;
    uint32_t firstInstance = 0;
    if (run > 1) {
      // The instance index in a Vulkan shader starts at firstInstance, so it points straight at
      // this run's ids. The counter carries on across lists, which keeps ids of draws already
      // recorded from being overwritten.
      firstInstance = m_instanceCounter;
      for (size_t k = 0; k < run; ++k) m_instanceIds[m_instanceCounter + k] = static_cast<uint32_t>(list[i + k].object);
      m_instanceCounter += static_cast<uint32_t>(run);
      push.object = vk::kInstancedObject;
      m_stats.instanced += static_cast<uint32_t>(run);
    }
    if (d.morphRecord >= 0 && size_t(d.morphRecord) < m_lists.morphs.size()) {
      std::memcpy(&push.morphCount, &m_lists.morphs[size_t(d.morphRecord)], sizeof(vk::MorphRecord));
      vkCmdPushConstants(cmd, m_layouts.scene, vk::kPushStages, 0, kMorphPushBytes, &push);
    } else {
      // A zero count has to be pushed explicitly, since push constants persist and the previous
      // draw may have had morphs.
      push.morphCount = 0;
      vkCmdPushConstants(cmd, m_layouts.scene, vk::kPushStages, 0, kHeadBytes, &push);
    }
    // Cascades use views from 1 up and skip this.
    if (m_perVertexLamps && view == 0) PickVertexLamps(cmd, &list[i], run);
    SetCull(cmd, CullModeFor(noCulling || d.doubleSided, d.mirrored));
    vkCmdDrawIndexed(cmd, static_cast<uint32_t>(d.indexCount), static_cast<uint32_t>(run),
                     static_cast<uint32_t>(d.firstIndex), d.baseVertex, firstInstance);
    m_stats.draws += 1;
    i += run;
  }
}

// Splitting pays off only when the bound pipeline has a solid counterpart. With culling off, or
// with another pipeline bound such as the depth pre-pass, the list is drawn as it stands.
void VkRenderer::Core::DrawOpaque(VkCommandBuffer cmd, const std::vector<DrawRecord>& list, uint32_t view, bool noCulling) {
  if (noCulling) {
    RecordDraws(cmd, list, view, noCulling);
    return;
  }
  const ScenePipelines& set = m_scene;
  const VkPipeline current = m_currentPipeline;
  VkPipeline solid = VK_NULL_HANDLE;
  if (current && current == set.lit)
    solid = set.solid;
  else if (current && current == m_fixed.litSingle && m_fixed.litSingle != set.lit)
    solid = m_fixed.solidSingle;
  if (!solid) {
    RecordDraws(cmd, list, view, noCulling);
    return;
  }
  std::vector<DrawRecord> plain, equal, masked;
  for (const DrawRecord& d : list) {
    // Alpha-tested records go to litEqual only if m_cutoutsDrawn is set and the full lit pipeline
    // is bound. With litSingle bound they all stay on the current pipeline, as the masked group.
    if (!d.alphaTested)
      plain.push_back(d);
    else if (m_cutoutsDrawn && current == set.lit)
      equal.push_back(d);
    else
      masked.push_back(d);
  }
  // Removes just the camera cut-outs from the equal group, whereas the "equal" switch below
  // empties it.
  if (SkipPass("cutout"))
    equal.erase(std::remove_if(equal.begin(), equal.end(), [](const DrawRecord& d) { return d.cameraCutout; }),
                equal.end());
  if (SkipPass("plain")) plain.clear();
  if (SkipPass("equal")) equal.clear();
  if (SkipPass("masked")) masked.clear();
  DrawGroup(cmd, solid, plain, view, noCulling);
  DrawGroup(cmd, set.litEqual, equal, view, noCulling);
  DrawGroup(cmd, current, masked, view, noCulling);
  // The groups leave other pipelines bound. Restoring the caller's one also restores
  // m_currentPipeline, which the next DrawOpaque call compares against.
  BindPipeline(cmd, current);
}

void VkRenderer::Core::DrawGroup(VkCommandBuffer cmd, VkPipeline pipeline, const std::vector<DrawRecord>& list,
                           uint32_t view, bool noCulling) {
  if (list.empty() || !pipeline) return;
  const ScenePipelines& set = m_scene;
  // The kind indexes both the graph's pipelines and the twins table below, so the order lit,
  // solid, litEqual must match in all three places. Any other pipeline gives -1 and draws the list
  // unsplit.
  const int kind = pipeline == set.lit ? 0 : pipeline == set.solid ? 1 : pipeline == set.litEqual ? 2 : -1;
  if (kind < 0) {
    BindPipeline(cmd, pipeline);
    RecordDraws(cmd, list, view, noCulling);
    return;
  }
  auto graphOf = [&](const DrawRecord& d) {
    return size_t(d.material) < m_graphIndex.size() ? m_graphIndex[size_t(d.material)] : -1;
  };
  std::vector<DrawRecord> ordinary, graphs, extras;
  for (const DrawRecord& d : list) (graphOf(d) >= 0 ? graphs : ordinary).push_back(d);
  if (!graphs.empty() && !SkipPass("graph")) {
    // Sorting brings equal graphs together so that each graph is bound once. It is stable so that
    // neighbours within a graph stay neighbours and can still form instanced runs.
    std::stable_sort(graphs.begin(), graphs.end(),
                     [&](const DrawRecord& a, const DrawRecord& b) { return graphOf(a) < graphOf(b); });
    const int variant = m_setMode;
    for (size_t i = 0; i < graphs.size();) {
      const int g = graphOf(graphs[i]);
      size_t end = i;
      while (end < graphs.size() && graphOf(graphs[end]) == g) ++end;
      std::vector<DrawRecord> run(graphs.begin() + long(i), graphs.begin() + long(end));
      GraphPipelines& record = m_graphs[size_t(g)];
      if (variant >= 2 && record.built[variant] && record.eyeFormat[variant] != m_setFormat) {
        // built for another eye format: the frames in flight may still draw with it
        vkDeviceWaitIdle(m_context->device);
        for (VkPipeline& p : record.pipelines[variant]) {
          if (p) vkDestroyPipeline(m_context->device, p, nullptr);
          p = VK_NULL_HANDLE;
        }
        // Clearing the flag makes the next line build again, now for m_setFormat.
        record.built[variant] = false;
      }
      if (!record.built[variant]) BuildGraphPipelines(record, variant, m_setFormat);
      // Without a pipeline for this kind the run joins the ordinary records, which is why the
      // extras split has to come after this loop.
      if (VkPipeline graph = record.pipelines[variant][kind]) {
        BindPipeline(cmd, graph);
        RecordDraws(cmd, run, view, noCulling);
      } else {
        ordinary.insert(ordinary.end(), run.begin(), run.end());  // drawn without its graph
      }
      i = end;
    }
  }
  std::vector<DrawRecord> rest;
  for (const DrawRecord& d : ordinary) {
    const bool twin = size_t(d.material) < m_extrasMaterial.size() && m_extrasMaterial[size_t(d.material)];
    (twin ? extras : rest).push_back(d);
  }
  if (!rest.empty()) {
    BindPipeline(cmd, pipeline);
    RecordDraws(cmd, rest, view, noCulling);
  }
  if (!extras.empty()) {
    const VkPipeline twins[3] = {set.litExtras, set.solidExtras, set.litEqualExtras};
    BindPipeline(cmd, twins[kind] ? twins[kind] : pipeline);
    RecordDraws(cmd, extras, view, noCulling);
  }
}

// Cascade 2, for example, draws with view 3 and job set 3, because index 0 belongs to the camera.
// Nothing is recorded when there are no casters, no sprite shadows and no virtual jobs.
void VkRenderer::Core::DrawCascade(VkCommandBuffer cmd, int cascade) {
  if (cascade < 0 || cascade >= m_cascadeCount || size_t(cascade) >= m_cascadePlanes.size()) return;
  bool spriteShadows = false;
  for (const vk::SpriteRecord& s : m_lists.sprites) spriteShadows = spriteShadows || s.sprite->shadows;
  std::vector<DrawRecord> casters;
  for (const DrawRecord& d : m_lists.opaque)
    if (d.castsShadows && vk::SphereInPlanes(m_cascadePlanes[size_t(cascade)], 4, d.centre, d.radius))
      casters.push_back(d);
  if (casters.empty() && !spriteShadows && m_vg.jobs.sets[cascade + 1].empty()) return;
  const float size = float(m_config.tier.shadowSize);
  // The negative height flips y. At a shadow size of 2048, clip-space y = +1 lands on row 0 and y
  // = -1 on row 2048.
  VkViewport viewport{0.0f, size, size, -size, 0.0f, 1.0f};
  VkRect2D scissor{{0, 0}, {uint32_t(size), uint32_t(size)}};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  const uint32_t view = uint32_t(cascade) + 1;
  DrawCasters(cmd, casters, view);
  // DrawCasters may end on either caster pipeline, or bind none if the list was empty.
  BindPipeline(cmd, m_fixed.shadowCaster);
  DrawVirtual(cmd, int(view), view, true, 1);
  if (!spriteShadows) return;
  BindPipeline(cmd, m_fixed.shadowCaster);
  const GpuMesh* quad = MeshFor(m_spriteQuad);
  if (!quad) return;
  SetCull(cmd, VK_CULL_MODE_NONE);
  for (size_t k = 0; k < m_lists.sprites.size(); ++k) {
    const vk::SpriteRecord& s = m_lists.sprites[k];
    if (!s.sprite->shadows) continue;
    vk::PushBlock push;
    push.object = uint32_t(s.object);
    // The index counts sprites that cast no shadow too, so skipped ones must still advance k: with
    // a first material of 40, sprite 3 uses 43.
    push.material = uint32_t(m_lists.firstSpriteMaterial + int32_t(k));
    push.jointBase = -1;
    push.view = view;
    push.morphCount = 0;
    vkCmdPushConstants(cmd, m_layouts.scene, vk::kPushStages, 0, kHeadBytes, &push);
    vkCmdDrawIndexed(cmd, quad->indexCount, 1, quad->firstIndex, quad->baseVertex, 0);
    m_stats.draws += 1;
  }
}

// Alpha-tested casters need the masked pipeline, and all casters fall back to it when there is no
// solid one. Both groups draw with culling off.
void VkRenderer::Core::DrawCasters(VkCommandBuffer cmd, const std::vector<DrawRecord>& casters, uint32_t view) {
  std::vector<DrawRecord> plain, masked;
  for (const DrawRecord& d : casters) (d.alphaTested || !m_fixed.shadowCasterSolid ? masked : plain).push_back(d);
  if (!plain.empty()) {
    BindPipeline(cmd, m_fixed.shadowCasterSolid);
    RecordDraws(cmd, plain, view, true);
  }
  if (!masked.empty()) {
    BindPipeline(cmd, m_fixed.shadowCaster);
    RecordDraws(cmd, masked, view, true);
  }
}

// Leaves out alpha-tested records. DrawOpaque reads the pipeline bound here, so the bind has to
// come first.
void VkRenderer::Core::DrawCameraDepth(VkCommandBuffer cmd, VkExtent2D extent) {
  VkViewport viewport{0.0f, float(extent.height), float(extent.width), -float(extent.height), 0.0f, 1.0f};
  VkRect2D scissor{{0, 0}, extent};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  BindPipeline(cmd, m_scene.depthPrepass);
  std::vector<DrawRecord> solid;
  for (const DrawRecord& d : m_visible)
    if (!d.alphaTested) solid.push_back(d);
  DrawOpaque(cmd, solid, 0, false);
  DrawVirtual(cmd, 0, 0, false, 1);
}

// Merges neighbouring sprites that share texture, cutout and pixelated, and never reorders them.
// Textures A A B A give three draws, of 2, 1 and 1 instances.
void VkRenderer::Core::DrawSprites(VkCommandBuffer cmd) {
  const std::vector<vk::SpriteRecord>& sprites = m_lists.sprites;
  if (sprites.empty()) return;
  const GpuMesh* quad = MeshFor(m_spriteQuad);
  const ScenePipelines& set = m_scene;
  if (!quad || !set.spriteBatch || !set.blendedSpriteBatch) return;
  VkPipeline bound = VK_NULL_HANDLE;
  for (size_t i = 0; i < sprites.size();) {
    const Sprite& first = *sprites[i].sprite;
    size_t end = i + 1;
    while (end < sprites.size() && sprites[end].sprite->texture == first.texture &&
           bool(sprites[end].sprite->cutout) == bool(first.cutout) &&
           bool(sprites[end].sprite->pixelated) == bool(first.pixelated))
      ++end;
    const VkPipeline pipeline = first.cutout ? set.spriteBatch : set.blendedSpriteBatch;
    if (pipeline != bound) {
      BindPipeline(cmd, pipeline);
      bound = pipeline;
      // The rate is dynamic state, so a coarse rate left by an earlier mesh draw would otherwise
      // carry over to the sprites.
      if (m_context->variableRateShading) {
        VkExtent2D one{1, 1};
        VkFragmentShadingRateCombinerOpKHR ops[2] = {VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR,
                                                     VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR};
        vkCmdSetFragmentShadingRateKHR(cmd, &one, ops);
      }
    }
    vk::PushBlock push;
    // Names the batch's first object and material; the other instances differ only by their
    // instance index.
    push.object = uint32_t(sprites[i].object);
    push.material = uint32_t(m_lists.firstSpriteMaterial + int32_t(i));
    push.jointBase = -1;
    push.view = vk::kSpriteBatchView;
    push.morphCount = 0;
    vkCmdPushConstants(cmd, m_layouts.scene, vk::kPushStages, 0, kHeadBytes, &push);
    if (m_perVertexLamps) PickVertexLamps(cmd, nullptr, 0);
    SetCull(cmd, VK_CULL_MODE_NONE);
    vkCmdDrawIndexed(cmd, quad->indexCount, uint32_t(end - i), quad->firstIndex, quad->baseVertex, 0);
    m_stats.draws += 1;
    i = end;
  }
}

}  // namespace qs
