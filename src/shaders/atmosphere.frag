#version 450 core
// The physical atmosphere rendered into the sky's 512 x 256 environment image, one texel a pixel;
// the same body as the Vulkan renderer's vk_atmosphere.frag.
#include "atmosphere_body.glsl"

uniform vec3 uSunDir;    // unit, towards the sun
uniform vec3 uSunIllum;  // the sun's colour times strength before the atmosphere
uniform vec3 uGround;    // ground albedo
uniform float uAir;      // densities relative to Earth's
uniform float uDust;
uniform float uOzone;
uniform float uAltitude;  // camera height above sea level, metres

in vec2 vUv;  // texture coordinates of the image: v = 0 is row 0, the zenith
out vec4 oColor;

void main() {
  oColor = vec4(AtmosphereRadiance(vUv, uSunDir, uSunIllum, uGround, uAir, uDust, uOzone, uAltitude), 1.0);
}
