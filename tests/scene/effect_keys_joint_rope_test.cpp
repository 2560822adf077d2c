// Joints and ropes from node keys, and the rope builder's links.
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "physics/PhysicsComponents.h"
#include "physics/Rope.h"
#include "scene/effect_keys_fixture.h"

namespace qs::test {
namespace {

using JointRopeTest = EffectKeysTest;

// Feeds joint and rope keys, written as JSON text, to the importer and compares the resulting
// components with expected values. ImportJointAndRopeKeys takes a node's context and decides
// whether its keys apply, ImportJoint writes a Joint straight onto an entity, and ReadRopeKeys
// turns the keys into a RopeDesc without an entity. The last test goes the whole way, from keys to
// links placed in the scene. The fixture's log is shared by all cases of a test, so it is cleared
// before the steps whose messages are checked.
TEST_F(JointRopeTest, JointTypesByTheirExactNames) {
  struct Case {
    const char* value;  // JSON
    int32_t type;       // -1: no joint
  };
  // Only text is matched against the names, case and spaces included, so "Hinge", "" and "hinge "
  // make no joint. Any value here that is no text, even false and null, gives type 1, the same as
  // "point".
  const Case cases[] = {
      {"\"fixed\"", 0},   {"\"point\"", 1},   {"\"hinge\"", 2},   {"\"slider\"", 3},  {"\"piston\"", 4},
      {"\"cone\"", 5},    {"\"generic\"", 6}, {"\"motor\"", 7},   {"\"distance\"", 8}, {"true", 1},
      {"null", 1},        {"false", 1},       {"3", 1},           {"\"Hinge\"", -1},  {"\"\"", -1},
      {"\"hinge \"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    log.Clear();
    // The value is pasted in as raw JSON, so text cases carry their own quotes.
    auto node = MakeNode(std::string(R"({"qs_joint": )") + c.value + "}", true, "Door");
    ImportJointAndRopeKeys(scene, node->ctx);
    const Joint* joint = Get<Joint>(node->ctx.entity);
    ASSERT_EQ(joint != nullptr, c.type >= 0);
    if (joint) {
      EXPECT_EQ(joint->type, uint32_t(c.type));
      EXPECT_TRUE(log.Lines().empty());
    } else {
      // Only text values may be marked -1, since get<std::string>() throws on any other JSON type.
      // Parsing also removes the quotes, which the warning does not show.
      const std::string text = nlohmann::json::parse(c.value).get<std::string>();
      EXPECT_TRUE(log.Has("warn ", "Door: no joint type " + text));
    }
  }
  auto none = MakeNode(R"({"qs_joint_a": "Frame"})");
  ImportJointAndRopeKeys(scene, none->ctx);
  EXPECT_EQ(Get<Joint>(none->ctx.entity), nullptr) << "joint keys without qs_joint make nothing";
}

TEST_F(JointRopeTest, AOneBodyJointNamesItsBodyFirst) {
  struct Case {
    const char* extras;
    const char* a;
    const char* b;
  };
  // An empty qs_joint_a counts as missing, so in the third case "Door" moves to the first place.
  // The 5 in the last case is no text and reads as an empty name.
  const Case cases[] = {
      {R"({"qs_joint": "hinge", "qs_joint_a": "Frame", "qs_joint_b": "Door"})", "Frame", "Door"},
      {R"({"qs_joint": "hinge", "qs_joint_b": "Door"})", "Door", ""},
      {R"({"qs_joint": "hinge", "qs_joint_a": "", "qs_joint_b": "Door"})", "Door", ""},
      {R"({"qs_joint": "hinge", "qs_joint_a": "Frame"})", "Frame", ""},
      {R"({"qs_joint": "hinge", "qs_joint_a": 5})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extras);
    auto node = MakeNode(c.extras);
    ImportJoint(scene, node->ctx.entity, node->extras);
    EXPECT_EQ(Get<Joint>(node->ctx.entity)->body_a, c.a);
    EXPECT_EQ(Get<Joint>(node->ctx.entity)->body_b, c.b);
  }
}

TEST_F(JointRopeTest, JointLimitsSpringsAndMotor) {
  // The two numbers of qs_joint_ang make a range, while the three of qs_joint_lin make none. The
  // fourth number of qs_joint_ang_hi is dropped.
  auto node = MakeNode(R"({"qs_joint": "generic", "qs_joint_ang": [-30, 30], "qs_joint_lin": [-1, 2, 5],
      "qs_joint_lin_lo": [1, 2, 3], "qs_joint_ang_hi": [4, 5, 6, 7], "qs_joint_spring_k": [10, 20, 30],
      "qs_joint_spring_d": [0.1, 0.2, 0.3], "qs_joint_swing": 20, "qs_joint_twist": 15, "qs_joint_motor": 2,
      "qs_joint_motor_max": -5, "qs_joint_break": -1, "qs_joint_collide": true, "qs_joint_enabled": false})");
  ImportJoint(scene, node->ctx.entity, node->extras);
  const Joint& j = *Get<Joint>(node->ctx.entity);
  EXPECT_TRUE(j.has_angular_range);
  EXPECT_FLOAT_EQ(j.angular_low, -30);
  EXPECT_FLOAT_EQ(j.angular_high, 30);
  EXPECT_FALSE(j.has_linear_range) << "three numbers are no range";
  // A Blender position (1, 2, 3) would have been turned into (1, 3, -2).
  EXPECT_EQ(j.linear_lower, glm::vec3(1, 2, 3)) << "per-axis values are not turned";
  EXPECT_EQ(j.linear_upper, glm::vec3(0.0f));
  EXPECT_EQ(j.angular_lower, glm::vec3(1.0f)) << "the lower limits' default is 1 on every axis";
  EXPECT_EQ(j.angular_upper, glm::vec3(4, 5, 6));
  EXPECT_EQ(j.spring_stiffness, glm::vec3(10, 20, 30));
  EXPECT_EQ(j.spring_damping, glm::vec3(0.1f, 0.2f, 0.3f));
  EXPECT_FLOAT_EQ(j.swing, 20);
  EXPECT_FLOAT_EQ(j.twist, 15);
  EXPECT_FLOAT_EQ(j.motor_target, 2);
  // Negative strengths are raised to 0: here -5, and -1 for the break strength below.
  EXPECT_FLOAT_EQ(j.motor_max, 0);
  EXPECT_FLOAT_EQ(j.break_strength, 0);
  EXPECT_TRUE(j.collide);
  EXPECT_FALSE(j.enabled);

  // A node with nothing but its type shows the defaults that the first node's keys replaced.
  auto plain = MakeNode(R"({"qs_joint": "point"})");
  ImportJoint(scene, plain->ctx.entity, plain->extras);
  const Joint& d = *Get<Joint>(plain->ctx.entity);
  EXPECT_FALSE(d.has_angular_range);
  EXPECT_FLOAT_EQ(d.swing, 45);
  EXPECT_EQ(d.linear_lower, glm::vec3(1.0f));
  EXPECT_FALSE(d.collide);
  EXPECT_TRUE(d.enabled);
}

TEST_F(JointRopeTest, RopeKeysWithTheirBounds) {
  struct Case {
    const char* extras;
    // The expected values stand in this order, unlike the JSON texts, which begin with the bend.
    float radius, segment, mass, bend, breakStrength;
  };
  // Zeros are raised to small lower bounds, a break of -3 becomes 0, and a bend of 400 is cut to
  // 170. In the last case text and an array leave the defaults, but true reads as the number 1, so
  // the segment is 1 and not 0.15.
  const Case cases[] = {
      {R"({"qs_rope": true})", 0.03f, 0.15f, 0.4f, 60.0f, 0.0f},
      {R"({"qs_rope_bend": 0, "qs_rope_radius": 0, "qs_rope_segment": 0, "qs_rope_mass": 0, "qs_rope_break": -3})",
       0.002f, 0.01f, 0.001f, 1.0f, 0.0f},
      {R"({"qs_rope_bend": 400, "qs_rope_radius": 0.1, "qs_rope_segment": 0.5, "qs_rope_mass": 2, "qs_rope_break": 50})",
       0.1f, 0.5f, 2.0f, 170.0f, 50.0f},
      {R"({"qs_rope_bend": "sharp", "qs_rope_radius": [1], "qs_rope_segment": true})", 0.03f, 1.0f, 0.4f, 60.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extras);
    const RopeDesc rope = ReadRopeKeys(ParseExtras(c.extras));
    EXPECT_FLOAT_EQ(rope.radius, c.radius);
    EXPECT_FLOAT_EQ(rope.segment_length, c.segment);
    EXPECT_FLOAT_EQ(rope.mass, c.mass);
    EXPECT_FLOAT_EQ(rope.bend_angle, c.bend);
    EXPECT_FLOAT_EQ(rope.break_strength, c.breakStrength);
  }
}

TEST_F(JointRopeTest, RopePathStyleEndsAndColour) {
  const RopeDesc rope = ReadRopeKeys(ParseExtras(R"({"qs_rope_points": [0, 0, 1, 0, 0, 2, 7], "qs_rope_style": "chain",
      "qs_rope_start": "Hook", "qs_rope_end": "Weight", "qs_rope_pin_start": false, "qs_rope_pin_end": true,
      "qs_rope_color": [0.1, 0.2, 0.3]})"));
  // Points are taken three numbers at a time and turned from (x, y, z) to (x, z, -y), so [0, 0, 1]
  // becomes (0, 1, 0).
  EXPECT_EQ(rope.points, (std::vector<glm::vec3>{{0, 1, 0}, {0, 2, 0}})) << "Blender points; the 7 is left over";
  EXPECT_TRUE(rope.chain);
  EXPECT_EQ(rope.start_object, "Hook");
  EXPECT_EQ(rope.end_object, "Weight");
  EXPECT_FALSE(rope.pin_start);
  EXPECT_TRUE(rope.pin_end);
  EXPECT_EQ(rope.color, glm::vec3(0.1f, 0.2f, 0.3f));

  const RopeDesc plain = ReadRopeKeys(ParseExtras(R"({"qs_rope_style": "Chain", "qs_rope_points": 5})"));
  EXPECT_FALSE(plain.chain) << "any other text makes a rope";
  EXPECT_TRUE(plain.points.empty());
  EXPECT_TRUE(plain.pin_start);
  EXPECT_FALSE(plain.pin_end);
  EXPECT_EQ(plain.color, glm::vec3(0.55f, 0.42f, 0.25f));
}

TEST_F(JointRopeTest, ARopeNodeBuildsItsLinksAtOnce) {
  // 1.5 m down, then 0.5 m along: 2 m in links of at most 0.3 m, so 7 of 2/7 m.
  auto node = MakeNode(R"({"qs_rope": true, "qs_rope_points": [0, 0, 0, 0, 0, -1.5, 0.5, 0, -1.5],
      "qs_rope_segment": 0.3})", false, "Bell");
  log.Clear();
  ImportJointAndRopeKeys(scene, node->ctx);
  // 2/7 m is 0.2857 m, printed as 0.29. The text after << is evaluated only when the check fails,
  // and at(0) throws if the log is empty.
  EXPECT_TRUE(log.Has("info ", "Rope Bell: 7 pieces of 0.29 m (2.0 m), 14 joints")) << log.Lines().at(0).text;
  const Rope* rope = Get<Rope>(node->ctx.entity);
  ASSERT_NE(rope, nullptr);
  ASSERT_EQ(rope->links.size(), 7u);
  // A link's position is its middle. The last link ends at (0.5, -1.5, 0) and is 2/7 m long, so
  // its middle lies 1/7 m before that end, at x = 0.357.
  EXPECT_NEAR(glm::distance(Get<Transform>(rope->links[6])->position, glm::vec3(0.5f - 1.0f / 7.0f, -1.5f, 0)), 0.0f,
              1e-5f)
      << "the last link lies along the path's second leg";

  // The path is usable, so it is the false alone that stops the rope.
  auto off = MakeNode(R"({"qs_rope": false, "qs_rope_points": [0, 0, 0, 0, 0, 1]})", false, "Idle");
  ImportJointAndRopeKeys(scene, off->ctx);
  EXPECT_EQ(Get<Rope>(off->ctx.entity), nullptr);
}

}  // namespace
}  // namespace qs::test
