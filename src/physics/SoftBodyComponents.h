// The soft-body and ragdoll component records that the level importer fills: cloth, hair and
// ragdoll rigs. Records only; the soft bodies and ragdolls give them life.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "anim/AnimComponents.h"
#include "scene/Registry.h"
#include "scene/SceneComponents.h"

namespace qs {

struct RagdollDef;

// A cloth vertex pinned near a point.
struct ClothPin {
  glm::vec3 point{0.0f};  // Y-up
  float value = 0.0f;
};

struct Cloth {
  float stiffness = 0.9f;
  float bend = 0.3f;
  float damping = 0.1f;
  float friction = 0.4f;
  float gravity_factor = 1.0f;
  float thickness = 0.01f;
  float pin_reach = 0.2f;
  float density = 0.3f;
  int32_t iterations = 5;
  glm::vec3 wind{0.0f};
  float gusts = 0.3f;
  std::vector<ClothPin> pins;
  // Kept by the first build: the primitives as loaded (the renderer then draws private copies)
  // and the skin, which a built cloth takes off its entity. Later builds start from these.
  std::vector<MeshPrimitive> sourceMeshes;
  Skin skin;
  uint8_t built = false;  // set when a build was tried; cleared by every physics build
};

struct HairGroom {
  // Written by the hair system: the entity that draws the ribbons, and the strand points as last
  // simulated (world space, all strands one after another; point k is ribbon vertices 2k, 2k + 1).
  Entity render_entity = NullEntity;
  std::vector<glm::vec3> points;
  std::vector<glm::vec3> sim_points;  // the same points in the simulation's own space
  float swing = 0.0f;  // mean distance (m) of the simulated points from their rest positions
  bool gpu_in_use = false;
  // Asked of the hair system: simulate on the GPU when one is there (read when the hair is
  // built), and draw the ribbons (while the owner's mesh shows too).
  bool gpu = true;
  bool visible = true;
  std::vector<glm::vec3> root_points;  // Y-up
  std::vector<uint32_t> strand_points;  // points per strand
  std::string bone;
  float width = 0.002f;
  float tip = 0.3f;
  glm::vec3 color{0.12f, 0.08f, 0.05f};
  float roughness = 0.45f;
  float stiffness = 0.5f;
  float damping = 2.0f;
  float gravity_factor = 1.0f;
  float simulated_share = 0.1f;
  uint8_t collide = true;
  uint8_t flag_b = true;
  uint8_t flag_c = true;
  Entity attached = NullEntity;
};

// On an entity whose hair the GPU compute draws as ribbons; the hair system adds its fields.
struct HairRibbonsGpu {};

// On an armature: its qs_ragdoll text and the definition made from it (or its bones) on first use.
struct RagdollRig {
  std::string json;  // the qs_ragdoll value as JSON text; empty without one
  std::shared_ptr<const RagdollDef> def;  // null until made
  bool tried = false;  // a definition was asked for; without def, none could be made
};

// On an entity whose ragdoll is active; the ragdolls add their fields.
struct Ragdolled {};

}  // namespace qs
