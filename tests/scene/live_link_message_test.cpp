// The live link's messages applied to a scene: Blender's Z-up matrices in the engine's Y-up space
// (objects, lamps, children, bodies), light fields, visibility, and lines that change nothing.
#include "scene/LiveLink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "physics/ColliderGeometry.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "support/LogCapture.h"

namespace {

using qs::Entity;
using qs::LiveLink;

// A Blender world matrix as the add-on writes it: 16 numbers, column by column.
std::string MatrixJson(const glm::mat4& m) {
  // glm indexes a matrix by column first, so m[c][r] in this order gives the column by column
  // layout. std::to_string writes six decimals, so small rounding errors enter here; a value like
  // 1e30 becomes a long row of digits and still reads as a valid JSON number.
  std::string out = "[";
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) out += (c || r ? "," : "") + std::to_string(m[c][r]);
  return out + "]";
}

// The name goes in unescaped, so it must hold no quotes or backslashes. The matrix stays in
// Blender's space; turning it is the link's work.
std::string TransformMessage(const std::string& name, const glm::mat4& blender) {
  return "{\"op\":\"transform\",\"name\":\"" + name + "\",\"matrix\":" + MatrixJson(blender) + "}";
}

// The tolerance leaves room for the six decimals of the JSON text and for float rounding in the
// turned matrices.
void ExpectNear(const glm::mat4& actual, const glm::mat4& expected) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(actual[c][r], expected[c][r], 1e-4f) << "element " << c << "," << r;
}

// A scene and its physics without any socket, so a test can hand over one line at a time. moveBody
// captures this object's address, so a copy of the struct would go on moving the bodies of the
// first one.
struct MessageLevel {
  qs::Scene scene;
  qs::PhysicsWorld physics;
  // As the player wires it: a placed object takes its body along.
  LiveLink::MoveBody moveBody = [this](Entity e, glm::vec3 p, glm::quat q) { physics.SetBodyTransform(e, p, q); };

  int Apply(const std::string& line) {
    // Starts from zero for each line, so the result tells whether this one message was taken: 1
    // when it was, 0 when it was ignored.
    int applied = 0;
    LiveLink::ApplyMessage(line, scene, moveBody, applied);
    return applied;
  }
  glm::mat4 World(Entity e) { return scene.WorldMatrix(e); }
};

const glm::vec3 kBlenderUp(0, 0, 1);

TEST(LiveLinkMessage, ObjectMatricesAreTurnedFromBlenderSpace) {
  MessageLevel level;
  const Entity crate = level.scene.CreateEntity("Crate");

  // An object at rest in Blender is at rest in the engine. The change of axes applies to the
  // object's own axes as well as to the world's, so the two cancel out for the identity.
  EXPECT_EQ(level.Apply(TransformMessage("Crate", glm::mat4(1.0f))), 1);
  ExpectNear(level.World(crate), glm::mat4(1.0f));

  // Blender: at (1, 2, 3), turned 90 degrees about its up axis Z, 2 long along its Y.
  glm::mat4 blender = glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3));
  // Each step multiplies on the right, so the scale acts first, in the object's own axes, then the
  // turn, then the move.
  blender = glm::rotate(blender, glm::radians(90.0f), kBlenderUp);
  blender = glm::scale(blender, glm::vec3(1, 2, 1));
  EXPECT_EQ(level.Apply(TransformMessage("Crate", blender)), 1);
  // A point (x, y, z) in Blender becomes (x, z, -y) here, so (1, 2, 3) turns into (1, 3, -2).
  glm::mat4 expected = glm::translate(glm::mat4(1.0f), glm::vec3(1, 3, -2));
  // Blender's Z axis lands on the engine's Y with the same sign, so the angle stays +90 degrees.
  expected = glm::rotate(expected, glm::radians(90.0f), glm::vec3(0, 1, 0));
  // Blender's Y lands on the engine's -Z. A scale has no direction, so the length of 2 simply
  // moves to the third place.
  expected = glm::scale(expected, glm::vec3(1, 1, 2));
  ExpectNear(level.World(crate), expected);
}

TEST(LiveLinkMessage, LampsKeepTheirOwnAxes) {
  MessageLevel level;
  const Entity lamp = level.scene.CreateEntity("Lamp");
  // This component is the only difference from the crate in the test above, and it selects the
  // other treatment of the axes.
  level.scene.registry.Emplace<qs::Light>(lamp);

  // A Blender lamp at rest shines along -Z, straight down; in the engine it must shine down too.
  EXPECT_EQ(level.Apply(TransformMessage("Lamp", glm::mat4(1.0f))), 1);
  const glm::mat4 world = level.World(lamp);
  // The same identity matrix that leaves a crate unturned gives a light a quarter turn about X,
  // because the light's own axes are not converted, only the world's.
  ExpectNear(world, glm::rotate(glm::mat4(1.0f), glm::radians(-90.0f), glm::vec3(1, 0, 0)));
  // With w at 0 this is a direction, so a translation could not affect it. The turn takes (0, 0,
  // -1) to (0, -1, 0), which is straight down.
  const glm::vec3 shines = glm::vec3(world * glm::vec4(0, 0, -1, 0));
  EXPECT_NEAR(shines.y, -1.0f, 1e-5f);

  // Positions are converted as for any object, (1, 2, 3) to (1, 3, -2); only the orientation
  // differs.
  EXPECT_EQ(level.Apply(TransformMessage("Lamp", glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3)))), 1);
  EXPECT_NEAR(level.World(lamp)[3].x, 1.0f, 1e-5f);
  EXPECT_NEAR(level.World(lamp)[3].y, 3.0f, 1e-5f);
  EXPECT_NEAR(level.World(lamp)[3].z, -2.0f, 1e-5f);
}

TEST(LiveLinkMessage, AChildGetsTheWorldMatrixWhateverItsParent) {
  MessageLevel level;
  qs::Transform placed;
  // The parent is moved, turned and scaled, so a link that wrote the matrix into the child's local
  // transform as it came would miss the expected place in each respect.
  placed.position = glm::vec3(5, -1, 2);
  placed.rotation = glm::angleAxis(glm::radians(30.0f), glm::vec3(0, 1, 0));
  placed.scale = glm::vec3(2.0f);
  const Entity parent = level.scene.CreateEntity("Cart", placed);
  const Entity child = level.scene.CreateEntity("Wheel.001");
  level.scene.registry.Emplace<qs::Parent>(child, parent);

  // Found through Blender's duplicate suffix.
  EXPECT_EQ(level.Apply(TransformMessage("Wheel", glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3)))), 1);
  // The message gives the world matrix, so the child's local transform has to undo the parent's
  // for the two to multiply back to this.
  ExpectNear(level.World(child), glm::translate(glm::mat4(1.0f), glm::vec3(1, 3, -2)));
  // Only the named entity is written; the parent stays where it was placed.
  ExpectNear(level.World(parent), placed.Matrix());
}

TEST(LiveLinkMessage, AMovedObjectTakesItsBodyAlong) {
  MessageLevel level;
  const Entity crate = level.scene.CreateEntity("Crate");
  qs::PhysicsBody body;
  body.kind = static_cast<uint32_t>(qs::BodyKind::Dynamic);
  body.shape = static_cast<uint32_t>(qs::ColliderShape::Box);
  level.scene.registry.Emplace<qs::PhysicsBody>(crate, body);
  qs::ColliderGeometry box;
  // The three low bits of i pick the signs of x, y and z, which gives the eight corners of a cube
  // of side 1. For example i = 5, binary 101, gives (0.5, -0.5, 0.5).
  for (int i = 0; i < 8; ++i) box.points.push_back(glm::vec3(i & 1 ? 0.5f : -0.5f, i & 2 ? 0.5f : -0.5f, i & 4 ? 0.5f : -0.5f));
  level.scene.registry.Emplace<qs::ColliderGeometry>(crate, box);
  // Has to come after the body and its geometry are on the entity, since the bodies are made from
  // what the scene holds at this point.
  level.physics.Build(level.scene);
  ASSERT_TRUE(level.physics.HasBody(crate));

  // Blender (10, 20, 0) is the engine's (10, 0, -20).
  EXPECT_EQ(level.Apply(TransformMessage("Crate", glm::translate(glm::mat4(1.0f), glm::vec3(10, 20, 0)))), 1);
  // The ray falls from y 5 above the new place and is long enough to reach y -5. The box is
  // centred at y 0, so its top is met at 0.5.
  const auto hit = level.physics.Raycast(glm::vec3(10, 5, -20), glm::vec3(0, -1, 0), 10.0f, qs::NullEntity);
  EXPECT_TRUE(hit.hit);
  EXPECT_EQ(hit.entity, crate);
  EXPECT_NEAR(hit.point.y, 0.5f, 1e-3f);
  // The old place must be empty, so the body has moved along and nothing stays behind.
  EXPECT_FALSE(level.physics.Raycast(glm::vec3(0, 5, 0), glm::vec3(0, -1, 0), 10.0f, qs::NullEntity).hit);

  // A matrix far past any scene leaves the crate and its body where they stood.
  EXPECT_EQ(level.Apply(TransformMessage("Crate", glm::translate(glm::mat4(1.0f), glm::vec3(1e30f, 20, 0)))), 0);
  // 1e30 is still a finite float, so a limit on size has to refuse it. The ray checks the body and
  // the next line the entity, as a half applied message would part the two.
  EXPECT_TRUE(level.physics.Raycast(glm::vec3(10, 5, -20), glm::vec3(0, -1, 0), 10.0f, qs::NullEntity).hit);
  EXPECT_NEAR(level.World(crate)[3].x, 10.0f, 1e-4f);
}

TEST(LiveLinkMessage, LightFieldsChangeOnlyWhatIsSent) {
  MessageLevel level;
  const Entity lamp = level.scene.CreateEntity("Lamp");
  qs::Light& light = level.scene.registry.Emplace<qs::Light>(lamp);
  light.color = glm::vec3(0.1f, 0.2f, 0.3f);
  light.intensity = 7.0f;
  light.sun_angle = 0.5f;
  light.area_width = 1.0f;
  light.area_height = 2.0f;
  // A copy, while `light` and `now` below refer to the component itself and see each message's
  // changes.
  const qs::Light before = light;

  // Nothing sent: counted, nothing changed.
  EXPECT_EQ(level.Apply("{\"op\":\"light\",\"name\":\"Lamp\"}"), 1);
  qs::Light& now = level.scene.registry.Get<qs::Light>(lamp);
  EXPECT_EQ(now.color, before.color);
  EXPECT_EQ(now.intensity, before.intensity);

  // Only the first three colour numbers count; the fourth, 9, is dropped without refusing the
  // message.
  EXPECT_EQ(level.Apply("{\"op\":\"light\",\"name\":\"Lamp\",\"color\":[1,0.5,0.25,9],\"energy\":40}"), 1);
  EXPECT_EQ(now.color, glm::vec3(1.0f, 0.5f, 0.25f));
  EXPECT_EQ(now.intensity, 40.0f);
  // Fields left out of the message keep their values, here the ones set at the start of the test.
  EXPECT_EQ(now.sun_angle, 0.5f);
  EXPECT_EQ(now.area_width, 1.0f);

  EXPECT_EQ(level.Apply("{\"op\":\"light\",\"name\":\"Lamp\",\"angle\":0.02,\"size\":[3,4]}"), 1);
  // 0.02 has no exact float, so this one allows rounding; the other numbers here are exact in
  // binary and are compared directly.
  EXPECT_FLOAT_EQ(now.sun_angle, 0.02f);
  EXPECT_EQ(now.area_width, 3.0f);
  EXPECT_EQ(now.area_height, 4.0f);
  // Still the energy from the message before, so fields build up over several messages.
  EXPECT_EQ(now.intensity, 40.0f);
}

TEST(LiveLinkMessage, VisibilityOfARenderedObject) {
  MessageLevel level;
  const Entity floor = level.scene.CreateEntity("Floor");
  level.scene.registry.Emplace<qs::MeshRenderer>(floor);
  EXPECT_EQ(level.Apply("{\"op\":\"visible\",\"name\":\"Floor\",\"value\":false}"), 1);
  EXPECT_FALSE(level.scene.registry.Get<qs::MeshRenderer>(floor).visible);
  EXPECT_EQ(level.Apply("{\"op\":\"visible\",\"name\":\"Floor\"}"), 1);  // no value: unchanged
  // Checked while the floor is hidden, because a missing value that was read as true would show it
  // again.
  EXPECT_FALSE(level.scene.registry.Get<qs::MeshRenderer>(floor).visible);
  EXPECT_EQ(level.Apply("{\"op\":\"visible\",\"name\":\"Floor\",\"value\":true}"), 1);
  EXPECT_TRUE(level.scene.registry.Get<qs::MeshRenderer>(floor).visible);
}

TEST(LiveLinkMessage, LinesThatAreNoMessageForAnEntityChangeNothing) {
  MessageLevel level;
  const Entity floor = level.scene.CreateEntity("Floor");
  level.scene.registry.Emplace<qs::MeshRenderer>(floor);
  const Entity lamp = level.scene.CreateEntity("Lamp");
  level.scene.registry.Emplace<qs::Light>(lamp);
  // Has neither a renderer nor a light, so a visibility message finds the entity but nothing on it
  // to change.
  const Entity empty = level.scene.CreateEntity("Empty");
  qs::Transform placed;
  // Away from the origin, so a matrix applied by mistake would show as a changed position.
  placed.position = glm::vec3(4, 5, 6);
  level.scene.registry.Replace<qs::Transform>(floor, placed);

  // Gives a list of 16 numbers to spoil: cutting its closing bracket and adding ",1]" makes 17,
  // while another entry has just 15. Both lengths are refused.
  const std::string identity = MatrixJson(glm::mat4(1.0f));
  // Each entry must be refused as a whole. Among the numbers, 1e39 is past the largest float,
  // about 3.4e38, and would turn into infinity, while 2e6 fits a float but is too far for a
  // position.
  const std::vector<std::string> ignored = {
      "",
      "not json",
      "[1,2,3]",
      "\"visible\"",
      "{\"op\":\"visible\",\"name\":\"Floor\"",  // cut short
      "{\"op\":\"visible\",\"name\":\"Nobody\",\"value\":false}",
      "{\"op\":\"hide\",\"name\":\"Floor\",\"value\":false}",
      "{\"name\":\"Floor\",\"value\":false}",
      "{\"op\":\"visible\",\"name\":\"Floor\",\"value\":0}",
      "{\"op\":\"visible\",\"name\":\"Empty\",\"value\":false}",  // no renderer
      "{\"op\":\"light\",\"name\":\"Floor\",\"energy\":3}",  // no light
      "{\"op\":\"light\",\"name\":\"Lamp\",\"energy\":\"bright\"}",
      "{\"op\":\"light\",\"name\":\"Lamp\",\"color\":[1,1]}",
      "{\"op\":\"light\",\"name\":\"Lamp\",\"color\":[1,\"x\",1]}",
      "{\"op\":\"light\",\"name\":\"Lamp\",\"size\":[1]}",
      "{\"op\":\"transform\",\"name\":\"Floor\"}",
      "{\"op\":\"transform\",\"name\":\"Floor\",\"matrix\":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0]}",
      "{\"op\":\"transform\",\"name\":\"Floor\",\"matrix\":" + identity.substr(0, identity.size() - 1) + ",1]}",
      "{\"op\":\"transform\",\"name\":\"Floor\",\"matrix\":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,\"1\"]}",
      "{\"op\":\"transform\",\"name\":\"Floor\",\"matrix\":{\"0\":1}}",
      "{\"op\":7,\"name\":\"Floor\",\"value\":false}",
      // nested past the bound for outside JSON: refused whole
      "{\"op\":\"visible\",\"name\":\"Floor\",\"value\":false,\"x\":" + std::string(600, '[') + std::string(600, ']') + "}",
      // numbers no float holds or no scene reaches
      TransformMessage("Floor", glm::translate(glm::mat4(1.0f), glm::vec3(1e30f, 0, 0))),
      "{\"op\":\"transform\",\"name\":\"Floor\",\"matrix\":[1e39,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]}",
      "{\"op\":\"transform\",\"name\":\"Floor\",\"matrix\":[1,0,0,0,0,1,0,0,0,0,1,0,2e6,0,0,1]}",
      "{\"op\":\"light\",\"name\":\"Lamp\",\"energy\":1e39}",
      "{\"op\":\"light\",\"name\":\"Lamp\",\"color\":[1,-1e39,1]}",
  };
  // Created after the level is set up, so it holds only what the lines below cause.
  qs::test::LogCapture log;
  for (const std::string& line : ignored) {
    EXPECT_EQ(level.Apply(line), 0) << line;
    EXPECT_TRUE(level.scene.registry.Get<qs::MeshRenderer>(floor).visible) << line;
    EXPECT_EQ(level.scene.registry.Get<qs::Transform>(floor).position, glm::vec3(4, 5, 6)) << line;
    // 1 is the intensity a new light starts with, as nothing in this test sets it.
    EXPECT_EQ(level.scene.registry.Get<qs::Light>(lamp).intensity, 1.0f) << line;
    EXPECT_TRUE(std::isfinite(level.World(floor)[3].x)) << line;
  }
  EXPECT_TRUE(log.Lines().empty()) << "junk lines are ignored, not logged: " << log.Lines().size() << " lines";
  (void)empty;
}

}  // namespace
