// Machines for the shared-object tests: each one a level of its own (scene, physics world,
// scripts, network) stepped the way the frame does; a raw ENet host a client joins when a test
// speaks for the host itself; and the client's kind-1 snapshot written by hand.
#pragma once

#include <enet/enet.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/GameContext.h"
#include "net_fixture.h"
#include "net/NetComponents.h"
#include "physics/physics_fixture.h"
#include "script/ScriptSystem.h"

namespace qs::test {

struct Machine {
  Machine() {
    glObjectsEnabled = false;
    context.scene = &level.scene;
    context.physics = &level.world;
    context.network = &network;
  }
  Scene& scene() { return level.scene; }
  PhysicsWorld& physics() { return level.world; }
  Network::Impl& impl() { return network.Internals(); }

  // A 1 m dynamic crate resting on the floor at (x, 0.5, z), replicated by its name.
  Entity AddCrate(const std::string& name, float x, float z, uint32_t netId = 0) {
    const Entity e = level.AddCrate(name, glm::vec3(x, 0.5f, z));
    level.scene.registry.Emplace<Replicated>(e, Replicated{netId, name, {}, false});
    return e;
  }
  // Bodies, scripts and the network's level; the level file numbered `netIds` ids itself.
  void Start(int netIds = 0) {
    level.scene.settings.network_ids = netIds;
    level.scene.UpdateWorldTransforms();
    level.world.Build(level.scene);
    scripts.Start(context);
    network.StartLevel(level.scene, level.world, scripts, "/games/yard/yard.glb", "Yard", "");
  }
  // One frame: physics, the world transforms, then the network with the local player.
  void Frame(float dt = 1.0f / 60.0f) {
    level.scene.UpdateWorldTransforms();
    level.world.Step(dt, level.scene, level.input);
    level.scene.UpdateWorldTransforms();
    network.Update(dt, local);
  }
  glm::vec3 Position(Entity e) { return level.scene.registry.Get<Transform>(e).position; }
  // The next frame counts the entity as touched by this side's player.
  void Touch(Entity e) { level.world.Internals().touchedByPlayer.insert(e); }

  PhysicsLevel level;
  GameContext context;
  ScriptSystem scripts;
  LocalPlayerState local;
  Network network;  // last: it leaves before the level goes
};

// Runs frames of every machine (1/60 s of game time each) until the condition holds; false after
// `seconds` of game time.
inline bool FramesUntil(const std::vector<Machine*>& machines, const std::function<bool()>& done, float seconds,
                        const std::function<void()>& each = {}) {
  for (int frame = 0; frame < static_cast<int>(seconds * 60.0f); ++frame) {
    for (Machine* m : machines) m->Frame();
    if (each) each();
    if (done()) return true;
    if (frame % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return false;
}

// The host hosts on a free port and the client joins it; the port, or 0.
inline int HostAndJoin(Machine& host, Machine& client) {
  const int port = HostOnFreePort(host.network);
  return port != 0 && client.network.Join("127.0.0.1", port) ? port : 0;
}

// Frames of both until the client is connected and the raw peer welcomed; the raw peer's id, or 0.
inline int WelcomeBoth(Machine& host, Machine& client, RawPeer& raw) {
  const bool met = FramesUntil({&host, &client}, [&] {
    raw.Service();
    return client.network.IsConnected() && !raw.Of("welcome").empty();
  }, 20.0f);
  return met ? raw.Of("welcome")[0].value("id", 0) : 0;
}

// A bare ENet host on loopback that one client joins: the test reads what the client sends and
// speaks for the host.
class RawHost {
 public:
  RawHost() {
    StartEnet();
    for (int attempt = 0; attempt < 20 && !m_host; ++attempt) {
      port = FreeUdpPort();
      ENetAddress address{};
      enet_address_set_host_ip(&address, "127.0.0.1");
      address.port = static_cast<enet_uint16>(port);
      m_host = enet_host_create(&address, 4, 2, 0, 0);
    }
  }
  ~RawHost() {
    if (peer) enet_peer_disconnect_now(peer, 0);
    if (m_host) {
      enet_host_flush(m_host);
      enet_host_destroy(m_host);
    }
  }
  RawHost(const RawHost&) = delete;
  RawHost& operator=(const RawHost&) = delete;

  void Service() {
    ENetEvent event{};
    while (m_host && enet_host_service(m_host, &event, 0) > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) peer = event.peer;
      if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        const uint8_t* d = event.packet->data;
        if (event.packet->dataLength > 0 && d[0] == 0)
          received.push_back(nlohmann::json::parse(d + 1, d + event.packet->dataLength, nullptr, false));
        enet_packet_destroy(event.packet);
      }
    }
  }
  void Send(const nlohmann::json& message) {
    const std::string text = std::string(1, '\0') + message.dump();
    ENetPacket* packet = enet_packet_create(text.data(), text.size(), ENET_PACKET_FLAG_RELIABLE);
    enet_peer_send(peer, 0, packet);
    enet_host_flush(m_host);
  }
  std::vector<nlohmann::json> Of(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& m : received)
      if (m.is_object() && m.value("t", "") == kind) out.push_back(m);
    return out;
  }
  // Joins the client to this host and welcomes it as player 2 into the same level.
  bool Welcome(Machine& client) {
    if (!m_host || !client.network.Join("127.0.0.1", port)) return false;
    if (!FramesUntil({&client}, [&] { Service(); return peer != nullptr; }, 30.0f)) return false;
    Send({{"t", "welcome"}, {"id", 2}, {"level", "yard.glb"}, {"seq", 1}, {"players", {1, 2}}});
    return FramesUntil({&client}, [&] { Service(); return client.network.IsConnected(); }, 30.0f);
  }

  int port = 0;
  ENetPeer* peer = nullptr;
  std::vector<nlohmann::json> received;

 private:
  ENetHost* m_host = nullptr;
};

// A client's kind-1 snapshot: its player at `position` in `seat`, and the objects it reports.
struct ReportedObject {
  uint32_t id = 0;
  glm::vec3 position{0.0f};
  bool held = false;
};
inline std::vector<uint8_t> ClientSnapshot(float time, glm::vec3 position, uint32_t seat,
                                           const std::vector<ReportedObject>& objects = {}) {
  std::vector<uint8_t> b;
  WriteU8(b, 1);
  WriteF32(b, time);
  for (float v : {position.x, position.y, position.z}) WriteF32(b, v);
  WriteF32(b, 0.0f);  // yaw
  WriteF32(b, 0.0f);  // speed
  WriteU8(b, 1);      // grounded
  WriteU8(b, 0);      // aim
  WriteF32(b, 0.0f);  // pitch
  WriteU32(b, seat);
  WriteU16(b, static_cast<uint16_t>(objects.size()));
  for (const ReportedObject& o : objects) {
    WriteU32(b, o.id);
    for (float v : {o.position.x, o.position.y, o.position.z}) WriteF32(b, v);
    for (float v : {0.0f, 0.0f, 0.0f, 1.0f}) WriteF32(b, v);
    WriteU8(b, o.held ? 1 : 0);
    for (int i = 0; i < 6; ++i) WriteF32(b, 0.0f);
  }
  return b;
}

}  // namespace qs::test
