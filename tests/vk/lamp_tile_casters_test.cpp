// A lamp tile's casters, ordinary and clustered, and the signature its cache compares: a clustered
// caster that moves, comes or goes redraws the tile; one that stays still keeps it.
#include <gtest/gtest.h>

#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "vk/LampTileCasters.h"

namespace qs::vk::test {
namespace {

// A spot lamp at the origin looking down -Z.
TileView Tile() {
  // The view is square and 90 degrees wide, so at distance d it reaches d metres to each side: a
  // caster at (1, 0, -6) is well inside, and anything with positive z is behind the lamp.
  TileView v;
  v.viewProj = glm::perspective(glm::radians(90.0f), 1.0f, 0.05f, 20.0f) *
               glm::lookAt(glm::vec3(0.0f), glm::vec3(0, 0, -1), glm::vec3(0, 1, 0));
  // Key divided by 8 gives the lamp, as the renderer's tile test relies on, so this is a tile of
  // lamp 7 with remainder 0.
  v.key = 7 * 8;
  return v;
}

DrawRecord Opaque(uint32_t entity, int32_t staticId, glm::vec3 at) {
  DrawRecord d;
  d.entity = entity;
  d.staticId = staticId;
  d.centre = at;
  d.radius = 0.5f;
  return d;
}

VgDraw Clustered(uint32_t entity, int32_t staticId, glm::vec3 at, bool casts = true) {
  VgDraw d;
  d.entity = entity;
  d.staticId = staticId;
  d.centre = at;
  d.radius = 0.5f;
  d.castsShadows = casts;
  return d;
}

// The tile's slot as drawing it with these casters leaves it.
LampTileAtlas::Slot DrawnWith(const TileView& view, const TileCasters& casters) {
  // Key, matrix and clip come straight from the view, so a later TileIsCached with that same view
  // can only turn on the casters' signature or the cache switch.
  LampTileAtlas::Slot slot;
  slot.key = view.key;
  slot.viewProj = view.viewProj;
  slot.clip = view.clip;
  slot.signature = casters.signature.value;
  slot.dynamic = casters.signature.dynamic;
  slot.valid = true;
  return slot;
}

TEST(LampTileCasters, TheTileTakesTheClusteredCastersInItsViewThroughTheirLampEntries) {
  TileView view = Tile();
  const std::vector<DrawRecord> opaque = {Opaque(1, 3, {0, 0, -4}), Opaque(2, 4, {0, 0, 4})};
  const std::vector<VgDraw> clustered = {Clustered(10, 5, {0, 0, -6}), Clustered(11, 6, {0, 0, 6}),
                                         Clustered(12, 7, {1, 0, -6}, false), Clustered(13, 8, {-1, 0, -6})};
  // Runs parallel to clustered: -1 marks the draw that casts nothing, and the numbers after it
  // close up. The caster at index 3 therefore has entry 2, which is why 2 and not 3 is expected
  // below.
  const std::vector<int32_t> lampEntry = {0, 1, -1, 2};
  TileCasters found = GatherTileCasters(view, opaque, clustered, lampEntry);
  // The opaque result holds indices into the input, not entity numbers: 0 is entity 1, while
  // entity 2 sits at z = 4, behind the lamp.
  EXPECT_EQ(found.opaque, (std::vector<uint32_t>{0}));
  EXPECT_EQ(found.clustered, (std::vector<uint32_t>{0, 2})) << "behind the lamp and non-casters are left out";
  EXPECT_FALSE(found.signature.dynamic);

  // an area lamp's clip plane: what lies wholly behind the lamp's plane casts nothing
  view.clip = glm::vec4(0.0f, 0.0f, -1.0f, -5.0f);  // keeps z < -5
  // The plane gives -z - 5. At z = -4 that is -1, further behind than the radius of 0.5, so the
  // opaque caster drops out; at z = -6 it is +1 and both clustered ones stay.
  found = GatherTileCasters(view, opaque, clustered, lampEntry);
  EXPECT_TRUE(found.opaque.empty());
  EXPECT_EQ(found.clustered, (std::vector<uint32_t>{0, 2}));
}

TEST(LampTileCasters, AClusteredCasterThatMovesComesOrGoesRedrawsTheTileAndAStillOneKeepsIt) {
  const TileView view = Tile();
  const std::vector<DrawRecord> opaque = {Opaque(1, 3, {0, 0, -4})};
  const std::vector<VgDraw> before = {Clustered(10, 5, {0, 0, -6}), Clustered(11, 6, {1, 0, -6})};
  const std::vector<int32_t> twoEntries = {0, 1};
  const TileCasters first = GatherTileCasters(view, opaque, before, twoEntries);
  // Both casters must be in the tile at the start, or the rows that move or remove one would prove
  // nothing.
  ASSERT_EQ(first.clustered.size(), 2u);
  const LampTileAtlas::Slot slot = DrawnWith(view, first);

  // Each row is compared with the slot drawn from before. The row that leaves the view keeps
  // static id 5, so only its absence from the gathered casters can force the redraw.
  struct Case {
    const char* label;
    std::vector<VgDraw> now;
    bool cached;
  } cases[] = {
      {"still", before, true},
      {"moving (no static id while it moves)", {Clustered(10, 0, {0, 0.3f, -6}), before[1]}, false},
      {"still again where it went (a new static id)", {Clustered(10, 9, {0, 0.3f, -6}), before[1]}, false},
      {"moved out of the tile's view", {Clustered(10, 5, {0, 0, 6}), before[1]}, false},
      {"one added", {before[0], before[1], Clustered(12, 8, {-1, 0, -6})}, false},
      {"one removed", {before[0]}, false},
      {"a non-caster added", {before[0], before[1], Clustered(12, 8, {-1, 0, -6}, false)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<int32_t> entries;
    // Every draw gets an entry here, even the non-caster of the last row, so it is castsShadows
    // and not a -1 entry that must keep it out of the signature.
    for (size_t i = 0; i < c.now.size(); ++i) entries.push_back(int32_t(i));
    const TileCasters now = GatherTileCasters(view, opaque, c.now, entries);
    EXPECT_EQ(TileIsCached(slot, view, now.signature, true), c.cached);
    EXPECT_FALSE(TileIsCached(slot, view, now.signature, false)) << "the cache switched off always redraws";
  }
}

}  // namespace
}  // namespace qs::vk::test
