// The built-in pilot script on the recording stand-in: flames and exhausts follow the throttle,
// only planes take a computer pilot, and the speed line tells of fuel and a stall.
#include <string>

#include "vehicle_scripts_fixture.h"

namespace qs::test {
namespace {

using PilotScriptTest = VehicleScriptTest;

constexpr const char* kPlane = R"(
  plane = make_vehicle("plane", 0, 0, 0)
  plane.vehicle.top_kmh, plane.vehicle.takeoff_speed, plane.vehicle.throttle = 200, 100 / 3.6, 0
  flame = { name = "Flame2", scale = vec3(1, 2, 3), visible = true }
  exhaust = { name = "Exhaust.L", emitting = true }
  wing = { name = "Wing", scale = vec3(1, 1, 1), visible = true, emitting = true }
  plane.children_list = { flame, exhaust, wing }
)";

// The flame's start scale differs on each axis, so a mixed-up axis or a scale built up from the
// last frame's value would miss the expected numbers.
TEST_F(PilotScriptTest, AFlameStretchesWithTheThrottleAndHidesAtIdle) {
  Do(kPlane);
  Do(R"(
    attach(plane, text_aircraft, "aircraft.lua")
    plane.env.on_start(plane)
    hidden_at_start, quiet_at_start = not flame.visible, not exhaust.emitting
    plane.env.fly_test(plane, 0.5, 0, 0, 0)
    plane.env.on_update(plane, 1 / 30)
    plane.env.on_update(plane, 1 / 30)
    shown, emitting, sx, sy, sz = flame.visible, exhaust.emitting, flame.scale.x, flame.scale.y, flame.scale.z
    plane.env.fly_test(plane, 0.02, 0, 0, 0)
    plane.env.on_update(plane, 1 / 30)
    plane.env.on_update(plane, 1 / 30)
    hidden_at_idle, quiet_at_idle = not flame.visible, not exhaust.emitting
    untouched = wing.visible and wing.emitting and wing.scale.x == 1
  )");
  EXPECT_TRUE(Bool("hidden_at_start and quiet_at_start"));
  EXPECT_TRUE(Bool("shown and emitting"));
  // k = 0.6 + 0.4 x 0.5 of the start scale across; along, 0.5 x (0.85 .. 1.15) of it.
  EXPECT_NEAR(Number("sx"), 0.8, 1e-6);
  // The same factor of 0.8 on a start scale of 2.
  EXPECT_NEAR(Number("sy"), 1.6, 1e-6);
  // The length varies from frame to frame, so only its range is checked: 1.275 to 1.725 for a
  // start scale of 3 at half throttle.
  EXPECT_GE(Number("sz"), 3 * 0.5 * 0.85 - 1e-6);
  EXPECT_LE(Number("sz"), 3 * 0.5 * 1.15 + 1e-6);
  // The throttle here was 0.02, not 0: a trace of throttle still counts as idle.
  EXPECT_TRUE(Bool("hidden_at_idle and quiet_at_idle"));
  EXPECT_TRUE(Bool("untouched")) << "only Flame and Exhaust children belong to the fire";
}

// The rocket gets a route twice, once before on_start and once through follow(), so neither way
// may start a computer pilot.
TEST_F(PilotScriptTest, OnlyAPlaneWithARouteTakesAComputerPilot) {
  Do(R"(
    rocket = make_vehicle("rocket", 0, 0, 0)
    rocket.vehicle.top_kmh, rocket.vehicle.takeoff_speed, rocket.vehicle.throttle = 900, 0, 0
    rocket.vehicle.route, rocket.vehicle.ai = { vec3(0, 0, 0), vec3(0, 500, 0) }, true
    attach(rocket, text_aircraft, "aircraft.lua")
    rocket.env.on_start(rocket)
    rocket.env.follow(rocket, { vec3(0, 0, 0), vec3(100, 0, 0) })
    rocket.env.on_update(rocket, 1 / 30)
    rocket_flew = count("fly")
  )");
  EXPECT_EQ(Number("rocket_flew"), 0) << "a rocket is never flown by the computer";
  // No Reset() comes between the two halves, so the counts below rely on the rocket having
  // recorded no fly call.
  Do(kPlane);
  Do(R"(
    plane.vehicle.ai = true
    attach(plane, text_aircraft, "aircraft.lua")
    plane.env.on_start(plane)
    plane.env.on_update(plane, 1 / 30)
    idle = count("fly")
    plane.env.follow(plane, { vec3(0, 0, 0), vec3(0, 2000, 0) })
    plane.env.on_update(plane, 1 / 30)
    first_throttle = nil
    for _, c in ipairs(calls) do if c.name == "fly" then first_throttle = c[1]; break end end
  )");
  // Counted before follow() gives the route, with ai already on: the flag alone is not enough.
  EXPECT_EQ(Number("idle"), 0) << "a computer-driven plane without a route does nothing";
  EXPECT_EQ(Number("first_throttle"), 1) << "given one, it rolls at full throttle";
}

// get_in comes first because the speed line belongs to the player who is flying. kmh is set by
// hand, so the text does not depend on any motion.
TEST_F(PilotScriptTest, TheSpeedLineTellsOfFuelAndAStall) {
  Do(kPlane);
  Do(R"(
    attach(plane, text_aircraft, "aircraft.lua")
    plane.env.on_start(plane)
    plane.env.get_in(plane)
    plane.vehicle.kmh = 120
    plane.env.on_update(plane, 1 / 30)
    plain = hud("speed")
    plane.vehicle.fuel, plane.vehicle.stalled = 42, true
    plane.env.on_update(plane, 1 / 30)
    stalled = hud("speed")
  )");
  // The whole text is compared, padding included. The plane has no fuel value yet, and the line
  // then leaves that part out.
  EXPECT_TRUE(Bool("plain == '120 km/h   throttle   0%   height    0 m'"));
  EXPECT_TRUE(Bool("stalled == '120 km/h   throttle   0%   height    0 m   fuel  42 s   STALL'"))
      << "fuel, then the stall, at the end";
}

// Each craft is built at the origin, then its motion text moves it before the script is attached.
// The headings differ so that the pilot's place must follow the craft's own left, not a world
// axis.
TEST_F(PilotScriptTest, GettingOutKeepsTheAircraftsVelocityAndLandsThePilotToItsLeft) {
  struct Case {
    const char* what;
    const char* motion;  // where it is and how it moves when the pilot gets out
    const char* kind;
    double side;
  };
  const Case cases[] = {
      {"a plane in the air, heading west",
       "rawset(craft, 'yaw', 90); craft.position = vec3(40, -20, 300); rawset(craft, 'speed', 60); "
       "rawset(craft, 'drift', vec3(0, 0, 4))",
       "plane", 3},
      {"a rocket climbing", "craft.position = vec3(0, 0, 800); rawset(craft, 'drift', vec3(2, 0, 50))", "rocket", 2.5},
      {"a plane parked", "rawset(craft, 'yaw', -30)", "plane", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, such as its recorded calls and the replaced
    // input.pressed.
    Reset();
    Do(std::string("craft = make_vehicle('") + c.kind + "', 0, 0, 0)");
    Do(c.motion);
    // "use" reads as pressed in every frame, as if the key that got the pilot in were still held.
    // The throttle starts at 0.7, so the engine has to be shut off by an order. The loop runs on
    // after the exit, so the later checks also cover the frames that follow it.
    Do(R"(
      craft.vehicle.top_kmh, craft.vehicle.takeoff_speed, craft.vehicle.throttle = 400, 100 / 3.6, 0.7
      attach(craft, text_aircraft, "aircraft.lua")
      craft.env.on_start(craft)
      craft.env.get_in(craft)
      input.pressed = function(a) return a == "use" end
      out_at = nil
      for frame = 1, 30 do
        clock = frame / 30
        craft.env.on_update(craft, 1 / 30)
        if not out_at and game.driving == nil then out_at = clock end
      end
      kept = craft.velocity
      out = player.position - craft.position
      last = nil
      for _, call in ipairs(calls) do if call.name == "fly" then last = call end end
    )");
    // A failure here ends the whole test, not just this case.
    ASSERT_TRUE(Bool("out_at ~= nil"));
    // Frame 9 is at 9 / 30 = 0.3 s, which is not yet past the limit; frame 10, at 0.333 s, is the
    // first that is.
    EXPECT_NEAR(Number("out_at"), 10.0 / 30, 1e-9) << "on the first frame past 0.3 s";
    EXPECT_NEAR(Number("(player.velocity - kept):length()"), 0.0, 1e-9) << "bailing out at its speed";
    EXPECT_EQ(Number("count('velocity')"), 0) << "the aircraft's own motion is left alone";
    // The 0.5 m lift is taken off first; the dot product with right is then negative on the left
    // side.
    EXPECT_NEAR(Number("(out - vec3(0, 0, 0.5)):dot(craft.right)"), -c.side, 1e-9);
    // Adding the sideways offset back must leave nothing, which also rules out a shift forward or
    // up.
    EXPECT_NEAR(Number("(out - vec3(0, 0, 0.5) + craft.right * " + std::to_string(c.side) + "):length()"), 0.0, 1e-9);
    EXPECT_TRUE(Bool("last[1] == 0 and last[2] == 0 and last[3] == 0 and last[4] == 0 and last[5] == 1"))
        << "engine off, brakes on";
    EXPECT_TRUE(Bool("craft.env.prompt == 'Get in' and hud('vehicle') == nil and hud('speed') == nil"));
  }
}

}  // namespace
}  // namespace qs::test
