// The binary snapshots: the host's kind 2 (players and changed objects, every 20th one full) and
// a client's kind 1 (its player and the objects it owns), little-endian with no padding, and what
// each side takes from the other's. A client's snapshot is checked before anything of it is used.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <emmintrin.h>

#include "net/NetComponents.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"

namespace qs {

namespace {

constexpr uint8_t kClientKind = 1;
constexpr uint8_t kHostKind = 2;
constexpr uint32_t kFullEvery = 20;
constexpr size_t kMaxRecords = 65535;

template <typename T>
T ReadRaw(SnapshotReader& r) {
  T value{};
  if (r.left < sizeof(T)) {
    r.ok = false;
    return value;
  }
  std::memcpy(&value, r.cursor, sizeof(T));  // the machine is little-endian, as the format
  r.cursor += sizeof(T);
  r.left -= sizeof(T);
  return value;
}

template <typename T>
void WriteRaw(std::vector<uint8_t>& buffer, T value) {
  const size_t at = buffer.size();
  buffer.resize(at + sizeof(T));
  std::memcpy(buffer.data() + at, &value, sizeof(T));
}

bool Finite(glm::vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool InRange(glm::vec3 p) { return WithinSnapshotReach(p); }

constexpr size_t kObjectRecordBytes = 57;
constexpr size_t kRunOfRecords = 64;
// How many objects ahead the writer starts loading the bodies, which lie apart in memory.
constexpr size_t kAhead = 8;

bool SameAsItself(glm::vec3 p, const glm::quat& q) {
  return p == p && q.x == q.x && q.y == q.y && q.z == q.z && q.w == q.w;
}

bool SameBits(const Network::Impl::SentPose& sent, glm::vec3 position, const glm::quat& rotation) {
  const float now[7] = {position.x, position.y, position.z, rotation.x, rotation.y, rotation.z, rotation.w};
  const float then[7] = {sent.position.x, sent.position.y, sent.position.z, sent.rotation.x,
                         sent.rotation.y, sent.rotation.z, sent.rotation.w};
  return std::memcmp(now, then, sizeof(now)) == 0;
}

// Sixteen bytes from or to a place of any alignment.
__m128i LoadPiece(const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); }
void StorePiece(uint8_t* at, __m128i bits) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), bits); }
void StorePiece(uint8_t* at, __m128 bits) { StorePiece(at, _mm_castps_si128(bits)); }
static_assert(offsetof(glm::quat, x) == 0 && offsetof(glm::quat, w) == 12, "a rotation is x, y, z, w");

// The world matrix's columns are the ones the witness holds, bit for bit.
bool SameColumns(const glm::mat4& world, const float* witness) {
  // As 16-byte pieces: each of the first three columns against its three floats (and the next
  // one's first, left out), the fourth against the last three, shifted to meet them.
  const auto equal = [](__m128i a, __m128i b) { return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b))); };
  const int first = equal(LoadPiece(&world[0]), LoadPiece(witness)) &
                    equal(LoadPiece(&world[1]), LoadPiece(witness + 3)) &
                    equal(LoadPiece(&world[2]), LoadPiece(witness + 6));
  const int fourth = equal(_mm_slli_si128(LoadPiece(&world[3]), 4), LoadPiece(witness + 8)) >> 1;
  return (first & fourth & 7) == 7;
}

// The entity's component, trying the place it was last found first.
template <typename T>
const T* FindIn(const Storage<T>* storage, Entity entity, uint32_t& at) {
  if (!storage) return nullptr;
  if (at >= storage->Size() || storage->Data()[at] != entity) {
    at = storage->IndexOf(entity);
    if (at == StorageBase::kNoIndex) return nullptr;
  }
  return storage->Raw() + at;
}

// The place of the id in the slots, searching on from the cursor (a snapshot's ids come in
// ascending order); none when the id has no slot.
size_t SlotOf(const Network::Impl::ObjectEntry* slots, size_t n, size_t& cursor, uint32_t id) {
  if (cursor + 1 < n && slots[cursor + 1].id == id) return ++cursor;  // the usual case: the next one
  if (cursor >= n || slots[cursor].id > id) cursor = 0;
  for (int step = 0; step < 4 && cursor < n && slots[cursor].id < id; ++step) ++cursor;
  if (cursor < n && slots[cursor].id < id) {
    cursor = static_cast<size_t>(
        std::lower_bound(slots + cursor, slots + n, id,
                         [](const Network::Impl::ObjectEntry& slot, uint32_t wanted) { return slot.id < wanted; }) -
        slots);
  }
  return cursor < n && slots[cursor].id == id ? cursor : n;
}

// An object's record of a host snapshot held in 16-byte pieces, checked and stored into the
// sample and the state whole: field by field, a long snapshot's stores fill the store queue and
// the loop waits on them.
class ObjectRecordBits {
 public:
  using ObjectSample = Network::Impl::ObjectSample;
  using ObjectState = Network::Impl::ObjectState;
  ObjectRecordBits(const uint8_t* in, bool moving)
      : m_head(LoadPiece(in)), m_pose(LoadPiece(in + 4)), m_rotation(LoadPiece(in + 16)), m_moving(moving) {
    if (moving) {
      m_motion = LoadPiece(in + 33);      // velocity x, y, z, spin x
      m_motionTail = LoadPiece(in + 41);  // velocity z, spin x, y, z
    }
  }
  // The position in range (so finite), the velocities finite and the rotation's length too,
  // tested together: the velocities of a record without them are zeros.
  bool Usable() const {
    const __m128 size = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_castsi128_ps(m_head));
    const __m128 inRange = _mm_cmple_ps(size, _mm_set1_ps(kMaxSnapshotCoordinate));  // lanes 1-3
    // Summed as glm's dot sums it, (ww + xx) + (yy + zz), so the same lengths overflow.
    const __m128 q = _mm_castsi128_ps(m_rotation);
    const __m128 squares = _mm_mul_ps(q, q);
    const __m128 pairs = _mm_add_ps(squares, _mm_shuffle_ps(squares, squares, _MM_SHUFFLE(0, 1, 2, 3)));
    const __m128 length = _mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(1, 1, 1, 1)));
    const __m128 finiteLength = _mm_cmple_ss(length, _mm_set_ss(std::numeric_limits<float>::max()));
    const __m128i exponent = _mm_set1_epi32(0x7F800000);
    const __m128i badMotion = _mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(m_motion, exponent), exponent),
                                           _mm_cmpeq_epi32(_mm_and_si128(m_motionTail, exponent), exponent));
    const __m128 ok = _mm_andnot_ps(_mm_castsi128_ps(badMotion), _mm_move_ss(inRange, finiteLength));
    return _mm_movemask_ps(ok) == 0xF;
  }
  // The sample is the pose, visible flag and teleport counter.
  void StoreSample(ObjectSample& sample, float time, uint8_t flags) const {
    static_assert(sizeof(ObjectSample) == 36 && offsetof(ObjectSample, position) == 4 &&
                      offsetof(ObjectSample, rotation) == 16 && offsetof(ObjectSample, rotation.w) == 28 &&
                      offsetof(ObjectSample, visible) == 32 && offsetof(ObjectSample, teleports) == 33,
                  "the pieces follow the sample's layout");
    auto* out = reinterpret_cast<uint8_t*>(&sample);
    // The record's id comes first, where the sample keeps its time.
    StorePiece(out, _mm_castps_si128(_mm_move_ss(_mm_castsi128_ps(m_head), _mm_set_ss(time))));
    StorePiece(out + 16, m_rotation);
    const uint32_t marks = static_cast<uint32_t>(flags & 1) | static_cast<uint32_t>(flags >> 4) << 8;
    std::memcpy(out + 32, &marks, sizeof(marks));
  }
  // The state is the pose and velocities (zero when the record has none), taken at the clock,
  // which comes as the third lane of an otherwise zero piece (ClockPiece).
  void StoreState(ObjectState& state, __m128i clock, uint8_t flags) const {
    static_assert(sizeof(ObjectState) == 64 && offsetof(ObjectState, rotation) == 12 &&
                      offsetof(ObjectState, rotation.w) == 24 && offsetof(ObjectState, velocity) == 28 &&
                      offsetof(ObjectState, spin) == 40 && offsetof(ObjectState, hasVelocities) == 52 &&
                      offsetof(ObjectState, time) == 56 && offsetof(ObjectState, teleports) == 60,
                  "the pieces follow the state's layout");
    auto* out = reinterpret_cast<uint8_t*>(&state);
    // The pieces overlap where they hold the same bytes.
    StorePiece(out, m_pose);
    StorePiece(out + 12, m_rotation);
    StorePiece(out + 28, m_motion);
    StorePiece(out + 36, m_motionTail);
    // Spin z (zero without velocities), whether it has them, the clock and the teleport counter.
    const __m128i marks = _mm_insert_epi16(_mm_insert_epi16(clock, m_moving ? 1 : 0, 2), flags >> 4, 6);
    StorePiece(out + 48, _mm_or_si128(_mm_srli_si128(m_motionTail, 12), marks));
  }

  static __m128i ClockPiece(float clock) { return _mm_castps_si128(_mm_setr_ps(0.0f, 0.0f, clock, 0.0f)); }

 private:
  __m128i m_head, m_pose, m_rotation;
  __m128i m_motion = _mm_setzero_si128(), m_motionTail = _mm_setzero_si128();
  bool m_moving;
};

uint8_t PlayerFlags(bool grounded, bool crouched, bool noPlayer, uint8_t teleports) {
  return static_cast<uint8_t>((grounded ? 1 : 0) | (crouched ? 2 : 0) | (noPlayer ? 4 : 0) | ((teleports & 15) << 4));
}

}  // namespace

uint8_t SnapshotReader::U8() { return ReadRaw<uint8_t>(*this); }
uint16_t SnapshotReader::U16() { return ReadRaw<uint16_t>(*this); }
uint32_t SnapshotReader::U32() { return ReadRaw<uint32_t>(*this); }
float SnapshotReader::F32() { return ReadRaw<float>(*this); }

void WriteU8(std::vector<uint8_t>& buffer, uint8_t value) { WriteRaw(buffer, value); }
void WriteU16(std::vector<uint8_t>& buffer, uint16_t value) { WriteRaw(buffer, value); }
void WriteU32(std::vector<uint8_t>& buffer, uint32_t value) { WriteRaw(buffer, value); }
void WriteF32(std::vector<uint8_t>& buffer, float value) { WriteRaw(buffer, value); }

uint8_t AimByte(float aim) {
  const float clamped = std::isfinite(aim) ? std::clamp(aim, 0.0f, 1.0f) : 0.0f;
  return static_cast<uint8_t>(clamped * 255.0f);
}

glm::vec3 Network::Impl::ReadVec3(SnapshotReader& reader) {
  glm::vec3 v;
  v.x = reader.F32();
  v.y = reader.F32();
  v.z = reader.F32();
  return v;
}

bool PlayerRecord::Finite() const {
  return qs::Finite(position) && std::isfinite(yaw) && std::isfinite(speed) && std::isfinite(pitch);
}

bool PlayerRecord::Usable() const {
  return Finite() && InRange(position) && std::abs(yaw) <= kMaxFacingDegrees && std::abs(pitch) <= kMaxFacingDegrees;
}

void PlayerRecord::Hold() {
  yaw = std::remainder(yaw, 360.0f);
  pitch = std::clamp(pitch, -90.0f, 90.0f);
  speed = std::clamp(speed, 0.0f, kMaxReportedSpeed);
}

PlayerRecord Network::Impl::ReadPlayerRecord(SnapshotReader& reader) {
  PlayerRecord r;
  r.position = ReadVec3(reader);
  r.yaw = reader.F32();
  r.speed = reader.F32();
  r.flags = reader.U8();
  r.aim = reader.U8();
  r.pitch = reader.F32();
  r.seat = reader.U32();
  return r;
}

void Network::Impl::StorePlayerRecord(Remote& remote, const PlayerRecord& record, float time) {
  remote.hasState = true;
  remote.position = record.position;
  remote.yaw = record.yaw;
  remote.speed = std::min(record.speed, kMaxReportedSpeed);
  remote.grounded = (record.flags & 1) != 0;
  remote.crouching = (record.flags & 2) != 0;
  remote.teleports = record.flags >> 4;
  remote.aimWeight = record.aim / 255.0f;
  remote.aimPitch = record.pitch;
  StateSample sample;
  sample.time = time;
  sample.position = record.position;
  sample.speed = remote.speed;
  sample.grounded = remote.grounded;
  sample.yaw = record.yaw;
  sample.aimWeight = remote.aimWeight;
  sample.aimPitch = record.pitch;
  sample.crouching = remote.crouching;
  sample.seat = record.seat;
  sample.teleports = remote.teleports;
  remote.samples.Push(sample);
}

glm::quat Network::Impl::ReadQuat(SnapshotReader& reader) {
  glm::quat q;
  q.x = reader.F32();
  q.y = reader.F32();
  q.z = reader.F32();
  q.w = reader.F32();
  return q;
}

void Network::Impl::WriteVec3(std::vector<uint8_t>& buffer, glm::vec3 value) {
  WriteF32(buffer, value.x);
  WriteF32(buffer, value.y);
  WriteF32(buffer, value.z);
}

void Network::Impl::WriteQuat(std::vector<uint8_t>& buffer, glm::quat value) {
  WriteF32(buffer, value.x);
  WriteF32(buffer, value.y);
  WriteF32(buffer, value.z);
  WriteF32(buffer, value.w);
}

void Network::Impl::WriteLocalPlayerRecord(std::vector<uint8_t>& buffer, int id, glm::vec3 position, float yaw,
                                           float speed, bool grounded, float aim, float pitch, bool crouched,
                                           uint32_t seat, uint8_t teleports) {
  WriteU16(buffer, static_cast<uint16_t>(id));
  WriteVec3(buffer, position);
  WriteF32(buffer, yaw);
  WriteF32(buffer, speed);
  WriteU8(buffer, PlayerFlags(grounded, crouched, false, teleports));
  WriteU8(buffer, AimByte(aim));
  WriteF32(buffer, pitch);
  WriteU32(buffer, seat);
}

std::vector<uint8_t> Network::Impl::WriteHostSnapshot() {
  std::vector<uint8_t> buffer;
  buffer.reserve(64 + replicated.size() * kObjectRecordBytes);
  WriteU8(buffer, kHostKind);
  WriteU32(buffer, levelSeq);
  WriteF32(buffer, clock);

  uint16_t players = localState.has_player ? 1 : 0;
  for (const auto& [id, remote] : remotes) players += remote.hasState ? 1 : 0;
  WriteU16(buffer, players);
  const LocalPlayerState& me = localState;
  if (me.has_player)
    WriteLocalPlayerRecord(buffer, 1, me.position, me.yaw, me.speed, me.grounded, me.aim, me.pitch, me.crouched,
                           me.seat, localTeleport);
  for (const auto& [id, r] : remotes) {
    if (!r.hasState) continue;
    WriteLocalPlayerRecord(buffer, id, r.position, r.yaw, r.speed, r.grounded, r.aimWeight, r.aimPitch, r.crouching,
                           r.seat, r.teleports);
  }

  const size_t countAt = buffer.size();
  WriteU16(buffer, 0);
  const bool full = snapshotCount % kFullEvery == 0;
  size_t written = 0;
  if (scene) {
    const Registry& registry = scene->registry;
    const Storage<WorldTransform>* worlds = registry.FindStorage<WorldTransform>();
    const Storage<MeshRenderer>* renderers = registry.FindStorage<MeshRenderer>();
    ObjectIndex& index = ObjectSlots();
    const size_t objects = index.slots.size();
    const uint64_t motionEpoch = physics ? physics->MotionEpoch() : 0;
    // Room for every record is reserved, but made (and zeroed) a run of records at a time just
    // ahead of the writing, so a snapshot of few changes touches only the bytes it sends.
    const size_t room = countAt + 2 + std::min(objects, kMaxRecords) * kObjectRecordBytes;
    buffer.reserve(room);
    size_t at = countAt + 2;
    // Kept here rather than read through members and tables again for each object: a record's
    // byte stores could otherwise be taken to change them.
    ObjectWitness* const witnesses = index.witnesses.data();
    ObjectSlot* const slots = index.slots.data();
    PhysicsWorld* const bodies = physics;
    const size_t worldCount = worlds ? worlds->Size() : 0;
    const Entity* const worldIds = worlds ? worlds->Data() : nullptr;
    const WorldTransform* const worldValues = worlds ? worlds->Raw() : nullptr;
    for (size_t i = 0; i < objects; ++i) {
      ObjectWitness& seen = witnesses[i];
      const Entity entity = seen.entity;
      // Not moved since its pose went out, the cheapest test first: such an object is skipped
      // whether it lives or not.
      const WorldTransform* wt =
          seen.worldAt < worldCount && worldIds[seen.worldAt] == entity ? worldValues + seen.worldAt : nullptr;
      if (!full && seen.sentIsPose && !seen.reported && wt && SameColumns(wt->world, seen.columns)) continue;
      if (!registry.Valid(entity)) continue;
      if (written == kMaxRecords) break;
      ObjectSlot& slot = slots[i];
      // A client's object goes out as its owner last reported it.
      const bool reported = seen.reported;
      if (!reported) {
        if (!wt) wt = FindIn(worlds, entity, seen.worldAt);
        glm::mat4 composed;
        if (!wt) composed = scene->WorldMatrix(entity);
        const glm::mat4& world = wt ? wt->world : composed;
        if (!seen.hasPose || !SameColumns(world, seen.columns)) {
          for (int c = 0; c < 4; ++c) std::memcpy(seen.columns + 3 * c, &world[c], 3 * sizeof(float));
          slot.rotation = RotationOf(world);
          seen.hasPose = true;
          seen.sentIsPose = false;
        } else if (!full && seen.sentIsPose) {
          continue;  // the same matrix as when the pose last matched what was sent
        }
      }
      const ObjectState* state = reported ? index.entries[i].state : nullptr;
      const glm::vec3 position =
          reported ? state->position : glm::vec3(seen.columns[9], seen.columns[10], seen.columns[11]);
      const glm::quat rotation = reported ? state->rotation : slot.rotation;
      // A full snapshot of a pose already sent leaves the entry as it is.
      if (reported || !seen.sentIsPose) {
        if (!slot.sent) {
          slot.sent = &lastSent[slot.id];
          index.sent = lastSent.Shape();
        }
        SentPose& sent = *slot.sent;
        const bool unchanged = sent.position == position && sent.rotation.x == rotation.x &&
                               sent.rotation.y == rotation.y && sent.rotation.z == rotation.z &&
                               sent.rotation.w == rotation.w;
        if (!full && unchanged) {
          seen.sentIsPose = !reported && SameBits(sent, position, rotation);
          continue;
        }
        sent.position = position;
        sent.rotation = rotation;
        // A value that is not a number never compares equal, so such a pose goes out every time.
        seen.sentIsPose = !reported && SameAsItself(position, rotation);
      }

      bool velocities = false;
      glm::vec3 velocity(0.0f), spin(0.0f);
      uint8_t teleports = 0;
      if (reported) {
        velocities = true;
        velocity = state->velocity;
        spin = state->spin;
        teleports = static_cast<uint8_t>(state->teleports);
      } else {
        if (bodies) {
          // The bodies lie apart in memory: those of the objects a few ahead start loading now.
          if (i + 2 * kAhead < objects) __builtin_prefetch(&slots[i + 2 * kAhead].motion);
          if (i + kAhead < objects) PhysicsWorld::PrefetchMotion(slots[i + kAhead].motion);
          if (!PhysicsWorld::HintedMotion(slot.motion, entity, motionEpoch, velocities, velocity, spin)) {
            // Through copies, so the velocities of the usual path stay out of memory: stored there
            // in pieces and read back whole, they would wait for the stores to drain.
            glm::vec3 found[2] = {velocity, spin};
            velocities = bodies->DynamicMotion(entity, slot.motion, found[0], found[1]);
            velocity = found[0];
            spin = found[1];
          }
        }
        teleports = slot.teleports ? *slot.teleports : 0;
      }
      const MeshRenderer* renderer = FindIn(renderers, entity, slot.rendererAt);
      const bool visible = !renderer || renderer->visible;
      if (at + kObjectRecordBytes > buffer.size()) buffer.resize(std::min(room, at + kRunOfRecords * kObjectRecordBytes));
      uint8_t* out = buffer.data() + at;
      // In 16-byte pieces, the velocities' two overlapping where they hold the same bytes. The
      // host's own pose is taken whole from where it lies: the witness's fourth column, after
      // the third column's z, and the slot's rotation.
      const __m128 id = _mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>(slot.id)));
      const __m128 place = reported ? _mm_setr_ps(0.0f, position.x, position.y, position.z)
                                    : _mm_loadu_ps(seen.columns + 8);
      StorePiece(out, _mm_move_ss(place, id));
      StorePiece(out + 16, reported ? _mm_setr_ps(rotation.x, rotation.y, rotation.z, rotation.w)
                                    : _mm_loadu_ps(&slot.rotation.x));
      out[32] = static_cast<uint8_t>((visible ? 1 : 0) | (velocities ? 2 : 0) | ((teleports & 15) << 4));
      if (velocities) {
        StorePiece(out + 33, _mm_setr_ps(velocity.x, velocity.y, velocity.z, spin.x));
        StorePiece(out + 41, _mm_setr_ps(velocity.z, spin.x, spin.y, spin.z));
        at += kObjectRecordBytes;
      } else {
        at += kObjectRecordBytes - 24;
      }
      ++written;
    }
    buffer.resize(at);
  }
  const uint16_t count = static_cast<uint16_t>(written);
  std::memcpy(buffer.data() + countAt, &count, sizeof(count));
  return buffer;
}

void Network::Impl::FreeSamples::operator()(ObjectSample* rows) const { std::free(rows); }

Network::Impl::ObjectIndex& Network::Impl::ObjectSlots() {
  ObjectIndex& index = objectIndex;
  if (index.scene == scene && index.replicated == replicated.Shape() && index.owners == owners.Shape() &&
      index.states == states.Shape() && index.teleports == teleportCounters.Shape() &&
      index.sent == lastSent.Shape() && index.buffers == objectBuffers.Shape())
    return index;
  std::vector<ObjectWitness> witnesses;
  std::vector<ObjectSlot> slots;
  std::vector<ObjectEntry> entries;
  // Left unfilled: a column's items are written before they are read, and a host's columns of
  // objects no client moves are never touched.
  const size_t columns = replicated.size();
  std::unique_ptr<ObjectSample, FreeSamples> rows;
  if (columns != 0) {
    const size_t bytes = sizeof(ObjectSample) * ObjectRing::kCapacity * columns;
    rows.reset(static_cast<ObjectSample*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64)));
  }
  if (columns != 0 && !rows) throw std::bad_alloc();
  witnesses.reserve(replicated.size());
  slots.reserve(replicated.size());
  entries.reserve(replicated.size());
  size_t old = 0;
  for (const auto& [id, entity] : replicated) {
    ObjectWitness seen;
    ObjectSlot slot;
    ObjectEntry entry;
    // What was learned of a pose belongs to its matrix, whatever the tables say; only the pose
    // that was sent is forgotten.
    while (old < index.slots.size() && index.slots[old].id < id) ++old;
    if (old < index.slots.size() && index.slots[old].id == id) {
      seen = index.witnesses[old];
      seen.sentIsPose = false;
      slot.rendererAt = index.slots[old].rendererAt;
      slot.motion = index.slots[old].motion;
      slot.rotation = index.slots[old].rotation;
    }
    slot.id = entry.id = id;
    seen.entity = entity;
    if (auto found = owners.find(id); found != owners.end()) entry.owner = found->second;
    if (auto found = states.find(id); found != states.end()) entry.state = &found->second;
    seen.reported = entry.state && entry.owner != 1;
    if (auto found = teleportCounters.find(id); found != teleportCounters.end()) slot.teleports = &found->second;
    if (auto found = lastSent.find(id); found != lastSent.end()) slot.sent = &found->second;
    if (auto found = objectBuffers.find(id); found != objectBuffers.end()) {
      entry.buffer = &found->second;
      entry.buffer->samples.MoveTo(rows.get() + entries.size(), columns);
    }
    witnesses.push_back(seen);
    slots.push_back(slot);
    entries.push_back(entry);
  }
  // Rings of objects no longer replicated take their samples back before the old rows go.
  if (const ObjectSample* old = index.rows.get()) {
    const ObjectSample* end = old + ObjectRing::kCapacity * index.entries.size();
    for (auto& [id, buffer] : objectBuffers)
      if (buffer.samples.Within(old, end)) buffer.samples.MoveTo(nullptr, 0);
  }
  index.rows = std::move(rows);
  index.witnesses = std::move(witnesses);
  index.slots = std::move(slots);
  index.entries = std::move(entries);
  index.scene = scene;
  index.replicated = replicated.Shape();
  index.owners = owners.Shape();
  index.states = states.Shape();
  index.teleports = teleportCounters.Shape();
  index.sent = lastSent.Shape();
  index.buffers = objectBuffers.Shape();
  return index;
}

std::vector<uint8_t> Network::Impl::WriteClientSnapshot() {
  std::vector<uint8_t> buffer;
  const LocalPlayerState me = localState.has_player ? localState : LocalPlayerState{};
  WriteU8(buffer, kClientKind);
  WriteF32(buffer, clock);
  WriteVec3(buffer, me.position);
  WriteF32(buffer, me.yaw);
  WriteF32(buffer, me.speed);
  WriteU8(buffer, PlayerFlags(me.grounded, me.crouched, !localState.has_player, localTeleport));
  WriteU8(buffer, AimByte(me.aim));
  WriteF32(buffer, me.pitch);
  WriteU32(buffer, me.seat);

  const size_t countAt = buffer.size();
  WriteU16(buffer, 0);
  size_t written = 0;
  for (const auto& [id, owner] : owners) {
    if (owner != localId) continue;
    const Entity entity = LiveReplicated(id);
    if (entity == NullEntity) continue;
    if (written == kMaxRecords) break;
    const WorldTransform* wt = scene->registry.TryGet<WorldTransform>(entity);
    const glm::mat4 world = wt ? wt->world : scene->WorldMatrix(entity);
    const bool held = physics && physics->HeldEntity() == entity;
    auto counter = teleportCounters.find(id);
    const uint8_t teleports = counter == teleportCounters.end() ? 0 : counter->second;
    WriteU32(buffer, id);
    WriteVec3(buffer, glm::vec3(world[3]));
    WriteQuat(buffer, RotationOf(world));
    WriteU8(buffer, static_cast<uint8_t>((held ? 1 : 0) | ((teleports & 15) << 4)));
    WriteVec3(buffer, physics ? physics->GetVelocity(entity) : glm::vec3(0.0f));
    WriteVec3(buffer, physics ? physics->GetSpin(entity) : glm::vec3(0.0f));
    ++written;
  }
  const uint16_t count = static_cast<uint16_t>(written);
  std::memcpy(buffer.data() + countAt, &count, sizeof(count));
  return buffer;
}

void Network::Impl::HandleSnapshot(int sender, const uint8_t* bytes, size_t length) {
  SnapshotReader reader(bytes, length);
  const uint8_t kind = reader.U8();
  if (!reader.ok) return;
  if (kind == kClientKind && isHost) {
    HandleClientSnapshot(sender, reader);
  } else if (kind == kHostKind && !isHost) {
    HandleHostSnapshot(reader);
  }
}

void Network::Impl::HandleClientSnapshot(int sender, SnapshotReader& reader) {
  auto found = remotes.find(sender);
  if (found == remotes.end()) return;
  const float time = reader.F32();
  PlayerRecord record = ReadPlayerRecord(reader);
  if (!reader.ok) return ReportDrop(sender, "a snapshot cut short");
  if (!std::isfinite(time) || !record.Finite())
    return ReportDrop(sender, "a snapshot with a value that is not a finite number");
  if (!InRange(record.position)) return ReportDrop(sender, "a snapshot with a position out of range");
  if (!record.Usable()) return ReportDrop(sender, "a snapshot with a facing out of range");
  if (std::abs(time) > kMaxSnapshotClock) return ReportDrop(sender, "a snapshot with a clock out of range");
  record.Hold();

  if ((record.flags & 4) == 0) {
    Remote& remote = found->second;
    StorePlayerRecord(remote, record, time);
    if (remote.root == NullEntity) AddRemoteBody(sender, remote);
  }
  ApplySeatRule(sender, record.seat);

  const uint16_t count = reader.U16();
  if (!reader.ok) return;
  for (uint32_t i = 0; i < count && reader.ok; ++i) {
    const uint32_t id = reader.U32();
    const glm::vec3 p = ReadVec3(reader);
    const glm::quat q = ReadQuat(reader);
    const uint8_t objectFlags = reader.U8();
    const glm::vec3 velocity = ReadVec3(reader);
    const glm::vec3 spin = ReadVec3(reader);
    if (!reader.ok) {
      ReportDrop(sender, "a snapshot cut short");
      break;
    }
    if (!Finite(p) || !Finite(velocity) || !Finite(spin) || !std::isfinite(q.x) || !std::isfinite(q.y) ||
        !std::isfinite(q.z) || !std::isfinite(q.w)) {
      ReportDrop(sender, "a snapshot with a value that is not a finite number");
      continue;
    }
    if (!InRange(p)) {
      ReportDrop(sender, "a snapshot with a position out of range");
      continue;
    }
    const float qLength = glm::length(q);
    if (!(qLength > 1e-6f) || !std::isfinite(qLength)) {
      ReportDrop(sender, "a snapshot with a rotation that is no rotation");
      continue;
    }
    if (OwnerOfId(id) != sender || replicated.count(id) == 0) continue;
    const glm::quat rotation = q / qLength;
    ObjectSample sample;
    sample.time = time;
    sample.position = p;
    sample.rotation = rotation;
    sample.visible = 1;
    sample.teleports = objectFlags >> 4;
    objectBuffers[id].Push(sample);
    ObjectState& state = states[id];
    state.position = p;
    state.rotation = rotation;
    state.velocity = CapLength(velocity, kMaxReportedSpeed);
    state.spin = CapLength(spin, kMaxReportedSpin);
    state.hasVelocities = true;
    state.time = clock;
    state.teleports = objectFlags >> 4;
    if (objectFlags & 1) {
      heldByClient.insert(id);
    } else {
      heldByClient.erase(id);
    }
  }
}

void Network::Impl::HandleHostSnapshot(SnapshotReader& reader) {
  const uint32_t seq = reader.U32();
  const float time = reader.F32();
  if (!reader.ok || seq != hostLevelSeq || !connected) return;
  if (!(std::abs(time) <= kMaxSnapshotClock)) return ReportDrop(1, "a snapshot with a clock out of range");

  const uint16_t players = reader.U16();
  for (uint32_t i = 0; i < players && reader.ok; ++i) {
    const int id = reader.U16();
    PlayerRecord record = ReadPlayerRecord(reader);
    if (!reader.ok || id == localId) continue;
    // A host is trusted with the game but not with values that would poison the bodies it moves.
    if (!record.Usable()) {
      ReportDrop(1, "a snapshot with a player's value out of range");
      continue;
    }
    record.Hold();
    // A host naming thousands of players would have the client build thousands of bodies.
    if (remotes.count(id) == 0 && remotes.size() >= kMaxRemotesFromSnapshots) continue;
    Remote& remote = GetOrAddRemote(id);
    StorePlayerRecord(remote, record, time);
    remote.seat = record.seat;
  }
  if (!reader.ok) return;

  const uint16_t objects = reader.U16();
  ObjectIndex& index = ObjectSlots();
  size_t cursor = 0;
  // The place in the packet, the index's array and the fields the loop reads are kept here rather
  // than in members, which the stores below could otherwise be taken to change.
  const uint8_t* next = reader.cursor;
  size_t left = reader.left;
  ObjectEntry* const entries = index.entries.data();
  const size_t known = index.entries.size();
  const int me = localId;
  const __m128i clockPiece = ObjectRecordBits::ClockPiece(clock);
  for (uint32_t i = 0; i < objects; ++i) {
    // A short record is not used and ends the list, so a record is taken whole or not at all.
    if (left < kObjectRecordBytes - 24) {
      reader.ok = false;
      break;
    }
    const uint8_t* in = next;
    const uint8_t flags = in[32];
    const bool moving = (flags & 2) != 0;
    const size_t length = moving ? kObjectRecordBytes : kObjectRecordBytes - 24;
    if (left < length) {
      reader.ok = false;
      break;
    }
    next += length;
    left -= length;
    uint32_t id;
    std::memcpy(&id, in, sizeof(id));
    const size_t at = SlotOf(entries, known, cursor, id);
    if (at == known) continue;
    ObjectEntry& entry = entries[at];
    if (entry.owner == me) continue;
    const ObjectRecordBits record(in, moving);
    if (!record.Usable()) continue;
    if (!entry.buffer) {
      entry.buffer = &objectBuffers[id];
      entry.buffer->samples.MoveTo(index.rows.get() + at, known);
      index.buffers = objectBuffers.Shape();
    }
    if (ObjectSample* sample = entry.buffer->Take(time)) record.StoreSample(*sample, time, flags);
    if (!entry.state) {
      entry.state = &states[id];
      index.witnesses[at].reported = entry.owner != 1;
      index.states = states.Shape();
    }
    record.StoreState(*entry.state, clockPiece, flags);
  }
  reader.cursor = next;
  reader.left = left;
}

}  // namespace qs
