// The player's visible body: the level's player model, else "player.glb" from the game folder,
// else a plain capsule. Built at each level start under the player entity; every frame it is
// shown or hidden, turned the way the player moves, seated on a vehicle, kept out of the camera's
// way in first person and given its clip (idle, walk, run, jump, crouch, crouch walk, fly).
// Main thread only.
//
//   CreatePlayerBody(body, scene, {.player = p, .game_folder = folder, .camera_yaw = yaw}, bodyYaw);
//   AnimatePlayerBody(body, scene, frame, bodyYaw, dt);  // after the physics step
//   PoseSeatedBody(body, scene, physics, vehicle, p);    // after world transforms are refreshed
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "anim/HumanoidRig.h"
#include "scene/Registry.h"

namespace qs {

class PhysicsWorld;
class PlayerController;
class Scene;
struct Camera;
struct Material;
struct Mesh;

struct PlayerBody {
  Entity body = NullEntity;  // "PlayerAvatar", or the player entity itself for the capsule
  bool rigged = false;       // a skinned mesh belongs to the body
  bool shown = false;        // shown this frame
  bool shown_outside_vr = false;
  float walk_speed = 1.4f;  // ground speed at which "player_walk" plays at rate 1
  float run_speed = 2.6f;   // the same for "player_run"
  std::string current_clip;
  float air_time = 0.0f;  // seconds off the ground
  bool has_jump = false, has_crouch_walk = false, has_fly = false;
  std::array<Entity, 3> left_arm{NullEntity, NullEntity, NullEntity};   // upper arm, forearm, hand
  std::array<Entity, 3> right_arm{NullEntity, NullEntity, NullEntity};
  Entity head = NullEntity;  // "neck", else "Neck", else "Head"
  bool head_shrunk = false;  // scaled away for a first-person seat
  glm::vec3 saved_head_scale{1.0f, 1.0f, 1.0f};
  AvatarRig avatar_rig;
  std::vector<std::shared_ptr<Material>> materials;  // the body's own copies
  // Made with the first capsule body and kept for the rest of the run.
  std::shared_ptr<Mesh> capsule_mesh;
  std::shared_ptr<Material> capsule_material;
};

// What the level start gives the body.
struct PlayerBodyStart {
  Entity player = NullEntity;  // the "Player" entity
  bool has_player = true;      // false: the level has no player
  bool benchmark = false;
  std::filesystem::path game_folder;  // where "player.glb" is looked for
  float camera_yaw = -90.0f;          // degrees
};

// What one frame's body animation reads of the world around it.
struct PlayerBodyFrame {
  const Camera* camera = nullptr;
  const PlayerController* controller = nullptr;
  const PhysicsWorld* physics = nullptr;
  Entity player = NullEntity;
  Entity seated_vehicle = NullEntity;  // SeatedVehicle's answer
  bool fixed_camera = false;    // a level camera, or no player
  bool body_option = true;      // the script's show_player_body
  bool vr_body_active = false;  // VrBodyActive
  bool aiming = false;          // the script's player_aim
  std::vector<std::shared_ptr<Material>> held_item_materials;  // items in the VR body's hands
};

// Replaces all body state and builds the body for the level: the last PlayerModel moved to the
// new avatar's origin, else "player.glb" under it (its extras' qs_walk_speed and qs_run_speed, at
// least 0.3, become the clip speeds), else the shared 0.3 x 1.8 m capsule with its "Player"
// material on the player entity. A player.glb that loads nothing falls back silently; nothing is
// built without a player or during a benchmark. bodyYaw becomes the camera's yaw.
void CreatePlayerBody(PlayerBody& body, Scene& scene, const PlayerBodyStart& start, float& bodyYaw);

// Makes "PlayerAvatar" with an identity Transform as a child of the player entity.
Entity CreatePlayerAvatar(Scene& scene, Entity player);

// Finds the avatar's arms, head and rig, whether it is skinned, gives it its own material copies
// and logs "Player body: %zu parts, rigged %d, arms %d %d, head %d" (0 for missing bones).
void SetUpPlayerBody(PlayerBody& body, Scene& scene, Entity avatar);

// One frame of the body: shown or hidden, facing (12/s toward the motion in third person, else
// the camera), and for a rigged body its place (0.22 m back in first person, on the seat when
// seated), the head hidden in a first-person seat, the camera cutout and the clip. Without a body
// only bodyYaw follows the camera.
void AnimatePlayerBody(PlayerBody& body, Scene& scene, const PlayerBodyFrame& frame, float& bodyYaw, float dt);

// While seated with the body shown: the rider pose on the vehicle, pulling the body's root (in
// the player entity's frame) when the arms fall short. Nothing otherwise.
void PoseSeatedBody(PlayerBody& body, Scene& scene, const PhysicsWorld& physics, Entity vehicle, Entity player);

// True while an OpenXR session runs or the desktop VR test mode is on.
bool VrBodyActive(bool xrRunning, bool fakeVr);

}  // namespace qs
