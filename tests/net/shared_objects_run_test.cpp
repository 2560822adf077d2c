// Two real players on loopback, OpenGL under one display, in a yard with two replicated crates:
// both number them alike, the client's Far follows the host's, a copy the host makes comes and
// goes on the client, and the client takes Near by grabbing it and gives it back once it rests.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "loopback_players.h"
#include "net_fixture.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace qs::test {
namespace {

// Each step is scheduled from inside the one before it, so the order holds however long the join
// takes. Far moves after 1 s, its position is logged and sent 2 s later, the copy is spawned in
// the same call, and its id goes out 1.5 s after that. The "destroyed" message is what lets the
// client start grabbing. owner starts at 1, so the first owner line appears when Near changes
// hands. Vectors here carry the height last: 0.5 is the crate's resting height.
const char* kHost = R"(
local function far() return net.object(1) end
local function near() return net.object(2) end
local owner = 1
function on_player_joined(id)
  log("host objects " .. far().name .. " " .. near().name)
  after(1.0, function()
    far().position = vec3(30, -40, 0.5)
    after(2.0, function()
      local p = far().position
      log(string.format("host far at %.4f %.4f %.4f", p.x, p.y, p.z))
      net.send("far", {x = p.x, y = p.y, z = p.z})
      local copy = spawn("Far", vec3(20, 5, 0.5))
      after(1.5, function()
        log("host copy id " .. copy.net_id)
        net.send("copied", copy.net_id)
        after(0.5, function()
          copy:destroy()
          after(1.0, function() net.send("destroyed", 0) end)
        end)
      end)
    end)
  end)
end
function on_update(dt)
  if not near() then return end
  local o = net.owner(near())
  if o ~= owner then log("host near owner " .. o) owner = o end
end
function on_net_message(name) if name == "done" then after(0.5, function() quit() end) end end
after(100, function() quit() end)
)";

// phase walks through wait, grab, held, dropping, dropped and done, and each move waits for
// something observed rather than for a fixed time. The grab waits until Near is predicted, the
// drop until this side reads owner 2, the end until it reads owner 1 again. "dropping" exists
// because on_update runs on during the half second before the drop and would otherwise schedule it
// again on every call.
const char* kClient = R"(
local function far() return net.object(1) end
local function near() return net.object(2) end
local phase = "wait"
local owner = 1
function on_connected(id)
  after(0.5, function() log("client objects " .. far().name .. " " .. near().name) end)
end
function on_net_message(name, value)
  if name == "far" then
    local p = far().position
    log(string.format("client far at %.4f %.4f %.4f", p.x, p.y, p.z))
  elseif name == "copied" then
    log("client has copy " .. tostring(net.object(value) ~= nil) .. " fars " .. #find_all("Far"))
  elseif name == "destroyed" then
    log("client fars " .. #find_all("Far"))
    phase = "grab"
  end
end
function on_update(dt)
  if phase == "wait" or not near() then return end
  local o = net.owner(near())
  if o ~= owner then log("client near owner " .. o) owner = o end
  if phase == "grab" and net.predicted(near()) then
    log("client grabs " .. tostring(grab(near())))
    phase = "held"
  elseif phase == "held" and o == 2 then
    phase = "dropping"
    after(0.5, function() drop() log("client dropped") phase = "dropped" end)
  elseif phase == "dropped" and o == 1 then
    phase = "done"
    net.send("done", 0)
    after(0.5, function() quit() end)
  end
end
after(100, function() quit() end)
)";


// Where the text first appears in the log; npos when it doesn't.
size_t At(const PlayerRun& run, const std::string& text) { return run.log.find(text); }

TEST(NetSharedObjectsRun, TwoPlayersShareCratesCopiesAndTheGrabbedOnesOwner) {
  TempDir dir;
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  const std::string crate = R"({"qs_body": "dynamic", "qs_shape": "box", "qs_replicate": true})";
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {120, 1, 120},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Start", .translation = {0, 0.1f, 0}, .extras = R"({"qs_player_start": true})"});
  // Near comes before Far here, yet both scripts expect Far as object 1 and Near as object 2. The
  // ids therefore don't follow the order of the nodes, and swapping these two lines should change
  // nothing.
  level.AddNode({.name = "Near", .mesh = cube, .translation = {3, 0.5f, 0}, .extras = crate});
  level.AddNode({.name = "Far", .mesh = cube, .translation = {30, 0.5f, 0}, .extras = crate});
  ASSERT_TRUE(level.Write(dir / "yard.glb"));
  WriteText(dir / "host.lua", kHost);
  WriteText(dir / "client.lua", kClient);

  const HostAndClient runs = RunHostAndClient(dir.path(), "yard.glb", 180);
  const PlayerRun& host = runs.host;
  const PlayerRun& client = runs.client;
  EXPECT_EQ(host.exitCode, 0) << host.standardError;
  EXPECT_EQ(client.exitCode, 0) << client.standardError;
  EXPECT_TRUE(Has(host, "lua: host objects Far Near")) << host.log;
  EXPECT_TRUE(Has(client, "lua: client objects Far Near")) << client.log;

  glm::vec3 hostFar, clientFar;
  // These two must stop the test on failure, since the comparisons below would otherwise read
  // points that were not filled in.
  ASSERT_TRUE(LoggedPoint(host, "lua: host far at ", hostFar)) << host.log;
  ASSERT_TRUE(LoggedPoint(client, "lua: client far at ", clientFar)) << client.log;
  EXPECT_NEAR(hostFar.y, -40.0f, 0.1f) << "the script moved it";
  // The client is compared with the point the host logged, not with the script's target, so a
  // small shift while the crate settles on the host does not count against the client.
  EXPECT_LT(glm::length(clientFar - hostFar), 0.05f)
      << "client's Far at " << clientFar.x << " " << clientFar.y << " " << clientFar.z;

  // 1048576 is 0x100000, the id the first run-time copy gets, far above the level's own 1 and 2.
  EXPECT_TRUE(Has(host, "lua: host copy id 1048576")) << host.log;
  EXPECT_TRUE(Has(client, "lua: client has copy true fars 2")) << client.log;
  EXPECT_TRUE(Has(client, "lua: client fars 1")) << client.log;

  EXPECT_TRUE(Has(client, "lua: client grabs true")) << client.log;
  EXPECT_TRUE(Has(client, "lua: client near owner 2")) << client.log;
  EXPECT_TRUE(Has(host, "lua: host near owner 2")) << host.log;
  ASSERT_TRUE(Has(client, "lua: client dropped")) << client.log;
  // find gives npos, the largest size_t, for a missing line, so the order check alone would pass
  // if ownership never came back. The npos check after it closes that gap, and the host's pair
  // below works the same way.
  EXPECT_GT(At(client, "lua: client near owner 1"), At(client, "lua: client dropped")) << client.log;
  EXPECT_NE(At(client, "lua: client near owner 1"), std::string::npos) << client.log;
  EXPECT_GT(At(host, "lua: host near owner 1"), At(host, "lua: host near owner 2")) << host.log;
  EXPECT_NE(At(host, "lua: host near owner 1"), std::string::npos) << host.log;
}

}  // namespace
}  // namespace qs::test
