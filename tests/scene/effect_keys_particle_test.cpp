// Particle emitters and liquids from node keys, with the liquid's start block.
#include <glm/vec3.hpp>

#include "render/RenderComponents.h"
#include "scene/Texture.h"
#include "scene/effect_keys_fixture.h"

namespace qs::test {
namespace {

using ParticleKeysTest = EffectKeysTest;

// Runs ImportParticleKeys on single nodes and checks the ParticleEmitter it leaves on the entity.
// The tests go from the key that switches an emitter on, through the plain emitter fields and the
// named choices, to the extra rules for liquids and the loading of the particle image. For a
// liquid the fields depend on each other: rate, box and spacing give the burst, and the burst in
// turn can raise the maximum. FluidLattice is also called directly, so that the burst can be
// compared with the grid it comes from.
TEST_F(ParticleKeysTest, OnlyQsParticlesMakesAnEmitter) {
  // The last text is a JSON array, in which no key can be found, so it must pass through without
  // an emitter or an exception.
  for (const char* extras : {R"({"qs_p_rate": 5})", R"({"qs_particles": false, "qs_p_rate": 5})", "[1, 2]"}) {
    auto node = MakeNode(extras);
    ImportParticleKeys(scene, node->ctx, Importer());
    EXPECT_EQ(Get<ParticleEmitter>(node->ctx.entity), nullptr) << extras;
  }
  // The number 1 switches the emitter on just as true does.
  auto node = MakeNode(R"({"qs_particles": 1})");
  ImportParticleKeys(scene, node->ctx, Importer());
  const ParticleEmitter& e = *Get<ParticleEmitter>(node->ctx.entity);
  // A component built with no keys supplies the expected rate, so this check follows a change of
  // that default, unlike the literal numbers below.
  const ParticleEmitter defaults;
  EXPECT_FLOAT_EQ(e.rate, defaults.rate);
  EXPECT_EQ(e.maximum, 2000);
  EXPECT_EQ(e.lit, -1) << "no qs_p_lit: automatic";
  EXPECT_EQ(e.shape, 0);
  EXPECT_FALSE(e.fluid);
  EXPECT_EQ(e.texture, nullptr);
  EXPECT_FLOAT_EQ(e.speed_random, 0.3f) << "only a liquid loses its random speed";
}

TEST_F(ParticleKeysTest, EmitterKeysInTheirFields) {
  // qs_p_color_end has a fifth number, which is dropped.
  auto node = MakeNode(R"({"qs_particles": true, "qs_p_rate": 40, "qs_p_burst": 12, "qs_p_life": 3,
      "qs_p_life_rand": 0.5, "qs_p_speed": 4, "qs_p_speed_rand": 0.1, "qs_p_spread": 10, "qs_p_box": [1, 2, 3],
      "qs_p_gravity": -1, "qs_p_drag": 0.25, "qs_p_color_start": [0.1, 0.2, 0.3, 0.4], "qs_p_color_end": [0.5, 0.6, 0.7, 0.8, 9],
      "qs_p_size_start": 1, "qs_p_size_end": 2, "qs_p_additive": false, "qs_p_lit": false, "qs_p_brightness": 3,
      "qs_p_emitting": false, "qs_p_max": 64, "qs_p_shape": "ring", "qs_p_radius": 0.75,
      "qs_p_color_curve": [1, 0, 0, 1, 0, 1, 0, 0.5, 9, 9], "qs_p_size_curve": [0.1, 0.5, 1],
      "qs_p_noise": 0.2, "qs_p_noise_scale": 4, "qs_p_vortex": 1.5, "qs_p_attract": -2, "qs_p_collide": "die",
      "qs_p_floor": -0.5, "qs_p_bounce": 0.9, "qs_p_friction": 0.7, "qs_p_flip_rows": 0, "qs_p_flip_cols": 4,
      "qs_p_flip_fps": 12, "qs_p_stretch": 0.3, "qs_p_burst_from": "Gun", "qs_p_burst_count": 3,
      "qs_p_burst_on": "hit"})");
  ImportParticleKeys(scene, node->ctx, Importer());
  const ParticleEmitter& e = *Get<ParticleEmitter>(node->ctx.entity);
  EXPECT_FLOAT_EQ(e.rate, 40);
  EXPECT_EQ(e.burst, 12);
  EXPECT_FLOAT_EQ(e.life, 3);
  EXPECT_FLOAT_EQ(e.life_random, 0.5f);
  EXPECT_FLOAT_EQ(e.speed, 4);
  EXPECT_FLOAT_EQ(e.speed_random, 0.1f);
  EXPECT_FLOAT_EQ(e.spread, 10);
  // An extent has no direction, so y and z swap without a change of sign. A position would have
  // become (1, 3, -2).
  EXPECT_EQ(e.box, glm::vec3(1, 3, 2)) << "a Blender extent";
  EXPECT_FLOAT_EQ(e.gravity_factor, -1);
  EXPECT_FLOAT_EQ(e.drag, 0.25f);
  EXPECT_EQ(e.start_color, glm::vec4(0.1f, 0.2f, 0.3f, 0.4f));
  EXPECT_EQ(e.end_color, glm::vec4(0.5f, 0.6f, 0.7f, 0.8f));
  EXPECT_FLOAT_EQ(e.start_size, 1);
  EXPECT_FLOAT_EQ(e.end_size, 2);
  EXPECT_FALSE(e.additive);
  EXPECT_EQ(e.lit, 0);
  EXPECT_FLOAT_EQ(e.brightness, 3);
  EXPECT_FALSE(e.emitting);
  EXPECT_EQ(e.maximum, 64);
  // Names are stored as numbers: "sphere" is 1 and "ring" is 2, and for collisions "bounce" is 1
  // and "die" is 2.
  EXPECT_EQ(e.shape, 2);
  EXPECT_FLOAT_EQ(e.radius, 0.75f);
  // The curve is cut into colours of four numbers, [1, 0, 0, 1] and [0, 1, 0, 0.5]. The size is
  // asserted because the next line reads entry 1.
  ASSERT_EQ(e.color_curve.size(), 2u) << "ten numbers: two entries, two left over";
  EXPECT_EQ(e.color_curve[1], glm::vec4(0, 1, 0, 0.5f));
  EXPECT_EQ(e.size_curve, (std::vector<float>{0.1f, 0.5f, 1.0f}));
  EXPECT_FLOAT_EQ(e.noise, 0.2f);
  EXPECT_FLOAT_EQ(e.noise_scale, 4);
  EXPECT_FLOAT_EQ(e.vortex, 1.5f);
  EXPECT_FLOAT_EQ(e.attraction, -2);
  EXPECT_EQ(e.collision, 2);
  EXPECT_FLOAT_EQ(e.floor, -0.5f);
  EXPECT_FLOAT_EQ(e.bounce, 0.9f);
  EXPECT_FLOAT_EQ(e.friction, 0.7f);
  EXPECT_EQ(e.flipbook_rows, 0) << "stored as read";
  EXPECT_EQ(e.flipbook_columns, 4);
  EXPECT_FLOAT_EQ(e.flipbook_fps, 12);
  EXPECT_FLOAT_EQ(e.stretch, 0.3f);
  EXPECT_EQ(e.burst_source, "Gun");
  EXPECT_EQ(e.burst_count, 3);
  EXPECT_TRUE(e.burst_on_hit);
  EXPECT_FALSE(e.fluid);
}

struct NamedChoice {
  const char* extras;
  // lit has three states: -1 for automatic, 0 for off and 1 for on.
  int32_t shape, collision, lit;
  bool burstOnHit;
};

TEST_F(ParticleKeysTest, NamesAreMatchedExactly) {
  // A name in another case or an unknown one falls back to 0. Numbers are not taken as names
  // either: the 1 and 2 in the fourth case are the stored values of "sphere" and "die", yet both
  // fields stay 0. For qs_p_lit a number does count, so 0 means off, while text and null leave it
  // automatic.
  const NamedChoice cases[] = {
      {R"({"qs_p_shape": "sphere", "qs_p_collide": "bounce", "qs_p_lit": true})", 1, 1, 1, false},
      {R"({"qs_p_shape": "Sphere", "qs_p_collide": "Bounce", "qs_p_lit": 0})", 0, 0, 0, false},
      {R"({"qs_p_shape": "lattice", "qs_p_collide": "none", "qs_p_burst_on": "death"})", 0, 0, -1, false},
      {R"({"qs_p_shape": 1, "qs_p_collide": 2, "qs_p_burst_on": "Hit", "qs_p_lit": "yes"})", 0, 0, -1, false},
      {R"({"qs_p_burst_on": "hit", "qs_p_lit": null})", 0, 0, -1, true},
  };
  for (const NamedChoice& c : cases) {
    SCOPED_TRACE(c.extras);
    // The cases hold only the keys under test. The key every emitter needs is added here, and the
    // object is turned back into text because MakeNode takes text.
    nlohmann::json x = nlohmann::json::parse(c.extras);
    x["qs_particles"] = true;
    auto node = MakeNode(x.dump());
    ImportParticleKeys(scene, node->ctx, Importer());
    const ParticleEmitter& e = *Get<ParticleEmitter>(node->ctx.entity);
    EXPECT_EQ(e.shape, c.shape);
    EXPECT_EQ(e.collision, c.collision);
    EXPECT_EQ(e.lit, c.lit) << "a value that is no bool or number reads as absent";
    EXPECT_EQ(e.burst_on_hit, c.burstOnHit);
  }
}

struct FluidCase {
  const char* what;
  const char* extras;  // added to {"qs_particles": true, "qs_p_fluid": true}
  int32_t burst, maximum, shape;
  // A start block (shape 3) has the liquid's spacing as its radius, a sphere keeps its own, and a
  // stream without a burst stays at 0.
  float radius, life, lifeRandom;
};

// Without a positive rate nothing flows in later, so the liquid starts as one block: the burst is
// the number of lattice points, the life becomes 1e9 and its random part 0. With a positive rate
// there is a burst only if one is given, and the life keeps its defaults. In both cases the
// maximum is raised to the burst.
TEST_F(ParticleKeysTest, ALiquidsStartBlock) {
  // A box of [2, 2, 2] at 0.25 holds 16 * 16 * 16 = 4096 points, more than the default maximum of
  // 2000. A box of [10, 10, 10] at 0.1 would hold 200 a side, 8 million in all, and is cut to
  // 100000, which also overrides the given maximum of 10. A rate of -1 counts as no stream, and
  // the maximum of -7 becomes 1.
  const FluidCase cases[] = {
      {"a still block fills its box", R"({"qs_p_rate": 0, "qs_p_box": [1, 2, 0.5], "qs_p_fluid_spacing": 0.25})", 512,
       2000, 3, 0.25f, 1e9f, 0.0f},
      {"a block larger than the maximum raises it", R"({"qs_p_rate": 0, "qs_p_box": [2, 2, 2], "qs_p_fluid_spacing": 0.25})",
       4096, 4096, 3, 0.25f, 1e9f, 0.0f},
      {"a block past the particle limit is cut to it",
       R"({"qs_p_rate": 0, "qs_p_box": [10, 10, 10], "qs_p_fluid_spacing": 0.1, "qs_p_max": 10})", 100000, 100000, 3,
       0.1f, 1e9f, 0.0f},
      {"a steady stream makes no block", R"({"qs_p_rate": 30, "qs_p_box": [1, 1, 1]})", 0, 2000, 0, 0.0f, 2.0f, 0.3f},
      {"a given burst keeps its count", R"({"qs_p_rate": 30, "qs_p_burst": 50, "qs_p_max": 10})", 50, 50, 3, 0.1f,
       2.0f, 0.3f},
      {"a sphere stays a sphere", R"({"qs_p_rate": 0, "qs_p_shape": "sphere", "qs_p_radius": 2})", 1, 2000, 1, 2.0f,
       1e9f, 0.0f},
      {"a zero maximum holds at least the burst", R"({"qs_p_rate": -1, "qs_p_max": 0})", 1, 1, 3, 0.1f, 1e9f, 0.0f},
      {"a negative maximum without a burst is 1", R"({"qs_p_rate": 5, "qs_p_max": -7})", 0, 1, 0, 0.0f, 2.0f, 0.3f},
  };
  for (const FluidCase& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json x = nlohmann::json::parse(c.extras);
    x["qs_particles"] = true;
    x["qs_p_fluid"] = true;
    auto node = MakeNode(x.dump());
    ImportParticleKeys(scene, node->ctx, Importer());
    const ParticleEmitter& e = *Get<ParticleEmitter>(node->ctx.entity);
    EXPECT_TRUE(e.fluid);
    EXPECT_EQ(e.burst, c.burst);
    EXPECT_EQ(e.maximum, c.maximum);
    EXPECT_LE(e.burst, e.maximum) << "no more start at once than may live";
    EXPECT_EQ(e.shape, c.shape);
    EXPECT_FLOAT_EQ(e.radius, c.radius);
    EXPECT_FLOAT_EQ(e.life, c.life);
    EXPECT_FLOAT_EQ(e.life_random, c.lifeRandom);
    // No case gives qs_p_speed_rand, so this shows a liquid's default of 0 in place of the usual
    // 0.3, not what happens to a given value.
    EXPECT_FLOAT_EQ(e.speed_random, 0.0f);
  }
}

TEST_F(ParticleKeysTest, TheLatticeOfABlenderBox) {
  auto node = MakeNode(R"({"qs_particles": true, "qs_p_fluid": true, "qs_p_rate": 0, "qs_p_box": [1, 2, 0.5],
      "qs_p_fluid_spacing": 0.25})");
  ImportParticleKeys(scene, node->ctx, Importer());
  const ParticleEmitter& e = *Get<ParticleEmitter>(node->ctx.entity);
  EXPECT_EQ(e.box, glm::vec3(1, 0.5f, 2));
  // The box holds half extents, so a side has 2 * extent / spacing points: 2 / 0.25 = 8, 1 / 0.25
  // = 4 and 4 / 0.25 = 16.
  const glm::ivec3 lattice = FluidLattice(e.box, e.fluid_spacing);
  EXPECT_EQ(lattice, glm::ivec3(8, 4, 16));
  EXPECT_EQ(e.burst, lattice.x * lattice.y * lattice.z);
  EXPECT_EQ(e.burst, 512);

  EXPECT_EQ(FluidLattice(glm::vec3(0.0f), 0.1f), glm::ivec3(1)) << "an empty box still holds one point a side";
  // A negative side and one of 0.08 / 0.1 = 0.8 points both give 1. The third is far beyond an
  // int32 and must be cut to its largest value, since converting such a float directly is
  // undefined.
  EXPECT_EQ(FluidLattice(glm::vec3(-3.0f, 0.04f, 3e38f), 0.1f), glm::ivec3(1, 1, 2147483647));
}

TEST_F(ParticleKeysTest, LiquidKeysAndTheirBounds) {
  // Most of these values lie outside their bounds: the spacing of 0 is raised to 0.01, which keeps
  // the lattice from dividing by zero, the 40 substeps are cut to 12, and the density of 0 becomes
  // 1.
  auto node = MakeNode(R"({"qs_particles": true, "qs_p_fluid": true, "qs_p_fluid_spacing": 0, "qs_p_fluid_viscosity": -1,
      "qs_p_fluid_tension": -2, "qs_p_fluid_iterations": 0, "qs_p_fluid_max_substeps": 40, "qs_p_container": [1, 2, 3],
      "qs_p_container_open": false, "qs_p_fluid_collide": true, "qs_p_fluid_density": 0, "qs_p_fluid_surface": false})");
  ImportParticleKeys(scene, node->ctx, Importer());
  const ParticleEmitter& e = *Get<ParticleEmitter>(node->ctx.entity);
  EXPECT_FLOAT_EQ(e.fluid_spacing, 0.01f);
  EXPECT_FLOAT_EQ(e.viscosity, 0.0f);
  EXPECT_FLOAT_EQ(e.surface_tension, 0.0f);
  EXPECT_EQ(e.iterations, 1);
  EXPECT_EQ(e.max_substeps, 12);
  EXPECT_EQ(e.container, glm::vec3(1, 3, 2));
  EXPECT_FALSE(e.open_container);
  EXPECT_TRUE(e.fluid_collide);
  EXPECT_FLOAT_EQ(e.density, 1.0f);
  EXPECT_FALSE(e.surface);

  // The first node tried the lower bound of the iterations, so the upper one, 10, needs a node of
  // its own.
  auto many = MakeNode(R"({"qs_particles": true, "qs_p_fluid": true, "qs_p_fluid_iterations": 25})");
  ImportParticleKeys(scene, many->ctx, Importer());
  EXPECT_EQ(Get<ParticleEmitter>(many->ctx.entity)->iterations, 10);

  // Without qs_p_fluid the 25 and the 5 are ignored, and the defaults of 3 and 0.1 remain.
  auto plain = MakeNode(R"({"qs_particles": true, "qs_p_fluid_iterations": 25, "qs_p_fluid_spacing": 5})");
  ImportParticleKeys(scene, plain->ctx, Importer());
  EXPECT_EQ(Get<ParticleEmitter>(plain->ctx.entity)->iterations, 3) << "liquid keys are read only for a liquid";
  EXPECT_FLOAT_EQ(Get<ParticleEmitter>(plain->ctx.entity)->fluid_spacing, 0.1f);
}

TEST_F(ParticleKeysTest, TheParticleImage) {
  // Width and height differ, so swapping them would show in the checks below.
  WriteBinary(dir / "spark.png", SolidPng(4, 2, 255, 128, 0));
  // This file has bytes that are no image, while empty.png has none at all. The two are handled
  // differently: only the first leads to a warning.
  WriteText(dir / "broken.png", "not a picture");
  WriteText(dir / "empty.png", "");

  auto good = MakeNode(R"({"qs_particles": true, "qs_p_texture": "spark.png"})");
  ImportParticleKeys(scene, good->ctx, Importer());
  const ParticleEmitter& e = *Get<ParticleEmitter>(good->ctx.entity);
  ASSERT_NE(e.texture, nullptr);
  EXPECT_EQ(e.texture->width, 4);
  EXPECT_EQ(e.texture->height, 2);
  EXPECT_TRUE(e.texture->srgb);

  // Cleared before the loop and checked after it, so neither the missing nor the empty file may
  // add a line.
  log.Clear();
  for (const char* name : {"missing.png", "empty.png"}) {
    auto node = MakeNode(std::string(R"({"qs_particles": true, "qs_p_texture": ")") + name + "\"}");
    ImportParticleKeys(scene, node->ctx, Importer());
    ASSERT_NE(Get<ParticleEmitter>(node->ctx.entity), nullptr);
    EXPECT_EQ(Get<ParticleEmitter>(node->ctx.entity)->texture, nullptr);
  }
  EXPECT_TRUE(log.Lines().empty()) << "a file that gives no bytes is not reported";

  auto broken = MakeNode(R"({"qs_particles": true, "qs_p_texture": "broken.png"})");
  ImportParticleKeys(scene, broken->ctx, Importer());
  EXPECT_EQ(Get<ParticleEmitter>(broken->ctx.entity)->texture, nullptr);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].level, "warn ");
  // rfind with position 0 returns 0 only if the text starts with this prefix. What follows the
  // prefix is left open.
  EXPECT_EQ(log.Lines()[0].text.rfind("Could not decode image: ", 0), 0u) << log.Lines()[0].text;
}

}  // namespace
}  // namespace qs::test
