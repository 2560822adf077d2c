// Locomotion without a graph: a character's clip chosen by its speed, and a horse's gaits blended
// by speed with a shared cycle, a standing pose, backward steps and a leap's lean.
#include "anim/anim_fixture.h"

#include <cmath>

#include "anim/AnimGraphDef.h"

namespace qs::test {
namespace {

const PlayingClip* Record(const Scene& scene, int32_t clip) {
  for (size_t i = scene.playing.size(); i-- > 0;)
    if (scene.playing[i].clip == clip) return &scene.playing[i];
  return nullptr;
}

// "Walker" -> "Bone" with clips idle, walk, run and wave on the bone. A time step of 1/8 s makes the
// smoothed speed equal the measured one at once.
class Character : public ::testing::Test {
 protected:
  static constexpr float kDt = 0.125f;
  Scene scene;
  Rig rig = MakeRig(scene, {0, 0, 0});
  int32_t idle = AddClip(scene, "idle", {SlideX(rig.bone, 0, 1)});
  int32_t walk = AddClip(scene, "walk", {SlideX(rig.bone, 0, 2)});
  int32_t run = AddClip(scene, "run", {SlideX(rig.bone, 0, 3)});
  int32_t wave = AddClip(scene, "wave", {SlideX(rig.bone, 0, 4)});
  CharacterAnimation& anim = scene.registry.Emplace<CharacterAnimation>(rig.root, CharacterAnimation{"idle", "walk", "run"});

  void Move(float speed, int frames = 4) {
    for (int i = 0; i < frames; ++i) {
      scene.registry.Get<Transform>(rig.root).position.x += speed * kDt;
      UpdateCharacterAnimation(scene, kDt);
    }
  }
};

TEST_F(Character, ClipAndRateFollowTheSpeed) {
  struct Case {
    float speed;
    const char* clip;
    float rate;
  } cases[] = {{0, "idle", 1}, {1.4f, "walk", 1}, {2.6f, "walk", 2.6f / 1.4f}, {2.8f, "run", 0.7f}, {10, "run", 2}};
  for (const Case& c : cases) {
    Move(c.speed);
    EXPECT_EQ(anim.current, c.clip) << c.speed;
    const PlayingClip* r = Record(scene, anim.current == "idle" ? idle : anim.current == "walk" ? walk : run);
    ASSERT_NE(r, nullptr) << c.speed;
    EXPECT_NEAR(r->speed, c.rate, 1e-4f) << c.speed;
  }
}

TEST_F(Character, WithoutRunFiveMetresASecondWalksAtRateTwo) {
  anim.run_clip.clear();
  Move(5);
  EXPECT_EQ(anim.current, "walk");
  EXPECT_EQ(Record(scene, walk)->speed, 2.0f);
}

TEST_F(Character, AOneShotSuspendsTheChoiceAndALoopDoesNot) {
  Move(1.4f);
  ASSERT_EQ(anim.current, "walk");
  ASSERT_TRUE(scene.PlayAnimation("wave", Once(), rig.root));
  Move(4);
  EXPECT_EQ(anim.current, "") << "the one-shot has the character";
  EXPECT_EQ(Record(scene, run), nullptr);
  scene.playing.clear();
  ASSERT_TRUE(scene.PlayAnimation("wave", Looping(), rig.root));
  Move(4);
  EXPECT_EQ(anim.current, "run");
}

TEST_F(Character, AGraphTakesTheCharacterOver) {
  scene.registry.Emplace<AnimGraph>(rig.root, AnimGraph{"{}"});
  Move(3);
  EXPECT_EQ(anim.current, "");
  EXPECT_TRUE(scene.playing.empty());
}

// A horse facing -z with gaits walk (from 2 m/s) and gallop (from 6 m/s), a stand clip and a body
// part. A time step of 1/6 s makes the smoothed speed and turn equal the measured ones at once.
class Horse : public ::testing::Test {
 protected:
  static constexpr float kDt = 1.0f / 6.0f;
  Scene scene;
  Entity horse = scene.CreateEntity("Horse");
  Entity body = AddChild(scene, "Body", horse, Transform{{0, 1.5f, 0}, {1, 0, 0, 0}, {1, 1, 1}});
  Entity leg = AddChild(scene, "Leg", body);
  int32_t walk = AddClip(scene, "walk", {SlideX(leg, 0, 1, 1.0f)});
  int32_t gallop = AddClip(scene, "gallop", {SlideX(leg, 0, 1, 0.5f)});
  int32_t stand = AddClip(scene, "stand", {SlideX(leg, 5, 6)});
  GaitAnimation& gait = scene.registry.Emplace<GaitAnimation>(
      horse, GaitAnimation{{"walk", "gallop"}, "stand", {2.0f, 6.0f}, {2.0f, 6.0f}});

  void Move(glm::vec3 velocity, int frames = 3) {
    for (int i = 0; i < frames; ++i) {
      scene.registry.Get<Transform>(horse).position += velocity * kDt;
      UpdateGait(scene, kDt);
    }
  }
  float Weight(int32_t clip) {
    const PlayingClip* r = Record(scene, clip);
    return r ? r->weight : 0.0f;
  }
};

TEST_F(Horse, GaitsCrossInTheBandAroundTheMidpoint) {
  struct Case {
    float speed, walk, gallop;
    int32_t dominant;
  } cases[] = {{3.3f, 1, 0, 0}, {4.0f, 0.5f, 0.5f, -2}, {4.7f, 0, 1, 1}, {8.0f, 0, 1, 1}};
  for (const Case& c : cases) {
    Move({0, 0, -c.speed});
    EXPECT_NEAR(gait.weights[0], c.walk, 1e-4f) << c.speed;
    EXPECT_NEAR(gait.weights[1], c.gallop, 1e-4f) << c.speed;
    if (c.dominant != -2) EXPECT_EQ(gait.current_gait, c.dominant) << c.speed;  // -2: a tie, either gait
    else EXPECT_GE(gait.current_gait, 0);
    EXPECT_NEAR(Weight(walk), c.walk, 1e-4f);
    EXPECT_NEAR(Weight(stand), 0.0f, 1e-6f);
  }
  const float phase = gait.phase;
  Move({0, 0, -8.0f}, 1);
  EXPECT_NEAR(gait.phase, std::fmod(phase + kDt * (8.0f / 6.0f) / 0.5f, 1.0f), 1e-4f);
  EXPECT_NEAR(Record(scene, gallop)->time, 0.5f * gait.phase, 1e-5f) << "every gait shows the shared phase";
  EXPECT_EQ(Record(scene, gallop)->speed, 0.0f);
}

TEST_F(Horse, AStillHorseShowsOnlyItsStandClip) {
  Move({0, 0, 0}, 4);
  EXPECT_EQ(Weight(stand), 1.0f);
  EXPECT_EQ(Record(scene, stand)->time, 0.0f);
  EXPECT_EQ(Weight(walk), 0.0f);
  EXPECT_EQ(gait.current_gait, -1);
  EXPECT_EQ(gait.phase, 0.0f);
}

TEST_F(Horse, BackwardsRunsTheSlowestCycleBackwards) {
  Move({0, 0, -2.0f}, 2);
  const float phase = gait.phase;
  Move({0, 0, 3.0f}, 1);
  EXPECT_LT(gait.speed, 0.0f);
  EXPECT_EQ(gait.weights[0], 1.0f);
  EXPECT_NEAR(gait.phase, phase - kDt * 1.5f + (phase - kDt * 1.5f < 0 ? 1.0f : 0.0f), 1e-4f);
}

TEST_F(Horse, ALeapLeansThirteenDegreesAboutAPointAMetreUp) {
  Move({0, 0, -4.0f}, 2);
  const float phase = gait.phase;
  scene.registry.Get<Transform>(horse).position += glm::vec3(0, 5.0f, -4.0f) * 0.1f;
  UpdateGait(scene, 0.1f);  // 10 dt = 1: the lean reaches its target at once
  EXPECT_NEAR(gait.lean, glm::radians(13.0f), 1e-5f);
  const Transform& t = Local(scene, body);
  EXPECT_NEAR(glm::angle(t.rotation), glm::radians(13.0f), 1e-4f);
  const glm::vec3 expected = glm::vec3(0, 1, 0) + glm::angleAxis(glm::radians(13.0f), glm::vec3(1, 0, 0)) * glm::vec3(0, 0.5f, 0);
  EXPECT_NEAR(glm::distance(t.position, expected), 0.0f, 1e-5f);
  // At 4 m/s: walk at rate 2 and gallop at rate 2/3 over 0.5 s, half each, slowed to 0.3.
  EXPECT_NEAR(gait.phase, std::fmod(phase + (0.5f * 2.0f + 0.5f * (4.0f / 6.0f) / 0.5f) * 0.1f * 0.3f, 1.0f), 1e-4f);

  Move({0, 0, -4.0f}, 40);
  EXPECT_EQ(gait.lean, 0.0f);
  EXPECT_EQ(Local(scene, body).position, glm::vec3(0, 1.5f, 0)) << "level again";
}

TEST_F(Horse, TheVehicleStepDrivesSpeedAndLean) {
  gait.time_since_driven = 0;
  gait.driven_speed = 4.0f;
  gait.driven_lean = -1.0f;
  UpdateGait(scene, 0.1f);  // the horse itself stands still
  EXPECT_NEAR(gait.speed, 4.0f * 0.6f, 1e-5f);
  EXPECT_EQ(gait.lean_input, -1.0f);
  EXPECT_NEAR(gait.lean, -glm::radians(13.0f), 1e-5f);
}

}  // namespace
}  // namespace qs::test
