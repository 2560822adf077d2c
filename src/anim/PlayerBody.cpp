// The player body: which model it is, what it knows of its bones and materials, and what it does
// each frame (visibility, facing, seat, head, camera cutout, clip).
#include "anim/PlayerBody.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json.hpp>

#include "anim/AnimComponents.h"
#include "anim/AnimationOptions.h"
#include "anim/PlayerClip.h"
#include "anim/PlayerController.h"
#include "anim/VehicleRider.h"
#include "app/core/Camera.h"
#include "app/core/Log.h"
#include "app/core/OutsideJson.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"

namespace qs {

namespace {

constexpr float kFirstPersonBack = 0.22f;   // metres the body sits behind the eye in first person
constexpr float kFirstPersonCutout = 0.36f;  // metres around the eye where the body is not drawn
constexpr float kVrCutout = 1000000.0f;      // the VR body is never drawn to the eyes
constexpr float kSeatEyeReach = 0.5f;        // a seated camera this near the vehicle's eye is first person
constexpr float kTurnRate = 12.0f;           // share of the remaining turn per second
// The shorter fade is for going into or out of the jump clip.
constexpr float kJumpFade = 0.12f, kClipFade = 0.2f;
// Tiny but not zero, which would make the bone's matrix impossible to invert.
const glm::vec3 kHiddenHead(0.001f, 0.001f, 0.001f);

bool HasClip(const Scene& scene, const char* name) {
  return std::any_of(scene.clips.begin(), scene.clips.end(), [&](const AnimationClip& c) { return c.name == name; });
}

// PlayBodyClip goes by these flags, so they are read again whenever a load may have added clips.
void TakeClipFlags(PlayerBody& body, const Scene& scene) {
  body.has_jump = HasClip(scene, "player_jump");
  body.has_crouch_walk = HasClip(scene, "player_crouch_walk");
  body.has_fly = HasClip(scene, "player_fly");
}

// The last PlayerModel in its storage that lives; null when none.
Entity LevelPlayerModel(const Scene& scene) {
  const Storage<PlayerModel>* models = scene.registry.FindStorage<PlayerModel>();
  // The storage may not exist when the level has no such component.
  if (!models) return NullEntity;
  const std::vector<Entity>& entities = models->Entities();
  for (size_t i = entities.size(); i-- > 0;)
    if (scene.registry.Valid(entities[i])) return entities[i];
  return NullEntity;
}

// player.glb's clip speeds from its extras; anything but a JSON object keeps them.
void ReadBodySpeeds(PlayerBody& body, const std::string& extrasText) {
  const nlohmann::json extras = ParseOutsideJson(extrasText, "player.glb extras");
  if (!extras.is_object()) return;
  auto speed = [&](const char* key, float current) {
    const auto found = extras.find(key);
    // A missing key or a value that is not a number keeps the current speed; the floor of 0.3
    // applies either way.
    const float value = found != extras.end() && found->is_number() ? found->get<float>() : current;
    return std::max(0.3f, value);
  };
  body.walk_speed = speed("qs_walk_speed", body.walk_speed);
  body.run_speed = speed("qs_run_speed", body.run_speed);
}

bool LoadBodyFile(PlayerBody& body, Scene& scene, const PlayerBodyStart& start) {
  const std::filesystem::path file = start.game_folder / "player.glb";  // a fixed name, never a level's path
  // With an error code the file test reports trouble as false instead of throwing.
  std::error_code ec;
  if (start.game_folder.empty() || !std::filesystem::is_regular_file(file, ec)) return false;
  const Entity avatar = CreatePlayerAvatar(scene, start.player);
  std::string extrasText;
  // An empty result means nothing was loaded. The avatar made for it is destroyed again, so the
  // capsule fallback does not leave an orphan under the player.
  if (scene.LoadGltf(file.string(), avatar, &extrasText).empty()) {
    scene.registry.Destroy(avatar);
    return false;
  }
  ReadBodySpeeds(body, extrasText);
  body.body = avatar;
  // Needs the loaded nodes, as it looks up bones and materials by their names under the avatar.
  SetUpPlayerBody(body, scene, avatar);
  // The file may have brought the jump, crouch and fly clips with it.
  TakeClipFlags(body, scene);
  return true;
}

void UseCapsule(PlayerBody& body, Scene& scene, Entity player) {
  // Mesh and material are made once and kept in the body, so a later call reuses them.
  if (!body.capsule_mesh) body.capsule_mesh = MakeCapsuleMesh(0.3f, 1.8f, 24, 12);
  if (!body.capsule_material) {
    body.capsule_material = std::make_shared<Material>();
    body.capsule_material->name = "Player";
    body.capsule_material->base_color = glm::vec4(0.85f, 0.45f, 0.15f, 1.0f);
    body.capsule_material->roughness = 0.6f;
  }
  MeshRenderer renderer;
  renderer.primitives.push_back({body.capsule_mesh, body.capsule_material});
  renderer.cast_shadows = true;
  renderer.visible = false;  // until a frame shows it
  scene.registry.EmplaceOrReplace<MeshRenderer>(player, std::move(renderer));
  // Here the body is the player entity itself, not an avatar below it. Code that moves the body's
  // root must therefore leave the capsule alone.
  body.body = player;
}

glm::quat EntityRotation(const Scene& scene, Entity e) {
  const Transform* t = scene.registry.TryGet<Transform>(e);
  return t ? t->rotation : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

glm::vec3 EntityPosition(const Scene& scene, Entity e) {
  const Transform* t = scene.registry.TryGet<Transform>(e);
  return t ? t->position : glm::vec3(0.0f);
}

// Hides the head in a first-person seat and gives it back exactly its old scale afterwards.
void ShrinkHead(PlayerBody& body, Scene& scene, bool shrink) {
  Transform* head = body.head != NullEntity && scene.registry.Valid(body.head) ? scene.registry.TryGet<Transform>(body.head)
                                                                                : nullptr;
  if (!head) return;
  // The scale is saved only on the change from shown to hidden. Saving it every frame would store
  // the hidden scale and lose the real one.
  if (shrink != body.head_shrunk) {
    if (shrink) body.saved_head_scale = head->scale;
    else head->scale = body.saved_head_scale;
    body.head_shrunk = shrink;
  }
  // Written again on each call, so a scale set by something else in between does not bring the
  // head back.
  if (body.head_shrunk) head->scale = kHiddenHead;
}

void PlayBodyClip(PlayerBody& body, Scene& scene, const PlayerBodyFrame& frame, float speed, bool seated, float dt) {
  const bool onGround = frame.physics->IsOnGround();
  const bool freeCamera = frame.controller->free_camera;
  // Time since the character left the ground; standing or flying the free camera resets it.
  body.air_time = onGround || freeCamera ? 0.0f : body.air_time + dt;
  // Short losses of contact, as on steps, stay under 0.12 s and do not start the jump clip, while
  // an upward speed above 1.5 m/s counts at once.
  const bool inAir = body.air_time > 0.12f || frame.physics->CharacterVelocity().y > 1.5f;
  const PlayerClipChoice choice = ChoosePlayerClip(speed, inAir, body.walk_speed, body.run_speed, body.has_jump,
                                                   frame.controller->crouched, body.has_crouch_walk);
  std::string clip;
  float rate = 1.0f;
  if (seated) {
    clip = "player_idle";
  } else {
    // Flying comes first if there is a clip for it, then the chosen clip. An empty choice keeps
    // what is playing, or idles when nothing has played yet.
    if (frame.controller->flying && body.has_fly) clip = "player_fly";
    else if (!choice.name.empty()) clip = choice.name;
    else clip = body.current_clip.empty() ? "player_idle" : body.current_clip;
    rate = choice.rate;
  }
  PlayOptions options;
  options.loop = true;
  options.speed = rate;
  // current_clip still names the previous clip here, which is how leaving a jump is noticed; it is
  // updated after the call.
  options.fade = clip == "player_jump" || body.current_clip == "player_jump" ? kJumpFade : kClipFade;
  options.root_motion = false;
  scene.PlayAnimation(clip, options, body.body);  // a clip the scene lacks leaves the pose alone
  body.current_clip = clip;
}

void SetBodyVisibility(Scene& scene, Entity root, bool visible) {
  scene.registry.View<MeshRenderer>().Each([&](Entity e, MeshRenderer& renderer) {
    // Reaches every renderer at or below the root, so anything attached to the body's bones is
    // hidden and shown with it.
    if (scene.IsAncestorOrSelf(root, e)) renderer.visible = visible;
  });
}

}  // namespace

// A node between the player and the model: the body can be shifted, turned or seated through it
// without moving the player or changing the model's own Transform.
Entity CreatePlayerAvatar(Scene& scene, Entity player) {
  const Entity avatar = scene.CreateEntity("PlayerAvatar", Transform{});
  scene.registry.Emplace<Parent>(avatar, Parent{player});
  return avatar;
}

void CreatePlayerBody(PlayerBody& body, Scene& scene, const PlayerBodyStart& start, float& bodyYaw) {
  // The capsule's mesh and material are carried across the reset, so building the body again does
  // not make new ones.
  std::shared_ptr<Mesh> keptMesh = std::move(body.capsule_mesh);
  std::shared_ptr<Material> keptMaterial = std::move(body.capsule_material);
  body = PlayerBody{};
  body.capsule_mesh = std::move(keptMesh);
  body.capsule_material = std::move(keptMaterial);
  TakeClipFlags(body, scene);
  // Set before the early return, so the yaw is valid even when no body is made.
  bodyYaw = start.camera_yaw;
  if (!start.has_player || start.benchmark || !scene.registry.Valid(start.player)) return;

  // Sources in order of preference: a model placed in the level, then player.glb in the game
  // folder, then the capsule.
  if (const Entity model = LevelPlayerModel(scene); model != NullEntity) {
    const Entity avatar = CreatePlayerAvatar(scene, start.player);
    scene.registry.EmplaceOrReplace<Parent>(model, Parent{avatar});
    // The model's place in the level is dropped so that it stands at the avatar's origin; its
    // scale is kept.
    if (Transform* t = scene.registry.TryGet<Transform>(model)) {
      t->position = glm::vec3(0.0f);
      t->rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    body.body = avatar;
    SetUpPlayerBody(body, scene, avatar);
    return;
  }
  if (LoadBodyFile(body, scene, start)) return;
  UseCapsule(body, scene, start.player);
}

void SetUpPlayerBody(PlayerBody& body, Scene& scene, Entity avatar) {
  const BoneNameMap names = MapBoneNames(scene, avatar);
  body.left_arm = {FindNamedBone(names, "LeftArm"), FindNamedBone(names, "LeftForeArm"), FindNamedBone(names, "LeftHand")};
  body.right_arm = {FindNamedBone(names, "RightArm"), FindNamedBone(names, "RightForeArm"),
                    FindNamedBone(names, "RightHand")};
  BuildAvatarRig(body.avatar_rig, scene, avatar);
  // The neck is preferred to the head because scaling it also shrinks everything below it. The
  // head bone serves when neither spelling of the neck is found.
  body.head = FindNamedBone(names, "neck");
  if (body.head == NullEntity) body.head = FindNamedBone(names, "Neck");
  if (body.head == NullEntity) body.head = FindNamedBone(names, "Head");

  // The body counts as rigged when an entity with a Skin bears one of the names found under the
  // avatar.
  body.rigged = false;
  scene.registry.View<Skin>().Each([&](Entity e, Skin&) {
    if (const NameComponent* name = scene.registry.TryGet<NameComponent>(e); name && names.count(name->name))
      body.rigged = true;
  });

  body.materials.clear();
  for (const auto& [name, e] : names) {
    MeshRenderer* renderer = scene.registry.TryGet<MeshRenderer>(e);
    if (!renderer) continue;
    for (MeshPrimitive& primitive : renderer->primitives) {
      if (!primitive.second) continue;
      // Every primitive gets its own copy, held both by the renderer and by body.materials.
      // AnimatePlayerBody can then set the cutout without touching other objects that share the
      // original.
      primitive.second = std::make_shared<Material>(*primitive.second);
      body.materials.push_back(primitive.second);
    }
  }
  Log("info ", "Player body: %zu parts, rigged %d, arms %d %d, head %d", names.size(), body.rigged ? 1 : 0,
      body.left_arm[2] != NullEntity ? 1 : 0, body.right_arm[2] != NullEntity ? 1 : 0, body.head != NullEntity ? 1 : 0);
}

void AnimatePlayerBody(PlayerBody& body, Scene& scene, const PlayerBodyFrame& frame, float& bodyYaw, float dt) {
  const PlayerController& controller = *frame.controller;
  const Camera& camera = *frame.camera;
  // With no body the yaw simply follows the camera, and both shown flags are cleared.
  if (body.body == NullEntity || !scene.registry.Valid(body.body)) {
    bodyYaw = camera.yaw;
    body.shown = body.shown_outside_vr = false;
    return;
  }
  bool firstPerson = !controller.third_person && !frame.fixed_camera;
  // A rigged body may be shown in any view but the free camera's. An unrigged one, such as the
  // capsule, appears only in third person, without a fixed camera or VR, since it has no cutout to
  // keep it off the eye.
  body.shown = frame.body_option && !controller.free_camera &&
               (body.rigged || (controller.third_person && !frame.fixed_camera && !frame.vr_body_active));
  body.shown_outside_vr = body.shown && !frame.vr_body_active;

  const glm::vec3 v = frame.physics->CharacterVelocity();
  const float speed = std::sqrt(v.x * v.x + v.z * v.z);
  float targetYaw = camera.yaw;
  // In third person a moving player faces the way it walks; holding a body or aiming keeps it
  // facing the camera. Yaw 0 is +X and 90 is +Z.
  if (controller.third_person && speed > 0.5f && frame.physics->HeldEntity() == NullEntity && !frame.aiming)
    targetYaw = glm::degrees(std::atan2(v.z, v.x));
  // remainder picks the shorter way round: from 350 to 10 the difference is 20, not -340, and a
  // frame of 1/60 s turns a fifth of it, 4 degrees. Limiting the share to 1 prevents overshoot in
  // frames longer than 1/12 s.
  bodyYaw += std::min(kTurnRate * dt, 1.0f) * std::remainder(targetYaw - bodyYaw, 360.0f);

  // The root is moved only for a rigged body, because the capsule's root is the player.
  if (body.rigged) {
    const Entity vehicle = frame.seated_vehicle;
    const bool seated = vehicle != NullEntity;
    if (Transform* root = scene.registry.TryGet<Transform>(body.body)) {
      if (!seated) {
        root->position = glm::vec3(0.0f, 0.0f, firstPerson ? kFirstPersonBack : 0.0f);
        root->rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
      } else {
        glm::vec3 seatPosition;
        glm::quat seatRotation;
        scene.SeatPose(vehicle, controller.eye_height, seatPosition, seatRotation);
        // The avatar is a child of the player, so the seat's pose is brought into the player's
        // space: the offset is turned back by the player's rotation. This takes the player's own
        // Transform as its world pose.
        const glm::quat toPlayer = glm::inverse(EntityRotation(scene, frame.player));
        root->rotation = glm::normalize(toPlayer * seatRotation);
        root->position = toPlayer * (seatPosition - EntityPosition(scene, frame.player));
        // In a seat the distance from the camera to the vehicle's eye point decides, not the
        // controller's mode. The head and the cutout below use this new answer.
        firstPerson = glm::length(camera.position - VehicleEyePoint(scene, vehicle)) <= kSeatEyeReach;
      }
    }
    // Called on foot too, so that leaving the seat gives the head its scale back.
    ShrinkHead(body, scene, seated && firstPerson);

    const float cutout = frame.vr_body_active ? kVrCutout : firstPerson ? kFirstPersonCutout : 0.0f;
    for (const std::shared_ptr<Material>& material : body.materials) material->camera_cutout = cutout;
    // Runs after the body's materials, so an item that appears in both lists ends without a cutout
    // and stays visible close to the eye.
    for (const std::shared_ptr<Material>& material : frame.held_item_materials)
      if (material) material->camera_cutout = 0.0f;

    PlayBodyClip(body, scene, frame, speed, seated, dt);
  }
  // Outside the rigged branch, because the capsule is shown and hidden here as well.
  SetBodyVisibility(scene, body.body, body.shown);
}

// Meant to follow AnimatePlayerBody in a frame: that call decides shown and sets the root's seat
// position afresh, so the offset added here does not build up from frame to frame.
void PoseSeatedBody(PlayerBody& body, Scene& scene, const PhysicsWorld& physics, Entity vehicle, Entity player) {
  if (vehicle == NullEntity || !body.shown || !scene.registry.Valid(body.body)) return;
  const glm::quat toPlayer = glm::inverse(EntityRotation(scene, player));
  const Entity root = body.body;
  scene.PoseRider(physics, vehicle, body.avatar_rig, [&](glm::vec3 offset) {
    // The offset is turned into the player's space, in which the avatar root's position is kept.
    // The root is looked up inside the callback, with nothing done if its Transform is gone.
    if (Transform* t = scene.registry.TryGet<Transform>(root)) t->position += toPlayer * offset;
  });
}

bool VrBodyActive(bool xrRunning, bool fakeVr) { return xrRunning || fakeVr; }

}  // namespace qs
