// The particle emitter component that the level importer fills, with the fluid records it holds.
// Record only; the particle systems of both renderers give it life.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "scene/Registry.h"

namespace qs {

struct Texture;
struct FluidField;
struct FluidBake;

// The records the fluid coupling trades with the GPU fluid: the collider shapes it hands over each
// frame (one moving body as the fluid sees it) and the reports the read-back gives back.
struct FluidCollider {
  Entity entity = NullEntity;
  uint32_t kind = 0;  // 0 sphere, 1 box, 2 capsule (its axis the local Y)
  glm::vec3 centre{0.0f};  // world
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 size{0.0f};  // sphere: the radius thrice; box: half extents; capsule: radius, half height, 0
};

// What the fluid did to one collider in the last frame.
struct FluidReport {
  Entity entity = NullEntity;
  glm::vec3 impulse{0.0f};  // N s
  glm::vec3 angular_impulse{0.0f};  // N m s
  uint32_t count = 0;  // particles about the body; 0 when too few to float it
  float surface_height = 0.0f;  // world y; height, normal and flow only mean something with a count
  glm::vec3 normal{0.0f, 1.0f, 0.0f};
  glm::vec3 flow{0.0f};  // m/s
  float density = 1000.0f;  // kg/m^3
};

// What the last read-back of a fluid counted.
struct FluidStats {
  uint32_t counted = 0;
  uint32_t touching = 0;    // within half a radius of the level or a body
  uint32_t not_finite = 0;  // position or velocity
  uint32_t outside = 0;     // beyond a side of the container or below its floor
  uint32_t above_top = 0;
  glm::vec3 minimum{0.0f};  // these three keep their values while nothing is counted
  glm::vec3 maximum{0.0f};
  float mean_height = 0.0f;
  bool valid = false;  // a read-back arrived
};

struct ParticleEmitter {
  float rate = 20.0f;
  int32_t burst = 0;
  float life = 2.0f;
  float life_random = 0.3f;
  float speed = 2.0f;
  float speed_random = 0.3f;
  float spread = 25.0f;
  glm::vec3 box{0.0f};
  float gravity_factor = 0.0f;
  float drag = 0.5f;
  glm::vec4 start_color{1.0f, 0.8f, 0.4f, 1.0f};
  glm::vec4 end_color{1.0f, 0.2f, 0.0f, 0.0f};
  float start_size = 0.2f;
  float end_size = 0.6f;
  float brightness = 1.0f;
  uint8_t additive = true;
  int32_t lit = -1;  // -1 automatic, 0, 1
  uint8_t emitting = true;
  int32_t maximum = 2000;
  int32_t pending = 0;  // particles to spawn at the next simulation, at most `maximum`
  int32_t live = 0;     // live particles as the simulation last reported them
  // Spawn bookkeeping (Scene::UpdateEmitters); the simulation zeroes pending and elapsed together.
  float elapsed = 0.0f;  // seconds since the simulation last took the emitter
  float carry = 0.0f;    // fraction of a particle left over from the rate
  bool burst_done = false;
  std::shared_ptr<Texture> texture;
  int32_t shape = 0;  // 0 box, 1 sphere, 2 ring, 3 lattice
  float radius = 0.0f;
  std::vector<glm::vec4> color_curve;
  std::vector<float> size_curve;
  float noise = 0.0f;
  float noise_scale = 1.0f;
  float vortex = 0.0f;
  float attraction = 0.0f;
  int32_t collision = 0;  // 0 none, 1 bounce, 2 die
  float floor = 0.0f;
  float bounce = 0.3f;
  float friction = 0.2f;
  int32_t flipbook_columns = 1;
  int32_t flipbook_rows = 1;
  float flipbook_fps = 0.0f;
  float stretch = 0.0f;
  std::string burst_source;
  int32_t burst_count = 8;
  uint8_t burst_on_hit = false;
  uint8_t fluid = false;
  float fluid_spacing = 0.1f;
  float viscosity = 0.02f;
  float surface_tension = 0.0f;
  int32_t iterations = 3;
  int32_t max_substeps = 4;
  glm::vec3 container{0.0f};
  uint8_t open_container = true;
  uint8_t fluid_collide = false;
  float density = 1000.0f;
  uint8_t surface = true;

  // The fluid coupling's state (physics/FluidCoupling.h is its only writer, but for the reports,
  // which the GPU read-back appends and the coupling takes).
  std::shared_ptr<const FluidField> fluid_field;  // the static level as a distance field; none before the first bake
  bool fluid_baked = false;
  uint64_t fluid_field_stamp = 0;  // of the static geometry the field was baked from
  std::shared_ptr<FluidBake> fluid_bake;  // the background bake in flight, or none
  uint32_t fluid_field_version = 0;  // +1 at every hand-over of a background bake
  std::vector<FluidCollider> fluid_colliders;  // this frame's moving bodies about the container
  std::vector<FluidReport> fluid_reports;      // the body forces, appended by the read-back

  // Kept by the renderers' fluid step (render/Fluids.h).
  float fluid_accumulator = 0.0f;  // pending time too short for a step yet
  float fluid_stepped = 0.0f;      // seconds the fluid stepped this frame
  FluidStats fluid_stats;
};

}  // namespace qs
