// Joints from scripts over a real physics world: the global joint's options as a table of cases,
// a hinge made at a later step and broken once, set_joint's clamps, and the rope table.
#include "script_physics_fixture.h"

#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// Scripts create and change joints on two dynamic bodies, and the tests read the Joint component
// that results. The script call only records the joint, and a later world step builds it, so tests
// of the options need no steps while the breaking test does. Script vectors are Z-up and the
// stored ones are in the engine's Y-up frame, so script (x, y, z) is expected as (x, z, -y).
// Messages and printed lines collect over the runs of a test.
class JointScripts : public PhysicsScriptTest {
 protected:
  void SetUp() override {
    AddFloor();
    door = AddBody("Door", glm::vec3(0, 1, 3), BodyKind::Dynamic, 10.0f, glm::vec3(0.5f, 1.0f, 0.05f));
    frame = AddBody("Frame", glm::vec3(2, 1, 3), BodyKind::Dynamic, 10.0f);
    Build();
  }
  // Null both for a missing entity and for one without a Joint. The pointer leads into the
  // registry, so look it up again once entities or components may have changed.
  const Joint* JointNamed(const std::string& name) {
    const Entity e = scene.FindByName(name);
    return e == NullEntity ? nullptr : scene.registry.TryGet<Joint>(e);
  }
  Entity door = NullEntity, frame = NullEntity;
};

void ExpectNear(glm::vec3 a, glm::vec3 b, const std::string& what) {
  // Measures the length of the difference, so an error on one axis is enough to fail.
  EXPECT_NEAR(glm::length(a - b), 0.0f, 1e-5f) << what << ": (" << a.x << " " << a.y << " " << a.z << ")";
}

TEST_F(JointScripts, TheGlobalJointReadsItsOptions) {
  const Entity unplaced = scene.CreateEntity("Unplaced");
  scene.registry.Remove<Transform>(unplaced);  // fails the handle test
  // The six joints in the table must all be made. The calls below it must each give nil: a type in
  // the wrong case, no first body, a number as the body, an entity without a Transform, a NaN
  // anchor and an infinite limit. A plain number instead of the options table raises an error,
  // which pcall catches.
  Run(R"(
local door, frame = find('Door'), find('Frame')
local gone = find('Unplaced')
local made = {
  joint{name = 'Slider', type = 'slider', a = door, min = -1, max = 2},
  joint{name = 'Hinge', type = 'hinge', a = door, max = 90},
  joint{name = 'Distance', type = 'distance', a = door, b = frame, length = -3},
  joint{name = 'Generic', type = 'generic', a = door, axis = vec3(1, 0, 0), at = vec3(1, 2, 3), swing = 20, twist = 5,
        break_impulse = -4, motor_max = -2, motor = 30, collide = true},
  joint{name = 'OnlyA', a = door, type = 5, b = 'Frame'},
  joint{name = 'Flat', a = door, axis = vec3(0, 0, 0)},
}
print(#made)
print(tostring(joint{type = 'Hinge', a = door}), tostring(joint{type = 'hinge'}), tostring(joint{a = 5}),
      tostring(joint{a = gone}), tostring(joint{a = door, at = vec3(0 / 0, 0, 0)}),
      tostring(joint{a = door, min = math.huge}))
print(pcall(joint, 5))
)");
  const Lines printed = Printed();
  ASSERT_EQ(printed.size(), 3u) << FirstError();
  EXPECT_EQ(printed[0], "6");
  EXPECT_EQ(printed[1], "nil  nil  nil  nil  nil  nil");
  EXPECT_NE(printed[2].find("false"), std::string::npos);
  EXPECT_NE(printed[2].find("value is not a table or a userdata that can behave like one"), std::string::npos)
      << printed[2];

  struct Case {
    const char* name;
    uint32_t type;
    bool lin, ang;
    float lo, hi;  // of the range that is on (the linear one for distance)
  };
  // The hinge is given only a maximum, so its range starts at 0. The distance of -3 is raised to
  // 0. OnlyA passes a number as its type, which is not taken as text, so it gets the same type as
  // if none were given.
  for (const Case& c : {Case{"Slider", 3, true, false, -1, 2}, Case{"Hinge", 2, false, true, 0, 90},
                        Case{"Distance", 8, false, false, 0, 0}, Case{"OnlyA", 1, false, false, 0, 0}}) {
    const Joint* j = JointNamed(c.name);
    // Stops the test here, as the checks below read through the pointer.
    ASSERT_NE(j, nullptr) << c.name;
    EXPECT_EQ(j->type, c.type) << c.name;
    EXPECT_EQ(static_cast<bool>(j->has_linear_range), c.lin) << c.name;
    EXPECT_EQ(static_cast<bool>(j->has_angular_range), c.ang) << c.name;
    // Only the hinge has an angular range; the other rows compare the linear limits, even where no
    // range is switched on.
    const bool angular = c.ang;
    EXPECT_EQ(angular ? j->angular_low : j->linear_low, c.lo) << c.name;
    EXPECT_EQ(angular ? j->angular_high : j->linear_high, c.hi) << c.name;
    EXPECT_EQ(j->entity_a, door) << c.name;
    EXPECT_EQ(j->body_a, "Door") << c.name;
    EXPECT_FALSE(j->frame_from_entity) << c.name;
  }
  const Joint* distance = JointNamed("Distance");
  EXPECT_EQ(distance->entity_b, frame);
  EXPECT_EQ(distance->body_b, "Frame");
  EXPECT_EQ(JointNamed("OnlyA")->entity_b, NullEntity) << "a name is not an Entity: held to the world";

  // A hinge about script up turns about its frame's Z, at the door's position.
  const Joint* hinge = JointNamed("Hinge");
  // Without an 'at' option the anchor is the position of the first body.
  ExpectNear(hinge->position, glm::vec3(0, 1, 3), "hinge anchor");
  ExpectNear(hinge->binormal, glm::vec3(0, 1, 0), "hinge Z");
  ExpectNear(hinge->axis, glm::vec3(0, 0, -1), "hinge X");
  // The three axes form a right-handed frame: X (0, 0, -1) cross Y (-1, 0, 0) gives Z (0, 1, 0),
  // which is script up.
  ExpectNear(hinge->normal, glm::vec3(-1, 0, 0), "hinge Y");
  EXPECT_EQ(scene.registry.Get<Transform>(scene.FindByName("Hinge")).position, glm::vec3(0, 1, 3));

  // Any other type moves along its frame's X.
  const Joint* generic = JointNamed("Generic");
  ExpectNear(generic->position, glm::vec3(1, 3, -2), "at in the engine frame");
  ExpectNear(generic->axis, glm::vec3(1, 0, 0), "generic X");
  ExpectNear(generic->normal, glm::vec3(0, 0, 1), "generic Y");
  // Right-handed here too: (1, 0, 0) cross (0, 0, 1) is (0, -1, 0).
  ExpectNear(generic->binormal, glm::vec3(0, -1, 0), "generic Z");
  EXPECT_EQ(generic->swing, 20.0f);
  EXPECT_EQ(generic->twist, 5.0f);
  // The -4 and -2 given for the break impulse and the motor limit are raised to 0, while the motor
  // target of 30 is kept.
  EXPECT_EQ(generic->break_strength, 0.0f);
  EXPECT_EQ(generic->motor_max, 0.0f);
  EXPECT_EQ(generic->motor_target, 30.0f);
  EXPECT_TRUE(generic->collide);
  const Joint* slider = JointNamed("Slider");
  // The slider gave neither option, so these are the defaults: a swing of 45 and no collision
  // between the bodies.
  EXPECT_EQ(slider->swing, 45.0f);
  EXPECT_FALSE(slider->collide);
  // A zero axis falls back to engine up.
  ExpectNear(JointNamed("Flat")->axis, glm::vec3(0, 1, 0), "zero axis");

  // Two calls passed a value that is not finite, the NaN anchor and the infinite minimum, yet the
  // message is expected once.
  EXPECT_EQ(Warnings(), (Lines{"Script joint: ignored a value that is not a finite number"}));
}

TEST_F(JointScripts, AHingeIsMadeAtALaterStepAndBreaksOnce) {
  // Without a name the entity is called "Joint". Nothing has stepped the world yet, so built is
  // still false.
  Run(R"(
hinge = joint{type = 'hinge', a = find('Door')}
local j = hinge.joint
print(hinge.name, j.type, j.a.name, tostring(j.b), tostring(j.built), tostring(j.broken), tostring(j.enabled))
)");
  EXPECT_EQ(Printed(), (Lines{"Joint  hinge  Door  nil  false  false  true"})) << FirstError();
  Steps(2);
  const Entity made = scene.FindByName("Joint");
  // The steps above have built the joint; breaking it below is meant to act on a real constraint.
  ASSERT_TRUE(scene.registry.Get<Joint>(made).built);
  // Empties the file list, so the first chunk cannot run again and make a second joint.
  context.script_files.clear();
  // Arguments are evaluated from left to right, so built is read before the first break and broken
  // after it. The second break returns false, as does one on an entity without a joint.
  Run(R"(
local hinge = find('Joint')
print(tostring(hinge.joint.built), tostring(hinge:break_joint()), tostring(hinge:break_joint()),
      tostring(hinge.joint.broken), tostring(find('Door'):break_joint()), tostring(find('Door').joint))
)");
  EXPECT_EQ(Printed().back(), "true  true  false  true  false  nil");
  EXPECT_EQ(world.TakeBrokenJoints(), std::vector<Entity>{made}) << "listed once for on_joint_break";
}

TEST_F(JointScripts, SetJointClampsAndTakesOnlyValuesOfTheRightType) {
  // set_joint returns whether the entity has a joint, not whether something changed: a plain 7 or
  // values of the wrong type still give true, and only the door gives false.
  Run(R"(
local h = joint{type = 'hinge', a = find('Door'), motor_max = 3}
print(tostring(h:set_joint{motor_max = -5, break_impulse = -1, motor = 45}))
print(tostring(h:set_joint{enabled = 1, motor = 'fast'}))
print(tostring(h:set_joint(7)), tostring(find('Door'):set_joint{enabled = false}))
h:set_joint{motor = 0 / 0, break_impulse = 8}
)");
  EXPECT_EQ(Printed(), (Lines{"true", "true", "true  false"})) << FirstError();
  const Joint* j = JointNamed("Joint");
  // Made with 3, then set to -5, which is raised to 0.
  EXPECT_EQ(j->motor_max, 0.0f);
  EXPECT_EQ(j->break_strength, 8.0f) << "the finite entry of a call with a NaN one is still taken";
  // Neither the text 'fast' nor the NaN replaced the 45 from the first call.
  EXPECT_EQ(j->motor_target, 45.0f);
  EXPECT_TRUE(j->enabled) << "1 is not a boolean";
  EXPECT_EQ(Warnings(), (Lines{"Script set_joint: ignored a value that is not a finite number"}));

  Run("find('Joint'):set_joint{enabled = false}");
  EXPECT_FALSE(JointNamed("Joint")->enabled);
}

TEST_F(JointScripts, TheRopeTableListsTheLinksThatStillExist) {
  Transform t;
  const Entity root = scene.CreateEntity("Rope", t);
  const Entity l1 = scene.CreateEntity("L1", t), l2 = scene.CreateEntity("L2", t), l3 = scene.CreateEntity("L3", t);
  const Entity j1 = scene.CreateEntity("J1", t);
  // The fields are the pieces, the joints, the length and the chain flag.
  scene.registry.Emplace<Rope>(root, Rope{{l1, l2, l3}, {j1}, 4.5f, true});
  // The rope component still lists the destroyed link, so the script table has to leave it out:
  // three stored pieces, two seen by the script.
  scene.registry.Destroy(l2);
  Run(R"(
local r = find('Rope').rope
local names = {}
for _, p in ipairs(r.pieces) do names[#names + 1] = p.name end
print(#r.pieces, table.concat(names, ','), #r.joints, r.length, tostring(r.chain), tostring(find('Door').rope))
)");
  // The length stays at the stored 4.5 although a link is gone, and an entity without a rope reads
  // nil.
  EXPECT_EQ(Printed(), (Lines{"2  L1,L3  1  4.5  true  nil"})) << FirstError();
}

}  // namespace
}  // namespace qs::test
