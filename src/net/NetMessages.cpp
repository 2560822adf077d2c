// The JSON message catalogue: dispatch by side, the field types every kind must have, and what
// the host and a client do with each kind, with the guards that drop a message.
#include <cmath>
#include <limits>

#include "app/core/Log.h"
#include "net/NetComponents.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsWorld.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "script/ScriptSystem.h"

namespace qs {

namespace {

enum class FieldType { Number, String, Bool, Object, Array };

// The keys point at string literals, so the table needs no copies of them.
struct FieldRule {
  const char* key;
  FieldType type;
};

// An explicit JSON null matches none of the types, so it counts as a wrong type and not as an
// absent field.
bool HasType(const Json& value, FieldType type) {
  switch (type) {
    case FieldType::Number:
      return value.is_number();
    case FieldType::String:
      return value.is_string();
    case FieldType::Bool:
      return value.is_boolean();
    case FieldType::Object:
      return value.is_object();
    case FieldType::Array:
      return value.is_array();
  }
  return false;
}

// The types a message's fields must have when present; absent fields read as their defaults.
const std::vector<FieldRule>* RulesOf(const std::string& kind) {
  using T = FieldType;
  // Built once, on first use. Just the outer type is checked: array elements and object members
  // are left to the handlers. "value" has no entry since it may hold any JSON, and the "look" of a
  // "name" message is tested where it is read.
  static const std::map<std::string, std::vector<FieldRule>> rules = {
      {"welcome",
       {{"id", T::Number},
        {"level", T::String},
        {"seq", T::Number},
        {"state", T::Object},
        {"players", T::Array},
        {"names", T::Object},
        {"looks", T::Object},
        {"owners", T::Array}}},
      {"hello", {{"name", T::String}, {"look", T::String}}},
      {"joined", {{"id", T::Number}}},
      {"left", {{"id", T::Number}}},
      {"name", {{"id", T::Number}, {"name", T::String}}},
      {"owner", {{"id", T::Number}, {"owner", T::Number}, {"touch", T::Bool}}},
      {"state", {{"key", T::String}}},
      {"msg", {{"name", T::String}, {"to", T::Number}, {"from", T::Number}}},
      {"level", {{"file", T::String}, {"seq", T::Number}}},
      {"spawn",
       {{"id", T::Number},
        {"level", T::Number},
        {"source", T::String},
        {"parts", T::Array},
        {"p", T::Array},
        {"q", T::Array}}},
      {"destroy", {{"id", T::Number}, {"level", T::Number}}},
      {"obj", {{"id", T::Number}, {"level", T::Number}, {"ev", T::Object}}},
      {"take", {{"id", T::Number}}},
      {"return", {{"id", T::Number}, {"p", T::Array}, {"q", T::Array}, {"v", T::Array}, {"w", T::Array}}},
      {"break", {{"id", T::Number}, {"p", T::Array}, {"force", T::Number}}},
      {"rope", {{"id", T::Number}, {"pts", T::Array}}},
  };
  auto found = rules.find(kind);
  return found == rules.end() ? nullptr : &found->second;
}

// "rope" and "msg" are in both lists because the host receives them from one player and passes
// them on to others.
bool HostHandles(const std::string& kind) {
  return kind == "break" || kind == "take" || kind == "return" || kind == "hello" || kind == "rope" || kind == "msg";
}

bool ClientHandles(const std::string& kind) {
  static const std::set<std::string> kinds = {"welcome", "joined", "name",  "owner", "left", "rope",
                                              "msg",     "state",  "level", "spawn", "obj",  "destroy"};
  return kinds.count(kind) != 0;
}

// A number as a whole number, saturated to the 64-bit range (a fraction is cut).
int64_t AsInteger(const Json& value) {
  // Unsigned comes first because is_number_integer is true for it too, and reading 2^63 as signed
  // would turn it negative.
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Only NaN differs from itself; it must go before the cast, which has no defined result for
    // it.
    if (!(d == d)) return 0;
    // The limit lies a little under 2^63 (about 9.223e18), so the cast below stays in range; 2.9
    // becomes 2 and -2.9 becomes -2.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

// The fallback stands in for an absent field; a present value that is no number reads as 0.
int64_t IntField(const Json& m, const char* key, int64_t fallback) {
  auto found = m.find(key);
  return found == m.end() ? fallback : AsInteger(*found);
}

// A net id: the value when it fits 32 bits unsigned, else 0 (no object has that id).
uint32_t NetIdField(const Json& m, const char* key) {
  const int64_t v = IntField(m, key, 0);
  // Both -1 and 4294967296 give 0; a plain cast would turn them into 4294967295 and 0.
  return v < 0 || v > 0xFFFFFFFFll ? 0u : static_cast<uint32_t>(v);
}

// A player id: out-of-range values name nobody.
int PlayerIdField(const Json& m, const char* key, int fallback) {
  const int64_t v = IntField(m, key, fallback);
  // Out of range gives 0 and not the fallback, so a huge owner id doesn't turn into the host's id
  // 1.
  return v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max() ? 0 : static_cast<int>(v);
}

// get throws when the field is not a string, so a key read through here needs a String rule in
// RulesOf, which HandleMessage checks first.
std::string StringField(const Json& m, const char* key) {
  auto found = m.find(key);
  return found == m.end() ? std::string() : found->get<std::string>();
}

// May return an infinite value for a number too large for a float; the caller must test it.
float FloatField(const Json& m, const char* key, float fallback) {
  auto found = m.find(key);
  return found == m.end() || !found->is_number() ? fallback : found->get<float>();
}

// The first `count` elements as finite floats; false when fewer or any is not a finite number.
bool ReadNumbers(const Json& m, const char* key, size_t count, float* out) {
  // On failure out may be partly overwritten, so callers must not use it after false. Elements
  // past count are ignored.
  auto found = m.find(key);
  if (found == m.end() || !found->is_array() || found->size() < count) return false;
  for (size_t i = 0; i < count; ++i) {
    const Json& v = (*found)[i];
    if (!v.is_number()) return false;
    out[i] = v.get<float>();
    // Tested after narrowing to float, because a finite double such as 1e300 doesn't fit one.
    if (!std::isfinite(out[i])) return false;
  }
  return true;
}

// A name a peer may give: a plain file name (no folder, no drive), not "." or "..".
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name.find_first_of("/\\:") == std::string::npos && name != "." && name != "..";
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The world box of the entity's meshes and of everything below it; false when it has none.
bool WorldBounds(Scene& scene, Entity root, glm::vec3& lo, glm::vec3& hi) {
  bool any = false;
  std::vector<Entity> stack = {root};
  // The guard ends the walk after 4096 entities, so a loop in the parent links can't hang it; the
  // box then covers what was visited.
  for (size_t guard = 0; !stack.empty() && guard < 4096; ++guard) {
    const Entity e = stack.back();
    stack.pop_back();
    if (const MeshRenderer* renderer = scene.registry.TryGet<MeshRenderer>(e)) {
      const glm::mat4 world = scene.WorldMatrix(e);
      for (const MeshPrimitive& primitive : renderer->primitives) {
        // Bounds with min above max mark a mesh without extent, which would distort the box.
        if (!primitive.first || primitive.first->bounds_min.x > primitive.first->bounds_max.x) continue;
        // All eight corners are transformed because a rotation changes which of them are
        // outermost. The bits choose the side: corner 5 (binary 101) takes max x, min y and max z.
        for (int corner = 0; corner < 8; ++corner) {
          const glm::vec3 local((corner & 1) ? primitive.first->bounds_max.x : primitive.first->bounds_min.x,
                                (corner & 2) ? primitive.first->bounds_max.y : primitive.first->bounds_min.y,
                                (corner & 4) ? primitive.first->bounds_max.z : primitive.first->bounds_min.z);
          const glm::vec3 p = glm::vec3(world * glm::vec4(local, 1.0f));
          // The first point replaces whatever the caller passed in; later ones widen the box.
          lo = any ? glm::min(lo, p) : p;
          hi = any ? glm::max(hi, p) : p;
          any = true;
        }
      }
    }
    // Children are found by scanning each Parent component in the scene for every entity visited,
    // so the cost grows with the scene and not just with this object.
    scene.registry.View<Parent>().Each([&](Entity child, const Parent& parent) {
      if (parent.parent == e) stack.push_back(child);
    });
  }
  return any;
}

}  // namespace

// Missing and malformed fields both give zero, so a caller that must tell them apart has to check
// beforehand, as HandleReturn does.
glm::vec3 Network::Impl::ReadVec3Field(const Json& message, const char* key) {
  float v[3] = {0.0f, 0.0f, 0.0f};
  if (!ReadNumbers(message, key, 3, v)) return glm::vec3(0.0f);
  return {v[0], v[1], v[2]};
}

std::vector<glm::vec3> Network::Impl::ReadRopePoints(const Json& message) {
  std::vector<glm::vec3> points;
  auto found = message.find("pts");
  if (found == message.end() || !found->is_array()) return points;
  const Json& pts = *found;
  // Points lie flat as x, y, z: eight numbers give two points and the last two are ignored.
  for (size_t i = 0; i + 3 <= pts.size() && points.size() < kMaxRopePoints; i += 3) {
    // Stopping here keeps the points already read, so a damaged tail shortens the rope instead of
    // losing it.
    if (!pts[i].is_number() || !pts[i + 1].is_number() || !pts[i + 2].is_number()) break;
    const glm::vec3 p(pts[i].get<float>(), pts[i + 1].get<float>(), pts[i + 2].get<float>());
    if (!WithinSnapshotReach(p)) break;  // NaN is not within it
    points.push_back(p);
  }
  return points;
}

void Network::Impl::ReportDrop(int sender, const char* reason) {
  auto last = lastDropReport.find(sender);
  // At most one line per sender each second. A suppressed report doesn't move the stored time, so
  // a steady stream still logs about once a second.
  if (last != lastDropReport.end() && clock - last->second < 1.0f) return;
  lastDropReport[sender] = clock;
  Log("warn ", "Multiplayer: dropped a packet from player %d: %s", sender, reason);
}

// The map can hold an id whose entity has since been destroyed, so the scene is asked before the
// entity is handed out.
Entity Network::Impl::LiveReplicated(uint32_t id) const {
  auto found = replicated.find(id);
  if (found == replicated.end() || !scene || !scene->registry.Valid(found->second)) return NullEntity;
  return found->second;
}

// The gate for every handler below: it checks the kind, then the side, then the field types. The
// handlers read fields with get and size on the strength of these checks, so calling them directly
// would need the same tests.
void Network::Impl::HandleMessage(int sender, const Json& message) {
  auto t = message.find("t");
  if (t == message.end()) return;  // reads as "", which no side handles
  if (!t->is_string()) {
    ReportDrop(sender, "\"t\" is not a string");
    return;
  }
  const std::string kind = t->get<std::string>();
  // A kind meant for the other side, or unknown, is dropped without a log line.
  if (isHost ? !HostHandles(kind) : !ClientHandles(kind)) return;
  if (const std::vector<FieldRule>* rules = RulesOf(kind)) {
    for (const FieldRule& rule : *rules) {
      auto field = message.find(rule.key);
      if (field != message.end() && !HasType(*field, rule.type)) {
        const std::string reason = "field \"" + std::string(rule.key) + "\" of \"" + kind + "\" has the wrong type";
        ReportDrop(sender, reason.c_str());
        return;
      }
    }
  }
  if (isHost) {
    HandleHostMessage(sender, kind, message);
  } else {
    HandleClientMessage(kind, message);
  }
}

// Settles which player simulates an object. The host gives up its own unless it is holding it;
// another client's object changes hands when its touch has aged and nobody holds it. A sender that
// already owns it gets no answer.
void Network::Impl::HandleTake(int sender, const Json& m) {
  const uint32_t id = NetIdField(m, "id");
  const Entity entity = LiveReplicated(id);
  if (entity == NullEntity || !IsPredictable(entity) || OwnerOfId(id) == sender) return;
  const int owner = OwnerOfId(id);
  bool granted = false;
  if (owner == 1) {
    granted = !(physics && physics->HeldEntity() == entity);
  } else {
    auto touched = clientTouch.find(id);
    // Needs a recorded touch at least half a second old, so two players pushing one object don't
    // swap it back and forth each moment. Without a record the request is refused.
    granted = touched != clientTouch.end() && heldByClient.count(id) == 0 && clock - touched->second >= 0.5f;
  }
  if (granted) {
    // The host's own table changes first, then the players are told.
    SetOwner(id, sender, true);
    Broadcast({{"t", "owner"}, {"id", id}, {"owner", sender}, {"touch", true}}, 0);
  } else if (auto remote = remotes.find(sender); remote != remotes.end() && remote->second.peer) {
    // A refusal goes to the asker alone and names the present owner, which corrects an asker that
    // already assumed it had the object.
    SendTo(remote->second.peer, {{"t", "owner"}, {"id", id}, {"owner", owner}});
  }
}

// Takes an object back from its owner along with its last motion. All values are checked before
// ReclaimObject, so a bad message changes nothing.
void Network::Impl::HandleReturn(int sender, const Json& m) {
  const uint32_t id = NetIdField(m, "id");
  // A late return from a player who has lost the object meanwhile must not move it.
  if (OwnerOfId(id) != sender) return;
  ObjectState state;
  float q[4];
  if (ReadNumbers(m, "q", 4, q)) {
    // The message order is x, y, z, w, while glm's constructor takes w first.
    const glm::quat rotation(q[3], q[0], q[1], q[2]);
    const float length = glm::length(rotation);
    // Written as a negated comparison so that a NaN length fails too; a length near zero can't be
    // normalised.
    if (!(length > 1e-6f) || !std::isfinite(length))
      return ReportDrop(sender, "\"return\" has a rotation that is no rotation");
    state.rotation = rotation / length;
  } else if (m.contains("q") && m["q"].size() >= 4) {
    // Four or more elements that didn't read as numbers are an error. A shorter or absent "q" is
    // let through and leaves the default rotation.
    return ReportDrop(sender, "\"return\" has a value that is not a finite number");
  }
  // Checked here because ReadVec3Field below would silently turn a bad vector into zero.
  for (const char* key : {"p", "v", "w"}) {
    float v[3];
    if (!ReadNumbers(m, key, 3, v) && m.contains(key) && m[key].size() >= 3)
      return ReportDrop(sender, "\"return\" has a value that is not a finite number");
  }
  state.position = ReadVec3Field(m, "p");
  if (!WithinSnapshotReach(state.position)) return ReportDrop(sender, "\"return\" has a position out of range");
  // Long vectors are cut to a top length, so a reported speed can't throw the object arbitrarily
  // hard.
  state.velocity = CapLength(ReadVec3Field(m, "v"), kMaxReportedSpeed);
  state.spin = CapLength(ReadVec3Field(m, "w"), kMaxReportedSpin);
  state.hasVelocities = true;
  // Stamped with the host's own clock; the sender's is not comparable.
  state.time = clock;
  ReclaimObject(id, state);
}

void Network::Impl::HandleBreakRequest(int sender, const Json& m) {
  const uint32_t id = NetIdField(m, "id");
  auto found = replicated.find(id);
  if (found == replicated.end()) return;
  float p[3];
  if (!m.contains("p") || m["p"].size() != 3) return;
  if (!ReadNumbers(m, "p", 3, p)) return ReportDrop(sender, "\"break\" has a point that is not three finite numbers");
  const glm::vec3 point(p[0], p[1], p[2]);
  glm::vec3 lo(0.0f), hi(0.0f);
  if (scene && scene->registry.Valid(found->second)) {
    // Without meshes the box shrinks to the object's origin, the fourth column of its world
    // matrix.
    if (!WorldBounds(*scene, found->second, lo, hi)) lo = hi = glm::vec3(scene->WorldMatrix(found->second)[3]);
    // One unit of margin on each side: a box from 0 to 2 in x accepts points from -1 to 3. It
    // allows for the object standing slightly elsewhere on the client.
    if (glm::any(glm::lessThan(point, lo - 1.0f)) || glm::any(glm::greaterThan(point, hi + 1.0f)))
      return ReportDrop(sender, "\"break\" at a point away from the object");
  }
  float force = FloatField(m, "force", 200.0f);
  // Clamping alone would let NaN through, hence the finite test: 50000 becomes 10000, -5 becomes 0
  // and a non-finite force 200.
  force = std::isfinite(force) ? std::clamp(force, 0.0f, 10000.0f) : 200.0f;
  // Queued, not carried out here, so no object is broken in the middle of message handling.
  breakRequests.push_back({found->second, point, force});
}

void Network::Impl::HandleHostMessage(int sender, const std::string& kind, const Json& m) {
  if (kind == "take") {
    HandleTake(sender, m);
  } else if (kind == "return") {
    HandleReturn(sender, m);
  } else if (kind == "break") {
    HandleBreakRequest(sender, m);
  } else if (kind == "hello") {
    auto found = remotes.find(sender);
    if (found == remotes.end()) return;
    // The name is cut before it is stored and broadcast; a "hello" without one stores an empty
    // name.
    found->second.name = CutUtf8(StringField(m, "name"), kMaxNameBytes);
    if (m.contains("look")) SetRemoteLook(sender, m["look"].get<std::string>());
    Remote& remote = remotes[sender];  // SetRemoteLook never removes the record
    // Sends the stored name and look, so the others get what the host keeps and not the text as
    // received.
    Broadcast({{"t", "name"}, {"id", sender}, {"name", remote.name}, {"look", remote.look}}, 0);
  } else if (kind == "rope") {
    auto found = remotes.find(sender);
    if (found == remotes.end()) return;
    found->second.rope = ReadRopePoints(m);
    // The parsed points go on, written anew, never the text as received.
    Json pts = Json::array();
    for (const glm::vec3& p : found->second.rope) {
      pts.push_back(p.x);
      pts.push_back(p.y);
      pts.push_back(p.z);
    }
    Broadcast({{"t", "rope"}, {"id", sender}, {"pts", pts}}, sender);
  } else if (kind == "msg") {
    // An absent "to" means 0: the host raises the event and passes it to the other players. 1
    // stays with the host, and a higher number goes to that player alone, if connected.
    const int64_t to = IntField(m, "to", 0);
    const std::string name = StringField(m, "name");
    const Json value = m.value("value", Json());
    // "from" is the connection's player id; a "from" the client wrote is ignored.
    const Json relayed = {{"t", "msg"}, {"name", name}, {"value", value}, {"from", sender}};
    if (to == 0 || to == 1) {
      events.push_back({NetEvent::kMessage, sender, name, value});
      if (to == 0) Broadcast(relayed, sender);
    } else if (to > 1 && to <= std::numeric_limits<int>::max()) {
      auto target = remotes.find(static_cast<int>(to));
      if (target != remotes.end() && target->second.peer) SendTo(target->second.peer, relayed);
    }
  }
}

void Network::Impl::HandleClientMessage(const std::string& kind, const Json& m) {
  const bool levelKind = kind == "spawn" || kind == "obj" || kind == "destroy";
  // Object messages belong to one load of a level. During a change some may arrive for another
  // load, where the same id could name a different object, so they are dropped.
  if (levelKind && IntField(m, "level", 0) != static_cast<int64_t>(hostLevelSeq)) return;
  if (kind == "welcome") {
    HandleWelcome(m);
  } else if (kind == "joined") {
    const int id = PlayerIdField(m, "id", 0);
    // The player's own "joined" makes no remote record, though the event below is still raised.
    if (id != localId && remotes.count(id) == 0) GetOrAddRemote(id);
    events.push_back({NetEvent::kPlayerJoined, id, "", nullptr});
  } else if (kind == "name") {
    const int id = PlayerIdField(m, "id", 0);
    auto found = remotes.find(id);
    if (found == remotes.end()) return;
    found->second.name = StringField(m, "name");
    // Tested here because the rule table has no "look" entry for "name".
    auto lookField = m.find("look");
    if (lookField != m.end() && lookField->is_string()) SetRemoteLook(id, lookField->get<std::string>());
  } else if (kind == "owner") {
    // An absent owner means player 1, the host.
    SetOwner(NetIdField(m, "id"), PlayerIdField(m, "owner", 1), m.value("touch", false));
  } else if (kind == "left") {
    const int id = PlayerIdField(m, "id", 0);
    RemoveRemote(id);
    events.push_back({NetEvent::kPlayerLeft, id, "", nullptr});
  } else if (kind == "rope") {
    auto found = remotes.find(PlayerIdField(m, "id", 0));
    if (found != remotes.end()) found->second.rope = ReadRopePoints(m);
  } else if (kind == "msg") {
    events.push_back(
        {NetEvent::kMessage, PlayerIdField(m, "from", 0), StringField(m, "name"), m.value("value", Json())});
  } else if (kind == "state") {
    sharedState[StringField(m, "key")] = m.value("value", Json());
  } else if (kind == "level") {
    // Taken over even when the file name is refused, so messages of the host's former level stop
    // matching.
    hostLevelSeq = static_cast<uint32_t>(NetIdField(m, "seq"));
    const std::string file = StringField(m, "file");
    if (IsPlainFileName(file)) levelChange = file;
  } else if (kind == "spawn") {
    HandleSpawn(m);
  } else if (kind == "destroy") {
    const uint32_t id = NetIdField(m, "id");
    // The removal waits 0.1 on the queue instead of happening at once, and is queued just for ids
    // known here.
    if (replicated.count(id) != 0) pendingDestroys.push_back({0.1f, id});
    // Ids up to lastLevelId are noted even when no entity is known for them, so the record doesn't
    // depend on the object being present yet.
    if (id <= lastLevelId) destroyedLevelIds.insert(id);
  } else if (kind == "obj") {
    const Entity entity = LiveReplicated(NetIdField(m, "id"));
    auto ev = m.find("ev");
    if (entity != NullEntity && ev != m.end())
      ApplyObjectAction(entity, ChooseObjectAction(*ev, ragdolls != nullptr), *ev);
  }
}

// The steps build on each other: the own id and the player records must exist before names and
// looks are filled in, and the kConnected event comes last so that whoever handles it finds
// everything in place.
void Network::Impl::HandleWelcome(const Json& m) {
  localId = PlayerIdField(m, "id", 0);
  // Lifts the shorter limits JoinOnline puts on a direct connection, which serve to give up
  // quickly on a path that doesn't open.
  if (serverPeer) enet_peer_timeout(serverPeer, 0, 0, 0);  // back to the transport's defaults
  connected = true;
  waitingForAnswer = false;
  sharedState = m.value("state", Json::object());
  hostLevelSeq = NetIdField(m, "seq");
  if (auto players = m.find("players"); players != m.end()) {
    for (const Json& player : *players) {
      // The rule table vouches for the array, not its elements.
      if (!player.is_number()) continue;
      const int64_t id = AsInteger(player);
      if (id != localId && id > 0 && id <= std::numeric_limits<int>::max()) GetOrAddRemote(static_cast<int>(id));
    }
  }
  // JSON object keys are text: "12" gives 12, while "12a", "-3" and an empty key give 0, which
  // names nobody.
  auto idOfKey = [](const std::string& key) -> int {
    char* end = nullptr;
    const long v = std::strtol(key.c_str(), &end, 10);
    return end == key.c_str() || *end != '\0' || v <= 0 || v > std::numeric_limits<int>::max() ? 0
                                                                                               : static_cast<int>(v);
  };
  if (auto names = m.find("names"); names != m.end()) {
    for (auto it = names->begin(); it != names->end(); ++it) {
      if (!it.value().is_string()) continue;
      const int id = idOfKey(it.key());
      // The host's name is also kept apart under id 1, whether or not a remote record exists for
      // it.
      if (id == 1) hostNames[1] = it.value().get<std::string>();
      if (auto remote = remotes.find(id); remote != remotes.end()) remote->second.name = it.value().get<std::string>();
    }
  }
  if (auto looks = m.find("looks"); looks != m.end()) {
    for (auto it = looks->begin(); it != looks->end(); ++it)
      if (it.value().is_string()) SetRemoteLook(idOfKey(it.key()), it.value().get<std::string>());
  }
  SendTo(serverPeer, {{"t", "hello"}, {"name", name}, {"look", look}});
  const std::string level = StringField(m, "level");
  // Compares bare file names, so a host level "arena.json" matches a local "levels/arena.json" and
  // isn't loaded again. A refused or empty name also keeps the present level.
  if (IsPlainFileName(level) && level != FileNameOf(levelFile)) {
    levelChange = level;
  } else {
    MakeAllKinematic();
  }
  // Ownership is applied after MakeAllKinematic, so that pass can't undo what SetOwner changes.
  if (auto list = m.find("owners"); list != m.end()) {
    for (const Json& pair : *list) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_number()) continue;
      const int64_t owner = AsInteger(pair[1]);
      if (owner < 0 || owner > std::numeric_limits<int>::max()) continue;
      SetOwner(static_cast<uint32_t>(AsInteger(pair[0])), static_cast<int>(owner), false);
    }
  }
  events.push_back({NetEvent::kConnected, localId, "", nullptr});
  Log("info ", "Multiplayer: joined as player %d (host's level: %s)", localId, level.c_str());
}

// Builds the local counterpart of an object the host spawned, either from a model file or as a
// copy of a named object, and enters it under the host's id so that later messages find it.
void Network::Impl::HandleSpawn(const Json& m) {
  const uint32_t id = NetIdField(m, "id");
  // A repeated spawn would otherwise leave a second object that no id leads to.
  if (replicated.count(id) != 0) return;
  float p[3];
  float q[4];
  if (!ReadNumbers(m, "p", 3, p) || !ReadNumbers(m, "q", 4, q)) return;
  const glm::vec3 position(p[0], p[1], p[2]);
  // Player 1 is the host, the sender of each message a client handles.
  if (!WithinSnapshotReach(position)) return ReportDrop(1, "\"spawn\" has a position out of range");
  const glm::quat turn(q[3], q[0], q[1], q[2]);
  const float length = glm::length(turn);
  if (!(length > 1e-6f) || !std::isfinite(length)) return ReportDrop(1, "\"spawn\" has a rotation that is no rotation");
  const glm::quat rotation = turn / length;
  const std::string source = StringField(m, "source");
  if (source.rfind("model:", 0) == 0) {
    const std::string path = source.substr(6);
    // The "engine:" mark is removed for the path check alone; SpawnModel gets it whole.
    // "model:engine:crate.glb" is checked as "crate.glb" and loaded as "engine:crate.glb".
    const std::string checked = path.rfind("engine:", 0) == 0 ? path.substr(7) : path;
    std::vector<Entity> parts;
    const Entity root =
        IsSafeRelativePath(checked) && scripts ? scripts->SpawnModel(path, position, rotation, &parts) : NullEntity;
    if (root == NullEntity) {
      Log("warn ", "Multiplayer: can't load '%s'", path.c_str());
      return;
    }
    scene->registry.EmplaceOrReplace<Replicated>(root, Replicated{id, source, {}, false});
    replicated[id] = root;
    if (auto ids = m.find("parts"); ids != m.end()) {
      // Ids and parts are paired by position, so both sides must list a model's parts in the same
      // order. Surplus ids or parts stay unpaired, and a bad id skips its part without shifting
      // the rest.
      for (size_t i = 0; i < ids->size() && i < parts.size(); ++i) {
        const Json& partId = (*ids)[i];
        if (!partId.is_number()) continue;
        const int64_t v = AsInteger(partId);
        if (v <= 0 || v > 0xFFFFFFFFll) continue;
        // A part carries no source of its own, and the last flag tells it from a root.
        scene->registry.EmplaceOrReplace<Replicated>(parts[i], Replicated{static_cast<uint32_t>(v), "", {}, true});
        replicated[static_cast<uint32_t>(v)] = parts[i];
        MakeKinematicIfDynamic(parts[i]);
      }
    }
    return;
  }
  const Entity copy = scripts ? scripts->SpawnCopy(source, position, rotation) : NullEntity;
  if (copy == NullEntity) {
    Log("warn ", "Multiplayer: can't spawn '%s' (no object or template of that name)", source.c_str());
    return;
  }
  scene->registry.EmplaceOrReplace<Replicated>(copy, Replicated{id, source, {}, false});
  replicated[id] = copy;
  // The copy follows the host's motion, so local physics must not move it as well.
  MakeKinematicIfDynamic(copy);
}

}  // namespace qs
