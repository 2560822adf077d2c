// The VR hands: two hand entities that follow the controllers, each a procedural glove (a palm and
// fifteen finger segments) or a model's hand, with curling fingers and an aim dot where the hand's
// aim ray meets the world. Made at every level start when a headset session exists or QS_FAKE_VR
// stands in for one; moved every frame by the room-scale body or the desktop fake VR.
// Main thread only.
//
//   SetUpVrHands(hands, held, scene, start);                    // level start, after the player's body
//   BuildVrHandsFromBody(hands, scene, source);                 // every frame; works when the source changes
//   UpdateVrFingers(hands, scene, held, h, input, now, climb);  // every frame, per hand
//   PlaceHeldItems(registry, held, h, rotation, context.vr.vr_hands[h]);
//   UpdateVrAimDots(hands, scene, held, context, frame);        // every frame
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "scene/Registry.h"
#include "scene/Transform.h"
#include "xr/VrHandMeshes.h"

namespace qs {

class Scene;
struct Camera;
struct GameContext;
struct HeldItems;

// A model's hand under a hand entity: its root, finger bones and how they bend.
struct VrHandModel {
  Entity root = NullEntity;
  Entity joints[kFingerCount][3];                 // finger (table order), joint (palm outward)
  glm::quat rest[kFingerCount * 3];                // each bone's local rotation as loaded
  glm::vec3 axes[kFingerCount * 3];                // each bone's bending axis in its own frame
  std::vector<Entity> parts;                      // the model hand's entities that draw

  VrHandModel();
};

// Everything the hands keep: the level's entities and choices (reset at level start), what carries
// over between levels, and the shared assets.
struct VrHands {
  Entity hands[2] = {NullEntity, NullEntity};  // "VR Hand Left", "VR Hand Right"
  Entity joints[2][kFingerCount][3];
  float curls[2][kFingerCount];
  VrHandModel models[2];
  std::string last_source;  // the hands source the model hands were built from
  std::string model_file;   // "vr_hands.glb" in the asset folder when it exists
  bool built = false;
  Entity aim_dots[2] = {NullEntity, NullEntity};  // "VR Aim Dot Left", "VR Aim Dot"
  bool fake_vr = false;
  bool fake_stereo = false;  // only changed while QS_FAKE_STEREO is set
  // Set by the headset locomotion while a hand holds on to or touches a climbable surface.
  bool climbing[2] = {false, false};
  bool touching[2] = {false, false};

  float holding_blend[2] = {0.0f, 0.0f};
  double last_update[2] = {0.0, 0.0};  // seconds on the window library's clock
  bool trigger_pressed[2] = {false, false};

  VrHandAssets assets;

  VrHands();
};

// What the level start knows.
struct VrHandsStart {
  bool session = false;  // an OpenXR session exists
  bool vulkan = false;   // the Vulkan renderer draws
  std::string asset_root;
  const char* fake_vr_env = nullptr;      // QS_FAKE_VR, null when unset
  const char* fake_stereo_env = nullptr;  // QS_FAKE_STEREO, null when unset
};

// QS_FAKE_VR present (any value, even empty) and no session.
bool FakeVrWanted(const char* fakeVrEnv, bool session);
// With QS_FAKE_STEREO set: Vulkan, no session and exactly "1"; unset keeps the flag.
void UpdateFakeStereo(bool& flag, const char* fakeStereoEnv, bool vulkan, bool session);

// Resets the level's hand state and, with a session or fake VR, makes the hand, finger and aim-dot
// entities (building the shared assets the first time).
void SetUpVrHands(VrHands& hands, HeldItems& held, Scene& scene, const VrHandsStart& start);
// An entity with the identity transform drawing {mesh, material}, under parent when it is not null.
Entity MakeVrHandPart(Scene& scene, const std::string& name, std::shared_ptr<Mesh> mesh,
                      std::shared_ptr<Material> material, Entity parent);

// ---- hands from a model (VrHandModel.cpp) ----

// 0 left, 1 right, -1 neither: "left"/"right" anywhere, else the last one-letter run "l" or "r".
int SideOfName(const std::string& name);
// 0..4 in table order, or -1 (metacarpals, ends, tips, nubs and bones numbered all zeros too).
int FingerOfName(const std::string& name);
// False only for names beginning with "DEF" or "def".
bool IsNotDeformBone(const std::string& name);
// The root at depth 0, then breadth first every child with its depth.
std::vector<std::pair<Entity, int>> CollectSubtree(Registry& registry, Entity root);
// Destroys the root and everything below it.
void DestroySubtree(Registry& registry, Entity root);
// The scripts' choice ("gloves": none), else the level's model, else the asset folder's file.
std::string ChooseVrHandsSource(const std::string& choice, const std::string& levelModel,
                                const std::string& modelFile);
// Rebuilds both model hands when the source differs from the last one (or nothing is built yet);
// warns and keeps the gloves when the file can't be read or lacks a side.
void BuildVrHandsFromBody(VrHands& hands, Scene& scene, const std::string& source);

// ---- finger curls, aim hand and aim dots (VrFingers.cpp, VrAimDots.cpp) ----

// A finger's first joint in the hand entity (scale 1); the holding variant turns the thumb inward.
Transform FingerBaseTransform(int hand, int finger, bool holding);
// Some item of that hand has a visible mesh.
bool HandHoldsItem(const Registry& registry, const HeldItems& held, int hand);

struct FingerInput {
  float trigger = 0.0f;
  float squeeze = 0.0f;
  bool button = false;  // primary, secondary or stick click
  bool valid = false;   // the grip is tracked
};
// Eases the hand's curls toward the controller (or flat while climbing), blends the holding pose in
// and turns the glove's joints or the model's bones; hides the hand when not tracked. Nothing
// without a hand entity.
void UpdateVrFingers(VrHands& hands, Scene& scene, const HeldItems& held, int hand, const FingerInput& input,
                     double now, bool climbingAllowed);
// The model hand's bones bent by the fifteen angles (degrees), its parts shown or hidden.
void PoseModelHand(VrHands& hands, Scene& scene, int hand, const float angles[kFingerCount * 3], bool shown);
// The aim hand from the trigger presses of hands that hold items; the holding flags of the context.
void UpdateVrAimHand(VrHands& hands, const Registry& registry, const HeldItems& held, GameContext& context,
                     float leftTrigger, float rightTrigger);

// What the aim dots read of the frame.
struct AimDotFrame {
  glm::vec3 camera{0.0f};
  bool paused = false;
  bool ui_cursor = false;
  bool player_control = true;  // a player and no fixed camera
  bool controls_on = true;
  bool grapple_enabled = false;
  bool climbing_allowed = false;  // climbing enabled for the level and a session runs
  // The hit distance of a ray (origin, unit direction, length), none on a miss.
  std::function<std::optional<float>(glm::vec3, glm::vec3, float)> ray;
};
// Places each hand's dot where its aim ray hits (60 m on a miss), sized by its distance from the
// camera; hidden unless the hand is tracked and aims, with nothing in the way of play.
void UpdateVrAimDots(VrHands& hands, Scene& scene, const HeldItems& held, const GameContext& context,
                     const AimDotFrame& frame);

// ---- desktop fake VR (FakeVr.cpp) ----

// QS_FAKE_VR read as a decimal number of degrees; 0 for text that is not a number.
float FakeVrTilt(const char* fakeVrEnv);
// Puts both hands before the camera (the left grip 0.45 m ahead, 0.25 m below, 0.15 m left) and
// fills the context's VR block as a headset would; the aim rays tilt up by tiltDegrees.
void PlaceFakeVrHands(VrHands& hands, Scene& scene, GameContext& context, const Camera& camera, float tiltDegrees);

}  // namespace qs
