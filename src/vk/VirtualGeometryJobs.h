// Virtual geometry's CPU share: the draw records the gathering makes for clustered meshes, the
// per-set jobs and draw entries the culling program reads, its parameters block, the dispatch
// batches and the cut threshold. Everything else about clusters is chosen on the GPU.
// Plain data and functions without Vulkan calls; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "vk/DrawLists.h"

namespace qs::vk {

// Sets: the camera, four sun cascades, the lamps' shadow tiles.
constexpr int kVgSets = 6;
constexpr int kVgLampSet = 5;
constexpr uint32_t kVgMaxRows = 65535;  // the dispatch limit of one dimension
constexpr uint32_t kVgCommandWords = 5;  // an indexed indirect draw
constexpr float kVgNoParent = 1e29f;      // a parent error at or above this: the cluster is a root

// A clustered primitive drawn by virtual geometry.
struct VgDraw {
  uint32_t firstCluster = 0, clusterCount = 0;
  int32_t baseVertex = 0;
  int32_t object = 0, material = 0;
  bool castsShadows = true, doubleSided = false, mirrored = false;
  glm::vec3 centre{0.0f};
  float radius = 0.0f;
  bool occluded = false;  // hidden by CPU occlusion: the camera takes no job of it
  uint32_t entity = 0;
  int32_t staticId = 0;   // 0: moved within the last 30 frames
  uint32_t firstIndex = 0, indexCount = 0;
};

// One instance in one set, as vk_vg_cull.comp reads it.
struct VgJob {
  glm::uvec4 a{0u};  // first cluster, cluster count, object, base vertex
  glm::uvec4 b{0u};  // first command, count slot, flags (bit 0 cull back faces), set
};
static_assert(sizeof(VgJob) == 32);

// What DrawVirtual records for one job.
struct VgEntry {
  int32_t object = 0, material = 0;
  uint32_t firstCommand = 0, countSlot = 0, maxDraws = 0;
  bool doubleSided = false, mirrored = false;
  uint32_t draw = 0;  // the VgDraw it came from
};

// The views that take jobs this frame.
struct VgSetViews {
  Planes camera{};
  std::vector<Planes> cascades;  // the sun's cascades drawn this frame (none without sun shadows)
  bool lampTiles = false;        // a lamp shadow tile is drawn this frame
};

struct VgJobList {
  std::vector<VgJob> jobs;
  std::vector<VgEntry> sets[kVgSets];
  std::vector<int32_t> lampEntry;  // per VgDraw: its entry in set 5, -1 none
  uint32_t commands = 0;           // the first runs' command total
  uint32_t cameraJobs = 0;         // the camera's jobs come first
  uint32_t widest = 0, widestCamera = 0;  // the largest cluster count of all jobs and of the camera's
};

// Jobs and draw entries of every set, in set order then draw order. The camera leaves out what CPU
// occlusion hid, as its ordinary visible list does; shadows still take it.
VgJobList BuildVgJobs(const std::vector<VgDraw>& draws, const VgSetViews& views);

// Rows of one culling dispatch: jobs [offset, offset + rows).
struct VgBatch {
  uint32_t offset = 0, rows = 0;
};
std::vector<VgBatch> VgBatches(uint32_t jobs);

// The culling program's 16-byte push block.
struct VgCullPush {
  uint32_t jobOffset = 0, phase = 0, firstRunCommands = 0, jobCount = 0;
};
// Phases: no occlusion, before this frame's pyramid, after it.
constexpr uint32_t kVgPhaseAll = 0, kVgPhaseFirst = 1, kVgPhaseSecond = 2;

// `Params` of vk_vg_pick.glsl (std430).
struct VgParams {
  glm::vec4 planes[30];  // sets 0-4, six inward world planes each
  glm::vec4 camera{0.0f};   // position, near plane
  glm::vec4 viewDir{0.0f};  // forward, pixels per metre of error at distance 1
  glm::vec4 misc{0.0f};     // orthographic, threshold in pixels, mesh shaders, where the indexed draws begin
  glm::mat4 lastViewProj{1.0f};
  glm::mat4 viewProj{1.0f};
  glm::vec4 pyramid{0.0f};  // width, height, levels, last frame's exists
};
static_assert(sizeof(VgParams) == 672);

// What the parameters are made from.
struct VgView {
  glm::vec3 position{0.0f}, forward{0.0f, 0.0f, -1.0f};
  float nearPlane = 0.1f;
  bool ortho = false;
  float renderHeight = 1.0f;
  float viewHeightAtOne = 1.0f;  // the view's height in metres at distance 1 (orthographic: in all)
  float threshold = 1.0f;
  bool meshShaders = false;
  uint32_t indirectBase = 0;  // with mesh shaders: the commands buffer's word where the indexed draws begin
  Planes camera{};
  std::vector<Planes> cascades;
  glm::mat4 viewProj{1.0f}, lastViewProj{1.0f};  // jittered
  glm::vec4 pyramid{0.0f};
};
VgParams MakeVgParams(const VgView& view);

// With mesh shaders the commands buffer holds every run's cluster numbers, then the same clusters'
// indexed draws for whatever draws indirectly: the word where those begin.
inline uint32_t VgIndirectBase(uint32_t firstRunCommands, bool secondRuns) {
  return firstRunCommands * (secondRuns ? 2u : 1u);
}

// The cut's threshold in pixels: the renderer's error times the setting, at least 0.05.
float VgThreshold(float rendererError, float setting);

// Job flags.
constexpr uint32_t kVgCullBackFaces = 1u;

}  // namespace qs::vk
