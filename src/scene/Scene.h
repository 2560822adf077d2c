// The running level: the entity registry with a storage for every component type, the level's
// world settings, the level-wide texts and animation lists, and the counter that stamps
// world-transform updates. One scene lives for the whole run; a level change clears and refills it.
// Main thread only, except the root pass of UpdateWorldTransforms, which runs on the worker pool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "scene/Registry.h"
#include "scene/SceneAnimation.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "scene/TransformPlan.h"
#include "scene/WorldSettings.h"

namespace qs {

class JobPool;
struct PreparedGltf;
struct PlayOptions;     // anim/AnimationOptions.h
struct MontageOptions;  // anim/AnimationOptions.h
struct HumanoidRig;     // anim/HumanoidRig.h
struct AvatarRig;       // anim/HumanoidRig.h
struct IkTarget;        // anim/CharacterIK.h
struct CharacterIK;     // anim/CharacterIK.h
class PhysicsWorld;
class Scene;
struct Mesh;
struct RopeDesc;

// Work the level import hands to the systems that own it; the application wires these, and an
// empty slot skips that work.
struct ImportHooks {
  // A `qs_virtual` node's mesh: its cluster hierarchy (render/VirtualGeometry.h).
  std::function<void(Mesh& mesh)> virtual_geometry;
  // A `qs_rope` node: its links, bodies and joints, at once (physics/Rope.h).
  std::function<void(Scene& scene, Entity rope, const RopeDesc& desc)> rope;
};

// The run's asset folder: "engine:" model paths in levels are taken from it. Set once at start-up
// from the run options, before any level loads.
inline std::string assetRoot;

class Scene {
 public:
  Registry registry;  // its one context value is the decal pool
  WorldSettings settings;
  glm::vec2 lightmap_offset{0.0f, 0.0f};  // added to lightmap coordinates while a cell is instantiated
  int32_t cooked_textures = 0;            // textures taken from texture cache files
  std::string name = "Untitled";
  std::string level_folder;  // the folder of the level file; relative asset paths join to it
  std::string scene_script;  // Lua text
  std::string strings_json;
  std::string cinematics_json;
  std::vector<AnimationClip> clips;
  std::vector<PlayingClip> playing;
  std::vector<Montage> montages;
  std::vector<AnimEvent> anim_events;
  std::vector<MontageEnd> montage_ends;
  int32_t next_montage = 0;  // the last montage id given; never reset, so ids never restart
  uint32_t transform_frame = 0;  // advanced by every UpdateWorldTransforms, never reset
  ImportHooks import_hooks;      // kept by Clear: they belong to the run, not the level

  // Resets to the empty level: storages emptied (newest storage first), entities released,
  // default world settings, name "Untitled", no folder or scene script, no clips playing. The
  // montages, both event queues and the montage counter stay: the next UpdateMontages drops the
  // montages whose entity or clip went.
  void Clear();

  // Replaces the whole scene with a level file (binary or text glTF): clears the scene, imports the
  // file with its world settings and names the scene after the file's stem. False, with the scene
  // left cleared, after logging "Could not parse %s" or "Could not load buffers for %s: %s" (with
  // the parser's text).
  bool Load(const std::string& path);
  // The same from a level already prepared (scene/PreparedGltf.h), so a caller can keep its running
  // level when the file doesn't parse. An import that fails clears the scene and logs
  // "Could not parse %s".
  bool Load(const PreparedGltf& prepared);

  // Adds a glTF file's contents under parent (null: as roots) without touching the world settings,
  // name or folder; returns the entities of the file's root nodes in order, empty when the file
  // can't be read (nothing is logged; failure, when given, receives the reason in words).
  // extrasText, when given, receives the file's scene extras as compact JSON ("null" when there
  // are none).
  std::vector<Entity> LoadGltf(const std::string& path, Entity parent = NullEntity,
                               std::string* extrasText = nullptr, std::string* failure = nullptr);
  // The same for a model worn as a look: its meshes, materials, skins and clips only. None of the
  // components its qs_ keys make in a level (bodies, replication, player starts, vehicles, scripts,
  // triggers, lights, sounds, spawns, model references) are made, so a file can't act as level content.
  std::vector<Entity> LoadModel(const std::string& path, Entity parent, std::string* extrasText = nullptr);

  // The same from a prepared file (scene/PreparedGltf.h); the same record may be instantiated any
  // number of times, each time making its own entities, meshes and materials.
  std::vector<Entity> Instantiate(const PreparedGltf& prepared, Entity parent = NullEntity,
                                  std::string* extrasText = nullptr);

  // Makes an entity with a name, the given local transform and a world transform already equal
  // to it; it has no parent.
  Entity CreateEntity(const std::string& name, const Transform& transform = Transform{});

  // The newest entity with exactly that name, else the newest whose name is it plus a Blender
  // duplicate suffix (".001"); the null entity when none.
  Entity FindByName(const std::string& name) const;

  // Detaches the entity from its parent keeping its world placement; remembers the former parent
  // and the streaming cell it came from. Nothing for an entity without a parent.
  void Unparent(Entity e);

  // The world matrix composed fresh from the local transforms up the parent chain (at most 64
  // ancestors; the chain is cut at a dead parent).
  glm::mat4 WorldMatrix(Entity e) const;

  // Sets the local transform so that the entity's world matrix becomes m (shear is lost).
  void SetWorldMatrix(Entity e, const glm::mat4& m);

  // Recomputes the world matrices that changed since the last update; roots in parallel on the
  // process's worker pool.
  void UpdateWorldTransforms();
  // The same on the given pool.
  void UpdateWorldTransforms(JobPool& pool);

  // ---- particles (scene/ParticleSpawning.cpp) ----
  // Turns each emitter's first burst and its rate over dt into pending particles (the fraction
  // carried to the next frame), never beyond its maximum; template emitters are left alone.
  void UpdateEmitters(float dt);
  // Adds max(n, 0) particles to the entity's emitter's pending count, never beyond its maximum;
  // nothing for an entity without a ParticleEmitter.
  void BurstParticles(Entity entity, long long n);

  // ---- clips (anim/ClipPlayback.cpp, anim/ClipUpdate.cpp) ----
  // Starts the last clip of that name that affects root, cross-fading clips that share a target,
  // or re-targets it when it already plays; false, changing nothing, when no such clip exists.
  bool PlayAnimation(const std::string& clipName, const PlayOptions& options, Entity root);
  // Fades out (fade <= 0: at once) every playing instance of that name that affects root.
  void StopAnimation(const std::string& clipName, float fade, Entity root);
  // A clip of that name that affects root plays, is not fading out, and loops or has not ended.
  bool IsPlaying(const std::string& clipName, Entity root) const;
  // True for the null entity; else whether entity is the first live channel target or one of its
  // ancestors (false when no target lives).
  bool ClipAffects(const AnimationClip& clip, Entity entity) const;
  // Advances the playing clips, fires their events, applies root motion and writes the blended
  // local Transforms and MorphWeights; drops records that faded out.
  void UpdateClips(float dt);
  // Queues the events a clip passed going from `from` to `to`, wrapping for a looping clip;
  // nothing for a bad clip index or speed <= 0.
  void FireClipEvents(int32_t clip, float from, float to, bool loop, float speed, Entity entity);
  // Queues every event of the clip with from < time <= to, in list order.
  void QueueClipEvents(int32_t clip, float from, float to, Entity entity);
  // The level start's autoplay: every clip, in list order, looping at speed 1 with no fade, on the
  // first live target of its channels (the null entity when none lives).
  void PlayAutoplayClips();

  // ---- montages (anim/Montages.cpp) ----
  // Starts the last clip of that name that affects entity as a montage, fading out the montages
  // of related entities; its id, or 0 when no such clip exists.
  int32_t PlayMontage(Entity entity, const std::string& clipName, const MontageOptions& options);
  // Begins the blend-out of every running montage on a related entity.
  void StopMontage(Entity entity, float blendOut);
  // The first montage on a related entity that is not stopping; null when none.
  const Montage* FindMontage(Entity entity) const;
  // Advances the montages, fires their events, mixes their pose over the Transforms and queues
  // the end of every montage that finished or faded out.
  void UpdateMontages(float dt);
  // a is b or one of b's ancestors (b and at most 63 ancestors compared).
  bool IsAncestorOrSelf(Entity a, Entity b) const;

  // ---- rigs and IK (anim/HumanoidRig.cpp, anim/LimbIk.cpp, anim/CharacterIK*.cpp) ----
  // The entity's parent when it has a Parent link to a live entity; else the null entity.
  Entity ParentOf(Entity e) const;
  // The humanoid rig of the first skin with joints depth-first from e (e first); false when there
  // is none or its joints make no rig.
  bool FindHumanoidRig(Entity e, HumanoidRig& rig) const;
  // Bends upper-middle-end toward the target in the plane of the pole, from the cached world
  // transforms; writes the local rotations of upper and middle only and refreshes nothing.
  // Degenerate input (a bone under 1e-4, the pole on the target line) changes nothing.
  void SolveTwoBoneIk(Entity upper, Entity middle, Entity end, glm::vec3 target, glm::vec3 pole);
  // Reaches the arm along the line to the target (96 % of its length), turns the aim reference's
  // +X onto it when the reference lives, blends by weight and refreshes world transforms; nothing
  // for a weight <= 0, a dead joint or a target on the shoulder.
  void ReachIk(Entity upper, Entity middle, Entity end, Entity aimReference, glm::vec3 target, glm::vec3 bendHint,
               float weight);
  // Sets the local position so that the world position (fresh from the Transforms) is p.
  void SetWorldPosition(Entity e, glm::vec3 p);
  // Sets the local rotation so that the world rotation (fresh from the Transforms) is q.
  void SetWorldRotation(Entity e, const glm::quat& q);
  // Character IK's limb solver, on world matrices fresh from the Transforms; degenerate geometry
  // changes nothing.
  void SolveLimbIk(Entity upper, Entity middle, Entity end, glm::vec3 target, glm::vec3 pole);
  // With rotate on a live target entity: keeps the joint's world rotation relative to the target's
  // as it was when first matched. Otherwise nothing.
  void MatchTargetRotation(IkTarget& target, Entity joint);
  // Foot placement of one character by downward rays (its own colliders under top are passed
  // through); nothing without a physics world or while its weight is 0.
  void PlaceFeet(const PhysicsWorld* physics, CharacterIK& ik, Entity top, float dt);
  // Turns spine, neck and head toward the look target, eased and limited to the max angle.
  void UpdateLookAt(CharacterIK& ik, float dt);

  // ---- seats and riders (anim/SeatPose.cpp, anim/RiderPose.cpp; anim/VehicleRider.h) ----
  // The world place of a rider's body root on the vehicle: eyeHeight below the seat (or eye)
  // point along the leaned up axis and 0.22 m behind it. The vehicle must have a Vehicle and a
  // WorldTransform.
  void SeatPose(Entity vehicle, float eyeHeight, glm::vec3& position, glm::quat& rotation) const;
  // Bends the rig's limbs onto the vehicle's wheel, bars or reins and its pedals, turns the hands
  // to grip and curls the fingers; moveBody (called at most once) pulls a body whose arms fall
  // short. Nothing unless the vehicle lives with a Vehicle and a WorldTransform.
  void PoseRider(const PhysicsWorld& physics, Entity vehicle, AvatarRig& rig,
                 const std::function<void(glm::vec3)>& moveBody);

 private:
  void UpdateRootTransforms(const Entity* roots, size_t count, uint32_t frame);
  WorldTransform& UpdateChildTransform(Entity e, int depth, uint32_t frame);
  // The update through the plan; false (nothing done) when the plan doesn't fit the scene.
  bool UpdateByPlan(JobPool& pool, uint32_t frame);
  void MakeTransformPlan();

  TransformPlan m_transformPlan;
};

}  // namespace qs
