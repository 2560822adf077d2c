// The per-instance jobs of virtual geometry and the parameters of its culling program.
#include "vk/VirtualGeometryJobs.h"

#include <algorithm>

namespace qs::vk {

// Each accepted draw adds one job and one entry that share a number and a command range as long as
// its cluster count. With draws of 10 and 4 clusters, the entries get firstCommand 0 and 10,
// countSlot 0 and 1, and commands ends at 14.
VgJobList BuildVgJobs(const std::vector<VgDraw>& draws, const VgSetViews& views) {
  VgJobList list;
  list.lampEntry.assign(draws.size(), -1);
  auto take = [&](int set, uint32_t drawIndex) {
    const VgDraw& d = draws[drawIndex];
    const uint32_t number = static_cast<uint32_t>(list.jobs.size());
    VgJob job;
    job.a = glm::uvec4(d.firstCluster, d.clusterCount, uint32_t(d.object), uint32_t(d.baseVertex));
    const uint32_t flags = set == 0 && !d.doubleSided && !d.mirrored ? kVgCullBackFaces : 0u;  // cones face the authored way
    job.b = glm::uvec4(list.commands, number, flags, uint32_t(set));
    list.jobs.push_back(job);
    VgEntry entry;
    entry.object = d.object;
    entry.material = d.material;
    entry.firstCommand = list.commands;
    entry.countSlot = number;
    entry.maxDraws = d.clusterCount;
    entry.doubleSided = d.doubleSided;
    entry.mirrored = d.mirrored;
    entry.draw = drawIndex;
    // Must come before the push_back: the size is still the index the new entry will get.
    if (set == kVgLampSet) list.lampEntry[drawIndex] = int32_t(list.sets[set].size());
    list.sets[set].push_back(entry);
    list.commands += d.clusterCount;
    list.widest = std::max(list.widest, d.clusterCount);
    if (set == 0) list.widestCamera = std::max(list.widestCamera, d.clusterCount);
  };
  for (uint32_t i = 0; i < draws.size(); ++i)
    if (!draws[i].occluded && SphereInPlanes(views.camera, 6, draws[i].centre, draws[i].radius)) take(0, i);
  // Read before any shadow job is added, so jobs [0, cameraJobs) are exactly the camera's.
  list.cameraJobs = static_cast<uint32_t>(list.jobs.size());
  // Stopping at four keeps c + 1 below kVgLampSet. Only the first four planes are tested, so a
  // caster beyond planes 4 or 5 still gets its job.
  for (size_t c = 0; c < views.cascades.size() && c < 4; ++c)
    for (uint32_t i = 0; i < draws.size(); ++i)
      if (draws[i].castsShadows && SphereInPlanes(views.cascades[c], 4, draws[i].centre, draws[i].radius))
        take(int(c) + 1, i);
  // No plane test here: every shadow caster gets one lamp job.
  if (views.lampTiles)
    for (uint32_t i = 0; i < draws.size(); ++i)
      if (draws[i].castsShadows) take(kVgLampSet, i);
  return list;
}

// For 65536 jobs this gives {0, 65535} and {65535, 1}; for none, an empty list.
std::vector<VgBatch> VgBatches(uint32_t jobs) {
  std::vector<VgBatch> batches;
  for (uint32_t offset = 0; offset < jobs; offset += kVgMaxRows)
    batches.push_back({offset, std::min(kVgMaxRows, jobs - offset)});
  return batches;
}

VgParams MakeVgParams(const VgView& view) {
  VgParams p{};
  for (int i = 0; i < 6; ++i) p.planes[i] = view.camera[size_t(i)];
  // Cascade 0 fills planes 6 to 11 and cascade 3 planes 24 to 29; those of absent cascades stay
  // zero.
  for (size_t c = 0; c < view.cascades.size() && c < 4; ++c)
    for (int i = 0; i < 6; ++i) p.planes[6 * (c + 1) + size_t(i)] = view.cascades[c][size_t(i)];
  p.camera = glm::vec4(view.position, view.nearPlane);
  // With 1080 rows and a view 2 m high at distance 1, w is 540 pixels per metre. The floor
  // prevents division by zero.
  p.viewDir = glm::vec4(view.forward, view.renderHeight / std::max(1e-6f, view.viewHeightAtOne));
  p.misc = glm::vec4(view.ortho ? 1.0f : 0.0f, view.threshold, view.meshShaders ? 1.0f : 0.0f,
                     view.meshShaders ? float(view.indirectBase) : 0.0f);
  p.lastViewProj = view.lastViewProj;
  p.viewProj = view.viewProj;
  p.pyramid = view.pyramid;
  return p;
}

float VgThreshold(float rendererError, float setting) { return std::max(0.05f, rendererError * setting); }

}  // namespace qs::vk
