// The grapple table over a real grapple, physics world and character: enable's keys, clamps and
// messages, firing from the camera at the floor and into the sky, the rope's state while held,
// and its neutral answers once let go.
#include "script_physics_fixture.h"

#include "anim/Grapple.h"
#include "app/core/Camera.h"
#include "audio/AudioSystem.h"

#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// Scripts drive a real Grapple that shares its physics world and character with the fixture, and
// the tests read back both the printed answers and the C++ state. Firing only sends the hook off;
// Fly then has to run frames before it can catch, whereas attach holds at once. SetUp builds the
// world before it creates the character and resets the grapple on them. Printed lines add up over
// the Run calls of a test, so later checks use the last line or an index past the earlier ones.
class GrappleScripts : public PhysicsScriptTest {
 protected:
  void SetUp() override {
    AddFloor();
    crate = AddBody("Crate", glm::vec3(4, 0.5f, 0), BodyKind::Static);
    // Relative sound paths given to enable are resolved against this folder.
    scene.level_folder = "/levels/cave";
    Build();
    world.CreateCharacter(glm::vec3(0, 0.02f, 0), scene.CreateEntity("Player"));
    camera.position = glm::vec3(0, 1.7f, 0);
    context.grapple = &grapple;
    context.camera = &camera;
    grapple.Reset(scene, world, audio, "");
  }
  // Frames of the hook's flight and the world's steps, as the frame loop runs them.
  void Fly(int frames) {
    for (int i = 0; i < frames; ++i) {
      // The world steps first, so the grapple is updated with the character's position after that
      // step. The hand is taken as 1.3 above it.
      Steps(1);
      grapple.Update(1.0f / 60.0f, world.CharacterPosition() + glm::vec3(0, 1.3f, 0));
    }
  }
  Entity crate = NullEntity;
  AudioSystem audio;
  Grapple grapple;
  Camera camera;
};

TEST_F(GrappleScripts, EnableReadsItsKeysInOrderWithClampsAndMessages) {
  struct Case {
    const char* options;
    // A pointer to member lets each row name the setting it checks.
    float GrappleSettings::*field;
    float expected;
  };
  // Width is held between 0.002 and 0.5. A NaN range leaves the default of 40 and warns, while a
  // volume of the wrong type is skipped without a message.
  for (const Case& c : {Case{"{width = 1}", &GrappleSettings::width, 0.5f},
                        Case{"{width = 0}", &GrappleSettings::width, 0.002f},
                        Case{"{range = 0}", &GrappleSettings::range, 1.0f},
                        Case{"{range = 0 / 0}", &GrappleSettings::range, 40.0f},
                        Case{"{speed = -3}", &GrappleSettings::speed, 0.0f},
                        Case{"{pull_mass = 12, volume = 'loud'}", &GrappleSettings::pull_mass, 12.0f},
                        Case{"{volume = -1}", &GrappleSettings::volume, 0.0f}}) {
    // Each row starts from the defaults, so no value from the row before can pass for a result.
    grapple.settings = GrappleSettings{};
    Run(std::string("grapple.enable") + c.options + " print(tostring(grapple.enabled()))");
    EXPECT_EQ(grapple.settings.*(c.field), c.expected) << c.options;
    EXPECT_EQ(Printed().back(), "true") << c.options;
  }
  EXPECT_TRUE(Errors().empty()) << FirstError();
  // Set by hand so that the call has to switch the grapple on again, and so that 'Pull' differs
  // from the stored mode only in its capital.
  grapple.settings.mode = "pull";
  grapple.settings.enabled = false;
  Run("grapple.enable{mode = 'Pull', speed = 7}");
  EXPECT_EQ(grapple.settings.mode, "pull") << "a bad mode keeps the one before";
  EXPECT_EQ(grapple.settings.speed, 7.0f) << "and the other keys still apply";
  EXPECT_TRUE(grapple.settings.enabled);
  EXPECT_EQ(Errors(), (Lines{"Script grapple.enable: mode is \"swing\" or \"pull\", not \"Pull\""}));
  // This line comes from the NaN range in the table above; a bad mode is logged as an error
  // instead.
  EXPECT_EQ(Warnings(), (Lines{"Script grapple.enable: ignored a value that is not a finite number"}));

  Run(R"(
grapple.enable{mode = 'pull', vr_button = 'Grip', hook = false, color = vec3(1, 0, 0), hop = 6,
               fire_sound = 'sounds/fire.wav', catch_sound = '/levels/cave/abs/catch.wav'}
)");
  const GrappleSettings& s = grapple.settings;
  EXPECT_EQ(s.mode, "pull");
  EXPECT_EQ(s.vr_button, "trigger");
  EXPECT_FALSE(s.hook);
  EXPECT_EQ(s.color, glm::vec3(1, 0, 0));
  EXPECT_EQ(s.hop, 6.0f);
  // A relative path gets the level folder in front; the absolute one below is kept as written.
  EXPECT_EQ(s.fire_sound, "/levels/cave/sounds/fire.wav");
  EXPECT_EQ(s.catch_sound, "/levels/cave/abs/catch.wav");
  EXPECT_EQ(Errors().back(), "Script grapple.enable: vr_button is \"trigger\" or \"grip\", not \"Grip\"");

  // A table without an enabled key leaves the grapple on, false switches it off, and another value
  // such as 5 switches it on.
  Run(R"(
grapple.enable{fire_sound = ''}
local a = grapple.enabled()
grapple.enable(false)
local b = grapple.enabled()
grapple.enable(5)
print(tostring(a), tostring(b), tostring(grapple.enabled()))
)");
  EXPECT_EQ(Printed().back(), "true  false  true");
  EXPECT_EQ(grapple.settings.fire_sound, "") << "an empty text brings back the built-in sound";
}

TEST_F(GrappleScripts, FiredAtTheFloorItHoldsAndLetGoItReadsNeutral) {
  // A zero direction has nowhere to go and is refused. Script (0, 0, -1) is straight down; that
  // shot returns true, but the length stays 0.0 while the hook is in flight.
  Run(R"(
print(tostring(grapple.fire(vec3(0, 0, 0))), tostring(grapple.holding()), grapple.length(), #grapple.path(),
      tostring(grapple.point()), tostring(grapple.caught()))
print(tostring(grapple.fire(vec3(0, 0, -1))), grapple.length())
)");
  EXPECT_EQ(Printed(), (Lines{"false  false  0.0  0  nil  nil", "true  0.0"})) << FirstError();
  EXPECT_EQ(grapple.state, Grapple::kFlying);
  // One second of frames, enough for the hook to reach the floor from the camera's height of 1.7.
  Fly(60);
  Run(R"(
local p = grapple.point()
print(tostring(grapple.holding()), tostring(grapple.length() > 0), #grapple.path() >= 1,
      string.format('%.2f %.2f', p.x, p.z), math.abs(p.y) < 1e-6, grapple.caught().name)
print(string.format('%.1f', grapple.length(5)))
grapple.release()
print(tostring(grapple.holding()), #grapple.path(), tostring(grapple.point()), grapple.length(3))
)");
  const Lines printed = Printed();
  // Two lines from the first Run and three from the second; the checks below start at index 2.
  ASSERT_EQ(printed.size(), 5u) << FirstError();
  EXPECT_EQ(printed[2], "true  true  true  0.00 0.03  true  Floor") << "3 cm off the floor along its normal";
  // length(5) sets the rope and returns the new length. After release, length(3) has no rope to
  // set and returns 0.0.
  EXPECT_EQ(printed[3], "5.0");
  EXPECT_EQ(printed[4], "false  0  nil  0.0");
  EXPECT_FALSE(world.IsGrappling());
}

TEST_F(GrappleScripts, IntoTheSkyItMissesAndAScriptAttachHoldsUntilTheGrappleIsSwitchedOff) {
  // Nothing is overhead, so fire returns false. Script (4, 0, 1) is engine (4, 1, 0), by the
  // crate. The later attach with a NaN is ignored and leaves the first hold in place, until
  // enable(false) lets go.
  Run(R"(
print(tostring(grapple.fire(vec3(0, 0, 1))), tostring(grapple.holding()))
grapple.attach(vec3(4, 0, 1), find('Crate'))
print(tostring(grapple.holding()), grapple.caught().name, string.format('%.2f', grapple.length()))
grapple.reel(2)
grapple.attach(vec3(0 / 0, 0, 5))
print(tostring(grapple.holding()))
grapple.enable(false)
print(tostring(grapple.holding()), tostring(grapple.caught()))
)");
  EXPECT_EQ(Printed(), (Lines{"false  false", "true  Crate  4.01", "true", "false  nil"})) << FirstError();
  EXPECT_EQ(Warnings(), (Lines{"Script grapple.attach: ignored a value that is not a finite number"}));
}

TEST_F(GrappleScripts, ACaughtEntityThatIsGoneReadsNil) {
  Run("grapple.attach(vec3(4, 0, 1), find('Crate')) print(grapple.caught().name)");
  // The body leaves the physics world while its entity still exists; the entity is destroyed after
  // that.
  world.RemoveEntity(crate);
  scene.registry.Destroy(crate);
  Run("print(tostring(grapple.holding()), tostring(grapple.caught()))");
  // The rope still holds its point after the entity is gone; only the question of what it caught
  // turns to nil.
  EXPECT_EQ(Printed(), (Lines{"Crate", "true  nil"})) << FirstError();
}

}  // namespace
}  // namespace qs::test
