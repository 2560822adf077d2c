// The GPU fluid's set-up arithmetic and read-back, and the particle curve rows: what both
// renderers upload and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>

#include <glm/gtc/matrix_transform.hpp>

#include "physics/FluidField.h"
#include "render/Fluids.h"
#include "render/ParticleRecords.h"
#include "render/RenderComponents.h"

namespace qs {
namespace {

// Double precision keeps the expected density more exact than the float it is compared with.
constexpr double kPi = 3.14159265358979323846;

TEST(FluidRecords, GridWordsAndSubStepsFollowTheirTables) {
  struct Words {
    uint32_t n, words;
  };
  // The size is 2 T + 1 + n words, where T is a power of two, at least 1024 and at least 2 n. 512
  // slots fit T = 1024, giving 2048 + 1 + 512 = 2561; one slot more needs T = 2048, giving 4096 +
  // 1 + 513 = 4610.
  for (const Words& w : {Words{0, 2049}, Words{600, 4697}, Words{512, 2561}, Words{513, 4610}}) {
    EXPECT_EQ(FluidGridWords(w.n), w.words) << w.n << " slots";
  }
  struct Steps {
    float dt;
    int32_t max;
    int32_t count;
    float step;
  };
  // 0.05 s in four steps is 0.0125 s each. 0.5 s is cut to 0.1 s in all, so twelve steps of 1/120
  // s. A maximum of 0 still gives one step, held to 1/60 s. Zero, negative and NaN times give one
  // step of length 0.
  const Steps steps[] = {
      {0.0f, 4, 1, 0.0f},          {1.0f / 120.0f, 4, 1, 1.0f / 120.0f}, {0.05f, 4, 4, 0.0125f},
      {0.5f, 12, 12, 1.0f / 120.0f}, {0.05f, 0, 1, 1.0f / 60.0f},       {-1.0f, 4, 1, 0.0f},
      {std::numeric_limits<float>::quiet_NaN(), 4, 1, 0.0f},
  };
  for (const Steps& s : steps) {
    // -1 is no valid step, so an output that was never written fails the comparison.
    float step = -1.0f;
    EXPECT_EQ(FluidSubsteps(s.dt, s.max, step), s.count) << s.dt << ", " << s.max;
    EXPECT_NEAR(step, s.step, 1e-7f) << s.dt << ", " << s.max;
  }
}

TEST(FluidRecords, AFluidStepsOnlyOnceEnoughTimeBuiltUp) {
  ParticleEmitter emitter;
  // TakeParticleStep leaves elapsed as it is, so the second call adds the same 1/300 s again: the
  // first keeps 1/300 and returns 0, the second hands out 2/300 = 1/150 and empties the
  // accumulator.
  emitter.elapsed = 1.0f / 300.0f;
  EXPECT_EQ(TakeParticleStep(emitter), 0.0f);
  EXPECT_FLOAT_EQ(emitter.fluid_accumulator, 1.0f / 300.0f) << "kept for the next frame";
  EXPECT_FLOAT_EQ(TakeParticleStep(emitter), 1.0f / 150.0f);
  EXPECT_EQ(emitter.fluid_accumulator, 0.0f);
}

TEST(FluidRecords, OrderedIntegersSortLikeTheirFloatsAndComeBackBitForBit) {
  // The list must stay in ascending order, because each entry is compared with the one before it.
  // -0.0 comes before 0.0, and the two must map to different integers.
  const float values[] = {-std::numeric_limits<float>::infinity(), -FLT_MAX, -1e30f, -1.0f, -FLT_TRUE_MIN, -0.0f,
                          0.0f, FLT_TRUE_MIN, 1.0f, 1e30f, FLT_MAX, std::numeric_limits<float>::infinity()};
  for (size_t i = 0; i < std::size(values); ++i) {
    const uint32_t ordered = OrderedFromFloat(values[i]);
    // Compared as bits, since -0.0 == 0.0 as floats and a lost sign would go unnoticed.
    EXPECT_EQ(std::bit_cast<uint32_t>(FloatFromOrdered(ordered)), std::bit_cast<uint32_t>(values[i])) << values[i];
    if (i > 0) EXPECT_LT(OrderedFromFloat(values[i - 1]), ordered) << values[i - 1] << " < " << values[i];
  }
  // Non-negative floats get their sign bit set and negative ones have all bits flipped. 1e30f is
  // 0x7149F2CA and becomes 0xF149F2CA; -1e30f is 0xF149F2CA and becomes 0x0EB60D35.
  EXPECT_EQ(OrderedFromFloat(1e30f), 0xF149F2CAu);
  EXPECT_EQ(OrderedFromFloat(-1e30f), 0x0EB60D35u);
}

// Kind 0 is a sphere, with its radius repeated on all three axes of the size; the packed shapes
// below show the same three values.
FluidCollider Sphere(Entity e, glm::vec3 centre, float radius) {
  FluidCollider c;
  c.entity = e;
  c.kind = 0;
  c.centre = centre;
  c.size = glm::vec3(radius);
  return c;
}

// Sets only what the record tests vary and leaves the rest at the emitter's defaults, so a test
// that needs a certain density or drag has to set it itself.
ParticleEmitter Fluid(float spacing, bool collide) {
  ParticleEmitter emitter;
  emitter.fluid = true;
  emitter.fluid_spacing = spacing;
  emitter.fluid_collide = collide;
  return emitter;
}

TEST(FluidRecords, TheRecordCarriesTheLatticesDensityAndTheStartValues) {
  ParticleEmitter emitter = Fluid(0.1f, false);
  emitter.viscosity = 0.05f;
  emitter.surface_tension = 2.0f;
  emitter.drag = 0.3f;
  emitter.gravity_factor = 0.5f;
  emitter.container = {1, 2, 3};
  emitter.open_container = false;
  emitter.density = 800.0f;
  const glm::mat4 container = glm::translate(glm::mat4(1.0f), glm::vec3(4, 5, 6));
  FluidShapeRefs refs;
  refs.shapes = {7, 8, 9, 10};
  const GpuFluid f = MakeGpuFluid(emitter, container, 100, 600, 2000, 40, 0.01f, {0, -10, 0}, refs);

  // The third value is derived, not passed in: 600 slots need a table of 2048, the same T that
  // FluidGridWords uses.
  EXPECT_EQ(f.range, glm::uvec4(100, 600, 2048, 2000));
  EXPECT_EQ(f.offs.x, 40u);
  // The smoothing radius h is twice the 0.1 spacing.
  EXPECT_FLOAT_EQ(f.sim.x, 0.2f);
  // At rest in the lattice: itself, 6 neighbours at s, 12 at s sqrt 2 and 8 at s sqrt 3 (those at
  // 2 s = h and beyond add nothing).
  const double h = 0.2;
  // Each weight is (1 - r²/h²)³: 0.75³ = 0.421875 at s, 0.5³ = 0.125 at s sqrt 2 and 0.25³ =
  // 0.015625 at s sqrt 3. They sum to 5.15625, and times 195.8 that is about 1010, near the 1000
  // particles per cubic metre of a 0.1 lattice.
  const double density = 315.0 / (64.0 * kPi * std::pow(h, 3)) * (1.0 + 6 * 0.421875 + 12 * 0.125 + 8 * 0.015625);
  EXPECT_NEAR(f.sim.y, density, density * 1e-5);
  EXPECT_FLOAT_EQ(f.sim.z, 0.01f);
  // The gradient term is recovered from the record and not computed again, so the test pins its
  // sign and how sim2.y depends on it, but not its value.
  const double gradient = f.sim.w / 0.3;
  EXPECT_GT(gradient, 0.0);
  EXPECT_NEAR(f.sim2.y, 2.0 * 0.1 / (1.05 * gradient), 1e-6 * std::fabs(f.sim2.y));
  // sim2.y is compared with itself here, as the line above has checked it with a tolerance; only
  // the other three count.
  EXPECT_EQ(f.sim2, glm::vec4(0.05f, f.sim2.y, 4.0f, 0.3f));
  // Gravity of -10 times the factor 0.5.
  EXPECT_EQ(f.gravity, glm::vec4(0, -5, 0, 0));
  EXPECT_EQ(f.box, glm::vec4(1, 2, 3, 0));
  EXPECT_EQ(f.shapes, refs.shapes);
  EXPECT_FLOAT_EQ(f.coll.x, 0.05f);
  // A particle's mass is the density times the spacing cubed: 800 x 0.1³ = 0.8.
  EXPECT_NEAR(f.coll.y, 800.0f * 0.001f, 1e-6f);
  EXPECT_EQ(f.toWorld, container);
  // toLocal undoes the container's matrix, so the container's centre in the world must come out as
  // the origin.
  EXPECT_NEAR(glm::distance(glm::vec3(f.toLocal * glm::vec4(4, 5, 6, 1)), glm::vec3(0)), 0.0f, 1e-6f);
  // The three minimums start at +1e30 and the three maximums at -1e30, both as ordered integers,
  // so the first counted particle replaces them.
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(f.stats[a], 0xF149F2CAu);
    EXPECT_EQ(f.stats[4 + a], 0x0EB60D35u);
  }
  EXPECT_EQ(f.stats[3], 0u);
  EXPECT_TRUE(std::all_of(std::begin(f.pushes), std::end(f.pushes), [](int32_t v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(std::begin(f.window), std::end(f.window), [](float v) { return v == 0.0f; }));

  // Density scales with the lattice: the same number of neighbours per s^3.
  const GpuFluid half = MakeGpuFluid(Fluid(0.05f, false), container, 0, 1, 0, 0, 0.01f, {}, {});
  // With half the spacing the density is 8 times as high and s³ is 8 times as small, so the
  // product stays at about 1.01.
  EXPECT_NEAR(half.sim.y * 0.05 * 0.05 * 0.05, f.sim.y * 0.001, f.sim.y * 1e-8);
  // Too fine a spacing is taken as 0.005 everywhere.
  const GpuFluid fine = MakeGpuFluid(Fluid(0.001f, false), container, 0, 1, 0, 0, 0.01f, {}, {});
  // The fine spacing must give exactly the values of 0.005, not only the same radius; with h = 2 s
  // that makes 0.01.
  const GpuFluid floor = MakeGpuFluid(Fluid(0.005f, false), container, 0, 1, 0, 0, 0.01f, {}, {});
  EXPECT_FLOAT_EQ(fine.sim.x, 0.01f);
  EXPECT_EQ(fine.sim, floor.sim);
  EXPECT_EQ(fine.coll, floor.coll);
}

TEST(FluidRecords, TheBoundarySwitchIsOffOnlyForExactlyZero) {
  // A null pointer is a valid argument and leaves the switch on.
  EXPECT_TRUE(FluidBoundaryFrom(nullptr));
  EXPECT_FALSE(FluidBoundaryFrom("0"));
  // Reading the text as a number, or looking at its first character only, would turn the switch
  // off here.
  EXPECT_TRUE(FluidBoundaryFrom("00"));
  EXPECT_TRUE(FluidBoundaryFrom(""));
  EXPECT_TRUE(FluidBoundaryFrom("1"));
  EXPECT_EQ(FluidBoundaryOn(), FluidBoundaryOn()) << "read once";
}

TEST(FluidRecords, AtMost64CollidersArePackedBinnedAndGetWindows) {
  ParticleEmitter emitter = Fluid(0.1f, true);
  // Rows of ten, 0.5 apart, with the entity number equal to the index. Collider 63 is therefore at
  // x = 3 x 0.5 = 1.5 and z = 6 x 0.5 = 3, and the last six go past the limit of 64.
  for (uint32_t k = 0; k < 70; ++k) {
    emitter.fluid_colliders.push_back(Sphere(static_cast<Entity>(k), {0.5f * static_cast<float>(k % 10), 1.0f,
                                                                      0.5f * static_cast<float>(k / 10)}, 0.2f));
  }
  // With five entries already there, offsets counted from this fluid's own start instead of the
  // start of the shared array would be wrong by 5.
  std::vector<glm::vec4> shapes(5, glm::vec4(-7.0f));  // another fluid's shapes come first
  const FluidShapeRefs refs = PackFluidShapes(emitter, 3, shapes);
  EXPECT_EQ(refs.shapes.x, 5u);
  EXPECT_EQ(refs.shapes.y, 64u);
  EXPECT_EQ(refs.shapes.w, 3u);
  EXPECT_EQ(shapes[5], glm::vec4(0, 1, 0, 0));
  // A collider takes three vec4s: the first holds its centre with the kind in w, the third its
  // size. Collider 63 starts at 5 + 189 = 194.
  EXPECT_EQ(shapes[5 + 3 * 63], glm::vec4(1.5f, 1, 3, 0)) << "collider 63";
  EXPECT_EQ(shapes[5 + 3 * 63 + 2], glm::vec4(0.2f, 0.2f, 0.2f, 0.0f));

  // The bins: header, sizes, (first, count) pairs, then each cell's run of collider indices.
  const uint32_t bins = refs.fieldDims.w;
  EXPECT_EQ(bins, 5u + 3u * 64u);
  const glm::vec4 header = shapes[bins], dims = shapes[bins + 1];
  EXPECT_NEAR(header.x, 0.0f - 0.2f - 0.5f, 1e-5f) << "the union starts reach + 5 s below the first";
  // x spans 4.5 + 2 x 0.7 = 5.9, so a cell is 5.9 / 8 = 0.7375 wide, and the 4.4 along z takes six
  // of them.
  const int nx = static_cast<int>(dims.x), ny = static_cast<int>(dims.y), nz = static_cast<int>(dims.z);
  EXPECT_GE(nx, 1);
  EXPECT_LE(nx, 8);
  EXPECT_EQ(ny, 2) << "the cell is an eighth of the widest extent (5.9 m); 1.4 m of height takes two";
  const int cells = nx * ny * nz;
  // Two (first, count) pairs share a vec4, and the + 1 rounds up for an odd number of cells. 96
  // cells take 48 vec4s, so the index list would start at 197 + 2 + 48 = 247.
  EXPECT_EQ(static_cast<uint32_t>(dims.w), bins + 2 + (cells + 1) / 2);
  std::vector<int> seen(64, 0);
  size_t listed = 0;
  for (int c = 0; c < cells; ++c) {
    const glm::vec4 pair = shapes[bins + 2 + c / 2];
    // Even cells have their pair in x and y, odd ones in z and w.
    const float first = c % 2 == 0 ? pair.x : pair.z, count = c % 2 == 0 ? pair.y : pair.w;
    EXPECT_EQ(static_cast<size_t>(first), listed) << "runs follow each other in cell order";
    for (int i = 0; i < static_cast<int>(count); ++i) {
      // dims.w counts vec4s while first counts single floats, hence the factor 4. With a list at
      // 247 and first = 5 the position is 993: vec4 248, component 1.
      const size_t at = static_cast<size_t>(dims.w) * 4 + static_cast<size_t>(first) + i;
      ++seen[static_cast<int>(shapes[at / 4][static_cast<int>(at % 4)])];
    }
    listed += static_cast<size_t>(count);
  }
  // A sphere that reaches into several cells is listed in each of them, so the test asks for at
  // least one entry, not exactly one.
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n >= 1; })) << "every collider in a bin";
  // The third value is where a level field would begin; without one it equals the end of the
  // array.
  EXPECT_EQ(refs.shapes.z, shapes.size()) << "no level field";
  EXPECT_EQ(refs.fieldDims.x, 0u);

  const GpuFluid f = MakeGpuFluid(emitter, glm::mat4(1.0f), 0, 10, 0, 0, 0.01f, {}, refs);
  // The window starts two spacings below the sphere's lowest point, at 0.6, and its 0.8 of height
  // is cut into 8 slabs of 0.1. Each body has two floats, start and slab height, so index 127 is
  // the slab height of body 63.
  EXPECT_FLOAT_EQ(f.window[0], 1.0f - 0.2f - 0.2f);
  EXPECT_FLOAT_EQ(f.window[1], 2.0f * 0.4f / 8.0f);
  EXPECT_FLOAT_EQ(f.window[127], 0.1f) << "collider 63 gets a window";
  std::vector<Entity> entities;
  for (const FluidCollider& c : emitter.fluid_colliders) entities.push_back(c.entity);
  GpuFluid pushed = f;
  // Six integers a body, so 6 k is the x push of body k. Without a push, bodies that no particle
  // came near would get no report.
  for (int k = 0; k < 64; ++k) pushed.pushes[6 * k] = 1000;
  UnpackFluidStats(pushed, emitter, entities);
  ASSERT_EQ(emitter.fluid_reports.size(), 64u) << "the 65th to 70th get no body force";
  EXPECT_EQ(emitter.fluid_reports.back().entity, static_cast<Entity>(63));
}

TEST(FluidRecords, AFluidThatDoesNotCollideGetsNoShapesEvenWithALevelField) {
  ParticleEmitter emitter = Fluid(0.1f, false);
  emitter.fluid_colliders.push_back(Sphere(static_cast<Entity>(1), {0, 0, 0}, 1.0f));
  auto field = std::make_shared<FluidField>();
  field->origin = {-1, -2, -3};
  field->cell = 0.25f;
  field->nx = 3, field->ny = 1, field->nz = 1;
  field->distances = {0.5f, -0.25f, 2.0f};
  emitter.fluid_field = field;
  std::vector<glm::vec4> shapes;
  // With collision off both the sphere and the field are ignored, and even the last argument, 2,
  // doesn't reach the record.
  const FluidShapeRefs none = PackFluidShapes(emitter, 2, shapes);
  EXPECT_EQ(none.shapes, glm::uvec4(0));
  EXPECT_EQ(none.fieldDims, glm::uvec4(0));
  EXPECT_EQ(none.fieldLo, glm::vec4(0));
  EXPECT_TRUE(shapes.empty());
  const GpuFluid f = MakeGpuFluid(emitter, glm::mat4(1.0f), 0, 10, 0, 0, 0.01f, {}, none);
  EXPECT_TRUE(std::all_of(std::begin(f.window), std::end(f.window), [](float v) { return v == 0.0f; }));

  // Colliding, the same field lands after the (empty) collider list, its last vec4 padded with 1000.
  emitter.fluid_colliders.clear();
  emitter.fluid_collide = true;
  const FluidShapeRefs refs = PackFluidShapes(emitter, 2, shapes);
  // No colliders means no bins either, so the field begins at 0 and fieldDims.w stays 0. The 2 is
  // the argument passed through.
  EXPECT_EQ(refs.shapes, glm::uvec4(0, 0, 0, 2));
  EXPECT_EQ(refs.fieldDims, glm::uvec4(3, 1, 1, 0));
  EXPECT_EQ(refs.fieldLo, glm::vec4(-1, -2, -3, 0.25f));
  ASSERT_EQ(shapes.size(), 1u);
  // Three distances leave one component of the vec4 free, and the large padding reads as far away
  // from the solid.
  EXPECT_EQ(shapes[0], glm::vec4(0.5f, -0.25f, 2.0f, 1000.0f));
}

// A hand-made read-back: one body floating in a ring of particles that stands higher on its +x
// side, a second one only pushed, a third untouched.
TEST(FluidRecords, TheReadBackGivesTheBodyItsLevelNormalAndFlowAndTheStatistics) {
  ParticleEmitter emitter = Fluid(0.1f, true);
  emitter.density = 900.0f;
  emitter.fluid_colliders = {Sphere(static_cast<Entity>(11), {0, 1, 0}, 0.3f),
                             Sphere(static_cast<Entity>(12), {5, 1, 0}, 0.3f),
                             Sphere(static_cast<Entity>(13), {9, 1, 0}, 0.3f)};
  GpuFluid f = MakeGpuFluid(emitter, glm::mat4(1.0f), 0, 1000, 0, 0, 0.01f, {}, {});
  // The sphere's bottom is at 0.7, less two spacings gives 0.5; the window is 1.0 high, so a slab
  // is 0.125. The surface height below is built on these two numbers.
  ASSERT_FLOAT_EQ(f.window[0], 0.5f);
  ASSERT_FLOAT_EQ(f.window[1], 0.125f);
  // Body 0: 10 particles a sector in slabs 0-3, and the +x sector also in slabs 4 and 5.
  for (int slab = 0; slab < 8; ++slab) {
    // Each slab has two words with two 16-bit sector counts apiece, the +x sector in the low half
    // of the first. Slabs 0 to 3 hold 40 particles each and slabs 4 and 5 hold 10, which makes the
    // 180 expected below.
    const uint32_t plusX = slab < 6 ? 10 : 0, others = slab < 4 ? 10 : 0;
    f.around[2 * slab] = plusX | (others << 16);
    f.around[2 * slab + 1] = others | (others << 16);
  }
  // Flow sums are in thousandths and shared by the 180 particles: 90000 / 1000 / 180 = 0.5 and
  // -180000 / 1000 / 180 = -1.
  f.flow[0] = 90000, f.flow[1] = 0, f.flow[2] = -180000;
  // Pushes are in thousandths as well, three linear values followed by three angular ones, so 500
  // in the sixth place is an angular impulse of 0.5 about z.
  f.pushes[0] = 1000, f.pushes[1] = -2000, f.pushes[5] = 500;
  // Body 1: three particles about it (too few for a surface), but pushed.
  f.around[16 + 2] = 3;
  f.pushes[6 + 1] = 250;
  f.stats[3] = 4;
  f.stats[0] = OrderedFromFloat(-1), f.stats[1] = OrderedFromFloat(-2), f.stats[2] = OrderedFromFloat(-3);
  f.stats[4] = OrderedFromFloat(1), f.stats[5] = OrderedFromFloat(2), f.stats[6] = OrderedFromFloat(3);
  // stats[8] is the sum of heights in thousandths: 4000 / 1000 over the 4 counted particles is the
  // mean of 1.0.
  f.stats[7] = 1, f.stats[8] = 4000, f.stats[9] = 2, f.stats[10] = 3, f.stats[11] = 5;

  UnpackFluidStats(f, emitter, {static_cast<Entity>(11), static_cast<Entity>(12), static_cast<Entity>(13)});
  // Reports leave out untouched bodies, so a report's index is not its collider's index and
  // readers must go by the entity.
  ASSERT_EQ(emitter.fluid_reports.size(), 2u) << "the untouched body gets no record";
  const FluidBodyForce& floating = emitter.fluid_reports[0];
  EXPECT_EQ(floating.entity, static_cast<Entity>(11));
  EXPECT_EQ(floating.impulse, glm::vec3(1, -2, 0));
  EXPECT_EQ(floating.angular_impulse, glm::vec3(0, 0, 0.5f));
  EXPECT_EQ(floating.count, 180u);
  // Fullest slab 40; slab 3 the highest at least half as full; 4 slabs and a quarter filled.
  EXPECT_FLOAT_EQ(floating.surface_height, 0.5f + 0.125f * 4.25f);
  // +x filled 6 slabs, -x 4: slope 2 x 0.125 / (1.8 x 0.5), less the 0.05 dead band.
  const float gx = 2.0f * 0.125f / 0.9f - 0.05f;
  const glm::vec3 normal = glm::normalize(glm::vec3(-gx, 1, 0));
  EXPECT_NEAR(floating.normal.x, normal.x, 1e-5f);
  EXPECT_NEAR(floating.normal.y, normal.y, 1e-5f);
  EXPECT_NEAR(floating.normal.z, 0.0f, 1e-6f);
  EXPECT_NEAR(floating.flow.x, 0.5f, 1e-5f);
  EXPECT_NEAR(floating.flow.z, -1.0f, 1e-5f);
  EXPECT_FLOAT_EQ(floating.density, 900.0f);

  const FluidBodyForce& pushedOnly = emitter.fluid_reports[1];
  EXPECT_EQ(pushedOnly.entity, static_cast<Entity>(12));
  // The three particles seen are reported as 0, which marks the normal as the plain upward
  // default. The impulse is still valid.
  EXPECT_EQ(pushedOnly.count, 0u) << "no surface estimate";
  EXPECT_EQ(pushedOnly.normal, glm::vec3(0, 1, 0));
  EXPECT_FLOAT_EQ(pushedOnly.impulse.y, 0.25f);

  // A reference, so the checks after the second unpacking see the updated values.
  const FluidStats& stats = emitter.fluid_stats;
  EXPECT_TRUE(stats.valid);
  EXPECT_EQ(stats.counted, 4u);
  EXPECT_EQ(stats.minimum, glm::vec3(-1, -2, -3));
  EXPECT_EQ(stats.maximum, glm::vec3(1, 2, 3));
  EXPECT_FLOAT_EQ(stats.mean_height, 1.0f);
  EXPECT_EQ(stats.not_finite, 1u);
  EXPECT_EQ(stats.outside, 2u);
  EXPECT_EQ(stats.above_top, 3u);
  EXPECT_EQ(stats.touching, 5u);

  // Nothing counted: the corners and the height stay, the counters drop to 0.
  GpuFluid empty = MakeGpuFluid(emitter, glm::mat4(1.0f), 0, 1000, 0, 0, 0.01f, {}, {});
  UnpackFluidStats(empty, emitter, {});
  EXPECT_EQ(stats.counted, 0u);
  EXPECT_EQ(stats.touching, 0u);
  EXPECT_EQ(stats.minimum, glm::vec3(-1, -2, -3));
  EXPECT_FLOAT_EQ(stats.mean_height, 1.0f);
}

TEST(FluidRecords, SurfaceParametersComeFromTheCameraAndTheEmitter) {
  ParticleEmitter emitter;
  emitter.start_color = {0.1f, 0.2f, 0.3f, 0.4f};
  emitter.brightness = 3.0f;
  emitter.additive = true;
  const glm::mat4 projection = glm::perspective(1.0f, 1.5f, 0.1f, 100.0f);
  // The scale of 2 makes the camera's axes two units long, so the unit vectors expected below show
  // that they are normalised.
  glm::mat4 camera = glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3)) * glm::scale(glm::mat4(1.0f), glm::vec3(2));
  const FluidSurfaceParams p = MakeFluidSurfaceParams(emitter, projection, camera, true, false, {0.5f, 0.5f, 1.0f},
                                                      2.0f, true, {0, -1, 0}, {4, 4, 3});
  EXPECT_EQ(p.uProjTerms, glm::vec4(projection[0][0], projection[1][1], projection[2][2], projection[3][2]));
  EXPECT_EQ(p.uRight, glm::vec4(1, 0, 0, 0)) << "normalised; images run bottom up";
  EXPECT_EQ(p.uUp, glm::vec4(0, 1, 0, 1)) << "orthographic";
  // The w components carry single values; here it is the emitter's brightness of 3, which drops to
  // 0 when the emitter isn't additive.
  EXPECT_EQ(p.uBack, glm::vec4(0, 0, 1, 3)) << "an additive emitter glows";
  EXPECT_EQ(p.uColor, emitter.start_color);
  EXPECT_EQ(p.uAmbient, glm::vec4(1, 1, 2, 2));
  EXPECT_EQ(p.uSunDir, glm::vec4(0, -1, 0, 1));
  EXPECT_EQ(p.uSunColor, glm::vec4(4, 4, 3, 0));
  emitter.additive = false;
  EXPECT_EQ(MakeFluidSurfaceParams(emitter, projection, camera, false, true, {}, 1, false, {}, {}).uBack.w, 0.0f);
}

TEST(ParticleCurves, RowsSampleTheCurvesOrMixStartAndEnd) {
  ParticleEmitter plain;
  plain.start_color = {1, 0, 0, 1};
  plain.end_color = {0, 0, 1, 0};
  plain.start_size = 1.0f;
  plain.end_size = 4.0f;
  ParticleEmitter curved;
  curved.color_curve = {{0, 0, 0, 1}, {1, 1, 1, 1}, {0, 1, 0, 0}};
  curved.size_curve = {2.0f};
  std::vector<glm::vec4> rows;
  EXPECT_EQ(AppendCurveRows(plain, rows), 0);
  // Each emitter appends two rows, colour and then size, and the result is the index of its first
  // row, not of a sample: sample 0 of row 2 is rows[32].
  EXPECT_EQ(AppendCurveRows(curved, rows), 2);
  ASSERT_EQ(rows.size(), 4u * kCurveRowLength);
  EXPECT_EQ(rows[0], plain.start_color);
  EXPECT_EQ(rows[15], plain.end_color);
  // Sample i lies at t = i / 15, so both ends are hit exactly. At i = 5 the red has gone a third
  // of the way from 1 to 0, leaving 10/15.
  EXPECT_NEAR(rows[5].x, 10.0f / 15.0f, 1e-6f);
  EXPECT_EQ(rows[16], glm::vec4(1, 0, 0, 0));
  EXPECT_EQ(rows[31], glm::vec4(4, 0, 0, 0));
  // A size row keeps its value in x: 1 + (4 - 1) / 3 = 2.
  EXPECT_NEAR(rows[16 + 5].x, 2.0f, 1e-6f);
  // Three points: t = 5/15 is two thirds of the way to the middle point; the end is the last point.
  const glm::vec4 third = rows[32 + 5];
  EXPECT_NEAR(third.x, 2.0f / 3.0f, 1e-6f);
  EXPECT_EQ(rows[32 + 15], glm::vec4(0, 1, 0, 0));
  EXPECT_EQ(rows[48], glm::vec4(2, 0, 0, 0)) << "one point holds all the way";
  EXPECT_EQ(rows[63], glm::vec4(2, 0, 0, 0));
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

TEST(ParticleEmitters, TheRecordSpawnsThePendingCountAndMovesTheRing) {
  ParticleEmitter emitter;
  emitter.box = {1, 2, 3};
  emitter.spread = 400.0f;  // clamped to 180: cosine -1
  emitter.gravity_factor = 0.5f;
  emitter.maximum = 50;
  emitter.pending = 80;
  emitter.elapsed = 0.02f;
  emitter.shape = 3;
  emitter.fluid = true;
  emitter.fluid_spacing = 0.001f;
  emitter.burst_count = 0;
  // The ring starts at slot 100 of the shared buffer and its cursor counts from there, so it wraps
  // at 64 and not at 164.
  ParticleRing ring{.first = 100, .capacity = 64, .cursor = 40, .reset = true};
  const glm::mat4 world = glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3));
  const GpuEmitter e = MakeGpuEmitter(emitter, 0x1234u, world, {0, -10, 0}, ring, nullptr, 3u, 1234.5f);
  EXPECT_EQ(e.matrix, world);
  EXPECT_EQ(e.box, glm::vec4(1, 2, 3, -1));
  EXPECT_EQ(e.forces, glm::vec4(0, -5, 0, emitter.drag));
  // The range holds the cursor from before the spawn, so the new particles start at 40. Of the 80
  // pending only 50 are taken.
  EXPECT_EQ(e.range, glm::uvec4(100, 64, 40, 50)) << "at most the maximum";
  EXPECT_FLOAT_EQ(e.step.x, 0.02f);
  // The seed is an integer kept in a float's bits. It is compared as bits because the pattern may
  // be a NaN, which is unequal to itself.
  EXPECT_EQ(std::bit_cast<uint32_t>(e.step.y), (3u * 0x9E3779B1u) ^ 0x1234u);
  EXPECT_EQ(e.step.z, 1.0f);
  // The time is wrapped: 1234.5 comes back as 234.5.
  EXPECT_NEAR(e.step.w, 234.5f, 1e-3f);
  EXPECT_EQ(e.shape.x, 3.0f);
  EXPECT_FLOAT_EQ(e.shape.y, 0.005f) << "a fluid's lattice spacing, at least 5 mm";
  EXPECT_EQ(e.swirl.z, 1.0f);
  EXPECT_EQ(e.burst, glm::uvec4(0));
  // Building the record also uses up the emitter's state: the cursor moves to 90 % 64 = 26, and
  // reset, pending and elapsed are cleared. Calling it twice in a frame would therefore not give
  // the same record twice.
  EXPECT_EQ(ring.cursor, (40u + 50u) % 64u);
  EXPECT_FALSE(ring.reset);
  EXPECT_EQ(emitter.pending, 0);
  EXPECT_EQ(emitter.elapsed, 0.0f);

  // A sub-emitter spawns from its parent's events only, and a fluid one gets no fluid step.
  emitter.pending = 10;
  emitter.burst_on_hit = true;
  const ParticleRing parent{.first = 7, .capacity = 9};
  const GpuEmitter sub = MakeGpuEmitter(emitter, 1u, world, {}, ring, &parent, 0u, 0.0f);
  EXPECT_EQ(sub.range.w, 0u);
  // The parent's first slot and capacity are copied so its events can be found, and the burst
  // count of 0 is raised to 1.
  EXPECT_EQ(sub.burst, glm::uvec4(7, 9, 1, 2)) << "at least one a parent particle; 2 when bursting on hits";
  EXPECT_EQ(sub.swirl.z, 0.0f);
  EXPECT_EQ(ring.cursor, (40u + 50u) % 64u) << "nothing spawned, the cursor stays";
}

// A ring the renderer held below the emitter's maximum: a burst of millions would lap it again and
// again within one dispatch; it is born once around the ring.
TEST(ParticleEmitters, NoMoreAreBornInAFrameThanTheRingHolds) {
  ParticleEmitter emitter;
  emitter.maximum = 5000000;
  emitter.pending = 5000000;
  // The cursor starts away from 0, so a full lap has to wrap: (100 + 4096) % 4096 = 100.
  ParticleRing ring{.first = 10, .capacity = 4096, .cursor = 100};
  const GpuEmitter e = MakeGpuEmitter(emitter, 1u, glm::mat4(1.0f), {}, ring, nullptr, 0u, 0.0f);
  EXPECT_EQ(e.range.w, 4096u);
  EXPECT_EQ(ring.cursor, 100u) << "once round";
  EXPECT_EQ(ring.used, 4096u);
  // What the ring could not hold is dropped and not carried into the next frame.
  EXPECT_EQ(emitter.pending, 0);
}

}  // namespace
}  // namespace qs
