// Locomotion without a graph: a character's idle, walk, run or jump clip chosen by how fast its
// node moves, and a horse's gaits blended by speed on one shared step cycle with a standing pose
// and a leap's lean. Both measure the node's own world travel, whatever moves it.
#include "anim/AnimGraphDef.h"

#include <algorithm>
#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "anim/AnimationInternal.h"
#include "anim/AnimationOptions.h"
#include "scene/Scene.h"

namespace qs {
namespace {

// On a frame with a positive dt the gaits run first, then the plain characters. Both turn the
// change in world position into a smoothed speed, and that speed into entries of scene.playing. A
// gait rewrites its records' time and weight from one shared phase, which keeps the steps of
// blended clips aligned; a character starts clips through PlayAnimation and then adjusts their
// playback speed. A teleport frame changes no clip. An enabled AnimGraph switches off the
// character path but not the gaits.
constexpr float kTeleportSpeed = 50.0f;
constexpr float kFullLean = 0.2268928f;  // 13 degrees

float Smoothstep(float u) { return u * u * (3.0f - 2.0f * u); }

// The velocity since last frame (0 on the first), updating the last position; false on a teleport.
bool Travel(const glm::mat4& world, glm::vec3& last, bool& hasLast, float dt, glm::vec3& v) {
  const glm::vec3 p(world[3]);
  v = hasLast ? (p - last) / dt : glm::vec3(0.0f);
  // Stored before the teleport test, so the frame after a jump measures from the new place.
  last = p;
  hasLast = true;
  return glm::length(v) <= kTeleportSpeed;
}

// The last playing record of the clip; null when none.
PlayingClip* LastRecord(Scene& scene, int32_t clip) {
  for (size_t i = scene.playing.size(); i-- > 0;)
    if (scene.playing[i].clip == clip) return &scene.playing[i];
  return nullptr;
}

// The highest-index clip of that name affecting the entity, else -1.
int32_t Resolve(const Scene& scene, const std::string& name, Entity entity) {
  for (size_t c = scene.clips.size(); c-- > 0;)
    if (scene.clips[c].name == name && scene.ClipAffects(scene.clips[c], entity)) return int32_t(c);
  return -1;
}

bool StillResolved(const Scene& scene, int32_t clip, const std::string& name) {
  return clip >= 0 && size_t(clip) < scene.clips.size() && scene.clips[clip].name == name;
}

// Writes a gait-driven record: shown at the given time, never advanced by the clip update.
void HoldRecord(Scene& scene, int32_t clip, float time, float weight) {
  PlayingClip* record = LastRecord(scene, clip);
  if (!record) {
    if (weight <= 0.0f) return;
    scene.playing.push_back(PlayingClip{});
    record = &scene.playing.back();
    record->clip = clip;
  }
  if (weight <= 0.0f) {
    record->weight = record->target_weight = 0.0f;
    return;
  }
  record->loop = true;
  record->time = time;
  record->speed = 0.0f;
  record->weight = record->target_weight = weight;
  record->fade_rate = 0.0f;
  record->root_motion = false;
}

void UpdateOneGait(Scene& scene, Entity e, GaitAnimation& g, const glm::mat4& world, float dt) {
  glm::vec3 v;
  if (!Travel(world, g.last_position, g.has_last_position, dt, v)) return;
  glm::vec3 f(-world[2][0], 0.0f, -world[2][2]);
  const float flen = glm::length(f);
  if (flen < 1e-4f) return;
  f /= flen;

  g.time_since_driven += dt;
  const float k = std::min(6.0f * dt, 1.0f);
  // While time_since_driven is below 0.5 s, driven_speed and driven_lean rule; after that measured
  // travel does, signed so that backing up is negative. Climbing at 4 units per second then gives
  // a lean input of 0.8, and 2.5 or less gives none.
  if (g.time_since_driven >= 0.5f) {
    g.speed += (glm::dot(v, f) - g.speed) * k;
    g.lean_input = std::abs(v.y) > 2.5f ? std::clamp(v.y / 5.0f, -1.0f, 1.0f) : 0.0f;
  } else {
    g.speed += (g.driven_speed - g.speed) * k;
    g.lean_input = g.driven_lean;
  }
  g.lean += (g.lean_input * kFullLean - g.lean) * std::min(10.0f * dt, 1.0f);
  ApplyGaitLean(scene, e, g);

  float w = 0.0f;
  if (glm::length(g.last_heading) > 0.5f) w = std::acos(std::clamp(glm::dot(f, g.last_heading), -1.0f, 1.0f)) / dt;
  g.last_heading = f;
  // Turning on the spot counts as movement: the turn rate in radians per second stands in for a
  // speed, capped at the first gait's. At 10 or more the heading is taken to have snapped and adds
  // nothing.
  const float T = w < 10.0f ? std::min(w, g.gait_speeds[0]) : 0.0f;
  g.turn += (T - g.turn) * k;

  const size_t n = g.gait_clips.size();
  g.weights.resize(n, 0.0f);
  g.gait_clip_index.resize(n, -1);
  for (size_t i = 0; i < n; ++i)
    if (!StillResolved(scene, g.gait_clip_index[i], g.gait_clips[i]))
      g.gait_clip_index[i] = Resolve(scene, g.gait_clips[i], e);
  if (!g.stand_clip.empty() && !StillResolved(scene, g.stand_clip_index, g.stand_clip))
    g.stand_clip_index = Resolve(scene, g.stand_clip, e);

  const float S = std::max(g.turn, std::abs(g.speed));
  auto gaitSpeed = [&](size_t i) { return i < g.gait_speeds.size() ? g.gait_speeds[i] : g.gait_speeds.back(); };
  std::vector<float> weight(n, 0.0f);
  if (g.speed < 0.0f || S <= gaitSpeed(0)) {
    weight[0] = 1.0f;
  } else if (S >= gaitSpeed(n - 1)) {
    weight[n - 1] = 1.0f;
  } else {
    for (size_t i = 0; i + 1 < n; ++i) {
      const float a = gaitSpeed(i), b = gaitSpeed(i + 1);
      if (!(a <= S && S < b)) continue;
      const float mid = (a + b) * 0.5f, h = 0.17f * (b - a);
      // Only the middle 34% of the gap blends. With gaits at 2 and 6 the middle is 4 and h is
      // 0.68, so below 3.32 the slower plays alone, above 4.68 the faster, and at 4 each has half.
      const float u = Smoothstep(std::clamp((S - (mid - h)) / std::max(2.0f * h, 1e-6f), 0.0f, 1.0f));
      weight[i] = 1.0f - u;
      weight[i + 1] = u;
      break;
    }
  }
  // Fades from standing to moving between speeds 0.06 and 0.45; the share m takes from the gaits
  // goes to the standing pose at the end.
  const float m = Smoothstep(std::clamp((S - 0.06f) / 0.39f, 0.0f, 1.0f));
  for (float& x : weight) x *= m;

  float A = 0.0f, W = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const int32_t c = g.gait_clip_index[i];
    if (weight[i] <= 0.0f || c < 0 || !(scene.clips[c].duration > 0.0f)) continue;
    const float natural = i < g.gait_rates.size() && g.gait_rates[i] > 0.0f ? g.gait_rates[i] : gaitSpeed(i);
    // At speed 3 a gait natural at 2 plays 1.5 times as fast; over a 1.2 s clip that is 1.25
    // cycles per second. A sums these by weight, and dividing by W gives their average, since the
    // weights add up to m rather than 1.
    const float rate = std::clamp(S / natural, 0.35f, 2.2f);
    A += weight[i] * rate / scene.clips[c].duration;
    W += weight[i];
  }
  if (W > 0.0f) {
    g.phase += (A * dt / W) * (g.speed < 0.0f ? -1.0f : 1.0f) * (g.lean_input != 0.0f ? 0.3f : 1.0f);
    // Taking away the floor also wraps a backward step: -0.1 becomes 0.9.
    g.phase -= std::floor(g.phase);
  }

  int32_t dominant = -1;
  for (size_t i = 0; i < n; ++i) {
    g.weights[i] = weight[i];
    if (weight[i] > 0.3f && (dominant < 0 || weight[i] > weight[dominant])) dominant = int32_t(i);
    const int32_t c = g.gait_clip_index[i];
    if (c >= 0) HoldRecord(scene, c, scene.clips[c].duration * g.phase, weight[i]);
  }
  g.current_gait = dominant;

  if (g.stand_clip_index < 0) return;
  float other = 0.0f;
  // The standing pose yields to the strongest other clip on this entity: with one at 0.25 and the
  // horse still, it gets 0.75.
  for (const PlayingClip& p : scene.playing) {
    if (p.clip == g.stand_clip_index ||
        std::find(g.gait_clip_index.begin(), g.gait_clip_index.end(), p.clip) != g.gait_clip_index.end())
      continue;
    if (p.clip >= 0 && size_t(p.clip) < scene.clips.size() && scene.ClipAffects(scene.clips[p.clip], e))
      other = std::max(other, p.weight);
  }
  HoldRecord(scene, g.stand_clip_index, 0.0f, (1.0f - std::min(1.0f, other)) * (1.0f - m));
}

bool IsLocomotionClip(const CharacterAnimation& a, const std::string& name) {
  return name == a.idle_clip || name == a.walk_clip || name == a.run_clip || name == a.jump_clip;
}

void UpdateOneCharacter(Scene& scene, Entity e, CharacterAnimation& a, const glm::mat4& world, float dt) {
  glm::vec3 v;
  if (!Travel(world, a.last_position, a.has_last_position, dt, v)) return;
  a.speed += (std::sqrt(v.x * v.x + v.z * v.z) - a.speed) * std::min(8.0f * dt, 1.0f);
  a.air_time = std::abs(v.y) > 1.5f ? a.air_time + dt : 0.0f;
  if (!a.auto_animate) return;

  // A one-shot that isn't a locomotion clip keeps the character until its time runs out. Clearing
  // current makes the next choice count as new, so it is started again with a fade.
  for (const PlayingClip& p : scene.playing) {
    if (p.loop || !(p.target_weight > 0.0f) || p.clip < 0 || size_t(p.clip) >= scene.clips.size()) continue;
    const AnimationClip& clip = scene.clips[p.clip];
    if (p.time < clip.duration && !IsLocomotionClip(a, clip.name) && scene.ClipAffects(clip, e)) {
      a.current.clear();
      return;
    }
  }

  std::string choice;
  float rate = 1.0f;
  if (a.air_time > 0.12f && !a.jump_clip.empty()) {
    choice = a.jump_clip;
  } else if (a.speed >= 0.3f) {
    // With walk at 2 and run at 6 the run takes over above 4, and a speed of 3 plays the walk at
    // 1.5 times. The 0.1 floor below keeps a zero speed setting from dividing by zero.
    const bool run = !a.run_clip.empty() && (a.walk_clip.empty() || a.speed > (a.walk_speed + a.run_speed) * 0.5f);
    choice = run ? a.run_clip : a.walk_clip;
    rate = std::clamp(a.speed / std::max(run ? a.run_speed : a.walk_speed, 0.1f), 0.5f, 2.0f);
  } else {
    choice = a.idle_clip;
  }
  if (choice.empty()) choice = a.idle_clip.empty() ? a.walk_clip : a.idle_clip;
  if (choice.empty()) return;

  if (choice != a.current) {
    PlayOptions options;
    options.loop = true;
    options.speed = rate;
    options.fade = 0.25f;
    options.root_motion = false;
    // Remembered only on success, so a failed start is tried again.
    if (scene.PlayAnimation(choice, options, e)) a.current = choice;
    return;
  }
  for (PlayingClip& p : scene.playing)
    if (p.clip >= 0 && size_t(p.clip) < scene.clips.size() && scene.clips[p.clip].name == choice &&
        scene.ClipAffects(scene.clips[p.clip], e))
      p.speed = rate;
}

}  // namespace

void ApplyGaitLean(Scene& scene, Entity entity, GaitAnimation& g) {
  Registry& registry = scene.registry;
  // The children's transforms are taken once and each lean is computed from them, so it never
  // builds up on itself.
  if (!g.body_parts_taken) {
    g.body_parts_taken = true;
    registry.View<Parent, Transform>().Each([&](Entity child, Parent& p, Transform& t) {
      if (p.parent == entity) g.body_parts.push_back({child, t});
    });
  }
  // A level body is written back to its taken pose once, then left alone until it leans again.
  if (std::abs(g.lean) < 1e-4f) {
    g.lean = 0.0f;
    if (g.level) return;
    g.level = true;
  } else {
    g.level = false;
  }
  const glm::quat q = glm::angleAxis(g.lean, glm::vec3(1.0f, 0.0f, 0.0f));
  const glm::vec3 pivot(0.0f, 1.0f, 0.0f);
  for (const GaitAnimation::BodyPart& part : g.body_parts) {
    if (!registry.Valid(part.entity)) continue;
    Transform* t = registry.TryGet<Transform>(part.entity);
    if (!t) continue;
    t->rotation = q * part.taken.rotation;
    // Turns the part about a point one unit above the node's origin: at full lean a part at (0, 1,
    // -1) rises to about (0, 1.22, -0.97), nose up for a climb.
    t->position = pivot + q * (part.taken.position - pivot);
  }
}

void UpdateGait(Scene& scene, float dt) {
  if (!(dt > 0.0f)) return;
  scene.registry.View<GaitAnimation, WorldTransform>().Each([&](Entity e, GaitAnimation& g, WorldTransform&) {
    if (g.gait_clips.empty() || g.gait_speeds.empty()) return;
    UpdateOneGait(scene, e, g, scene.WorldMatrix(e), dt);
  });
}

void UpdateCharacterAnimation(Scene& scene, float dt) {
  // Written this way round to reject NaN as well as zero, because Travel and the turn rate divide
  // by dt.
  if (!(dt > 0.0f)) return;
  UpdateGait(scene, dt);
  scene.registry.View<CharacterAnimation, WorldTransform>().Each([&](Entity e, CharacterAnimation& a, WorldTransform&) {
    if (const AnimGraph* graph = scene.registry.TryGet<AnimGraph>(e); graph && graph->enabled) return;
    UpdateOneCharacter(scene, e, a, scene.WorldMatrix(e), dt);
  });
}

}  // namespace qs
