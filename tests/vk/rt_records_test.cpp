// The ray-traced passes' rules: lamp slots in params.z, the lamp image's width limit, the mesh
// part's whole or tail upload, and the sun disc's smallest size.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vk/RtRecords.h"

namespace qs::vk::test {
namespace {

TEST(RtLampSlots, ParamsZCarriesTileAndSlot) {
  struct Case {
    float z;
    int slot, tile;
  };
  const Case cases[] = {
      {-1.0f, -1, -1},                     // neither
      {7.0f, -1, 7},                       // a tile only
      {1022.0f, -1, 1022},                 // below 1023: no slot
      {1023.0f, 0, -1},                    // slot 0 without a tile
      {1024.0f + 5.0f, 0, 5},              // slot 0 with tile 5
      {1023.4f, 0, -1},                    // rounded to the nearest
      {16.0f * 1024.0f + 40.0f, 15, 40},   // the last traced slot
      {17.0f * 1024.0f - 1.0f, 16, -1},    // slot 16: carried, but no pass traces it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RtLampSlotOf(c.z), c.slot) << c.z;
    EXPECT_EQ(RtLampTileOf(c.z), c.tile) << c.z;
  }
}

TEST(RtLampSlots, SixteenAtMostInCandidateOrderKeepingTiles) {
  std::vector<GpuLight> lights(20);
  for (size_t i = 0; i < lights.size(); ++i) lights[i].params.z = i % 2 == 0 ? float(i) : -1.0f;
  std::vector<int> candidates;
  for (int i = 19; i >= 1; --i) candidates.push_back(i);  // light 0 isn't a candidate
  bool warned = false;
  EXPECT_EQ(AssignRtLampSlots(lights, candidates, 1920, warned), 16);
  EXPECT_FALSE(warned);
  EXPECT_EQ(RtLampSlotOf(lights[0].params.z), -1);
  EXPECT_EQ(RtLampSlotOf(lights[19].params.z), 0);
  EXPECT_EQ(RtLampTileOf(lights[19].params.z), -1);
  EXPECT_EQ(RtLampSlotOf(lights[18].params.z), 1);
  EXPECT_EQ(RtLampTileOf(lights[18].params.z), 18);
  EXPECT_EQ(RtLampSlotOf(lights[4].params.z), 15);
  for (int i : {1, 2, 3}) EXPECT_EQ(RtLampSlotOf(lights[size_t(i)].params.z), -1) << i;
}

TEST(RtLampSlots, NoneAboveTheWidthTheLampImageAllows) {
  std::vector<GpuLight> lights(2);
  for (GpuLight& l : lights) l.params.z = 3.0f;
  bool warned = false;
  EXPECT_EQ(AssignRtLampSlots(lights, {0, 1}, 4097, warned), 0);
  EXPECT_TRUE(warned);
  EXPECT_FLOAT_EQ(lights[0].params.z, 3.0f);  // the raster shadow tile stays
  EXPECT_EQ(AssignRtLampSlots(lights, {0, 1}, 5000, warned), 0);
  EXPECT_EQ(AssignRtLampSlots(lights, {0, 1}, 4096, warned), 2);  // 4 x 4096 is the largest image
  EXPECT_EQ(RtLampTileOf(lights[1].params.z), 3);
  EXPECT_EQ(AssignRtLampSlots(lights, {}, 1000, warned), 0);
}

TEST(RtMeshUpload, TailCopiesUntilItOutgrowsTwiceItsRoom) {
  MeshPartState state;
  MeshPartCounts counts{1, 30, 20, 10, 8};  // 20 dynamic nodes, 12 dynamic triangles
  EXPECT_EQ(PlanMeshUpload(state, counts), MeshUpload::Full);
  EXPECT_EQ(state.generation, 1);
  EXPECT_EQ(state.nodeCapacity, 50u);      // 10 static + 2 x 20
  EXPECT_EQ(state.triangleCapacity, 32u);  // 8 static + 2 x 12
  EXPECT_EQ(PlanMeshUpload(state, counts), MeshUpload::Tail);
  counts.triangles = 32;  // the tail grew to fill its room
  counts.nodes = 50;
  EXPECT_EQ(PlanMeshUpload(state, counts), MeshUpload::Tail);
  counts.triangles = 33;
  EXPECT_EQ(PlanMeshUpload(state, counts), MeshUpload::Full);
  EXPECT_EQ(state.triangleCapacity, 2u * 33u - 8u);
  counts.generation = 2;  // the static part changed
  EXPECT_EQ(PlanMeshUpload(state, counts), MeshUpload::Full);
  // static only: nothing moves once uploaded
  MeshPartState still;
  const MeshPartCounts fixed{5, 9, 4, 9, 4};
  EXPECT_EQ(PlanMeshUpload(still, fixed), MeshUpload::Full);
  EXPECT_EQ(PlanMeshUpload(still, fixed), MeshUpload::None);
  // the empty scene still gets one-record buffers
  MeshPartState empty;
  EXPECT_EQ(PlanMeshUpload(empty, MeshPartCounts{0, 0, 0, 0, 0}), MeshUpload::Full);
  EXPECT_EQ(empty.nodeCapacity, 1u);
  EXPECT_EQ(empty.triangleCapacity, 1u);
}

TEST(RtSun, DiscRadiusHasAFloor) {
  EXPECT_FLOAT_EQ(SunCosAngle(0.0f), std::cos(0.0047f));
  EXPECT_FLOAT_EQ(SunCosAngle(0.0093f), std::cos(0.0047f));
  EXPECT_FLOAT_EQ(SunCosAngle(0.1f), std::cos(0.05f));
}

}  // namespace
}  // namespace qs::vk::test
