// The hook's flight and catch: where it anchors, the miss that flies out and back, which bodies
// are dragged and which hooked, the sounds it finds or not, and who may let the rope go: the
// desktop key only its own rope, a VR hand only after being free for a while.
#include <gtest/gtest.h>

#include <filesystem>

#include <glm/glm.hpp>

#include "anim/Grapple.h"
#include "anim/GrappleControls.h"
#include "audio/AudioSystem.h"
#include "audio/AudioTestHook.h"
#include "audio/AudioVoice.h"
#include "physics/physics_fixture.h"
#include "support/PlayerRunner.h"
#include "support/Wav.h"

namespace qs::test {
namespace {

// Tests the grapple from shot to release: the hook flies out at a fixed speed, then attaches,
// drags a body or returns empty, and desktop or hand controls decide when to fire and let go. A
// test adds bodies, sounds and settings first, calls Ready to build the world and connect the
// grapple, then advances the hook with Hook. Frame counts follow from 150 m/s at 60 frames a
// second, which is 2.5 m a frame. Hook does not step the physics, so the player stays where it was
// placed unless a test calls Frames.
constexpr float kFrame = 1.0f / 60.0f;
// 1.3 m above the height of 0.4 at which Ready places the character.
const glm::vec3 kFrom(0.0f, 1.7f, 0.0f);
const glm::vec3 kEast(1.0f, 0.0f, 0.0f);

struct GrappleRig : PhysicsLevel {
  AudioSystem audio;
  Grapple grapple;
  TempDir assets;
  std::filesystem::path Sounds() const { return assets.path() / "sounds"; }
  // Writes both built-in sounds into the assets folder. A failed ASSERT here leaves only this
  // helper, not the calling test, and the same holds for Ready.
  void WithBuiltInSounds() {
    std::filesystem::create_directories(Sounds());
    ASSERT_TRUE(WriteToneWav(Sounds() / "grapple_fire.wav", 440.0, 0.2));
    ASSERT_TRUE(WriteToneWav(Sounds() / "grapple_catch.wav", 660.0, 0.2));
  }
  // The box is centred half a metre beyond x, so its near face lies exactly at x and distances can
  // be read straight from the argument.
  Entity AddWall(float x) {
    return Add("Wall", glm::vec3(x + 0.5f, 1.7f, 0.0f), BodyKind::Static, ColliderShape::Mesh,
               BoxGeometry(glm::vec3(-0.5f, -5.0f, -5.0f), glm::vec3(0.5f, 5.0f, 5.0f)));
  }
  // Call it once the bodies are added, since the world is built from the scene at this point.
  // Reset comes last because it needs the finished world, the opened audio and the assets folder.
  void Ready() {
    world.Build(scene);
    world.CreateCharacter(glm::vec3(0.0f, 0.4f, 0.0f), scene.CreateEntity("Player", Transform{}));
    ASSERT_TRUE(AudioTestHook::InitOffline(audio));
    grapple.Reset(scene, world, audio, assets.path().string());
  }
  void Hook(int frames, glm::vec3 ropeOrigin = kFrom) {
    for (int i = 0; i < frames; ++i) grapple.Update(kFrame, ropeOrigin);
  }
};

size_t OneShotCount(const GrappleRig& rig) { return AudioTestHook::OneShots(rig.audio).size(); }

TEST(GrappleFlightTest, AHitAnchorsOffTheSurfaceAndHooksWhenTheHookArrives) {
  struct Case {
    const char* what;
    glm::vec3 direction;
    glm::vec3 anchor;
  };
  // Both anchors sit 3 cm off the surface along its normal: 10.3 - 0.03 = 10.27 for the wall, and
  // y 0.03 above the floor.
  const Case cases[] = {
      {"a wall 10.3 m east", kEast, glm::vec3(10.27f, 1.7f, 0.0f)},
      {"the floor below", glm::normalize(glm::vec3(1.0f, -1.7f, 0.0f)), glm::vec3(1.0f, 0.03f, 0.0f)},
  };
  for (const Case& c : cases) {
    GrappleRig rig;
    rig.AddWall(10.3f);
    rig.AddFloor();
    rig.Ready();
    // The direction is passed three times too long on purpose: the anchor and the flight time must
    // not depend on its length.
    ASSERT_TRUE(rig.grapple.Fire(kFrom, c.direction * 3.0f, -1)) << c.what;
    EXPECT_EQ(rig.grapple.state, Grapple::kFlying) << c.what;
    EXPECT_NEAR(glm::length(rig.grapple.hook_point - c.anchor), 0.0f, 1e-3f) << c.what;
    // The wall takes 5 frames, as four cover only 10 m. The floor is about 1.97 m away and is
    // reached in one, so there is no frame in between to check.
    const int frames = int(std::ceil(rig.grapple.hit_distance / (150.0f * kFrame)));
    if (frames > 1) {
      rig.Hook(frames - 1);
      EXPECT_EQ(rig.grapple.state, Grapple::kFlying) << c.what << ": still on its way";
      ASSERT_EQ(rig.grapple.rope_points.size(), 1u);
      EXPECT_NEAR(glm::length(rig.grapple.rope_points[0] - kFrom), 150.0f * kFrame * float(frames - 1), 1e-3f);
    }
    rig.Hook(1);
    EXPECT_EQ(rig.grapple.state, Grapple::kAttached) << c.what;
    EXPECT_TRUE(rig.world.IsGrappling()) << c.what;
  }
}

TEST(GrappleFlightTest, AMissFliesToTheRangeAndBackWithTheFireSoundOnly) {
  GrappleRig rig;
  // Both files exist, so the single sound counted at the end means that the catch was not
  // triggered, not that its file was absent.
  rig.WithBuiltInSounds();
  rig.grapple.settings.range = 30.0f;
  rig.Ready();
  // False means nothing was hit, but the hook still flies, so the state is kMissed rather than
  // kIdle.
  EXPECT_FALSE(rig.grapple.Fire(kFrom, kEast, -1));
  EXPECT_EQ(rig.grapple.state, Grapple::kMissed);
  EXPECT_NEAR(glm::length(rig.grapple.hook_point - (kFrom + 30.0f * kEast)), 0.0f, 1e-4f);
  // 30 m at 2.5 m a frame takes 12 frames. Eleven more bring it back 27.5 m, leaving 2.5 m, and
  // the final two include one spare for rounding.
  rig.Hook(12);  // 0.2 s: out at the range
  EXPECT_NEAR(rig.grapple.rope_points.at(0).x, 30.0f, 1e-3f);
  rig.Hook(11);  // 2.5 m short of home
  ASSERT_EQ(rig.grapple.state, Grapple::kMissed);
  EXPECT_NEAR(rig.grapple.rope_points.at(0).x, 2.5f, 1e-3f);
  rig.Hook(2);
  EXPECT_EQ(rig.grapple.state, Grapple::kIdle);
  EXPECT_TRUE(rig.grapple.rope_points.empty());
  EXPECT_FALSE(rig.world.IsGrappling());
  EXPECT_EQ(OneShotCount(rig), 1u) << "the fire sound, never the catch";
}

TEST(GrappleFlightTest, BodiesUpToThePullMassAreDraggedHeavierOnesHooked) {
  struct Case {
    BodyKind kind;
    float mass;
    bool dragged;
  };
  // 40 kg is still dragged and 40.5 is not. The kinematic and static crates weigh only 5 kg, which
  // shows that a light body must also be dynamic to be dragged.
  const Case cases[] = {{BodyKind::Dynamic, 40.0f, true},
                        {BodyKind::Dynamic, 40.5f, false},
                        {BodyKind::Kinematic, 5.0f, false},
                        {BodyKind::Static, 5.0f, false}};
  for (const Case& c : cases) {
    GrappleRig rig;
    const Entity crate = rig.Add("Crate", glm::vec3(10.0f, 1.7f, 0.0f), c.kind, ColliderShape::Box,
                                 CubeGeometry(0.5f), c.mass);
    rig.Ready();
    ASSERT_TRUE(rig.grapple.Fire(kFrom, kEast, -1));
    EXPECT_EQ(rig.grapple.hit_entity, crate);
    rig.Hook(4);  // 9.5 m at 2.5 m a frame
    if (!c.dragged) {
      EXPECT_EQ(rig.grapple.state, Grapple::kAttached) << c.mass;
      continue;
    }
    EXPECT_EQ(rig.grapple.state, Grapple::kMissed) << "the hook comes back empty";
    // Read before any physics step, so gravity has not touched it yet: the upward part is the bare
    // 0.15 * 9.47, about 1.42 m/s.
    const glm::vec3 v = rig.world.GetVelocity(crate);
    const float D = 9.47f;  // hook point to rope origin
    EXPECT_NEAR(v.x, -18.0f, 1e-2f) << "toward the player, at most 18 m/s";
    EXPECT_NEAR(v.y, 0.15f * D, 1e-2f);
    EXPECT_FALSE(rig.world.IsGrappling());
    rig.Hook(5);  // back over the 9.5 m
    EXPECT_EQ(rig.grapple.state, Grapple::kIdle);
  }
}

TEST(GrappleFlightTest, BuiltInSoundsPlayOnlyWhenTheirFilesExistCustomOnesAlways) {
  enum Sounds { kNone, kFiles, kLinks, kCustom };
  struct Case {
    Sounds sounds;
    size_t played;
  };
  // The custom case sets only the fire sound and has no built-in files, so the catch stays silent
  // and one sound is counted. Links to a tone outside the assets folder count as existing files.
  for (const Case& c : {Case{kNone, 0}, Case{kFiles, 2}, Case{kLinks, 2}, Case{kCustom, 1}}) {
    GrappleRig rig;
    rig.AddWall(5.0f);
    TempDir elsewhere;
    const std::filesystem::path tone = elsewhere / "tone.wav";
    ASSERT_TRUE(WriteToneWav(tone, 500.0, 0.2));
    if (c.sounds == kFiles) rig.WithBuiltInSounds();
    if (c.sounds == kLinks) {
      std::filesystem::create_directories(rig.Sounds());
      std::filesystem::create_symlink(tone, rig.Sounds() / "grapple_fire.wav");
      std::filesystem::create_symlink(tone, rig.Sounds() / "grapple_catch.wav");
    }
    if (c.sounds == kCustom) rig.grapple.settings.fire_sound = tone.string();
    rig.Ready();
    ASSERT_TRUE(rig.grapple.Fire(kFrom, kEast, -1));
    // Two frames cover the 5 m to the wall; the third is spare.
    rig.Hook(3);
    ASSERT_EQ(rig.grapple.state, Grapple::kAttached);
    EXPECT_EQ(OneShotCount(rig), c.played) << int(c.sounds);
  }
}

TEST(GrappleFlightTest, PullModeArrivalFlingsOverTheAnchorAndCarriesTheSpeed) {
  GrappleRig rig;
  rig.grapple.settings.mode = "pull";
  rig.grapple.settings.speed = 2.0f;  // slower than the 3 m/s the fling keeps across
  rig.Ready();
  // The anchor 1 m ahead of the rope point (1.3 m above the feet): already within arrival.
  const glm::vec3 rope = rig.world.CharacterPosition() + glm::vec3(0.0f, 1.3f, 0.0f);
  // About 1.02 m away, mostly along -z. The carried velocity keeps just the horizontal direction,
  // so it points along -z with y at 0, and its speed is raised from the set 2 to 3 m/s.
  rig.grapple.Attach(rope + glm::vec3(0.0f, 0.2f, -1.0f), NullEntity, -1);
  rig.Hook(1);
  EXPECT_EQ(rig.grapple.state, Grapple::kIdle);
  EXPECT_FALSE(rig.world.IsGrappling());
  EXPECT_NEAR(rig.grapple.carry_time, 0.8f, 1e-6f);
  EXPECT_NEAR(rig.grapple.carry_velocity.z, -3.0f, 1e-4f) << "at least 3 m/s over the anchor";
  EXPECT_NEAR(rig.grapple.carry_velocity.x, 0.0f, 1e-4f);
  EXPECT_EQ(rig.grapple.carry_velocity.y, 0.0f);
}

TEST(GrappleControlsTest, TheKeyLetsGoOnlyOfTheRopeItFired) {
  GrappleRig rig;
  rig.AddWall(5.0f);
  rig.Ready();
  GrappleControls controls;
  rig.grapple.Attach(glm::vec3(0.0f, 12.0f, 0.0f), NullEntity, -1);  // a script's rope
  controls.Desktop(rig.grapple, false, false, false, kFrom, kEast);
  EXPECT_EQ(rig.grapple.state, Grapple::kAttached) << "the key never held, the script's rope stays";

  controls.Desktop(rig.grapple, true, true, true, kFrom, kEast);
  EXPECT_EQ(rig.grapple.state, Grapple::kAttached) << "no shot while a body is held";
  // The first flag is the press and the second the key being held. A fresh press replaces the
  // script's rope with the key's own, and from then on letting the key up releases it.
  controls.Desktop(rig.grapple, true, true, false, kFrom, kEast);
  EXPECT_EQ(rig.grapple.state, Grapple::kFlying);
  rig.Hook(3);
  controls.Desktop(rig.grapple, false, true, false, kFrom, kEast);
  EXPECT_EQ(rig.grapple.state, Grapple::kAttached) << "holding the key keeps the rope";
  controls.Desktop(rig.grapple, false, false, false, kFrom, kEast);
  EXPECT_EQ(rig.grapple.state, Grapple::kIdle);

  rig.grapple.Attach(glm::vec3(0.0f, 12.0f, 0.0f), NullEntity, -1);
  controls.Jump(rig.grapple, true);
  EXPECT_EQ(rig.grapple.state, Grapple::kIdle) << "a jump lets any rope go";
}

TEST(GrappleControlsTest, AVrHandFiresAfterBeingFreeAndNeverAtSomethingUsable) {
  GrappleRig rig;
  rig.AddWall(5.0f);
  rig.Ready();
  GrappleControls controls;
  GrappleHandView hands[2];
  for (GrappleHandView& h : hands) {
    h.tracked = true;
    h.aim_position = kFrom;
    h.aim_direction = kEast;
  }
  // Runs n frames with the current hand state and gathers the hands that were told to pulse. It
  // holds hands by reference, so changing a trigger or item flag between calls takes effect in the
  // next frame.
  auto frames = [&](int n, int aimHand = 1, bool usable = false) {
    std::vector<int> pulses;
    for (int i = 0; i < n; ++i) {
      std::vector<int> p = controls.Hands(rig.grapple, kFrame, hands, false, aimHand, usable, false);
      pulses.insert(pulses.end(), p.begin(), p.end());
    }
    return pulses;
  };
  auto pull = [&](int hand, float value) {
    hands[hand].trigger = value;
    return frames(1);
  };

  // The pull below runs a frame of its own, making 21 frames or 0.35 s, which is still too short.
  frames(20);  // a third of a second free
  EXPECT_TRUE(pull(1, 1.0f).empty());
  EXPECT_EQ(rig.grapple.state, Grapple::kIdle) << "free for 0.35 s only";
  pull(1, 0.0f);
  frames(5);
  hands[1].trigger = 1.0f;
  EXPECT_TRUE(frames(1, 1, true).empty());
  EXPECT_EQ(rig.grapple.state, Grapple::kIdle) << "the aiming hand at something usable";
  // The trigger goes back to 0 for a frame so that the next 1.0 is a new pull and not a held one.
  hands[1].trigger = 0.0f;
  frames(1, 1, true);
  hands[1].trigger = 1.0f;
  // This is the 30th frame, so 0.5 s of being free is enough. Something usable blocks only the
  // hand that aims at it, and here that is hand 0.
  EXPECT_EQ(frames(1, 0, true), std::vector<int>{1}) << "aiming with the other hand";
  EXPECT_EQ(rig.grapple.hand, 1);
  pull(0, 0.2f);
  EXPECT_NE(rig.grapple.state, Grapple::kIdle) << "the other hand's trigger keeps out of it";
  // A trigger at 0.2 already counts as let go; it need not return to 0.
  pull(1, 0.2f);
  EXPECT_EQ(rig.grapple.state, Grapple::kIdle) << "the firing hand let go";

  // The hand was free long before this, so a shot would come if the time were merely paused. It
  // starts from zero instead: 20 frames plus the pull make 21.
  hands[0].holding_item = true;
  frames(60);
  hands[0].holding_item = false;
  frames(20);
  EXPECT_TRUE(pull(0, 1.0f).empty()) << "holding an item restarts the wait";
  EXPECT_NEAR(controls.FreeTime(0), 21.0f * kFrame, 1e-4f);
}

TEST(GrappleControlsTest, PullingTheFiringHandBackHaulsOnTheRopeAndStoppingStopsTheReel) {
  GrappleRig rig;
  rig.Ready();
  GrappleControls controls;
  rig.grapple.Attach(glm::vec3(0.0f, 12.0f, 0.0f), NullEntity, 1);  // swing mode, fired by the right hand
  const float length = rig.world.GrappleLength();
  glm::vec3 hand(0.3f, 1.5f, 0.0f);
  GrappleHaul haul;
  int pulses = 0;
  for (int i = 0; i < 10; ++i) {  // the hand comes down, away from the anchor, at 2 m/s
    hand.y -= 2.0f * kFrame;
    // The anchor is straight above, so moving the hand down at 2 m/s counts fully as a haul. The
    // velocity comes back in the result and is not applied to the world here, and the character
    // stays put during the loop.
    haul = controls.Haul(rig.grapple, kFrame, true, hand, rig.world.CharacterPosition(), glm::vec3(0.0f), {});
    pulses += haul.pulse;
  }
  EXPECT_NEAR(controls.HaulSpeed(), 2.0f, 0.05f);
  EXPECT_EQ(pulses, 1) << "one pulse as the haul starts";
  ASSERT_TRUE(haul.set_velocity);
  EXPECT_GT(haul.velocity.y, 0.5f) << "toward the anchor";
  // The first physics step since attaching, so the shorter rope shows up only now.
  rig.Frames(1);
  EXPECT_LT(rig.world.GrappleLength(), length - 0.1f) << "the rope reels in";

  // The hand no longer moves, and the speed has to drop below 2 without having to reach 0 within
  // five frames.
  for (int i = 0; i < 5; ++i)
    haul = controls.Haul(rig.grapple, kFrame, true, hand, rig.world.CharacterPosition(), glm::vec3(0.0f), {});
  EXPECT_LT(controls.HaulSpeed(), 2.0f) << "a still hand lets the haul fade";
  controls.Haul(rig.grapple, kFrame, false, hand, rig.world.CharacterPosition(), glm::vec3(0.0f), {});
  EXPECT_EQ(controls.HaulSpeed(), 0.0f) << "an untracked hand hauls nothing";
  // Measured after the untracked call, so one more step shows whether a reel speed was left
  // running.
  const float held = rig.world.GrappleLength();
  rig.Frames(1);
  EXPECT_NEAR(rig.world.GrappleLength(), held, 1e-4f) << "and the reel stopped";
}

}  // namespace
}  // namespace qs::test
