// Two real players on loopback (OpenGL, 320 x 240) with a humanoid avatar: the host aims up by
// 30 degrees and the client sees its right hand on the aim's ray from the shoulder; the host sits
// in a parked car and the client sees its body on the car's seat, its capsule no longer in the
// way of a ray, and back in the way once the host gets out.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "loopback_players.h"
#include "physics/PhysicsComponents.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "script/ScriptFrame.h"
#include "support/Humanoid.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace qs::test {
namespace {

const glm::vec3 kCarAt(6.0f, 0.5f, -2.0f);

// A box mesh of the given half extents.
PrimitiveSpec BoxPrimitive(glm::vec3 half) {
  PrimitiveSpec box = CubePrimitive(1.0f);
  for (glm::vec3& p : box.positions) p *= half;
  return box;
}

// A floor, the start, and a parked car whose seat and hand marks suit the test humanoid.
bool WriteLot(const std::filesystem::path& path) {
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {40, 1, 40},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Start", .translation = {0, 0.1f, 4}, .extras = R"({"qs_player_start": true})"});
  const int car = level.AddNode(
      {.name = "Car", .mesh = level.AddMesh({BoxPrimitive({0.9f, 0.3f, 2.0f})}), .translation = kCarAt,
       .extras = R"({"qs_body": "static", "qs_shape": "box", "qs_vehicle": true, "qs_replicate": true})"});
  level.AddNode({.name = "Seat", .parent = car, .translation = {0, 1.2f, 0}});
  level.AddNode({.name = "Hand.L", .parent = car, .translation = {-0.25f, 0.65f, -0.1f}});
  level.AddNode({.name = "Hand.R", .parent = car, .translation = {0.25f, 0.65f, -0.1f}});
  return level.Write(path);
}

bool WriteAvatar(const std::filesystem::path& path) {
  LevelBuilder model;
  AddHumanoid(model, {.name = "Bot"});
  return model.Write(path);
}

const char* kHost = R"(
net.avatar('bot.glb')
function on_player_joined(id)
  after(1.0, function()
    look(0, 30)
    player_aim(true)
    after(2.5, function()
      log(string.format('host aims %.3f', player_aim_amount()))
      net.send('aim', 0)
      after(0.5, function()
        player_aim(false)
        log('host sits ' .. tostring(player_seated(find('Car'))))
        after(2.5, function()
          net.send('seated', 0)
          after(0.5, function()
            player_seated(false)
            after(2.0, function() net.send('out', 0) end)
          end)
        end)
      end)
    end)
  end)
end
function on_net_message(name) if name == 'done' then after(0.5, function() quit() end) end end
after(60, function() quit() end)
)";

const char* kClient = R"(
net.avatar('bot.glb')
local function at(tag, p) log(string.format('client %s %.4f %.4f %.4f', tag, p.x, p.y, p.z)) end
-- A ray across where the host's body stands, 1.2 m above its feet.
local function ray(tag)
  local p = find('Player 1').position
  local hit = raycast(vec3(p.x + 3, p.y, p.z + 1.2), vec3(-1, 0, 0), 6)
  log('client ' .. tag .. ' ray hits ' .. (hit and hit.entity and hit.entity.name or 'nothing'))
end
function on_net_message(name)
  local one = find('Player 1')
  if name == 'aim' then
    at('shoulder', one:find_child('RightArm').position)
    at('hand', one:find_child('RightHand').position)
    at('facing', one.forward)
    ray('standing')
  elseif name == 'seated' then
    at('root', one.position)
    at('car', find('Car').position)
    ray('seated')
  elseif name == 'out' then
    ray('out')
    net.send('done', 0)
    after(0.5, function() quit() end)
  end
end
after(60, function() quit() end)
)";

// The point's distance from the ray.
float OffRay(glm::vec3 point, glm::vec3 origin, glm::vec3 direction) {
  const glm::vec3 d = point - origin;
  return glm::length(d - direction * glm::dot(d, direction));
}

TEST(NetRemotePoseRun, TheClientSeesTheHostsArmOnItsAimAndItsBodyOnTheCarSeat) {
  TempDir dir;
  ASSERT_TRUE(WriteLot(dir / "lot.glb"));
  ASSERT_TRUE(WriteAvatar(dir / "bot.glb"));
  WriteText(dir / "host.lua", kHost);
  WriteText(dir / "client.lua", kClient);

  const HostAndClient runs = RunHostAndClient(dir.path(), "lot.glb", 120, 320, 240);
  const PlayerRun& host = runs.host;
  const PlayerRun& client = runs.client;
  ASSERT_EQ(host.exitCode, 0) << host.standardError;
  ASSERT_EQ(client.exitCode, 0) << client.standardError;
  EXPECT_TRUE(Has(host, "lua: host aims 1.000")) << host.log;
  EXPECT_TRUE(Has(host, "lua: host sits true")) << host.log;

  // Script axes, Z up: the aim climbs 30 degrees from the body's facing.
  glm::vec3 shoulder, hand, facing;
  ASSERT_TRUE(LoggedPoint(client, "lua: client shoulder ", shoulder)) << client.log;
  ASSERT_TRUE(LoggedPoint(client, "lua: client hand ", hand));
  ASSERT_TRUE(LoggedPoint(client, "lua: client facing ", facing));
  const glm::vec3 level = glm::normalize(glm::vec3(facing.x, facing.y, 0.0f));
  const float pitch = glm::radians(30.0f);
  const glm::vec3 aim = level * std::cos(pitch) + glm::vec3(0, 0, std::sin(pitch));
  EXPECT_LT(OffRay(hand, shoulder, aim), 0.05f);
  EXPECT_GT(glm::dot(hand - shoulder, aim), 0.4f) << "the arm stretched along the aim";

  // Where the seat puts a rider of this car, worked out on the level itself.
  glObjectsEnabled = false;
  Scene lot;
  ASSERT_TRUE(lot.Load((dir / "lot.glb").string()));
  lot.UpdateWorldTransforms();
  const Entity car = lot.FindByName("Car");
  ASSERT_NE(car, NullEntity);
  lot.registry.Get<Vehicle>(car).seat = lot.FindByName("Seat");
  glm::vec3 seatAt;
  glm::quat seatTurn;
  lot.SeatPose(car, 1.65f, seatAt, seatTurn);
  glm::vec3 root, carAt;
  ASSERT_TRUE(LoggedPoint(client, "lua: client root ", root));
  ASSERT_TRUE(LoggedPoint(client, "lua: client car ", carAt));
  EXPECT_LT(glm::length(ZUpToYUp(carAt) - kCarAt), 1e-3f) << "the car stayed parked";
  EXPECT_LT(glm::length(ZUpToYUp(root) - seatAt), 0.01f)
      << "root " << root.x << " " << root.y << " " << root.z << ", seat " << seatAt.x << " " << seatAt.y << " "
      << seatAt.z;

  EXPECT_TRUE(Has(client, "lua: client standing ray hits Player 1 Collider")) << client.log;
  EXPECT_TRUE(Has(client, "lua: client seated ray hits nothing")) << client.log;
  EXPECT_TRUE(Has(client, "lua: client out ray hits Player 1 Collider")) << client.log;
}

}  // namespace
}  // namespace qs::test
