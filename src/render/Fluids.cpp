// The GPU fluid's set-up arithmetic and read-back.
#include "render/Fluids.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "physics/FluidField.h"
#include "render/RenderComponents.h"

namespace qs {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The spacing is divided by and raised to high powers further down, so zero must not get through.
// Set-up and read-back both take it from here and so agree on h.
float Spacing(const ParticleEmitter& emitter) { return std::max(0.005f, emitter.fluid_spacing); }

// The smallest power of two from 1024 up that is at least 2n: 600 particles get 2048. The 64-bit
// arithmetic keeps 2n from wrapping.
uint32_t HashTableSize(uint32_t n) {
  uint64_t t = 1024;
  while (t < 2ull * n) t *= 2;
  return static_cast<uint32_t>(t);
}

// How far a collider reaches from its centre.
float Reach(const FluidCollider& c) {
  // Bounding sphere radii, which hold for any rotation: the corner distance for kind 1, the sum of
  // two lengths for kind 2, a plain radius otherwise.
  switch (c.kind) {
    case 1: return glm::length(c.size);
    case 2: return c.size.x + c.size.y;
    default: return c.size.x;
  }
}

size_t ColliderCount(const ParticleEmitter& emitter) {
  return std::min<size_t>(emitter.fluid_colliders.size(), kFluidMaxColliders);
}

// The rest density and the gradient sum of a particle inside the spawn lattice of spacing s.
struct LatticeSums {
  double density = 0.0;
  double gradient = 0.0;
};

// Sums the kernels over the lattice points around one particle. With h = 2s, a 5 x 5 x 5 block is
// walked and 27 points, the particle itself included, lie nearer than h. The gradient pass divides
// by the density, so that has to be complete first.
LatticeSums LatticeOf(double s) {
  const double h = 2.0 * s;
  const int m = static_cast<int>(std::ceil(h / s));
  const double poly6 = 315.0 / (64.0 * kPi * std::pow(h, 9));
  const double spiky = 45.0 / (kPi * std::pow(h, 6));
  LatticeSums sums;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = -m; i <= m; ++i) {
      for (int j = -m; j <= m; ++j) {
        for (int k = -m; k <= m; ++k) {
          const double r2 = s * s * (i * i + j * j + k * k);
          if (pass == 0) {
            if (r2 < h * h) sums.density += poly6 * std::pow(h * h - r2, 3);
            continue;
          }
          const double r = std::sqrt(r2);
          // The particle itself adds to the density but has no gradient direction, so it is left
          // out here.
          if (r < 1e-6 || r >= h) continue;
          const double g = spiky * (h - r) * (h - r) / sums.density;
          sums.gradient += g * g;
        }
      }
    }
  }
  return sums;
}

// The filled height of a ring's slabs in slabs, from the counts and their largest.
float FillOf(const std::array<uint32_t, 8>& counts, uint32_t largest) {
  int top = 0;
  for (int i = 7; i >= 0; --i) {
    if (2ull * counts[i] >= largest) {
      top = i;
      break;
    }
  }
  const float f = static_cast<float>(largest);
  float fill = static_cast<float>(top) + std::min(static_cast<float>(counts[top]) / f, 1.0f);
  if (top < 7) fill += static_cast<float>(counts[top + 1]) / f;
  return fill;
}

// The tilt between opposite sectors, from fills counted in slabs. The first 0.05 is dropped so
// that counting noise doesn't tilt calm water, and the rest is held within 0.5. Fills 4 and 3 with
// slab 0.1 and across 1 give 0.1, kept as 0.05.
float Slope(bool hasBoth, float a, float b, float slab, float across) {
  if (!hasBoth) return 0.0f;
  const float g = (a - b) * slab / across;
  const float kept = std::max(0.0f, std::fabs(g) - 0.05f);
  return std::clamp(g < 0.0f ? -kept : kept, -0.5f, 0.5f);
}

}  // namespace

// Maps floats to unsigned integers that sort the same way, so minima and maxima can be taken on
// integers. Negative values have all bits flipped, others get the top bit set: 1.0 becomes
// 0xBF800000 and -1.0 becomes 0x407FFFFF.
uint32_t OrderedFromFloat(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

float FloatFromOrdered(uint32_t ordered) {
  return std::bit_cast<float>((ordered & 0x80000000u) ? (ordered & 0x7FFFFFFFu) : ~ordered);
}

uint32_t FluidGridWords(uint32_t n) { return 2u * HashTableSize(n) + 1u + n; }

int32_t FluidSubsteps(float dt, int32_t maxSubsteps, float& step) {
  // A negative, zero or non-finite dt counts as 0, which still gives one substep of length 0; long
  // frames are cut to 0.1 s.
  const double d = (dt > 0.0f && std::isfinite(dt)) ? std::min(static_cast<double>(dt), 0.1) : 0.0;
  // Aims at steps of 1/120 s. The 0.001 absorbs rounding, so a dt of 1/60 gives 2 substeps and not
  // 3.
  const double wanted = std::ceil(d / (1.0 / 120.0) - 0.001);
  const int32_t count = static_cast<int32_t>(std::min<double>(std::max(maxSubsteps, 1), std::max(wanted, 1.0)));
  // When maxSubsteps is too low for the frame, the step stops at 1/60 s and the fluid falls
  // behind: 0.1 s in 4 substeps would need 0.025 each.
  step = static_cast<float>(std::min(1.0 / 60.0, d / count));
  return count;
}

// Gathers short frames until at least 1/240 s is due, then hands out the whole sum and starts
// again from 0. At 1 ms a frame, the fifth call returns 5 ms and the four before it 0.
float TakeParticleStep(ParticleEmitter& emitter) {
  emitter.fluid_accumulator += emitter.elapsed;
  if (!(emitter.fluid_accumulator >= 1.0f / 240.0f)) return 0.0f;
  return std::exchange(emitter.fluid_accumulator, 0.0f);
}

// Only the exact text "0" switches it off; a variable that isn't set means on.
bool FluidBoundaryFrom(const char* value) { return !(value && std::strcmp(value, "0") == 0); }

bool FluidBoundaryOn() {
  // Read once on the first call, so later changes to the environment have no effect.
  static const bool on = FluidBoundaryFrom(std::getenv("QS_FLUID_BOUNDARY"));
  return on;
}

// Appends to a list that may already hold other emitters' shapes, so the starts in refs are
// absolute indices into it. The order is three vec4s per collider, the cell grid, the cell lists,
// then the distance field.
FluidShapeRefs PackFluidShapes(const ParticleEmitter& emitter, uint32_t pushesEntry, std::vector<glm::vec4>& shapes) {
  FluidShapeRefs refs;
  if (!emitter.fluid_collide) return refs;
  const size_t n = ColliderCount(emitter);
  refs.shapes.x = static_cast<uint32_t>(shapes.size());
  refs.shapes.y = static_cast<uint32_t>(n);
  refs.shapes.w = pushesEntry;
  for (size_t k = 0; k < n; ++k) {
    const FluidCollider& c = emitter.fluid_colliders[k];
    shapes.emplace_back(c.centre, static_cast<float>(c.kind));
    shapes.emplace_back(c.rotation.x, c.rotation.y, c.rotation.z, c.rotation.w);
    shapes.emplace_back(c.size, 0.0f);
  }
  if (n > 0) {
    const float s = Spacing(emitter);
    std::vector<glm::vec3> boxMin(n), boxMax(n);
    glm::vec3 lo(1e30f), hi(-1e30f);
    for (size_t k = 0; k < n; ++k) {
      const FluidCollider& c = emitter.fluid_colliders[k];
      // The margin of 5 spacings lets a particle near a collider, not just one inside it, find it
      // in its own cell.
      const glm::vec3 reach(Reach(c) + 5.0f * s);
      boxMin[k] = c.centre - reach;
      boxMax[k] = c.centre + reach;
      lo = glm::min(lo, boxMin[k]);
      hi = glm::max(hi, boxMax[k]);
    }
    const glm::vec3 extent = glm::max(glm::vec3(0.001f), hi - lo);
    // Cells are at least 4 spacings wide and at most 8 to an axis. An extent of 8 x 2 x 1 with
    // spacing 0.05 gives cell size 1 and 8 x 2 x 1 cells.
    const float cell = std::max(4.0f * s, std::max({extent.x, extent.y, extent.z}) / 8.0f);
    glm::ivec3 cells;
    for (int a = 0; a < 3; ++a) cells[a] = std::clamp(static_cast<int>(std::ceil(extent[a] / cell)), 1, 8);
    const int total = cells.x * cells.y * cells.z;
    std::vector<std::vector<uint32_t>> lists(total);
    for (size_t k = 0; k < n; ++k) {
      glm::ivec3 first, last;
      for (int a = 0; a < 3; ++a) {
        first[a] = std::clamp(static_cast<int>(std::floor((boxMin[k][a] - lo[a]) / cell)), 0, cells[a] - 1);
        // A box that ends exactly on the grid's upper face floors to one cell too many, hence the
        // limit to the last cell.
        last[a] = std::min(cells[a] - 1, std::max(0, static_cast<int>(std::floor((boxMax[k][a] - lo[a]) / cell))));
      }
      for (int z = first.z; z <= last.z; ++z)
        for (int y = first.y; y <= last.y; ++y)
          for (int x = first.x; x <= last.x; ++x)
            lists[x + cells.x * (y + cells.y * z)].push_back(static_cast<uint32_t>(k));
    }
    refs.fieldDims.w = static_cast<uint32_t>(shapes.size());
    shapes.emplace_back(lo, cell);
    // Two vec4s of grid header, then one for every two cells, rounded up, come before the indices.
    const size_t listStart = refs.fieldDims.w + 2 + (total + 1) / 2;
    shapes.emplace_back(static_cast<float>(cells.x), static_cast<float>(cells.y), static_cast<float>(cells.z),
                        static_cast<float>(listStart));
    // Grown before the pairs are written, so the reference taken in the loop stays valid.
    shapes.resize(listStart, glm::vec4(0.0f));
    std::vector<float> indices;
    for (int c = 0; c < total; ++c) {
      glm::vec4& pair = shapes[refs.fieldDims.w + 2 + c / 2];
      // Where the cell's indices start, counted from the list start in single floats, and how many
      // there are.
      const glm::vec2 entry(static_cast<float>(indices.size()), static_cast<float>(lists[c].size()));
      if (c % 2 == 0) {
        pair.x = entry.x, pair.y = entry.y;
      } else {
        pair.z = entry.x, pair.w = entry.y;
      }
      for (uint32_t index : lists[c]) indices.push_back(static_cast<float>(index));
    }
    // Four indices to a vec4, with the last one padded by zeros; the counts in the pairs keep the
    // padding from being read.
    shapes.resize(listStart + (indices.size() + 3) / 4, glm::vec4(0.0f));
    for (size_t i = 0; i < indices.size(); ++i) shapes[listStart + i / 4][static_cast<int>(i % 4)] = indices[i];
  }
  refs.shapes.z = static_cast<uint32_t>(shapes.size());
  const FluidField* field = emitter.fluid_field.get();
  if (field && !field->distances.empty() && field->nx > 0 && field->ny > 0 && field->nz > 0) {
    // w already holds the start of the cell grid and must be carried over.
    refs.fieldDims = glm::uvec4(field->nx, field->ny, field->nz, refs.fieldDims.w);
    refs.fieldLo = glm::vec4(field->origin, field->cell);
    const size_t start = shapes.size();
    const size_t samples = std::min(field->distances.size(), static_cast<size_t>(field->nx) * field->ny * field->nz);
    // Spare components of the last vec4 read as far away instead of as a distance of 0.
    shapes.resize(start + (samples + 3) / 4, glm::vec4(1000.0f));
    for (size_t i = 0; i < samples; ++i) shapes[start + i / 4][static_cast<int>(i % 4)] = field->distances[i];
  }
  return refs;
}

// The refs must come from PackFluidShapes for the same emitter, since the windows below are
// numbered in the same collider order. The matrix must be invertible.
GpuFluid MakeGpuFluid(const ParticleEmitter& emitter, const glm::mat4& containerMatrix, uint32_t firstSlot,
                      uint32_t slots, uint32_t gridOffset, uint32_t stateOffset, float dt, glm::vec3 gravity,
                      const FluidShapeRefs& refs) {
  const float s = Spacing(emitter);
  const float h = 2.0f * s;
  const LatticeSums lattice = LatticeOf(s);
  const double g = lattice.gradient;

  GpuFluid f{};
  f.range = glm::uvec4(firstSlot, slots, HashTableSize(slots), gridOffset);
  f.offs = glm::uvec4(stateOffset, FluidBoundaryOn() ? 1u : 0u, 0u, 0u);
  f.sim = glm::vec4(h, static_cast<float>(lattice.density), dt, static_cast<float>(0.3 * g));
  f.sim2 = glm::vec4(emitter.viscosity, static_cast<float>(emitter.surface_tension * 0.1 / (1.05 * g)), 4.0f,
                     emitter.drag);
  f.gravity = glm::vec4(emitter.gravity_factor * gravity, 0.0f);
  f.box = glm::vec4(emitter.container, emitter.open_container ? 1.0f : 0.0f);
  f.shapes = refs.shapes;
  f.fieldDims = refs.fieldDims;
  f.fieldLo = refs.fieldLo;
  // The second value is a particle's mass, density times the volume of a lattice cell: 1000 at
  // spacing 0.1 gives 1.
  f.coll = glm::vec4(s / 2.0f, std::max(1.0f, emitter.density) * s * s * s, 0.0f, 0.0f);
  f.toLocal = glm::inverse(containerMatrix);
  f.toWorld = containerMatrix;
  for (int a = 0; a < 3; ++a) {
    // Minima start above and maxima below any expected position, in the ordered form that
    // UnpackFluidStats turns back.
    f.stats[a] = OrderedFromFloat(1e30f);
    f.stats[4 + a] = OrderedFromFloat(-1e30f);
  }
  if (emitter.fluid_collide) {
    for (size_t k = 0; k < ColliderCount(emitter); ++k) {
      const FluidCollider& c = emitter.fluid_colliders[k];
      const float reach = Reach(c);
      // Eight slabs cover the collider's reach plus h above and below its centre. Reach 0.5 and h
      // 0.1 put the bottom 0.6 below the centre and make each slab 0.15 high. UnpackFluidStats
      // works the reach back out of this, so the two have to change together.
      f.window[2 * k] = c.centre.y - reach - h;
      f.window[2 * k + 1] = 2.0f * (reach + h) / 8.0f;
    }
  }
  return f;
}

// The entities must be in the order the colliders were packed in, because index k picks the
// window, pushes and counts. Reports are appended to those already there.
void UnpackFluidStats(const GpuFluid& readBack, ParticleEmitter& emitter, const std::vector<Entity>& colliderEntities) {
  const float s = Spacing(emitter);
  const float h = 2.0f * s;
  const size_t colliders = std::min<size_t>(colliderEntities.size(), kFluidMaxColliders);
  for (size_t k = 0; k < colliders; ++k) {
    const float slab = readBack.window[2 * k + 1];
    const float bottom = readBack.window[2 * k];
    FluidBodyForce force;
    force.entity = colliderEntities[k];
    const int32_t* push = &readBack.pushes[6 * k];
    // Pushes and flow come back as integers in thousandths.
    force.impulse = glm::vec3(push[0], push[1], push[2]) * 0.001f;
    force.angular_impulse = glm::vec3(push[3], push[4], push[5]) * 0.001f;
    force.density = emitter.density;

    // Per slab (lowest first) the four sectors' counts: +x, -x, +z, -z.
    std::array<std::array<uint32_t, 8>, 4> sector{};
    std::array<uint32_t, 8> counts{};
    for (int i = 0; i < 8; ++i) {
      const uint32_t w0 = readBack.around[16 * k + 2 * i], w1 = readBack.around[16 * k + 2 * i + 1];
      sector[0][i] = w0 & 0xFFFFu;
      sector[1][i] = w0 >> 16;
      sector[2][i] = w1 & 0xFFFFu;
      sector[3][i] = w1 >> 16;
      counts[i] = sector[0][i] + sector[1][i] + sector[2][i] + sector[3][i];
    }
    const uint32_t fullest = *std::max_element(counts.begin(), counts.end());
    // Undoes the window formula of MakeGpuFluid: slab 0.15 and h 0.1 give 0.6 - 0.1 = 0.5.
    const float reach = std::max(0.0f, 4.0f * slab - h);
    // 15 % of the particles that would fill one slab of the ring between reach and reach + 2h. A
    // ring whose fullest slab holds fewer is taken as spray, with no surface to report.
    const float ringParticles = 0.15f * static_cast<float>(kPi) *
                                ((reach + 2.0f * h) * (reach + 2.0f * h) - reach * reach) * slab / (s * s * s);
    if (fullest >= 4 && static_cast<float>(fullest) >= ringParticles) {
      uint32_t around = 0;
      for (uint32_t c : counts) around += c;
      force.count = around;
      force.surface_height = bottom + slab * FillOf(counts, fullest);
      std::array<float, 4> fill{};
      std::array<bool, 4> filled{};
      for (int q = 0; q < 4; ++q) {
        const uint32_t largest = *std::max_element(sector[q].begin(), sector[q].end());
        // A sector counts from about a sixteenth of the fullest slab, and 4 particles at least,
        // which also keeps FillOf from dividing by 0. With 100 in the fullest slab it takes 7.
        filled[q] = 4 * largest >= fullest / 4 && largest >= 4;
        if (filled[q]) fill[q] = FillOf(sector[q], largest);
      }
      const float across = 1.8f * (reach + h);
      const float gx = Slope(filled[0] && filled[1], fill[0], fill[1], slab, across);
      const float gz = Slope(filled[2] && filled[3], fill[2], fill[3], slab, across);
      // A surface that is higher on the +x side tilts the normal towards -x.
      force.normal = glm::normalize(glm::vec3(-gx, 1.0f, -gz));
      const int32_t* flow = &readBack.flow[4 * k];
      force.flow = glm::vec3(flow[0], flow[1], flow[2]) * 0.001f / static_cast<float>(around);
    }
    const bool pushed = std::any_of(push, push + 6, [](int32_t v) { return v != 0; });
    if (pushed || force.count >= 1) emitter.fluid_reports.push_back(force);
  }

  FluidStats& stats = emitter.fluid_stats;
  stats.counted = readBack.stats[3];
  stats.touching = readBack.stats[11];
  stats.not_finite = readBack.stats[7];
  stats.outside = readBack.stats[9];
  stats.above_top = readBack.stats[10];
  // With nothing counted the bounds would decode to the 1e30 start values and the mean would
  // divide by 0, so the earlier figures stay.
  if (stats.counted > 0) {
    for (int a = 0; a < 3; ++a) {
      stats.minimum[a] = FloatFromOrdered(readBack.stats[a]);
      stats.maximum[a] = FloatFromOrdered(readBack.stats[4 + a]);
    }
    stats.mean_height = static_cast<float>(static_cast<double>(readBack.stats[8]) / 1000.0 / stats.counted);
  }
  stats.valid = true;
}

FluidSurfaceParams MakeFluidSurfaceParams(const ParticleEmitter& emitter, const glm::mat4& projection,
                                          const glm::mat4& cameraToWorld, bool orthographic, bool topDown,
                                          glm::vec3 ambient, float skyStrength, bool hasSun, glm::vec3 sunDir,
                                          glm::vec3 sunColor) {
  // Normalized so that scale in the camera matrix doesn't reach the shader's axes.
  auto axis = [&](int c) { return glm::normalize(glm::vec3(cameraToWorld[c])); };
  FluidSurfaceParams p;
  p.uProjTerms = glm::vec4(projection[0][0], projection[1][1], projection[2][2], projection[3][2]);
  p.uRight = glm::vec4(axis(0), topDown ? 1.0f : 0.0f);
  p.uUp = glm::vec4(axis(1), orthographic ? 1.0f : 0.0f);
  // The w parts carry the switches; here 0 stands for ordinary blending, anything else is the
  // additive brightness.
  p.uBack = glm::vec4(axis(2), emitter.additive ? emitter.brightness : 0.0f);
  p.uColor = emitter.start_color;
  p.uAmbient = glm::vec4(ambient * skyStrength, skyStrength);
  p.uSunDir = glm::vec4(sunDir, hasSun ? 1.0f : 0.0f);
  p.uSunColor = glm::vec4(sunColor, 0.0f);
  return p;
}

}  // namespace qs
