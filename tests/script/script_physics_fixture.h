// The script host over a real physics world: a floor, bodies made from components, and frames that
// run the scripts and then the world's fixed steps, as the frame loop does.
#pragma once

#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "physics/physics_fixture.h"
#include "script_system_fixture.h"

#include <string>

namespace qs::test {

class PhysicsScriptTest : public ScriptSystemTest {
 protected:
  PhysicsScriptTest() { context.physics = &world; }

  Entity AddBody(const std::string& name, glm::vec3 position, BodyKind kind, float mass = 1.0f,
                 glm::vec3 half = glm::vec3(0.5f)) {
    Transform t;
    t.position = position;
    const Entity e = scene.CreateEntity(name, t);
    PhysicsBody body;
    body.kind = static_cast<uint32_t>(kind);
    body.shape = static_cast<uint32_t>(ColliderShape::Box);
    body.mass = mass;
    scene.registry.Emplace<PhysicsBody>(e, body);
    scene.registry.Emplace<ColliderGeometry>(e, BoxGeometry(-half, half));
    return e;
  }
  // A static floor whose top is at engine y = 0.
  Entity AddFloor() { return AddBody("Floor", glm::vec3(0, -0.5f, 0), BodyKind::Static, 1.0f, glm::vec3(30, 0.5f, 30)); }

  void Build() {
    scene.UpdateWorldTransforms();
    world.Build(scene);
  }
  // Physics frames of 1/60 s, with no script update between them.
  void Steps(int n) {
    for (int i = 0; i < n; ++i) {
      scene.UpdateWorldTransforms();
      world.Step(1.0f / 60.0f, scene, input);
    }
  }
  // Runs a "--script" file at once in a fresh state (the level's bodies stay as they are).
  void Run(const std::string& text) {
    context.script_files = {{"t.lua", text}};
    scripts.Start(context);
  }
  std::string FirstError() const { return Errors().empty() ? std::string() : Errors()[0]; }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const LogCapture::Line& line : log.Lines()) {
      if (line.level == "warn " && line.text.rfind("Script ", 0) == 0) out.push_back(line.text);
    }
    return out;
  }

  PhysicsWorld world;
  PhysicsWorld::CharacterInput input;
};

}  // namespace qs::test
