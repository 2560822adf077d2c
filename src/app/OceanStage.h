// The World stage's ocean: it advances by the scaled time, reaches the scripts, the renderers and
// (while the level enables it) the physics world's buoyancy, and its surface mesh is kept under the
// camera in steps of its central cell so the waves don't swim.
//
//   qs::UpdateOceanStage(scaledDt, {scene, physics, context, camera, ocean, ocean_time, ocean_entity,
//                        gl_renderer.Settings().ocean, lean});
//
// Main thread only.
#pragma once

#include "scene/Registry.h"

namespace qs {

class Ocean;
class PhysicsWorld;
class Scene;
struct Camera;
struct GameContext;

// What the ocean stage reads and writes.
struct OceanStage {
  Scene& scene;
  PhysicsWorld& physics;
  GameContext& context;
  const Camera& camera;
  Ocean& ocean;
  double& ocean_time;      // seconds of ocean time in this level
  Entity& ocean_entity;    // the surface mesh that follows the camera; made and destroyed here
  Ocean*& renderer_ocean;  // the OpenGL renderer's ocean
  bool lean = false;       // the renderer in use shades lean: a coarser surface grid
};

// One frame of the ocean; without an ocean in the level its surface mesh is destroyed.
void UpdateOceanStage(float dt, const OceanStage& stage);

}  // namespace qs
