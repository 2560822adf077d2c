// Multiplayer: one game session over ENet (UDP), either hosted here (player 1, the authority) or
// joined (a client with one connection to the host), the JSON messages both sides exchange, the
// scripts' messages and shared state, and the session events the frame turns into script hooks.
//
//   qs::Network network;                     // once per application
//   network.StartLevel(scene, physics, scripts, "level.glb", "Level", "assets");
//   network.Host(27960, 8);                  // or network.Join("127.0.0.1", 27960)
//   each frame: network.Poll(dt); network.Update(dt, local); network.TakeEvents(); network.TakeLevelChange();
//   network.Leave();
//
// ENet and the private state stay in NetworkImpl.h. Main thread only.
#pragma once

#include <cstdint>
#include <glm/vec3.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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
  float yaw = 0.0f;    // degrees
  float speed = 0.0f;  // horizontal, m/s
  bool grounded = true;
  float aim = 0.0f;    // 0..1
  float pitch = 0.0f;  // degrees
  bool crouched = false;
  uint32_t seat = 0;  // net id of the replicated vehicle ridden, 0 for none
};

// A game found on the local network: the answering host's address and the game's port. Games the
// lobby lists have the same members, with the address "online:<id>" (what Join takes) and port 0.
struct LanGame {
  std::string address;
  int port = 0;
  std::string host;  // the hosting player's name
  int players = 0;   // the host included
  int max = 0;
  nlohmann::json info = nlohmann::json::object();  // what the host advertises
};
using OnlineGame = LanGame;

// How the lobby sees this side: "off", "ready", "listing", "listed" or "unreachable" while hosting
// a listed game, and "connecting", "searching" or "unreachable" while the lobby's list is asked for.
struct OnlineStatus {
  std::string state = "off";
  std::string id;       // the lobby's id of the hosted game
  std::string address;  // the hosted game's public address as the lobby saw it
  bool relayed = false;  // this client's connection goes through the lobby's relay
};

// One session event for the scripts.
using NetEventKind = uint32_t;
struct NetEvent {
  static constexpr NetEventKind kConnected = 0;
  static constexpr NetEventKind kDisconnected = 1;
  static constexpr NetEventKind kPlayerJoined = 2;
  static constexpr NetEventKind kPlayerLeft = 3;
  static constexpr NetEventKind kMessage = 4;
  NetEventKind kind = kConnected;
  int32_t id = 0;        // a player id, or 0
  std::string text;      // a disconnect reason or a message name
  nlohmann::json value;  // a message's value; null otherwise
};

// A player of the session, as scripts, the HUD and the rope drawing see it.
struct NetPlayer {
  int32_t id = 0;
  glm::vec3 position{0.0f};    // this frame's for the local player, the last received for others
  Entity entity = NullEntity;  // the body's root; null for the local player or without a body
  std::string name;            // "Player <id>" when none is known
  bool crouching = false;
  std::string look;
  std::vector<glm::vec3> rope;  // empty for the local player
  glm::vec3 hand{0.0f};         // the body's right hand, else 1.3 m above its position
};

class Network {
 public:
  // A breakable's break asked of or announced by the host.
  struct BreakRequest {
    Entity entity = NullEntity;
    glm::vec3 point{0.0f};
    float force = 0.0f;
  };

  // Reads QS_NET_LAG (ms of receive delay) and QS_NET_RELAY; starts ENet once per process
  // (logs "ENet failed to start" when it can't; hosting and joining then fail).
  Network();
  // Leaves the session.
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Kept for mirrored ragdoll and get-up events.
  void SetRagdolls(Ragdolls& ragdolls);
  // The lobby server, "host" or "host:port" (port 27970 by default); an empty text removes it;
  // logs "Multiplayer: can't find the lobby server '%s'", keeps none and is false when the text
  // can't be used.
  bool SetLobby(const std::string& server);
  // "host:port" as set; empty without a lobby.
  const std::string& Lobby() const;
  // Whether a hosted game is kept listed on the lobby.
  void SetListOnline(bool list);
  // What the lobby knows of this side (the type is qs::OnlineStatus).
  ::qs::OnlineStatus OnlineStatus() const;
  // Leaves any session and hosts on the port for at most `maxPlayers`; false (logged) when the
  // port can't be opened.
  bool Host(int port, int maxPlayers);
  // Leaves any session and joins the address directly (or "online:<game>" through the lobby);
  // true when the attempt started, false (logged) for an unknown address or no lobby.
  bool Join(const std::string& address, int port);
  // Ends the session; harmless when offline (the shared state still returns to {}).
  void Leave();
  // Before the frame's update, with or without a session: the discovery clock, the lobby's game
  // list, the answers to LAN searches while hosting and this side's own LAN search.
  void Poll(float dt);
  // What a hosted game tells searchers and the lobby (an object, else {}; a text over 1 KiB is
  // not sent) and whether it answers and is listed at all.
  void Advertise(const nlohmann::json& info, bool on);
  // The games on the local network heard in the last 3 s, sorted by host and port, this side's own
  // left out; each call keeps the search going for 4 s.
  std::vector<LanGame> LanGames();
  // The lobby's games heard of in the last 6 s, sorted by host and address, this side's own left
  // out; empty without a lobby; each call keeps the listing going for 4 s.
  std::vector<OnlineGame> OnlineGames();
  // One frame of the session: clock, transport, join upkeep, the remote players and objects
  // played back, the snapshots (host 20 a second, client 30) and the flush; nothing without a
  // session, and only the transport before the first StartLevel.
  void Update(float dt, const LocalPlayerState& local);
  // At every level start, with or without a session: attaches the level and the assets folder
  // (where "player.glb" is looked up), raises the level sequence, builds the remote bodies anew
  // and, on the host, tells the clients the level file.
  void StartLevel(Scene& scene, PhysicsWorld& physics, ScriptSystem& scripts, const std::string& levelFile,
                  const std::string& levelName, const std::string& assetsFolder);

  // A session exists (hosting, joining or joined).
  bool IsActive() const;
  // A session exists and this side hosts it.
  bool IsHost() const;
  // A session exists and this side joins or has joined it.
  bool IsClient() const;
  // The host always; a client once welcomed.
  bool IsConnected() const;
  // 1 on the host, 2.. on clients, 0 offline or not yet welcomed.
  int LocalId() const;
  // The hosted game's maximum players (8 until Host sets another).
  int MaxPlayers() const;
  // The session's players sorted by id, this one included; empty unless connected.
  std::vector<NetPlayer> Players() const;
  // The model of every remote that chose no look (relative to the level's folder); a change
  // rebuilds the bodies, the same path again does nothing.
  void SetAvatar(const std::string& path);
  const std::string& Avatar() const;
  // The teleporters tell receivers to jump instead of blending: the local player's counter, and
  // an owned replicated object's (nothing for one this side does not own, or offline).
  void BumpLocalTeleport();
  void BumpObjectTeleport(Entity entity);

  // Sends a script message to player `to` (0: everybody); nothing unless connected.
  void Send(const std::string& name, const nlohmann::json& value, int to);
  // Sets a shared value (host or offline); a client is warned and nothing changes.
  void Set(const std::string& key, const nlohmann::json& value);
  // The shared value under the key; null when absent.
  nlohmann::json Get(const std::string& key) const;
  // This player's name, cut to 32 bytes of valid UTF-8; an empty name keeps the old one.
  void SetName(const std::string& name);
  const std::string& Name() const;
  // This player's look (a model path for its avatar), told to the others.
  void SetLook(const std::string& look);
  const std::string& Look() const;
  // The session events since the last call; the list is empty afterwards.
  std::vector<NetEvent> TakeEvents();
  // The level file the host switched to, once; empty when none.
  std::string TakeLevelChange();

  // ---- replicated objects (NetReplication.cpp) ----
  // The live entity carrying the net id in this level; null when there is none.
  Entity EntityOf(uint32_t netId) const;
  // A client asks the host to break a numbered object; the host announces a break to every client.
  void RequestBreak(Entity entity, glm::vec3 point, float force);
  void BroadcastBreak(Entity entity, glm::vec3 point, float force);
  // Host only: sends the event object to the clients for the nearest numbered replicated entity
  // up the parent chain (at most 64 entities); nothing when there is none.
  void SendObjectEvent(Entity entity, const nlohmann::json& event);
  // The breaks asked of this side since the last call; the list is empty afterwards.
  std::vector<BreakRequest> TakeBreakRequests();
  // The local player's rope path (the grapple's), told to the others.
  void SendRope(const std::vector<glm::vec3>& points);

  // ---- ownership and prediction (NetOwnership.cpp, NetPrediction.cpp) ----
  // Host only: hands a replicated object to a player of the session (0: the host); warns and
  // changes nothing otherwise.
  void Give(Entity entity, int player);
  // This side simulates it: always offline and for anything not replicated.
  bool IsMine(Entity entity) const;
  // The owning player; 1 (the host) for anything not replicated.
  int OwnerOf(Entity entity) const;
  // The player sitting in the replicated vehicle; 0 for nobody.
  int DriverOf(Entity entity) const;
  // A client simulates this replicated object itself, near its player.
  bool IsPredicted(Entity entity) const;
  // How near (metres) a free object must be for a client to predict it; 0 predicts nothing.
  float Prediction() const;
  void SetPrediction(float metres);

  struct Impl;
  // The private state (NetworkImpl.h), for the network folder's own files and tests.
  Impl& Internals() { return *m_impl; }

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qs
