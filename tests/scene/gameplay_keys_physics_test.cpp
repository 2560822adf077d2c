// The rigid-body, vehicle and breakable keys of level nodes: each key's default, wrong types, clamps
// and the rules that keep a body off a node.
#include <glm/geometric.hpp>

#include "anim/AnimComponents.h"
#include "physics/PhysicsComponents.h"
#include "scene/gameplay_keys_fixture.h"

namespace qs::test {
namespace {

// Loads levels of cube nodes with gameplay keys in their extras and checks the components that
// come out: bodies, renderers, vehicles, gait animations and breakables. A test puts its cases
// into one level, loads it once and then finds each entity by its node name, so the names tie the
// expectations to the cases. LoadNodes is enough for flat lists; the bone test builds its level
// itself because it needs parents and a skin. Wrong types are mixed in with good values to show
// that they fall back to the default without stopping the load.
struct BodyCase {
  const char* name;
  const char* extras;
  // When false, the columns after it are not compared; the loop goes on to the next case.
  bool hasBody;
  // 0 is static, 1 dynamic, 2 kinematic and 3 trigger. Names are matched with their case, so
  // "Dynamic" and the number 1 both end as 0.
  uint32_t kind;
  // The default depends on the kind: 0 for a static body, 1 for a dynamic one. Given names map to
  // 2 for box, 3 for sphere and 4 for capsule, and an array such as ["box"] counts as not given.
  uint32_t shape;
  float mass;
  // A given 0 is kept, while null counts as a wrong type and gives 0.6.
  float friction;
  // A boolean is read as a number here, so true becomes 1.0.
  float restitution;
  bool grabbable;
  bool navIgnore;
  // "plane" gives 1 and "top_fixed" gives 4. Other strings and plain numbers give 0, so writing 2
  // in the key does not set the value 2.
  uint8_t planeLock;
};

TEST_F(GameplayKeysTest, BodyKeysReadTheirDefaultsTypesAndNamesExactly) {
  const BodyCase cases[] = {
      {"Plain", "{}", true, 0, 0, 1.0f, 0.6f, 0.1f, true, false, 0},
      {"Dynamic", R"({"qs_body": "dynamic"})", true, 1, 1, 1.0f, 0.6f, 0.1f, true, false, 0},
      {"CapitalD", R"({"qs_body": "Dynamic"})", true, 0, 0, 1.0f, 0.6f, 0.1f, true, false, 0},
      {"Kinematic", R"({"qs_body": "kinematic", "qs_shape": "sphere"})", true, 2, 3, 1.0f, 0.6f, 0.1f, true, false, 0},
      {"NoneKind", R"({"qs_body": "none"})", false, 0, 0, 0, 0, 0, false, false, 0},
      {"BodyNumber", R"({"qs_body": 1, "qs_shape": "box"})", true, 0, 2, 1.0f, 0.6f, 0.1f, true, false, 0},
      {"Values",
       R"({"qs_body": "dynamic", "qs_shape": "capsule", "qs_mass": 12.5, "qs_friction": 0, "qs_restitution": true,
           "qs_grabbable": 0, "qs_nav_ignore": 1, "qs_lock_2d": "top_fixed"})",
       true, 1, 4, 12.5f, 0.0f, 1.0f, false, true, 4},
      {"WrongTypes",
       R"({"qs_shape": ["box"], "qs_mass": "heavy", "qs_friction": null, "qs_grabbable": "no", "qs_lock_2d": 2})",
       true, 0, 0, 1.0f, 0.6f, 0.1f, true, false, 0},
      {"LockNames", R"({"qs_lock_2d": "Plane"})", true, 0, 0, 1.0f, 0.6f, 0.1f, true, false, 0},
      {"LockPlane", R"({"qs_lock_2d": "plane"})", true, 0, 0, 1.0f, 0.6f, 0.1f, true, false, 1},
      {"Wheel", R"({"qs_body": "dynamic", "qs_wheel": true})", false, 0, 0, 0, 0, 0, false, false, 0},
      {"PlayerPart", R"({"qs_player_model": 1})", false, 0, 0, 0, 0, 0, false, false, 0},
      {"Cloth", R"({"qs_cloth": true})", false, 0, 0, 0, 0, 0, false, false, 0},
  };
  std::vector<NodeCase> nodes;
  for (const BodyCase& c : cases) nodes.push_back({c.name, c.extras});
  nodes.push_back({"Empty", "{}", false});
  LoadNodes(nodes);

  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PhysicsBody* body = Get<PhysicsBody>(One(c.name));
    // Four keys keep the body off: a qs_body of "none", qs_wheel, qs_player_model and qs_cloth.
    // The Wheel case asks for a dynamic body as well, which shows that the wheel key wins.
    ASSERT_EQ(body != nullptr, c.hasBody);
    if (!body) continue;
    EXPECT_EQ(body->kind, c.kind);
    EXPECT_EQ(body->shape, c.shape);
    EXPECT_FLOAT_EQ(body->mass, c.mass);
    EXPECT_FLOAT_EQ(body->friction, c.friction);
    EXPECT_FLOAT_EQ(body->restitution, c.restitution);
    EXPECT_EQ(body->grabbable != 0, c.grabbable);
    EXPECT_EQ(body->nav_ignore != 0, c.navIgnore);
    EXPECT_EQ(body->plane_lock, c.planeLock);
    // These nodes have no parent, so none of their bodies may be marked as hanging on a bone.
    EXPECT_FALSE(body->on_bone);
  }
  EXPECT_EQ(Get<PhysicsBody>(One("Empty")), nullptr) << "a node without a mesh reads no body keys";
}

// The trigger rule sets the default of visible to false, and a qs_visible key then decides if
// there is one. Shadows stay off in all four cases, even for the trigger made visible.
TEST_F(GameplayKeysTest, ATriggerHidesItsMeshUnlessVisibleIsGivenAndNeverCastsShadows) {
  LoadNodes({{"Hidden", R"({"qs_body": "trigger"})"},
             {"Shown", R"({"qs_body": "trigger", "qs_visible": true})"},
             {"ShownButFalse", R"({"qs_body": "trigger", "qs_visible": false})"},
             {"WheelTrigger", R"({"qs_body": "trigger", "qs_wheel": true})"}});
  struct Expect {
    const char* name;
    bool visible;
  };
  for (const Expect& e : {Expect{"Hidden", false}, Expect{"Shown", true}, Expect{"ShownButFalse", false},
                          Expect{"WheelTrigger", false}}) {
    SCOPED_TRACE(e.name);
    const MeshRenderer* renderer = Get<MeshRenderer>(One(e.name));
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(renderer->visible, e.visible);
    EXPECT_FALSE(renderer->cast_shadows);
  }
  EXPECT_EQ(Get<PhysicsBody>(One("Hidden"))->kind, 3u);
  // The renderer rule goes by the qs_body key and not by the component: the wheel key removes the
  // body, yet the mesh was still hidden above.
  EXPECT_EQ(Get<PhysicsBody>(One("WheelTrigger")), nullptr) << "the rule holds also without the body";
}

TEST_F(GameplayKeysTest, SkinnedMeshesAndObjectsHungOnBonesFollowTheBoneRule) {
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  const int armature = level.AddNode({.name = "Armature"});
  const int bone = level.AddNode({.name = "Bone", .parent = armature});
  // Makes the Bone node a joint. The rules for objects hung on bones depend on this, as the parent
  // would otherwise be an ordinary node.
  level.AddSkin({bone}, false);
  level.AddNode({.name = "Skinned", .mesh = cube, .parent = armature, .skin = 0});
  level.AddNode({.name = "SkinnedStatic", .mesh = cube, .parent = armature, .extras = R"({"qs_body": "static"})", .skin = 0});
  level.AddNode({.name = "OnBoneStatic", .mesh = cube, .parent = bone, .extras = R"({"qs_body": "static"})"});
  level.AddNode({.name = "OnBoneKinematic", .mesh = cube, .parent = bone, .extras = R"({"qs_body": "kinematic"})"});
  level.AddNode({.name = "OnBoneDynamic", .mesh = cube, .parent = bone, .extras = R"({"qs_body": "dynamic"})"});
  ASSERT_TRUE(LoadLevel(level));

  EXPECT_EQ(Get<PhysicsBody>(One("Skinned")), nullptr) << "a skinned mesh defaults to no body";
  // An explicit qs_body overrides the skinned default, so this mesh does get its static body.
  ASSERT_NE(Get<PhysicsBody>(One("SkinnedStatic")), nullptr);
  EXPECT_EQ(Get<PhysicsBody>(One("SkinnedStatic"))->kind, 0u);
  EXPECT_EQ(Get<PhysicsBody>(One("OnBoneStatic")), nullptr) << "no static collider below a joint";
  ASSERT_NE(Get<PhysicsBody>(One("OnBoneKinematic")), nullptr);
  // Below a joint the kind decides: static gets no body, kinematic gets one marked on_bone, and
  // dynamic gets one without the mark.
  EXPECT_TRUE(Get<PhysicsBody>(One("OnBoneKinematic"))->on_bone);
  ASSERT_NE(Get<PhysicsBody>(One("OnBoneDynamic")), nullptr);
  EXPECT_FALSE(Get<PhysicsBody>(One("OnBoneDynamic"))->on_bone);
}

// Defaults, clamps, given values and wrong types each have a node of their own, so a failure
// points to one rule. qs_vehicle is the switch: when it is false the other vehicle keys make no
// component.
TEST_F(GameplayKeysTest, VehicleKeysReadTheirDefaultsAndClamps) {
  LoadNodes({{"NotAVehicle", R"({"qs_vehicle": false, "qs_vehicle_kind": "plane"})"},
             {"Car", R"({"qs_vehicle": true})"},
             {"Rocket", R"({"qs_vehicle": 1, "qs_vehicle_kind": "rocket"})"},
             {"RocketGiven", R"({"qs_vehicle": true, "qs_vehicle_kind": "rocket", "qs_vehicle_thrust": 3,
                                "qs_vehicle_turn_rate": 45})"},
             {"Clamped", R"({"qs_vehicle": true, "qs_vehicle_kind": "Plane", "qs_vehicle_thrust": -1,
                            "qs_vehicle_top_speed": 5, "qs_vehicle_takeoff_speed": 1, "qs_vehicle_turn_rate": 0,
                            "qs_vehicle_fuel": -3, "qs_vehicle_gearing": 0})"},
             {"Given", R"({"qs_vehicle": true, "qs_vehicle_kind": "tracked", "qs_vehicle_torque": 900,
                          "qs_vehicle_max_rpm": 3000, "qs_vehicle_steer": 20, "qs_vehicle_4wd": true,
                          "qs_vehicle_suspension": 0.5, "qs_vehicle_stiffness": 2, "qs_vehicle_damping": 0.7,
                          "qs_vehicle_grip": 1.4, "qs_vehicle_drivable": true, "qs_vehicle_eye": [0.4, 1.5, 2.0, 9],
                          "qs_vehicle_ai": true, "qs_vehicle_ai_speed": 50, "qs_vehicle_route_loop": false,
                          "qs_vehicle_fuel": 30})"},
             {"WrongTypes", R"({"qs_vehicle": true, "qs_vehicle_kind": 3, "qs_vehicle_top_speed": "fast",
                               "qs_vehicle_eye": [1, 2], "qs_vehicle_drivable": "yes"})"}});

  EXPECT_EQ(Get<Vehicle>(One("NotAVehicle")), nullptr);

  const Vehicle& car = *Get<Vehicle>(One("Car"));
  EXPECT_EQ(car.kind, 0u);
  // Thrust and turn rate are the two defaults checked here that change with the kind; compare the
  // Rocket node below.
  EXPECT_FLOAT_EQ(car.thrust, 0.5f);
  EXPECT_FLOAT_EQ(car.top_speed, 300.0f);
  EXPECT_FLOAT_EQ(car.takeoff_speed, 120.0f);
  EXPECT_FLOAT_EQ(car.turn_rate, 90.0f);
  EXPECT_FLOAT_EQ(car.fuel, 0.0f);
  EXPECT_FLOAT_EQ(car.torque, 500.0f);
  EXPECT_FLOAT_EQ(car.max_rpm, 6000.0f);
  EXPECT_FLOAT_EQ(car.gearing, 1.0f);
  EXPECT_FLOAT_EQ(car.steer_angle, 30.0f);
  // Separate from steer_angle, which is the limit read from qs_vehicle_steer.
  EXPECT_FLOAT_EQ(car.steer, 0.0f) << "the steering input starts centred";
  EXPECT_EQ(car.gear, kAutomaticGear);
  // Negative from the start, so it differs from a request of 0.
  EXPECT_FLOAT_EQ(car.fuelRequest, -1.0f);
  EXPECT_FALSE(car.four_wheel_drive);
  EXPECT_FLOAT_EQ(car.suspension, 0.3f);
  EXPECT_FLOAT_EQ(car.stiffness, 1.5f);
  EXPECT_FLOAT_EQ(car.damping, 0.5f);
  EXPECT_FLOAT_EQ(car.grip, 1.0f);
  EXPECT_FALSE(car.drivable);
  EXPECT_EQ(car.driver_eye, glm::vec3(0.0f, 0.0f, 1.2f));
  EXPECT_FALSE(car.ai);
  EXPECT_FLOAT_EQ(car.ai_speed, 0.0f);
  EXPECT_TRUE(car.route_loop);
  EXPECT_TRUE(car.route.empty());
  EXPECT_TRUE(car.gaits.empty());

  // A rocket starts from a thrust of 2 and a turn rate of 60 where a car has 0.5 and 90.
  // RocketGiven then shows that given keys replace these defaults too.
  const Vehicle& rocket = *Get<Vehicle>(One("Rocket"));
  EXPECT_EQ(rocket.kind, 5u);
  EXPECT_FLOAT_EQ(rocket.thrust, 2.0f);
  EXPECT_FLOAT_EQ(rocket.turn_rate, 60.0f);
  const Vehicle& given = *Get<Vehicle>(One("RocketGiven"));
  EXPECT_FLOAT_EQ(given.thrust, 3.0f);
  EXPECT_FLOAT_EQ(given.turn_rate, 45.0f);

  // Each value lies below its lower limit and is raised to it: top speed 5 to 10, takeoff speed 1
  // to 5, turn rate 0 to 1, gearing 0 to 0.1. The unmatched "Plane" leaves the kind at 0, so these
  // limits hold for a car as well.
  const Vehicle& clamped = *Get<Vehicle>(One("Clamped"));
  EXPECT_EQ(clamped.kind, 0u) << "kinds are matched exactly";
  EXPECT_FLOAT_EQ(clamped.thrust, 0.0f);
  EXPECT_FLOAT_EQ(clamped.top_speed, 10.0f);
  EXPECT_FLOAT_EQ(clamped.takeoff_speed, 5.0f);
  EXPECT_FLOAT_EQ(clamped.turn_rate, 1.0f);
  EXPECT_FLOAT_EQ(clamped.fuel, 0.0f);
  EXPECT_FLOAT_EQ(clamped.gearing, 0.1f);

  const Vehicle& v = *Get<Vehicle>(One("Given"));
  EXPECT_EQ(v.kind, 2u);
  EXPECT_FLOAT_EQ(v.torque, 900.0f);
  EXPECT_FLOAT_EQ(v.max_rpm, 3000.0f);
  EXPECT_FLOAT_EQ(v.steer_angle, 20.0f);
  EXPECT_TRUE(v.four_wheel_drive);
  EXPECT_FLOAT_EQ(v.suspension, 0.5f);
  EXPECT_FLOAT_EQ(v.stiffness, 2.0f);
  EXPECT_FLOAT_EQ(v.damping, 0.7f);
  EXPECT_FLOAT_EQ(v.grip, 1.4f);
  EXPECT_TRUE(v.drivable);
  // The key holds four numbers; the first three are used and the 9 is dropped.
  EXPECT_EQ(v.driver_eye, glm::vec3(0.4f, 1.5f, 2.0f)) << "the eye stays in the vehicle's own axes, unturned";
  EXPECT_TRUE(v.ai);
  EXPECT_FLOAT_EQ(v.ai_speed, 50.0f);
  EXPECT_FALSE(v.route_loop);
  EXPECT_FLOAT_EQ(v.fuel, 30.0f);

  const Vehicle& wrong = *Get<Vehicle>(One("WrongTypes"));
  EXPECT_EQ(wrong.kind, 0u);
  EXPECT_FLOAT_EQ(wrong.top_speed, 300.0f);
  // Two numbers are too few for a point, so the whole default is used instead of a partly filled
  // one.
  EXPECT_EQ(wrong.driver_eye, glm::vec3(0.0f, 0.0f, 1.2f));
  // A string is not a boolean, so "yes" leaves the default false.
  EXPECT_FALSE(wrong.drivable);
}

// The seven numbers give two points and one number left over. Two numbers give none, and an object
// in place of the array is read as an empty route. The points are not converted from Blender axes:
// (5, 0, 5) stays as written.
TEST_F(GameplayKeysTest, RoutesTakeWholeGroupsOfThreeUnturned) {
  LoadNodes({{"Two", R"({"qs_vehicle": true, "qs_vehicle_route": [0, 0, 0, 5, 0, 5, 9]})"},
             {"Short", R"({"qs_vehicle": true, "qs_vehicle_route": [1, 2]})"},
             {"NotArray", R"({"qs_vehicle": true, "qs_vehicle_route": {"a": 1}})"}});
  const std::vector<glm::vec3>& route = Get<Vehicle>(One("Two"))->route;
  ASSERT_EQ(route.size(), 2u) << "the 9 left over is ignored";
  EXPECT_EQ(route[0], glm::vec3(0, 0, 0));
  EXPECT_EQ(route[1], glm::vec3(5, 0, 5));
  EXPECT_TRUE(Get<Vehicle>(One("Short"))->route.empty());
  EXPECT_TRUE(Get<Vehicle>(One("NotArray"))->route.empty());
}

TEST_F(GameplayKeysTest, GaitsAreSortedSlowestFirstAndHorsesGetTheirGaitAnimation) {
  // A bare list member without outer braces, so that the same gaits can be spliced into both the
  // horse and the cart.
  const char* gaits = R"("qs_vehicle_gaits": {"trot": 3, "walk": [1.2, 0], "gallop": [8, 1.4], "amble": "slow",
                         "crawl": [0.01, 2], "pace": [1, 2, 3]})";
  LoadNodes({{"Horse", std::string(R"({"qs_vehicle": true, "qs_vehicle_kind": "horse", "qs_vehicle_stand": "idle", )") +
                           gaits + "}"},
             {"Cart", std::string(R"({"qs_vehicle": true, )") + gaits + "}"},
             {"Pony", R"({"qs_vehicle": true, "qs_vehicle_kind": "horse", "qs_vehicle_gaits": 5})"}});

  const std::vector<Vehicle::Gait>& list = Get<Vehicle>(One("Horse"))->gaits;
  // A gait is a number or a pair. The string of "amble" and the three numbers of "pace" fit
  // neither form, which leaves four of six. The assert also guards the indexing below.
  ASSERT_EQ(list.size(), 4u) << "members of other forms are skipped";
  const struct {
    const char* name;
    float speed;
    float second;
  } expected[] = {{"crawl", 0.1f, 2.0f}, {"walk", 1.2f, 1.2f}, {"trot", 3.0f, 3.0f}, {"gallop", 8.0f, 1.4f}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(list[i].name, expected[i].name);
    EXPECT_FLOAT_EQ(list[i].speed, expected[i].speed);
    EXPECT_FLOAT_EQ(list[i].second_speed, expected[i].second);
  }
  const GaitAnimation* anim = Get<GaitAnimation>(One("Horse"));
  ASSERT_NE(anim, nullptr);
  // The three lists run in parallel: index i is the same gait in each, in the sorted order of the
  // vehicle's own list. The rates are the gaits' second speeds.
  EXPECT_EQ(anim->gait_clips, (std::vector<std::string>{"crawl", "walk", "trot", "gallop"}));
  EXPECT_EQ(anim->gait_speeds, (std::vector<float>{0.1f, 1.2f, 3.0f, 8.0f}));
  EXPECT_EQ(anim->gait_rates, (std::vector<float>{2.0f, 1.2f, 3.0f, 1.4f}));
  EXPECT_EQ(anim->stand_clip, "idle");

  EXPECT_EQ(Get<Vehicle>(One("Cart"))->gaits.size(), 4u);
  EXPECT_EQ(Get<GaitAnimation>(One("Cart")), nullptr) << "only horses animate their gaits";
  // The number 5 is no gait table, so the list stays empty and no animation is added.
  EXPECT_EQ(Get<GaitAnimation>(One("Pony")), nullptr) << "a horse without gaits has none";
}

// qs_breakable is the switch, and a strength on its own adds nothing. The crate mixes a given
// strength with a lifetime of the wrong type, so one value is taken and the other falls back to
// 10.
TEST_F(GameplayKeysTest, BreakableKeys) {
  LoadNodes({{"Plain", "{}"},
             {"Vase", R"({"qs_breakable": true})"},
             {"Crate", R"({"qs_breakable": 1, "qs_break_strength": 20, "qs_break_lifetime": "long"})"},
             {"StrengthOnly", R"({"qs_break_strength": 20})"},
             {"Shard", R"({"qs_piece": true})"}});
  EXPECT_EQ(Get<Breakable>(One("Plain")), nullptr);
  EXPECT_EQ(Get<Breakable>(One("StrengthOnly")), nullptr);
  const Breakable* vase = Get<Breakable>(One("Vase"));
  ASSERT_NE(vase, nullptr);
  EXPECT_FLOAT_EQ(vase->strength, 80.0f);
  EXPECT_FLOAT_EQ(vase->piece_lifetime, 10.0f);
  EXPECT_FALSE(vase->broken);
  const Breakable* crate = Get<Breakable>(One("Crate"));
  ASSERT_NE(crate, nullptr);
  EXPECT_FLOAT_EQ(crate->strength, 20.0f);
  EXPECT_FLOAT_EQ(crate->piece_lifetime, 10.0f);
  // qs_piece marks a node by itself, independent of qs_breakable.
  EXPECT_TRUE(scene.registry.AllOf<BreakablePiece>(One("Shard")));
  EXPECT_FALSE(scene.registry.AllOf<BreakablePiece>(One("Vase")));
}

}  // namespace
}  // namespace qs::test
