// The application's VR glue as frame stages: what the world says of the seat, the character, the
// grapple and the input goes to the steps in src/xr, and their answer moves the camera, the
// player's body, the VR block of the context, the hand entities and the character input.
//
//   qs::VrStage vr{xr, rig, scene, physics, scripts, context, input, camera, player, grapple, body,
//                  bodyYaw, SeatedVehicle(), noPlayer, paused};
//   qs::ReadVrControllers(vr);              // "Input"
//   qs::UpdateVrLocomotion(dt, intent, vr); // "World", before the physics step
//   qs::UpdateVrBody(vr);                   // "World", after the character moved
//
// Main thread only.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <volk.h>

#include "app/core/Entity.h"
#include "physics/PhysicsWorld.h"
#include "render/VrGraphics.h"
#include "xr/HeldItems.h"
#include "xr/VrBody.h"
#include "xr/VrControls.h"
#include "xr/VrHands.h"
#include "xr/VrLocomotion.h"
#include "xr/VrRenderPath.h"

namespace qs {

class Grapple;
class InputMap;
class PlayerController;
class Scene;
class ScriptSystem;
class Xr;
struct Camera;
struct GameContext;
struct PlayerBody;

// What the application keeps of VR between frames.
struct VrRig {
  bool started = false;  // StartVr switched the desktop over to the headset
  VrGraphicsChoice graphics;
  DesktopGraphicsCopy desktop_graphics;
  bool smooth_turn = false;
  float turn_speed = 120.0f;
  std::optional<std::string> fake_vr_env;      // QS_FAKE_VR as Run found it; none when unset
  std::optional<std::string> fake_stereo_env;  // QS_FAKE_STEREO as Run found it
  HeldItems held;              // filled by the VR hands
  VrControlState controls;     // turning, the aim filters and the menu panel
  VrClimbState climb;          // the hands' holds and the glide
  VrBody body;                 // the play space, the eye calibration and the VR yaw
  VrHands hands;               // the hand entities, their state and shared meshes
  VrTiming timing;             // the headset's frame rate between two reports
  VrPlaySpaceTrack play_space;  // the last VR frame's play space, for SpaceWarp
  FakeStereoTiming fake_stereo_timing;
  VkRenderPass panel_pass = VK_NULL_HANDLE;
  std::vector<std::pair<VkImageView, VkFramebuffer>> panel_framebuffers;  // per panel image view
  Entity body_hand_bones[2] = {NullEntity, NullEntity};  // the body's hand bones the items go back to
};

// What the VR frame stages read and write.
struct VrStage {
  Xr& xr;
  VrRig& rig;
  Scene& scene;
  PhysicsWorld& physics;
  ScriptSystem& scripts;  // asks whether the use target is interactable (a trigger then uses it)
  GameContext& context;   // the VR block, the haptic queue, the player switches and the HUD's cursor
  InputMap& input;
  Camera& camera;
  PlayerController& controller;
  Grapple& grapple;
  const PlayerBody& body;
  float& body_yaw;  // degrees; the room-scale body turns it
  Entity seated_vehicle = NullEntity;
  bool no_player = false;  // the level has a fixed camera or disables the player
  bool paused = false;
};

// Climbing is enabled for the level and a session runs.
bool VrClimbingAllowed(const VrStage& stage);

// The VR hands of a new level: state reset, the fake-VR choice and, with a session or fake VR,
// the hand, finger and aim-dot entities; the body's hand bones noted for the held items.
void SetUpLevelVrHands(const VrStage& stage, bool vulkan, const std::string& assetRoot);
// One hand's finger curls from its controller; hides it when not tracked.
void UpdateVrHandFingers(const VrStage& stage, int hand, float trigger, float squeeze, bool button, bool valid);
// Gives the items the VR hands hold back to the body's hand bones.
void ReturnVrHeldItems(const VrStage& stage);
// The model hands from the scripts' choice, the level's model or "vr_hands.glb"; only on a change.
void BuildVrModelHands(const VrStage& stage);
// Which hand aims, from trigger presses of hands that hold items.
void ChooseVrAimHand(const VrStage& stage, float leftTrigger, float rightTrigger);
// Hand h's items at its grip, turned by rotation; the first call of a level takes them from the
// body's hands.
void PlaceVrHeldItems(const VrStage& stage, int hand, const glm::quat& rotation);
// Both aim dots where the aim rays hit.
void PlaceVrAimDots(const VrStage& stage);
// The World stage's stand-in for the room-scale body while QS_FAKE_VR is on without a headset.
void UpdateFakeVrHands(const VrStage& stage);

// The room-scale body: the eye height, the play space under the player or in a seat, the camera at
// the head, the VR block of the context and the hands at the grips; nothing without a head pose.
void UpdateVrBody(const VrStage& stage);
// The body's arms bent toward the tracked hands, in a session or fake VR.
void PoseVrArms(const VrStage& stage);
// A hand's grip relative to the head, horizontally, at the game's height, in world axes.
glm::vec3 VrHandPosition(const VrStage& stage, int hand);

// The controllers as the game's controls: the haptic queue sent, the actions and the walking
// stick into the input map, and turning; nothing more while unfocused.
void ReadVrControllers(const VrStage& stage);
// The menu panel before the head, a controller ray as the UI's mouse and the left stick, A and B
// as its gamepad; the pointer only while the menu or the cursor shows.
void UpdateVrMenuPanel(VrControlState& controls, const Xr& xr, bool pointerWanted);

// Climbing, the throw off a wall, the ledge vault and gliding, written into the frame's character
// input; dt 0 while the frame loop holds the player still.
void UpdateVrLocomotion(float dt, PhysicsWorld::CharacterInput& intent, const VrStage& stage);

}  // namespace qs
