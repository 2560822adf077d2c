// The ragdolls of the running level: characters that went limp and, later, get up again.
// Attached once to the physics world, whose every reset drops all ragdolls through the hook.
//
// Not built yet: no ragdoll is ever started, so Clear and ResetBonesToRest find nothing to do and
// the per-frame step, its lists and its queries answer "nothing". Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "scene/Registry.h"

namespace qs {

class PhysicsWorld;
class Scene;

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
  // Bones of ragdolls that are getting up take their rest pose.
  void ResetBonesToRest(Scene& scene);
  // Removes every ragdoll with its bodies.
  void Clear();
  // After the physics steps: builds pending ragdolls, captures their poses, runs get-ups; true
  // when some ragdoll posed bones this frame.
  bool Update(Scene& scene, PhysicsWorld& world, float dt);
  // The entities whose get-up finished since the last call; the list is empty afterwards.
  std::vector<Entity> TakeGotUp();
  // The get-ups started since the last call; the list is empty afterwards.
  std::vector<GetUpStart> TakeGetUpStarts();
  // 0 none, 1 limp, 2 getting up.
  int32_t State(Entity entity) const;
  // The entity's ragdoll is limp and has been for a while (settled).
  bool IsLimp(Entity entity) const;
  // Writes a limp ragdoll's pose ("p" root position, "q" part rotations); false when it has none.
  bool WritePose(const Scene& scene, Entity entity, nlohmann::json& pose) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qs
