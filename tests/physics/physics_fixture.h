// A small stand-in for a level: a scene built by code with bodies on it, the physics world, and
// helpers to step frames and read bodies back.
#pragma once

#include <string>

#include <glm/glm.hpp>

#include "physics/ColliderGeometry.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "physics/PhysicsWorldImpl.h"
#include "render/GlObjects.h"
#include "script/ScriptComponents.h"
#include "scene/Scene.h"

namespace qs::test {

// Physics tests run without an OpenGL context: meshes (a rope's links) keep their lists to
// themselves.
inline const bool kMeshesWithoutGl = (glObjectsEnabled = false, true);

// A closed box mesh, outward wound, between lo and hi.
inline ColliderGeometry BoxGeometry(glm::vec3 lo, glm::vec3 hi) {
  ColliderGeometry g;
  for (int i = 0; i < 8; ++i) {
    g.points.push_back(glm::vec3((i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z));
  }
  g.indices = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
               2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
  return g;
}

inline ColliderGeometry CubeGeometry(float half) { return BoxGeometry(glm::vec3(-half), glm::vec3(half)); }

struct PhysicsLevel {
  Scene scene;
  PhysicsWorld world;
  PhysicsWorld::CharacterInput input;

  Entity Add(const std::string& name, glm::vec3 position, BodyKind kind, ColliderShape shape,
             const ColliderGeometry& geometry, float mass = 1.0f) {
    Transform t;
    t.position = position;
    const Entity e = scene.CreateEntity(name, t);
    PhysicsBody body;
    body.kind = static_cast<uint32_t>(kind);
    body.shape = static_cast<uint32_t>(shape);
    body.mass = mass;
    scene.registry.Emplace<PhysicsBody>(e, body);
    scene.registry.Emplace<ColliderGeometry>(e, geometry);
    return e;
  }
  // A static floor whose top is at y = 0.
  Entity AddFloor() {
    return Add("Floor", glm::vec3(0.0f), BodyKind::Static, ColliderShape::Mesh,
               BoxGeometry(glm::vec3(-20.0f, -1.0f, -20.0f), glm::vec3(20.0f, 0.0f, 20.0f)));
  }
  Entity AddCrate(const std::string& name, glm::vec3 position, float mass = 1.0f) {
    return Add(name, position, BodyKind::Dynamic, ColliderShape::Box, CubeGeometry(0.5f), mass);
  }
  Entity AddBall(const std::string& name, glm::vec3 position, float mass = 1.0f) {
    return Add(name, position, BodyKind::Dynamic, ColliderShape::Sphere, CubeGeometry(0.5f), mass);
  }

  // A box of half extents `half` around `centre`, turned by `rotation`.
  Entity AddBox(const std::string& name, glm::vec3 centre, glm::vec3 half, BodyKind kind = BodyKind::Static,
                glm::quat rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f), float mass = 1.0f) {
    const Entity e = Add(name, centre, kind, ColliderShape::Box, BoxGeometry(-half, half), mass);
    scene.registry.Get<Transform>(e).rotation = rotation;
    return e;
  }

  void Frames(int n, float dt = 1.0f / 60.0f) {
    for (int i = 0; i < n; ++i) {
      scene.UpdateWorldTransforms();
      world.Step(dt, scene, input);
    }
  }
  glm::vec3 Position(Entity e) { return scene.registry.Get<Transform>(e).position; }
  btRigidBody* Body(Entity e) {
    const auto& impl = world.Internals();
    auto it = impl.bodies.find(e);
    return it == impl.bodies.end() ? nullptr : impl.ids.Body(it->second.body);
  }
  uint32_t KindOf(Entity e) { return world.Internals().bodies.at(e).kind; }
  const BodyShape& ShapeOf(Entity e) {
    auto& impl = world.Internals();
    return *impl.ids.Find(impl.bodies.at(e).body)->shape;
  }
  // Wakes the body, as a push does.
  void SetVelocity(Entity e, glm::vec3 v) {
    Body(e)->setLinearVelocity(btVector3(v.x, v.y, v.z));
    Body(e)->activate(true);
  }
};

}  // namespace qs::test
