// The sky's shared pieces: the equirectangular mapping of environment images, the gradient sky's
// colour, the sun's transmittance through the physical atmosphere, and the projection of an environment image onto nine SH coefficients (the ambient light).
// Pure functions; any thread.
#pragma once

#include <array>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace qs {

struct WorldSettings;

// Nine RGB coefficients of irradiance / pi, coefficient-major (r, g, b of coefficient 0, then 1...).
struct Sh9 {
  std::array<float, 27> c{};
  glm::vec3 Coefficient(int k) const { return {c[k * 3], c[k * 3 + 1], c[k * 3 + 2]}; }
};

namespace Environment {
// The direction a texture coordinate of an environment image stands for (row 0 the zenith,
// u = 0.5 along +X).
glm::vec3 UVToDir(float u, float v);
// The texture coordinate of a direction (the inverse of UVToDir); any length but zero.
glm::vec2 DirToUV(const glm::vec3& direction);
}  // namespace Environment

// The gradient sky's colour towards a unit direction: zenith to horizon above, horizon to ground below.
glm::vec3 SkyTint(const WorldSettings& settings, const glm::vec3& direction);

// The fraction of sunlight per channel that reaches the camera's altitude through the physical
// atmosphere, towards the sun along `towardsSun` (any length but zero); zero when the planet is in
// the way.
glm::vec3 SunTransmittance(const WorldSettings& settings, const glm::vec3& towardsSun);

// Projects an equirectangular RGB float image (rows top to bottom) onto the SH basis; width and
// height below 1 or no pixels give zeros.
void ProjectEnvironmentSh(const float* rgb, int width, int height, Sh9& out);

}  // namespace qs
