// The per-frame clip update: advance and fade the playing records, fire their events, move
// characters by root motion, then write every driven (node, path) once from its weighted sum over
// the node's base pose, and the morph sums into MorphWeights.
//
// The sums are gathered in an open-addressing table keyed by (entity, path); its memory is kept
// between calls on this thread, so a frame allocates nothing once the table has grown.
#include <cmath>
#include <cstring>
#include <unordered_map>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>

#include "anim/AnimComponents.h"
#include "anim/AnimationInternal.h"
#include "scene/Scene.h"

namespace qs {

namespace {

constexpr float kEventWeight = 0.5f;  // lighter records fire no events

struct PoseSum {
  Entity target;
  int32_t path;
  glm::vec4 value;
  float weight;
};

struct MorphSum {
  Entity target;
  std::vector<float> sum;
  float total;
};

struct ClipScratch {
  std::vector<int32_t> table;  // slot -> index into sums, -1 when empty; size a power of two
  std::vector<PoseSum> sums;
  std::vector<MorphSum> morphs;
  std::unordered_map<uint32_t, size_t> morph_index;
  std::vector<float> sample;

  void Begin(size_t channels) {
    size_t size = 64;
    while (size < channels * 2) size <<= 1;
    if (table.size() != size) table.assign(size, -1);
    else std::fill(table.begin(), table.end(), -1);
    sums.clear();
    morphs.clear();
    morph_index.clear();
  }

  PoseSum& SumFor(Entity target, int32_t path) {
    const uint64_t key = (uint64_t(static_cast<uint32_t>(target)) << 2) | uint64_t(path & 3);
    const size_t mask = table.size() - 1;
    size_t slot = size_t((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    while (table[slot] >= 0) {
      PoseSum& found = sums[size_t(table[slot])];
      if (found.target == target && found.path == path) return found;
      slot = (slot + 1) & mask;
    }
    table[slot] = int32_t(sums.size());
    sums.push_back(PoseSum{target, path, glm::vec4(0.0f), 0.0f});
    return sums.back();
  }

  MorphSum& MorphFor(Entity target) {
    const auto [it, added] = morph_index.try_emplace(static_cast<uint32_t>(target), morphs.size());
    if (added) morphs.push_back(MorphSum{target, {}, 0.0f});
    return morphs[it->second];
  }
};

ClipScratch& Scratch() {
  static thread_local ClipScratch scratch;
  return scratch;
}

// Moves the weight toward the target by rate x dt without passing it; a rate of 0 jumps.
void Fade(PlayingClip& record, float dt) {
  if (!(record.fade_rate > 0.0f)) {
    record.weight = record.target_weight;
    return;
  }
  float step = record.fade_rate * dt;
  if (!(step >= 0.0f)) step = 0.0f;  // a negative or NaN step (inf x 0) leaves the weight
  if (record.weight < record.target_weight) record.weight = std::min(record.weight + step, record.target_weight);
  else record.weight = std::max(record.weight - step, record.target_weight);
}

// Advances the time; true when a looping record wrapped.
bool Advance(PlayingClip& record, float duration, float dt) {
  const float previous = record.time;
  record.time += dt * record.speed;
  if (!std::isfinite(record.time)) record.time = std::isfinite(previous) ? previous : 0.0f;
  if (!(duration > 0.0f)) return false;
  if (record.loop) {
    const bool wrapped = record.time >= duration || record.time < 0.0f;
    record.time = std::fmod(std::fmod(record.time, duration) + duration, duration);
    return wrapped;
  }
  record.time = std::clamp(record.time, 0.0f, duration);
  return false;
}

Entity TopNode(const Registry& registry, Entity e) {
  for (int i = 1; i < anim::kMaxChainEntities; ++i) {
    const Entity up = anim::LiveParent(registry, e);
    if (up == NullEntity) break;
    e = up;
  }
  return e;
}

// Moves the character's top node by the root channel's horizontal travel this step and pins the
// root node's own horizontal position to the first key.
void ApplyRootMotion(Scene& scene, const AnimationChannel& channel, const PlayingClip& record, float duration,
                     float previous, bool wrapped, glm::vec4& sample) {
  const glm::vec4 travel = wrapped ? (sample - channel.Sample(0.0f)) + (channel.Sample(duration) - channel.Sample(previous))
                                   : sample - channel.Sample(previous);
  const Entity top = TopNode(scene.registry, channel.target);
  if (top != channel.target) {
    const Entity parent = anim::LiveParent(scene.registry, channel.target);
    const glm::mat3 toWorld = parent == NullEntity ? glm::mat3(1.0f) : glm::mat3(scene.WorldMatrix(parent));
    const glm::vec3 world = toWorld * glm::vec3(travel);
    if (Transform* topTransform = scene.registry.TryGet<Transform>(top)) {
      topTransform->position.x += record.weight * world.x;
      topTransform->position.z += record.weight * world.z;
    }
  }
  if (!channel.values.empty()) {
    sample.x = channel.values[0].x;
    sample.z = channel.values[0].z;
  }
}

void AddToSum(PoseSum& sum, glm::vec4 sample, float weight) {
  if (sum.path == 1) {
    if (sum.weight > 0.0f && glm::dot(sample, sum.value) < 0.0f) sample = -sample;
    sum.value += weight * sample;
  } else {
    sum.value += weight * glm::vec4(glm::vec3(sample), 0.0f);
  }
  sum.weight += weight;
}

// Pass 1 for one record: fade, advance, events, then its channels into the sums.
void GatherRecord(Scene& scene, ClipScratch& scratch, PlayingClip& record, float dt) {
  const AnimationClip& clip = scene.clips[size_t(record.clip)];
  Fade(record, dt);
  const float previous = record.time;
  const bool wrapped = Advance(record, clip.duration, dt);
  if (!(record.weight > 0.0f)) return;

  if (record.weight >= kEventWeight && !clip.events.empty()) {
    const Entity owner = anim::FirstLiveTarget(scene.registry, clip);
    if (owner != NullEntity) {
      const bool wholeCycle = wrapped && record.speed > 0.0f && record.time >= previous;
      scene.FireClipEvents(record.clip, wholeCycle ? -1.0f : previous, record.time, record.loop, record.speed, owner);
    }
  }

  for (size_t c = 0; c < clip.channels.size(); ++c) {
    const AnimationChannel& channel = clip.channels[c];
    if (!scene.registry.Valid(channel.target)) continue;
    if (channel.path == 3) {
      channel.SampleWeights(record.time, scratch.sample);
      MorphSum& morph = scratch.MorphFor(channel.target);
      if (morph.sum.size() < scratch.sample.size()) morph.sum.resize(scratch.sample.size(), 0.0f);
      for (size_t j = 0; j < scratch.sample.size(); ++j) morph.sum[j] += scratch.sample[j] * record.weight;
      morph.total += record.weight;
      continue;
    }
    if (channel.path < 0 || channel.path > 2) continue;
    glm::vec4 sample = channel.Sample(record.time);
    if (record.root_motion && int32_t(c) == clip.root_channel)
      ApplyRootMotion(scene, channel, record, clip.duration, previous, wrapped, sample);
    AddToSum(scratch.SumFor(channel.target, channel.path), sample, record.weight);
  }
}

// Pass 2 for one sum: the weighted average, topped up to weight 1 by the base pose.
void WriteSum(Registry& registry, const PoseSum& sum) {
  Transform* local = registry.TryGet<Transform>(sum.target);
  if (!local || !(sum.weight > 0.0f)) return;
  Transform base;
  bool hasBase = true;
  if (registry.AllOf<GraphPosed>(sum.target)) base = *local;
  else if (const RestPose* rest = registry.TryGet<RestPose>(sum.target)) base = {rest->position, rest->rotation, rest->scale};
  else hasBase = false;
  const float r = hasBase ? std::max(1.0f - sum.weight, 0.0f) : 0.0f;
  const float divisor = sum.weight + r;
  if (sum.path == 0) {
    local->position = (r * base.position + glm::vec3(sum.value)) / divisor;
  } else if (sum.path == 2) {
    local->scale = (r * base.scale + glm::vec3(sum.value)) / divisor;
  } else {
    glm::vec4 q = sum.value;
    if (hasBase && r > 0.0f) {
      glm::vec4 b(base.rotation.x, base.rotation.y, base.rotation.z, base.rotation.w);
      if (glm::dot(b, q) < 0.0f) b = -b;
      q += r * b;
    }
    const float length = glm::length(q);
    local->rotation = length > 0.0f ? glm::quat(q.w / length, q.x / length, q.y / length, q.z / length)
                                    : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  }
}

// Pass 3 for one node: the morph sums, divided by their total when it is above 1.
void WriteMorphs(Registry& registry, const MorphSum& morph) {
  MorphWeights* weights = registry.TryGet<MorphWeights>(morph.target);
  if (!weights) weights = &registry.Emplace<MorphWeights>(morph.target);
  if (weights->weights.size() < morph.sum.size()) weights->weights.resize(morph.sum.size(), 0.0f);
  const float divisor = morph.total > 1.0f ? morph.total : 1.0f;
  for (size_t j = 0; j < morph.sum.size(); ++j) weights->weights[j] = morph.sum[j] / divisor;
}

}  // namespace

void Scene::UpdateClips(float dt) {
  ClipScratch& scratch = Scratch();
  size_t channels = 0;
  for (const PlayingClip& record : playing)
    if (record.clip >= 0 && size_t(record.clip) < clips.size()) channels += clips[size_t(record.clip)].channels.size();
  scratch.Begin(channels);

  for (PlayingClip& record : playing)
    if (record.clip >= 0 && size_t(record.clip) < clips.size()) GatherRecord(*this, scratch, record, dt);
  for (const PoseSum& sum : scratch.sums) WriteSum(registry, sum);
  for (const MorphSum& morph : scratch.morphs) WriteMorphs(registry, morph);

  std::erase_if(playing, [this](const PlayingClip& record) {
    const bool gone = record.clip < 0 || size_t(record.clip) >= clips.size();
    return gone || (record.target_weight <= 0.0f && record.weight <= 0.0f);
  });
}

}  // namespace qs
