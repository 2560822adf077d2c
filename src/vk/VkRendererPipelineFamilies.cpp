// The scene pipelines made on demand: the graded sets for VR eye images, the multiview set that
// draws both eyes in one pass, and each material graph's pipelines.
#include "vk/VkRendererCore.h"

#include <chrono>
#include <utility>

#include "app/core/Log.h"
#include "scene/Scene.h"

namespace qs {
namespace {

// Builds extra scene pipelines on demand and remembers both the results and the failures, so a
// build that failed isn't repeated on every call. The graded and multiview sets are full
// ScenePipelines that SwapPipelineSet exchanges with m_scene, so code drawing from m_scene picks
// them up unchanged. Material graphs keep records of their own in m_graphs, addressed by index.
// DestroyPipelines clears all of these together with their failure marks.
double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

bool VkRenderer::Core::BuildScenePipelines(ScenePipelines& set, bool multiview, VkFormat eyeFormat) {
  if (!m_context) return false;
  return BuildSceneSet(set, multiview, eyeFormat, false);
}

bool VkRenderer::Core::EnsureGradedPipelines(bool bothEyes, VkFormat eyeFormat) {
  if (!m_context) return false;
  GradedEntry& graded = m_graded[bothEyes ? 1 : 0];
  if (graded.set.lit && graded.builtFor == eyeFormat) return true;
  // A failure counts for its format alone: another eye format gets a fresh try.
  if (graded.failedFor != VK_FORMAT_UNDEFINED && graded.failedFor == eyeFormat) return false;
  if (graded.set.lit) {
    // Frames still in flight may use the old set, so the device must be idle before it's
    // destroyed.
    vkDeviceWaitIdle(m_context->device);
    DestroyScenePipelines(graded.set);
    graded.builtFor = VK_FORMAT_UNDEFINED;
  }
  auto start = std::chrono::steady_clock::now();
  if (BuildScenePipelines(graded.set, bothEyes, eyeFormat)) {
    graded.builtFor = eyeFormat;
    graded.failedFor = VK_FORMAT_UNDEFINED;
    Log("info ", "Vulkan: graded in the scene pass (%s; its pipelines took %.0f ms)", bothEyes ? "both eyes" : "an eye",
        MillisecondsSince(start));
    return true;
  }
  // A failed build can leave some pipelines made; they're freed here and the set goes back to
  // empty.
  DestroyScenePipelines(graded.set);
  graded.failedFor = eyeFormat;
  Log("warn ", "Vulkan: the graded scene pipelines failed: graded by the tonemapper as before");
  return false;
}

bool VkRenderer::Core::EnableMultiview(const Scene& scene) {
  const VkRendererSettings& s = m_settings;
  const WorldSettings& world = scene.settings;
  if (!s.multiview || !m_context || !m_context->multiview || m_multiviewFailed) return false;
  if (!m_config.tiers.singleTarget) return false;
  if (s.taa || s.ssr || s.ssao || s.path_tracing) return false;
  if (s.dof && world.dof) return false;
  if (s.volumetrics && world.fog_volumetric && world.fog > 0.0f) return false;
  // The settings are tested first, so turning TAA on makes this false while the built set stays;
  // turning it off again gives true with no rebuild.
  if (m_multiviewOn) return true;
  auto start = std::chrono::steady_clock::now();
  if (!BuildScenePipelines(m_multiview, true, VK_FORMAT_UNDEFINED)) {
    DestroyScenePipelines(m_multiview);
    m_multiviewFailed = true;
    Log("warn ", "Vulkan: the multiview pipelines failed: each eye is drawn in a pass of its own");
    return false;
  }
  Log("info ", "Vulkan: multiview on (both eyes in one scene pass; its pipelines took %.0f ms)",
      MillisecondsSince(start));
  m_multiviewOn = true;
  return true;
}

// A toggle: the first call with a set puts it in m_scene and parks the standing pipelines in set,
// the second call with the same set undoes that and resets the mode. Calls must be paired, and the
// set must not be rebuilt in between, as it then holds the other pipelines.
void VkRenderer::Core::SwapPipelineSet(ScenePipelines& set, int mode, VkFormat format) {
  std::swap(m_scene, set);
  if (m_swappedSet == &set) {
    m_swappedSet = nullptr;
    m_setMode = 0;
    m_setFormat = VK_FORMAT_UNDEFINED;
    return;
  }
  m_swappedSet = &set;
  m_setMode = mode;
  m_setFormat = format;
}

int VkRenderer::Core::GraphIndex(const std::string& graph) {
  for (size_t i = 0; i < m_graphs.size(); ++i) {
    // A failed graph stays listed, so later calls get -1 without compiling it again.
    if (m_graphs[i].function == graph) return m_graphs[i].failed ? -1 : static_cast<int>(i);
  }
  m_graphs.push_back(GraphPipelines{});
  m_graphs.back().function = graph;
  const int position = static_cast<int>(m_graphs.size()) - 1;
  if (BuildGraphPipelines(m_graphs.back(), 0, VK_FORMAT_UNDEFINED)) return position;
  Log("warn ", "A material graph's shaders failed to build: it's drawn without it");
  m_graphs[position].failed = true;
  return -1;
}

// Bit 0 of the variant asks for multiview and 2 or more for grading into the eye format, so 3 is
// both. Earlier pipelines in the row aren't freed here, so they must be gone before a rebuild.
bool VkRenderer::Core::BuildGraphPipelines(GraphPipelines& record, int variant, VkFormat eyeFormat) {
  if (!m_context || variant < 0 || variant > 3) return false;
  PipelineDesc desc = m_baseScene;
  desc.multiview = (variant & 1) != 0;
  if (variant >= 2) {
    desc.colorFormats = {eyeFormat};
    desc.writeMasks.clear();
    desc.graded = true;
    record.eyeFormat[variant] = eyeFormat;
  }
  const std::string defines =
      "#define QS_EXTRAS 1\n#define QS_GRAPH 1\n#define QS_GRAPH_FUNCTION " + record.function + "\n";
  record.built[variant] = true;
  VkPipeline* roles = record.pipelines[variant];
  desc.defines = defines;
  roles[0] = CreateGraphicsPipeline("vk_mesh.vert", "vk_mesh.frag", desc, m_layouts.scene);
  desc.defines = "#define QS_SOLID 1\n" + defines;
  roles[1] = CreateGraphicsPipeline("vk_mesh.vert", "vk_mesh.frag", desc, m_layouts.scene);
  if (m_config.tiers.msaaSamples > 1) {
    desc.depthEqual = true;
    roles[2] = CreateGraphicsPipeline("vk_mesh.vert", "vk_mesh.frag", desc, m_layouts.scene);
  }
  // The depth-equal role isn't counted, so it can be null on success.
  return roles[0] && roles[1];
}

// Compares with m_scene, so it follows whichever set is swapped in; a pipeline that isn't one of
// the three comes back as it is.
VkPipeline VkRenderer::Core::Twin(VkPipeline pipeline) const {
  if (pipeline && pipeline == m_scene.lit) return m_scene.litExtras;
  if (pipeline && pipeline == m_scene.solid) return m_scene.solidExtras;
  if (pipeline && pipeline == m_scene.litEqual) return m_scene.litEqualExtras;
  return pipeline;
}

}  // namespace qs
