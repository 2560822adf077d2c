// The particle simulation's emitter records and curve rows.
#include "render/ParticleRecords.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <glm/common.hpp>
#include <glm/trigonometric.hpp>

#include "render/RenderComponents.h"

namespace qs {

namespace {

// Three points at t = 0.25 give position 0.5, the mean of the first two. At t = 1 the index is the
// last point and its neighbour is clamped to it, so nothing is read past the end; a single point
// answers itself.
template <typename T>
T Sample(const std::vector<T>& points, float t) {
  if (points.empty()) return T(0.0f);
  const size_t last = points.size() - 1;
  const float position = t * static_cast<float>(last);
  const size_t i = std::min(last, static_cast<size_t>(std::max(0.0f, std::floor(position))));
  const float f = position - static_cast<float>(i);
  return (1.0f - f) * points[i] + f * points[std::min(last, i + 1)];
}

}  // namespace

glm::vec4 SampleCurve(const std::vector<glm::vec4>& points, float t) { return Sample(points, t); }
float SampleCurve(const std::vector<float>& points, float t) { return Sample(points, t); }

// Call once per emitter and simulated frame: it consumes the pending count and elapsed time, so a
// second call would spawn nothing and step by zero. The record must take the ring's cursor and
// reset flag before the ring is moved on below. Pending particles beyond the ring's capacity or
// the maximum are dropped, not carried over.
GpuEmitter MakeGpuEmitter(ParticleEmitter& emitter, uint32_t entityHandle, const glm::mat4& world, glm::vec3 gravity,
                          ParticleRing& ring, const ParticleRing* parent, uint32_t frameCounter, float clock) {
  const bool sub = parent != nullptr;
  // Never more born in a frame than the ring holds: the rest would only overwrite each other.
  const uint32_t spawn =
      sub ? 0u
          : std::min(ring.capacity,
                     static_cast<uint32_t>(std::max(0, std::min(emitter.maximum, std::max(emitter.pending, 0)))));
  const float radius = emitter.fluid ? std::max(0.005f, emitter.fluid_spacing) : emitter.radius;
  GpuEmitter e;
  e.matrix = world;
  // The cosine runs from 1 at a spread of 0 to -1 at 180 degrees.
  e.box = glm::vec4(emitter.box, std::cos(glm::radians(std::clamp(emitter.spread, 0.0f, 180.0f))));
  e.motion = glm::vec4(emitter.speed, emitter.speed_random, emitter.life, emitter.life_random);
  e.forces = glm::vec4(emitter.gravity_factor * gravity, emitter.drag);
  e.range = glm::uvec4(ring.first, ring.capacity, ring.cursor, spawn);
  // The seed's bits travel unchanged in a float lane, so they must be read back as bits, not as a
  // number. The odd multiplier gives each 32-bit frame count its own value, and the handle sets
  // emitters of one frame apart.
  e.step = glm::vec4(emitter.elapsed, std::bit_cast<float>((frameCounter * 0x9E3779B1u) ^ entityHandle),
                     ring.reset ? 1.0f : 0.0f, std::fmod(clock, 1000.0f));
  e.shape = glm::vec4(static_cast<float>(emitter.shape), radius, emitter.noise, emitter.noise_scale);
  // A fluid bursting from a parent is a sub-emitter: its particles get no fluid step.
  e.swirl = glm::vec4(emitter.vortex, emitter.attraction, emitter.fluid && !sub ? 1.0f : 0.0f, 0.0f);
  e.floorHit = glm::vec4(static_cast<float>(emitter.collision), emitter.floor, emitter.bounce, emitter.friction);
  e.burst = sub ? glm::uvec4(parent->first, parent->capacity, static_cast<uint32_t>(std::max(1, emitter.burst_count)),
                             emitter.burst_on_hit ? 2u : 1u)
                : glm::uvec4(0u);
  // Added in 64 bits so the sum can't wrap before the modulo: cursor 900 plus 200 spawns in a ring
  // of 1000 goes on at 100. An empty ring must skip the division.
  ring.cursor = ring.capacity > 0 ? static_cast<uint32_t>((uint64_t{ring.cursor} + spawn) % ring.capacity) : 0u;
  // A reset forgets the earlier births; otherwise 900 used plus 200 born in a ring of 1000 stops
  // at 1000.
  const uint64_t born = uint64_t{ring.reset ? 0u : ring.used} + spawn;
  ring.used = sub ? ring.capacity : static_cast<uint32_t>(std::min<uint64_t>(born, ring.capacity));
  // Must come before the flag is cleared: a fresh ring has every slot simulated once so that old
  // contents are killed, even where `used` is small.
  ring.active = ring.reset ? ring.capacity : ring.used;
  ring.reset = false;
  emitter.pending = 0;
  emitter.elapsed = 0.0f;
  return e;
}

// The size row directly follows the colour row, so its index is the answer plus one.
int32_t AppendCurveRows(const ParticleEmitter& emitter, std::vector<glm::vec4>& rows) {
  const int32_t colorRow = static_cast<int32_t>(rows.size() / kCurveRowLength);
  // Cuts off a partial row left at the end: 35 entries make colour row 2 and shrink to 32, so the
  // new row starts on a row boundary.
  rows.resize(static_cast<size_t>(colorRow) * kCurveRowLength);  // whole rows only
  for (int k = 0; k < kCurveRowLength; ++k) {
    const float t = static_cast<float>(k) / (kCurveRowLength - 1);
    rows.push_back(emitter.color_curve.empty() ? glm::mix(emitter.start_color, emitter.end_color, t)
                                               : SampleCurve(emitter.color_curve, t));
  }
  for (int k = 0; k < kCurveRowLength; ++k) {
    const float t = static_cast<float>(k) / (kCurveRowLength - 1);
    const float size = emitter.size_curve.empty() ? glm::mix(emitter.start_size, emitter.end_size, t)
                                                  : SampleCurve(emitter.size_curve, t);
    rows.push_back(glm::vec4(size, 0.0f, 0.0f, 0.0f));
  }
  return colorRow;
}

}  // namespace qs
