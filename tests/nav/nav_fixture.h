// A small stand-in for a level with navigation: boxes with bodies and meshes placed by code, the
// world transforms updated, and the navigation built from it.
#pragma once

#include <string>

#include <glm/glm.hpp>

#include "nav/NavComponents.h"
#include "nav/NavigationImpl.h"
#include "physics/PhysicsComponents.h"
#include "render/GlObjects.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "script/ScriptComponents.h"

namespace qs::test {

struct NavLevel {
  NavLevel() { glObjectsEnabled = false; }  // meshes without an OpenGL context
  Scene scene;
  Navigation navigation;

  // A box mesh with a body of the kind (0 static, 2 kinematic), centred at the position.
  Entity AddBox(const std::string& name, glm::vec3 centre, glm::vec3 half, uint32_t kind = 0,
                glm::vec3 scale = glm::vec3(1.0f)) {
    Transform t;
    t.position = centre;
    t.scale = scale;
    const Entity e = scene.CreateEntity(name, t);
    PhysicsBody body;
    body.kind = kind;
    scene.registry.Emplace<PhysicsBody>(e, body);
    MeshRenderer renderer;
    renderer.primitives.push_back({MakeBoxMesh(half, 1.0f), nullptr});
    scene.registry.Emplace<MeshRenderer>(e, renderer);
    return e;
  }
  // A floor whose top is at y = 0, size x size metres, centred at (x, z).
  Entity AddFloor(float sizeX, float sizeZ, float x = 0.0f, float z = 0.0f, const std::string& name = "Floor") {
    return AddBox(name, glm::vec3(x, -0.25f, z), glm::vec3(sizeX * 0.5f, 0.25f, sizeZ * 0.5f));
  }
  void MoveTo(Entity e, glm::vec3 position) {
    scene.registry.Get<Transform>(e).position = position;
    scene.UpdateWorldTransforms();
  }
  bool Build() {
    scene.UpdateWorldTransforms();
    return navigation.Build(scene, std::nullopt, {});
  }
  Navigation::Impl& State() { return navigation.State(); }

  // An agent standing at the position; with halfHeight above 0 it carries a box mesh that reaches
  // that far below its origin (and 0.3 either side).
  Entity AddAgent(const std::string& name, glm::vec3 position, float radius = 0.4f, float halfHeight = 0.0f) {
    Transform t;
    t.position = position;
    const Entity e = scene.CreateEntity(name, t);
    NavAgent agent;
    agent.radius = radius;
    scene.registry.Emplace<NavAgent>(e, agent);
    if (halfHeight > 0.0f) {
      MeshRenderer renderer;
      renderer.primitives.push_back({MakeBoxMesh(glm::vec3(0.3f, halfHeight, 0.3f), 1.0f), nullptr});
      scene.registry.Emplace<MeshRenderer>(e, renderer);
    }
    return e;
  }
  NavAgent& Agent(Entity e) { return scene.registry.Get<NavAgent>(e); }
  Transform& TransformOf(Entity e) { return scene.registry.Get<Transform>(e); }
  // The crowd's own agent of the entity.
  const dtCrowdAgent* CrowdAgent(Entity e) { return ActiveCrowdAgent(State().crowd, Agent(e).crowd_index); }
  // Frames of the navigation step, the world transforms refreshed before each.
  void Frames(int n, PhysicsWorld* physics = nullptr, float dt = 1.0f / 60.0f) {
    for (int i = 0; i < n; ++i) {
      scene.UpdateWorldTransforms();
      navigation.Update(scene, physics, dt);
    }
    scene.UpdateWorldTransforms();
  }
};

}  // namespace qs::test
