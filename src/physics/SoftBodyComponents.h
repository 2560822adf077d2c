// The soft-body and ragdoll component records that the level importer fills: cloth, hair and
// ragdoll rigs. Records only; the soft bodies and ragdolls give them life.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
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
  // Written by the hair system: the entity that draws the ribbons, and the drawn points as last
  // written (world space, all strands one after another; point k is ribbon vertices 2k, 2k + 1).
  Entity render_entity = NullEntity;
  std::vector<glm::vec3> points;
  std::vector<glm::vec3> sim_points;  // the same points in the hair's own space
  float swing = 0.0f;  // mean distance (m) of the drawn points from their rest positions
  bool gpu_in_use = false;  // the built hair runs on the GPU
  // Asked of the hair system: simulate on the GPU when one is there (read when the hair is
  // built), and draw the ribbons (while the owner's mesh shows too).
  bool gpu = true;
  bool visible = true;
  std::vector<glm::vec3> root_points;  // every strand's points one after another, Y-up, entity space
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
  uint8_t built = false;  // a build was tried; cleared by every physics build
  // The entity the hair was built for: a copy of the component on another entity (a script's
  // spawn clears it) counts as not built and builds hair of its own.
  Entity attached = NullEntity;
};

// On a GPU hair's ribbon entity: what the Vulkan renderer needs to build the ribbons from the
// GPU points buffer.
struct HairRibbonsGpu {
  struct Along {
    uint32_t before = 0, after = 0, fraction = 0, zero = 0;  // fraction: the bits of an f32
  };
  uint64_t buffer = 0;  // VkBuffer of the points (hair space, three floats a point); 0: none
  uint32_t count = 0;
  std::vector<Along> along;
  glm::mat4 toWorld{1.0f};
  glm::vec3 centre{0.0f};
  float width = 0.002f;
  float tip = 0.3f;
};

// On an armature: its qs_ragdoll text and the definition made from it (or its bones) on first use.
struct RagdollRig {
  std::string json;  // the qs_ragdoll value as JSON text; empty without one
  std::shared_ptr<const RagdollDef> def;  // null until made
  bool tried = false;  // a definition was asked for; without def, none could be made
};

// On an entity whose ragdoll is active; the ragdolls add their fields.
struct Ragdolled {};

}  // namespace qs
