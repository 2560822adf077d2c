// Multiplayer: hosting or joining a session over ENet, the lobby and LAN listings, replication of
// the players and the level's replicated objects, and the session events scripts hear.
//
// Not built yet: the game stays offline. Host and Join say so and answer false; every query
// answers the offline value (not active, local id 0, no players, no events). Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Registry.h"

namespace qs {

class Ragdolls;
class Scene;
class PhysicsWorld;
class ScriptSystem;

// The local player as the application reports it to the network every frame.
struct LocalPlayerState {
  bool has_player = false;  // when false the rest is unused
  glm::vec3 position{0.0f};
  float yaw = 0.0f;  // degrees
  float speed = 0.0f;  // horizontal, m/s
  bool grounded = true;
  float aim = 0.0f;  // 0..1
  float pitch = 0.0f;  // degrees
  bool crouched = false;
  uint32_t seat = 0;  // net id of the replicated vehicle ridden, 0 for none
};

// One session event for the scripts.
struct NetEvent {
  enum Kind : int32_t { kConnected = 0, kDisconnected = 1, kPlayerJoined = 2, kPlayerLeft = 3, kMessage = 4 };
  int32_t kind = kConnected;
  int32_t player = 0;
  std::string text;  // a disconnect reason or a message name
  std::string data;  // the message's data as compact JSON text
};

// A player of the session.
struct NetPlayer {
  int32_t id = 0;
  glm::vec3 position{0.0f};
  Entity entity = NullEntity;
};

class Network {
 public:
  // A breakable's break asked of or announced by the host.
  struct BreakRequest {
    Entity entity = NullEntity;
    glm::vec3 point{0.0f};
    float force = 0.0f;
  };

  Network();
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Kept for mirrored ragdoll and get-up events.
  void SetRagdolls(Ragdolls& ragdolls);
  // The lobby server, "host" or "host:port" (port 27970 by default); logged when it can't be found.
  void SetLobby(const std::string& server);
  // Leaves any session and hosts on the port for at most `maxPlayers`; true when hosting.
  bool Host(int port, int maxPlayers);
  // Leaves any session and joins the address (or "online:<game>" through the lobby); true when
  // the attempt started.
  bool Join(const std::string& address, int port);
  // Ends the session; harmless when offline.
  void Leave();
  // Before the frame's update: the network clock and the LAN and lobby listings.
  void Poll(float dt);
  // Services the session: replication and snapshots; nothing without a session.
  void Update(float dt, const LocalPlayerState& local);
  // At every level start, with or without a session.
  void StartLevel(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts, const std::string& levelFile,
                  const std::string& levelName);

  // A session exists (hosting, joining or joined).
  bool IsActive() const;
  bool IsHost() const;
  bool IsConnected() const;
  // 1 on the host, 2.. on clients, 0 offline.
  int LocalId() const;
  // The session's players.
  std::vector<NetPlayer> Players() const;
  // The session events since the last call; the list is empty afterwards.
  std::vector<NetEvent> TakeEvents();
  // The level file the host switched to, once; empty when none.
  std::string TakeLevelChange();

  // A client asks the host to break an object; the host announces a break to every client.
  void RequestBreak(Entity entity, glm::vec3 point, float force);
  void BroadcastBreak(Entity entity, glm::vec3 point, float force);
  // The breaks asked of this side since the last call; the list is empty afterwards.
  std::vector<BreakRequest> TakeBreakRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qs
