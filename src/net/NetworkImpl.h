// The network's private state: the session over ENet, the other players, the delayed packets,
// the shared state and events, the attached level and the replication tables the messages act on.
// Only the network folder's files and its tests include this (it brings in ENet). Main thread only.
#pragma once

#include <enet/enet.h>

#include <cstdint>
#include <deque>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "net/Network.h"
#include "scene/Registry.h"

namespace qs {

using Json = nlohmann::json;

// Transport caps: the largest packet either side sends or accepts, and the most data waiting in
// reassembly per host. A snapshot of 65,535 moving objects is about 3.7 MB.
inline constexpr size_t kMaxPacketBytes = 4u * 1024u * 1024u;
// Deeper JSON than this is dropped before it is parsed.
inline constexpr int kMaxMessageDepth = 64;
// Names are kept and relayed at most this long, in bytes of UTF-8.
inline constexpr size_t kMaxNameBytes = 32;
// Rope paths hold at most this many points.
inline constexpr size_t kMaxRopePoints = 64;
// Net ids above this belong to objects made at run time.
inline constexpr uint32_t kLastLevelNetId = 0xFFFFF;

struct Network::Impl {
  struct Remote {
    ENetPeer* peer = nullptr;  // the host's connection to it; none on a client
    std::string name;
    std::string look;
    std::vector<glm::vec3> rope;  // at most kMaxRopePoints
    Entity root = NullEntity;     // its body, once bodies are built
    float lastLookLoad = -1e9f;   // session clock of the last body rebuild for a look
    bool lookPending = false;     // a look arrived within a second of the last rebuild
  };
  struct DelayedPacket {
    float due = 0.0f;  // session clock
    int sender = 0;
    std::vector<uint8_t> bytes;
  };
  struct PendingDestroy {
    float time = 0.1f;
    uint32_t id = 0;
  };
  struct ObjectState {
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 velocity{0.0f};
    glm::vec3 spin{0.0f};
    bool hasVelocities = false;
    float time = 0.0f;
    uint32_t teleports = 0;
  };

  // What the receiver does with an "obj" message's "ev": the first action whose key is present.
  enum class ObjectAction { None, Anim, Graph, Montage, StopMontage, Ragdoll, RagdollPose, GetUp, Break, Stop, Auto };

  Impl();
  ~Impl();

  // ---- session (NetSession.cpp) ----
  bool Host(int port, int maxPlayers);
  bool Join(const std::string& address, int port);
  void Leave();
  // Drains the transport without waiting, then delivers the delayed packets that are due.
  void Service();
  // The host's side of a new connection: its id, the welcome and what it must know, "joined".
  void WelcomePlayer(ENetPeer* peer);
  // The host's side of a lost connection: the record goes, its objects return to the host, "left".
  void PlayerLeft(ENetPeer* peer);
  // A client's connection to the host ended: the relay fall-back of an online join (true, the
  // drain goes on) or the end of the session with its event (false).
  bool LostHost();
  void HandlePacket(int sender, const uint8_t* bytes, size_t length);
  void SendTo(ENetPeer* peer, const Json& message);
  // To every remote with a peer whose id is not `exceptId` (0 excludes nobody).
  void Broadcast(const Json& message, int exceptId);
  // Keeps a direct join's connect request going about once a second and says so every 10 s.
  void ReportNoAnswer();
  // The compact UTF-8 text of a message behind the 0 byte, as one reliable packet.
  static std::vector<uint8_t> Envelope(const Json& message);

  // ---- the other players (NetRemotes.cpp) ----
  Remote& GetOrAddRemote(int id);
  void RemoveRemote(int id);
  void RemoveRemoteBody(Remote& remote);
  void DestroyEntityTree(Entity entity);
  void SetRemoteLook(int id, const std::string& look);
  // Rebuilds the bodies whose look change waited for the once-a-second limit.
  void ApplyPendingLooks();

  // ---- messages (NetMessages.cpp, NetObjectEvents.cpp) ----
  void HandleMessage(int sender, const Json& message);
  void HandleHostMessage(int sender, const std::string& kind, const Json& message);
  void HandleClientMessage(const std::string& kind, const Json& message);
  void HandleTake(int sender, const Json& message);
  void HandleReturn(int sender, const Json& message);
  void HandleBreakRequest(int sender, const Json& message);
  void HandleWelcome(const Json& message);
  void HandleSpawn(const Json& message);
  void ApplyObjectAction(Entity entity, ObjectAction action, const Json& ev);
  static ObjectAction ChooseObjectAction(const Json& ev, bool ragdollsAttached);
  static glm::vec3 ReadVec3Field(const Json& message, const char* key);
  static std::vector<glm::vec3> ReadRopePoints(const Json& message);
  void MakeKinematicIfDynamic(Entity entity);
  void MakeAllKinematic();
  // A dropped packet's line, at most one a second per player.
  void ReportDrop(int sender, const char* reason);
  // The entity of a replicated id that is alive, or the null entity.
  Entity LiveReplicated(uint32_t id) const;

  // ---- the shares of later pieces the messages reach (NetReplication.cpp) ----
  void HandleSnapshot(int sender, const uint8_t* bytes, size_t length);
  void AddRemoteBody(Remote& remote);
  bool IsAllowedAvatarPath(const std::string& look) const;
  void SetOwner(uint32_t id, int owner, bool touch);
  void ReclaimObject(uint32_t id, const ObjectState& state);
  bool IsPredictable(Entity entity) const;
  int OwnerOfId(uint32_t id) const;
  Json OwnersArray() const;
  Json SpawnMessage(uint32_t id, Entity entity) const;
  void AssignNetIds();
  static int InterceptDatagram(ENetHost* host, ENetEvent* event);
  void SendToLobby(const Json& message);
  void ListenForLan();
  void CloseLan();
  void JoinOnline();
  // The level file's name without its folder, as "level" and "welcome" carry it.
  std::string LevelFileName() const;

  // ---- session fields ----
  ENetHost* host = nullptr;
  ENetPeer* serverPeer = nullptr;
  bool isHost = false;
  bool connected = false;
  bool waitingForAnswer = false;
  bool socketErrorReported = false;
  float nextNoAnswerReport = 10.0f;
  int localId = 0;
  int port = 0;
  int nextId = 2;
  int maxPlayers = 8;
  std::string name = "Player";
  std::string look;
  std::map<int, std::string> hostNames;
  float clock = 0.0f;
  std::map<int, Remote> remotes;
  Json sharedState = Json::object();
  std::vector<NetEvent> events;
  std::string levelChange;
  float lag = 0.0f;
  std::deque<DelayedPacket> delayed;
  int relayMode = 0;
  std::map<int, float> lastDropReport;  // player -> session clock of its last drop line
  LocalPlayerState localState;

  // ---- lobby client state (the online join) ----
  bool hasLobby = false;
  ENetAddress lobbyAddress{};
  std::string lobbyText;
  bool listed = false;
  std::string gameKey;
  std::string pendingGameId;
  std::string onlineGameId;
  float joinStartTime = 0.0f;
  float nextRequestTime = 0.0f;
  bool relayTried = false;
  bool viaRelay = false;

  // ---- the attached level ----
  Scene* scene = nullptr;
  PhysicsWorld* physics = nullptr;
  ScriptSystem* scripts = nullptr;
  Ragdolls* ragdolls = nullptr;
  std::string levelFile;
  std::string levelName;
  uint32_t levelSeq = 0;
  uint32_t hostLevelSeq = 0;

  // ---- replication tables ----
  std::map<uint32_t, Entity> replicated;
  std::set<uint32_t> destroyedLevelIds;
  uint32_t lastLevelId = 0;
  std::map<uint32_t, int> owners;  // objects not owned by the host
  std::map<uint32_t, float> clientTouch;
  std::set<uint32_t> heldByClient;
  std::vector<PendingDestroy> pendingDestroys;
  std::vector<BreakRequest> breakRequests;

  static Impl* ActiveInstance;
};

// The first `maxBytes` bytes of the text, backed off to a whole UTF-8 character.
std::string CutUtf8(const std::string& text, size_t maxBytes);
// The deepest nesting of arrays and objects in JSON text (strings skipped).
int JsonNestingDepth(const char* text, size_t length);
// A model or level path a peer sent that stays inside the folder it is resolved against.
bool IsSafeRelativePath(const std::string& path);

}  // namespace qs
