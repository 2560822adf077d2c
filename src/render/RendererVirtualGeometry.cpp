// Virtual geometry on the GPU: this frame's cluster jobs from Gather's cluster instances, their
// culling in vg_cull.comp (one level-of-detail cut per instance and view, written as indirect draw
// commands) and the per-group multi-draws.
#include "render/Renderer.h"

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

constexpr uint32_t kCommandBytes = sizeof(Renderer::IndirectCommand);
static_assert(sizeof(Renderer::ClusterJob) == 32, "the job record is shared with vg_cull.comp");

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

const Material& FallbackMaterial() {
  static const Material material;
  return material;
}

// The six planes of a view-projection (left, right, bottom, top, near, far), normalised by their xyz.
void AppendPlanes(const glm::mat4& m, std::vector<glm::vec4>& out) {
  const glm::vec4 r0(m[0][0], m[1][0], m[2][0], m[3][0]);
  const glm::vec4 r1(m[0][1], m[1][1], m[2][1], m[3][1]);
  const glm::vec4 r2(m[0][2], m[1][2], m[2][2], m[3][2]);
  const glm::vec4 r3(m[0][3], m[1][3], m[2][3], m[3][3]);
  for (const glm::vec4& p : {r3 + r0, r3 - r0, r3 + r1, r3 - r1, r3 + r2, r3 - r2})
    out.push_back(p / std::max(1e-12f, glm::length(glm::vec3(p))));
}

}  // namespace

void Renderer::ForgetClusters() {
  cluster_meshes.clear();
  cluster_records.clear();
  cluster_records_dirty = false;
  cluster_instances.clear();
  cluster_groups.clear();
  cluster_jobs.clear();
  cluster_command_count = 0;
  largest_cluster_count = 0;
}

void Renderer::ReleaseClusterBuffers() {
  for (uint32_t* name : {&vg_cluster_buffer, &vg_job_buffer, &vg_command_buffer, &vg_count_buffer}) {
    if (*name != 0) glDeleteBuffers(1, name);
    *name = 0;
  }
  vg_command_capacity = 0;
  ForgetClusters();
}

void Renderer::BuildClusterJobs(int cascadeCount, const std::vector<uint8_t>& lampVisible, const MirrorChoice& mirror) {
  cluster_groups.clear();
  cluster_jobs.clear();
  cluster_command_count = 0;
  largest_cluster_count = 0;
  m_stats.vg_instances = 0;
  vg_compact = glHasIndirectCount;

  for (const ClusterInstance& instance : cluster_instances) {
    const Mesh* mesh = instance.mesh.get();
    if (mesh == nullptr || !mesh->clusters || cluster_meshes.count(mesh) != 0) continue;
    cluster_meshes[mesh] = {static_cast<uint32_t>(cluster_records.size()), instance.mesh};
    const size_t count = std::min(mesh->cluster_count, mesh->clusters->size());
    for (size_t c = 0; c < count; ++c) {
      VgCluster record = (*mesh->clusters)[c];
      record.info.x += static_cast<uint32_t>(mesh->cluster_index_offset);
      cluster_records.push_back(record);
    }
    cluster_records_dirty = true;
  }

  std::vector<uint32_t> order(cluster_instances.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const ClusterInstance& x = cluster_instances[a];
    const ClusterInstance& y = cluster_instances[b];
    if (x.material != y.material) return Address(x.material) < Address(y.material);
    return Address(x.mesh.get()) < Address(y.mesh.get());
  });

  for (size_t begin = 0; begin < order.size();) {
    const ClusterInstance& head = cluster_instances[order[begin]];
    size_t end = begin + 1;
    while (end < order.size() && cluster_instances[order[end]].mesh == head.mesh &&
           cluster_instances[order[end]].material == head.material)
      ++end;
    const auto group = static_cast<uint32_t>(cluster_groups.size());
    cluster_groups.push_back({head.material, {}, {}});
    ClusterGroup& g = cluster_groups.back();
    const auto found = cluster_meshes.find(head.mesh.get());
    const bool cull = head.material == nullptr || !head.material->double_sided;
    for (int set = 0; set < kClusterSets; ++set) {
      g.first_command[set] = cluster_command_count;
      if (set >= 1 && set <= 4 && set > cascadeCount) continue;
      if (set == 5 && lampVisible.empty()) continue;
      if (set == kMirrorClusterSet && !mirror.chosen) continue;
      if (found == cluster_meshes.end()) continue;
      const uint32_t clusters = static_cast<uint32_t>(std::min(head.mesh->cluster_count, head.mesh->clusters->size()));
      for (size_t k = begin; k < end; ++k) {
        const uint32_t d = cluster_instances[order[k]].item;
        if (d >= draw_items.size()) continue;
        const DrawItem& item = draw_items[d];
        bool sees = false;
        if (set == 0) {
          sees = (item.visibility & 1u) != 0;
        } else if (set <= 4) {
          sees = item.casts_shadows && ((item.visibility >> set) & 1u) != 0;
        } else if (set == 5) {
          sees = item.casts_shadows && d < lampVisible.size() && lampVisible[d] != 0;
        } else {
          sees = MirrorTakes(d, mirror.entity, mirror.planes, mirror.plane);
        }
        if (!sees) continue;
        const auto slot = static_cast<uint32_t>(instance_slots.size());
        instance_slots.push_back(d);
        ClusterJob job;
        job.first_cluster = found->second.first_cluster;
        job.cluster_count = clusters;
        job.item = d;
        job.base_vertex = static_cast<int32_t>(head.mesh->vertex_offset);
        job.first_command = vg_compact ? g.first_command[set] : cluster_command_count;
        job.instance_slot = slot;
        job.flags = cull ? 1u : 0u;
        job.run = group * kClusterSets + static_cast<uint32_t>(set);
        cluster_jobs.push_back(job);
        cluster_command_count += clusters;
        largest_cluster_count = std::max(largest_cluster_count, clusters);
        if (set == 0) ++m_stats.vg_instances;
      }
      g.command_count[set] = cluster_command_count - g.first_command[set];
    }
    begin = end;
  }
}

void Renderer::CullClusters(const Camera& camera, const std::array<glm::mat4, 5>& views, float renderHeight,
                            const MirrorChoice& mirror) {
  const int ready = m_vgRing.NewestReady();
  if (ready >= 0) {
    uint32_t counts[2] = {0, 0};
    std::memcpy(counts, m_vgRing.Data(ready), sizeof(counts));
    vg_clusters_last = counts[0];
    vg_triangles_last = counts[1];
    for (int slot = 0; slot < GlReadbackRing::kSlots; ++slot)
      if (m_vgRing.Ready(slot)) m_vgRing.Free(slot);
  }
  if (cluster_jobs.empty()) {
    m_stats.vg_clusters = 0;
    m_stats.vg_triangles = 0;
    return;
  }
  m_stats.vg_clusters = vg_clusters_last;
  m_stats.vg_triangles = vg_triangles_last;

  for (uint32_t* name : {&vg_cluster_buffer, &vg_job_buffer, &vg_command_buffer, &vg_count_buffer})
    if (*name == 0) glGenBuffers(1, name);
  const glm::vec4 none(0.0f);
  if (cluster_records_dirty) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, vg_cluster_buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER,
                 static_cast<GLsizeiptr>(std::max<size_t>(cluster_records.size() * sizeof(VgCluster), 16)),
                 cluster_records.empty() ? static_cast<const void*>(&none) : cluster_records.data(), GL_DYNAMIC_DRAW);
    cluster_records_dirty = false;
  }
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, vg_job_buffer);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(cluster_jobs.size() * sizeof(ClusterJob)),
               cluster_jobs.data(), GL_STREAM_DRAW);
  const std::vector<uint32_t> zeros(cluster_groups.size() * kClusterSets, 0u);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, vg_count_buffer);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(std::max<size_t>(zeros.size() * 4, 16)),
               nullptr, GL_STREAM_DRAW);
  if (!zeros.empty())
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(zeros.size() * 4), zeros.data());
  const uint64_t needed = static_cast<uint64_t>(cluster_command_count) * kCommandBytes;
  if (vg_command_capacity < needed) {
    vg_command_capacity = static_cast<uint64_t>(cluster_command_count) * 30u;
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, vg_command_buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(vg_command_capacity), nullptr, GL_DYNAMIC_COPY);
  }
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  const int slot = m_vgRing.Acquire(2 * sizeof(uint32_t));
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 6, vg_cluster_buffer);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, vg_job_buffer);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 8, vg_command_buffer);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 11, vg_count_buffer);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 10, slot >= 0 ? m_vgRing.source.buffer : startup.scratch_buffer);

  std::vector<glm::vec4> planes;
  planes.reserve(36);
  for (const glm::mat4& view : views) AppendPlanes(view, planes);
  AppendPlanes(mirror.chosen ? mirror.view_projection : glm::mat4(1.0f), planes);
  const float halfExtent = camera.ortho ? camera.ortho_size * 0.5f
                                        : std::tan(glm::radians(camera.fov + camera.fov_offset) * 0.5f);
  Shader& cull = programs.vg_cull;
  cull.Use();
  glUniform4fv(cull.Location("uPlanes"), 36, &planes[0].x);
  cull.SetVec3("uCamera", camera.position);
  cull.SetVec3("uMirrorCamera", mirror.camera);
  cull.SetVec3("uViewDir", camera.Forward());
  cull.SetFloat("uProjScale", renderHeight / std::max(1e-6f, 2.0f * halfExtent));
  cull.SetInt("uOrtho", camera.ortho ? 1 : 0);
  cull.SetFloat("uNear", camera.near_plane);
  cull.SetFloat("uThreshold", std::max(0.05f, settings.vg_error));
  cull.SetInt("uCompact", vg_compact ? 1 : 0);
  cull.SetInt("uCount", slot >= 0 ? 1 : 0);
  const auto jobs = static_cast<uint32_t>(cluster_jobs.size());
  for (uint32_t offset = 0; offset < jobs; offset += kMaxJobsPerDispatch) {
    cull.SetUint("uJobOffset", offset);
    glDispatchCompute((largest_cluster_count + 63) / 64, std::min(jobs - offset, kMaxJobsPerDispatch), 1);
  }
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_COMMAND_BARRIER_BIT);
  if (slot >= 0) m_vgRing.Submit(slot);
}

void Renderer::DrawClusterGroups(Shader& shader, int set, bool withMaterials, bool skipAlphaMask,
                                 const std::function<void(const Material*)>& perMaterial) {
  if (cluster_groups.empty() || vg_command_buffer == 0 || set < 0 || set >= kClusterSets) return;
  glBindBuffer(GL_DRAW_INDIRECT_BUFFER, vg_command_buffer);
  if (vg_compact) glBindBuffer(GL_PARAMETER_BUFFER_ARB, vg_count_buffer);
  for (size_t g = 0; g < cluster_groups.size(); ++g) {
    const ClusterGroup& group = cluster_groups[g];
    const uint32_t count = group.command_count[set];
    if (count == 0) continue;
    const Material* material = group.material;
    if (skipAlphaMask && material != nullptr && material->alpha_mode == 1) continue;
    if (withMaterials) {
      if (!PassesMaterialKey(material)) continue;
      BindMaterial(shader, material != nullptr ? *material : FallbackMaterial());
    }
    if (perMaterial) perMaterial(material);
    const auto* offset = reinterpret_cast<const void*>(static_cast<uintptr_t>(group.first_command[set]) * kCommandBytes);
    if (vg_compact) {
      glMultiDrawElementsIndirectCountARB(GL_TRIANGLES, GL_UNSIGNED_INT, offset,
                                          static_cast<GLintptr>((g * kClusterSets + set) * sizeof(uint32_t)),
                                          static_cast<GLsizei>(count), 0);
    } else {
      glMultiDrawElementsIndirect(GL_TRIANGLES, GL_UNSIGNED_INT, offset, static_cast<GLsizei>(count), 0);
    }
    ++m_stats.draws;
  }
  glBindBuffer(GL_DRAW_INDIRECT_BUFFER, startup.indirect_buffer);
  if (vg_compact) glBindBuffer(GL_PARAMETER_BUFFER_ARB, 0);
}

}  // namespace qs
