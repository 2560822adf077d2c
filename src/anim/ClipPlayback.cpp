// Starting, stopping and querying clips, the clip target sets behind cross-fades, clip events,
// and the level start's autoplay. The per-frame blending is in ClipUpdate.cpp.
#include <unordered_set>

#include "anim/AnimationInternal.h"
#include "anim/AnimationOptions.h"
#include "scene/Scene.h"

namespace qs {

// The entities a clip's channels drive, cached on the clip so PlayAnimation can tell which other
// playing clips compete with it.
struct ClipTargets {
  size_t channel_count = 0;  // the clip's channel count when the set was made
  std::unordered_set<uint32_t> targets;
};

namespace {

// Built on first use and kept in clip.target_set. The channel count is the only thing compared to
// detect a stale set, so code that retargets a channel in place must drop the set itself.
const ClipTargets& TargetsOf(const AnimationClip& clip) {
  if (!clip.target_set || clip.target_set->channel_count != clip.channels.size()) {
    auto made = std::make_shared<ClipTargets>();
    made->channel_count = clip.channels.size();
    for (const AnimationChannel& channel : clip.channels) made->targets.insert(static_cast<uint32_t>(channel.target));
    clip.target_set = std::move(made);
  }
  return *clip.target_set;
}

// Weight change per second for a fade lasting that many seconds: 0.25 gives 4. Zero, negative and
// NaN give 0, which the per-frame Fade takes as a jump to the target weight.
float RateOf(float fade) { return fade > 0.0f ? 1.0f / fade : 0.0f; }

}  // namespace

// Only this clip's set is built and the other's channels are looked up in it, so PlayAnimation
// needs one set for all its comparisons. The path is ignored: a clip that moves a node and one
// that only rotates it still share a target.
bool AnimationClip::SharesTargets(const AnimationClip& other) const {
  const ClipTargets& mine = TargetsOf(*this);
  for (const AnimationChannel& channel : other.channels)
    if (mine.targets.count(static_cast<uint32_t>(channel.target))) return true;
  return false;
}

// True when the entity is the clip's first live target or one of its ancestors; the other channels
// are not tested. The step limit ends the walk even if the parent links form a loop.
bool Scene::ClipAffects(const AnimationClip& clip, Entity entity) const {
  if (entity == NullEntity) return true;
  Entity node = anim::FirstLiveTarget(registry, clip);
  for (int i = 0; i < anim::kMaxChainEntities && node != NullEntity; ++i) {
    if (node == entity) return true;
    node = anim::LiveParent(registry, node);
  }
  return false;
}

bool Scene::PlayAnimation(const std::string& clipName, const PlayOptions& options, Entity root) {
  int32_t chosen = -1;
  // Walks backwards so that the last of several matching clips with the same name wins. The test
  // comes before the decrement, so index 0 is visited and an empty list ends at once.
  for (size_t c = clips.size(); c-- > 0;) {
    if (clips[c].name == clipName && ClipAffects(clips[c], root)) {
      chosen = static_cast<int32_t>(c);
      break;
    }
  }
  if (chosen < 0) return false;
  const float rate = RateOf(options.fade);
  const AnimationClip& clip = clips[static_cast<size_t>(chosen)];

  // Rivals fall at the rate the new clip rises, which keeps the sum level: 0.1 s into a 0.25 s
  // fade they stand at 0.6 and 0.4. Their records stay in the list until UpdateClips finds both
  // weights at 0.
  for (PlayingClip& other : playing) {
    if (other.clip == chosen || other.clip < 0 || static_cast<size_t>(other.clip) >= clips.size()) continue;
    if (!clip.SharesTargets(clips[static_cast<size_t>(other.clip)])) continue;
    other.target_weight = 0.0f;
    other.fade_rate = rate;
    if (rate == 0.0f) other.weight = 0.0f;
  }

  // An existing record is reused, so a clip has one record here. Its weight is left alone: a clip
  // caught while fading out rises again from where it was.
  for (PlayingClip& record : playing) {
    if (record.clip != chosen) continue;
    record.loop = options.loop;
    record.speed = options.speed;
    record.root_motion = options.root_motion;
    record.fade_rate = rate;
    record.target_weight = 1.0f;
    // A looping clip keeps its phase when played again; a one-shot restarts.
    if (!options.loop) record.time = 0.0f;
    return true;
  }

  PlayingClip record;
  record.clip = chosen;
  record.time = 0.0f;
  record.speed = options.speed;
  record.loop = options.loop;
  record.weight = rate > 0.0f ? 0.0f : 1.0f;
  record.target_weight = 1.0f;
  record.fade_rate = rate;
  record.root_motion = options.root_motion;
  playing.push_back(record);
  return true;
}

// Only sets the fade-out going; UpdateClips erases the record once its weight reaches 0. Every
// matching clip is stopped, unlike PlayAnimation, which picks one.
void Scene::StopAnimation(const std::string& clipName, float fade, Entity root) {
  const float rate = RateOf(fade);
  for (PlayingClip& record : playing) {
    if (record.clip < 0 || static_cast<size_t>(record.clip) >= clips.size()) continue;
    const AnimationClip& clip = clips[static_cast<size_t>(record.clip)];
    if (clip.name != clipName || !ClipAffects(clip, root)) continue;
    record.target_weight = 0.0f;
    record.fade_rate = rate;
    if (fade <= 0.0f) record.weight = 0.0f;
  }
}

bool Scene::IsPlaying(const std::string& clipName, Entity root) const {
  for (const PlayingClip& record : playing) {
    if (record.clip < 0 || static_cast<size_t>(record.clip) >= clips.size()) continue;
    const AnimationClip& clip = clips[static_cast<size_t>(record.clip)];
    if (clip.name != clipName || !ClipAffects(clip, root)) continue;
    // A clip that is fading out counts as stopped. A finished one-shot does too, since its time is
    // clamped to the duration, though its record stays and holds the last pose.
    if (record.target_weight > 0.0f && (record.loop || record.time < clip.duration)) return true;
  }
  return false;
}

void Scene::QueueClipEvents(int32_t clip, float from, float to, Entity entity) {
  if (clip < 0 || static_cast<size_t>(clip) >= clips.size()) return;
  const AnimationClip& source = clips[static_cast<size_t>(clip)];
  // The lower bound is excluded and the upper included, so an event on a step boundary fires once:
  // at 0.2 it belongs to the step 0.1 to 0.2, not to 0.2 to 0.3.
  for (const AnimationEvent& event : source.events)
    if (from < event.time && event.time <= to) anim_events.push_back(AnimEvent{entity, event.name, source.name});
}

// Only forward playback fires events. When from is above to, the time has wrapped: in a 2 s loop,
// 1.9 to 0.1 is queued as 1.9 to 2 and then as the start up to 0.1.
void Scene::FireClipEvents(int32_t clip, float from, float to, bool loop, float speed, Entity entity) {
  if (clip < 0 || static_cast<size_t>(clip) >= clips.size() || !(speed > 0.0f)) return;
  const AnimationClip& source = clips[static_cast<size_t>(clip)];
  if (source.events.empty()) return;
  if (from <= to) {
    QueueClipEvents(clip, from, to, entity);
    return;
  }
  if (!loop) return;
  // Wrapped: the rest of the cycle, then the start of the next, so an event at 0 fires after a wrap.
  QueueClipEvents(clip, from, source.duration, entity);
  QueueClipEvents(clip, -1.0f, to, entity);
}

void Scene::PlayAutoplayClips() {
  PlayOptions options;
  options.loop = true;
  // PlayAnimation never adds clips, so the list can be walked by index while records are made.
  for (size_t c = 0; c < clips.size(); ++c) {
    // Passing the clip's own target as root lets clips with the same name on different characters
    // each start, where the name alone would find the last one every time.
    const Entity target = anim::FirstLiveTarget(registry, clips[c]);
    const std::string clipName = clips[c].name;
    PlayAnimation(clipName, options, target);
  }
}

}  // namespace qs
