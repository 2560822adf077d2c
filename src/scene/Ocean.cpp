// The ocean's spectrum, its per-frame inverse FFTs and the height, normal and velocity queries.
// The noise is hashed from each wave vector's place, so a given wind makes the same sea on every run.
#include "scene/Ocean.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>

#include "app/core/FiniteGate.h"
#include "render/Mesh.h"
#include "scene/WorldSettings.h"

namespace qs {

namespace {
constexpr int kN = Ocean::kN;
constexpr int kTexels = kN * kN;
constexpr float kPi = 3.14159265358979f;
constexpr float kGravity = 9.81f;
// Cascade i keeps the wave numbers from kBands[i] up to but not including kBands[i + 1], so no
// wave is counted in two cascades when their heights are summed. A k of exactly 0.3 goes to
// cascade 1.
constexpr float kBands[4] = {0.0f, 0.3f, 1.5f, 1e9f};

uint32_t Hash(uint32_t x) {
  x ^= x >> 15;
  x *= 0x2c1b3c6du;
  x ^= x >> 12;
  x *= 0x297a2d39u;
  x ^= x >> 15;
  return x;
}

// A uniform number in (0, 1) from the top 24 bits of a hash.
float Unit(uint32_t h) { return (static_cast<float>(h >> 8) + 0.5f) * (1.0f / 16777216.0f); }

// The cast comes first so that the whole product is computed in size_t. Entry(1, 2, 3) is (64 + 2)
// * 64 + 3 = 4227.
size_t Entry(int cascade, int row, int column) { return (static_cast<size_t>(cascade) * kN + row) * kN + column; }

// A setting that isn't finite keeps the value the waves already use; one beyond what the sea
// carries is held to it (a script's set_ocean passes no level gate).
float FiniteOr(float value, float previous, float most = std::numeric_limits<float>::max()) {
  // The finite test has to come before the clamp, because a NaN would pass through std::clamp
  // unchanged.
  return std::isfinite(value) ? std::clamp(value, -most, most) : previous;
}

// The wrapped texel of a grid coordinate, through fmod then a positive remainder.
int WrapTexel(float g) {
  // fmod keeps the sign of g: -1 stays -1 and the next line turns it into 63, the last texel of
  // the tile.
  float m = std::fmod(g, static_cast<float>(kN));
  if (m < 0.0f) m += static_cast<float>(kN);
  int i = static_cast<int>(m);
  return std::clamp(i, 0, kN - 1);  // m may round up to exactly 64 for a tiny negative g
}
}  // namespace

void Ocean::Fft(std::complex<float>* v, int n, int stride) {
  // Bit-reversal reordering: j counts upwards with its bits mirrored. For n = 8, i = 1 meets j = 4
  // and i = 3 meets j = 6. Swapping only when i < j keeps a pair from being swapped back.
  for (int i = 1, j = 0; i < n; ++i) {
    int bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(v[i * stride], v[j * stride]);
  }
  for (int len = 2; len <= n; len <<= 1) {
    // The positive angle makes this the inverse direction, from wave vectors to positions.
    const float angle = 2.0f * kPi / static_cast<float>(len);
    const std::complex<float> step(std::cos(angle), std::sin(angle));
    for (int start = 0; start < n; start += len) {
      std::complex<float> w(1.0f, 0.0f);
      for (int k = 0; k < len / 2; ++k) {
        std::complex<float>& a = v[(start + k) * stride];
        std::complex<float>& b = v[(start + k + len / 2) * stride];
        // u and t are copies, since a and b refer into the array and a is overwritten before b is
        // computed.
        const std::complex<float> u = a, t = b * w;
        a = u + t;
        b = u - t;
        w *= step;
      }
    }
  }
}

void Ocean::BuildSpectrum(const WorldSettings& s) {
  wind = s.ocean_wind;
  direction = s.ocean_direction;
  waves = s.ocean_waves;
  choppy = s.ocean_choppiness;
  built = true;
  h0.assign(static_cast<size_t>(kCascades) * kTexels, std::complex<float>(0.0f, 0.0f));
  omega.assign(static_cast<size_t>(kCascades) * kTexels, 0.0f);
  // The floor of 0.5 keeps a zero or negative wind from dividing by zero or flipping the sign. A
  // wind of 10 gives a peak near 0.839.
  const float omegaPeak = 8.38755f / std::max(0.5f, wind);
  const float cosDir = std::cos(direction), sinDir = std::sin(direction);
  for (int i = 0; i < kCascades; ++i) {
    const float dk = 2.0f * kPi / kSizes[i];
    for (int r = 0; r < kN; ++r) {
      for (int c = 0; c < kN; ++c) {
        // The grid is centred: indices 0 to 63 stand for -32 to 31, so the zero wave vector sits
        // at row 32, column 32. Update uses the same layout and has to change together with this.
        const float kx = dk * static_cast<float>(c - kN / 2), kz = dk * static_cast<float>(r - kN / 2);
        const float k = std::sqrt(kx * kx + kz * kz);
        const float w = std::sqrt(kGravity * k);
        const size_t e = Entry(i, r, c);
        omega[e] = w;
        // Row and column 0 stand for -32, which has no +32 partner in the grid, so they stay zero.
        // The test on k keeps the zero wave vector out of the divisions below. omega is already
        // stored for skipped entries, because Update reads it for all of them.
        if (c == 0 || r == 0 || k < kBands[i] || k >= kBands[i + 1] || k < 1e-6f) continue;
        // Waves running against the wind get 0 here. The small constant added in the spectrum
        // still leaves them about 2.7 percent of the energy of waves straight along the wind.
        const float cosT = std::max(0.0f, (kx / k) * cosDir + (kz / k) * sinDir);
        const float ratio = omegaPeak / w;
        // The factor kGravity / (2w) is the derivative of w = sqrt(g * k) and turns a density over
        // frequency into one over k. Dividing by k spreads it over the plane, and dk * dk is the
        // area of one grid cell.
        const float spectrum = std::exp(-1.25f * ratio * ratio * ratio * ratio) * (0.7795125f / std::pow(w, 5.0f)) *
                               (kGravity / (2.0f * w)) / k * (0.57295775f * cosT * cosT + 0.015915494f) * dk * dk *
                               0.5f;
        const float amplitude = std::sqrt(spectrum) * waves;
        const uint32_t seed = static_cast<uint32_t>(i) * 0x360d5a3fu - static_cast<uint32_t>(r) * 0x722193c0u -
                              static_cast<uint32_t>(c) * 0x61c8864fu;
        const float u1 = Unit(Hash(seed ^ 0x47bb0a3au)), u2 = Unit(Hash(seed ^ 0xcda6d4b1u));
        // Box-Muller: two uniform numbers become two independent normal ones. Unit never returns
        // 0, so the logarithm stays finite and rho is at most about 5.9.
        const float rho = std::sqrt(-2.0f * std::log(u1)), phi = 2.0f * kPi * u2;
        h0[e] = {rho * std::cos(phi) * amplitude, rho * std::sin(phi) * amplitude};
      }
    }
  }
  // Makes the next Update take a step even at an unchanged time, with dt 0, so that VelocityAt
  // doesn't measure the jump between two different seas.
  last_time = -1.0;
}

void Ocean::Update(const WorldSettings& s, double time) {
  enabled = s.ocean;
  if (!enabled) return;
  level = FiniteOr(s.ocean_level, level, static_cast<float>(kWorldReach));
  // The spectrum's inputs, a value that isn't finite replaced by the one in use (the defaults first).
  const WorldSettings defaults;
  // The comparison below needs the cleaned values: a NaN differs from everything and an oversized
  // setting from its stored, clamped copy, so either would rebuild the spectrum every frame.
  WorldSettings wanted;
  wanted.ocean_wind = FiniteOr(s.ocean_wind, built ? wind : defaults.ocean_wind, kMostOceanWind);
  wanted.ocean_direction = FiniteOr(s.ocean_direction, built ? direction : defaults.ocean_direction);
  wanted.ocean_waves = FiniteOr(s.ocean_waves, built ? waves : defaults.ocean_waves, kMostOceanWaves);
  wanted.ocean_choppiness = FiniteOr(s.ocean_choppiness, built ? choppy : defaults.ocean_choppiness, kMostOceanChoppiness);
  // Choppiness doesn't enter h0, but a change still goes through BuildSpectrum, which stores it
  // and resets last_time so the grid is recomputed.
  if (!built || wanted.ocean_wind != wind || wanted.ocean_direction != direction ||
      wanted.ocean_waves != waves || wanted.ocean_choppiness != choppy)
    BuildSpectrum(wanted);

  if (!std::isfinite(time) || time == last_time) return;
  dt = last_time < 0.0 ? 0.0f : static_cast<float>(time - last_time);
  last_time = time;
  if (data.size() != static_cast<size_t>(kCascades) * kTexels * 2) data.assign(static_cast<size_t>(kCascades) * kTexels * 2, glm::vec4(0.0f));
  previous.resize(static_cast<size_t>(kCascades) * kTexels);
  // Must run before data is overwritten. On the first step data is all zero, so the previous
  // surface is flat.
  for (size_t t = 0; t < previous.size(); ++t) previous[t] = data[t * 2];

  // The remainder is taken in double, before narrowing, so a long-running clock doesn't lose its
  // fractions of a second in a float.
  const float t = static_cast<float>(std::fmod(time, 100000.0));
  std::vector<std::complex<float>> q(kTexels), rr(kTexels), p(kTexels);
  const std::complex<float> I(0.0f, 1.0f);
  for (int i = 0; i < kCascades; ++i) {
    const float dk = 2.0f * kPi / kSizes[i];
    for (int r = 0; r < kN; ++r) {
      for (int c = 0; c < kN; ++c) {
        const size_t e = Entry(i, r, c);
        const float kx = dk * static_cast<float>(c - kN / 2), kz = dk * static_cast<float>(r - kN / 2);
        const float k = std::sqrt(kx * kx + kz * kz);
        const float phase = t * omega[e];
        const std::complex<float> turn(std::cos(phase), std::sin(phase));
        // The entry of the opposite wave vector: row 20 (-12) pairs with row 44 (+12). Adding its
        // conjugate makes h at -k the conjugate of h at k, so the transformed height is purely
        // real.
        const std::complex<float> mirror = std::conj(h0[Entry(i, (kN - r) % kN, (kN - c) % kN)]);
        const std::complex<float> h = h0[e] * turn + mirror * std::conj(turn);
        std::complex<float> dx(0.0f, 0.0f), dz(0.0f, 0.0f);
        if (k > 1e-6f) {
          dx = I * (choppy * kx / k) * h;
          dz = I * (choppy * kz / k) * h;
        }
        const size_t local = static_cast<size_t>(r) * kN + c;
        // Each field is real after the transform, so two share one complex grid: q carries height
        // and dx, rr carries dz and the x slope, p the z slope alone. Multiplying by I * kx or I *
        // kz is the derivative along that axis.
        q[local] = h + I * dx;
        rr[local] = dz + I * (I * kx * h);
        p[local] = I * kz * h;
      }
    }
    for (std::vector<std::complex<float>>* grid : {&q, &rr, &p}) {
      for (int r = 0; r < kN; ++r) Fft(grid->data() + r * kN, kN, 1);
      for (int c = 0; c < kN; ++c) Fft(grid->data() + c, kN, kN);
    }
    for (int r = 0; r < kN; ++r) {
      for (int c = 0; c < kN; ++c) {
        // Fft expects the zero frequency at index 0, but here it is at 32. That shift shows up as
        // an alternating sign over the texels, which this undoes.
        const float sign = ((r + c) & 1) ? -1.0f : 1.0f;
        const size_t local = static_cast<size_t>(r) * kN + c;
        const size_t e = Entry(i, r, c) * 2;
        data[e] = {sign * q[local].imag(), sign * q[local].real(), sign * rr[local].real(), 0.0f};
        data[e + 1] = {sign * rr[local].imag(), sign * p[local].real(), 0.0f, 0.0f};
      }
    }
    // One over the width of two texels, for central differences: 64 / 1000 = 0.064 in the 500 m
    // cascade.
    const float ed = static_cast<float>(kN) / (2.0f * kSizes[i]);
    auto at = [&](int r, int c) -> const glm::vec4& { return data[Entry(i, (r + kN) % kN, (c + kN) % kN) * 2]; };
    // A separate pass, because the differences read neighbours' x and z, which must all be written
    // first. Writing w disturbs neither. The result is 0 on flat water and above 1 where the
    // choppy surface folds over itself.
    for (int r = 0; r < kN; ++r) {
      for (int c = 0; c < kN; ++c) {
        const float jxx = 1.0f + ed * (at(r, c + 1).x - at(r, c - 1).x);
        const float jzz = 1.0f + ed * (at(r + 1, c).z - at(r - 1, c).z);
        const float jxz = ed * (at(r, c + 1).z - at(r, c - 1).z) * ed * (at(r + 1, c).x - at(r - 1, c).x);
        data[Entry(i, r, c) * 2].w = 1.0f - (jxx * jzz - jxz);
      }
    }
  }
  ++steps;
}

glm::vec4 Ocean::SampleGrid(const std::vector<glm::vec4>& grid, int stride, int cascade, int field, float x,
                            float z) const {
  if (cascade < 0 || cascade >= kCascades || !std::isfinite(x) || !std::isfinite(z) ||
      grid.size() < static_cast<size_t>(kCascades) * kTexels * stride)
    return glm::vec4(0.0f);
  const float texel = kSizes[cascade] / static_cast<float>(kN);
  const float gx = x / texel, gz = z / texel;
  // floor, not truncation, keeps the weights from 0 to 1 on the negative side: gx = -0.25 gives
  // texel 63 with weight 0.25 and texel 0 with 0.75.
  const float fx = std::floor(gx), fz = std::floor(gz);
  const float tx = gx - fx, tz = gz - fz;
  const int c0 = WrapTexel(fx), r0 = WrapTexel(fz);
  const int c1 = (c0 + 1) % kN, r1 = (r0 + 1) % kN;
  auto texelAt = [&](int r, int c) { return grid[Entry(cascade, r, c) * stride + field]; };
  const glm::vec4 top = texelAt(r0, c0) * (1.0f - tx) + texelAt(r0, c1) * tx;
  const glm::vec4 bottom = texelAt(r1, c0) * (1.0f - tx) + texelAt(r1, c1) * tx;
  return top * (1.0f - tz) + bottom * tz;
}

glm::vec4 Ocean::Sample(int cascade, int field, float x, float z) const {
  // Another field would index into a neighbouring texel or past the end of the grid.
  if (field < 0 || field > 1) return glm::vec4(0.0f);
  return SampleGrid(data, 2, cascade, field, x, z);
}

glm::vec3 Ocean::DisplacementAt(float x, float z) const {
  if (!enabled || data.empty()) return glm::vec3(0.0f);
  glm::vec3 d(0.0f);
  for (int i = 0; i < kCascades; ++i) d += glm::vec3(Sample(i, 0, x, z));
  return d;
}

float Ocean::HeightAt(float x, float z) const {
  if (!enabled || !std::isfinite(x) || !std::isfinite(z)) return -1e9f;
  float px = x, pz = z;
  // The waves also move points sideways, so the water above x started elsewhere. Each pass refines
  // the start point p towards p + d(p) = x: with a dx of 1 at x = 10, the next guess is 9.
  for (int pass = 0; pass < 4; ++pass) {
    const glm::vec3 d = DisplacementAt(px, pz);
    px = x - d.x;
    pz = z - d.z;
  }
  return DisplacementAt(px, pz).y + level;
}

glm::vec3 Ocean::NormalAt(float x, float z) const {
  if (!enabled || data.empty() || !std::isfinite(x) || !std::isfinite(z)) return {0.0f, 1.0f, 0.0f};
  float px = x, pz = z;
  for (int pass = 0; pass < 3; ++pass) {
    const glm::vec3 d = DisplacementAt(px, pz);
    px = x - d.x;
    pz = z - d.z;
  }
  glm::vec2 slope(0.0f);
  for (int i = 0; i < kCascades; ++i) {
    const glm::vec4 s = Sample(i, 1, px, pz);
    slope += glm::vec2(s.x, s.y);
  }
  // The fixed y of 1 keeps the vector from having zero length. A slope of 1 along x gives about
  // (-0.71, 0.71, 0).
  return glm::normalize(glm::vec3(-slope.x, 1.0f, -slope.y));
}

glm::vec3 Ocean::VelocityAt(float x, float z) const {
  if (!enabled || data.empty() || previous.empty() || dt <= 0.0f || !std::isfinite(x) || !std::isfinite(z))
    return glm::vec3(0.0f);
  glm::vec3 change(0.0f);
  // Both grids are sampled at the same undisplaced point, without the search HeightAt does, so the
  // result follows a moving surface point and includes its sideways motion.
  for (int i = 0; i < kCascades; ++i)
    change += glm::vec3(Sample(i, 0, x, z)) - glm::vec3(SampleGrid(previous, 1, i, 0, x, z));
  return change / dt;
}

std::shared_ptr<Mesh> Ocean::BuildMesh(int n, float extent) {
  n = std::max(1, n);
  const int w = n + 1;
  const float scale = extent / std::sinh(5.35f);
  // Maps i from 0 to n onto -extent to extent. The steep sinh makes cells small at the centre and
  // wide at the rim.
  auto place = [&](int i) { return std::sinh((static_cast<float>(i) / static_cast<float>(n) * 2.0f - 1.0f) * 5.35f) * scale; };
  std::vector<Vertex> vertices(static_cast<size_t>(w) * w);
  for (int i = 0; i <= n; ++i) {
    for (int j = 0; j <= n; ++j) {
      Vertex& v = vertices[static_cast<size_t>(i) * w + j];
      v.position = {place(j), 0.0f, place(i)};
      v.normal = {0.0f, 1.0f, 0.0f};
      v.uv = {v.position.x, v.position.z};
      v.tangent = {1.0f, 0.0f, 0.0f, 1.0f};
      v.lightmap_uv = {-1.0f, -1.0f};
    }
  }
  std::vector<uint32_t> indices;
  indices.reserve(static_cast<size_t>(n) * n * 6);
  for (int a = 0; a < n; ++a) {
    const uint32_t b = static_cast<uint32_t>(a + 1), row = static_cast<uint32_t>(a), uw = static_cast<uint32_t>(w);
    for (uint32_t j = 0; j < static_cast<uint32_t>(n); ++j) {
      // Both triangles wind counter-clockwise seen from above, matching the upward normal.
      indices.insert(indices.end(), {row * uw + j, b * uw + j, row * uw + j + 1});
      indices.insert(indices.end(), {row * uw + j + 1, b * uw + j, b * uw + j + 1});
    }
  }
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

float Ocean::SinhFalloff(int n, float extent) {
  // The first step from the centre in BuildMesh's spacing for an even n, so 5.35 must stay the
  // same in both. With n = 128 and an extent of 1000 it is about 0.8.
  return extent * std::sinh(5.35f * 2.0f / static_cast<float>(std::max(1, n))) / std::sinh(5.35f);
}

}  // namespace qs
