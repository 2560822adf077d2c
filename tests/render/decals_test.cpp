// The run-time decal pool: its limit, ageing, pruning and orientation rules, the picture cache,
// and the built-in bullet hole's bytes and sharing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <string>
#include <filesystem>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <stb_image_write.h>

#include "render/Decals.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "scene/Scene.h"
#include "scene/Texture.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

namespace qs {
namespace {

// The textures keep their pixels in memory: no OpenGL here.
class DecalsTest : public ::testing::Test {
 protected:
  // A global switch, so it is set before every test and ahead of the first texture a test makes.
  void SetUp() override { glObjectsEnabled = false; }
};
// The three names share one setup and only group the tests, so that each group can be filtered and
// reported separately.
class DecalPoolTest : public DecalsTest {};
class DecalMaterialsTest : public DecalsTest {};
class BulletHoleTest : public DecalsTest {};

// Leaves the material unset, so these decals take the shared bullet hole. A lifetime of 0 means
// the decal doesn't expire.
Entity Spawn(Scene& scene, float lifetime = 0.0f, float fade = 1.0f, Entity parent = NullEntity) {
  DecalSpec spec;
  spec.lifetime = lifetime;
  spec.fade = fade;
  spec.parent = parent;
  return SpawnDecal(scene, spec);
}

TEST_F(DecalPoolTest, TheLimitPushesOutTheOldestFirstAndCountsOnlyLiveDecals) {
  Scene scene;
  SetDecalPoolLimit(scene, 3);
  // The declarators run from left to right, so first really is the oldest of the three.
  const Entity first = Spawn(scene), second = Spawn(scene), third = Spawn(scene);
  const Entity fourth = Spawn(scene);
  EXPECT_EQ(DecalCount(scene), 3);
  EXPECT_FALSE(scene.registry.Valid(first)) << "the oldest went";
  EXPECT_TRUE(scene.registry.Valid(second) && scene.registry.Valid(third) && scene.registry.Valid(fourth));
  // Were the handles equal, a script still holding the first decal would find its handle valid
  // again and change the wrong one.
  EXPECT_NE(fourth, first) << "destroyed before the new one was made, yet the handle is a new one";

  for (int i = 0; i < 2; ++i) Spawn(scene);
  // Lowering the limit removes the surplus at once, without waiting for the next spawn.
  SetDecalPoolLimit(scene, 1);
  EXPECT_EQ(DecalCount(scene), 1);
  EXPECT_EQ(GetDecalPool(scene).decals.front(), GetDecalPool(scene).decals.back());
  const Entity newest = GetDecalPool(scene).decals.front();
  EXPECT_EQ(scene.registry.Get<NameComponent>(newest).name, "Decal");

  SetDecalPoolLimit(scene, 0);
  EXPECT_EQ(DecalPoolLimit(scene), 1) << "a limit below 1 counts as 1";
  SetDecalPoolLimit(scene, -5);
  EXPECT_EQ(DecalPoolLimit(scene), 1);
  // Clearing destroys the entities as well as emptying the list, as the check on the old handle
  // shows.
  ClearDecals(scene);
  EXPECT_EQ(DecalCount(scene), 0);
  EXPECT_FALSE(scene.registry.Valid(newest));
}

TEST_F(DecalPoolTest, DecalsAgeAndGoInTheFrameTheirLifetimeEnds) {
  Scene scene;
  const Entity timed = Spawn(scene, 2.0f, 0.5f);
  const Entity forever = Spawn(scene, 0.0f);
  // Negative times are stored as 0, so this decal doesn't expire, just like the one with no
  // lifetime.
  const Entity negative = Spawn(scene, -3.0f, -1.0f);
  EXPECT_FLOAT_EQ(scene.registry.Get<Decal>(negative).lifetime, 0.0f);
  EXPECT_FLOAT_EQ(scene.registry.Get<Decal>(negative).fade, 0.0f);
  EXPECT_FLOAT_EQ(scene.registry.Get<Decal>(timed).fade, 0.5f);
  EXPECT_TRUE(scene.registry.Get<Decal>(timed).spawned);
  // Three steps of 0.5 s make 1.5 s, and the fourth reaches exactly 2. Halves add up without
  // rounding, so the test can rely on the very frame in which the decal goes.
  for (int i = 0; i < 3; ++i) UpdateDecals(scene, 0.5f);
  EXPECT_TRUE(scene.registry.Valid(timed)) << "age 1.5 of 2";
  EXPECT_FLOAT_EQ(scene.registry.Get<Decal>(timed).age, 1.5f);
  UpdateDecals(scene, 0.5f);
  EXPECT_FALSE(scene.registry.Valid(timed)) << "gone in the frame its age reaches 2 s";
  for (int i = 0; i < 100; ++i) UpdateDecals(scene, 1.0f);
  EXPECT_TRUE(scene.registry.Valid(forever));
  EXPECT_TRUE(scene.registry.Valid(negative));
  EXPECT_EQ(DecalCount(scene), 2);
}

TEST_F(DecalPoolTest, NothingMakesAPoolButAskingAndDeadDecalsArePrunedQuietly) {
  Scene scene;
  UpdateDecals(scene, 1.0f);
  EXPECT_EQ(scene.registry.Ctx().Find<DecalPool>(), nullptr) << "updating before any spawn makes no pool";
  // Asking for the limit makes the pool with its default of 256, which is why the next lookup
  // finds one where the earlier lookup didn't.
  EXPECT_EQ(DecalPoolLimit(scene), 256);
  EXPECT_NE(scene.registry.Ctx().Find<DecalPool>(), nullptr);

  // A decal on a parent, which a script then destroys with its child; another loses its Decal.
  const Entity crate = scene.CreateEntity("Crate", Transform{.position = {3, 0, 0}});
  const Entity onCrate = Spawn(scene, 0.0f, 1.0f, crate);
  const Entity stripped = Spawn(scene);
  Spawn(scene);
  // The child is destroyed before its parent, and neither call tells the pool, so a dead handle
  // stays in its list for now.
  scene.registry.Destroy(onCrate);
  scene.registry.Destroy(crate);
  // This entity stays alive but is no longer a decal, so checking only that a handle is valid
  // would still count it.
  scene.registry.Remove<Decal>(stripped);
  // Of three spawned, one was destroyed and one stripped, which leaves one. The list itself has to
  // shrink too, or dead handles would use up the limit.
  EXPECT_EQ(DecalCount(scene), 1);
  EXPECT_EQ(GetDecalPool(scene).decals.size(), 1u);

  scene.Clear();
  EXPECT_EQ(scene.registry.Ctx().Find<DecalPool>(), nullptr) << "the pool goes with the level";
}

TEST_F(DecalPoolTest, TheBoxFacesTheNormalTurnsAboutItAndStaysPutOnAParent) {
  struct Case {
    glm::vec3 normal;
    float rotation;
    glm::vec3 projection;  // the box's +Y in the world
    glm::vec3 pictureU;    // its +X
  };
  const float nan = std::nanf("");
  // The box takes the shortest turn from +Y to the normal, then the rotation about it. Turning +Y
  // to +X carries +X to -Y, as in the +X wall row, and a quarter turn about +Y carries +X to -Z.
  // The normal of length 5 shows that the input needn't be a unit vector.
  const Case cases[] = {
      {{0, 1, 0}, 0.0f, {0, 1, 0}, {1, 0, 0}},
      {{0, 0, 0}, 0.0f, {0, 1, 0}, {1, 0, 0}},            // too short: up
      {{nan, 1, 0}, 0.0f, {0, 1, 0}, {1, 0, 0}},          // not finite: up
      {{0, -1, 0}, 0.0f, {0, -1, 0}, {1, 0, 0}},          // upside down about X
      {{0, 0, 5}, 0.0f, {0, 0, 1}, {1, 0, 0}},            // a wall facing +Z
      {{1, 0, 0}, 0.0f, {1, 0, 0}, {0, -1, 0}},           // a wall facing +X
      {{0, 1, 0}, 1.5707964f, {0, 1, 0}, {0, 0, -1}},     // a quarter turn about the normal
  };
  for (const Case& c : cases) {
    Scene scene;
    DecalSpec spec;
    spec.position = {1, 2, 3};
    spec.normal = c.normal;
    spec.rotation = c.rotation;
    // Width, height and depth. They go to the box's X, Z and Y axes as half extents: 0.2, 0.1 and
    // 0.05.
    spec.size = {0.4f, 0.2f, 0.1f};
    const Entity e = SpawnDecal(scene, spec);
    const glm::mat4 world = scene.WorldMatrix(e);
    const std::string label = "normal (" + std::to_string(c.normal.x) + ", " + std::to_string(c.normal.y) + ", " +
                              std::to_string(c.normal.z) + ") rotation " + std::to_string(c.rotation);
    // The matrix columns are the box's axes times its half extents, so one comparison checks both
    // direction and size.
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(world[1][a], c.projection[a] * 0.05f, 1e-5f) << label << ": depth / 2 along the normal";
      EXPECT_NEAR(world[0][a], c.pictureU[a] * 0.2f, 1e-5f) << label << ": width / 2 along u";
      EXPECT_NEAR(world[3][a], spec.position[a], 1e-5f) << label;
    }
    EXPECT_NEAR(glm::length(glm::vec3(world[2])), 0.1f, 1e-5f) << label << ": height / 2 along v";
  }

  Scene scene;
  Transform crateAt;
  crateAt.position = {5, 0, 0};
  // The turn and the scale of 2 make a plain copy of the position wrong. The decal is 1 m above
  // the crate's origin, so its local position has to be (0, 0.5, 0) to end up there.
  crateAt.rotation = glm::angleAxis(0.7f, glm::vec3(0, 1, 0));
  crateAt.scale = glm::vec3(2.0f);
  const Entity crate = scene.CreateEntity("Crate", crateAt);
  DecalSpec spec;
  spec.position = {5, 1, 0};
  spec.parent = crate;
  const Entity e = SpawnDecal(scene, spec);
  // The stored world matrices are refreshed only by this call, so it is needed before they are
  // read, here and after the crate moves.
  scene.UpdateWorldTransforms();
  EXPECT_EQ(scene.registry.Get<Parent>(e).parent, crate);
  EXPECT_NEAR(glm::distance(glm::vec3(scene.registry.Get<WorldTransform>(e).world[3]), spec.position), 0.0f, 1e-5f)
      << "kept where it was put";
  // The decal was at x = 5 and keeps its place relative to the crate, so a move of 1 m puts it at
  // 6.
  scene.registry.Get<Transform>(crate).position.x += 1.0f;
  scene.UpdateWorldTransforms();
  EXPECT_NEAR(scene.registry.Get<WorldTransform>(e).world[3].x, 6.0f, 1e-5f) << "and follows the crate";
}

TEST_F(DecalMaterialsTest, PicturesAreCachedPerPairAndAMissingOneIsReportedOnce) {
  test::TempDir dir;
  const uint8_t red[4 * 4] = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
  // Two pixels a side with 4 bytes each, so a row is 8 bytes long. The writer returns 0 on
  // failure.
  ASSERT_NE(stbi_write_png((dir / "scorch.png").c_str(), 2, 2, 4, red, 8), 0);
  Scene scene;
  scene.level_folder = dir.path().string();
  // Made before the first load, so that the warning about the missing normal map is captured.
  test::LogCapture log;

  const std::shared_ptr<Material> a = DecalMaterialFor(scene, "scorch.png", "");
  const std::shared_ptr<Material> b = DecalMaterialFor(scene, "scorch.png", "");
  // The colour picture is the same, but the cache key is the pair, so this is a separate material.
  const std::shared_ptr<Material> c = DecalMaterialFor(scene, "scorch.png", "scorch_n.png");
  EXPECT_EQ(a, b) << "the same pair shares one material";
  EXPECT_NE(a, c) << "another normal map, another material";
  EXPECT_EQ(a->name, "scorch.png");
  ASSERT_NE(a->base_color_texture, nullptr);
  EXPECT_TRUE(a->base_color_texture->srgb);
  EXPECT_EQ(a->base_color_texture->width, 2);
  EXPECT_EQ(a->normal_texture, nullptr);
  EXPECT_FLOAT_EQ(a->roughness, 0.8f);
  EXPECT_EQ(a->alpha_mode, 2);
  // The normal map's file isn't there, so the material is made without it and the colour picture
  // is still used.
  EXPECT_EQ(c->normal_texture, nullptr);
  const std::string missing = (dir / "scorch_n.png").string();
  EXPECT_TRUE(log.Has("warn ", "Decal image not found: " + missing)) << "the folder joined to the relative path";

  // Absolute paths stay as given; a missing picture is still cached, so it is reported once.
  const std::string absent = (dir / "sub" / "gone.png").string();
  const std::shared_ptr<Material> d = DecalMaterialFor(scene, absent, "");
  EXPECT_EQ(d->base_color_texture, nullptr);
  // The cache keeps the material even though its picture failed. Without that, each spawn would
  // try the file and log the warning again.
  EXPECT_EQ(DecalMaterialFor(scene, absent, ""), d);
  EXPECT_EQ(log.Count("Decal image not found: " + absent), 1);

  // An empty file counts as missing.
  test::WriteText(dir / "empty.png", "");
  // Calls the loader directly: a file that exists but has no bytes gives null and the same warning
  // as a missing one.
  EXPECT_EQ(LoadDecalImage((dir / "empty.png").string(), true), nullptr);
  EXPECT_TRUE(log.Has("warn ", "Decal image not found: " + (dir / "empty.png").string()));
}

// A decal picture that is a device, a FIFO, a folder or larger than any image: refused at once
// with the reason beside the missing picture's line, the material made without it (as for a missing
// picture) and the next decal of a real picture drawn as before. A blocking open would hang here.
TEST_F(DecalMaterialsTest, APictureThatIsNoRegularFileIsRefusedAtOnceNamingIt) {
  test::TempDir dir;
  const uint8_t red[4 * 4] = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
  ASSERT_NE(stbi_write_png((dir / "scorch.png").c_str(), 2, 2, 4, red, 8), 0);
  ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0644), 0);
  std::filesystem::create_directories(dir / "folder.png");
  test::WriteText(dir / "huge.png", "");
  // One megabyte over the 512 MB limit, so the size alone has to cause the refusal.
  std::filesystem::resize_file(dir / "huge.png", 513ull * 1024 * 1024);  // sparse: no disk used
  struct Case {
    std::string image, why;
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "it is a device"},
      {"pipe.png", "it is a FIFO"},
      {"folder.png", "it is a folder"},
      {"huge.png", "it is larger than 512 MB"},
  };
  Scene scene;
  scene.level_folder = dir.path().string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    // A new capture for each case, so that its count starts at zero.
    test::LogCapture log;
    // Relative names are joined to the level's folder and /dev/zero stays as it is, which gives
    // the path the message must name.
    const std::string path = ResolveDecalPath(scene, c.image);
    const std::shared_ptr<Material> refused = DecalMaterialFor(scene, c.image, "scorch.png");
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->base_color_texture, nullptr);
    EXPECT_NE(refused->normal_texture, nullptr) << "the other picture of the pair is still read";
    EXPECT_EQ(DecalMaterialFor(scene, c.image, "scorch.png"), refused) << "cached, so reported once";
    // Counted before the swapped pair below, which is a different cache key.
    EXPECT_EQ(log.Count("Decal image not found: " + path + " (" + c.why + ")"), 1);
    // The same two files with their roles swapped: a refused normal map must not cost the material
    // its colour picture.
    const std::shared_ptr<Material> good = DecalMaterialFor(scene, "scorch.png", c.image);
    ASSERT_NE(good->base_color_texture, nullptr);
    EXPECT_EQ(good->base_color_texture->width, 2);
    EXPECT_EQ(good->normal_texture, nullptr);
  }
}

TEST_F(BulletHoleTest, HoleRimAndSootHaveTheirBytesAndTheNormalsTiltOnlyWhereTheHeightChanges) {
  const BulletHoleImages images = MakeBulletHoleImages();
  ASSERT_EQ(images.color.size(), 64u * 64u * 4u);
  ASSERT_EQ(images.normal.size(), 64u * 64u * 4u);
  // i is the row and j the column, with 4 bytes per texel and 64 texels to a row: (32, 40) starts
  // at byte (32 * 64 + 40) * 4 = 8352.
  auto color = [&](int i, int j) { return &images.color[(i * 64 + j) * 4]; };
  auto normal = [&](int i, int j) { return &images.normal[(i * 64 + j) * 4]; };

  // The hole: 0.015 in sRGB bytes, opaque; flat inside, so the normal points straight out.
  for (auto [i, j] : {std::pair{32, 32}, std::pair{31, 31}, std::pair{28, 33}}) {
    // A plain power of 1/2.2 takes 0.015 to 0.148, and 0.148 x 255 = 37.8 rounds to 38. The
    // piecewise sRGB curve would give 33 instead.
    EXPECT_EQ(color(i, j)[0], 38);
    EXPECT_EQ(color(i, j)[1], 38);
    EXPECT_EQ(color(i, j)[2], 38);
    EXPECT_EQ(color(i, j)[3], 255);
    EXPECT_EQ(normal(i, j)[0], 128) << "0.5 x 255 rounds half up";
    EXPECT_EQ(normal(i, j)[1], 128);
    EXPECT_EQ(normal(i, j)[2], 255);
    EXPECT_EQ(normal(i, j)[3], 255);
  }
  // The rim at about a third of the radius: opaque, lighter than the hole, warm (red >= green >= blue).
  for (auto [i, j] : {std::pair{32, 42}, std::pair{32, 21}, std::pair{42, 32}}) {
    const uint8_t* c = color(i, j);
    EXPECT_EQ(c[3], 255) << i << "," << j;
    EXPECT_GT(c[0], 90);
    EXPECT_LT(c[0], 145);
    EXPECT_GE(c[0], c[1]);
    EXPECT_GE(c[1], c[2]);
  }
  // Where the hole meets the rim the height jumps: the normal leans away from the centre along x.
  EXPECT_LT(normal(32, 40)[0], 128) << "higher at larger x: dx negative";
  EXPECT_GT(normal(32, 23)[0], 128);
  // The soot: its colour everywhere, the corners fully faded, opacity falling off outwards.
  for (auto [i, j] : {std::pair{0, 0}, std::pair{63, 63}, std::pair{0, 63}}) {
    // The fully transparent corners keep the soot colour, so filtering between texels brings in no
    // other colour at the decal's edge.
    EXPECT_EQ(color(i, j)[0], 71);
    EXPECT_EQ(color(i, j)[1], 68);
    EXPECT_EQ(color(i, j)[2], 65);
    EXPECT_EQ(color(i, j)[3], 0);
    EXPECT_EQ(normal(i, j)[2], 255);
  }
  // These two texels are at 0.48 and 0.73 of the radius. The soot must be thinner at the second
  // but not yet gone.
  EXPECT_GT(color(32, 47)[3], color(32, 55)[3]);
  EXPECT_GT(color(32, 55)[3], 0);
  // The shared material's pixels are compared with a second call's bytes in the next test, which
  // works only if the images don't vary between calls.
  EXPECT_EQ(MakeBulletHoleImages().color, images.color) << "the same bytes every time";
}

TEST_F(BulletHoleTest, OneMaterialWhileHeldAndANewOneOnceLetGo) {
  std::shared_ptr<Material> held = BulletHoleMaterial();
  EXPECT_EQ(held->name, "Bullet hole");
  EXPECT_FLOAT_EQ(held->roughness, 0.9f);
  EXPECT_EQ(held->alpha_mode, 2);
  ASSERT_NE(held->base_color_texture, nullptr);
  ASSERT_NE(held->normal_texture, nullptr);
  // Colour is stored in sRGB, but a normal map holds plain numbers. Decoding it as sRGB would turn
  // the flat value 128 into a lean.
  EXPECT_TRUE(held->base_color_texture->srgb);
  EXPECT_FALSE(held->normal_texture->srgb);
  // The pixels can be compared only because the fixture turned GL objects off, which keeps them in
  // memory.
  EXPECT_EQ(held->base_color_texture->pixels, MakeBulletHoleImages().color);
  EXPECT_EQ(held->normal_texture->pixels, MakeBulletHoleImages().normal);

  Scene scene;
  const Entity e = SpawnDecal(scene, DecalSpec{});
  EXPECT_EQ(scene.registry.Get<Decal>(e).material, held) << "a spawn without a material takes the shared one";
  // A weak pointer watches the material without keeping it alive.
  std::weak_ptr<Material> watch = held;
  held.reset();
  EXPECT_FALSE(watch.expired()) << "the decal still holds it";
  // Destroying the decal drops the last reference. Whatever lets callers share the material must
  // therefore not own it, or this expiry would not happen.
  ClearDecals(scene);
  EXPECT_TRUE(watch.expired()) << "nothing outlives its last holder";
  // After the old material has gone, asking again has to build a new one instead of returning the
  // expired one.
  EXPECT_NE(BulletHoleMaterial(), nullptr);
}

}  // namespace
}  // namespace qs
