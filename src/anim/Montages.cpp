// Montages: one-shot clips laid over everything else that animates a character, with their own
// blend-in and blend-out, an optional node mask, events while they run and an end record when they
// finish or are cut off.
#include <algorithm>
#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "anim/AnimationInternal.h"
#include "anim/AnimationOptions.h"
#include "scene/Scene.h"

namespace qs {

namespace {

// Keeps blend_out_length above zero, because UpdateMontages divides by it.
constexpr float kMinBlendOut = 0.001f;

// Turns a running montage into a fading one. The fade starts from the weight it has now, not from
// 1, so cutting it during its blend-in causes no jump; the interrupted flag later goes into the
// end record.
void BeginStop(Montage& montage, float blendOut) {
  montage.stopping = true;
  montage.interrupted = true;
  montage.weight_at_stop = montage.weight;
  const float length = std::max(kMinBlendOut, blendOut);  // NaN gives the minimum
  montage.blend_out_left = length;
  montage.blend_out_length = length;
}

bool NameIn(const Registry& registry, Entity node, const std::vector<std::string>& names) {
  const NameComponent* name = registry.TryGet<NameComponent>(node);
  return name && std::find(names.begin(), names.end(), name->name) != names.end();
}

// One bit per channel: on where the channel's target, or with `children` a node between it and the
// montage's entity, carries one of the names. The walk stops at the montage's entity.
std::vector<bool> MaskFor(const Registry& registry, const AnimationClip& clip, Entity entity,
                          const MontageOptions& options) {
  // With no names given every channel is on; otherwise all start off and the walk below switches
  // them on.
  std::vector<bool> mask(clip.channels.size(), options.mask.empty());
  if (options.mask.empty()) return mask;
  for (size_t c = 0; c < clip.channels.size(); ++c) {
    Entity node = clip.channels[c].target;
    // The step limit ends the walk even if the parent links form a loop.
    for (int i = 0; i < anim::kMaxChainEntities && node != NullEntity && registry.Valid(node); ++i) {
      if (NameIn(registry, node, options.mask)) {
        mask[c] = true;
        break;
      }
      // Stands after the name test, so the target itself is tested without children and the
      // montage's entity is still tested with them.
      if (!options.children || node == entity || !registry.AllOf<Parent>(node)) break;
      node = registry.Get<Parent>(node).parent;
    }
  }
  return mask;
}

// The lower of the blend-in and blend-out ramps. With a duration of 2, blends of 0.2 and 0.4 and
// the time at 1.8, in is 1 and out is 0.5, giving 0.5. A blend of zero length counts as complete,
// and the last line turns a negative or NaN result into 0.
float BlendWeight(const Montage& montage, float duration) {
  const float in = montage.blend_in > 0.0f ? std::min(montage.time / montage.blend_in, 1.0f) : 1.0f;
  const float out = montage.blend_out > 0.0f ? std::min((duration - montage.time) / montage.blend_out, 1.0f) : 1.0f;
  const float w = std::min(in, out);
  return w > 0.0f ? (w < 1.0f ? w : 1.0f) : 0.0f;
}

// Mixes the montage's masked channels, sampled at its time, over the nodes' current Transforms.
void ApplyPose(Registry& registry, const Montage& montage, const AnimationClip& clip) {
  const float w = montage.weight;
  for (size_t c = 0; c < clip.channels.size() && c < montage.mask.size(); ++c) {
    const AnimationChannel& channel = clip.channels[c];
    // Paths 0, 1 and 2 are position, rotation and scale; other channels, and those whose target
    // has gone, are passed over.
    if (!montage.mask[c] || channel.path < 0 || channel.path > 2 || !registry.Valid(channel.target)) continue;
    Transform* local = registry.TryGet<Transform>(channel.target);
    if (!local) continue;
    const glm::vec4 s = channel.Sample(montage.time);
    if (channel.path == 0) {
      // Mixes with whatever the Transform holds now, so this has to run after the animation it
      // covers, and montages later in the list lie over earlier ones.
      local->position = w * glm::vec3(s) + (1.0f - w) * local->position;
    } else if (channel.path == 2) {
      local->scale = w * glm::vec3(s) + (1.0f - w) * local->scale;
    } else {
      // The sample holds x, y, z, w, while the constructor takes w first.
      glm::quat q = glm::slerp(local->rotation, glm::quat(s.w, s.x, s.y, s.z), w);
      const float length = glm::length(q);
      local->rotation = length > 0.0f ? q / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
  }
}

}  // namespace

// Climbs from b towards the root. The step limit makes a loop of parents end in false.
bool Scene::IsAncestorOrSelf(Entity a, Entity b) const {
  Entity at = b;
  for (int i = 0; i < anim::kMaxChainEntities; ++i) {
    if (at == a) return true;
    if (at == NullEntity || !registry.Valid(at) || !registry.AllOf<Parent>(at)) return false;
    at = registry.Get<Parent>(at).parent;
  }
  return false;
}

int32_t Scene::PlayMontage(Entity entity, const std::string& clipName, const MontageOptions& options) {
  int32_t chosen = -1;
  // Searched from the back, so of several fitting clips with the same name the last one is played.
  for (size_t c = clips.size(); c-- > 0;) {
    if (clips[c].name == clipName && ClipAffects(clips[c], entity)) {
      chosen = static_cast<int32_t>(c);
      break;
    }
  }
  // Returns before any other montage is stopped: a name that fits nothing leaves the running ones
  // alone.
  if (chosen < 0) return 0;
  const AnimationClip& clip = clips[size_t(chosen)];
  // Montages on this entity, above it or below it give way, fading over the new one's blend-in so
  // that the two cross.
  for (Montage& other : montages)
    if (!other.stopping && (IsAncestorOrSelf(other.entity, entity) || IsAncestorOrSelf(entity, other.entity)))
      BeginStop(other, options.blend_in);

  Montage montage;
  montage.id = ++next_montage;
  montage.entity = entity;
  montage.clip = chosen;
  // A start past the end is drawn back to the duration; a negative or NaN start becomes 0.
  montage.time = options.start > 0.0f ? std::min(options.start, clip.duration) : 0.0f;
  montage.speed = options.speed;
  montage.blend_in = options.blend_in;
  montage.blend_out = options.blend_out;
  // Stays at zero until UpdateMontages works out the first weight.
  montage.weight = 0.0f;
  montage.mask = MaskFor(registry, clip, entity, options);
  montages.push_back(std::move(montage));
  return montages.back().id;
}

void Scene::StopMontage(Entity entity, float blendOut) {
  for (Montage& montage : montages)
    if (!montage.stopping && (IsAncestorOrSelf(montage.entity, entity) || IsAncestorOrSelf(entity, montage.entity)))
      BeginStop(montage, blendOut);
}

// Fading montages are not reported. The pointer leads into the montages vector, so do not keep it
// across a call that adds or removes one.
const Montage* Scene::FindMontage(Entity entity) const {
  for (const Montage& montage : montages)
    if (!montage.stopping && (IsAncestorOrSelf(montage.entity, entity) || IsAncestorOrSelf(entity, montage.entity)))
      return &montage;
  return nullptr;
}

void Scene::UpdateMontages(float dt) {
  // m moves on only when the montage is kept; after an erase the next one has slid into its place.
  for (size_t m = 0; m < montages.size();) {
    Montage& montage = montages[m];
    // A montage whose entity or clip is gone is dropped without an end record.
    if (!registry.Valid(montage.entity) || montage.clip < 0 || size_t(montage.clip) >= clips.size()) {
      montages.erase(montages.begin() + std::ptrdiff_t(m));
      continue;
    }
    const AnimationClip& clip = clips[size_t(montage.clip)];
    const float previous = montage.time;
    const float advanced = montage.time + montage.speed * dt;
    // A step that gives infinity or NaN keeps the old time; otherwise the time stops at the clip's
    // end.
    montage.time = std::isfinite(advanced) ? std::min(clip.duration, advanced) : previous;

    bool running;
    if (!montage.stopping) {
      // Events are queued for the stretch just played, and only for forward play that is not
      // fading out.
      if (montage.speed > 0.0f && !clip.events.empty() && previous <= montage.time)
        QueueClipEvents(montage.clip, previous, montage.time, montage.entity);
      montage.weight = BlendWeight(montage, clip.duration);
      running = montage.time < clip.duration;
    } else {
      montage.blend_out_left -= dt;
      // Falls in a straight line to zero: stopped at weight 0.8 with a fade of 0.2 s, it weighs
      // 0.2 when 0.05 s are left. The clip's time runs on meanwhile.
      montage.weight = std::max(montage.blend_out_left, 0.0f) * montage.weight_at_stop / montage.blend_out_length;
      running = montage.blend_out_left > 0.0f;
    }

    if (running) {
      ApplyPose(registry, montage, clip);
      ++m;
      continue;
    }
    // The record is copied out first, as montage refers to the element erased next.
    montage_ends.push_back(MontageEnd{montage.entity, clip.name, montage.interrupted});
    montages.erase(montages.begin() + std::ptrdiff_t(m));
  }
}

}  // namespace qs
