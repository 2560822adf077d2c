#version 450
// The physical sky into the environment image's level 0. No descriptor sets.
#include "atmosphere_body.glsl"

layout(push_constant) uniform Atmosphere {
  vec4 sunDir;    // towards the sun; w the altitude in metres
  vec4 sunIllum;  // the sun's light; w the air density scale
  vec4 ground;    // ground colour; w the dust scale
  float ozone;
} pc;

layout(location = 0) in vec2 vUv;
layout(location = 0) out vec4 outColor;

void main() {
  vec3 l = AtmosphereRadiance(vUv, normalize(pc.sunDir.xyz), pc.sunIllum.xyz, pc.ground.xyz, pc.sunIllum.w,
                              pc.ground.w, pc.ozone, pc.sunDir.w);
  outColor = vec4(l, 1.0);
}
