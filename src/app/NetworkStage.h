// The frame loop's "Network" stage: the multiplayer system runs every frame (unscaled time, also
// while paused); in a session it gets the local player's state, its events become script
// callbacks, and a level change the host ordered becomes the pending level path.
//
//   qs::NetworkSession session(network);
//   qs::UpdateNetwork(dt, {session, scene, physics, scripts, context, player, camera, bodyYaw,
//                          [this] { ResetPlayer(); }, checkHostLevelPath});
//
// The stage reaches the network through qs::NetSession so it (and the destruction stage) can be
// driven without a live session. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "net/Network.h"
#include "scene/Registry.h"

namespace qs {

class PhysicsWorld;
class PlayerController;
class Scene;
class ScriptSystem;
struct Camera;
struct GameContext;

// What the frame stages ask of a multiplayer session.
// The calls mirror qs::Network's of the same names.
class NetSession {
 public:
  virtual ~NetSession() = default;
  virtual void Poll(float dt) = 0;
  virtual bool IsActive() const = 0;
  virtual bool IsHost() const = 0;
  virtual bool IsConnected() const = 0;
  virtual int LocalId() const = 0;
  virtual void Update(float dt, const LocalPlayerState& local) = 0;
  virtual std::vector<NetEvent> TakeEvents() = 0;
  virtual std::string TakeLevelChange() = 0;
  virtual void RequestBreak(Entity entity, glm::vec3 point, float force) = 0;
  virtual void BroadcastBreak(Entity entity, glm::vec3 point, float force) = 0;
  virtual std::vector<Network::BreakRequest> TakeBreakRequests() = 0;
};

// The engine's qs::Network as a session.
class NetworkSession final : public NetSession {
 public:
  explicit NetworkSession(Network& network) : m_network(network) {}
  void Poll(float dt) override { m_network.Poll(dt); }
  bool IsActive() const override { return m_network.IsActive(); }
  bool IsHost() const override { return m_network.IsHost(); }
  bool IsConnected() const override { return m_network.IsConnected(); }
  int LocalId() const override { return m_network.LocalId(); }
  void Update(float dt, const LocalPlayerState& local) override { m_network.Update(dt, local); }
  std::vector<NetEvent> TakeEvents() override { return m_network.TakeEvents(); }
  std::string TakeLevelChange() override { return m_network.TakeLevelChange(); }
  void RequestBreak(Entity entity, glm::vec3 point, float force) override { m_network.RequestBreak(entity, point, force); }
  void BroadcastBreak(Entity entity, glm::vec3 point, float force) override {
    m_network.BroadcastBreak(entity, point, force);
  }
  std::vector<Network::BreakRequest> TakeBreakRequests() override { return m_network.TakeBreakRequests(); }

 private:
  Network& m_network;
};

// What the network stage works on: the application's subsystems, the player body's yaw, the
// application's ResetPlayer, and the check of a level path the host sends.
struct NetworkStage {
  NetSession& network;
  Scene& scene;
  PhysicsWorld& physics;
  ScriptSystem& scripts;
  GameContext& context;
  const PlayerController& controller;
  const Camera& camera;
  float body_yaw = 0.0f;  // degrees
  std::function<void()> reset_player;
  // The level file to change to for a path the host sent, or empty to refuse it (and say why).
  // The host is a peer: without this check its level changes are all refused.
  std::function<std::string(const std::string& requested)> resolve_level;
};

// The local player as the session replicates it; all zeros (grounded) without a live player.
LocalPlayerState LocalPlayer(const NetworkStage& stage);

// One "Network" stage: Poll; in a session, the local player's update, the world transforms, the
// events to every script ("on_connected" after reset_player, "on_disconnected",
// "on_player_joined", "on_player_left", "on_net_message"; unknown kinds skipped) and the host's
// level change, once resolve_level accepts it, into the context's next_level.
void UpdateNetwork(float dt, const NetworkStage& stage);

}  // namespace qs
