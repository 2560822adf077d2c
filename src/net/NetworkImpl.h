// The network's private state: the session over ENet, the other players with their bodies and
// playback buffers, the delayed packets, the shared state and events, the attached level, the
// snapshot byte layouts and the replication tables the messages and snapshots act on.
// Only the network folder's files and its tests include this (it brings in ENet). Main thread only.
#pragma once

#include <enet/enet.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <glm/gtc/quaternion.hpp>
#include <optional>
#include <glm/vec3.hpp>
#include <glm/ext/vector_double3.hpp>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "anim/HumanoidRig.h"
#include "app/core/FiniteGate.h"
#include "app/core/OutsideJson.h"
#include "net/NetIdMap.h"
#include "net/Network.h"
#include "net/SampleRing.h"
#include "physics/PhysicsWorld.h"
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
// Net ids above this belong to objects made at run time; the host numbers those from the next.
inline constexpr uint32_t kLastLevelNetId = 0xFFFFF;
inline constexpr uint32_t kFirstRuntimeNetId = 0x100000;
// Parent chains are followed at most this many entities up.
inline constexpr int kMaxNetChain = 64;
// A client builds bodies for at most this many players the host's snapshots name.
inline constexpr size_t kMaxRemotesFromSnapshots = 256;
// Positions in a client's snapshot beyond the world's reach are refused.
inline constexpr float kMaxSnapshotCoordinate = static_cast<float>(kWorldReach);
// Every coordinate within kMaxSnapshotCoordinate (NaN is not).
inline bool WithinSnapshotReach(glm::vec3 p) {
  return std::abs(p.x) <= kMaxSnapshotCoordinate && std::abs(p.y) <= kMaxSnapshotCoordinate &&
         std::abs(p.z) <= kMaxSnapshotCoordinate;
}
// v no longer than cap, its direction kept; measured in double so a finite 1e30 is held, not zeroed.
inline glm::vec3 CapLength(glm::vec3 v, float cap) {
  const double length = std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z);
  return length > cap ? glm::vec3(glm::dvec3(v) * (cap / length)) : v;
}
// A peer's facings beyond this many degrees either way are refused; within it a heading is
// wrapped to a turn and a pitch held to straight up or down. A float still tells 0.1 degree there.
inline constexpr float kMaxFacingDegrees = 1e6f;
// A snapshot's clock (the sender's seconds since it hosted or joined) beyond this is refused:
// past it a float no longer tells two snapshots apart, so nothing could be blended between them.
inline constexpr float kMaxSnapshotClock = 1e7f;
// The physics world's speed caps, applied to the velocities a client reports.
inline constexpr float kMaxReportedSpeed = 500.0f;   // m/s
inline constexpr float kMaxReportedSpin = 47.12389f;  // rad/s

// The byte layouts of the snapshots: appending to a growing buffer, and reading with a cursor
// whose ok flag clears on the first short read (a short read yields 0 and leaves the cursor).
struct SnapshotReader {
  SnapshotReader(const uint8_t* bytes, size_t length) : cursor(bytes), left(length) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  float F32();
  const uint8_t* cursor;
  size_t left;
  bool ok = true;
};
void WriteU8(std::vector<uint8_t>& buffer, uint8_t value);
void WriteU16(std::vector<uint8_t>& buffer, uint16_t value);
void WriteU32(std::vector<uint8_t>& buffer, uint32_t value);
void WriteF32(std::vector<uint8_t>& buffer, float value);
// The aim weight as its byte: trunc(clamp(aim, 0, 1) x 255).
uint8_t AimByte(float aim);

// One player's record in either snapshot, as read (the client's own omits the id).
struct PlayerRecord {
  glm::vec3 position{0.0f};
  float yaw = 0.0f;
  float speed = 0.0f;
  uint8_t flags = 0;  // 1 grounded, 2 crouching, 4 no player, high nibble the teleport count
  uint8_t aim = 0;
  float pitch = 0.0f;
  uint32_t seat = 0;
  bool Finite() const;
  // Finite, in range (positions, facings; see above), so it can be held.
  bool Usable() const;
  // Heading wrapped to -180..180, pitch to -90..90, speed to 0..kMaxReportedSpeed.
  void Hold();
};

struct Network::Impl {
  // One received state of a player, on the sender's clock.
  struct StateSample {
    float time = 0.0f;
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    float speed = 0.0f;
    uint8_t grounded = 0;
    float yaw = 0.0f;  // degrees
    float aimWeight = 0.0f;
    float aimPitch = 0.0f;  // degrees
    uint8_t crouching = 0;
    uint32_t seat = 0;
    uint8_t teleports = 0;  // 4 bits
    // The state a fraction t of the way from a to b.
    static StateSample Blend(const StateSample& a, const StateSample& b, float t);
  };
  // One received state of an object: only what its playback shows, so the samples one snapshot
  // brings for many objects fill few cache lines.
  struct ObjectSample {
    float time = 0.0f;
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    uint8_t visible = 0;
    uint8_t teleports = 0;  // 4 bits
    static ObjectSample Blend(const ObjectSample& a, const ObjectSample& b, float t);
  };
  using SnapshotBuffer = SampleBuffer<StateSample>;
  using ObjectBuffer = SampleBuffer<ObjectSample>;
  using ObjectRing = SampleRing<ObjectSample>;
  struct Remote {
    ENetPeer* peer = nullptr;  // the host's connection to it; none on a client
    std::string name;
    std::string look;
    std::vector<glm::vec3> rope;  // at most kMaxRopePoints
    float lastLookLoad = -1e9f;   // session clock of the last body rebuild for a look
    bool lookPending = false;     // a look arrived within a second of the last rebuild
    std::string refusedLook;      // the last look refused with a line, and when
    float lookRefusalTime = -100.0f;
    // received state
    bool hasState = false;
    glm::vec3 position{0.0f};
    float yaw = 0.0f;
    float speed = 0.0f;
    bool grounded = false;
    bool crouching = false;
    float aimWeight = 0.0f;
    float aimPitch = 0.0f;
    uint32_t seat = 0;
    uint8_t teleports = 0;
    // motion
    SnapshotBuffer samples;
    uint32_t playedSeat = 0;
    float playedAimWeight = 0.0f;
    float playedAimPitch = 0.0f;
    float airTime = 0.0f;
    std::string currentClip;
    bool colliderCrouched = false;
    bool seated = false;
    AvatarRig rig;  // the model's limbs for seated posing, found once
    bool rigBuilt = false;
    // body
    Entity root = NullEntity;
    Entity collider = NullEntity;
    Entity rightArm = NullEntity;
    Entity rightForeArm = NullEntity;
    Entity rightHand = NullEntity;
    std::string tag;  // "#net<id>" on the model's clips; empty without a model
    bool hasJumpClip = false;
    bool hasCrouchWalkClip = false;
    float walkSpeed = 1.4f;
    float runSpeed = 2.6f;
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

  // A position and rotation, as extrapolated from a state.
  struct Pose {
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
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
  // A datagram too long for the transport's receive buffer was read and thrown away.
  void ReportOversizedDatagram();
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
  void DestroyEntityTree(Entity entity);
  void SetRemoteLook(int id, const std::string& look);
  // Rebuilds the bodies whose look change waited for the once-a-second limit.
  void ApplyPendingLooks();
  // Plays each remote's samples one frame on: its body placed, animated and its arm aimed.
  void PlayRemotes(float dt);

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
  // "aset", "atrig", "agoto" and "aweight" on the first graph at or below the entity, in that order.
  void ApplyGraphEvent(Entity entity, const Json& ev);
  // A ragdoll that follows the host's poses rather than simulating its own.
  void StartNetRagdoll(Entity entity, float blend);
  static ObjectAction ChooseObjectAction(const Json& ev, bool ragdollsAttached);
  static glm::vec3 ReadVec3Field(const Json& message, const char* key);
  static std::vector<glm::vec3> ReadRopePoints(const Json& message);
  void MakeKinematicIfDynamic(Entity entity);
  void MakeAllKinematic();
  // A dropped packet's line, at most one a second per player.
  void ReportDrop(int sender, const char* reason);
  // The entity of a replicated id that is alive, or the null entity.
  Entity LiveReplicated(uint32_t id) const;

  // ---- snapshots (NetSnapshots.cpp) ----
  // A received snapshot, kind byte first; wrong kinds, sides and stale levels change nothing.
  void HandleSnapshot(int sender, const uint8_t* bytes, size_t length);
  void HandleClientSnapshot(int sender, SnapshotReader& reader);
  void HandleHostSnapshot(SnapshotReader& reader);
  // Takes a player's record as the remote's state and queues it as a sample at the sender's time.
  static void StorePlayerRecord(Remote& remote, const PlayerRecord& record, float time);
  // The host's kind-2 snapshot of this moment (advance snapshotCount first: it picks the full ones).
  std::vector<uint8_t> WriteHostSnapshot();
  // This client's kind-1 snapshot of this moment.
  std::vector<uint8_t> WriteClientSnapshot();
  static void WriteLocalPlayerRecord(std::vector<uint8_t>& buffer, int id, glm::vec3 position, float yaw, float speed,
                                     bool grounded, float aim, float pitch, bool crouched, uint32_t seat,
                                     uint8_t teleports);
  static glm::vec3 ReadVec3(SnapshotReader& reader);
  static PlayerRecord ReadPlayerRecord(SnapshotReader& reader);
  static glm::quat ReadQuat(SnapshotReader& reader);
  static void WriteVec3(std::vector<uint8_t>& buffer, glm::vec3 value);
  static void WriteQuat(std::vector<uint8_t>& buffer, glm::quat value);

  // ---- remote bodies (NetBodies.cpp) ----
  // Builds the body of player `id` when a level with a player is attached and it has none.
  void AddRemoteBody(int id, Remote& remote);
  // Takes the body out of the level: its tagged clips retired, its entities destroyed.
  void RemoveRemoteBody(Remote& remote);
  // Takes the nameless clips of bodies taken down off the end of the scene's list.
  void DropTrailingNamelessClips();
  // A look a peer may use: empty, or a .glb/.gltf that exists inside the level folder's parent.
  bool IsAllowedAvatarPath(const std::string& look) const;
  // The model a body loads: the look, else the avatar, else "player.glb" in the assets folder.
  std::string AvatarModelPath(const Remote& remote) const;

  // ---- remote motion (NetMotion.cpp) ----
  void UpdateRemoteCollider(Remote& remote, bool crouching);
  void AnimateRemote(Remote& remote, glm::vec3 position, float yaw, float speed, bool grounded, float dt,
                     bool crouching);
  void SeatAvatar(Remote& remote);
  void AimRemoteArm(Remote& remote);
  // Moves the replicated objects others simulate to their played-back states.
  void ApplyObjectSamples(float dt);
  void TickPendingDestroys(float dt);
  // The snapshot step of the frame: the host 20 times a second, a client 30.
  void SendSnapshots(float dt);

  // ---- replicated entities and net ids (NetReplication.cpp) ----
  // Level start: the level's replicated entities numbered alike on every machine.
  void AssignNetIds();
  // Every frame: objects of unloaded cells forgotten, level objects of loaded cells taken back.
  void SyncReplicated();
  // Host, every frame: new run-time objects numbered and announced, destroyed ones announced.
  void BroadcastSpawnsAndDestroys();
  void RegisterReplicated(uint32_t id, Entity entity);
  // The streaming cell root the entity was loaded with, up its parent chain; null for none.
  Entity CellRootOf(Entity entity) const;
  // The net id of a live entity's Replicated; 0 otherwise.
  uint32_t NetIdOf(Entity entity) const;
  Json SpawnMessage(uint32_t id, Entity entity) const;

  // ---- ownership (NetOwnership.cpp) ----
  // The only way an owner changes: the tables, the body mode and the grab follow it.
  void SetOwner(uint32_t id, int owner, bool touch);
  // Host: the object back to the host, announced, its body put at the state when one is given.
  void ReclaimObject(uint32_t id, const std::optional<ObjectState>& state);
  // Host, every frame: objects the host's player touches come back from clients that took them.
  void ClaimTouched();
  // The host's rule for the seat a client's snapshot names.
  void ApplySeatRule(int sender, uint32_t seat);
  // A dynamic body without a parent that is no vehicle.
  bool IsPredictable(Entity entity) const;
  int OwnerOfId(uint32_t id) const;
  bool IsMineId(uint32_t id) const;
  Json OwnersArray() const;

  // ---- prediction (NetPrediction.cpp) ----
  // Client, every frame while connected: touches, the prediction range, the correction, returns.
  void ApplyObjectStates(float dt);
  std::vector<Entity> CollectTouches();
  void UpdatePredictionRange(float lead);
  void CorrectPredicted(float dt, float lead);
  void ReturnRestingObjects();
  void RequestTake(uint32_t id);
  void StartPredicting(uint32_t id, Entity entity, float lead);
  static Pose Extrapolate(const ObjectState& state, float seconds);
  bool WithinPrediction(Entity entity, float margin) const;
  ObjectState CurrentState(Entity entity) const;
  // How far ahead of the host's states this client runs: half the round trip plus the lag.
  float LeadTime() const;

  // ---- the lobby client (NetLobbyClient.cpp) ----
  // A relay the lobby opened for a joining player: kept alive from the host for 8 s.
  struct RelaySlot {
    ENetAddress address{};
    std::string token;
    float expiry = 0.0f;
    float nextKeepAlive = 0.0f;
  };
  // The transport's intercept: 1 when the datagram was a lobby one (consumed), else 0.
  static int InterceptDatagram(ENetHost* host, ENetEvent* event);
  // A transport datagram before ENet reads it: 1 (consumed) when it brings a reliable message
  // over kMaxPacketBytes from a connected peer, which ENet would drop unacknowledged until the
  // connection timed out; that peer is closed after the drain. An unreliable one is left to ENet
  // to drop and reported (ReportDrop). Else 0.
  int CheckTransportDatagram(const ENetHost* transport);
  // Closes each connection CheckTransportDatagram marked, with "Multiplayer: player %d sent a
  // message of %u bytes, over the %zu-byte limit; disconnected" (on a client: "Multiplayer: the
  // host sent ...; leaving"). False when the session ended.
  bool CloseOversizedSenders();
  // Which network's transport host this is; null for none.
  static Impl* OwnerOfHost(const ENetHost* host);
  void RegisterHost();
  void UnregisterHost();
  void SendToLobby(Json message);
  // Sends "QSLB1 " and the compact text as one datagram from the transport socket.
  void SendLobbyDatagram(const ENetAddress& to, const Json& message);
  void OnLobbyMessage(const ENetAddress& from, const Json& message);
  void ChoosePeerTarget(const Json& message);
  void AdvertiseOnline();
  void ServeRelays();
  void Punch(const std::string& address, int64_t port);
  // Up to `most` IPv4 addresses of the interfaces that are up, loopback left out.
  static std::vector<std::string> LocalAddresses(size_t most = 4);
  void JoinOnline();
  void FailOnlineJoin(std::string reason);  // a copy: Leave clears the stored reason
  // "<port>-<number>", the number from the system's random source.
  void MakeGameKey();
  // ---- LAN discovery and the game listing (NetLobby.cpp) ----
  // A found game with the discovery clock it was last heard of.
  struct FoundGame {
    LanGame game;
    float lastSeen = 0.0f;
    bool fromLoopback = false;
  };
  // Opens the answer socket on UDP 27950 (a warning when it can't) and makes the game key.
  void ListenForLan();
  // The answer socket closes at Leave; the searches stay open.
  void CloseLan();
  void PollDiscovery(float dt);
  void AnswerLanQueries();
  void PollLanSearch();
  void PollLobbyListing();
  void StopLobbyListing();
  void StopLanSearch();
  // One LAN answer: the game it names updated (or added) in the table.
  void TakeLanAnswer(const ENetAddress& from, const Json& answer);
  // One accepted "games" reply.
  void TakeGamesReply(const Json& games);
  // The level file's name without its folder, as "level" and "welcome" carry it.
  std::string LevelFileName() const;

  // ---- session fields ----
  ENetHost* host = nullptr;
  ENetPeer* serverPeer = nullptr;
  bool isHost = false;
  bool connected = false;
  bool waitingForAnswer = false;
  bool socketErrorReported = false;
  float lastOversizedReport = -1e9f;  // session clock of the last oversized-datagram line
  int oversizedSinceReport = 0;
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
  std::vector<std::pair<ENetPeer*, uint32_t>> oversizedSenders;  // peer, message size; closed after the drain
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
  bool viaRelay = false;  // the connection to the host goes through the relay
  std::string cookie;
  bool listOnline = false;
  float nextHostTime = 0.0f;
  float lastConfirmation = -100.0f;
  std::string hostedId;
  std::string publicAddress;
  std::vector<RelaySlot> relaySlots;
  ENetAddress introTarget{};  // port 0: no introduction yet
  bool introducedThroughRelay = false;
  std::string relayToken;
  std::string failureReason;
  bool advertise = true;
  Json advertisedInfo = Json::object();

  // ---- discovery (its own clock, never reset) ----
  float discoveryClock = 0.0f;
  ENetSocket lanAnswerSocket = ENET_SOCKET_NULL;
  std::map<std::pair<enet_uint32, enet_uint16>, float> lanAnswered;  // asker -> when last answered
  ENetSocket lanSearchSocket = ENET_SOCKET_NULL;
  float lastLanRequest = -100.0f;
  float nextLanQuery = 0.0f;
  std::vector<enet_uint32> lanTargets;
  std::map<std::string, FoundGame> lanGames;  // by game key
  ENetSocket listingSocket = ENET_SOCKET_NULL;
  float lastListingRequest = -100.0f;
  float nextListTime = 0.0f;
  float firstListTime = -100.0f;
  float lastGamesTime = -100.0f;
  std::map<std::string, FoundGame> onlineGames;  // by the lobby's game id

  // ---- the attached level ----
  Scene* scene = nullptr;
  PhysicsWorld* physics = nullptr;
  ScriptSystem* scripts = nullptr;
  Ragdolls* ragdolls = nullptr;
  std::string levelFile;
  std::string levelName;
  std::string assetsFolder;
  std::string avatar;  // the model path for remotes that chose no look
  uint32_t levelSeq = 0;
  uint32_t hostLevelSeq = 0;

  // ---- snapshots ----
  float hostSnapshotTimer = 0.0f;
  float clientSnapshotTimer = 0.0f;
  uint32_t snapshotCount = 0;
  uint8_t localTeleport = 0;
  NetIdMap<ObjectBuffer> objectBuffers;
  NetIdMap<ObjectState> states;
  struct SentPose {
    glm::vec3 position{0.0f};
    glm::quat rotation{0.0f, 0.0f, 0.0f, 0.0f};
  };
  NetIdMap<SentPose> lastSent;  // its values are written by the host's snapshot writer only
  NetIdMap<uint8_t> teleportCounters;
  // The snapshots' dense view of `replicated`, in net id order: each object's entries in the
  // tables (null where it has none) and what the last snapshot learned of it, so the writer and
  // the reader walk an array instead of looking ids up.
  // What every host snapshot reads of every object, one cache line each.
  struct alignas(64) ObjectWitness {
    Entity entity = NullEntity;
    uint32_t worldAt = 0;     // a guess at the entity's place in the world transform storage
    bool reported = false;    // a client owns it and its state is known: it goes out as reported
    bool hasPose = false;
    bool sentIsPose = false;  // the lastSent entry holds the slot's pose, bit for bit
    float columns[12] = {};   // x, y, z of the four columns of the world matrix the pose came from
  };
  // What the writer reads of an object that goes out, one cache line each.
  struct alignas(64) ObjectSlot {
    uint32_t id = 0;
    uint32_t rendererAt = 0;  // a guess at its place in the mesh renderer storage
    // The rotation of the witness's matrix; its position is the witness's fourth column.
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    const uint8_t* teleports = nullptr;
    SentPose* sent = nullptr;
    PhysicsWorld::MotionHint motion;  // where the physics world last found its body
  };
  static_assert(sizeof(ObjectSlot) == 64, "a full snapshot reads one line of each object's slot");
  // What the reader reads of every object: its entries in the tables a host snapshot fills.
  struct ObjectEntry {
    uint32_t id = 0;
    int owner = 1;
    ObjectState* state = nullptr;
    ObjectBuffer* buffer = nullptr;
  };
  struct FreeSamples {
    void operator()(ObjectSample* rows) const;
  };
  struct ObjectIndex {
    std::vector<ObjectWitness> witnesses;  // the three are parallel
    std::vector<ObjectSlot> slots;
    std::vector<ObjectEntry> entries;
    // The objects' sample rings, a column each: row k holds every ring's item k, so the samples one
    // snapshot brings are stored next to each other.
    std::unique_ptr<ObjectSample, FreeSamples> rows;
    const Scene* scene = nullptr;
    uint64_t replicated = ~0ull, owners = ~0ull, states = ~0ull, teleports = ~0ull, sent = ~0ull, buffers = ~0ull;
  };
  ObjectIndex objectIndex;
  // The index, made again when a table's set of ids changed since it was made.
  ObjectIndex& ObjectSlots();
  // Client: the objects it simulates itself, each with the clock of its pending take or -1.
  std::map<uint32_t, float> predicted;

  // ---- replication tables ----
  NetIdMap<Entity, true> replicated;
  std::map<uint32_t, Entity> cellOf;     // the streaming cell root an object was loaded with
  std::map<uint32_t, SentPose> parked;   // host: where objects of unloaded cells were left
  std::set<uint32_t> destroyedLevelIds;  // never brought back by a cell that loads again
  uint32_t lastLevelId = 0;
  uint32_t nextRuntimeId = kFirstRuntimeNetId;
  NetIdMap<int, true> owners;             // objects not owned by the host
  std::map<uint32_t, float> clientTouch;  // host: when a client took an object by touch
  std::set<uint32_t> heldByClient;        // host: objects their owning client holds in its grab
  std::map<uint32_t, float> claimed;      // client: when it last touched an object it took by touch
  float predictionDistance = 10.0f;       // metres
  std::vector<PendingDestroy> pendingDestroys;
  std::vector<BreakRequest> breakRequests;

  static Impl* ActiveInstance;
};

// The first `maxBytes` bytes of the text, backed off to a whole UTF-8 character.
std::string CutUtf8(const std::string& text, size_t maxBytes);
// A model or level path a peer sent that stays inside the folder it is resolved against.
bool IsSafeRelativePath(const std::string& path);

}  // namespace qs
