#version 450 core
// The physical atmosphere rendered into the sky'\''s environment image. For now an even sky colour.

uniform vec3 uToSun;
uniform float uSkyIntensity;

in vec2 vUv;
out vec4 oColor;

void main() { oColor = vec4(vec3(0.35, 0.5, 0.7) * uSkyIntensity, 1.0); }
