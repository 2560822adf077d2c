// The level's open ocean: a wind-driven wave spectrum simulated on the CPU with inverse FFTs in
// three 64 x 64 cascades that tile over 500 m, 97 m and 19 m. It answers the water height, normal
// and velocity that buoyancy, scripts and the player controller ask for, and holds the wave grid
// that both renderers upload for `ocean.glsl` (whose OceanSample is the twin of Sample).
//
// Use: Update once a frame with the world settings and the ocean time; then query. The queries
// never allocate. Main thread only.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qs {

struct WorldSettings;
struct Mesh;

class Ocean {
 public:
  static constexpr int kN = 64;
  static constexpr int kCascades = 3;
  static constexpr std::array<float, 3> kSizes{500.0f, 97.0f, 19.0f};  // metres a cascade tiles over

  bool enabled = false;  // copied from the settings at every Update; buoyancy reads it first
  float level = 0.0f;    // water level, copied at every Update
  double last_time = -1.0;  // time of the last step; -1 after the spectrum was (re)built
  uint64_t steps = 0;       // raised by every step; renderers upload the grid when it changed
  float wind = 0.0f, direction = 0.0f, waves = 0.0f, choppy = 0.0f;  // what the spectrum was built from
  bool built = false;  // a spectrum exists (the four values above are meaningful)
  std::vector<std::complex<float>> h0;  // initial amplitudes, (cascade * 64 + row) * 64 + column
  std::vector<float> omega;             // angular frequency of each wave vector
  // The GPU grid: per texel (dx, height, dz, 1 - Jacobian) then (slope x, slope z, 0, 0);
  // index ((cascade * 64 + row) * 64 + column) * 2 + field.
  std::vector<glm::vec4> data;
  std::vector<glm::vec4> previous;  // every texel's first vec4 before the last step
  float dt = 0.0f;                  // time between the last two steps (0 after a rebuild)

  // Advances the waves to `time` (seconds of ocean time). Off in the settings: only `enabled` and
  // nothing else changes. A wind, direction, wave scale or choppiness that is not finite keeps the
  // value the spectrum was built with.
  void Update(const WorldSettings& settings, double time);
  // Rebuilds h0 and omega from the settings' four wave values (called by Update when they change).
  void BuildSpectrum(const WorldSettings& settings);
  // The in-place radix-2 transform of n (a power of two) values spaced `stride` apart; unscaled.
  static void Fft(std::complex<float>* values, int n, int stride);

  // Water height at (x, z); -1e9 without an ocean or at a non-finite position.
  float HeightAt(float x, float z) const;
  // Unit surface normal at (x, z); (0, 1, 0) without an ocean, without data or at a non-finite position.
  glm::vec3 NormalAt(float x, float z) const;
  // Surface velocity (m/s) over the last step; zero without an ocean, data, a previous step or at a
  // non-finite position.
  glm::vec3 VelocityAt(float x, float z) const;
  // The waves' (dx, height above the level, dz) at (x, z), the three cascades summed; zero without
  // an ocean or data.
  glm::vec3 DisplacementAt(float x, float z) const;
  // Bilinear sample of one cascade's field (0 or 1) at (x, z), wrapping; zero without data or at a
  // non-finite position.
  glm::vec4 Sample(int cascade, int field, float x, float z) const;

  // The camera-following grid: (n + 1)^2 vertices crowded towards the centre, `extent` metres to the
  // edge on each side. n below 1 is taken as 1.
  static std::shared_ptr<Mesh> BuildMesh(int n, float extent);
  // Width of the grid's central cell: extent * sinh(5.35 * 2 / n) / sinh(5.35).
  static float SinhFalloff(int n, float extent);

 private:
  glm::vec4 SampleGrid(const std::vector<glm::vec4>& grid, int stride, int cascade, int field, float x,
                       float z) const;
};

}  // namespace qs
