// The grappling hook: fired along the aim, the hook flies out at a fixed speed and, where the aim
// ray hit, either drags a light body back toward the player or hooks on, and the physics world
// holds the character on a rope that wraps around geometry. In "swing" mode the rope keeps its
// length; in "pull" mode it reels in and flings the player over the anchor on arrival. The level's
// world settings and the script API's grapple table set its settings. Main thread only.
//
//   grapple.Reset(scene, physics, audio, assets);   // each level start
//   grapple.Fire(origin, direction, -1);            // desktop: hand -1
//   grapple.Update(dt, ropeOrigin);                 // each frame: flight, catch, arrival, drawing
//   grapple.Release(true);                          // a jump lets go with a hop
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "anim/RopeVisual.h"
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
  float pull_mass = 40.0f;  // kg: dynamic bodies up to this mass are dragged, heavier ones hooked
  float width = 0.02f;  // the rope's thickness, metres
  glm::vec3 color{0.3f, 0.24f, 0.17f};
  float hop = 4.0f;  // m/s upwards on a jump release
  bool hook = true;  // draw the hook at the rope's end
  std::string fire_sound;  // file paths; empty: the built-in sounds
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
  Entity hit_entity = NullEntity;  // the body hooked or hit
  glm::vec3 hook_point{0.0f};      // where the hook is going or is anchored
  glm::vec3 fire_origin{0.0f};
  float progress = 0.0f;      // metres the hook has travelled since firing, out and back
  float hit_distance = 0.0f;  // metres from the fire origin to the hook point
  glm::vec3 carry_velocity{0.0f};  // kept horizontal speed after a pull-mode arrival
  float carry_time = 0.0f;
  // While attached the rope polyline (anchor first); while the hook is out its tip; empty when idle.
  std::vector<glm::vec3> rope_points;
  RopeVisual rope_visual;  // the local rope's entities

  // At every level start, after the settings were copied: binds the level's scene, physics world,
  // audio and the asset folder (for the built-in sounds), makes the grapple idle and the rope
  // visual "Grapple Rope".
  void Reset(Scene& scene, PhysicsWorld& physics, AudioSystem& audio, const std::string& assetFolder);
  // Fires the hook from origin along direction: true when the aim ray hit something within range
  // (the hook then flies to 0.03 m off the surface); false on a miss (the hook flies out to the
  // range and back), before Reset or for a zero direction. Any earlier rope is let go.
  bool Fire(glm::vec3 origin, glm::vec3 direction, int32_t fromHand);
  // Hooks the rope at the point (on the entity's body when it has one) without a flight, as long
  // as the point is from the character's rope point; reels at `speed` in "pull" mode. Nothing
  // before Reset.
  void Attach(glm::vec3 point, Entity entity, int32_t fromHand);
  // Lets the rope go; with hop the character gets `hop` m/s upwards. Always ends idle.
  void Release(bool hop);
  // While attached, the rope reels at that speed (m/s, below 0 pays out); nothing otherwise.
  void Reel(float speed);
  // Advances the hook's flight, the catch (drag or hook), the pull-mode arrival and the carried
  // speed, and draws the rope from the hook to `ropeOrigin`. Nothing before Reset.
  void Update(float dt, glm::vec3 ropeOrigin);
  // Plays the custom sound when set, else the asset folder's "sounds/<builtIn>" when that file
  // exists; on the effects bus at the grapple's volume. Silent otherwise.
  void PlaySound(const std::string& custom, const std::string& builtIn, glm::vec3 position);
  // Draws the rope points followed by the rope origin; hides the rope when there are none.
  void DrawRope(glm::vec3 ropeOrigin);
  // The look of this grapple's ropes (remote players' ropes borrow it).
  RopeStyle Style() const { return {settings.color, settings.width, settings.hook}; }

 private:
  // Back to idle: no hit entity, no rope points, the rope hidden.
  void Clear();
  void ArriveOverAnchor();

  Scene* m_scene = nullptr;
  PhysicsWorld* m_physics = nullptr;
  AudioSystem* m_audio = nullptr;
  std::string m_assetFolder;
};

}  // namespace qs
