// Planning and recording of the acceleration structures over AccelDevice.
#include "vk/AccelBuild.h"

#include <algorithm>
#include <cstring>

#include "render/RayScene.h"

namespace qs::vk {

namespace {
// Turns a RayScene into the bottom and top level structures that rays are traced against.
// BuildAccels drives it: meshes whose first triangle lies below staticTriangleCount are built
// through immediate submits and stay in the AccelCache, while the rest are rebuilt on every call
// into the AccelFrame. BuildBlasBatch serves both paths. The bottom structures have to exist
// before InstanceRecords can look up their addresses, and the records have to be written before
// the top level build reads them. Buffers in the frame are reused from call to call.
constexpr VkBuildAccelerationStructureFlagsKHR kFastTrace = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
constexpr VkBuildAccelerationStructureFlagsKHR kFastBuild = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_BUILD_BIT_KHR;
constexpr uint64_t kInstanceBytes = sizeof(VkAccelerationStructureInstanceKHR);
// Vulkan reads instance records at a fixed 64-byte stride, and the sizes and writes below count on
// it.
static_assert(kInstanceBytes == 64);

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  // Keeps the division defined when the alignment is 0. Dividing also serves alignments that are
  // no power of two; 300 at 256 gives 512.
  alignment = std::max<uint64_t>(alignment, 1);
  return (value + alignment - 1) / alignment * alignment;
}

// Kept while it holds `need` bytes, else replaced by one with half again as much (at least 4096).
void KeepOrGrow(AccelDevice& device, Buffer& buffer, uint64_t need, AccelDevice::BufferKind kind) {
  // Growing does not carry the old contents over, so callers write the whole buffer again
  // afterwards.
  if (buffer.buffer && buffer.size >= need) return;
  if (buffer.buffer) device.DestroyBuffer(buffer);
  buffer = device.CreateBuffer(std::max<uint64_t>(4096, need + need / 2), kind);
}
}  // namespace

// Rounding up to powers of two keeps the top level's size steady while the count drifts: 65 to 128
// instances all give 128. The second loop condition stops before doubling 0x80000000 would wrap to
// 0 and never end.
uint32_t TopLevelCapacity(uint32_t instances) {
  uint32_t capacity = 64;
  while (capacity < instances && capacity < 0x80000000u) capacity *= 2;
  return capacity;
}

VkGeometryInstanceFlagsKHR InstanceFlags(const RtMaterial& material) {
  // All three values have to pass for the instance to be forced opaque; otherwise it is forced
  // non-opaque, which lets any-hit shaders run.
  const bool opaque = material.params.w < 0.5f && material.flags.z <= 0.0f && material.flags.w <= 0.0f;
  return VK_GEOMETRY_INSTANCE_TRIANGLE_FACING_CULL_DISABLE_BIT_KHR |
         (opaque ? VK_GEOMETRY_INSTANCE_FORCE_OPAQUE_BIT_KHR : VK_GEOMETRY_INSTANCE_FORCE_NO_OPAQUE_BIT_KHR);
}

std::vector<std::pair<uint32_t, uint32_t>> MissingStatic(const RayScene& scene, const AccelCache& cache) {
  std::vector<std::pair<uint32_t, uint32_t>> missing;
  const uint64_t staticTris = scene.staticTriangleCount;
  // The smaller of the declared count and the vector's size keeps the index in range.
  const size_t count = std::min<size_t>(scene.instanceCount, scene.instances.size());
  for (size_t i = 0; i < count; ++i) {
    const RtInstance& inst = scene.instances[i];
    // The key alone counts as present, whatever its Accel holds, so a mesh is tried once per
    // cache.
    if (inst.triCount == 0 || inst.firstTri >= staticTris || cache.count(inst.firstTri)) continue;
    // Several instances may share a mesh; it is listed once, with the triangle count of the first.
    const bool listed = std::any_of(missing.begin(), missing.end(), [&](const auto& m) { return m.first == inst.firstTri; });
    if (!listed) missing.emplace_back(inst.firstTri, inst.triCount);
  }
  return missing;
}

// Returns the exclusive end index of each batch. Sizes 100, 100, 100 at alignment 64 take 128
// each, so a limit of 300 gives the ends 2 and 3.
std::vector<size_t> StaticBatches(const std::vector<uint64_t>& scratchSizes, uint64_t alignment, uint64_t limit) {
  std::vector<size_t> ends;
  size_t i = 0;
  while (i < scratchSizes.size()) {
    // The first item enters without a check against the limit, so an oversized mesh gets a batch
    // of its own and the loop always advances.
    uint64_t sum = AlignUp(scratchSizes[i], alignment);
    size_t end = i + 1;
    while (end < scratchSizes.size() && sum + AlignUp(scratchSizes[end], alignment) < limit) {
      sum += AlignUp(scratchSizes[end], alignment);
      ++end;
    }
    ends.push_back(end);
    i = end;
  }
  return ends;
}

std::vector<VkAccelerationStructureInstanceKHR> InstanceRecords(const RayScene& scene, const AccelCache& cache,
                                                                const AccelFrame& frame) {
  std::vector<VkAccelerationStructureInstanceKHR> records;
  const uint64_t staticTris = scene.staticTriangleCount;
  const size_t count = std::min<size_t>(scene.instanceCount, scene.instances.size());
  for (size_t i = 0; i < count; ++i) {
    const RtInstance& inst = scene.instances[i];
    uint64_t address = 0;
    if (inst.firstTri < staticTris) {
      auto found = cache.find(inst.firstTri);
      if (found == cache.end()) continue;
      address = found->second.address;
    } else {
      for (const auto& [first, accel] : frame.dynamic)
        if (first == inst.firstTri) address = accel.address;  // the last such entry
    }
    // An instance without a usable structure gets no record, so there may be fewer records than
    // instances.
    if (address == 0 || inst.triCount == 0) continue;
    VkAccelerationStructureInstanceKHR r{};
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 4; ++col) r.transform.matrix[row][col] = inst.objectToWorld[col][row];
    // This is the index in scene.instances, not the position among the records, so skipped
    // instances do not shift it. The field has 24 bits.
    r.instanceCustomIndex = uint32_t(i) & 0xFFFFFFu;
    r.mask = 0xFF;
    r.instanceShaderBindingTableRecordOffset = 0;
    const RtMaterial none{};
    // A material index out of range falls back to a default material instead of reading past the
    // vector.
    const RtMaterial& material = inst.material < scene.materials.size() ? scene.materials[inst.material] : none;
    r.flags = InstanceFlags(material) & 0xFFu;
    r.accelerationStructureReference = address;
    records.push_back(r);
  }
  return records;
}

void BuildBlasBatch(AccelDevice& device, VkCommandBuffer cmd, const RayScene& scene,
                    const std::vector<std::pair<uint32_t, uint32_t>>& pairs, Buffer& vertices, Buffer& scratch,
                    VkBuildAccelerationStructureFlagsKHR flags, bool keepBuffers, std::vector<Accel>& out) {
  using Kind = AccelDevice::BufferKind;
  // The 64-bit factor keeps the product from overflowing 32 bits for large meshes.
  uint64_t corners = 0;
  for (const auto& p : pairs) corners += 3ull * p.second;
  // 1-2. three corners a triangle, object space, in triangle order
  if (keepBuffers) KeepOrGrow(device, vertices, 12 * corners, Kind::Vertices);
  else vertices = device.CreateBuffer(12 * std::max<uint64_t>(1, corners), Kind::Vertices);
  std::vector<float> data;
  data.reserve(size_t(corners) * 3);
  for (const auto& [first, count] : pairs) {
    for (uint64_t t = first; t < uint64_t(first) + count; ++t) {
      // A triangle past the end of the list is replaced by a default one, so the corner count
      // still matches the offsets computed below.
      const RtTri tri = t < scene.triangles.size() ? scene.triangles[t] : RtTri{};
      // The triangle stores one corner and two edges, so the other corners are sums.
      const glm::vec3 v0(tri.v0), v1 = v0 + glm::vec3(tri.e1), v2 = v0 + glm::vec3(tri.e2);
      for (const glm::vec3& v : {v0, v1, v2}) data.insert(data.end(), {v.x, v.y, v.z});
    }
  }
  if (vertices.buffer && !data.empty()) device.Write(vertices, data.data(), data.size() * sizeof(float));
  // 3. a structure per pair and its share of the scratch
  const uint64_t alignment = device.ScratchAlignment();
  std::vector<uint64_t> offsets;
  // out may already hold entries; new ones are appended, one per pair and in the same order, even
  // when creation fails.
  const size_t firstOut = out.size();
  uint64_t scratchSum = 0;
  for (const auto& p : pairs) {
    const AccelSizes sizes = device.BottomSizes(p.second, flags);
    out.push_back(device.CreateAccel(VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, sizes.structure));
    // Each build gets its own aligned slice of the scratch, because builds recorded in one command
    // may run at the same time.
    offsets.push_back(scratchSum);
    scratchSum += AlignUp(sizes.scratch, alignment);
  }
  // 4. the scratch
  if (keepBuffers) KeepOrGrow(device, scratch, scratchSum, Kind::Scratch);
  else scratch = device.CreateBuffer(std::max<uint64_t>(256, scratchSum), Kind::Scratch);
  if (!vertices.buffer || !scratch.buffer) return;
  const uint64_t base = AlignUp(device.Address(scratch), alignment);
  const uint64_t vertexBase = device.Address(vertices);
  // 5. one command; pairs without a structure stay out
  std::vector<BlasBuildItem> items;
  uint64_t corner = 0;
  for (size_t k = 0; k < pairs.size(); ++k) {
    const Accel& accel = out[firstOut + k];
    if (accel.handle)
      items.push_back({vertexBase + 12 * corner, pairs[k].second, accel.handle, base + offsets[k]});
    // Advances for skipped pairs too, since their vertices were written. After a pair of 10
    // triangles the next starts at corner 30, byte 360.
    corner += 3ull * pairs[k].second;
  }
  if (!items.empty()) device.RecordBottomBuild(cmd, items, flags);
}

bool BuildAccels(AccelDevice& device, VkCommandBuffer cmd, const RayScene& scene, AccelCache& cache,
                 AccelFrame& frame) {
  using Kind = AccelDevice::BufferKind;
  const uint64_t staticTris = scene.staticTriangleCount;
  const uint64_t alignment = device.ScratchAlignment();
  // 1-2. the static meshes not built yet, in batches through immediate submits
  const std::vector<std::pair<uint32_t, uint32_t>> missing = MissingStatic(scene, cache);
  // Holds one size per entry of missing, so the batch ends index both lists.
  std::vector<uint64_t> scratchSizes;
  for (const auto& m : missing) scratchSizes.push_back(device.BottomSizes(m.second, kFastTrace).scratch);
  size_t begin = 0;
  for (size_t end : StaticBatches(scratchSizes, alignment, kStaticBatchScratch)) {
    const std::vector<std::pair<uint32_t, uint32_t>> batch(missing.begin() + long(begin), missing.begin() + long(end));
    std::vector<Accel> built;
    Buffer vertices, scratch;
    device.Immediate([&](VkCommandBuffer immediate) {
      BuildBlasBatch(device, immediate, scene, batch, vertices, scratch, kFastTrace, false, built);
    });
    // Freeing the inputs here requires that the immediate submit has finished on the GPU by the
    // time it returns.
    device.DestroyBuffer(vertices);
    device.DestroyBuffer(scratch);
    for (size_t k = 0; k < batch.size(); ++k) cache[batch[k].first] = k < built.size() ? built[k] : Accel{};
    begin = end;
  }

  // 3. this frame's deforming meshes (the slot's last frame has finished with the old ones)
  for (auto& entry : frame.dynamic) device.DestroyAccel(entry.second);
  frame.dynamic.clear();
  std::vector<std::pair<uint32_t, uint32_t>> deforming;
  const size_t count = std::min<size_t>(scene.instanceCount, scene.instances.size());
  for (size_t i = 0; i < count; ++i) {
    const RtInstance& inst = scene.instances[i];
    if (inst.triCount > 0 && inst.firstTri >= staticTris) deforming.emplace_back(inst.firstTri, inst.triCount);
  }
  if (!deforming.empty()) {
    std::vector<Accel> built;
    BuildBlasBatch(device, cmd, scene, deforming, frame.dynamicVertices, frame.dynamicScratch, kFastBuild, true, built);
    for (size_t k = 0; k < deforming.size(); ++k)
      frame.dynamic.emplace_back(deforming[k].first, k < built.size() ? built[k] : Accel{});
    // The top level build reads the structures just recorded, so the barrier has to stand between
    // the two.
    device.RecordBarrier(cmd, false);
  }

  // 4-5. the instance records
  const std::vector<VkAccelerationStructureInstanceKHR> records = InstanceRecords(scene, cache, frame);
  const uint32_t n = uint32_t(records.size());
  // Room for at least one record is requested, so an empty scene still has a buffer whose address
  // can be passed on.
  const uint64_t need = std::max<uint64_t>(1, n) * kInstanceBytes;
  KeepOrGrow(device, frame.instances, need, Kind::Instances);
  if (!frame.instances.buffer) return false;
  if (n > 0) device.Write(frame.instances, records.data(), n * kInstanceBytes);
  const uint64_t instanceAddress = device.Address(frame.instances);

  // 6-7. the top level, sized for a power of two of instances
  const AccelSizes sizes = device.TopSizes(TopLevelCapacity(n), instanceAddress);
  // A larger structure from an earlier frame is kept, so the top level is recreated only when it
  // has to grow.
  if (!frame.top.handle || frame.top.size < sizes.structure) {
    if (frame.top.handle || frame.top.buffer.buffer) device.DestroyAccel(frame.top);
    frame.top = device.CreateAccel(VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, sizes.structure);
    if (!frame.top.handle) return false;
  }
  // 8-9. its scratch and the build
  KeepOrGrow(device, frame.topScratch, alignment + sizes.scratch, Kind::Scratch);
  if (!frame.topScratch.buffer) return false;
  // The buffer was requested with one alignment more than the build needs, so rounding its start
  // up still leaves the full size.
  const uint64_t scratchAddress = AlignUp(device.Address(frame.topScratch), alignment);
  // Passes the real number of records, not the rounded capacity that sized the structure.
  device.RecordTopBuild(cmd, instanceAddress, n, frame.top.handle, scratchAddress);
  device.RecordBarrier(cmd, true);
  return true;
}

// Frees what one frame owns, so the GPU must be done with it. The static structures belong to the
// AccelCache and are left alone.
void DestroyAccelFrame(AccelDevice& device, AccelFrame& frame) {
  for (Buffer* b : {&frame.instances, &frame.topScratch, &frame.dynamicVertices, &frame.dynamicScratch})
    if (b->buffer) device.DestroyBuffer(*b);
  device.DestroyAccel(frame.top);
  for (auto& entry : frame.dynamic) device.DestroyAccel(entry.second);
  frame.dynamic.clear();
}

}  // namespace qs::vk
