// The sprite pass's draw order, its runs and its instance records.
#include "render/SpriteBatch.h"
#include "scene/SceneComponents.h"
#include "scene/Texture.h"

#include <gtest/gtest.h>

#include <memory>

namespace qs {
namespace {

// Checks how sprites are sorted, split into runs and turned into instance records. SortSprites
// settles the draw order, SpriteRunEnd then finds where a stretch of neighbouring records with the
// same picture and flags ends, and MakeSpriteInstance fills the data for one record. The runs
// depend on the sort, which brings cut-outs of one picture together.
TEST(SpriteBatch, LayersThenOrderThenCutoutsByPictureThenFarToNear) {
  auto sheetA = std::make_shared<Texture>(), sheetB = std::make_shared<Texture>();
  Sprite nearHigh, farLow, cutA, cutB, cutA2, orderFirst;
  nearHigh.layer = 1;
  cutA.cutout = cutB.cutout = cutA2.cutout = true;
  cutA.texture = cutA2.texture = sheetA;
  cutB.texture = sheetB;
  orderFirst.order = -1;
  // The last value is the distance. orderFirst is the nearest at 0.5 and nearHigh follows at 1, so
  // sorting by distance alone would fail.
  std::vector<SpriteDrawRecord> records{{&nearHigh, {}, {}, 1.0f},  {&farLow, {}, {}, 50.0f}, {&cutA, {}, {}, 2.0f},
                                        {&cutB, {}, {}, 30.0f},     {&cutA2, {}, {}, 9.0f},  {&orderFirst, {}, {}, 0.5f}};
  SortSprites(records);
  std::vector<const Sprite*> order;
  for (const SpriteDrawRecord& r : records) order.push_back(r.sprite);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order.front(), &orderFirst) << "a lower order draws first within the layer";
  EXPECT_EQ(order.back(), &nearHigh) << "the higher layer draws over the nearer sprites";
  EXPECT_EQ(order[4], &farLow) << "blended after the cut-outs";
  // The three cut-outs come grouped by picture, and far to near within one picture.
  const bool aFirst = std::less<const void*>()(sheetA.get(), sheetB.get());
  const std::vector<const Sprite*> cutouts(order.begin() + 1, order.begin() + 4);
  // Pictures are grouped by address, which can differ from run to run, so either group may lead.
  // cutB at 30 never comes between cutA2 at 9 and cutA at 2.
  if (aFirst)
    EXPECT_EQ(cutouts, (std::vector<const Sprite*>{&cutA2, &cutA, &cutB}));
  else
    EXPECT_EQ(cutouts, (std::vector<const Sprite*>{&cutB, &cutA2, &cutA}));
}

TEST(SpriteBatch, RunsShareOnePictureAndTheSameFlags) {
  auto sheet = std::make_shared<Texture>();
  Sprite a, b, pixel, lit, other;
  for (Sprite* s : {&a, &b, &pixel, &lit}) s->texture = sheet;
  pixel.pixelated = true;
  lit.lit = true;
  std::vector<SpriteDrawRecord> records{{&a}, {&b}, {&pixel}, {&lit}, {&other}, {&other}};
  // The result is one past the run's last record, and so the start of the next run: 0, 2, 3, 4, 6.
  EXPECT_EQ(SpriteRunEnd(records, 0), 2u);
  EXPECT_EQ(SpriteRunEnd(records, 2), 3u) << "pixelated breaks the run";
  EXPECT_EQ(SpriteRunEnd(records, 3), 4u) << "lit breaks the run";
  EXPECT_EQ(SpriteRunEnd(records, 4), 6u) << "no picture is a picture too";
}

TEST(SpriteBatch, InstancesCarryTheFrameColourAndUnlitBrightness) {
  Sprite s;
  s.grid = {2, 2};
  s.current_frame = 1;
  s.image_size = {64, 64};
  s.color = {1, 0.5f, 0.25f, 0.8f};
  s.brightness = 3.0f;
  glm::mat4 model(2.0f), previous(1.0f);
  SpriteInstance i = MakeSpriteInstance({&s, model, previous, 4.0f});
  EXPECT_EQ(i.model, model);
  EXPECT_EQ(i.prev, previous);
  EXPECT_EQ(i.uv, glm::vec4(0.5f, 0.5f, 0.5f, 0.0f)) << "second cell: right half, top row";
  // The clamp starts half a texel inside the cell, at 0.5078, which keeps filtering from picking
  // up the neighbouring frame.
  EXPECT_FLOAT_EQ(i.clamp.x, 0.5f + 0.5f / 64);
  EXPECT_EQ(i.color, s.color);
  EXPECT_FLOAT_EQ(i.params.x, 3.0f);
  // A params.x of 0 marks a lit sprite, so an unlit brightness of 0 is raised to 1e-4.
  s.brightness = 0.0f;
  EXPECT_FLOAT_EQ(MakeSpriteInstance({&s}).params.x, 1e-4f) << "unlit never reads as lit";
  s.lit = true;
  EXPECT_FLOAT_EQ(MakeSpriteInstance({&s}).params.x, 0.0f);
}

}  // namespace
}  // namespace qs
