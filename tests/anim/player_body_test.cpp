// The player's body: which model it takes (level model, player.glb, capsule) and what a bad file
// does, the set-up log line, when the capsule and a rigged body show, the camera cutout, the
// first-person placement, facing, and the head hidden in a first-person seat and given back.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/geometric.hpp>

#include "anim/AnimComponents.h"
#include "anim/PlayerBody.h"
#include "anim/PlayerController.h"
#include "anim/rider_fixture.h"
#include "app/core/Camera.h"
#include "physics/PhysicsWorld.h"
#include "render/Material.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

// Tests call Load() from the rider scene first, then Create(), then Animate() for each frame. The
// fields below are the inputs of a frame: a test changes them between calls, and only the body,
// its yaw and the scene carry over from one frame to the next.
class PlayerBodyTest : public RiderScene {
 protected:
  // The level's "Player" entity and the body made for it from the game folder.
  void Create(const std::filesystem::path& gameFolder = {}) {
    player = scene.CreateEntity("Player", Transform{});
    scene.registry.Emplace<PlayerTag>(player);
    PlayerBodyStart start;
    start.player = player;
    start.game_folder = gameFolder;
    start.camera_yaw = camera.yaw;
    CreatePlayerBody(body, scene, start, bodyYaw);
    // Creating the body may have moved the level's model under the player, so world transforms are
    // refreshed before the physics world is built from the scene.
    scene.UpdateWorldTransforms();
    physics.Build(scene);
    physics.CreateCharacter({0, 0, 0}, player);
  }

  // The frame is filled anew from the fixture's fields on each call, so a change to one of them
  // takes effect with the next Animate().
  void Animate(float dt = 1.0f / 60.0f) {
    PlayerBodyFrame frame;
    frame.camera = &camera;
    frame.controller = &controller;
    frame.physics = &physics;
    frame.player = player;
    frame.seated_vehicle = seated;
    frame.fixed_camera = fixedCamera;
    frame.vr_body_active = vr;
    AnimatePlayerBody(body, scene, frame, bodyYaw, dt);
  }

  bool Visible(Entity e) { return scene.registry.Get<MeshRenderer>(e).visible; }

  // The builder humanoid comes without a material; the level's shared one for every primitive.
  std::shared_ptr<Material> PaintHero() {
    auto shared = std::make_shared<Material>();
    // Call this before Create(), which makes the body's own copies from the materials it finds on
    // the primitives.
    for (MeshPrimitive& p : scene.registry.Get<MeshRenderer>(HeroMesh()).primitives) p.second = shared;
    return shared;
  }

  // The humanoid's skinned mesh node.
  Entity HeroMesh() {
    Entity found = NullEntity;
    // This works before and after Create(), since the mesh stays under the humanoid when the
    // humanoid itself gets a new parent. The result is NullEntity when nothing under it has a
    // renderer.
    scene.registry.View<MeshRenderer>().Each([&](Entity e, MeshRenderer&) {
      if (scene.IsAncestorOrSelf(hero, e)) found = e;
    });
    return found;
  }

  // Returns void because ASSERT_TRUE can only be used in a function that returns nothing.
  void WritePlayerFile(const std::filesystem::path& folder, const std::string& extras) {
    LevelBuilder file;
    AddHumanoid(file, {.name = "FileBody"});
    file.SetSceneExtras(extras);
    ASSERT_TRUE(file.Write(folder / "player.glb"));
  }

  PlayerBody body;
  PlayerController controller;
  Camera camera;
  PhysicsWorld physics;
  Entity player = NullEntity;
  // NullEntity means on foot; the seat test sets it to the rider scene's car.
  Entity seated = NullEntity;
  // In degrees and not wrapped, so it can pass 180.
  float bodyYaw = 0.0f;
  bool fixedCamera = false;
  bool vr = false;
};

TEST_F(PlayerBodyTest, TheCapsuleShowsOnlyInThirdPersonWithThePlayersOwnCameraOutsideVr) {
  Load();
  // The capture has to exist before Create(), which writes the set-up line.
  LogCapture log;
  Create();
  // The capsule is drawn by the player entity itself, with no avatar entity below it.
  ASSERT_EQ(body.body, player) << "no model and no player.glb: the capsule";
  EXPECT_FALSE(body.rigged);
  const MeshRenderer& capsule = scene.registry.Get<MeshRenderer>(player);
  ASSERT_EQ(capsule.primitives.size(), 1u);
  EXPECT_EQ(capsule.primitives[0].second->name, "Player");
  EXPECT_EQ(capsule.primitives[0].second->base_color, glm::vec4(0.85f, 0.45f, 0.15f, 1.0f));
  EXPECT_FALSE(log.Contains("Player body:")) << "the capsule has no bones to report";

  const struct {
    const char* what;
    bool third, fixed, vrOn, visible;
  } cases[] = {{"first person", false, false, false, false},
               {"third person", true, false, false, true},
               {"third person, level camera", true, true, false, false},
               {"third person, VR", true, false, true, false}};
  for (const auto& c : cases) {
    controller.third_person = c.third;
    fixedCamera = c.fixed;
    vr = c.vrOn;
    Animate();
    EXPECT_EQ(Visible(player), c.visible) << c.what;
    // For the capsule this flag equals its visibility. For a rigged body the two differ in VR, as
    // the next test shows.
    EXPECT_EQ(body.shown_outside_vr, c.visible) << c.what;
  }

  // The pointer is copied because the second Create() replaces the player entity, and the
  // comparison needs the first one's mesh.
  const std::shared_ptr<Mesh> mesh = capsule.primitives[0].first;
  Create();
  EXPECT_EQ(scene.registry.Get<MeshRenderer>(player).primitives[0].first, mesh) << "made once for the run";
}

TEST_F(PlayerBodyTest, ARiggedBodyStaysInFirstPersonSetBackAndCutAroundTheEye) {
  Load({.humanoid_extras = R"({"qs_player_model": true})"});
  LocalOf(hero).position = {7, 3, -2};  // wherever it stands in the level
  const std::shared_ptr<Material> levelMaterial = PaintHero();
  LogCapture log;
  Create();
  const Entity avatar = scene.FindByName("PlayerAvatar");
  ASSERT_EQ(body.body, avatar);
  EXPECT_EQ(scene.registry.Get<Parent>(avatar).parent, player);
  EXPECT_EQ(scene.registry.Get<Parent>(hero).parent, avatar);
  EXPECT_EQ(LocalOf(hero).position, glm::vec3(0.0f)) << "moved to the avatar's origin";
  EXPECT_TRUE(body.rigged);
  EXPECT_TRUE(log.Contains("Player body: ")) << "logged";
  EXPECT_TRUE(log.Contains(", rigged 1, arms 1 1, head 1"));
  ASSERT_FALSE(body.materials.empty());
  const Entity mesh = HeroMesh();
  ASSERT_NE(mesh, NullEntity);
  EXPECT_EQ(scene.registry.Get<MeshRenderer>(mesh).primitives[0].second, body.materials[0]);
  // The cutout is written to the body's material, so with a shared one it would also change
  // whatever else in the level uses it.
  EXPECT_NE(body.materials[0], levelMaterial) << "its own copy";

  // The camera still looks along -Z as it did at Create(), so "back" is +Z and the 0.22 m shows up
  // in z. In VR the mesh stays visible with a far larger cutout, and shown_outside_vr turns false.
  const struct {
    const char* what;
    bool third, vrOn;
    float cutout, back;
  } cases[] = {{"first person", false, false, 0.36f, 0.22f},
               {"third person", true, false, 0.0f, 0.0f},
               {"VR", false, true, 1000000.0f, 0.22f}};
  for (const auto& c : cases) {
    controller.third_person = c.third;
    vr = c.vrOn;
    Animate();
    EXPECT_TRUE(Visible(mesh)) << c.what;
    EXPECT_EQ(body.shown_outside_vr, !c.vrOn) << c.what;
    EXPECT_FLOAT_EQ(body.materials[0]->camera_cutout, c.cutout) << c.what;
    EXPECT_EQ(LocalOf(avatar).position, glm::vec3(0.0f, 0.0f, c.back)) << c.what;
  }
  // The VR flag is still set from the last case, in which the mesh was visible, so the free camera
  // alone hides it here.
  controller.free_camera = true;
  Animate();
  EXPECT_FALSE(Visible(mesh)) << "never in the free camera";
}

TEST_F(PlayerBodyTest, TheLevelModelWinsOverPlayerGlb) {
  TempDir game;
  // The file's walk speed of 2.0 differs from the default of 1.4, so the last check also proves
  // that its extras were not read.
  WritePlayerFile(game.path(), R"({"qs_walk_speed": 2.0})");
  Load({.humanoid_extras = R"({"qs_player_model": true})"});
  Create(game.path());
  EXPECT_EQ(scene.registry.Get<Parent>(hero).parent, body.body);
  EXPECT_EQ(scene.FindByName("FileBody"), NullEntity) << "the file is not loaded";
  EXPECT_FLOAT_EQ(body.walk_speed, 1.4f);
}

TEST_F(PlayerBodyTest, PlayerGlbSpeedsAreAtLeastPointThreeAndBadExtrasKeepThem) {
  // A speed below the minimum is raised to it (0.1 becomes 0.3). A value of the wrong type, or
  // extras that are no object, leave the defaults of 1.4 and 2.6.
  const struct {
    const char* extras;
    float walk, run;
  } cases[] = {{R"({"qs_walk_speed": 0.1, "qs_run_speed": 5})", 0.3f, 5.0f},
               {R"({"qs_walk_speed": "fast", "qs_run_speed": [1]})", 1.4f, 2.6f},
               {R"("not an object")", 1.4f, 2.6f},
               {R"({})", 1.4f, 2.6f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extras);
    TempDir game;
    WritePlayerFile(game.path(), c.extras);
    Load();
    Create(game.path());
    const Entity file = scene.FindByName("FileBody");
    ASSERT_NE(file, NullEntity);
    // The file's humanoid must hang under the body just created, not merely exist somewhere in the
    // scene.
    EXPECT_TRUE(scene.IsAncestorOrSelf(body.body, file));
    EXPECT_TRUE(body.rigged);
    EXPECT_FLOAT_EQ(body.walk_speed, c.walk);
    EXPECT_FLOAT_EQ(body.run_speed, c.run);
  }
}

TEST_F(PlayerBodyTest, APlayerGlbThatLoadsNothingFallsBackToTheCapsuleSilently) {
  TempDir game;
  WriteText(game / "player.glb", "not a glTF file");
  Load();
  LogCapture log;
  Create(game.path());
  EXPECT_EQ(body.body, player);
  EXPECT_EQ(scene.FindByName("PlayerAvatar"), NullEntity) << "the avatar made for it is gone";
  for (const LogCapture::Line& line : log.Lines()) EXPECT_NE(line.level, "error") << line.text;
}

TEST_F(PlayerBodyTest, MissingBonesShowAsZeroInTheLogLine) {
  Load();
  const Entity statue = scene.CreateEntity("Statue", Transform{});
  // The component alone marks the entity as the level's model. It has no bones, so the body is
  // taken but is not rigged.
  scene.registry.Emplace<PlayerModel>(statue);
  LogCapture log;
  Create();
  // The level name is padded to five characters, hence the space after "info".
  EXPECT_TRUE(log.Has("info ", "Player body: 2 parts, rigged 0, arms 0 0, head 0"));
}

TEST_F(PlayerBodyTest, TheBodyTurnsTowardTheCameraAtTwelvePerSecondTheShortWay) {
  Load({.humanoid_extras = R"({"qs_player_model": true})"});
  Create();
  // Each frame covers 12 x dt of the remaining angle, at most all of it. With dt 0.05 that is 0.6:
  // 0 toward 100 gives 60, and 170 toward -170 is 20 degrees the short way, giving 170 + 12 = 182.
  // With dt 0.5 the factor of 6 is capped at 1 and the yaw lands on 50.
  const struct {
    float from, camera, dt, to;
  } cases[] = {{0.0f, 100.0f, 0.05f, 60.0f}, {170.0f, -170.0f, 0.05f, 182.0f}, {10.0f, 50.0f, 0.5f, 50.0f}};
  for (const auto& c : cases) {
    bodyYaw = c.from;
    camera.yaw = c.camera;
    Animate(c.dt);
    EXPECT_NEAR(bodyYaw, c.to, 1e-3f) << c.from << " toward " << c.camera;
  }
}

TEST_F(PlayerBodyTest, AFirstPersonSeatHidesTheHeadAndLeavingItRestoresItsScaleExactly) {
  Load({.humanoid_extras = R"({"qs_player_model": true})"});
  PaintHero();
  Create();
  ASSERT_NE(body.head, NullEntity);
  ASSERT_FALSE(body.materials.empty());
  // An uneven scale, so that a restore to plain 1 would fail.
  const glm::vec3 odd(1.3f, 0.7f, 1.1f);
  LocalOf(body.head).scale = odd;
  seated = car;
  camera.position = kVehicleAt + glm::vec3(0.0f, 1.2f, 0.0f);  // at the car's eye point
  // Several frames, because the scale must be remembered only when the head is first hidden.
  // Saving it again on the second frame would store 0.001 and lose the real one.
  for (int frame = 0; frame < 3; ++frame) Animate();
  EXPECT_EQ(LocalOf(body.head).scale, glm::vec3(0.001f));
  EXPECT_FLOAT_EQ(body.materials[0]->camera_cutout, 0.36f);
  seated = NullEntity;
  Animate();
  EXPECT_EQ(LocalOf(body.head).scale, odd);

  seated = car;
  // The controller still says first person, so it is the camera's distance from the car's eye
  // point that makes this a view from outside.
  camera.position = kVehicleAt + glm::vec3(0.0f, 1.2f, 4.0f);  // a chase camera
  Animate();
  EXPECT_EQ(LocalOf(body.head).scale, odd) << "kept outside first person";
  EXPECT_FLOAT_EQ(body.materials[0]->camera_cutout, 0.0f);
}

}  // namespace
}  // namespace qs::test
