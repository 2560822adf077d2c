// Particle emitters from a node's keys, and for a liquid the start block that fills its box: a
// lattice of particles at the liquid's spacing that, with no steady rate, never dies.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/core/FiniteGate.h"

#include "render/RenderComponents.h"
#include "app/core/Files.h"
#include "scene/EffectKeyImport.h"
#include "scene/Extras.h"
#include "scene/GltfImporter.h"
#include "scene/Scene.h"
#include "scene/Texture.h"

namespace qs {

namespace {

constexpr int32_t kShapeBox = 0;
constexpr int32_t kShapeLattice = 3;
constexpr float kNeverDies = 1e9f;  // seconds
// The most particles one emitter keeps alive: as many as a liquid's, so a full ring is still
// simulated and drawn several times a second on a CPU driver at a small size.
constexpr int32_t kMostParticles = kMaxFluidParticles;

// The whole file, or nothing when it can't be read.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  ReadOutsideFile(path, kImageFileLimit, bytes);
  return bytes;
}

int32_t LatticeCount(float size, float spacing) {
  const double n = std::floor(static_cast<double>(size) * 2.0 / static_cast<double>(spacing));
  if (!(n >= 1.0)) return 1;
  return n >= static_cast<double>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                       : static_cast<int32_t>(n);
}

void ReadParticleTexture(ParticleEmitter& emitter, const nlohmann::json& x, const GltfImporter& importer) {
  const std::string name = ExtraString(x, "qs_p_texture", "");
  if (name.empty()) return;
  const std::vector<uint8_t> bytes = ReadBytes(importer.ResolvePath(name));
  if (!bytes.empty()) emitter.texture = Texture::FromEncoded(bytes.data(), bytes.size(), true, name);
}

void ReadFluidKeys(ParticleEmitter& e, const nlohmann::json& x) {
  e.fluid = true;
  e.fluid_spacing = std::max(0.01f, ExtraFloat(x, "qs_p_fluid_spacing", 0.1f));
  e.viscosity = std::max(0.0f, ExtraFloat(x, "qs_p_fluid_viscosity", 0.02f));
  e.surface_tension = std::max(0.0f, ExtraFloat(x, "qs_p_fluid_tension", 0.0f));
  e.iterations = std::clamp(ExtraInt(x, "qs_p_fluid_iterations", 3), 1, 10);
  e.max_substeps = std::clamp(ExtraInt(x, "qs_p_fluid_max_substeps", 4), 1, 12);
  e.container = BlenderExtent(ExtraVec3(x, "qs_p_container", glm::vec3(0.0f)));
  e.open_container = ExtraBool(x, "qs_p_container_open", true);
  e.fluid_collide = ExtraBool(x, "qs_p_fluid_collide", false);
  e.density = std::max(1.0f, ExtraFloat(x, "qs_p_fluid_density", 1000.0f));
  e.surface = ExtraBool(x, "qs_p_fluid_surface", true);
}

// The liquid's start values: a block that fills the box when nothing else emits, and a maximum
// that holds the block.
void DeriveFluidBlock(ParticleEmitter& e) {
  const glm::ivec3 lattice = FluidLattice(e.box, e.fluid_spacing);
  if (e.burst < 1 && e.rate <= 0.0f) {
    const int64_t points = int64_t(lattice.x) * lattice.y * lattice.z;
    e.burst = static_cast<int32_t>(std::min<int64_t>(points, kMaxFluidParticles));
  }
  if (e.burst >= 1 && e.shape == kShapeBox) {
    e.shape = kShapeLattice;
    e.radius = e.fluid_spacing;
  }
  e.maximum = std::clamp(std::max(e.maximum, e.burst), 1, kMaxFluidParticles);
  // No more particles start at once than may live at once.
  e.burst = std::min(e.burst, e.maximum);
  if (e.rate <= 0.0f) {
    e.life = kNeverDies;
    e.life_random = 0.0f;
  }
  e.speed_random = 0.0f;
}

}  // namespace

glm::ivec3 FluidLattice(const glm::vec3& box, float spacing) {
  return {LatticeCount(box.x, spacing), LatticeCount(box.y, spacing), LatticeCount(box.z, spacing)};
}

void ImportParticleKeys(Scene& scene, const NodeContext& ctx, const GltfImporter& importer) {
  const nlohmann::json& x = *ctx.extras;
  if (!ExtraBool(x, "qs_particles", false)) return;
  ParticleEmitter e;
  e.rate = ExtraFloat(x, "qs_p_rate", e.rate);
  e.burst = ExtraInt(x, "qs_p_burst", e.burst);
  e.life = ExtraFloat(x, "qs_p_life", e.life);
  e.life_random = ExtraFloat(x, "qs_p_life_rand", e.life_random);
  e.speed = ExtraFloat(x, "qs_p_speed", e.speed);
  e.speed_random = ExtraFloat(x, "qs_p_speed_rand", e.speed_random);
  e.spread = ExtraFloat(x, "qs_p_spread", e.spread);
  e.box = BlenderExtent(ExtraVec3(x, "qs_p_box", glm::vec3(0.0f)));
  e.gravity_factor = ExtraFloat(x, "qs_p_gravity", e.gravity_factor);
  e.drag = ExtraFloat(x, "qs_p_drag", e.drag);
  e.start_color = ExtraVec4(x, "qs_p_color_start", e.start_color);
  e.end_color = ExtraVec4(x, "qs_p_color_end", e.end_color);
  e.start_size = ExtraFloat(x, "qs_p_size_start", e.start_size);
  e.end_size = ExtraFloat(x, "qs_p_size_end", e.end_size);
  e.additive = ExtraBool(x, "qs_p_additive", true);
  // Three-valued: a read that ignores its default found a bool or a number; otherwise automatic.
  const bool litOrOff = ExtraBool(x, "qs_p_lit", false);
  if (litOrOff == ExtraBool(x, "qs_p_lit", true)) e.lit = litOrOff ? 1 : 0;
  e.brightness = ExtraFloat(x, "qs_p_brightness", e.brightness);
  e.emitting = ExtraBool(x, "qs_p_emitting", true);
  e.maximum = ExtraInt(x, "qs_p_max", e.maximum);
  ReadParticleTexture(e, x, importer);
  const std::string shape = ExtraString(x, "qs_p_shape", "box");
  e.shape = shape == "sphere" ? 1 : shape == "ring" ? 2 : kShapeBox;
  e.radius = ExtraFloat(x, "qs_p_radius", e.radius);
  const std::vector<float> colors = ExtraNumberGroups(x, "qs_p_color_curve", 4);
  for (size_t i = 0; i + 4 <= colors.size(); i += 4)
    e.color_curve.emplace_back(colors[i], colors[i + 1], colors[i + 2], colors[i + 3]);
  e.size_curve = ExtraNumberGroups(x, "qs_p_size_curve", 1);
  e.noise = ExtraFloat(x, "qs_p_noise", e.noise);
  e.noise_scale = ExtraFloat(x, "qs_p_noise_scale", e.noise_scale);
  e.vortex = ExtraFloat(x, "qs_p_vortex", e.vortex);
  e.attraction = ExtraFloat(x, "qs_p_attract", e.attraction);
  const std::string collide = ExtraString(x, "qs_p_collide", "none");
  e.collision = collide == "bounce" ? 1 : collide == "die" ? 2 : 0;
  e.floor = ExtraFloat(x, "qs_p_floor", e.floor);
  e.bounce = ExtraFloat(x, "qs_p_bounce", e.bounce);
  e.friction = ExtraFloat(x, "qs_p_friction", e.friction);
  e.flipbook_rows = ExtraInt(x, "qs_p_flip_rows", 1);
  e.flipbook_columns = ExtraInt(x, "qs_p_flip_cols", 1);
  e.flipbook_fps = ExtraFloat(x, "qs_p_flip_fps", e.flipbook_fps);
  e.stretch = ExtraFloat(x, "qs_p_stretch", e.stretch);
  e.burst_source = ExtraString(x, "qs_p_burst_from", "");
  e.burst_count = ExtraInt(x, "qs_p_burst_count", e.burst_count);
  e.burst_on_hit = ExtraString(x, "qs_p_burst_on", "death") == "hit";
  if (ExtraBool(x, "qs_p_fluid", false)) {
    ReadFluidKeys(e, x);
    DeriveFluidBlock(e);
  } else {
    e.maximum = static_cast<int32_t>(LevelNumbers().Clamp("qs_p_max", e.maximum, 0.0, kMostParticles));
    // More born at once than may live at once would lap the emitter's ring, millions of times over.
    if (e.burst > std::max(1, e.maximum))
      e.burst = static_cast<int32_t>(LevelNumbers().Clamp("qs_p_burst", e.burst, 0.0, std::max(1, e.maximum)));
  }
  scene.registry.EmplaceOrReplace<ParticleEmitter>(ctx.entity, std::move(e));
}

}  // namespace qs
