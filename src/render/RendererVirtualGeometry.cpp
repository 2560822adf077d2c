// Virtual geometry on the GPU: this frame's cluster jobs from Gather's cluster instances, their
// culling in vg_cull.comp (one level-of-detail cut per instance and view, written as indirect draw
// commands) and the per-group multi-draws.
#include "render/RendererCore.h"

#include "app/core/Camera.h"
#include "app/core/GlLoader.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/MeshPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include <glm/geometric.hpp>
#include <glm/trigonometric.hpp>

namespace qs {
namespace {

constexpr uint32_t kCommandBytes = sizeof(Renderer::Core::IndirectCommand);
static_assert(sizeof(Renderer::Core::ClusterJob) == 32, "the job record is shared with vg_cull.comp");

// Ordering unrelated pointers with < is unspecified, so they are compared as integers. The order
// itself means nothing; it only brings equal pointers together.
uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Stands in where a group has no material, since BindMaterial takes a reference.
const Material& FallbackMaterial() {
  static const Material material;
  return material;
}

// The six planes of a view-projection (left, right, bottom, top, near, far), normalised by their xyz.
void AppendPlanes(const glm::mat4& m, std::vector<glm::vec4>& out) {
  // glm indexes by column first, so m[0][0], m[1][0], m[2][0], m[3][0] is the first row.
  const glm::vec4 r0(m[0][0], m[1][0], m[2][0], m[3][0]);
  const glm::vec4 r1(m[0][1], m[1][1], m[2][1], m[3][1]);
  const glm::vec4 r2(m[0][2], m[1][2], m[2][2], m[3][2]);
  const glm::vec4 r3(m[0][3], m[1][3], m[2][3], m[3][3]);
  // A point is inside when -w <= x, y, z <= w, so row 3 plus or minus another row gives a plane
  // that is positive on the inner side. For an identity matrix the first plane is (1, 0, 0, 1),
  // meaning x >= -1. Near uses r3 + r2, which assumes clip depth from -w to w. The minimum avoids
  // dividing by zero for a degenerate plane.
  for (const glm::vec4& p : {r3 + r0, r3 - r0, r3 + r1, r3 - r1, r3 + r2, r3 - r2})
    out.push_back(p / std::max(1e-12f, glm::length(glm::vec3(p))));
}

}  // namespace

// Drops the CPU side only. The mesh map and the records must go together, because each map entry
// holds an index into m_clusterRecords.
void Renderer::Core::ForgetClusters() {
  m_clusterMeshes.clear();
  m_clusterRecords.clear();
  m_clusterRecordsDirty = false;
  m_clusterInstances.clear();
  m_clusterGroups.clear();
  m_clusterJobs.clear();
  m_clusterCommandCount = 0;
  m_largestClusterCount = 0;
}

// ForgetClusters has to follow the deletion: with the mesh map empty, the next BuildClusterJobs
// adds the records again and marks them dirty, which makes CullClusters fill the new buffer. The
// zero capacity forces new command storage in the same way.
void Renderer::Core::ReleaseClusterBuffers() {
  for (uint32_t* name : {&m_vgClusterBuffer, &m_vgJobBuffer, &m_vgCommandBuffer, &m_vgCountBuffer}) {
    if (*name != 0) glDeleteBuffers(1, name);
    *name = 0;
  }
  m_vgCommandCapacity = 0;
  ForgetClusters();
}

// Works in three steps: register the clusters of meshes not seen before, sort the instances so
// that equal material and mesh are adjacent, then turn each such run into one group with jobs per
// view set. Run it before CullClusters, which uploads the jobs. It appends to m_instanceSlots
// without clearing it, so slots added earlier keep their indices.
void Renderer::Core::BuildClusterJobs(int cascadeCount, const std::vector<uint8_t>& lampVisible, const MirrorChoice& mirror) {
  m_clusterGroups.clear();
  m_clusterJobs.clear();
  m_clusterCommandCount = 0;
  m_largestClusterCount = 0;
  m_stats.vg_instances = 0;
  // Decides how commands are laid out. The jobs, the cull shader and the draws all read it, so it
  // must not change between here and the last DrawClusterGroups of the frame.
  m_vgCompact = glHasIndirectCount;

  for (const ClusterInstance& instance : m_clusterInstances) {
    const Mesh* mesh = instance.mesh.get();
    // Records persist between frames, so a known mesh is not added twice and usually nothing needs
    // uploading.
    if (mesh == nullptr || !mesh->clusters || m_clusterMeshes.count(mesh) != 0) continue;
    // The size is read before the mesh's own records are pushed, so it is the index of its first
    // one.
    m_clusterMeshes[mesh] = {static_cast<uint32_t>(m_clusterRecords.size()), instance.mesh};
    const size_t count = std::min(mesh->cluster_count, mesh->clusters->size());
    for (size_t c = 0; c < count; ++c) {
      VgCluster record = (*mesh->clusters)[c];
      // Shifts the cluster's index position from mesh-relative to its place in the shared index
      // buffer: with a cluster_index_offset of 3000, an info.x of 120 becomes 3120. The copy is
      // changed, not the mesh's own data.
      record.info.x += static_cast<uint32_t>(mesh->cluster_index_offset);
      m_clusterRecords.push_back(record);
    }
    m_clusterRecordsDirty = true;
  }

  // Sorts indices rather than the instances, so m_clusterInstances keeps its order. The stable
  // sort keeps equal instances in the order they were gathered.
  std::vector<uint32_t> order(m_clusterInstances.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const ClusterInstance& x = m_clusterInstances[a];
    const ClusterInstance& y = m_clusterInstances[b];
    if (x.material != y.material) return Address(x.material) < Address(y.material);
    return Address(x.mesh.get()) < Address(y.mesh.get());
  });

  for (size_t begin = 0; begin < order.size();) {
    const ClusterInstance& head = m_clusterInstances[order[begin]];
    size_t end = begin + 1;
    while (end < order.size() && m_clusterInstances[order[end]].mesh == head.mesh &&
           m_clusterInstances[order[end]].material == head.material)
      ++end;
    const auto group = static_cast<uint32_t>(m_clusterGroups.size());
    m_clusterGroups.push_back({head.material, {}, {}});
    // This reference is valid for this run only; the next push_back may move the vector.
    ClusterGroup& g = m_clusterGroups.back();
    const auto found = m_clusterMeshes.find(head.mesh.get());
    const bool cull = head.material == nullptr || !head.material->double_sided;
    for (int set = 0; set < kClusterSets; ++set) {
      // Set before any of the skips below, so a skipped set still has a defined start and keeps a
      // count of zero, which DrawClusterGroups passes over.
      g.first_command[set] = m_clusterCommandCount;
      // Sets 1 to 4 are the shadow cascades. With a cascadeCount of 2, sets 3 and 4 get no jobs.
      if (set >= 1 && set <= 4 && set > cascadeCount) continue;
      if (set == 5 && lampVisible.empty()) continue;
      if (set == kMirrorClusterSet && !mirror.chosen) continue;
      if (found == m_clusterMeshes.end()) continue;
      // The same limit as when the records were added, so a job cannot run on into the next mesh's
      // records.
      const uint32_t clusters = static_cast<uint32_t>(std::min(head.mesh->cluster_count, head.mesh->clusters->size()));
      for (size_t k = begin; k < end; ++k) {
        const uint32_t d = m_clusterInstances[order[k]].item;
        if (d >= m_drawItems.size()) continue;
        const DrawItem& item = m_drawItems[d];
        bool sees = false;
        if (set == 0) {
          sees = (item.visibility & 1u) != 0;
        } else if (set <= 4) {
          // Each cascade has the visibility bit of its own set number: set 3 tests bit 3, mask 8.
          // Set 0 above tests bit 0 and ignores casts_shadows.
          sees = item.casts_shadows && ((item.visibility >> set) & 1u) != 0;
        } else if (set == 5) {
          sees = item.casts_shadows && d < lampVisible.size() && lampVisible[d] != 0;
        } else {
          sees = MirrorTakes(d, mirror.entity, mirror.planes, mirror.plane);
        }
        if (!sees) continue;
        const auto slot = static_cast<uint32_t>(m_instanceSlots.size());
        m_instanceSlots.push_back(d);
        ClusterJob job;
        job.first_cluster = found->second.first_cluster;
        job.cluster_count = clusters;
        job.item = d;
        job.base_vertex = static_cast<int32_t>(head.mesh->vertex_offset);
        // In compact mode all jobs of a run share the run's start, and the survivors are packed
        // from there. Otherwise each job owns a fixed range. For a run starting at 100 with two
        // jobs of 40 clusters, compact gives 100 and 100, the other mode 100 and 140.
        job.first_command = m_vgCompact ? g.first_command[set] : m_clusterCommandCount;
        job.instance_slot = slot;
        job.flags = cull ? 1u : 0u;
        // Index of the run's counter in the count buffer. DrawClusterGroups computes the same
        // group * kClusterSets + set, so change both together.
        job.run = group * kClusterSets + static_cast<uint32_t>(set);
        m_clusterJobs.push_back(job);
        // Reserves a command for every cluster of every job, the worst case, so surviving clusters
        // cannot overrun the next run's range.
        m_clusterCommandCount += clusters;
        m_largestClusterCount = std::max(m_largestClusterCount, clusters);
        if (set == 0) ++m_stats.vg_instances;
      }
      g.command_count[set] = m_clusterCommandCount - g.first_command[set];
    }
    begin = end;
  }
}

// Uploads the jobs, runs the culling shader and leaves the commands ready for DrawClusterGroups.
// The cluster and triangle statistics come from an earlier dispatch through the readback ring, so
// they lag behind the frame on screen.
void Renderer::Core::CullClusters(const Camera& camera, const std::array<glm::mat4, 5>& views, float renderHeight,
                            const MirrorChoice& mirror) {
  const int ready = m_vgRing.NewestReady();
  if (ready >= 0) {
    uint32_t counts[2] = {0, 0};
    std::memcpy(counts, m_vgRing.Data(ready), sizeof(counts));
    m_vgClustersLast = counts[0];
    m_vgTrianglesLast = counts[1];
    // Frees every finished slot, not just the newest, since older results are superseded and would
    // otherwise keep their slots occupied.
    for (int slot = 0; slot < GlReadbackRing::kSlots; ++slot)
      if (m_vgRing.Ready(slot)) m_vgRing.Free(slot);
  }
  // Nothing to cull. Groups may still exist, but their command counts are all zero, so the draws
  // skip them and never read the old command buffer.
  if (m_clusterJobs.empty()) {
    m_stats.vg_clusters = 0;
    m_stats.vg_triangles = 0;
    return;
  }
  m_stats.vg_clusters = m_vgClustersLast;
  m_stats.vg_triangles = m_vgTrianglesLast;

  for (uint32_t* name : {&m_vgClusterBuffer, &m_vgJobBuffer, &m_vgCommandBuffer, &m_vgCountBuffer})
    if (*name == 0) glGenBuffers(1, name);
  const glm::vec4 none(0.0f);
  if (m_clusterRecordsDirty) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_vgClusterBuffer);
    // The 16-byte minimum avoids an empty buffer, which could not back a storage binding; the zero
    // vector then supplies the bytes.
    glBufferData(GL_SHADER_STORAGE_BUFFER,
                 static_cast<GLsizeiptr>(std::max<size_t>(m_clusterRecords.size() * sizeof(VgCluster), 16)),
                 m_clusterRecords.empty() ? static_cast<const void*>(&none) : m_clusterRecords.data(), GL_DYNAMIC_DRAW);
    m_clusterRecordsDirty = false;
  }
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_vgJobBuffer);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(m_clusterJobs.size() * sizeof(ClusterJob)),
               m_clusterJobs.data(), GL_STREAM_DRAW);
  // One counter per group and set, matching ClusterJob::run. They have to start at zero for each
  // cull.
  const std::vector<uint32_t> zeros(m_clusterGroups.size() * kClusterSets, 0u);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_vgCountBuffer);
  // Passing nullptr gives the buffer fresh storage, so the driver need not wait for draws still
  // reading the previous counts.
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(std::max<size_t>(zeros.size() * 4, 16)),
               nullptr, GL_STREAM_DRAW);
  if (!zeros.empty())
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(zeros.size() * 4), zeros.data());
  const uint64_t needed = static_cast<uint64_t>(m_clusterCommandCount) * kCommandBytes;
  if (m_vgCommandCapacity < needed) {
    // Indirect element commands are five 32-bit values, 20 bytes, so 30 leaves half as much again
    // in reserve. For 1000 commands 20000 bytes are needed and 30000 allocated, and no
    // reallocation happens until the count passes 1500.
    m_vgCommandCapacity = static_cast<uint64_t>(m_clusterCommandCount) * 30u;
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_vgCommandBuffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(m_vgCommandCapacity), nullptr, GL_DYNAMIC_COPY);
  }
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  const int slot = m_vgRing.Acquire(2 * sizeof(uint32_t));
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 6, m_vgClusterBuffer);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, m_vgJobBuffer);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 8, m_vgCommandBuffer);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 11, m_vgCountBuffer);
  // With no free ring slot the scratch buffer keeps binding 10 valid, and uCount below tells the
  // shader not to count. Culling itself does not depend on the slot.
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 10, slot >= 0 ? m_vgRing.source.buffer : m_startup.scratch_buffer);

  std::vector<glm::vec4> planes;
  // Five views and the mirror, six planes each. The upload below always reads 36 vectors, so
  // without a mirror an identity matrix fills the last six.
  planes.reserve(36);
  for (const glm::mat4& view : views) AppendPlanes(view, planes);
  AppendPlanes(mirror.chosen ? mirror.view_projection : glm::mat4(1.0f), planes);
  // Half the visible height: in world units for an orthographic camera, at distance 1 for a
  // perspective one.
  const float halfExtent = camera.ortho ? camera.ortho_size * 0.5f
                                        : std::tan(glm::radians(camera.fov + camera.fov_offset) * 0.5f);
  Shader& cull = m_programs.vg_cull;
  cull.Use();
  glUniform4fv(cull.Location("uPlanes"), 36, &planes[0].x);
  cull.SetVec3("uCamera", camera.position);
  cull.SetVec3("uMirrorCamera", mirror.camera);
  cull.SetVec3("uViewDir", camera.Forward());
  // Pixels per world unit, at distance 1 in perspective. With a height of 1080 and a 90 degree
  // field of view the half extent is 1 and the scale 540. The minimum prevents a division by zero.
  cull.SetFloat("uProjScale", renderHeight / std::max(1e-6f, 2.0f * halfExtent));
  cull.SetInt("uOrtho", camera.ortho ? 1 : 0);
  cull.SetFloat("uNear", camera.near_plane);
  cull.SetFloat("uThreshold", std::max(0.05f, m_settings.vg_error));
  cull.SetInt("uCompact", m_vgCompact ? 1 : 0);
  cull.SetInt("uCount", slot >= 0 ? 1 : 0);
  const auto jobs = static_cast<uint32_t>(m_clusterJobs.size());
  // Jobs go along y in batches that respect the dispatch size limit, and uJobOffset tells the
  // shader where each batch starts. Along x the cluster count is rounded up to groups of 64, sized
  // for the largest mesh: 130 clusters give 3 groups.
  for (uint32_t offset = 0; offset < jobs; offset += kMaxJobsPerDispatch) {
    cull.SetUint("uJobOffset", offset);
    glDispatchCompute((m_largestClusterCount + 63) / 64, std::min(jobs - offset, kMaxJobsPerDispatch), 1);
  }
  // The command bit makes the shader's writes visible to the indirect draws; without it they could
  // read old commands or counts.
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_COMMAND_BARRIER_BIT);
  if (slot >= 0) m_vgRing.Submit(slot);
}

// Issues one multi-draw per group for the given set, using the commands CullClusters wrote.
// perMaterial, when set, runs after the material is bound and just before the draw, so it can
// override state per group.
void Renderer::Core::DrawClusterGroups(Shader& shader, int set, bool withMaterials, bool skipAlphaMask,
                                       const PassFlags& pass, const std::function<void(const Material*)>& perMaterial) {
  if (m_clusterGroups.empty() || m_vgCommandBuffer == 0 || set < 0 || set >= kClusterSets) return;
  glBindBuffer(GL_DRAW_INDIRECT_BUFFER, m_vgCommandBuffer);
  if (m_vgCompact) glBindBuffer(GL_PARAMETER_BUFFER_ARB, m_vgCountBuffer);
  for (size_t g = 0; g < m_clusterGroups.size(); ++g) {
    const ClusterGroup& group = m_clusterGroups[g];
    const uint32_t count = group.command_count[set];
    if (count == 0) continue;
    const Material* material = group.material;
    if (skipAlphaMask && material != nullptr && material->alpha_mode == 1) continue;
    if (withMaterials) {
      if (!PassesMaterialKey(material)) continue;
      BindMaterial(shader, material != nullptr ? *material : FallbackMaterial(), pass);
    }
    if (perMaterial) perMaterial(material);
    // With an indirect buffer bound, GL reads this pointer as a byte offset into it.
    const auto* offset = reinterpret_cast<const void*>(static_cast<uintptr_t>(group.first_command[set]) * kCommandBytes);
    if (m_vgCompact) {
      // The GPU takes the real number of draws from the count buffer at this run's counter; count
      // is only the upper limit. The final 0 means tightly packed commands.
      glMultiDrawElementsIndirectCountARB(GL_TRIANGLES, GL_UNSIGNED_INT, offset,
                                          static_cast<GLintptr>((g * kClusterSets + set) * sizeof(uint32_t)),
                                          static_cast<GLsizei>(count), 0);
    } else {
      // Without the count buffer every reserved command is submitted, including those of rejected
      // clusters.
      glMultiDrawElementsIndirect(GL_TRIANGLES, GL_UNSIGNED_INT, offset, static_cast<GLsizei>(count), 0);
    }
    ++m_stats.draws;
  }
  // Puts back the renderer's usual indirect buffer, which other draws expect to find bound.
  glBindBuffer(GL_DRAW_INDIRECT_BUFFER, m_startup.indirect_buffer);
  if (m_vgCompact) glBindBuffer(GL_PARAMETER_BUFFER_ARB, 0);
}

}  // namespace qs
