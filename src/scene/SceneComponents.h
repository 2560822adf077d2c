// The component records that scene and level loading owns. Plain copyable values kept in the
// scene's registry; shared meshes, materials and textures are held by shared ownership, so copying
// a component shares the assets. Tags are empty records: only their presence counts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "scene/Registry.h"

namespace qs {

struct Mesh;
struct Material;
struct Texture;

// The entity's name; need not be unique.
struct NameComponent {
  std::string name;
};

// Links a child to its parent.
struct Parent {
  Entity parent = NullEntity;
};

// The parent an entity was detached from by qs::Scene::Unparent.
struct DetachedFrom {
  Entity former_parent = NullEntity;
};

// The streaming cell root that a detached entity still belongs to.
struct CellMember {
  Entity cell_root = NullEntity;
};

// Tag on the root entity of a loaded streaming cell.
struct StreamCellRoot {};

// On a far proxy of the main level: the stem of the streaming cell file it stands for.
struct StreamFar {
  std::string cell_name;
};

// Tag on a prototype object that scripts copy.
struct Template {};

// The node's extras without `qs_` keys, as compact JSON with sorted keys.
struct CustomProps {
  std::string json;
};

// One drawn primitive: its mesh and material.
using MeshPrimitive = std::pair<std::shared_ptr<Mesh>, std::shared_ptr<Material>>;

// A level of detail: its primitives and the screen size from which it is used.
struct MeshLod {
  std::vector<MeshPrimitive> primitives;
  float screen_size = 0.0f;
};

struct MeshRenderer {
  std::vector<MeshPrimitive> primitives;
  std::vector<MeshLod> lods;  // sorted by screen size, largest first
  bool cast_shadows = true;
  bool visible = true;
  bool vr_hidden = false;  // while set, the VR hands keep this renderer hidden
};

// The materials an entity had before a script replaced them: the primitives' first, then each
// level of detail's in order.
struct MaterialOverride {
  std::vector<std::shared_ptr<Material>> saved_materials;
};

struct Light {
  uint32_t kind = 1;  // 0 sun, 1 point, 2 spot, 3 area
  glm::vec3 color{1.0f, 1.0f, 1.0f};
  float intensity = 1.0f;
  float range = 0.0f;
  float inner_cone = 0.0f;  // radians
  float outer_cone = 0.785f;
  float area_width = 0.0f;
  float area_height = 0.0f;
  float sun_angle = 0.0f;
  bool disk = false;  // an area light shaped as a disk instead of a rectangle
  bool cast_shadows = true;
};

// An animated, camera-facing or fixed sprite sheet. The defaults are those of a node without
// sprite keys.
struct Sprite {
  std::shared_ptr<Texture> texture;  // null when the image didn't load
  glm::ivec2 image_size{1, 1};
  glm::vec2 size{1.0f, 1.0f};  // metres
  glm::vec3 center{0.0f, 0.0f, 0.0f};
  glm::vec3 axis_u{1.0f, 0.0f, 0.0f};
  glm::vec3 axis_v{0.0f, 1.0f, 0.0f};
  glm::vec4 color{1.0f, 1.0f, 1.0f, 1.0f};
  float brightness = 1.0f;
  glm::ivec2 grid{1, 1};  // columns, rows
  int32_t first_frame = 0;
  int32_t current_frame = 0;
  int32_t frame_count = 1;
  float fps = 0.0f;
  uint8_t loop = true;
  uint8_t play = true;
  float time = 0.0f;
  uint8_t flip_x = false;
  uint8_t flip_y = false;
  int32_t layer = 0;
  int32_t order = 0;
  uint8_t pixelated = false;
  uint8_t lit = false;
  uint8_t cutout = false;
  uint8_t shadows = false;
  uint8_t visible = true;
};

struct Decal {
  std::shared_ptr<Material> material;
  glm::vec4 color{1.0f, 1.0f, 1.0f, 1.0f};
  float angle = 0.2f;
  bool surface = true;
  bool visible = true;
  // kept by the decal pool (render/Decals.h) for spawned decals
  float age = 0.0f;       // seconds since the spawn
  float lifetime = 0.0f;  // 0: forever
  float fade = 1.0f;      // seconds of fading before the lifetime ends
  bool spawned = false;
};

// A planar mirror in the entity's local space.
struct Mirror {
  glm::vec3 normal{0.0f, 0.0f, 1.0f};
  glm::vec3 center{0.0f, 0.0f, 0.0f};
};

// Tag on an entity whose mesh vertices a soft body rewrites at run time.
struct Deforming {};

}  // namespace qs
