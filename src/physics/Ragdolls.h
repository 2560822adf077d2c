// The ragdolls of the running level: characters that went limp and, later, get up again.
// Attached once to the physics world, whose every reset drops all ragdolls through the hook.
//
// Not built yet: no ragdoll is ever started, so Clear and ResetBonesToRest find nothing to do.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>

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

  int32_t maxSimulated = 12;  // most ragdolls holding physics bodies at once; negative counts as 0

  // Keeps the world and replaces its reset hook with one that calls Clear.
  void Attach(PhysicsWorld& world);
  // Bones of ragdolls that are getting up take their rest pose.
  void ResetBonesToRest(Scene& scene);
  // Removes every ragdoll with its bodies.
  void Clear();

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qs
