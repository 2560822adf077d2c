#version 450 core
// The sky behind the scene, one full-screen triangle at the far plane. For now an even colour
// from the sun's and the sky's settings.

layout(binding = 6) uniform sampler2D uEnvironment;

uniform mat4 uInvViewProj;
uniform vec3 uCameraPos;
uniform float uSkyIntensity;
uniform int uHasSun;
uniform vec3 uSunDir;
uniform vec3 uSunColor;
uniform int uPhysical;
uniform vec4 uClouds[3];

in vec2 vUv;
out vec4 oColor;

void main() { oColor = vec4(vec3(0.35, 0.5, 0.7) * uSkyIntensity, 1.0); }
