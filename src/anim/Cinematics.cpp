// Playing a cinematic: its clock, events, cuts and tracks, and the controls and camera it borrows
// from the player while it runs.
#include "anim/Cinematics.h"

#include <algorithm>
#include <cmath>

#include <glm/glm.hpp>

#include "anim/AnimationOptions.h"
#include "app/core/Camera.h"
#include "app/core/GameContext.h"
#include "app/core/Log.h"
#include "scene/Scene.h"

namespace qs {
namespace {

// Play saves the player's camera and control state and takes it over; Update then moves the clock,
// pins the tracks to it, collects due events, picks the cut and, when time is up, gives the state
// back through End. Play can call End too, so the end notice travels through m_queue, which Update
// hands out. ApplyCamera uses the cut that Update chose, so it belongs after it in the frame. Skip
// and Stop just raise flags for the next Update.
constexpr float kDegrees = 57.29578f;
// Play sets the clock this much early, so an event at the start time fires on the first Update.
constexpr float kStartLead = 1e-6f;
constexpr float kCutSlack = 1e-4f;  // a cut this close ahead of the clock is already in force

}  // namespace

const Cinematic* Cinematics::Running() const {
  return playing >= 0 && static_cast<size_t>(playing) < cinematics.size() ? &cinematics[playing] : nullptr;
}

const Cinematic* Cinematics::Find(const std::string& name) const {
  for (const Cinematic& c : cinematics)
    if (c.name == name) return &c;
  return nullptr;
}

const CinematicCut* Cinematics::CurrentCut() const {
  const Cinematic* c = Running();
  if (!c || m_cut < 0 || static_cast<size_t>(m_cut) >= c->cuts.size()) return nullptr;
  return &c->cuts[m_cut];
}

bool Cinematics::Play(const std::string& name, GameContext& context, float start) {
  const Cinematic* found = Find(name);
  if (!found) return false;
  const int32_t index = static_cast<int32_t>(found - cinematics.data());
  // Ending the old one first gives back the player's own settings, so what is saved next isn't the
  // state a cinematic had set.
  if (Running()) End(context, true);
  if (!m_saved.saved) {
    m_saved.saved = true;
    m_saved.camera_scripted = context.camera_requests.camera_scripted;
    m_saved.controls_enabled = context.player_switches.controls_enabled;
    m_saved.fov = context.camera ? context.camera->fov : 70.0f;
  }
  const Cinematic& c = cinematics[index];
  playing = index;
  clock = std::max(start, 0.0f);
  // Events before the start time are passed over for this run: starting at 5, one at 3 is not sent
  // and one at 5 still is.
  m_nextEvent = 0;
  while (m_nextEvent < c.events.size() && c.events[m_nextEvent].time < clock) ++m_nextEvent;
  m_cut = -1;
  m_skip = false;
  m_trackStarted.assign(c.tracks.size(), false);
  m_trackFailed.assign(c.tracks.size(), false);
  context.camera_requests.camera_scripted = c.cuts.empty() ? m_saved.camera_scripted : true;
  context.player_switches.controls_enabled = false;
  clock -= kStartLead;
  Log("info ", "Cinematic \"%s\" (%.1f s)", c.name.c_str(), c.duration);
  return true;
}

void Cinematics::End(GameContext& context, bool skipped) {
  const Cinematic* c = Running();
  if (!c) return;
  const std::string name = c->name;
  playing = -1;
  m_skip = false;
  if (m_saved.saved) {
    context.camera_requests.camera_scripted = m_saved.camera_scripted;
    context.player_switches.controls_enabled = m_saved.controls_enabled;
    // The position is not put back, only the field of view and the roll that ApplyCamera may have
    // set.
    if (context.camera) {
      context.camera->fov = m_saved.fov;
      context.camera->roll = 0.0f;
      context.camera->cut = true;
    }
    m_saved = {};
  }
  m_queue.push_back({name, std::string(), skipped, true});
  Log("info ", "Cinematic \"%s\" %s", name.c_str(), skipped ? "skipped" : "ended");
}

void Cinematics::Skip() {
  const Cinematic* c = Running();
  if (c && c->skippable) m_skip = true;
}

void Cinematics::Stop() {
  // A request with nothing to stop would otherwise end the next cinematic unasked.
  if (Running()) m_stop = true;
}

std::vector<CinematicSignal> Cinematics::Update(float dt, Scene& scene, GameContext& context) {
  // Takes notices queued between calls first, so the end of a replaced cinematic comes out before
  // the new one's events.
  std::vector<CinematicSignal> out = std::exchange(m_queue, {});
  const Cinematic* running = Running();
  if (!running) return out;
  auto flush = [&] {
    for (CinematicSignal& s : m_queue) out.push_back(std::move(s));
    m_queue.clear();
  };
  // A stop ends here with the remaining events unsent. A skip instead runs a normal last step at
  // the full duration, so events up to there still come out, marked skipped.
  if (m_stop) {
    m_stop = false;
    End(context, true);
    flush();
    return out;
  }
  const Cinematic& c = *running;
  clock = m_skip ? c.duration : clock + dt;
  // The clock may run past the duration but t may not: in a 10 s cinematic an event at 10 fires
  // and one at 10.5 never does.
  const float t = std::min(c.duration, clock);
  UpdateTracks(scene, t);
  while (m_nextEvent < c.events.size() && t >= c.events[m_nextEvent].time) {
    out.push_back({c.name, c.events[m_nextEvent].name, m_skip, false});
    ++m_nextEvent;
  }
  int32_t cut = -1;
  for (size_t i = 0; i < c.cuts.size(); ++i)
    if (c.cuts[i].time <= t + kCutSlack) cut = static_cast<int32_t>(i);
  if (cut != m_cut) {
    m_cut = cut;
    if (context.camera) context.camera->cut = true;
  }
  if (clock >= c.duration) {
    End(context, m_skip);
    flush();
  }
  return out;
}

void Cinematics::UpdateTracks(Scene& scene, float t) {
  const Cinematic* running = Running();
  if (!running) return;
  const Cinematic& c = *running;
  m_trackStarted.resize(c.tracks.size(), false);
  m_trackFailed.resize(c.tracks.size(), false);
  for (size_t i = 0; i < c.tracks.size(); ++i) {
    const CinematicTrack& track = c.tracks[i];
    if (track.start > t || m_trackFailed[i]) continue;
    const Entity entity = scene.FindByName(track.object);
    if (t > track.end && !track.hold && m_trackStarted[i]) {
      scene.StopAnimation(track.clip, 0.0f, entity);
      continue;
    }
    if (!m_trackStarted[i]) {
      m_trackStarted[i] = true;  // tried once, whatever the outcome
      // A missing object would make the null entity stand for every object: that is a miss too.
      const PlayOptions options{.loop = false, .speed = 0.0f, .fade = 0.0f, .root_motion = false};
      if (entity == NullEntity || !scene.PlayAnimation(track.clip, options, entity)) {
        m_trackFailed[i] = true;
        Log("warn ", "Cinematic \"%s\": no animation \"%s\" on %s", c.name.c_str(), track.clip.c_str(),
            track.object.c_str());
        continue;
      }
    }
    // A held track from 2 to 6 at speed 0.5 with clip_start 1 shows clip second 2 at t = 4, and
    // stays at 3 from t = 6 on.
    const float local = (std::min(track.end, t) - track.start) * track.speed + track.clip_start;
    for (PlayingClip& p : scene.playing) {
      if (p.clip < 0 || static_cast<size_t>(p.clip) >= scene.clips.size()) continue;
      const AnimationClip& clip = scene.clips[p.clip];
      if (clip.name != track.clip || !scene.ClipAffects(clip, entity)) continue;
      p.time = std::clamp(local, 0.0f, clip.duration);
      // Speed 0 leaves the cinematic clock alone in charge of the clip's time, so a skip carries
      // the pose with it.
      p.speed = 0.0f;
      p.loop = false;
      p.weight = 1.0f;
      p.target_weight = 1.0f;
    }
  }
}

void Cinematics::ApplyCamera(Scene& scene, Camera& camera) {
  const CinematicCut* cut = CurrentCut();
  if (!cut) return;
  const Entity object = scene.FindByName(cut->camera);
  if (object == NullEntity) return;
  const glm::mat4 m = scene.WorldMatrix(object);
  camera.position = glm::vec3(m[3]);
  const glm::vec3 f = glm::normalize(-glm::vec3(m[2]));
  const glm::vec3 u = glm::normalize(glm::vec3(m[1]));
  camera.pitch = std::asin(std::clamp(f.y, -1.0f, 1.0f)) * kDegrees;
  // Looking almost straight up or down leaves no usable heading in f, so the yaw already on the
  // camera stays.
  if (std::fabs(f.y) < 0.9999f) camera.yaw = std::atan2(f.z, f.x) * kDegrees;
  const float yaw = camera.yaw / kDegrees;
  const glm::vec3 r0(-std::sin(yaw), 0.0f, std::cos(yaw));
  const glm::vec3 u0 = glm::cross(r0, f);
  // r0 and u0 are right and up for this heading without roll; the angle of the real up between
  // them is the roll. Facing +X they are +Z and +Y, so an up of (0, 0.87, 0.5) gives about 30
  // degrees.
  camera.roll = std::atan2(glm::dot(u, r0), glm::dot(u, u0)) * kDegrees;
  if (cut->fov > 0.0f) {
    camera.fov = cut->fov;
    camera.fov_offset = 0.0f;
  }
}

}  // namespace qs
