// The soft bodies of the running level: cloth (and, later, hair) simulated in the physics
// world's Bullet soft-rigid world. The physics world owns one instance per Bullet world: its
// build marks every cloth unbuilt, each fixed step runs Step before Bullet's step and AfterStep
// after it, and once a frame Update builds what is marked, drops cloth whose entity or component
// went, picks each cloth's level of detail from the camera and writes the cloth back into its
// entity's private meshes. Bullet stays behind the Impl (SoftBodiesImpl.h).
//
// Main thread only, inside the physics stage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <glm/vec3.hpp>

#include "physics/PhysicsLayers.h"

class btSoftRigidDynamicsWorld;

namespace qs::compute {
class System;
class Queue;
}  // namespace qs::compute

namespace qs {

class Scene;

class SoftBodies {
 public:
  using BufferHandleFn = void* (*)(const void* buffer);
  using FailureTextFn = const char* (*)();

  // Cloth bodies go into the world on objectLayer; freeBodySlots says how many more bodies the
  // world can hold (a cloth counts as one).
  SoftBodies(btSoftRigidDynamicsWorld& system, ObjectLayer objectLayer, std::function<size_t()> freeBodySlots);
  // Takes every cloth out of the world and frees it.
  ~SoftBodies();
  SoftBodies(const SoftBodies&) = delete;
  SoftBodies& operator=(const SoftBodies&) = delete;

  // Hands over the GPU compute for hair (all may be null); kept for the hair simulation.
  void SetComputeSystem(std::shared_ptr<compute::System> system, std::shared_ptr<compute::Queue> queue,
                        BufferHandleFn bufferHandle, FailureTextFn failureText);
  // Drops every instance and marks every cloth unbuilt, so the next Update builds them.
  void Reset(Scene& scene);
  // Drops every instance (the world is being emptied).
  void Clear();
  // Before Bullet's step: wind, gravity factor, pinned and skinned vertices follow their targets.
  void Step(Scene& scene, float dt);
  // After Bullet's step: what Bullet's soft bodies lack (tethers to the pins, the skin's reach,
  // the velocity cap).
  void AfterStep(float dt);
  // Once a frame after the steps (frameTime = steps x 1/60, 0 without a step): builds, drops
  // stale cloth, levels of detail, the write-back.
  void Update(Scene& scene, float frameTime, glm::vec3 cameraPosition);
  // The camera's view for the levels of detail (written once a frame by the physics world).
  void SetLodView(float tanHalfFov, float orthoHalfHeight, bool lodsOn);

  size_t ClothCount() const;
  std::array<int32_t, 3> ClothLodCounts() const;  // full, reduced, frozen
  size_t HairCount() const;
  std::array<int32_t, 3> HairLodCounts() const;
  float HairSimMs() const;
  float HairWriteMs() const;

  struct Impl;
  Impl& Internals() { return *m_impl; }  // for the physics folder's own code and tests

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qs
