// The per-frame fluid coupling: reports to bodies, the container's colliders, and the field's
// first bake, background rebakes and hand-overs.
#include "physics/FluidCoupling.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/glm.hpp>

#include "app/core/Log.h"
#include "physics/FluidField.h"
#include "physics/PhysicsWorld.h"
#include "render/RenderComponents.h"
#include "scene/Scene.h"

namespace qs {

// Each frame, every fluid emitter first hands its reports to the physics world and then, if it
// collides, gets a new collider list and a check of its distance field. The field is tied to a
// stamp of the static geometry and the grid's place; a stamp that differs from the stored one
// starts a bake. All state between frames lives on the emitter: the field, its stamp, its version
// and the bake in progress. The bake thread shares only the bake record, whose done flag tells the
// main thread that the field may be read.
std::function<void()> fluidBakeHold;

namespace {

constexpr float kMaxFieldSamples = 200000.0f;
constexpr int kMaxColliders = 64;

int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double MillisecondsSince(int64_t start) { return static_cast<double>(SteadyNanoseconds() - start) / 1e6; }

bool Finite(glm::vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A report is taken or dropped as a whole, so a push never goes in without the contact record that
// belongs to it.
bool FiniteReport(const FluidReport& r) {
  return Finite(r.impulse) && Finite(r.angular_impulse) && std::isfinite(r.surface_height) && Finite(r.flow) &&
         Finite(r.normal) && std::isfinite(r.density);
}

void LogField(const char* name, const FluidField& f, size_t triangles, double ms, const char* suffix) {
  Log("info ", "Fluid %s: the level as a %dx%dx%d field (%.3f m cells) from %zu triangles, %d cells inside, %.0f ms%s",
      name, f.nx, f.ny, f.nz, f.cell, triangles, f.CellsInside(), ms, suffix);
}

// Starts a bake on a thread of its own: the thread and the emitter share the bake record, so
// dropping it never waits for the thread and the thread never touches the emitter.
std::shared_ptr<FluidBake> StartBake(uint64_t stamp, std::vector<glm::vec3> triangles, glm::vec3 low, glm::vec3 high,
                                     float cell, float band) {
  auto bake = std::make_shared<FluidBake>();
  bake->stamp = stamp;
  // Taken at the request, so the time logged at the hand-over includes the thread's start and the
  // wait for the next frame.
  bake->start_ns = SteadyNanoseconds();
  // Counted before the vector is moved into the thread.
  bake->triangles = triangles.size() / 3;
  // Copied on the calling thread, so the bake thread never reads the global.
  std::function<void()> hold = fluidBakeHold;
  std::thread([bake, triangles = std::move(triangles), low, high, cell, band, hold = std::move(hold)] {
    if (hold) hold();
    bake->field = std::make_shared<const FluidField>(BakeFluidField(triangles, low, high, cell, band));
    // Must come after the field is written: the release here pairs with the acquire in
    // CoupleContainer, which makes the whole field visible there once done reads true.
    bake->done.store(true, std::memory_order_release);
  }).detach();
  return bake;
}

// Folds the box in as whole cell indices, so a container drifting within a cell keeps its stamp
// and causes no bake. The casts through 32 bits keep a negative index in its own half: -0.25 with
// cells of 0.1 gives -3, which would otherwise fill the upper half with ones.
uint64_t FieldStamp(uint64_t stamp, glm::vec3 low, glm::vec3 high, float m) {
  for (int a = 0; a < 3; ++a) {
    const uint64_t hiCell = static_cast<uint32_t>(static_cast<int32_t>(std::floor(high[a] / m)));
    const uint64_t loCell = static_cast<uint32_t>(static_cast<int32_t>(std::floor(low[a] / m)));
    stamp = (stamp * 0x100000001b3ull) ^ ((hiCell << 32) | loCell);
  }
  return stamp;
}

void CoupleContainer(ParticleEmitter& emitter, const glm::mat4& world, const char* name,
                     PhysicsWorld& physics) {
  const glm::vec3 h = emitter.container;
  glm::vec3 lo(1e30f), hi(-1e30f);
  for (int i = 0; i < 8; ++i) {
    const glm::vec3 corner((i & 1) ? h.x : -h.x, (i & 2) ? h.y : -h.y, (i & 4) ? h.z : -h.z);
    const glm::vec3 p = glm::vec3(world * glm::vec4(corner, 1.0f));
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
  // The caller has checked the extents, so this catches a world matrix with bad values.
  if (!Finite(lo) || !Finite(hi)) return;

  const float s0 = std::max(0.005f, emitter.fluid_spacing);
  const float m = FluidFieldCell(hi - lo, emitter.fluid_spacing);
  // The grid reaches two cells past the container, and triangles are gathered one band further,
  // since a surface just outside the grid still sets distances at its rim. With cells of 0.1 the
  // band is 0.4, the grid starts 0.2 below lo and the geometry 0.6 below.
  const glm::vec3 low = lo - 2.0f * m, high = hi + 2.0f * m;
  const float band = std::max(0.3f, 4.0f * m);
  const glm::vec3 geometryLow = low - band, geometryHigh = high + band;
  const uint64_t stamp = FieldStamp(physics.StaticGeometryStamp(geometryLow, geometryHigh), low, high, m);

  // Comes before the stamp comparison, so a finished bake is in use before the need for another is
  // judged.
  if (emitter.fluid_bake && emitter.fluid_bake->done.load(std::memory_order_acquire)) {
    const FluidBake& bake = *emitter.fluid_bake;
    LogField(name, *bake.field, bake.triangles, MillisecondsSince(bake.start_ns), " (rebaked: the level changed)");
    emitter.fluid_field = bake.field;
    // The stamp from when the bake began, not the present one: if the level changed again
    // meanwhile, the two differ and the next bake starts in this same call.
    emitter.fluid_field_stamp = bake.stamp;
    // Only now, as bake refers into this record.
    emitter.fluid_bake.reset();
    ++emitter.fluid_field_version;
  }

  // The first bake runs right here and holds up the frame, so the fluid has a field from its first
  // coupled frame. It happens once even when no triangles are found.
  if (!emitter.fluid_baked) {
    emitter.fluid_baked = true;
    const int64_t t0 = SteadyNanoseconds();
    std::vector<glm::vec3> triangles;
    physics.FluidTriangles(geometryLow, geometryHigh, triangles);
    auto field = std::make_shared<const FluidField>(BakeFluidField(triangles, low, high, m, band));
    LogField(name, *field, triangles.size() / 3, MillisecondsSince(t0), "");
    emitter.fluid_field = std::move(field);
    emitter.fluid_field_stamp = stamp;
  } else if (FluidRebakeOn() && !emitter.fluid_bake && stamp != emitter.fluid_field_stamp) {
    // The triangles are gathered here because the bake thread must not read the physics world. One
    // bake runs per emitter at a time; changes during it wait for its hand-over.
    std::vector<glm::vec3> triangles;
    physics.FluidTriangles(geometryLow, geometryHigh, triangles);
    emitter.fluid_bake = StartBake(stamp, std::move(triangles), low, high, m, band);
  }

  std::vector<FluidCollider> colliders;
  physics.FluidColliders(lo - s0, hi + s0, colliders);
  // The list comes sorted by distance from the middle, so the cut drops the farthest.
  if (colliders.size() > static_cast<size_t>(FluidColliderCap())) colliders.resize(FluidColliderCap());
  emitter.fluid_colliders = std::move(colliders);
}

}  // namespace

// Only the exact text "0" turns rebakes off; "00" and "false" leave them on, while FluidTiltFrom
// reads both as off.
bool FluidRebakeFrom(const char* value) { return !value || std::string_view(value) != "0"; }

int FluidColliderCapFrom(const char* value) {
  if (!value) return kMaxColliders;
  const int n = std::atoi(value);
  // A number outside the range is not clamped to its nearer end: -1 gives 64, not 0.
  return n >= 0 && n <= kMaxColliders ? n : kMaxColliders;
}

bool FluidTiltFrom(const char* value) { return !value || std::atoi(value) != 0; }

bool FluidRebakeOn() {
  static const bool on = FluidRebakeFrom(std::getenv("QS_FLUID_REBAKE"));
  return on;
}

int FluidColliderCap() {
  static const int cap = FluidColliderCapFrom(std::getenv("QS_FLUID_COLLIDERS"));
  return cap;
}

bool FluidTiltOn() {
  static const bool on = FluidTiltFrom(std::getenv("QS_FLUID_TILT"));
  return on;
}

float FluidFieldCell(glm::vec3 size, float spacing) {
  const float s0 = std::max(0.005f, spacing);
  float m = s0;
  const double n = (static_cast<double>(size.x) / m + 1.0) * (static_cast<double>(size.y) / m + 1.0) *
                   (static_cast<double>(size.z) / m + 1.0);
  // The cube root spreads the excess over three axes. A box of 10 a side with a spacing of 0.05
  // has 201 cubed samples, about 40.6 times the limit, so the cell grows 3.44 times to about
  // 0.172. The limit is approximate, as the one extra sample per axis doesn't shrink with it.
  if (n > kMaxFieldSamples) m = static_cast<float>(m * std::cbrt(n / kMaxFieldSamples));
  return m;
}

void UpdateFluidCoupling(Scene& scene, PhysicsWorld& physics) {
  Registry& reg = scene.registry;
  reg.View<ParticleEmitter, WorldTransform>().Each([&](Entity e, ParticleEmitter& emitter, WorldTransform& wt) {
    if (!emitter.fluid) return;
    // Taken out of the emitter, so no report is applied twice.
    const std::vector<FluidReport> reports = std::exchange(emitter.fluid_reports, {});
    for (const FluidReport& r : reports) {
      if (!FiniteReport(r)) continue;
      // The record goes first, so the push that follows already sees the body as floating. With
      // one or two contacts the fluid only pushes.
      if (r.count > 2) physics.CoupleFluidTilt(r.entity, r.surface_height, r.flow, r.density, r.normal);
      physics.ApplyFluidForces(r.entity, r.impulse, r.angular_impulse, r.flow);
    }
    // Before the checks below, so an emitter that stops colliding keeps no old colliders.
    emitter.fluid_colliders.clear();

    const glm::vec3 h = emitter.container;
    if (!emitter.fluid_collide || !Finite(h) || !(h.x > 0.0f && h.y > 0.0f && h.z > 0.0f)) return;
    const NameComponent* name = reg.TryGet<NameComponent>(e);
    CoupleContainer(emitter, wt.world, name ? name->name.c_str() : "?", physics);
  });
}

}  // namespace qs
