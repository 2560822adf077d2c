#version 450 core
// Volumetric fog at half size (rgb in-scattered light, a transmittance). For now clear air.

layout(binding = 0) uniform sampler2D uDepth;
layout(binding = 5) uniform sampler2DShadow uShadowMap;
layout(binding = 11) uniform sampler3D uProbes;

struct GpuLight {
  vec4 posRange;
  vec4 color;
  vec4 dir;
  vec4 params;
  vec4 axis;
};

layout(std430, binding = 0) readonly buffer LightBuffer { GpuLight lights[]; };
layout(std430, binding = 1) readonly buffer ClusterBuffer { uvec2 clusters[]; };
layout(std430, binding = 2) readonly buffer IndexBuffer { uint lightIndices[]; };

uniform mat4 uInvViewProj;
uniform float uDensity;
uniform float uMaxDistance;

in vec2 vUv;
out vec4 oColor;

void main() { oColor = vec4(0.0, 0.0, 0.0, 1.0); }
