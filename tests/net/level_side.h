// One side of a session with a small level attached, for handing messages straight to the
// private state: no transport, no peers.
#pragma once

#include <string>

#include "net/NetComponents.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsComponents.h"
#include "render/GlObjects.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"

namespace qs::test {

using Json = nlohmann::json;
using Impl = Network::Impl;

// One side of a session with a level: a dynamic crate (net id 5, a 2 m box at the origin), a
// static wall (6) and a crate under a parent (7); player 2 and 3 are known, and a client is 2.
struct Side {
  explicit Side(bool hosting) {
    glObjectsEnabled = false;  // meshes without an OpenGL context
    impl.isHost = hosting;
    impl.connected = true;
    impl.localId = hosting ? 1 : 2;
    impl.scene = &scene;
    crate = Add("Crate", 5, 1);
    wall = Add("Wall", 6, 0);
    const Entity held = Add("Held", 7, 1);
    scene.registry.Emplace<Parent>(held, Parent{crate});
    scene.registry.Emplace<MeshRenderer>(crate).primitives.push_back({MakeBoxMesh(glm::vec3(1.0f), 1.0f), nullptr});
    scene.UpdateWorldTransforms();
    impl.remotes[2];
    impl.remotes[3];
    impl.lastLevelId = 100;
    impl.hostLevelSeq = 4;
  }
  Entity Add(const std::string& name, uint32_t id, uint32_t kind) {
    const Entity e = scene.CreateEntity(name);
    scene.registry.Emplace<PhysicsBody>(e).kind = kind;
    scene.registry.Emplace<Replicated>(e, Replicated{id, name, {}, false});
    impl.replicated[id] = e;
    return e;
  }
  void Text(int sender, const std::string& text) {
    const std::string bytes = std::string(1, '\0') + text;
    impl.HandlePacket(sender, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  void Message(int sender, const Json& message) { impl.HandleMessage(sender, message); }

  Scene scene;
  Impl impl;
  Entity crate = NullEntity;
  Entity wall = NullEntity;
};

}  // namespace qs::test
