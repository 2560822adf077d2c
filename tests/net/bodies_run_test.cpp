// Two real players on loopback in a level with a floor, OpenGL under one display: each gets the
// other's body, the host moves by script and the client sees it there, the host sees the client
// where it stands, and the client's body goes when it leaves.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "loopback_players.h"
#include "net_fixture.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace qs::test {
namespace {

// The host leads the exchange. A second after the join it moves itself, and 0.3 s later it tells
// the client to look. The client's "report" makes it log its own position, where it sees the
// client and where the client says it is. It quits a second after the client has left, and the 90
// s timer ends the run if a step never happens.
const char* kHost = R"(
function on_player_joined(id)
  after(1.0, function()
    player.position = vec3(4, -3, 0.05)
    after(0.3, function() net.send("moved", 0, id) end)
  end)
end
function on_net_message(name, value, from)
  if name ~= "report" then return end
  local me = player.position
  local two = find("Player 2")
  log(string.format("host at %.4f %.4f %.4f", me.x, me.y, me.z))
  if two then
    local p = two.position
    log(string.format("host sees 2 at %.4f %.4f %.4f", p.x, p.y, p.z))
  end
  log(string.format("2 says it is at %.4f %.4f %.4f", value.x, value.y, value.z))
end
function on_player_left(id)
  after(1.0, function()
    log("host finds Player 2: " .. tostring(find("Player 2") ~= nil))
    quit()
  end)
end
after(90, function() quit() end)
)";

// The 1.5 s wait lets the host's new position arrive before it is read. The report goes out half a
// second before net.leave(), so that it is not lost with the connection.
const char* kClient = R"(
function on_net_message(name, value, from)
  if name ~= "moved" then return end
  after(1.5, function()
    local one = find("Player 1")
    if one then
      local h = one.position
      log(string.format("client sees 1 at %.4f %.4f %.4f", h.x, h.y, h.z))
    end
    local me = player.position
    net.send("report", {x = me.x, y = me.y, z = me.z})
    after(0.5, function()
      net.leave()
      after(0.5, function() quit() end)
    end)
  end)
end
after(90, function() quit() end)
)";


// Positions are compared across two processes, so each script logs what it sees and the points are
// read back from both logs.
TEST(NetBodiesRun, TwoPlayersSeeEachOtherWhereTheyStandAndABodyGoesWithItsPlayer) {
  TempDir dir;
  ASSERT_TRUE(WriteFloorLevel(dir / "floor.glb"));
  WriteText(dir / "host.lua", kHost);
  WriteText(dir / "client.lua", kClient);

  const HostAndClient runs = RunHostAndClient(dir.path(), "floor.glb", 150);
  const PlayerRun& host = runs.host;
  const PlayerRun& client = runs.client;
  EXPECT_EQ(host.exitCode, 0) << host.standardError;
  EXPECT_EQ(client.exitCode, 0) << client.standardError;
  EXPECT_TRUE(Has(host, "Multiplayer: player 2's body added")) << host.log;
  EXPECT_TRUE(Has(client, "Multiplayer: player 1's body added")) << client.log;

  glm::vec3 hostAt, clientSeesHost, hostSeesClient, clientAt;
  // A missing line has to stop the test here, since the vectors hold no meaningful value until
  // LoggedPoint fills them. "host sees 2" is logged only if the body was found.
  ASSERT_TRUE(LoggedPoint(host, "lua: host at ", hostAt)) << host.log;
  ASSERT_TRUE(LoggedPoint(client, "lua: client sees 1 at ", clientSeesHost)) << client.log;
  ASSERT_TRUE(LoggedPoint(host, "lua: host sees 2 at ", hostSeesClient)) << host.log;
  ASSERT_TRUE(LoggedPoint(host, "lua: 2 says it is at ", clientAt)) << host.log;
  EXPECT_NEAR(hostAt.x, 4.0f, 0.1f) << "the script moved the host";
  EXPECT_NEAR(hostAt.y, -3.0f, 0.1f);
  // Measured against where the host says it stands, not against the scripted (4, -3), so any
  // settling after the move cancels out. Height counts too.
  EXPECT_LT(glm::length(clientSeesHost - hostAt), 0.05f)
      << "client sees " << clientSeesHost.x << " " << clientSeesHost.y << " " << clientSeesHost.z;
  EXPECT_LT(glm::length(hostSeesClient - clientAt), 0.05f)
      << "host sees " << hostSeesClient.x << " " << hostSeesClient.y << " " << hostSeesClient.z;
  // The line is written only from on_player_left, so its presence also shows that the host noticed
  // the client going.
  EXPECT_TRUE(Has(host, "lua: host finds Player 2: false")) << host.log;
}

}  // namespace
}  // namespace qs::test
