// Sprites from node keys: the image read once per import, the sheet, the axes and the flags.
#include <glm/vec3.hpp>

#include "scene/Texture.h"
#include "scene/effect_keys_fixture.h"

namespace qs::test {
namespace {

using SpriteKeysTest = EffectKeysTest;

// Imports sprites from JSON extras and compares the Sprite component that results, field by field.
// MakeNode supplies an entity with its extras, which go either straight to ImportSprite, where
// even empty extras make a sprite, or through ImportSpriteKeys, where only a node with qs_sprite
// set gets one. The SpriteImages object passed along is the state that sprites of one import
// share: it remembers textures already read and images that failed. Tests therefore keep one
// object to see sharing, or start a new one to stand for the next import.
TEST_F(SpriteKeysTest, SpriteKeysInTheirFields) {
  struct Case {
    const char* what;
    const char* extras;
    // A zero side is raised to 1e-4 while the other side is kept: [0, 2] gives (1e-4, 2).
    glm::vec2 size;
    // Blender's (x, y, z) becomes (x, z, -y), so [0, 1, 2] is stored as (0, 2, -1).
    glm::vec3 center;
    // Each side is cut to a whole number and held between 1 and the int32 maximum: 4.9 gives 4, 0
    // and -3 give 1, 1e12 gives 2147483647.
    glm::ivec2 grid;
    // Stored from 0 while qs_sprite_first counts from 1, so 5 gives 4. Values below 1 give 0; the
    // lowest int32 is in the table because subtracting 1 from it would overflow.
    int32_t first;
    int32_t count;
    // Needs four numbers. With three, the whole default white is kept rather than filling in an
    // alpha.
    glm::vec4 color;
  };
  const glm::vec4 white(1.0f);
  const Case cases[] = {
      {"defaults", "{}", {1, 1}, {0, 0, 0}, {1, 1}, 0, 1, white},
      {"first frame 0", R"({"qs_sprite_first": 0})", {1, 1}, {0, 0, 0}, {1, 1}, 0, 1, white},
      {"first frame 5", R"({"qs_sprite_first": 5, "qs_sprite_count": 8})", {1, 1}, {0, 0, 0}, {1, 1}, 4, 8, white},
      {"lowest first frame", R"({"qs_sprite_first": -2147483648, "qs_sprite_count": -3})", {1, 1}, {0, 0, 0}, {1, 1},
       0, 1, white},
      {"a grid of fractions", R"({"qs_sprite_grid": [4.9, 0]})", {1, 1}, {0, 0, 0}, {4, 1}, 0, 1, white},
      {"a negative grid", R"({"qs_sprite_grid": [-3, 1e12]})", {1, 1}, {0, 0, 0}, {1, 2147483647}, 0, 1, white},
      {"a flat size", R"({"qs_sprite_size": [0, 2]})", {1e-4f, 2}, {0, 0, 0}, {1, 1}, 0, 1, white},
      {"a Blender centre", R"({"qs_sprite_center": [0, 1, 2]})", {1, 1}, {0, 2, -1}, {1, 1}, 0, 1, white},
      {"a colour of three numbers", R"({"qs_sprite_color": [1, 0, 0]})", {1, 1}, {0, 0, 0}, {1, 1}, 0, 1, white},
      {"a colour", R"({"qs_sprite_color": [1, 0, 0, 0.5]})", {1, 1}, {0, 0, 0}, {1, 1}, 0, 1, {1, 0, 0, 0.5f}},
  };
  SpriteImages images;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto node = MakeNode(c.extras, false);
    ImportSprite(scene, node->ctx.entity, node->extras, Importer(), images);
    const Sprite& s = *Get<Sprite>(node->ctx.entity);
    EXPECT_EQ(s.size, c.size);
    EXPECT_EQ(s.center, c.center);
    EXPECT_EQ(s.grid, c.grid);
    EXPECT_EQ(s.first_frame, c.first);
    // Playback starts on the first frame, so the converted and clamped value has to reach both
    // fields.
    EXPECT_EQ(s.current_frame, c.first);
    EXPECT_EQ(s.frame_count, c.count);
    EXPECT_EQ(s.color, c.color);
    EXPECT_EQ(s.texture, nullptr);
    EXPECT_EQ(s.image_size, glm::ivec2(1, 1));
  }
  EXPECT_TRUE(log.Lines().empty()) << "no image named, nothing reported";
}

// The cross product of u and v gives the facing direction. For "x", (0, 0, -1) x (0, 1, 0) is (1,
// 0, 0); for "z" it is engine +Y, which is Blender's up. "y" gives engine +Z. A capital letter or
// a number falls back to the "y" pair.
TEST_F(SpriteKeysTest, ThePictureFacesTheNamedBlenderAxis) {
  struct Case {
    // Raw JSON, quotes included, so that the table can also hold a bare number.
    const char* axis;
    glm::vec3 u, v;
  };
  const Case cases[] = {
      {R"("x")", {0, 0, -1}, {0, 1, 0}}, {R"("z")", {1, 0, 0}, {0, 0, -1}}, {R"("y")", {1, 0, 0}, {0, 1, 0}},
      {R"("X")", {1, 0, 0}, {0, 1, 0}},  {"2", {1, 0, 0}, {0, 1, 0}},
  };
  SpriteImages images;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.axis);
    auto node = MakeNode(std::string(R"({"qs_sprite_axis": )") + c.axis + "}", false);
    ImportSprite(scene, node->ctx.entity, node->extras, Importer(), images);
    EXPECT_EQ(Get<Sprite>(node->ctx.entity)->axis_u, c.u);
    EXPECT_EQ(Get<Sprite>(node->ctx.entity)->axis_v, c.v);
  }
}

// Flags accept numbers as well as booleans: a play of 0 reads as false and a lit of 1 as true.
TEST_F(SpriteKeysTest, PlaybackAndDrawingFlags) {
  auto node = MakeNode(R"({"qs_sprite": true, "qs_sprite_brightness": 2, "qs_sprite_fps": 12, "qs_sprite_loop": false,
      "qs_sprite_play": 0, "qs_sprite_layer": 3, "qs_sprite_order": -2, "qs_sprite_pixelated": true, "qs_sprite_lit": 1,
      "qs_sprite_cutout": true, "qs_sprite_shadows": true, "qs_sprite_flip_x": true, "qs_sprite_flip_y": true,
      "qs_visible": false})",
                       false);
  SpriteImages images;
  ImportSpriteKeys(scene, node->ctx, Importer(), images);
  const Sprite& s = *Get<Sprite>(node->ctx.entity);
  EXPECT_FLOAT_EQ(s.brightness, 2);
  EXPECT_FLOAT_EQ(s.fps, 12);
  EXPECT_FALSE(s.loop);
  EXPECT_FALSE(s.play);
  EXPECT_EQ(s.layer, 3);
  EXPECT_EQ(s.order, -2);
  EXPECT_TRUE(s.pixelated);
  EXPECT_TRUE(s.lit);
  EXPECT_TRUE(s.cutout);
  EXPECT_TRUE(s.shadows);
  EXPECT_TRUE(s.flip_x);
  EXPECT_TRUE(s.flip_y);
  EXPECT_FALSE(s.visible);
  EXPECT_FLOAT_EQ(s.time, 0.0f);

  auto plain = MakeNode(R"({"qs_sprite_fps": 12})", false);
  ImportSpriteKeys(scene, plain->ctx, Importer(), images);
  EXPECT_EQ(Get<Sprite>(plain->ctx.entity), nullptr) << "only qs_sprite makes a sprite";
}

TEST_F(SpriteKeysTest, EachImageIsReadOnceAndAFailureWarnedOnce) {
  WriteBinary(dir / "art" / "coin.png", SolidPng(6, 3, 250, 200, 0));
  WriteText(dir / "blank.png", "");
  WriteText(dir / "noise.png", "no picture here");
  SpriteImages images;
  // Returns a copy, so earlier results can still be compared after more sprites have been added to
  // the scene.
  auto sprite = [&](const std::string& image) {
    auto node = MakeNode(R"({"qs_sprite": true, "qs_sprite_image": ")" + image + "\"}", false);
    ImportSprite(scene, node->ctx.entity, node->extras, Importer(), images);
    return *Get<Sprite>(node->ctx.entity);
  };

  const Sprite a = sprite("art/coin.png");
  ASSERT_NE(a.texture, nullptr);
  EXPECT_EQ(a.image_size, glm::ivec2(6, 3));
  EXPECT_TRUE(a.texture->srgb);
  // With the file gone, the next sprite can get its texture only from what images remembers.
  std::filesystem::remove(dir / "art" / "coin.png");
  const Sprite b = sprite("art/coin.png");
  EXPECT_EQ(b.texture, a.texture) << "the second sprite shares the first one's texture, not the file";

  for (const char* name : {"gone.png", "blank.png"}) {
    SCOPED_TRACE(name);
    log.Clear();
    const std::string path = (dir / name).string();
    for (int i = 0; i < 3; ++i) {
      const Sprite s = sprite(name);
      EXPECT_EQ(s.texture, nullptr);
      EXPECT_EQ(s.image_size, glm::ivec2(1, 1));
    }
    // An empty file gives this single line, without the decoder warning that noise.png causes
    // below.
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Has("warn ", "Sprite image missing or unreadable: " + path));
  }

  log.Clear();
  sprite("noise.png");
  sprite("noise.png");
  const std::vector<LogCapture::Line> lines = log.Lines();
  // Two sprites give two lines in total, so the second one neither decodes again nor reports
  // again.
  ASSERT_EQ(lines.size(), 2u) << "the decoder's warning, then the sprite's";
  EXPECT_EQ(lines[0].text.rfind("Could not decode image: ", 0), 0u) << lines[0].text;
  EXPECT_EQ(lines[1].text, "Sprite image missing or unreadable: " + (dir / "noise.png").string());

  log.Clear();
  SpriteImages nextImport;
  auto node = MakeNode(R"({"qs_sprite_image": "gone.png"})", false);
  ImportSprite(scene, node->ctx.entity, node->extras, Importer(), nextImport);
  EXPECT_EQ(log.Count("Sprite image missing or unreadable: " + (dir / "gone.png").string()), 1)
      << "a new import reports it again";
}

}  // namespace
}  // namespace qs::test
