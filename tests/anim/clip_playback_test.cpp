// Playing clips: choosing the clip, re-playing, cross-fades, blending over the rest or graph pose,
// events and their wrap rules, root motion, morph sums, and what unknown names and dead targets do.
#include <cmath>
#include <limits>

#include "anim/anim_fixture.h"

namespace qs::test {
namespace {

// Tests how a scene plays named animation clips: starting, replaying, fading, blending, firing
// events, moving the root and summing morph weights. A test typically builds a small rig, adds
// clips with hand-picked keys, starts one with PlayAnimation and lets UpdateClips advance the
// records in scene.playing and write the nodes, then reads records or components back. Fade
// weights move by elapsed time over fade length, so the expected numbers follow from the step
// sizes. Fixture tests each get a fresh scene and rig, and the case tables that advance clips
// build a scene per case, so no time or weight carries over between cases.
class ClipPlayback : public ::testing::Test {
 protected:
  Scene scene;
  // Built from scene, so it must stay declared after it: members are initialised in declaration
  // order.
  Rig rig = MakeRig(scene);
  // Returns the first playing record whose clip has this name, or null when there is none. The
  // pointer reaches into scene.playing, so look it up again after a call that may add or drop
  // records rather than keeping it.
  const PlayingClip* Record(const std::string& name) const {
    for (const PlayingClip& p : scene.playing)
      if (scene.clips[size_t(p.clip)].name == name) return &p;
    return nullptr;
  }
};

TEST_F(ClipPlayback, ReplayingAPlayingClipKeepsOneRecordAndOnlyALoopKeepsItsTime) {
  struct Case {
    PlayOptions replay;
    float time;
  };
  // Both cases first play the clip as a loop to 0.4 s. Replaying it as a loop leaves the time at
  // 0.4, while replaying it as a one-shot starts again from 0; the record takes the new loop flag
  // either way.
  for (const Case& c : {Case{Looping(), 0.4f}, Case{Once(), 0.0f}}) {
    Scene s;
    const Rig r = MakeRig(s);
    AddClip(s, "slide", {SlideX(r.bone, 0, 2)});
    ASSERT_TRUE(s.PlayAnimation("slide", Looping(), NullEntity));
    s.UpdateClips(0.4f);
    ASSERT_TRUE(s.PlayAnimation("slide", c.replay, NullEntity));
    ASSERT_EQ(s.playing.size(), 1u);
    EXPECT_FLOAT_EQ(s.playing[0].time, c.time) << "loop " << c.replay.loop;
    EXPECT_EQ(s.playing[0].loop, c.replay.loop);
  }
  // A looping replay during a fade-out fades back in from the weight it had reached.
  AddClip(scene, "slide", {SlideX(rig.bone, 0, 2)});
  scene.PlayAnimation("slide", Looping(), NullEntity);
  scene.UpdateClips(0.1f);
  // A stop over 1 s followed by a 0.5 s update leaves weight 0.5 and the record still in place,
  // which is the state the replay has to pick up.
  scene.StopAnimation("slide", 1.0f, NullEntity);
  scene.UpdateClips(0.5f);
  EXPECT_NEAR(scene.playing[0].weight, 0.5f, 1e-5f);
  // The weight must not jump on replay: it stays 0.5 and then climbs at 1 per second, so 0.25 s
  // more gives 0.75. The clip kept running during the fade-out, hence a time of 0.1 + 0.5 + 0.25 =
  // 0.85.
  scene.PlayAnimation("slide", Looping(1.0f), NullEntity);
  EXPECT_NEAR(scene.playing[0].weight, 0.5f, 1e-5f);
  scene.UpdateClips(0.25f);
  EXPECT_NEAR(scene.playing[0].weight, 0.75f, 1e-5f);
  EXPECT_NEAR(scene.playing[0].time, 0.85f, 1e-5f);
}

TEST_F(ClipPlayback, CrossFadesHandOverSharedNodesAndTheRestPoseFillsAShortfall) {
  AddClip(scene, "a", {SlideX(rig.bone, 0, 0)});  // holds x 0
  AddClip(scene, "b", {SlideX(rig.bone, 4, 4)});  // holds x 4
  AddClip(scene, "other", {SlideX(rig.tip, 1, 1)});  // drives another node: untouched by both

  // Fade 0: the old clip drops to weight 0 at once and goes at the next update.
  scene.PlayAnimation("a", Looping(), NullEntity);
  scene.PlayAnimation("other", Looping(), NullEntity);
  scene.UpdateClips(0.1f);
  ASSERT_TRUE(scene.PlayAnimation("b", Looping(), NullEntity));
  // Dereferencing is fine only because the old record outlives the PlayAnimation call; it is the
  // update below that removes it, after which Record gives null.
  EXPECT_EQ(Record("a")->weight, 0.0f);
  EXPECT_EQ(Record("b")->weight, 1.0f);
  scene.UpdateClips(0.1f);
  EXPECT_EQ(Record("a"), nullptr);
  ASSERT_NE(Record("other"), nullptr);
  EXPECT_EQ(Record("other")->weight, 1.0f);
  EXPECT_FLOAT_EQ(Local(scene, rig.bone).position.x, 4.0f);

  // Fade 0.25 s from a clip at full weight: one falls as the other rises, summing to 1.
  scene.PlayAnimation("a", Looping(0.25f), NullEntity);
  // Half of the 0.25 s fade puts both weights at 0.5, so x = 0.5 * 0 + 0.5 * 4 = 2. The second
  // half brings b to 0, where its record is dropped, and leaves x at a's 0.
  scene.UpdateClips(0.125f);
  EXPECT_NEAR(Record("a")->weight, 0.5f, 1e-5f);
  EXPECT_NEAR(Record("b")->weight, 0.5f, 1e-5f);
  EXPECT_NEAR(Local(scene, rig.bone).position.x, 2.0f, 1e-5f);
  scene.UpdateClips(0.125f);
  EXPECT_EQ(Record("b"), nullptr) << "faded out and dropped";
  EXPECT_NEAR(Local(scene, rig.bone).position.x, 0.0f, 1e-5f);

  // From a clip still fading in (weight 0.5): both end at 0.25, and the rest pose (x 10) fills 0.5.
  Scene s;
  // A separate scene, because this part needs a clip that has not reached full weight, with
  // nothing else driving the bone.
  const Rig r = MakeRig(s);
  AddClip(s, "a", {SlideX(r.bone, 0, 0)});
  AddClip(s, "b", {SlideX(r.bone, 4, 4)});
  s.PlayAnimation("a", Looping(0.25f), NullEntity);
  s.UpdateClips(0.125f);
  s.PlayAnimation("b", Looping(0.25f), NullEntity);
  // Both fades run at 1 / 0.25 = 4 per second, so 0.0625 s moves each weight by 0.25: a falls from
  // 0.5 to 0.25 and b rises from 0 to 0.25. The missing 0.5 goes to the rest pose, giving x = 5 +
  // 0 + 1 = 6.
  s.UpdateClips(0.0625f);
  EXPECT_NEAR(s.playing[0].weight + s.playing[1].weight, 0.5f, 1e-5f);
  EXPECT_NEAR(Local(s, r.bone).position.x, 0.5f * 10.0f + 0.25f * 0.0f + 0.25f * 4.0f, 1e-4f);
}

TEST(ClipBlending, AHalfWeightClipBlendsOverItsBasePose) {
  enum class Base { Rest, None, Graph };
  struct Case {
    const char* what;
    Base base;
    float x;  // the sample is 1 at time 0.5, the rest 10, the graph's pose 4
  };
  // With weight 0.5 and a sample of 1, the rest pose gives 0.5 * 1 + 0.5 * 10 = 5.5 and the graph
  // pose 0.5 * 1 + 0.5 * 4 = 2.5. Without either there is nothing to blend over, so the sample
  // counts in full despite the half weight.
  for (const Case& c : {Case{"rest pose", Base::Rest, 5.5f}, Case{"no rest pose", Base::None, 1.0f},
                        Case{"graph pose", Base::Graph, 2.5f}}) {
    Scene scene;
    const Rig rig = MakeRig(scene);
    // The graph case loses its rest pose too, so the 4 set below is the only base left for the
    // clip to blend over.
    if (c.base != Base::Rest) scene.registry.Remove<RestPose>(rig.bone);
    if (c.base == Base::Graph) {
      scene.registry.Emplace<GraphPosed>(rig.bone);
      scene.registry.Get<Transform>(rig.bone).position = {4, 0, 0};
    }
    AddClip(scene, "slide", {SlideX(rig.bone, 0, 2)});
    scene.PlayAnimation("slide", Looping(1.0f), NullEntity);
    scene.UpdateClips(0.5f);
    // Stops the test if the fade did not land on one half, since the expected positions all assume
    // that weight.
    ASSERT_NEAR(scene.playing[0].weight, 0.5f, 1e-6f);
    EXPECT_NEAR(Local(scene, rig.bone).position.x, c.x, 1e-5f) << c.what;
  }
}

TEST(ClipBlending, RotationsAndScalesBlendAndNormalise) {
  Scene scene;
  const Rig rig = MakeRig(scene);
  const glm::quat quarter = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 0, 1));
  // Both keys of each channel are equal, so the sample is the same at any time and only the fade
  // weight shapes the result.
  AddClip(scene, "turn",
          {Channel(rig.bone, 1, {0, 1}, {Quat(quarter), Quat(quarter)}),
           Channel(rig.bone, 2, {0, 1}, {{3, 3, 3, 0}, {3, 3, 3, 0}})});
  scene.PlayAnimation("turn", Looping(1.0f), NullEntity);
  scene.UpdateClips(0.5f);  // weight 0.5 over the identity rest rotation and unit scale
  const Transform& t = Local(scene, rig.bone);
  EXPECT_NEAR(glm::length(t.rotation), 1.0f, 1e-5f);
  // Half weight between no turn and 90 degrees gives 45, and the scale becomes 0.5 * 1 + 0.5 * 3 =
  // 2. The length check above catches a blended quaternion that was left unnormalised.
  EXPECT_NEAR(glm::degrees(glm::angle(t.rotation)), 45.0f, 0.01f);
  EXPECT_NEAR(t.scale.x, 2.0f, 1e-5f);
}

TEST(ClipEvents, EventsFollowTheWrapRules) {
  struct Case {
    const char* what;
    PlayOptions options;
    float dt;
    int frames;
    std::vector<std::string> expected;
  };
  // Steps of 0.25 are exact in binary, so frames land right on the event times. Looping goes 0.25,
  // 0.5 (half), 0.75, 1.0 (end), then wraps to 0.25 (start), and ten frames give seven events. The
  // one-shot reaches its end on frame 4 and the five frames after that add nothing. In the 10 s
  // fade the weight is still only 0.225 after 2.25 s.
  const std::vector<Case> cases = {
      // 0 never on the first frame; the one at the duration before the wrap, 0 right after it.
      {"looping", Looping(), 0.25f, 10, {"half", "end", "start", "half", "end", "start", "half"}},
      {"once", Once(), 0.25f, 9, {"half", "end"}},
      // A step of a whole cycle or more fires the events up to the new time once.
      {"whole cycle", Looping(), 1.25f, 1, {"start"}},
      {"below weight 0.5", Looping(10.0f), 0.25f, 9, {}},
      {"speed 0", Looping(0.0f, 0.0f), 0.25f, 9, {}},
      {"backwards", Looping(0.0f, -1.0f), 0.25f, 9, {}},
  };
  for (const Case& c : cases) {
    Scene scene;
    const Rig rig = MakeRig(scene);
    AddClip(scene, "ev", {SlideX(rig.bone, 0, 2)}, {{0.0f, "start"}, {0.5f, "half"}, {1.0f, "end"}});
    scene.PlayAnimation("ev", c.options, NullEntity);
    // Events pile up in scene.anim_events over the frames, so the comparison covers the order of
    // the whole run, not just the last update.
    for (int f = 0; f < c.frames; ++f) scene.UpdateClips(c.dt);
    EXPECT_EQ(EventNames(scene), c.expected) << c.what;
    for (const AnimEvent& e : scene.anim_events) {
      // The clip was played with a null entity, yet its events carry the bone that its channel
      // drives.
      EXPECT_EQ(e.entity, rig.bone) << c.what;
      EXPECT_EQ(e.clip_name, "ev");
    }
  }
}

TEST(ClipEvents, FireClipEventsHandlesWrapsAndBadInput) {
  Scene scene;
  const Rig rig = MakeRig(scene);
  const int32_t clip = AddClip(scene, "ev", {SlideX(rig.bone, 0, 2)}, {{0.0f, "start"}, {1.0f, "end"}});
  // Going from 0.9 to 0.1 in a loop means a wrap: the event at 1.0 belongs to the old cycle and
  // must come before the one at 0.
  scene.FireClipEvents(clip, 0.9f, 0.1f, true, 1.0f, rig.bone);
  EXPECT_EQ(EventNames(scene), (std::vector<std::string>{"end", "start"}));
  scene.anim_events.clear();
  scene.FireClipEvents(clip, 0.9f, 0.1f, false, 1.0f, rig.bone);  // a wrap of a clip that does not loop
  // The range -1 to 1 spans both event times, so in these three calls the silence comes from the
  // zero fifth argument or from a clip index one past the end or below zero, not from the times.
  scene.FireClipEvents(clip, -1.0f, 1.0f, true, 0.0f, rig.bone);
  scene.FireClipEvents(clip + 1, -1.0f, 1.0f, true, 1.0f, rig.bone);
  scene.FireClipEvents(-1, -1.0f, 1.0f, true, 1.0f, rig.bone);
  EXPECT_TRUE(scene.anim_events.empty());
}

TEST(RootMotion, TheTopNodeTravelsAcrossWrapsWhileTheRootNodeStaysPut) {
  struct Case {
    const char* what;
    glm::quat topRotation;
    glm::vec3 travel;  // of the top node after 1.5 s of a clip moving 1 m along x a second
  };
  const glm::quat quarter = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
  // A turn of 90 degrees about y carries +x onto -z, so the same clip moves the turned character
  // along -z: travel is applied in the top node's own orientation.
  for (const Case& c : {Case{"unturned", glm::quat(1, 0, 0, 0), {1.5f, 0, 0}},
                        Case{"turned a quarter about y", quarter, {0, 0, -1.5f}}}) {
    Scene scene;
    Transform top;
    top.rotation = c.topRotation;
    const Entity character = scene.CreateEntity("Character", top);
    const Entity hips = AddChild(scene, "Hips", character);
    scene.registry.Emplace<RestPose>(hips);
    // x runs from 0.2 to 1.2 and y from 1 to 1.5 over one second. The horizontal part becomes
    // travel of the character; the climb stays on the hips.
    AddClip(scene, "walk",
            {Channel(hips, 0, {0, 1}, {{0.2f, 1, 0.3f, 0}, {1.2f, 1.5f, 0.3f, 0}}),
             Channel(hips, 1, {0, 1}, {{0, 0, 0, 1}, {0, 0, 0, 1}})});
    PlayOptions walk = Looping();
    walk.root_motion = true;
    scene.PlayAnimation("walk", walk, NullEntity);
    // The clip time goes 0.3, 0.6, 0.9, 0.2, 0.5. Taking plain differences would lose a metre at
    // the wrap, whereas the expected 1.5 m counts the full 5 * 0.3 s. At time 0.5 the hips' y is 1
    // + 0.5 * 0.5 = 1.25.
    for (int f = 0; f < 5; ++f) scene.UpdateClips(0.3f);  // wraps on the fourth step
    const glm::vec3 at = Local(scene, character).position;
    EXPECT_NEAR(at.x, c.travel.x, 1e-4f) << c.what;
    EXPECT_NEAR(at.y, 0.0f, 1e-6f) << c.what << ": no vertical travel";
    EXPECT_NEAR(at.z, c.travel.z, 1e-4f) << c.what;
    const glm::vec3 hipsAt = Local(scene, hips).position;
    EXPECT_FLOAT_EQ(hipsAt.x, 0.2f) << c.what << ": the first key's x";
    EXPECT_FLOAT_EQ(hipsAt.z, 0.3f);
    EXPECT_NEAR(hipsAt.y, 1.25f, 1e-5f) << c.what << ": y is sampled (time 0.5)";
  }
}

TEST(MorphSums, TotalsAboveOneAreDividedAndLowerTotalsWrittenAsTheyAre) {
  struct Case {
    const char* what;
    int channels;  // weights channels on the one node
    float fade;    // reaching weight 0.5 after 0.5 s, or 1 at once
    std::vector<float> expected;
  };
  // The total is the sum of the clip weights reaching the node, not of the morph values. Two
  // channels at full weight add up to 0.4 and 1.6, divided by 2 gives 0.2 and 0.8; one at half
  // weight stays at 0.1 and 0.4 undivided. The 7 in the third slot must survive, as the clip
  // covers two targets only.
  const std::vector<Case> cases = {
      {"one channel at full weight", 1, 0.0f, {0.2f, 0.8f, 7.0f}},
      {"two channels: total 2", 2, 0.0f, {0.2f, 0.8f, 7.0f}},
      {"one channel at weight 0.5", 1, 1.0f, {0.1f, 0.4f, 7.0f}},
      {"two channels at 0.5: total 1", 2, 1.0f, {0.2f, 0.8f, 7.0f}},
  };
  for (const Case& c : cases) {
    Scene scene;
    const Entity face = scene.CreateEntity("Face");
    scene.registry.Emplace<MorphWeights>(face, MorphWeights{{0, 0, 7}, {}});  // a third target no clip drives
    AnimationChannel w;
    w.target = face;
    w.path = 3;
    w.times = {0, 1};
    w.weights_per_key = 2;
    // Two keys of two targets each, stored key after key. The keys are equal, so the sampling time
    // has no influence on the result.
    w.weights = {0.2f, 0.8f, 0.2f, 0.8f};
    // Repeats the same channel inside one clip, which is enough to have several contributions to
    // one node without a second clip.
    AddClip(scene, "smile", std::vector<AnimationChannel>(size_t(c.channels), w));
    scene.PlayAnimation("smile", Looping(c.fade), NullEntity);
    scene.UpdateClips(0.5f);
    const std::vector<float>& got = scene.registry.Get<MorphWeights>(face).weights;
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], c.expected[j], 1e-5f) << c.what << " target " << j;
  }
  // A node a weights channel drives gains the component.
  Scene scene;
  const Entity face = scene.CreateEntity("Face");
  AnimationChannel w;
  w.target = face;
  w.path = 3;
  w.times = {0};
  w.weights_per_key = 1;
  w.weights = {0.6f};
  AddClip(scene, "blink", {w});
  scene.PlayAnimation("blink", Looping(), NullEntity);
  scene.UpdateClips(0.1f);
  ASSERT_TRUE(scene.registry.AllOf<MorphWeights>(face));
  EXPECT_EQ(scene.registry.Get<MorphWeights>(face).weights, std::vector<float>{0.6f});
}

TEST_F(ClipPlayback, ClipAffectsDecidesByTheFirstLiveTarget) {
  const int32_t boneClip = AddClip(scene, "c", {SlideX(rig.bone, 0, 1)});
  const Entity stranger = scene.CreateEntity("Stranger");
  struct Case {
    const char* what;
    Entity entity;
    bool affects;
  };
  // A clip counts for an entity when its target is that entity or sits somewhere below it, so the
  // parent matches and the child does not.
  for (const Case& c : {Case{"null", NullEntity, true}, Case{"the target", rig.bone, true},
                        Case{"its parent", rig.root, true}, Case{"its child", rig.tip, false},
                        Case{"unrelated", stranger, false}})
    EXPECT_EQ(scene.ClipAffects(scene.clips[size_t(boneClip)], c.entity), c.affects) << c.what;

  // A dead first target hands the decision to the next live one; none alive affects nothing.
  const Entity gone = scene.CreateEntity("Gone");
  const int32_t mixed = AddClip(scene, "m", {SlideX(gone, 0, 1), SlideX(stranger, 0, 1)});
  // Destroyed after the clip was added, so the clip keeps a dead handle as its first target and
  // the check has to skip it.
  scene.registry.Destroy(gone);
  EXPECT_TRUE(scene.ClipAffects(scene.clips[size_t(mixed)], stranger));
  EXPECT_FALSE(scene.ClipAffects(scene.clips[size_t(mixed)], rig.root));
  scene.registry.Destroy(stranger);
  EXPECT_FALSE(scene.ClipAffects(scene.clips[size_t(mixed)], rig.root));
  // Null still answers true with no live target left, unlike a real entity.
  EXPECT_TRUE(scene.ClipAffects(scene.clips[size_t(mixed)], NullEntity));
}

TEST_F(ClipPlayback, NamesPickTheLastAffectedClipAndUnknownNamesChangeNothing) {
  const Entity other = scene.CreateEntity("Other");
  AddClip(scene, "idle", {SlideX(rig.bone, 0, 1)});
  AddClip(scene, "idle", {SlideX(other, 0, 1)});
  // The second idle clip drives a node outside the rig, so asking for the rig's root leaves clip
  // 0. With null both qualify and the later one, clip 1, wins.
  ASSERT_TRUE(scene.PlayAnimation("idle", Looping(), rig.root));
  EXPECT_EQ(scene.playing.back().clip, 0);
  ASSERT_TRUE(scene.PlayAnimation("idle", Looping(), NullEntity));
  EXPECT_EQ(scene.playing.back().clip, 1);

  // A copy, not a reference, so the loop below can show that refused calls left the weights alone
  // and began no fade.
  const std::vector<PlayingClip> before = scene.playing;
  EXPECT_FALSE(scene.PlayAnimation("nothing", Looping(), NullEntity));
  EXPECT_FALSE(scene.PlayAnimation("idle", Looping(), rig.tip));  // no idle clip below the tip
  scene.StopAnimation("nothing", 0.0f, NullEntity);
  EXPECT_FALSE(scene.IsPlaying("nothing", NullEntity));
  ASSERT_EQ(scene.playing.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(scene.playing[i].weight, before[i].weight);
}

TEST_F(ClipPlayback, IsPlayingEndsWithAStopOrTheEndOfAOneShot) {
  AddClip(scene, "once", {SlideX(rig.bone, 0, 1)});
  AddClip(scene, "loop", {SlideX(rig.tip, 0, 1)});
  scene.PlayAnimation("once", Once(), rig.root);
  // The loop drives the tip and the one-shot the bone, so starting it does not fade the other out
  // and both play side by side.
  scene.PlayAnimation("loop", Looping(), rig.root);
  scene.UpdateClips(0.5f);
  EXPECT_TRUE(scene.IsPlaying("once", rig.root));
  EXPECT_TRUE(scene.IsPlaying("loop", rig.tip));
  EXPECT_TRUE(scene.IsPlaying("loop", rig.bone)) << "the bone is above the loop's target";
  EXPECT_FALSE(scene.IsPlaying("once", rig.tip)) << "the tip is below the one-shot's target";
  // Takes the one-shot to 1.1 s, past its 1 s end. It stops counting as playing, but its record
  // stays so that the pose holds, which is why two records remain.
  scene.UpdateClips(0.6f);
  EXPECT_FALSE(scene.IsPlaying("once", NullEntity)) << "a finished one-shot";
  EXPECT_FLOAT_EQ(Local(scene, rig.bone).position.x, 1.0f) << "it still holds its last pose";
  ASSERT_EQ(scene.playing.size(), 2u);

  scene.StopAnimation("loop", 1.0f, NullEntity);
  EXPECT_FALSE(scene.IsPlaying("loop", NullEntity)) << "fading out is not playing";
  scene.UpdateClips(0.5f);
  EXPECT_EQ(scene.playing.size(), 2u) << "still shown while it fades";
  // The 1 s fade has now had 1.1 s, so the loop's record goes and only the finished one-shot is
  // left.
  scene.UpdateClips(0.6f);
  EXPECT_EQ(scene.playing.size(), 1u);
}

TEST(ClipRobustness, DeadTargetsHostileSpeedsAndParentCyclesLeaveTransformsFinite) {
  Scene scene;
  const Rig rig = MakeRig(scene);
  const Entity doomed = AddChild(scene, "Doomed", rig.root);
  AddClip(scene, "c", {SlideX(doomed, 0, 1), SlideX(rig.bone, 0, 2)});
  scene.PlayAnimation("c", Looping(), rig.root);
  // Destroyed while the clip plays, so the update meets a dead target in the first channel and
  // must still reach the second.
  scene.registry.Destroy(doomed);
  scene.UpdateClips(0.5f);
  EXPECT_FLOAT_EQ(Local(scene, rig.bone).position.x, 1.0f) << "the live channel still plays";

  // The steps matter as much as the speeds: infinity times a step of 0 is NaN, and 1e30 times 1 is
  // finite but far beyond any clip length.
  for (float speed : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f}) {
    scene.PlayAnimation("c", Looping(0.0f, speed), NullEntity);
    for (float dt : {0.0f, 0.016f, 1.0f}) scene.UpdateClips(dt);
    const glm::vec3 p = Local(scene, rig.bone).position;
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << "speed " << speed;
  }

  // Two nodes parented to each other: every walk ends.
  const Entity a = scene.CreateEntity("A");
  const Entity b = AddChild(scene, "B", a);
  // A now has B as its parent while B has A, so a climb through parents finds no top. The rig's
  // root is outside the ring, so the search for it cannot end by finding it.
  scene.registry.Emplace<Parent>(a, b);
  AddClip(scene, "loop", {SlideX(b, 0, 1)});
  EXPECT_FALSE(scene.ClipAffects(scene.clips.back(), rig.root));
  PlayOptions walk = Looping();
  // Root motion needs the top node above the target, which gives the update a climb of its own
  // through the ring.
  walk.root_motion = true;
  EXPECT_TRUE(scene.PlayAnimation("loop", walk, a));
  scene.UpdateClips(0.1f);
  EXPECT_TRUE(std::isfinite(Local(scene, a).position.x));
}

TEST(ClipTargets, SharesTargetsComparesNodesWhateverThePaths) {
  Scene scene;
  const Rig rig = MakeRig(scene);
  AnimationClip moves;
  moves.channels = {SlideX(rig.bone, 0, 1)};
  AnimationClip turns;
  // The shared bone is the second channel here and is rotated, not moved, so a comparison of first
  // channels or of paths would miss it. Asking in both directions shows that the order does not
  // matter.
  turns.channels = {Channel(rig.tip, 1, {0}, {{0, 0, 0, 1}}), Channel(rig.bone, 1, {0}, {{0, 0, 0, 1}})};
  AnimationClip elsewhere;
  elsewhere.channels = {SlideX(rig.root, 0, 1)};
  EXPECT_TRUE(moves.SharesTargets(turns));
  EXPECT_TRUE(turns.SharesTargets(moves));
  EXPECT_FALSE(moves.SharesTargets(elsewhere));
  // The set follows a clip whose channel list grew after its first use.
  moves.channels.push_back(SlideX(rig.root, 0, 1));
  EXPECT_TRUE(moves.SharesTargets(elsewhere));
}

}  // namespace
}  // namespace qs::test
