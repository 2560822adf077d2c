// Cinematics from their level text to their end: parsing and its tolerance of bad values, the
// clock with its events, skips, stops and replacements, the cut in force and the camera it
// places, clip tracks pinned to the clock, and the controls and camera given back.
#include <gtest/gtest.h>

#include <glm/glm.hpp>

#include "anim/Cinematics.h"
#include "anim_fixture.h"
#include "app/core/Camera.h"
#include "app/core/GameContext.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

// Drives Cinematics without a player: a test loads a level text, calls Play and then advances the
// clock with Step, which returns the signals of that update. The context points at the scene and
// camera of the same object, so a CinematicLevel must stay where it was built. Play already
// changes the context, while events, cuts and the end come from Step. The camera is placed only by
// a separate ApplyCamera after a Step. Names turns the signals into short strings, so that order
// and content are compared at once.
struct CinematicLevel {
  Scene scene;
  Camera camera;
  GameContext context;
  Cinematics cinematics;
  CinematicLevel() {
    context.scene = &scene;
    context.camera = &camera;
  }
  std::vector<CinematicSignal> Step(float dt = 0.1f) { return cinematics.Update(dt, scene, context); }
};

// "event:name:skipped" or "end:skipped" per signal, for comparing whole lists.
std::vector<std::string> Names(const std::vector<CinematicSignal>& signals) {
  // An event "b" of "one" that was skipped becomes "one.b:skipped" and one that fired normally
  // "one.b"; an end always says which it was, "one.end:done" or "one.end:skipped".
  std::vector<std::string> out;
  for (const CinematicSignal& s : signals)
    out.push_back(s.ended ? s.cinematic + ".end:" + (s.skipped ? "skipped" : "done")
                          : s.cinematic + "." + s.event + (s.skipped ? ":skipped" : ""));
  return out;
}

using Strings = std::vector<std::string>;

// Covers reading in one text: an entry that isn't an object is left out, a bad value inside a
// record falls back to its default, and a bad list element is dropped without losing its
// neighbours.
TEST(CinematicsTest, LoadReadsEveryRecordInByteOrderAndToleratesValuesOfTheWrongType) {
  test::LogCapture log;
  Cinematics c;
  c.Load(R"({
    "b": {"duration": 3, "letterbox": 0.9, "skippable": false,
          "tracks": [{"object": "Door", "clip": "open", "start": 1.5, "clip_start": 0.25}],
          "events": [{"time": 2, "name": "late"}, {"time": 1, "name": "early"}, {"time": 1, "name": "second"}]},
    "B": {"letterbox": -1, "hide_hud": "yes", "cuts": {"time": 0}},
    "a": {"cuts": [{"time": "1", "camera": "X"}, 7, {"time": 0.5, "camera": "Y", "fov": 40}]},
    "note": "not a cinematic"
  })");
  ASSERT_EQ(c.Count(), 3u);
  // Upper case sorts before lower case in byte order, hence B, a, b and not the order of the text.
  EXPECT_EQ(c.cinematics[0].name, "B");
  EXPECT_EQ(c.cinematics[1].name, "a");
  EXPECT_EQ(c.cinematics[2].name, "b");
  EXPECT_TRUE(log.Has("info ", "Cinematics: 3 in the level"));

  const Cinematic& upper = *c.Find("B");
  // The letterbox is limited to the range 0 to 0.4, so -1 becomes 0 here and 0.9 becomes 0.4 in
  // "b" below.
  EXPECT_FLOAT_EQ(upper.letterbox, 0.0f);
  EXPECT_TRUE(upper.hide_hud) << "a text in place of a boolean keeps the default";
  EXPECT_TRUE(upper.cuts.empty());
  EXPECT_TRUE(log.Contains("Cinematic \"B\": \"hide_hud\""));
  EXPECT_TRUE(log.Contains("Cinematic \"B\": \"cuts\" isn't a list"));

  const Cinematic& a = *c.Find("a");
  ASSERT_EQ(a.cuts.size(), 1u) << "the cut with a text time and the number are left out";
  EXPECT_EQ(a.cuts[0].camera, "Y");
  EXPECT_FLOAT_EQ(a.cuts[0].fov, 40.0f);
  // Two warnings: one for the cut whose time is a text and one for the bare 7.
  EXPECT_EQ(log.Count("Cinematic \"a\": a cut of the wrong shape is left out"), 2);

  const Cinematic& b = *c.Find("b");
  EXPECT_FLOAT_EQ(b.letterbox, 0.4f);
  EXPECT_FALSE(b.skippable);
  ASSERT_EQ(b.tracks.size(), 1u);
  EXPECT_FLOAT_EQ(b.tracks[0].end, 1.5f) << "a missing end is the start";
  EXPECT_FLOAT_EQ(b.tracks[0].speed, 1.0f);
  EXPECT_TRUE(b.tracks[0].hold);
  ASSERT_EQ(b.events.size(), 3u);
  // Sorted by time, and the two events at time 1 keep the order they have in the text.
  EXPECT_EQ(b.events[0].name, "early");
  EXPECT_EQ(b.events[1].name, "second");
  EXPECT_EQ(b.events[2].name, "late");
  EXPECT_EQ(c.Find("note"), nullptr);

  // The first and last are valid JSON but not an object, and get the same warning as broken text.
  // A failed Load also drops the records of the one before, so the count goes to 0.
  for (const char* bad : {"[1, 2]", "{not json", "\"text\""}) {
    log.Clear();
    c.Load(bad);
    EXPECT_EQ(c.Count(), 0u) << bad;
    EXPECT_TRUE(log.Has("warn ", "Cinematics: qs_cinematics isn't JSON")) << bad;
  }
  log.Clear();
  c.Load("");
  EXPECT_TRUE(log.Lines().empty()) << "a level without cinematics says nothing";
}

// The clock passes 0 and the end in the same update, so the event at 0 comes first and the end
// after it. The event at 1 lies past the duration and is never handed out. A playing index of -1
// means that nothing runs.
TEST(CinematicsTest, ADurationZeroCinematicEndsOnItsFirstUpdateWithItsTimeZeroEvents) {
  CinematicLevel l;
  l.cinematics.Load(R"({"flash": {"duration": 0, "events": [{"time": 0, "name": "go"}, {"time": 1, "name": "never"}]}})");
  ASSERT_TRUE(l.cinematics.Play("flash", l.context, 0.0f));
  EXPECT_EQ(Names(l.Step(1.0f / 60.0f)), (Strings{"flash.go", "flash.end:done"}));
  EXPECT_EQ(l.cinematics.playing, -1);
  EXPECT_TRUE(l.Step().empty());
}

// The three ways to end early differ in what they hand out. A skip still delivers the remaining
// events, marked as skipped, while a stop delivers only the end.
TEST(CinematicsTest, SkipStopAndReplaceEndTheCinematicAsSkipped) {
  const char* level = R"({
    "one": {"duration": 2, "events": [{"time": 0.5, "name": "a"}, {"time": 1.5, "name": "b"}, {"time": 9, "name": "z"}]},
    "two": {"duration": 2, "skippable": false, "events": [{"time": 0, "name": "start"}]}})";
  {
    CinematicLevel l;
    l.cinematics.Load(level);
    l.cinematics.Play("one", l.context, 0.0f);
    EXPECT_EQ(Names(l.Step(0.6f)), (Strings{"one.a"}));
    // Only a request: its signals come out of the next Step.
    l.cinematics.Skip();
    EXPECT_EQ(Names(l.Step(0.01f)), (Strings{"one.b:skipped", "one.end:skipped"})) << "the event past the end never fires";
  }
  {
    CinematicLevel l;
    l.cinematics.Load(level);
    l.cinematics.Play("one", l.context, 0.0f);
    l.Step(0.6f);
    l.cinematics.Stop();
    // This step would carry the clock from 0.6 to 1.6, past "b" at 1.5, yet the event isn't
    // delivered because the stop comes first.
    EXPECT_EQ(Names(l.Step(1.0f)), (Strings{"one.end:skipped"}));
    EXPECT_TRUE(l.Step(1.0f).empty());
  }
  {
    CinematicLevel l;
    l.cinematics.Load(level);
    l.cinematics.Stop();  // nothing runs: dropped, not kept for the next one
    l.cinematics.Play("two", l.context, 0.0f);
    l.cinematics.Skip();  // not skippable
    EXPECT_EQ(Names(l.Step(0.1f)), (Strings{"two.start"}));
    l.cinematics.Play("one", l.context, 0.0f);
    // The replaced cinematic gets its end before the new one sends its first event, so a listener
    // never sees the two interleaved.
    EXPECT_EQ(Names(l.Step(0.6f)), (Strings{"two.end:skipped", "one.a"}));
  }
  CinematicLevel l;
  l.cinematics.Load(level);
  EXPECT_FALSE(l.cinematics.Play("One", l.context, 0.0f)) << "names are exact";
}

// Starting at 5 leaves out the event at 1, while the one at exactly 5 fires on the first update.
// The next step takes the clock to about 6.02 and past "six".
TEST(CinematicsTest, AStartTimeSkipsEarlierEventsAndKeepsOneAtExactlyThatTime) {
  CinematicLevel l;
  l.cinematics.Load(R"({"long": {"duration": 10, "events": [
      {"time": 1, "name": "one"}, {"time": 5, "name": "five"}, {"time": 6, "name": "six"}]}})");
  ASSERT_TRUE(l.cinematics.Play("long", l.context, 5.0f));
  EXPECT_EQ(Names(l.Step(1.0f / 60.0f)), (Strings{"long.five"}));
  EXPECT_EQ(Names(l.Step(1.0f)), (Strings{"long.six"}));
}

// Controls are taken in both cases, but the camera only when there are cuts.
TEST(CinematicsTest, ControlsAndTheCameraAreTakenWhileItRunsAndGivenBack) {
  for (bool withCuts : {false, true}) {
    CinematicLevel l;
    l.cinematics.Load(withCuts ? R"({"c": {"duration": 1, "cuts": [{"time": 0, "camera": "Cam", "fov": 30}]}})"
                               : R"({"c": {"duration": 1}})");
    l.scene.CreateEntity("Cam");
    l.camera.fov = 75.0f;
    l.camera.roll = 0.0f;
    ASSERT_TRUE(l.cinematics.Play("c", l.context, 0.0f));
    // Checked before the first Step, since Play itself takes the controls.
    EXPECT_FALSE(l.context.player_switches.controls_enabled);
    EXPECT_EQ(l.context.camera_requests.camera_scripted, withCuts) << "without cuts the camera stays the player's";
    l.Step(0.5f);
    l.cinematics.ApplyCamera(l.scene, l.camera);
    EXPECT_FLOAT_EQ(l.camera.fov, withCuts ? 30.0f : 75.0f);
    // Cleared so that the flag found at the end can only have been set by the end of the
    // cinematic.
    l.camera.cut = false;
    // 0.5 + 0.6 = 1.1 is past the duration of 1, so this update ends it and gives back the field
    // of view stored at the start.
    l.Step(0.6f);
    EXPECT_EQ(l.cinematics.playing, -1);
    EXPECT_TRUE(l.context.player_switches.controls_enabled);
    EXPECT_FALSE(l.context.camera_requests.camera_scripted);
    EXPECT_FLOAT_EQ(l.camera.fov, 75.0f);
    EXPECT_TRUE(l.camera.cut);
  }
}

TEST(CinematicsTest, TheLastOfEqualCutsIsInForceAndPlacesTheCameraAlongItsObject) {
  CinematicLevel l;
  l.cinematics.Load(R"({"c": {"duration": 3, "cuts": [
      {"time": 1, "camera": "Late"}, {"time": 0, "camera": "First"}, {"time": 0, "camera": "Second"}]}})");
  Transform second;
  second.position = {1, 2, 3};
  // Looking along +X, rolled 30 degrees about it.
  second.rotation = glm::angleAxis(glm::radians(-90.0f), glm::vec3(0, 1, 0)) *
                    glm::angleAxis(glm::radians(30.0f), glm::vec3(0, 0, 1));
  l.scene.CreateEntity("First");
  l.scene.CreateEntity("Second", second);
  l.cinematics.Play("c", l.context, 0.0f);
  // No cut is in force until the first update, even though two of them are at time 0.
  EXPECT_EQ(l.cinematics.CurrentCut(), nullptr);
  l.camera.cut = false;
  l.Step(0.1f);
  ASSERT_NE(l.cinematics.CurrentCut(), nullptr);
  EXPECT_EQ(l.cinematics.CurrentCut()->camera, "Second");
  EXPECT_TRUE(l.camera.cut);
  l.cinematics.ApplyCamera(l.scene, l.camera);
  EXPECT_EQ(l.camera.position, glm::vec3(1, 2, 3));
  // Yaw 0 is the view along +X: the turn of -90 degrees about Y takes the object's own -Z there.
  EXPECT_NEAR(l.camera.yaw, 0.0f, 1e-3f);
  EXPECT_NEAR(l.camera.pitch, 0.0f, 1e-3f);
  // Only the size of the roll is checked here; its direction is settled by the comparison of the
  // up vectors that follows.
  EXPECT_NEAR(std::fabs(l.camera.roll), 30.0f, 1e-3f);
  EXPECT_NEAR(glm::dot(l.camera.Up(), glm::vec3(glm::mat4_cast(second.rotation)[1])), 1.0f, 1e-4f)
      << "the camera's up is the object's";
  l.camera.cut = false;
  l.Step(0.5f);
  EXPECT_FALSE(l.camera.cut) << "no new cut, no new shot";
  // The clock is now at 1.1, past the cut at 1. No entity is called "Late", so the cut takes
  // effect without an object to place the camera.
  l.Step(0.5f);
  EXPECT_EQ(l.cinematics.CurrentCut()->camera, "Late");
  // A position that no object in the scene has, so any write by ApplyCamera would be noticed.
  l.camera.position = glm::vec3(9);
  l.cinematics.ApplyCamera(l.scene, l.camera);
  EXPECT_EQ(l.camera.position, glm::vec3(9)) << "a missing camera object leaves the camera";
}

// Only the first of the three tracks can play; the other two lack their clip or their object and
// must not disturb it.
TEST(CinematicsTest, TracksPinTheirClipToTheClockAndAMissingOneWarnsOnce) {
  test::LogCapture log;
  CinematicLevel l;
  const Entity cam = l.scene.CreateEntity("CamA");
  // Slides x from 0 to 4 in 2 s, so x is twice the clip time and shows which moment was sampled.
  test::AddClip(l.scene, "dolly", {test::SlideX(cam, 0.0f, 4.0f, 2.0f)});
  l.cinematics.Load(R"({"c": {"duration": 3, "tracks": [
      {"object": "CamA", "clip": "dolly", "start": 0.5, "end": 2.5, "clip_start": 0.5, "speed": 0.5, "hold": false},
      {"object": "CamA", "clip": "missing"},
      {"object": "Nobody", "clip": "dolly"}]}})");
  l.cinematics.Play("c", l.context, 0.0f);
  // Clip seconds at clock 0.25, 0.75, 1.75 and 2.25: (t - 0.5) x 0.5 + 0.5; -1 before the start.
  const float steps[] = {0.25f, 0.5f, 1.0f, 0.5f};
  const float expected[] = {-1.0f, 0.625f, 1.125f, 1.375f};
  for (int i = 0; i < 4; ++i) {
    l.Step(steps[i]);
    if (expected[i] < 0.0f) {
      EXPECT_TRUE(l.scene.playing.empty());
      continue;
    }
    ASSERT_EQ(l.scene.playing.size(), 1u);
    EXPECT_NEAR(l.scene.playing[0].time, expected[i], 1e-4f) << "step " << i;
    // The cinematic sets the clip time itself on each update. With speed 0 the UpdateClips call
    // below poses the object without moving the time on.
    EXPECT_EQ(l.scene.playing[0].speed, 0.0f);
    l.scene.UpdateClips(0.1f);
    EXPECT_NEAR(l.scene.registry.Get<Transform>(cam).position.x, 2.0f * expected[i], 1e-3f) << "step " << i;
  }
  l.Step(0.5f);  // past the end without hold: stopped
  l.scene.UpdateClips(0.0f);
  EXPECT_TRUE(l.scene.playing.empty());
  // Five updates have run by now, so a count of 1 shows that the warning isn't repeated on each of
  // them.
  EXPECT_EQ(log.Count("Cinematic \"c\": no animation \"missing\" on CamA"), 1);
  EXPECT_EQ(log.Count("Cinematic \"c\": no animation \"dolly\" on Nobody"), 1);
}

}  // namespace
}  // namespace qs
