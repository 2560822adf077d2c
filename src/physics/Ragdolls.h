// The ragdolls of the running level: skinned characters that go limp on request, fall as rigid
// parts joined by cone and hinge joints on the physics world's Bullet bodies, and get up again.
// Attached once to the physics world, whose every reset drops all ragdolls through the hook.
//
//   ragdolls.Attach(world);                           // once, before any level is built
//   ragdolls.Start(scene, world, hero, options);      // a script or the network asks
//   ragdolls.ResetBonesToRest(scene);                 // each frame, before animation samples clips
//   if (ragdolls.Update(scene, world, dt)) scene.UpdateWorldTransforms();  // after the steps
//   ragdolls.GetUp(scene, hero);                      // later
//
// Definitions: RagdollDef.h. Starting, pushing and the queries: Ragdolls.cpp; building the bodies:
// RagdollBuild.cpp; the per-frame update, getting up and network poses: RagdollUpdate.cpp.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <nlohmann/json_fwd.hpp>

#include "physics/RagdollDef.h"
#include "scene/Registry.h"

namespace qs {

class PhysicsWorld;
class Scene;

// A request to go limp, copied into the ragdoll.
struct RagdollOptions {
  glm::vec3 impulse{0.0f};  // N s, given once the bodies exist
  bool hasPoint = false;
  glm::vec3 point{0.0f};    // world point of the impulse
  std::string bone;         // the bone whose part takes the impulse
  float blend = 0.1f;       // seconds from the animated pose into the ragdoll
  float getUpDelay = -1.0f;  // seconds at rest before it gets up by itself; negative: never
  std::string getUpFront;   // clip when lying face down
  std::string getUpBack;    // clip when lying face up
  float getUpBlend = 0.6f;  // seconds from the ragdoll pose into the get-up
  bool mirror = false;      // no bodies: follows poses from the network
};

class Ragdolls {
 public:
  Ragdolls();
  // Empties the physics world's reset hook when attached, then clears every ragdoll.
  ~Ragdolls();
  Ragdolls(const Ragdolls&) = delete;
  Ragdolls& operator=(const Ragdolls&) = delete;

  // A get-up that started since the frame loop last took them.
  struct GetUpStart {
    Entity entity = NullEntity;
    std::string clip;
    float blend = 0.0f;  // seconds
  };

  int32_t maxSimulated = 12;  // most ragdolls holding physics bodies at once; negative counts as 0

  // Keeps the world and replaces its reset hook with one that calls Clear.
  void Attach(PhysicsWorld& world);
  // Removes every ragdoll with its bodies; switched-off bodies and Ragdolled tags stay as they are.
  void Clear();

  // Makes the character that e stands for (its skeleton, found below e or above it) a limp
  // ragdoll, built at the next Update; a limp one is only pushed. False, changing nothing, without
  // a skeleton, a definition or a bone of it ("Ragdoll: no bone '%s' in this skeleton").
  bool Start(Scene& scene, PhysicsWorld& world, Entity e, const RagdollOptions& options);
  // Adds an impulse to a limp ragdoll (summed until it is built); false when none covers e or it
  // has no bodies.
  bool Push(Entity e, glm::vec3 impulse, std::optional<glm::vec3> point = std::nullopt);
  // 0 none, 1 limp, 2 getting up.
  int32_t State(Entity e) const;
  // Limp, built and at rest.
  bool IsSettled(Entity e) const;
  // The frame loop's name for IsSettled.
  bool IsLimp(Entity e) const { return IsSettled(e); }
  // Built, and the body's front faces up.
  bool IsFaceUp(Entity e) const;
  // The part bones of the skeleton's definition, in order; empty without skeleton or definition.
  std::vector<std::string> Bones(Scene& scene, Entity e);

  // After the physics steps: builds pending ragdolls, captures their poses, runs get-ups, poses
  // the bones and keeps the simulated ones within maxSimulated; true when some ragdoll lived.
  bool Update(Scene& scene, PhysicsWorld& world, float dt);
  // Gets up with the clip for how it lies and its own blend; false unless limp and built.
  bool GetUp(Scene& scene, Entity e);
  // Stands the character where the body lies, plays the clip (none for "") and blends into it
  // over max(0.05, blend) s; false unless the ragdoll is limp and built.
  bool BeginGetUp(Scene& scene, Entity e, const std::string& clip, float blend);
  // Bones of ragdolls that are getting up take their rest pose, so get-up clips play over it.
  void ResetBonesToRest(Scene& scene);
  // A limp built ragdoll's pose as {"p", "q", "s"}, four decimals; false otherwise.
  bool WritePose(const Scene& scene, Entity e, nlohmann::json& pose) const;
  // A mirror's received pose; anything malformed, non-finite or beyond 100 km changes nothing.
  void ReadPose(Entity e, const nlohmann::json& pose);
  // The entities whose get-up finished since the last call; the list is empty afterwards.
  std::vector<Entity> TakeGotUp();
  // The get-ups started since the last call; the list is empty afterwards.
  std::vector<GetUpStart> TakeGetUpStarts();

  // The skinned skeleton e stands for; false without one (Parent cycles are walked once).
  static bool FindSkeleton(const Scene& scene, Entity e, RagdollSkeleton& out);
  // The skeleton's cached definition, made on first use; empty (warned once per armature) when
  // neither its qs_ragdoll nor its bones give one.
  static std::shared_ptr<const RagdollDef> DefFor(Scene& scene, const RagdollSkeleton& skeleton);

  struct Instance;
  struct Impl;
  // The private state (RagdollInstance.h), for the physics folder and its tests.
  Impl& Internals() { return *m_impl; }

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qs
