// The lamp atlas's tile allocation and cache, lamp ranges, and the sun's cascades as pure rules.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <glm/geometric.hpp>

#include "app/core/Camera.h"
#include "scene/SceneComponents.h"
#include "vk/LampShadows.h"

namespace qs::vk::test {
namespace {

// Tests the CPU-side rules for lamp and sun shadows, with no device involved. Requests built here
// go through the tile allocator, which writes a first tile back into each one; a point lamp needs
// six tiles in a row and a spot one, out of 64. Later tests cover when a tile's drawing may be
// reused, the views a lamp renders, lamp ranges, the sun's cascades and the block pushed for light
// culling. An atlas remembers its allocations between calls, so the order of calls within a test
// is part of what it checks.
ShadowRequest Request(uint32_t entity, bool spot, float distance) {
  ShadowRequest r;
  r.entity = entity;
  r.spot = spot;
  r.distance = distance;
  r.light = int(entity);
  return r;
}

int TileOf(const std::vector<ShadowRequest>& requests, uint32_t entity) {
  for (const ShadowRequest& r : requests)
    if (r.entity == entity) return r.firstTile;
  // A value apart from -1, which marks a request that got no tiles, so a missing entity can't pass
  // for a refused one.
  return -2;
}

TEST(LampTiles, RequestsTakeRunsNearestFirstAndSkipWhatDoesNotFit) {
  struct Case {
    const char* label;
    std::vector<ShadowRequest> requests;
    std::vector<std::pair<uint32_t, int>> want;  // entity, first tile (-1 none)
  };
  std::vector<ShadowRequest> eleven;
  for (uint32_t i = 0; i < 11; ++i) eleven.push_back(Request(100 + i, false, float(i)));
  eleven.push_back(Request(200, true, 50.0f));  // a spot after the eleven point lamps
  std::vector<std::pair<uint32_t, int>> elevenWant;
  // Ten point lamps fill tiles 0 to 59. The eleventh needs six and only four are left, so it gets
  // -1, yet the farther spot still fits at 60: one refusal doesn't end the allocation.
  for (uint32_t i = 0; i < 10; ++i) elevenWant.push_back({100 + i, int(i) * 6});
  elevenWant.push_back({110, -1});
  elevenWant.push_back({200, 60});
  const Case cases[] = {
      {"four spots then a point lamp",
       {Request(1, true, 1), Request(2, true, 2), Request(3, true, 3), Request(4, true, 4), Request(5, false, 5)},
       {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}}},
      {"the point lamp nearer than the spots", {Request(5, false, 0), Request(1, true, 1)}, {{5, 0}, {1, 6}}},
      {"eleven point lamps and a spot", eleven, elevenWant},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LampTileAtlas atlas;
    // The allocator writes into the requests, so each case works on a copy, and on a new atlas
    // that remembers no earlier lamps.
    std::vector<ShadowRequest> requests = c.requests;
    AssignLampTiles(atlas, requests);
    for (const auto& [entity, tile] : c.want) EXPECT_EQ(TileOf(requests, entity), tile) << entity;
  }
}

TEST(LampTiles, LampsKeepTheirTilesAndNewOnesTakeFreeOrOldTiles) {
  LampTileAtlas atlas;
  std::vector<ShadowRequest> first = {Request(1, false, 1), Request(2, true, 2)};
  // The point lamp takes tiles 0 to 5 and the spot the next one, 6.
  AssignLampTiles(atlas, first);
  EXPECT_EQ(TileOf(first, 1), 0);
  EXPECT_EQ(TileOf(first, 2), 6);

  // lamp 1 leaves the view; a new spot takes a free tile, not lamp 1's cached ones
  std::vector<ShadowRequest> second = {Request(2, true, 2), Request(3, true, 3)};
  AssignLampTiles(atlas, second);
  EXPECT_EQ(TileOf(second, 2), 6) << "found again";
  EXPECT_EQ(TileOf(second, 3), 7);

  // lamp 1 comes back and finds its run
  std::vector<ShadowRequest> third = {Request(1, false, 1), Request(2, true, 2)};
  AssignLampTiles(atlas, third);
  EXPECT_EQ(TileOf(third, 1), 0);

  // with no free run left, an older allocation's tiles are taken and it is forgotten
  LampTileAtlas full;
  std::vector<ShadowRequest> many;
  // Sixty-four spots fill the atlas exactly, with entity 10 + i on tile i.
  for (uint32_t i = 0; i < 64; ++i) many.push_back(Request(10 + i, true, float(i)));
  AssignLampTiles(full, many);
  std::vector<ShadowRequest> other = {Request(500, false, 0)};
  AssignLampTiles(full, other);
  // The new point lamp takes tiles 0 to 5, which belonged to entities 10 to 15. Entity 16, on tile
  // 6, is just outside that run.
  EXPECT_EQ(TileOf(other, 500), 0);
  EXPECT_EQ(full.Find(10, 1), -1) << "the overlapped allocation is gone";
  EXPECT_EQ(full.Find(16, 1), 6) << "one beside the run stays";
  // A tile that changes owner must lose its validity, or the old lamp's depth could be reused for
  // the new one.
  EXPECT_FALSE(full.Slots()[0].valid);
}

TEST(LampTiles, AnAtlasWithoutARunStartsAgainFromEmpty) {
  LampTileAtlas atlas;
  std::vector<ShadowRequest> all;
  for (uint32_t t = 0; t < 64; ++t) all.push_back(Request(1000 + t, true, float(t)));
  AssignLampTiles(atlas, all);
  ASSERT_EQ(TileOf(all, 1005), 5);
  // spots every six tiles keep theirs this frame, so no six tiles in a row are free of them
  std::vector<ShadowRequest> requests;
  // The kept spots sit on tiles 5, 11, 17 and so on to 59, ten in all. The gaps between them are
  // five tiles long and the last one four, so a point lamp's six fit nowhere.
  for (uint32_t t = 5; t < 64; t += 6) requests.push_back(Request(1000 + t, true, float(t)));
  requests.push_back(Request(1, false, 100.0f));
  AssignLampTiles(atlas, requests);
  // After the restart the spots are packed in request order: entity 1005 moves from tile 5 to 0
  // and 1011 from 11 to 1.
  for (uint32_t t = 5, k = 0; t < 64; t += 6, ++k) EXPECT_EQ(TileOf(requests, 1000 + t), int(k)) << t;
  EXPECT_EQ(TileOf(requests, 1), 10) << "after the ten spots, from an empty atlas";
  // The restart moves lamps to other tiles, so no earlier drawing may count as cached, even for
  // lamps that were there before.
  for (int t = 0; t < 64; ++t) EXPECT_FALSE(atlas.Slots()[size_t(t)].valid) << t;
}

TEST(LampTiles, TheCacheRedrawsOnlyTilesWhoseCastersOrViewsChanged) {
  TileView view;
  view.key = 8;
  view.viewProj = glm::mat4(2.0f);
  CasterSignature still;
  AddCaster(still, 7, 3);
  AddCaster(still, 9, 4);
  // The slot is filled from the view and the still casters, so it matches in full and each later
  // case breaks one thing.
  LampTileAtlas::Slot slot;
  slot.valid = true;
  slot.key = 8;
  slot.viewProj = view.viewProj;
  slot.clip = view.clip;
  slot.signature = still.value;
  CasterSignature moved;  // caster 9 got a new static id when it moved and stood still again
  AddCaster(moved, 7, 3);
  AddCaster(moved, 9, 5);
  CasterSignature dynamic = still;
  // A static id of 0 marks a caster as moving. That sets the signature's dynamic flag, which keeps
  // the tile from being cached.
  AddCaster(dynamic, 11, 0);
  TileView turned = view;
  turned.viewProj[0][0] = 3.0f;
  LampTileAtlas::Slot invalid = slot;
  invalid.valid = false;
  struct Case {
    const char* label;
    LampTileAtlas::Slot slot;
    TileView view;
    CasterSignature casters;
    bool cacheOn;
    bool cached;
  } cases[] = {
      {"nothing changed", slot, view, still, true, true},
      {"the cache is off", slot, view, still, false, false},
      {"a caster changed", slot, view, moved, true, false},
      {"a moving caster", slot, view, dynamic, true, false},
      {"the lamp turned", slot, turned, still, true, false},
      {"the tile was reallocated", invalid, view, still, true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(TileIsCached(c.slot, c.view, c.casters, c.cacheOn), c.cached) << c.label;
  EXPECT_NE(moved.value, still.value);
  EXPECT_FALSE(still.dynamic);
  EXPECT_TRUE(dynamic.dynamic);
}

TEST(LampTiles, FacesLookAlongTheAxesAndAreaLightsClipBehindTheirPlane) {
  ShadowRequest point = Request(3, false, 0);
  const glm::vec3 at(1.0f, 2.0f, 3.0f);
  std::vector<TileView> faces = LampTileViews(point, at, glm::vec3(0, 0, -1), 10.0f);
  ASSERT_EQ(faces.size(), 6u);
  const glm::vec3 axes[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (int f = 0; f < 6; ++f) {
    // A point 5 units along a face's axis, half the range of 10, has to land in the middle of that
    // face and between its depth planes.
    glm::vec4 q = faces[size_t(f)].viewProj * glm::vec4(at + axes[f] * 5.0f, 1.0f);
    EXPECT_NEAR(q.x / q.w, 0.0f, 1e-4f) << f;
    EXPECT_NEAR(q.y / q.w, 0.0f, 1e-4f) << f;
    EXPECT_LT(std::abs(q.z / q.w), 1.0f) << f;
    // Keys leave room for eight views per entity: entity 3 uses 24 to 29, clear of entity 4, which
    // starts at 32.
    EXPECT_EQ(faces[size_t(f)].key, 3u * 8 + uint64_t(f));
    // This plane gives 1 for every point, so it clips nothing.
    EXPECT_EQ(faces[size_t(f)].clip, glm::vec4(0, 0, 0, 1));
  }
  ShadowRequest area = point;
  area.area = true;
  std::vector<TileView> areaFaces = LampTileViews(area, at, glm::vec3(0, -1, 0), 10.0f);
  // For a lamp at y = 2 facing down the plane gives 2.02 - y, which reaches zero 0.02 behind the
  // lamp. Points below it stay positive.
  EXPECT_EQ(areaFaces[0].clip, glm::vec4(0, -1, 0, 0.02f + 2.0f));
  ShadowRequest spot = Request(4, true, 0);
  spot.outer = 0.5f;
  std::vector<TileView> one = LampTileViews(spot, at, glm::vec3(0, -1, 0), 10.0f);
  ASSERT_EQ(one.size(), 1u);
  // Straight down is the direction where a vertical up vector would be parallel to the view and
  // leave the matrix undefined.
  glm::vec4 below = one[0].viewProj * glm::vec4(at + glm::vec3(0, -4, 0), 1.0f);
  EXPECT_NEAR(below.x / below.w, 0.0f, 1e-4f) << "a spot straight down (up (1, 0, 0)) looks along its axis";
}

TEST(LampTiles, RangesComeFromTheLightWhenNotGiven) {
  EXPECT_FLOAT_EQ(LampRange(glm::vec3(1.0f), 7.0f), 7.0f);
  // Without a given range it is the square root of the brightest channel over 0.003, then clamped:
  // 0.0003 gives about 0.32 and is raised to 1, while 1000 gives about 577 and is cut to 150.
  EXPECT_FLOAT_EQ(LampRange(glm::vec3(0.0003f), 0.0f), 1.0f) << "at least 1";
  EXPECT_FLOAT_EQ(LampRange(glm::vec3(0.0f, 0.3f, 0.1f), 0.0f), 10.0f) << "sqrt(0.3 / 0.003)";
  EXPECT_FLOAT_EQ(LampRange(glm::vec3(1000.0f), 0.0f), 150.0f) << "at most 150";
  Light spot;
  spot.kind = 2;
  spot.color = glm::vec3(1.0f, 0.5f, 0.0f);
  // The factor cancels the division by 4 pi, so the red channel comes out as 1 and the derived
  // range as sqrt(1 / 0.003), about 18.26.
  spot.intensity = 4.0f * float(M_PI);
  spot.outer_cone = 0.6f;
  spot.inner_cone = 0.3f;
  GpuLight g = MakeGpuLight(spot, glm::vec3(1, 2, 3), glm::vec3(0, -1, 0), glm::vec3(1, 0, 0));
  EXPECT_NEAR(g.color.r, 1.0f, 1e-6f) << "colour x intensity / 4 pi";
  EXPECT_EQ(g.params.w, 1.0f);
  EXPECT_EQ(g.params.z, -1.0f);
  EXPECT_NEAR(g.params.x, std::cos(0.6f), 1e-6f);
  EXPECT_NEAR(g.posRange.w, std::sqrt(1.0f / 0.003f), 1e-3f);
}

// The far plane of 500 lies well beyond the reaches used below, so it is the reach that bounds the
// cascades.
Camera LookingAlongZ() {
  Camera camera;
  camera.position = {0.0f, 2.0f, 0.0f};
  camera.near_plane = 0.1f;
  camera.far_plane = 500.0f;
  return camera;
}

TEST(SunCascades, SplitsAndCascadesFollowTheCountAndTheReach) {
  const std::array<float, 5> s = CascadeSplits(0.1f, 120.0f, 4);
  EXPECT_FLOAT_EQ(s[0], 0.1f);
  EXPECT_NEAR(s[4], 120.0f, 1e-3f);
  // A split blends one fifth even spacing with four fifths logarithmic. Halfway these are 60.05
  // and about 3.46, which gives roughly 14.78.
  EXPECT_NEAR(s[2], 0.2f * (0.1f + 119.9f * 0.5f) + 0.8f * 0.1f * std::sqrt(1200.0f), 1e-3f);

  const Camera camera = LookingAlongZ();
  const glm::vec3 sun = glm::normalize(glm::vec3(0.3f, -1.0f, 0.2f));
  Cascades two = FitCascades(camera, 4.0f / 3.0f, sun, 120.0f, 2, 2048);
  EXPECT_EQ(two.count, 2);
  // Cascades past the count repeat the last real one, so all four entries always hold usable
  // values.
  EXPECT_EQ(two.matrices[2], two.matrices[1]);
  EXPECT_EQ(two.matrices[3], two.matrices[1]);
  EXPECT_FLOAT_EQ(two.far[2], 120.0f);
  EXPECT_FLOAT_EQ(two.far[3], 120.0f);
  EXPECT_FLOAT_EQ(two.span[3], two.span[1]);
  // Even a sphere of radius 1000 is rejected, so the repeated cascades cost no caster draws.
  EXPECT_FALSE(SphereInPlanes(two.planes[2], 4, glm::vec3(0.0f), 1000.0f)) << "no casters in the repeats";
  EXPECT_TRUE(SphereInPlanes(two.planes[0], 4, camera.position + camera.Forward() * 2.0f, 0.5f));

  Cascades far = FitCascades(camera, 4.0f / 3.0f, sun, 120.0f, 4, 2048);
  Cascades near = FitCascades(camera, 4.0f / 3.0f, sun, 40.0f, 4, 2048);
  for (int c = 0; c < 4; ++c) {
    EXPECT_LT(near.far[c], far.far[c]) << c;
    EXPECT_LE(near.span[c], far.span[c]) << c;
  }
  // spans are whole sixteenths; the view moves in whole texels
  for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(far.span[c] * 8.0f, std::round(far.span[c] * 8.0f)) << c;
}

TEST(SunCascades, ASunStraightDownUsesUpZ) {
  const Camera camera = LookingAlongZ();
  Cascades down = FitCascades(camera, 1.0f, glm::vec3(0.0f, -1.0f, 0.0f), 60.0f, 1, 1024);
  // with up (0, 0, 1) the map's up is world +Z: a point north of the centre is higher on the map
  const glm::mat4& m = down.matrices[0];
  const glm::vec4 a = m * glm::vec4(camera.position + glm::vec3(0, 0, 0), 1.0f);
  // Only the difference between the two projected points is used, which cancels the map's
  // translation and leaves the direction alone.
  const glm::vec4 b = m * glm::vec4(camera.position + glm::vec3(0, 0, 1), 1.0f);
  EXPECT_GT(b.y - a.y, 0.0f);
  EXPECT_NEAR(b.x - a.x, 0.0f, 1e-5f);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_TRUE(std::isfinite(m[c][r]));
}

TEST(LampClusters, ThePushBlockFollowsTheCamera) {
  Camera camera;
  // Half of 90 degrees has a tangent of 1, and the aspect of 2 doubles it across.
  camera.fov = 90.0f;
  LampCullPush perspective = MakeLampCullPush(camera, 2.0f, ClusterDepthRange(0.01f, 1000.0f), 3);
  EXPECT_NEAR(perspective.tanHalf.y, 1.0f, 1e-6f);
  EXPECT_NEAR(perspective.tanHalf.x, 2.0f, 1e-6f);
  EXPECT_EQ(perspective.orthoHalf, glm::vec2(0.0f));
  EXPECT_FLOAT_EQ(perspective.nearZ, 0.05f) << "the grid's near plane is at least 0.05";
  EXPECT_NEAR(perspective.farZ, 400.0f, 0.05f) << "and its far plane at most 400";
  EXPECT_EQ(perspective.count, 3u);
  camera.ortho = true;
  camera.ortho_size = 10.0f;
  // The ortho size is the half width, and the aspect of 2 halves it for the height: 10 and 5. The
  // tangents stay zero, as the half sizes do for a perspective camera.
  LampCullPush ortho = MakeLampCullPush(camera, 2.0f, ClusterDepthRange(1.0f, 1.5f), 0);
  EXPECT_EQ(ortho.tanHalf, glm::vec2(0.0f));
  EXPECT_EQ(ortho.orthoHalf, glm::vec2(10.0f, 5.0f));
  EXPECT_NEAR(ortho.farZ, 2.0f, 1e-4f) << "at least twice the near plane";
}

}  // namespace
}  // namespace qs::vk::test
