// The acceleration structures' planning against a recording device: which structures are made and
// how, in which submits, with which instance records, and when the top level is remade.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "render/RayScene.h"
#include "vk/AccelBuild.h"

namespace qs::vk::test {
namespace {

// Sizes grow with the triangle count; every object gets a fake handle and address.
class RecordingDevice : public AccelDevice {
 public:
  // Buffer addresses in this fake leave a remainder of 64 modulo 256, so a scratch address that
  // meets this alignment must have been rounded up by the code under test.
  uint64_t ScratchAlignment() override { return 256; }
  // The handle is the counter's new value, so no two buffers share one and none is null. The
  // created list keeps kind and size in creation order.
  Buffer CreateBuffer(uint64_t size, BufferKind kind) override {
    Buffer b;
    b.buffer = reinterpret_cast<VkBuffer>(++next);
    b.size = size;
    // 0x100000 is a multiple of 256, so the added 64 survives as the remainder whatever the
    // counter holds. Buffers sit 1 MiB apart in this fake address space.
    addresses[b.buffer] = next * 0x100000 + 64;  // deliberately off the scratch alignment
    created.push_back({kind, size});
    return b;
  }
  // Counts the call even when the buffer passed in is already empty, unlike DestroyAccel, which
  // counts only structures that have a handle. Resetting the argument leaves the caller with no
  // stale handle.
  void DestroyBuffer(Buffer& buffer) override {
    ++buffersDestroyed;
    buffer = Buffer{};
  }
  uint64_t Address(Buffer& buffer) override { return addresses[buffer.buffer]; }
  // Assign replaces what an earlier write left, so the map holds the last write to a buffer and
  // its length tells how many instance records that write carried.
  void Write(Buffer& buffer, const void* bytes, uint64_t size) override {
    written[buffer.buffer].assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
  }
  // The structure size comes first and the scratch size second. Scratch is strictly proportional
  // to the triangles: at the default 1024 per triangle, a mesh of 4 needs 4096 bytes, which the
  // static test relies on.
  AccelSizes BottomSizes(uint32_t triangles, VkBuildAccelerationStructureFlagsKHR) override {
    return {1000ull + triangles * 100ull, triangles * scratchPerTriangle};
  }
  // Remembers the capacity that was asked for, so a test can tell what the top level was sized for
  // apart from how many instances were built into it.
  AccelSizes TopSizes(uint32_t maxInstances, uint64_t) override {
    topQueries.push_back(maxInstances);
    return {maxInstances * 64ull, maxInstances * 32ull};
  }
  // A simulated failure returns an empty Accel before the counter moves or a creation is counted,
  // so topCreated and bottomCreated hold successes only. Handles share one counter with the
  // buffers, while addresses are spaced 0x1000 apart.
  Accel CreateAccel(VkAccelerationStructureTypeKHR type, uint64_t size) override {
    const bool top = type == VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
    if ((top && failTop) || (!top && failBottom)) return Accel{};
    Accel a;
    a.handle = reinterpret_cast<VkAccelerationStructureKHR>(++next);
    a.address = next * 0x1000;
    a.size = size;
    (top ? topCreated : bottomCreated) += 1;
    return a;
  }
  void DestroyAccel(Accel& accel) override {
    if (accel.handle) ++accelsDestroyed;
    accel = Accel{};
  }
  // Stores a copy of the items, because the caller's vector may be gone by the time a test looks
  // at them. The command buffer is kept to tell an immediate submit from work recorded into the
  // frame.
  void RecordBottomBuild(VkCommandBuffer cmd, const std::vector<BlasBuildItem>& items,
                         VkBuildAccelerationStructureFlagsKHR flags) override {
    bottomBuilds.push_back({cmd, items, flags});
  }
  void RecordTopBuild(VkCommandBuffer cmd, uint64_t, uint32_t count, VkAccelerationStructureKHR,
                      uint64_t scratchAddress) override {
    topBuilds.push_back({cmd, count, scratchAddress});
  }
  // The order of the entries is the order of recording: false marks the barrier between bottom and
  // top builds, true the one ahead of compute work.
  void RecordBarrier(VkCommandBuffer, bool beforeCompute) override { barriers.push_back(beforeCompute); }
  // Runs the callback at once with a marker command buffer, so whatever it records is in the
  // lists, tagged kImmediate, before this returns. The counter therefore equals the number of
  // separate submits.
  void Immediate(const std::function<void(VkCommandBuffer)>& record) override {
    ++immediates;
    record(kImmediate);
  }

  struct BottomBuild {
    VkCommandBuffer cmd;
    std::vector<BlasBuildItem> items;
    VkBuildAccelerationStructureFlagsKHR flags;
  };
  struct TopBuild {
    VkCommandBuffer cmd;
    uint32_t count;
    uint64_t scratch;
  };
  // Marker values that are compared and passed along but not dereferenced; they need only differ
  // from each other and from null.
  static inline VkCommandBuffer const kImmediate = reinterpret_cast<VkCommandBuffer>(0x1);
  static inline VkCommandBuffer const kFrame = reinterpret_cast<VkCommandBuffer>(0x2);

  // Shared by buffers and structures and raised before use, so the first handle is 101.
  uint64_t next = 100;
  // The batching test raises this to 60 MiB so that one-triangle meshes fill a batch.
  uint64_t scratchPerTriangle = 1024;
  // May be flipped between two builds on the same device, which is how the failure test checks
  // whether a structure is tried again.
  bool failTop = false, failBottom = false;
  std::map<VkBuffer, uint64_t> addresses;
  std::map<VkBuffer, std::vector<uint8_t>> written;
  std::vector<std::pair<BufferKind, uint64_t>> created;
  std::vector<uint32_t> topQueries;
  std::vector<BottomBuild> bottomBuilds;
  std::vector<TopBuild> topBuilds;
  std::vector<bool> barriers;
  int immediates = 0, topCreated = 0, bottomCreated = 0, accelsDestroyed = 0, buffersDestroyed = 0;
};

// A ray scene by hand: meshes are (first triangle, count) runs of real triangles.
struct SceneBuilder {
  RayScene scene;
  // Triangle t starts at x = t with unit edges along x and y, so triangles can be told apart by
  // position. The tests here make either the whole scene static or none of it. One default
  // material is added so that index 0, the default in Instance, is valid.
  explicit SceneBuilder(uint64_t staticTriangles, uint64_t totalTriangles) {
    for (uint64_t t = 0; t < totalTriangles; ++t) {
      RtTri tri;
      tri.v0 = glm::vec4(float(t), 0.0f, 0.0f, 0.0f);
      tri.e1 = glm::vec4(1.0f, 0.0f, 0.0f, 0.0f);
      tri.e2 = glm::vec4(0.0f, 1.0f, 0.0f, 0.0f);
      scene.triangles.push_back(tri);
    }
    scene.staticTriangleCount = staticTriangles;
    scene.materials.push_back(RtMaterial{});
  }
  // Appends without checking the range against the triangles, and a count of zero is allowed, as
  // one test needs. The instance count is refreshed here so that it stays equal to the vector's
  // size.
  void Instance(uint32_t first, uint32_t count, uint32_t material = 0, float x = 0.0f) {
    RtInstance inst;
    inst.firstTri = first;
    inst.triCount = count;
    inst.material = material;
    // glm matrices are indexed column first, so this is the x part of the translation; it must
    // come out at row 0, column 3 of the Vulkan transform.
    inst.objectToWorld[3][0] = x;
    scene.instances.push_back(inst);
    scene.instanceCount = uint32_t(scene.instances.size());
  }
};

// Decodes what was last written to the frame's instance buffer. A buffer without a write gives an
// empty entry through the map's operator[], hence no records, so "nothing written" and "zero
// instances" look the same to the tests.
std::vector<VkAccelerationStructureInstanceKHR> Records(RecordingDevice& device, const AccelFrame& frame) {
  const std::vector<uint8_t>& bytes = device.written[frame.instances.buffer];
  std::vector<VkAccelerationStructureInstanceKHR> records(bytes.size() / sizeof(VkAccelerationStructureInstanceKHR));
  if (!records.empty())  // memcpy of an empty vector's null data is undefined
    std::memcpy(records.data(), bytes.data(), records.size() * sizeof(VkAccelerationStructureInstanceKHR));
  return records;
}

TEST(AccelBuild, StaticMeshesAreBuiltOnceAndShared) {
  SceneBuilder b(12, 12);
  b.Instance(0, 4, 0, 1.0f);
  b.Instance(0, 4, 0, 5.0f);  // the same mesh again
  b.Instance(4, 8);
  RecordingDevice device;
  AccelCache cache;
  AccelFrame frame;
  ASSERT_TRUE(BuildAccels(device, RecordingDevice::kFrame, b.scene, cache, frame));
  // Three instances name two distinct triangle runs, (0, 4) and (4, 8), so the run and not the
  // instance decides how many structures are made.
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(device.bottomCreated, 2);
  ASSERT_EQ(device.bottomBuilds.size(), 1u);
  EXPECT_EQ(device.bottomBuilds[0].cmd, RecordingDevice::kImmediate);
  EXPECT_EQ(device.bottomBuilds[0].flags, VkBuildAccelerationStructureFlagsKHR(VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR));
  // the second mesh's corners start after the first's 12, its scratch after the first's share
  const auto& items = device.bottomBuilds[0].items;
  ASSERT_EQ(items.size(), 2u);
  // Four triangles give 12 corners, and a corner is three floats or 12 bytes, so the second mesh
  // starts 144 bytes in.
  EXPECT_EQ(items[1].vertexAddress - items[0].vertexAddress, 12u * 12u);
  EXPECT_EQ(items[0].scratchAddress % 256, 0u);
  // The first mesh needs 4 * 1024 = 4096 bytes, already a multiple of 256, so no padding comes
  // between the two shares.
  EXPECT_EQ(items[1].scratchAddress - items[0].scratchAddress, 4096u);

  const auto records = Records(device, frame);
  ASSERT_EQ(records.size(), 3u);
  // Both instances of the first mesh point at one structure and differ only in their transforms,
  // while the third points at another.
  EXPECT_EQ(records[0].accelerationStructureReference, records[1].accelerationStructureReference);
  EXPECT_NE(records[0].accelerationStructureReference, records[2].accelerationStructureReference);
  EXPECT_FLOAT_EQ(records[1].transform.matrix[0][3], 5.0f);  // the matrix's translation, row-major
  EXPECT_EQ(device.topBuilds.size(), 1u);
  EXPECT_EQ(device.topBuilds[0].count, 3u);

  // the next frame builds no static structure again
  device.bottomBuilds.clear();
  ASSERT_TRUE(BuildAccels(device, RecordingDevice::kFrame, b.scene, cache, frame));
  EXPECT_TRUE(device.bottomBuilds.empty());
  // This counter wasn't reset between the two frames, so the value 1 shows that the second frame
  // made no immediate submit at all, not even an empty one.
  EXPECT_EQ(device.immediates, 1);
}

TEST(AccelBuild, DeformingOnlyLevelBuildsPerFrameStructuresFastToBuild) {
  // With no static triangles, both meshes count as deforming and must bypass the cache.
  SceneBuilder b(0, 10);
  b.Instance(0, 6);
  b.Instance(6, 4);
  RecordingDevice device;
  AccelCache cache;
  AccelFrame frame;
  // The same AccelFrame is passed twice to stand for one frame slot coming round again. Its
  // structures from the first pass may be destroyed only then, when that slot is reused.
  for (int f = 0; f < 2; ++f) {
    device.bottomBuilds.clear();
    ASSERT_TRUE(BuildAccels(device, RecordingDevice::kFrame, b.scene, cache, frame));
    ASSERT_EQ(device.bottomBuilds.size(), 1u);
    EXPECT_EQ(device.bottomBuilds[0].cmd, RecordingDevice::kFrame);
    EXPECT_EQ(device.bottomBuilds[0].flags,
              VkBuildAccelerationStructureFlagsKHR(VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_BUILD_BIT_KHR));
    EXPECT_EQ(device.bottomBuilds[0].items.size(), 2u);
    EXPECT_EQ(frame.dynamic.size(), 2u);
  }
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(device.immediates, 0);
  // The number also shows that the top level survived: two instances fit its capacity, and
  // replacing it would have added a third destruction.
  EXPECT_EQ(device.accelsDestroyed, 2);  // the first frame's two, when the slot came round again
  // bottom-to-top barrier, then top-to-compute, each frame
  EXPECT_EQ(device.barriers, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(Records(device, frame).size(), 2u);
}

TEST(AccelBuild, EmptyInstanceKeepsLaterCustomIndices) {
  SceneBuilder b(8, 8);
  b.Instance(0, 4);
  b.Instance(4, 0);  // no triangles
  b.Instance(4, 4);
  RecordingDevice device;
  AccelCache cache;
  AccelFrame frame;
  ASSERT_TRUE(BuildAccels(device, RecordingDevice::kFrame, b.scene, cache, frame));
  const auto records = Records(device, frame);
  ASSERT_EQ(records.size(), 2u);
  // The custom index is the instance's place in the scene, not in the record list. The skipped
  // instance leaves a gap, so the records carry 0 and 2; numbering them 0 and 1 would make the
  // last one point at the wrong instance.
  EXPECT_EQ(records[0].instanceCustomIndex, 0u);
  EXPECT_EQ(records[1].instanceCustomIndex, 2u);
}

TEST(AccelBuild, TopLevelIsRemadeOnlyPastAPowerOfTwo) {
  // The capacity has a floor of 64 and then goes to the next power of two, with exact powers kept:
  // 64 stays 64, 65 becomes 128 and 300 becomes 512.
  EXPECT_EQ(TopLevelCapacity(0), 64u);
  EXPECT_EQ(TopLevelCapacity(64), 64u);
  EXPECT_EQ(TopLevelCapacity(65), 128u);
  EXPECT_EQ(TopLevelCapacity(300), 512u);

  SceneBuilder b(1, 1);
  RecordingDevice device;
  AccelCache cache;
  AccelFrame frame;
  // no instances: the top level still builds, sized for 64
  ASSERT_TRUE(BuildAccels(device, RecordingDevice::kFrame, b.scene, cache, frame));
  EXPECT_EQ(device.topQueries.back(), 64u);
  EXPECT_EQ(device.topBuilds.back().count, 0u);
  // All 64 share one triangle run, so the bottom level stays at a single structure and just the
  // top level's instance count grows.
  for (int i = 0; i < 64; ++i) b.Instance(0, 1);
  ASSERT_TRUE(BuildAccels(device, RecordingDevice::kFrame, b.scene, cache, frame));
  EXPECT_EQ(device.topCreated, 1);  // 64 fit the first one
  // The 65th instance passes the capacity of 64, which forces a second top level sized for 128
  // although 65 are built into it.
  b.Instance(0, 1);
  ASSERT_TRUE(BuildAccels(device, RecordingDevice::kFrame, b.scene, cache, frame));
  EXPECT_EQ(device.topQueries.back(), 128u);
  EXPECT_EQ(device.topCreated, 2);
  EXPECT_EQ(device.topBuilds.back().count, 65u);
  // The alignment must hold for the remade top level too, not just for the first one.
  EXPECT_EQ(device.topBuilds.back().scratch % 256, 0u);
}

TEST(AccelBuild, OpacityFlagsFollowTheMaterial) {
  struct Case {
    const char* what;
    float alphaMode, cutout, transmission;
    bool opaque;
  };
  // Each row after the first changes one value from the opaque case, so a failure points at the
  // single condition that was missed.
  const Case cases[] = {{"opaque", 0.0f, 0.0f, 0.0f, true},
                        {"mask", 1.0f, 0.0f, 0.0f, false},
                        {"blend", 2.0f, 0.0f, 0.0f, false},
                        {"camera cutout", 0.0f, 1.5f, 0.0f, false},
                        {"glass", 0.0f, 0.0f, 0.5f, false}};
  for (const Case& c : cases) {
    RtMaterial m;
    m.params.w = c.alphaMode;
    m.flags.z = c.cutout;
    m.flags.w = c.transmission;
    const VkGeometryInstanceFlagsKHR flags = InstanceFlags(m);
    EXPECT_TRUE(flags & VK_GEOMETRY_INSTANCE_TRIANGLE_FACING_CULL_DISABLE_BIT_KHR) << c.what;
    // This and the next check together demand exactly one of the two force flags. Vulkan forbids
    // setting both on an instance, and with neither the geometry's own flag would decide.
    EXPECT_EQ((flags & VK_GEOMETRY_INSTANCE_FORCE_OPAQUE_BIT_KHR) != 0, c.opaque) << c.what;
    EXPECT_EQ((flags & VK_GEOMETRY_INSTANCE_FORCE_NO_OPAQUE_BIT_KHR) != 0, !c.opaque) << c.what;
  }
  // and they reach the records
  SceneBuilder b(2, 2);
  RtMaterial glass;
  glass.flags.w = 1.0f;
  // Lands at index 1, behind the builder's default material, which the second instance below
  // refers to.
  b.scene.materials.push_back(glass);
  b.Instance(0, 1, 0);
  b.Instance(1, 1, 1);
  RecordingDevice device;
  AccelCache cache;
  AccelFrame frame;
  ASSERT_TRUE(BuildAccels(device, RecordingDevice::kFrame, b.scene, cache, frame));
  const auto records = Records(device, frame);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].flags & VK_GEOMETRY_INSTANCE_FORCE_OPAQUE_BIT_KHR);
  EXPECT_TRUE(records[1].flags & VK_GEOMETRY_INSTANCE_FORCE_NO_OPAQUE_BIT_KHR);
}

TEST(AccelBuild, StaticBuildsAreBatchedUnder128MiBOfScratch) {
  constexpr uint64_t MiB = 1024 * 1024;
  // each batch takes its first entry, however large, and more while the sum stays below the limit
  EXPECT_EQ(StaticBatches({60 * MiB, 60 * MiB, 60 * MiB}, 256, kStaticBatchScratch), (std::vector<size_t>{2, 3}));
  // The results are end indices, so {1, 2} means the ranges [0, 1) and [1, 2). The sum of 64 + 64
  // equals the limit of 128 MiB and isn't below it, so the second entry starts a new batch.
  EXPECT_EQ(StaticBatches({64 * MiB, 64 * MiB}, 256, kStaticBatchScratch), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(StaticBatches({200 * MiB, 1 * MiB}, 256, kStaticBatchScratch), (std::vector<size_t>{1, 2}));
  // Two rounded shares make 512, below 600, but a third would make 768. Without rounding, 300
  // would have fitted in one batch.
  EXPECT_EQ(StaticBatches({100, 100, 100}, 256, 600), (std::vector<size_t>{2, 3}));  // rounded up to 256 each
  EXPECT_TRUE(StaticBatches({}, 256, kStaticBatchScratch).empty());

  // three meshes of 60 MiB scratch each: two immediate submits, their buffers freed after each
  SceneBuilder b(3, 3);
  for (uint32_t i = 0; i < 3; ++i) b.Instance(i, 1);
  RecordingDevice device;
  // With one triangle per mesh this makes each share 60 MiB: two add up to 120 MiB and a third
  // would reach 180.
  device.scratchPerTriangle = 60 * MiB;
  AccelCache cache;
  AccelFrame frame;
  ASSERT_TRUE(BuildAccels(device, RecordingDevice::kFrame, b.scene, cache, frame));
  EXPECT_EQ(device.immediates, 2);
  ASSERT_EQ(device.bottomBuilds.size(), 2u);
  EXPECT_EQ(device.bottomBuilds[0].items.size(), 2u);
  EXPECT_EQ(device.bottomBuilds[1].items.size(), 1u);
  // Two batches, each with its own vertex and scratch buffer, give four.
  EXPECT_EQ(device.buffersDestroyed, 4);
}

TEST(AccelBuild, FailedStructures) {
  SceneBuilder b(2, 2);
  b.Instance(0, 1);
  b.Instance(1, 1);
  {
    // a bottom level that can't be made leaves its instances out and stays absent
    RecordingDevice device;
    device.failBottom = true;
    AccelCache cache;
    AccelFrame frame;
    // Succeeds although no bottom level exists, because a top level over zero instances is still
    // valid to build.
    ASSERT_TRUE(BuildAccels(device, RecordingDevice::kFrame, b.scene, cache, frame));
    // A failed mesh keeps its cache entry. That entry is what stops later frames from trying the
    // same creation over and over.
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(device.bottomBuilds.empty());
    EXPECT_TRUE(Records(device, frame).empty());
    device.failBottom = false;
    ASSERT_TRUE(BuildAccels(device, RecordingDevice::kFrame, b.scene, cache, frame));
    // Creation would succeed by now, so a count of zero shows that it wasn't attempted again.
    EXPECT_EQ(device.bottomCreated, 0);
  }
  {
    // a top level that can't be made: no build, the frame falls back
    RecordingDevice device;
    device.failTop = true;
    AccelCache cache;
    AccelFrame frame;
    EXPECT_FALSE(BuildAccels(device, RecordingDevice::kFrame, b.scene, cache, frame));
    EXPECT_TRUE(device.topBuilds.empty());
    device.failTop = false;
    // A failed top level is not remembered: with the same cache and frame, the next call tries
    // once more and builds.
    EXPECT_TRUE(BuildAccels(device, RecordingDevice::kFrame, b.scene, cache, frame));
    EXPECT_EQ(device.topBuilds.size(), 1u);
  }
}

TEST(AccelBuild, CornersAreTheTrianglesInObjectSpace) {
  SceneBuilder b(0, 2);
  // Triangle 0 is left at the origin, so reading from the wrong start would give visibly different
  // corners.
  b.scene.triangles[1].v0 = glm::vec4(1.0f, 2.0f, 3.0f, 0.0f);
  b.scene.triangles[1].e1 = glm::vec4(1.0f, 0.0f, 0.0f, 0.0f);
  b.scene.triangles[1].e2 = glm::vec4(0.0f, 0.0f, -2.0f, 0.0f);
  RecordingDevice device;
  Buffer vertices, scratch;
  std::vector<Accel> out;
  // The pair {1, 1} is a first triangle and a count, so the batch must skip triangle 0. The two
  // buffers and the vector are filled in for the caller.
  BuildBlasBatch(device, RecordingDevice::kFrame, b.scene, {{1, 1}}, vertices, scratch,
                 VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_BUILD_BIT_KHR, false, out);
  const std::vector<uint8_t>& bytes = device.written[vertices.buffer];
  ASSERT_EQ(bytes.size(), 36u);
  float c[9];
  std::memcpy(c, bytes.data(), 36);
  // Edges are relative to the first corner: (1, 2, 3), then plus e1 = (2, 2, 3), then plus e2 =
  // (1, 2, 1). They are packed as three floats, without the fourth component of the vec4.
  EXPECT_EQ(std::vector<float>(c, c + 9), (std::vector<float>{1, 2, 3, 2, 2, 3, 1, 2, 1}));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_GE(scratch.size, 256u);
}

}  // namespace
}  // namespace qs::vk::test
