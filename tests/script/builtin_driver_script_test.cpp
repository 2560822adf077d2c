// The built-in driver script on the recording stand-in: corner speeds on a closed route, a route
// of one point, overtaking a slower car, backing off a wall, getting out of a motorbike, and a
// vehicle without a sound source.
#include <cmath>

#include "vehicle_scripts_fixture.h"

namespace qs::test {
namespace {

using DriverScriptTest = VehicleScriptTest;

// The four loops each stop one step short of the next corner, so the 28 points hold no corner
// twice, and route_loop closes the gap from (0, 10) to (0, 0). The callback keeps the speed at the
// closest approach to the corner at (100, 0). Its results are Lua globals, not locals, so that
// Number and Bool can read them afterwards.
TEST_F(DriverScriptTest, ACornerIsTakenAtItsSpeedAfterBrakingOnTheStraight) {
  // A 100 x 40 m loop with a point every 10 m: straights are free, corners limited by the grip.
  Do(R"(
    car = make_vehicle("car", 5, 0, -90)
    local route = {}
    for x = 0, 90, 10 do route[#route + 1] = vec3(x, 0, 0) end
    for y = 0, 30, 10 do route[#route + 1] = vec3(100, y, 0) end
    for x = 100, 10, -10 do route[#route + 1] = vec3(x, 40, 0) end
    for y = 40, 10, -10 do route[#route + 1] = vec3(0, y, 0) end
    car.vehicle.route, car.vehicle.route_loop, car.vehicle.ai = route, true, true
    attach(car, text_vehicle, "vehicle.lua")
    car.env.on_start(car)
    corner = vec3(100, 0, 0)
    nearest, at_corner, top, braked_before = math.huge, nil, 0, false
    run(car, 12, 1 / 30, 60, function()
      local d = (car.position - corner):length()
      top = math.max(top, car.vehicle.speed)
      if car.input[3] > 0 and d > 25 and car.position.x < 100 then braked_before = true end
      if d < nearest then nearest, at_corner = d, car.vehicle.speed end
    end)
  )");
  // Speed from sideways acceleration times radius: the quarter turn, pi / 2 + 0.001 = 1.572
  // radians, spread over 40 m gives a radius of 25.4 m, and 0.9 x 9.81 = 8.83 m/s2 on it gives
  // about 15.0 m/s. The bounds below are therefore above 20 for the straight and 11 to 17.5 at the
  // corner.
  const double expected = std::sqrt(0.9 * 9.81 * 40 / (std::acos(0.0) + 0.001));
  EXPECT_LT(Number("nearest"), 4.0) << "it drives round the corner";
  EXPECT_GT(Number("top"), expected + 5) << "the straight is faster than the corner";
  EXPECT_TRUE(Bool("braked_before")) << "it brakes more than 25 m before the corner";
  EXPECT_LT(Number("at_corner"), expected + 2.5) << "braking proportionally, it is a little over when it gets there";
  EXPECT_GT(Number("at_corner"), expected - 4.0) << "and no slower than it must";
}

// The first point lies 50 m off, so a driver that took it for a destination would move. follow()
// then hands over another single point, to cover a route given after the start as well as one set
// before it.
TEST_F(DriverScriptTest, ARouteOfOnePointLeavesTheComputerDriverIdle) {
  Do(R"(
    car = make_vehicle("car", 0, 0, 0)
    car.vehicle.route, car.vehicle.ai = { vec3(0, 50, 0) }, true
    attach(car, text_vehicle, "vehicle.lua")
    car.env.on_start(car)
    run(car, 2)
    car.env.follow(car, { vec3(3, 3, 0) })
    run(car, 1)
  )");
  // Not even a braking command is expected, and an idle driver does not report that it has
  // arrived.
  EXPECT_EQ(Number("count('drive')"), 0);
  EXPECT_EQ(Number("car.position:length()"), 0);
  EXPECT_FALSE(Bool("car.env.ai_arrived(car)"));
}

// The slow car has no script: the callback moves it 5 / 30 m in each step of 1 / 30 s, which
// matches the speed of 5 set on it with rawset. Change both together, or the driver sees a speed
// that the car does not have. Facing +y, left is negative x, so widest is a minimum.
TEST_F(DriverScriptTest, ASlowerCarAheadIsOvertakenOnTheLeftAndTheLaneComesBack) {
  Do(R"(
    car = make_vehicle("car", 0, 0, 0)
    slow = make_vehicle("car", 0.5, 30, 0)
    rawset(slow, "speed", 5)
    game.vehicles = { slow }
    car.vehicle.route, car.vehicle.ai = { vec3(0, 0, 0), vec3(0, 1000, 0) }, true
    car.vehicle.ai_speed = 60
    attach(car, text_vehicle, "vehicle.lua")
    car.env.on_start(car)
    widest, passed_at, alongside = 0, nil, math.huge
    run(car, 40, 1 / 30, 30, function()
      slow.position = slow.position + vec3(0, 5 / 30, 0)
      widest = math.min(widest, car.position.x)
      if math.abs(car.position.y - slow.position.y) < 6 then alongside = math.min(alongside, car.vehicle.speed) end
      if not passed_at and car.position.y > slow.position.y + 10 then passed_at = clock end
    end)
    back_at = car.position.x
  )");
  EXPECT_LT(Number("widest"), -2.5) << "it pulls out to the route's left, away from the car on its right";
  EXPECT_TRUE(Bool("passed_at ~= nil")) << "and gets past";
  // alongside is the lowest speed while the two are less than 6 m apart along the road. A driver
  // still following would be held near 5.
  EXPECT_GT(Number("alongside"), 5 + 2) << "out in its own lane it no longer follows the slower car";
  EXPECT_LT(std::abs(Number("back_at")), 1.0) << "then comes back to the line";
}

// Both slow cars move at 4 m/s, so the 40 m between them stays the same throughout the run. A gap
// counts only when the driver is within 2 m sideways of the far car, that is, in its lane.
TEST_F(DriverScriptTest, OutInTheOtherLaneItFollowsASlowerCarInThatLane) {
  // One slow car on the route's line, another 4 m to its left further on: passing the first puts
  // the driver right behind the second.
  Do(R"(
    car = make_vehicle("car", 0, 0, 0)
    near = make_vehicle("car", 0.5, 30, 0)
    far = make_vehicle("car", -4, 70, 0)
    rawset(near, "speed", 4)
    rawset(far, "speed", 4)
    game.vehicles = { near, far }
    car.vehicle.route, car.vehicle.ai = { vec3(0, 0, 0), vec3(0, 1000, 0) }, true
    car.vehicle.ai_speed = 60
    attach(car, text_vehicle, "vehicle.lua")
    car.env.on_start(car)
    closest = math.huge
    run(car, 30, 1 / 30, 30, function()
      near.position = near.position + vec3(0, 4 / 30, 0)
      far.position = far.position + vec3(0, 4 / 30, 0)
      local gap = far.position - car.position
      if math.abs(gap.x) < 2 then closest = math.min(closest, math.abs(gap.y)) end
    end)
  )");
  EXPECT_GT(Number("closest"), 4.0) << "it keeps its distance behind the car in its lane";
}

// The car starts 2 m to the side of the route, so it is steering when it meets the wall; with no
// steering there would be no sign to reverse. A throttle of -0.6 marks backing, and the inner loop
// walks back from the first such call to the last drive call before it.
TEST_F(DriverScriptTest, StuckAgainstAWallItBacksOffWithTheSteeringReversed) {
  Do(R"(
    car = make_vehicle("car", 2, 0, 0)
    box(-10, 12, 0, 10, 13, 3)
    car.vehicle.route, car.vehicle.ai = { vec3(0, 0, 0), vec3(0, 100, 0) }, true
    attach(car, text_vehicle, "vehicle.lua")
    car.env.on_start(car)
    run(car, 10)
    first_back, last_back, steer_before, steer_back = nil, nil, nil, nil
    for i, c in ipairs(calls) do
      if c.name == "drive" then
        if c[1] == -0.6 then
          if not first_back then
            first_back, steer_back = c.time, c[2]
            for k = i - 1, 1, -1 do if calls[k].name == "drive" then steer_before = calls[k][2]; break end end
          end
          last_back = c.time
        end
      end
    end
  )");
  // The arithmetic below needs these values, so the test stops here if they are nil.
  ASSERT_TRUE(Bool("first_back ~= nil")) << "it backs";
  // It reaches the wall within about 3 s and must push on it for 2 s first.
  EXPECT_GT(Number("first_back"), 2.0);
  // last_back is the last backing call of the whole 10 s, so a second retreat in that time would
  // stretch the span and fail here too.
  EXPECT_NEAR(Number("last_back - first_back"), 1.5, 0.1);
  EXPECT_LT(Number("steer_back * steer_before"), 0.0) << "steering the other way";
}

// The bike stands away from the origin and turned by 90 degrees, so an offset that ignored its
// position or heading would show. seated is stored before get_out, which ends the driving.
TEST_F(DriverScriptTest, GettingOutOfAMotorbikeLeavesTheRiderAMetreAndAFifthToItsLeft) {
  Do(R"(
    bike = make_vehicle("motorbike", 10, 20, 90)
    attach(bike, text_vehicle, "vehicle.lua")
    bike.env.on_start(bike)
    bike.env.get_in(bike)
    seated = game.driving == bike
    bike.env.get_out(bike)
    out = player.position - bike.position
  )");
  EXPECT_TRUE(Bool("seated"));
  // Facing -x, its left is -y.
  EXPECT_NEAR(Number("out.x"), 0.0, 1e-4);
  EXPECT_NEAR(Number("out.y"), -1.2, 1e-4);
  EXPECT_NEAR(Number("out.z"), 0.5, 1e-4);
  EXPECT_TRUE(Bool("bike.env.prompt == 'Get in'"));
}

// The silent car goes through both kinds of driving, by computer and then by the player. quiet is
// counted before the second car exists, so that car's sounds cannot get into it.
TEST_F(DriverScriptTest, AVehicleWithoutASoundSourceNeverTouchesTheSound) {
  Do(R"(
    car = make_vehicle("car", 0, 0, 0)
    car.vehicle.route, car.vehicle.ai = { vec3(0, 0, 0), vec3(0, 60, 0) }, true
    attach(car, text_vehicle, "vehicle.lua")
    car.env.on_start(car)
    run(car, 3)
    car.env.stop_ai(car)
    car.env.get_in(car)
    run(car, 1)
    car.env.get_out(car)
    quiet = count("play_sound") + count("stop_sound")
    loud = make_vehicle("car", 20, 0, 0)
    loud.sound_volume = 0.8
    attach(loud, text_vehicle, "vehicle.lua")
    loud.env.on_start(loud)
    loud.env.get_in(loud)
    loud_pitch = loud.sound_pitch
  )");
  EXPECT_EQ(Number("quiet"), 0);
  EXPECT_GE(Number("count('play_sound')"), 1) << "the stand-in does hear one that has a sound";
  // No frame has run since get_in, so this is the pitch set on getting in, with the car at rest.
  EXPECT_NEAR(Number("loud_pitch"), 0.6, 1e-6);
}

}  // namespace
}  // namespace qs::test
