// A small stand-in for a running level for the audio system's per-frame tests: a scene with sound
// sources placed by code, the audio system on the offline device, frames stepped with a listener,
// and a scripted ray world of boxes that records every ray it is asked for.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "AudioTestSupport.h"
#include "audio/AudioComponents.h"
#include "audio/AudioSystem.h"
#include "audio/AudioTestHook.h"
#include "audio/AudioVoice.h"
#include "audio/OcclusionRays.h"
#include "scene/Scene.h"
#include "scene/Transform.h"

namespace qs::audiotest {

inline constexpr uint32_t kRate = 48000;
inline constexpr float kFrame = 1.0f / 60.0f;

// Axis-aligned boxes standing in for bodies. A ray hits a box whose surface it enters within its
// length (a ray that starts inside a box doesn't hit it), the nearest first.
class ScriptedRays final : public OcclusionRays {
 public:
  struct Box {
    Entity entity = NullEntity;
    glm::vec3 min{0.0f}, max{0.0f};
    bool dynamic = false;
  };
  struct Ray {
    glm::vec3 origin{0.0f};
    float length = 0.0f;
    Entity skip = NullEntity;
  };

  std::vector<Box> boxes;
  mutable std::vector<Ray> rays;  // every ray asked for, in order

  void Add(Entity entity, glm::vec3 min, glm::vec3 max, bool dynamic = false) {
    boxes.push_back({entity, min, max, dynamic});
  }

  OcclusionHit Raycast(glm::vec3 origin, glm::vec3 direction, float length, Entity skip) const override {
    rays.push_back({origin, length, skip});
    OcclusionHit best;
    best.distance = std::numeric_limits<float>::max();
    for (const Box& box : boxes) {
      if (skip != NullEntity && box.entity == skip) continue;
      float enter = -std::numeric_limits<float>::max(), leave = std::numeric_limits<float>::max();
      bool missed = false;
      for (int axis = 0; axis < 3; ++axis) {
        if (std::fabs(direction[axis]) < 1e-9f) {
          if (origin[axis] < box.min[axis] || origin[axis] > box.max[axis]) missed = true;
          continue;
        }
        const float a = (box.min[axis] - origin[axis]) / direction[axis];
        const float b = (box.max[axis] - origin[axis]) / direction[axis];
        enter = std::max(enter, std::min(a, b));
        leave = std::min(leave, std::max(a, b));
      }
      if (missed || enter <= 0.0f || enter > leave || enter > length || enter >= best.distance) continue;
      best = {true, box.entity, enter};
    }
    return best.hit ? best : OcclusionHit{};
  }

  bool IsDynamic(Entity entity) const override {
    for (const Box& box : boxes)
      if (box.entity == entity && entity != NullEntity) return box.dynamic;
    return false;
  }
};

// A level of sound sources around a listener, on the offline device.
struct SoundWorld {
  TempDir dir;
  Scene scene;
  AudioSystem audio;
  std::string tone;  // a looping one-second tone
  glm::vec3 listener{0.0f};
  glm::vec3 forward{0.0f, 0.0f, -1.0f};

  explicit SoundWorld(double hz = 1000.0) : tone(dir.File("tone.wav")) {
    // A whole number of cycles, so the loop is seamless.
    EXPECT_TRUE(WriteTone(tone, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 1, hz, 0.5, kRate));
    EXPECT_TRUE(AudioTestHook::InitOffline(audio));
  }

  // An entity at the position with a playing, looping sound source (spatial unless told).
  Entity AddSource(const std::string& name, glm::vec3 at, bool spatial = true, float radius = 10.0f) {
    Transform t;
    t.position = at;
    const Entity e = scene.CreateEntity(name, t);
    SoundSource source;
    source.file = tone;
    source.loop = true;
    source.autoplay = true;
    source.spatial = spatial;
    source.radius = radius;
    scene.registry.Emplace<SoundSource>(e, source);
    return e;
  }
  Entity AddThing(const std::string& name) { return scene.CreateEntity(name, Transform{}); }
  // Makes the voices (a level start).
  void Start() { audio.StartLevel(scene); }
  int32_t VoiceId(Entity e) { return scene.registry.Get<SoundSource>(e).voice; }
  const Voice& VoiceOf(Entity e) { return AudioTestHook::EntityVoices(audio).at(size_t(VoiceId(e))); }
  void Move(Entity e, glm::vec3 to) { scene.registry.Get<Transform>(e).position = to; }
  // One frame: world transforms, then the audio update with the scripted world (or none).
  void Frame(float dt = kFrame, const OcclusionRays* rays = nullptr) {
    scene.UpdateWorldTransforms();
    AudioTestHook::Update(audio, scene, listener, forward, dt, rays);
  }
  std::vector<float> Render(uint32_t frames) { return AudioTestHook::Render(audio, frames); }
};

}  // namespace qs::audiotest
