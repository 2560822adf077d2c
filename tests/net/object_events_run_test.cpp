// Two real players on loopback (OpenGL, 320 x 240) in a level with two rigged, replicated
// characters: the host's script plays and stops a clip, sets a graph parameter, fires a graph
// trigger, plays a montage, makes a ragdoll and gets it up again, and after each, once both
// sides have held the pose for a while, the client's copy stands as the host's does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "loopback_players.h"
#include "support/Humanoid.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace qs::test {
namespace {

// A clip turning one bone about an axis to `degrees` over `rise` seconds and holding it there
// until `end`.
void AddRiseClip(LevelBuilder& level, const Humanoid& h, const std::string& name, const std::string& bone,
                 glm::vec3 axis, float degrees, float rise, float end) {
  ChannelSpec channel{h.bones.at(bone), "rotation", "LINEAR", {0.0f, rise, end}, {}};
  for (float d : {0.0f, degrees, degrees}) {
    const glm::quat q = glm::angleAxis(glm::radians(d), glm::normalize(axis));
    channel.values.insert(channel.values.end(), {q.x, q.y, q.z, q.w});
  }
  level.AddAnimation({name, {channel}});
}

// "swing" swings the left arm up by 60 degrees and back, once a second.
void AddSwingClip(LevelBuilder& level, const Humanoid& h, const std::string& name, const std::string& bone) {
  ChannelSpec channel{h.bones.at(bone), "rotation", "LINEAR", {0.0f, 0.5f, 1.0f}, {}};
  for (float d : {0.0f, -60.0f, 0.0f}) {
    const glm::quat q = glm::angleAxis(glm::radians(d), glm::vec3(0, 0, 1));
    channel.values.insert(channel.values.end(), {q.x, q.y, q.z, q.w});
  }
  level.AddAnimation({name, {channel}});
}

// "getup": the whole body stands at rest over a second, the left arm raised, as a get-up clip
// drives every bone.
void AddGetUpClip(LevelBuilder& level, const Humanoid& h) {
  AnimationSpec clip{"getup", {}};
  for (const std::string& bone : HumanoidBoneNames()) {
    const glm::quat q =
        bone == "LeftArm" ? glm::angleAxis(glm::radians(-80.0f), glm::vec3(0, 0, 1)) : glm::quat(1, 0, 0, 0);
    clip.channels.push_back(
        {h.bones.at(bone), "rotation", "LINEAR", {0.0f, 1.0f}, {q.x, q.y, q.z, q.w, q.x, q.y, q.z, q.w}});
  }
  clip.channels.push_back({h.bones.at("Hips"), "translation", "LINEAR", {0.0f, 1.0f}, {0, 0.95f, 0, 0, 0.95f, 0}});
  level.AddAnimation(clip);
}

// Idle; "lift" above 0.5 raises the left arm and holds it; the trigger "bow" bends the spine from
// any state and holds it.
const char* kPuppetGraph = R"({
  "params": [{"name": "lift"}, {"name": "bow", "type": "trigger"}],
  "layers": [{"name": "Base",
    "states": [{"name": "idle", "motion": {"clip": "p_idle"}},
               {"name": "up", "loop": false, "motion": {"clip": "p_raise"}},
               {"name": "bowed", "loop": false, "motion": {"clip": "p_bow"}}],
    "transitions": [{"from": "idle", "to": "up", "duration": 0.2,
                     "conditions": [{"param": "lift", "op": ">", "value": 0.5}]},
                    {"from": "*", "to": "bowed", "duration": 0.2,
                     "conditions": [{"param": "bow", "op": "trigger"}]}]}]})";

bool WriteStage(const std::filesystem::path& path) {
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {40, 1, 40},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Start", .translation = {0, 0.1f, 4}, .extras = R"({"qs_player_start": true})"});
  const Humanoid hero =
      AddHumanoid(level, {.name = "Hero", .position = {-3, 0, -3}, .extras = R"({"qs_replicate": true})"});
  AddRiseClip(level, hero, "raise", "LeftArm", {0, 0, 1}, -80.0f, 1.0f, 1.0f);
  AddSwingClip(level, hero, "swing", "LeftArm");
  AddGetUpClip(level, hero);
  AddRiseClip(level, hero, "hold", "RightArm", {0, 0, 1}, 70.0f, 0.5f, 4.0f);
  const Humanoid puppet = AddHumanoid(
      level, {.name = "Puppet",
              .position = {3, 0, -3},
              .extras = nlohmann::json{{"qs_replicate", true}, {"qs_anim_graph", kPuppetGraph}}.dump()});
  AddRiseClip(level, puppet, "p_idle", "Head", {1, 0, 0}, 0.0f, 1.0f, 1.0f);
  AddRiseClip(level, puppet, "p_raise", "LeftArm", {0, 0, 1}, -80.0f, 1.0f, 1.0f);
  AddRiseClip(level, puppet, "p_bow", "Spine", {1, 0, 0}, -40.0f, 1.0f, 1.0f);
  level.SetSceneExtras(R"({"qs_autoplay": false})");
  return level.Write(path);
}

// Each side logs "<side> <tag> x y z" for the bone the host names, the host first, then tells the
// client to do the same; the client answers "done" when the host says so.
const char* kCommon = R"(
local function logBone(side, tag, who, bone)
  local e = find(who)
  local p = e:find_child(bone).position
  log(string.format('%s %s %.4f %.4f %.4f', side, tag, p.x, p.y, p.z))
  log(string.format('%s state %s %s', side, tag, e.ragdoll_state))
  log(string.format('%s swings %s %s', side, tag, tostring(e:is_playing('swing'))))
end
)";

const char* kHost = R"(
local function check(tag, who, bone)
  logBone('host', tag, who, bone)
  net.send('check', {tag = tag, who = who, bone = bone})
end
local function hero() return find('Hero') end
local function puppet() return find('Puppet') end
-- Each action waits half a second after the check before it, so that no event overtakes a check.
local steps = {
  {0.0, function() log('host did play ' .. tostring(hero():play_animation('raise', {loop = false}))) end},
  {2.5, function() check('clip', 'Hero', 'LeftHand') end},
  {3.0, function() hero():play_animation('swing', {loop = true}) end},
  {4.2, function() check('moving', 'Hero', 'LeftHand') end},
  {4.45, function() check('still_moving', 'Hero', 'LeftHand') end},
  {4.9, function() hero():stop_animation('swing') end},
  {5.3, function() check('stopped', 'Hero', 'LeftHand') end},
  {5.6, function() check('still_stopped', 'Hero', 'LeftHand') end},
  {6.1, function() log('host did set ' .. tostring(puppet():anim_set('lift', 1))) end},
  {8.0, function() check('param', 'Puppet', 'LeftHand') end},
  {8.5, function() log('host did trigger ' .. tostring(puppet():anim_trigger('bow'))) end},
  {10.3, function() check('trigger', 'Puppet', 'Head') end},
  {10.8, function() log('host did montage ' .. tostring(hero():play_montage('hold', {mask = {'RightArm'}}))) end},
  {12.5, function() check('montage', 'Hero', 'RightHand') end},
  {15.2, function() log('host did ragdoll ' .. tostring(hero():ragdoll({blend = 0.1}))) end},
  {19.2, function() check('ragdoll', 'Hero', 'Head') end},
  {19.7, function() log('host did get up ' .. tostring(hero():get_up('getup'))) end},
  {23.2, function() check('getup', 'Hero', 'LeftHand') end},
  {23.3, function() check('getup_head', 'Hero', 'Head') end},
  {23.8, function() net.send('finish', 0) end},
}
function on_player_joined(id)
  after(1.5, function()
    for _, step in ipairs(steps) do after(step[1], step[2]) end
  end)
end
function on_net_message(name) if name == 'done' then after(0.5, function() quit() end) end end
after(90, function() quit() end)
)";

// The client takes its two swinging samples by its own clock, 1 and 1.3 s after it saw the clip
// start, both on a rising stroke: checks that arrive bunched on a busy machine could fall either
// side of the top of a swing, where the hand stands at the same height twice.
const char* kClient = R"(
local swingSeen = false
function on_update()
  if swingSeen or not find('Hero'):is_playing('swing') then return end
  swingSeen = true
  after(1.0, function() logBone('client', 'moving', 'Hero', 'LeftHand') end)
  after(1.3, function() logBone('client', 'still_moving', 'Hero', 'LeftHand') end)
end
function on_net_message(name, value)
  if name == 'check' and value.tag ~= 'moving' and value.tag ~= 'still_moving' then
    logBone('client', value.tag, value.who, value.bone)
  end
  if name == 'finish' then
    net.send('done', 0)
    after(0.5, function() quit() end)
  end
end
after(90, function() quit() end)
)";

TEST(NetObjectEventsRun, TheClientsCopiesStandAsTheHostsAfterEveryKindOfEvent) {
  TempDir dir;
  ASSERT_TRUE(WriteStage(dir / "stage.glb"));
  WriteText(dir / "host.lua", std::string(kCommon) + kHost);
  WriteText(dir / "client.lua", std::string(kCommon) + kClient);

  const HostAndClient runs = RunHostAndClient(dir.path(), "stage.glb", 150, 320, 240);
  const PlayerRun& host = runs.host;
  const PlayerRun& client = runs.client;
  ASSERT_EQ(host.exitCode, 0) << host.standardError;
  ASSERT_EQ(client.exitCode, 0) << client.standardError;
  for (const char* started : {"play", "set", "trigger", "montage", "ragdoll", "get up"})
    EXPECT_TRUE(Has(host, std::string("lua: host did ") + started + " true")) << started << "\n" << host.log;

  // The pose after each step: the client's bone where the host's is.
  const char* tags[] = {"clip", "param", "trigger", "montage", "ragdoll", "getup", "getup_head"};
  for (const char* tag : tags) {
    SCOPED_TRACE(tag);
    glm::vec3 h, c;
    ASSERT_TRUE(LoggedPoint(host, std::string("lua: host ") + tag + " ", h)) << host.log;
    ASSERT_TRUE(LoggedPoint(client, std::string("lua: client ") + tag + " ", c)) << client.log;
    EXPECT_LT(glm::length(c - h), 0.01f) << "host " << h.x << " " << h.y << " " << h.z << ", client " << c.x << " "
                                         << c.y << " " << c.z;
  }
  // What each step did on the host (script axes, Z up): the test figure's hands hang level with its
  // shoulders at 1.35 m and rise to about 1.9 m, its head stands at 1.5 m.
  auto hostAt = [&](const char* tag) {
    glm::vec3 p(0.0f);
    LoggedPoint(host, std::string("lua: host ") + tag + " ", p);
    return p;
  };
  EXPECT_GT(hostAt("clip").z, 1.7f) << "the clip raised the hand";
  EXPECT_GT(hostAt("param").z, 1.7f) << "the parameter raised the puppet's hand";
  EXPECT_LT(hostAt("trigger").z, 1.45f) << "the trigger bowed its head";
  EXPECT_GT(hostAt("montage").z, 1.7f) << "the montage raised the other hand";
  EXPECT_LT(hostAt("ragdoll").z, 0.5f) << "the ragdoll's head lies on the floor";
  EXPECT_GT(hostAt("getup_head").z, 1.4f) << "and stands up again";
  EXPECT_GT(hostAt("getup").z, 1.7f) << "into its get-up clip";
  EXPECT_TRUE(Has(client, "lua: client state ragdoll limp")) << client.log;

  // A swinging arm stops where it is on each side when the host stops the clip (the two sides
  // swing a few frames apart, so they stop apart too).
  for (const PlayerRun* run : {&host, &client}) {
    const std::string side = run == &host ? "lua: host " : "lua: client ";
    glm::vec3 moving, stillMoving, stopped, stillStopped;
    ASSERT_TRUE(LoggedPoint(*run, side + "moving ", moving)) << run->log;
    ASSERT_TRUE(LoggedPoint(*run, side + "still_moving ", stillMoving));
    ASSERT_TRUE(LoggedPoint(*run, side + "stopped ", stopped));
    ASSERT_TRUE(LoggedPoint(*run, side + "still_stopped ", stillStopped));
    EXPECT_GT(glm::length(stillMoving - moving), 0.05f) << side << "swings";
    EXPECT_LT(glm::length(stillStopped - stopped), 1e-3f) << side << "stands still after the stop";
    EXPECT_TRUE(Has(*run, side + "swings moving true")) << run->log;
    EXPECT_TRUE(Has(*run, side + "swings stopped false")) << run->log;
  }
  EXPECT_TRUE(Has(client, "lua: client state getup off")) << client.log;
}

}  // namespace
}  // namespace qs::test
