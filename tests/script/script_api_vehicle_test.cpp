// The vehicle methods' reading of their arguments into the control fields of qs::Vehicle, as a
// table of calls, and the vehicle table of entities the physics world made no vehicle for.
#include "script_physics_fixture.h"

#include <cmath>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// The order of the fields is part of the table below: each case lists its expected values as
// throttle, steer, brake, handbrake, pitch, yaw, fuel, jump and gear, and Of fills them in the
// same order.
struct Controls {
  float throttle, steer, brake, handbrake, pitch, yaw, fuel, jump;
  int32_t gear;
};

Controls Of(const Vehicle& v) {
  return {v.throttle, v.steer, v.brake, v.handbrake, v.pitch, v.yaw, v.fuelRequest, v.jump, v.gear};
}

class VehicleMembers : public PhysicsScriptTest {};

// An argument that is left out or cannot be read as a number counts as 0, so drive(2, -3) also
// clears both brakes, while the string '0.5' is read as 0.5. Values of drive are not clamped. The
// arguments of fly are throttle, pitch, steer, yaw and brake, and it clears the handbrake.
// Negative fuel and jump values become 0.
TEST_F(VehicleMembers, EachCallWritesTheControlsItNamesAsItReadsThem) {
  Transform t;
  const Entity car = scene.CreateEntity("Car", t);
  // Every call starts from these, so a field a call must leave alone shows when it is touched.
  Vehicle start;
  start.throttle = 0.7f, start.steer = 0.6f, start.brake = 0.5f, start.handbrake = 0.4f;
  start.pitch = 0.3f, start.yaw = 0.2f, start.fuelRequest = -1.0f, start.jump = 0.0f, start.gear = 1000;
  struct Case {
    const char* call;
    Controls expected;
  };
  const Controls s = Of(start);
  // Only a Lua integer selects a gear, held within -9 and 99. The float 2.0 and the string '2'
  // write 1000 instead.
  const Case cases[] = {
      {"drive(2, -3)", {2, -3, 0, 0, s.pitch, s.yaw, -1, 0, 1000}},
      {"drive('0.5', {}, 1, 'x')", {0.5f, 0, 1, 0, s.pitch, s.yaw, -1, 0, 1000}},
      {"fly(0.5)", {0.5f, 0, 0, 0, 0, 0, -1, 0, 1000}},
      {"fly(1, 0.2, -0.3, 0.4, 0.9)", {1, -0.3f, 0.9f, 0, 0.2f, 0.4f, -1, 0, 1000}},
      {"refuel(-5)", {s.throttle, s.steer, s.brake, s.handbrake, s.pitch, s.yaw, 0, 0, 1000}},
      {"refuel()", {s.throttle, s.steer, s.brake, s.handbrake, s.pitch, s.yaw, 0, 0, 1000}},
      {"refuel(30)", {s.throttle, s.steer, s.brake, s.handbrake, s.pitch, s.yaw, 30, 0, 1000}},
      {"leap(1.2)", {s.throttle, s.steer, s.brake, s.handbrake, s.pitch, s.yaw, -1, 1.2f, 1000}},
      {"leap(-1)", {s.throttle, s.steer, s.brake, s.handbrake, s.pitch, s.yaw, -1, 0, 1000}},
      {"set_gear(2)", {s.throttle, s.steer, s.brake, s.handbrake, s.pitch, s.yaw, -1, 0, 2}},
      {"set_gear(2.0)", {s.throttle, s.steer, s.brake, s.handbrake, s.pitch, s.yaw, -1, 0, 1000}},
      {"set_gear('2')", {s.throttle, s.steer, s.brake, s.handbrake, s.pitch, s.yaw, -1, 0, 1000}},
      {"set_gear(150)", {s.throttle, s.steer, s.brake, s.handbrake, s.pitch, s.yaw, -1, 0, 99}},
      {"set_gear(-20)", {s.throttle, s.steer, s.brake, s.handbrake, s.pitch, s.yaw, -1, 0, -9}},
      // Numbers that are not finite: the whole call is ignored.
      {"drive(0 / 0, 0)", s},
      {"drive(1, 0, math.huge)", s},
      {"fly(1, -math.huge)", s},
      {"refuel(math.huge)", s},
      {"leap(0 / 0)", s},
  };
  for (const Case& c : cases) {
    // Each case begins again from the start values on the same entity, so no call sees what an
    // earlier one wrote.
    Vehicle& v = scene.registry.Emplace<Vehicle>(car, start);
    // The start gear is already 1000. Without another value here, a set_gear that wrote nothing
    // would look the same as one that wrote 1000.
    if (std::string(c.call).rfind("set_gear", 0) == 0) v.gear = 5;  // so that writing 1000 shows
    Run(std::string("find('Car'):") + c.call);
    const Controls want = c.expected;
    const Controls got = Of(scene.registry.Get<Vehicle>(car));
    // Odd arguments and ignored calls must not raise a Lua error.
    EXPECT_TRUE(Errors().empty()) << c.call << ": " << FirstError();
    EXPECT_EQ(got.throttle, want.throttle) << c.call;
    EXPECT_EQ(got.steer, want.steer) << c.call;
    EXPECT_EQ(got.brake, want.brake) << c.call;
    EXPECT_EQ(got.handbrake, want.handbrake) << c.call;
    EXPECT_EQ(got.pitch, want.pitch) << c.call;
    EXPECT_EQ(got.yaw, want.yaw) << c.call;
    EXPECT_EQ(got.fuel, want.fuel) << c.call;
    EXPECT_EQ(got.jump, want.jump) << c.call;
    EXPECT_EQ(got.gear, want.gear) << c.call;
  }
  // These are the last five cases in their order. The log is not cleared in between, so the list
  // also shows that the other cases, such as drive with a table or a word, give no warning.
  EXPECT_EQ(Warnings(), (Lines{"Script drive: ignored a value that is not a finite number",
                               "Script drive: ignored a value that is not a finite number",
                               "Script fly: ignored a value that is not a finite number",
                               "Script refuel: ignored a value that is not a finite number",
                               "Script leap: ignored a value that is not a finite number"}))
      << "once per member in each level: every case here runs in a level of its own";
}

// The crate has a body but no Vehicle, and the parked entity has a Vehicle on a static body.
// Neither gets a vehicle from the physics world, so both read nil for `vehicle`, and break_apart
// returns false instead of raising an error.
TEST_F(VehicleMembers, ATableOnlyForAVehicleThePhysicsWorldMade) {
  AddFloor();
  const Entity crate = AddBody("Crate", glm::vec3(0, 0.5f, 0), BodyKind::Dynamic, 50.0f);
  const Entity parked = AddBody("Parked", glm::vec3(5, 0.5f, 0), BodyKind::Static);
  // The component is added before Build, so it is already there when the world is made, and the
  // nil below is not a matter of order.
  scene.registry.Emplace<Vehicle>(parked);
  Build();
  Run(R"(
local crate, parked = find('Crate'), find('Parked')
parked:drive(1, 0)
print(tostring(crate.vehicle), tostring(parked.vehicle), tostring(crate:break_apart()))
)");
  EXPECT_EQ(Printed(), (Lines{"nil  nil  false"})) << FirstError();
  // drive writes to the component, which exists without a physics vehicle, so the throttle of 1
  // arrives.
  EXPECT_EQ(scene.registry.Get<Vehicle>(parked).throttle, 1.0f) << "the inputs are written all the same";
  (void)crate;
}

}  // namespace
}  // namespace qs::test
