// The grappling hook: fired along the view, it hooks a point or a light body; in swing mode the
// player hangs from the rope, in pull mode the rope reels the player in. The level's world
// settings and the script API's grapple table set its settings.
//
// Not built yet: firing and the hook's flight; scripts can attach, reel and release the rope,
// which the physics world holds. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Registry.h"

namespace qs {

class Scene;
class PhysicsWorld;
class AudioSystem;

struct GrappleSettings {
  bool enabled = false;  // the level has a "qs_grapple" object
  std::string mode = "swing";  // "swing" or "pull"
  float range = 40.0f;  // metres
  float speed = 15.0f;  // m/s: the reel speed of pull mode
  float hook_speed = 150.0f;  // m/s of the flying hook
  float pull_mass = 40.0f;  // kg: lighter dynamic bodies are dragged, heavier ones hooked
  float width = 0.02f;  // the rope's thickness, metres
  glm::vec3 color{0.3f, 0.24f, 0.17f};
  float hop = 4.0f;  // m/s upwards on a jump release
  bool hook = true;  // draw the hook at the rope's end
  std::string fire_sound;
  std::string catch_sound;
  float volume = 0.8f;
  std::string vr_button = "trigger";  // "trigger" or "grip"
};

class Grapple {
 public:
  GrappleSettings settings;

  // What the hook does now.
  enum State : int32_t { kIdle = 0, kFlying = 1, kAttached = 2, kMissed = 3 };
  int32_t state = kIdle;
  int32_t hand = -1;  // the VR hand that fired (0 left, 1 right), -1 for the desktop
  Entity hit_entity = NullEntity;
  glm::vec3 hook_point{0.0f};
  std::vector<glm::vec3> rope_points;  // empty while idle

  // At every level start, after the settings were copied: binds the level's scene, physics world
  // and audio and the asset folder (for the built-in sounds), and makes the grapple idle.
  void Reset(Scene& scene, PhysicsWorld& physics, AudioSystem& audio, const std::string& assetFolder);
  // Hooks the rope at the point (on the entity's body when it has one) without a flight, as long
  // as the point is from the character's rope point; reels at `speed` in "pull" mode. Nothing
  // before Reset.
  void Attach(glm::vec3 point, Entity entity, int32_t fromHand);
  // Lets the rope go; with hop the character gets `hop` m/s upwards. Always ends idle.
  void Release(bool hop);
  // While attached, the rope reels at that speed (m/s, below 0 pays out); nothing otherwise.
  void Reel(float speed);

 private:
  Scene* m_scene = nullptr;
  PhysicsWorld* m_physics = nullptr;
  AudioSystem* m_audio = nullptr;
  std::string m_assetFolder;
};

}  // namespace qs
