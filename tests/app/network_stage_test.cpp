// The network stage against a recording session: offline only the poll runs; in a session the
// local player's state goes out, events reach every script in order with their arguments, the
// connected player is reset first, and the host's level change becomes the pending level.
#include "app/NetworkStage.h"

#include <gtest/gtest.h>

#include "app/core/Log.h"
#include "network_stage_fixture.h"
#include "support/LogCapture.h"

namespace {

using qs::NetEvent;
using qs::test::LogCapture;
using qs::test::NetWorld;

// Each handler prints one line that names its event and arguments, and that text in the log is how
// the tests see what a script was told. The message handler prints data.score when the payload is
// a table and tostring(data) otherwise, so a null payload shows up as "nil".
const char* kListener = R"(
function on_connected(id) print("connected " .. id) end
function on_disconnected(reason) print("disconnected " .. reason) end
function on_player_joined(id) print("joined " .. id) end
function on_player_left(id) print("left " .. id) end
function on_net_message(name, data, sender)
  print("message " .. name .. " " .. (type(data) == "table" and tostring(data.score) or tostring(data)) .. " from " .. sender)
end
)";

// Merges script output and the reset callback's line into one list in log order, so a test can
// check that the reset ran before the first handler. "lua: joined 2" is kept as "joined 2",
// "player reset" is kept whole, and other log lines are dropped.
std::vector<std::string> Heard(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.Lines()) {
    // rfind with position 0 matches only at the start of the line, and 5 is the length of "lua: ".
    if (line.text.rfind("lua: ", 0) == 0) out.push_back(line.text.substr(5));
    if (line.text == "player reset") out.push_back(line.text);
  }
  return out;
}

// The values are positional, so their order must follow the members of NetworkStage. The last one
// leaves resolve_level empty. The stage works on the parts of `w` itself, so the world must
// outlive it.
qs::NetworkStage Stage(NetWorld& w, std::function<void()> reset = {}) {
  return {w.session, w.scene, w.physics, w.scripts, w.context, w.controller, w.camera, 0.0f, std::move(reset), {}};
}

// An event and a level change are queued although the session is inactive, so a stage that took
// either one would show it in the calls, the script output or the pending level.
TEST(NetworkStage, WithoutASessionOnlyThePollRuns) {
  LogCapture log;
  NetWorld world;
  world.StartScript(kListener);
  world.session.events.push_back({NetEvent::kPlayerJoined, 3, "", nullptr});
  world.session.level_change = "/levels/next.glb";
  const uint32_t frame = world.scene.transform_frame;

  qs::UpdateNetwork(0.016f, Stage(world));
  EXPECT_EQ(world.session.calls, std::vector<std::string>{"Poll"});
  EXPECT_TRUE(Heard(log).empty());
  EXPECT_TRUE(world.context.level.next_level.empty());
  EXPECT_EQ(world.scene.transform_frame, frame);
}

TEST(NetworkStage, SessionEventsReachTheScriptsInOrder) {
  LogCapture log;
  NetWorld world;
  world.StartScript(kListener);
  world.session.BeClient();
  world.session.local_id = 4;
  // The entry of kind 9 matches no handler and must leave no line, without stopping the events
  // behind it. The "broken" message has a null payload and must still reach the script.
  world.session.events = {
      {NetEvent::kConnected, 4, "", nullptr},
      {NetEvent::kPlayerJoined, 2, "", nullptr},
      {9, 1, "nobody knows", nullptr},
      {NetEvent::kMessage, 2, "score", nlohmann::json{{"score", 17}}},
      {NetEvent::kMessage, 1, "broken", nullptr},
      {NetEvent::kPlayerLeft, 2, "", nullptr},
      {NetEvent::kDisconnected, 0, "host left", nullptr},
  };
  const uint32_t frame = world.scene.transform_frame;

  qs::UpdateNetwork(0.016f, Stage(world, [] { qs::Log("info ", "player reset"); }));
  EXPECT_EQ(Heard(log), (std::vector<std::string>{"player reset", "connected 4", "joined 2", "message score 17 from 2",
                                                   "message broken nil from 1", "left 2",
                                                   "disconnected host left"}));
  // The order matters as well as the set: the local state goes out before the incoming events are
  // taken, and the level change is asked for last.
  EXPECT_EQ(world.session.calls, (std::vector<std::string>{"Poll", "Update", "TakeEvents", "TakeLevelChange"}));
  EXPECT_GT(world.scene.transform_frame, frame) << "remote players moved";
}

TEST(NetworkStage, TheHostsLevelChangeBecomesThePendingLevelOnceItsPathIsAccepted) {
  NetWorld world;
  world.session.BeClient();
  std::vector<std::string> asked;
  qs::NetworkStage stage = Stage(world);
  stage.resolve_level = [&](const std::string& requested) -> std::string {
    asked.push_back(requested);
    return requested.rfind("levels/", 0) == 0 ? "/game/" + requested : "";
  };
  world.session.level_change = "levels/harbour.glb";
  qs::UpdateNetwork(0.016f, stage);
  EXPECT_EQ(world.context.level.next_level, "/game/levels/harbour.glb");

  world.context.level.next_level = "/game/levels/mine.glb";  // no change this frame: the request stands
  qs::UpdateNetwork(0.016f, stage);
  EXPECT_EQ(world.context.level.next_level, "/game/levels/mine.glb");
  world.session.level_change = "/etc/elsewhere.glb";  // refused: the request stands
  qs::UpdateNetwork(0.016f, stage);
  EXPECT_EQ(world.context.level.next_level, "/game/levels/mine.glb");
  // Three updates ran but only two paths were asked about: TakeLevelChange empties the session's
  // string, so the second update had no path to check.
  EXPECT_EQ(asked, (std::vector<std::string>{"levels/harbour.glb", "/etc/elsewhere.glb"}));

  // Without a check no host path is taken.
  world.context.level.next_level.clear();
  world.session.level_change = "levels/harbour.glb";
  qs::UpdateNetwork(0.016f, Stage(world));
  EXPECT_TRUE(world.context.level.next_level.empty());
}

TEST(NetworkStage, TheLocalPlayersStateGoesOutEachFrame) {
  NetWorld world;
  world.session.BeHost();

  // No player: nothing but the defaults.
  qs::UpdateNetwork(0.016f, Stage(world));
  ASSERT_EQ(world.session.updates.size(), 1u);
  // This is a copy because later updates append to the vector, which may move its elements.
  const qs::LocalPlayerState none = world.session.updates[0];
  EXPECT_FALSE(none.has_player);
  EXPECT_TRUE(none.grounded);
  EXPECT_EQ(none.position, glm::vec3(0.0f));
  EXPECT_EQ(none.seat, 0u);

  const qs::Entity player = world.scene.CreateEntity("Player");
  world.context.player = player;
  world.physics.CreateCharacter(glm::vec3(3, 1, -2), player);
  world.camera.pitch = -12.0f;
  world.controller.crouched = true;
  world.context.player_switches.aim_amount = 0.75f;
  world.context.player_switches.body_shown = true;
  // The stage refers to the world's context and controller, so the changes made further down are
  // seen through this same object without building it again.
  qs::NetworkStage stage = Stage(world);
  stage.body_yaw = 135.0f;
  qs::UpdateNetwork(0.016f, stage);
  const qs::LocalPlayerState seen = world.session.updates.back();
  EXPECT_TRUE(seen.has_player);
  EXPECT_EQ(seen.position, world.physics.CharacterPosition());
  EXPECT_EQ(seen.yaw, 135.0f);
  EXPECT_EQ(seen.pitch, -12.0f);
  EXPECT_TRUE(seen.crouched);
  EXPECT_EQ(seen.aim, 0.75f);
  EXPECT_EQ(seen.speed, 0.0f);
  EXPECT_EQ(seen.grounded, world.physics.IsOnGround());

  // aim_amount is still 0.75 here, so the 0 below comes from the hidden body alone.
  world.context.player_switches.body_shown = false;
  world.controller.free_camera = true;  // free flight counts as grounded
  EXPECT_EQ(qs::LocalPlayer(stage).aim, 0.0f);
  EXPECT_TRUE(qs::LocalPlayer(stage).grounded);

  // context.player keeps its old handle after this, so has_player has to depend on the entity
  // still existing and not on the handle being set.
  world.scene.registry.Destroy(player);  // a player entity that is gone is no player
  EXPECT_FALSE(qs::LocalPlayer(stage).has_player);
}

}  // namespace
