#version 450 core
// Screen-space ambient occlusion (r: 1 unoccluded). For now nothing is occluded.

layout(binding = 0) uniform sampler2D uDepth;

uniform mat4 uProj;
uniform mat4 uInvProj;
uniform float uRadius;
uniform float uIntensity;

in vec2 vUv;
out vec4 oColor;

void main() { oColor = vec4(1.0); }
