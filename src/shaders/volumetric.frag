#version 450 core
// Volumetric height fog at half size: each pixel's view ray marched in 32 steps bunched near the
// camera through exponential height fog, lit by the sun through the cascades (shafts), the lamps of
// the pixel's cluster (halos) and the sky or the probes. Output rgb in-scattered light, a
// transmittance.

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
uniform vec3 uCameraPos;
uniform vec3 uCameraForward;
uniform int uOrtho;
uniform int uFrame;
uniform int uStill;
uniform int uHasSun;
uniform vec3 uSunDir;  // the way the sun's light travels
uniform vec3 uSunColor;
uniform mat4 uCascadeMatrix[4];
uniform vec4 uCascadeSplits;
uniform vec3 uAmbient;
uniform float uDensity;
uniform float uBaseHeight;
uniform float uFalloff;
uniform float uAnisotropy;
uniform float uMaxDistance;
uniform float uLightScale;
uniform int uHasProbes;
uniform vec3 uProbeOrigin;
uniform vec3 uProbeSpacing;  // x used
uniform ivec3 uProbeDims;
uniform ivec3 uClusterDims;
uniform float uClusterNear;
uniform float uClusterScale;

in vec2 vUv;
out vec4 oColor;

const float PI = 3.14159265359;
const int kSteps = 32;
const uint kMaxLamps = 16u;

vec3 WorldAt(vec2 uv, float depth) {
  vec4 p = uInvViewProj * vec4(uv * 2.0 - 1.0, depth * 2.0 - 1.0, 1.0);
  return p.xyz / p.w;
}

float HenyeyGreenstein(float cosTheta, float g) {
  return (1.0 - g * g) / (4.0 * PI * pow(max(1.0 + g * g - 2.0 * g * cosTheta, 1e-4), 1.5));
}

// The sky's ambient, faded into the probes' first coefficient inside their grid.
vec3 AmbientAt(vec3 p) {
  if (uHasProbes != 1) return uAmbient;
  vec3 dims = vec3(uProbeDims);
  vec3 g = (p - uProbeOrigin) / uProbeSpacing.x;
  vec3 outside = max(max(-g, g - (dims - 1.0)), vec3(0.0));
  float inside = clamp(1.0 - max(max(outside.x, outside.y), outside.z), 0.0, 1.0);
  vec3 at = (clamp(g, vec3(0.0), dims - 1.0) + 0.5) / vec3(dims.x * 9.0, dims.y, dims.z);
  return mix(uAmbient, texture(uProbes, at).rgb * 0.282095, inside);
}

float SunVisibility(vec3 p, float viewDepth) {
  if (viewDepth > uCascadeSplits.w) return 1.0;
  int c = viewDepth < uCascadeSplits.x ? 0 : viewDepth < uCascadeSplits.y ? 1 : viewDepth < uCascadeSplits.z ? 2 : 3;
  vec4 clip = uCascadeMatrix[c] * vec4(p, 1.0);
  vec3 q = clip.xyz / clip.w * 0.5 + 0.5;
  if (any(lessThan(q, vec3(0.0))) || any(greaterThan(q, vec3(1.0)))) return 1.0;
  vec2 offset = vec2(float(c % 2), float(c / 2)) * 0.5;
  return texture(uShadowMap, vec3(q.xy * 0.5 + offset, q.z - 0.0005));
}

vec3 LampLight(vec3 p, float viewDepth, ivec2 column) {
  int z = int(clamp(log(max(viewDepth, uClusterNear) / uClusterNear) * uClusterScale, 0.0, float(uClusterDims.z - 1)));
  uvec2 range = clusters[(z * uClusterDims.y + column.y) * uClusterDims.x + column.x];
  vec3 sum = vec3(0.0);
  uint count = min(range.y, kMaxLamps);
  for (uint k = 0u; k < count; ++k) {
    GpuLight lamp = lights[lightIndices[range.x + k]];
    vec3 toLamp = lamp.posRange.xyz - p;
    // held at 0.2 m so a point next to the lamp keeps a finite halo
    float d2 = max(dot(toLamp, toLamp), 0.04);
    float r = sqrt(d2) / lamp.posRange.w;
    float atten = r < 1.0 ? (1.0 - r * r * r * r) / d2 : 0.0;
    vec3 L = toLamp * inversesqrt(max(dot(toLamp, toLamp), 1e-8));
    int type = int(lamp.params.w);
    if (type == 2)
      atten *= max(dot(-L, lamp.dir.xyz), 0.0);
    else if (type == 1)
      atten *= smoothstep(lamp.params.x, lamp.params.y, dot(-L, lamp.dir.xyz));
    sum += lamp.color.rgb * atten;
  }
  return sum * uLightScale / (4.0 * PI);
}

void main() {
  float depth = textureLod(uDepth, vUv, 0.0).r;
  vec3 end = WorldAt(vUv, depth);
  vec3 origin = uOrtho == 1 ? WorldAt(vUv, 0.0) : uCameraPos;
  float depth0 = dot(origin - uCameraPos, uCameraForward);
  float sceneDist = depth >= 1.0 ? uMaxDistance : min(length(end - origin), uMaxDistance);
  vec3 rd = normalize(end - origin);
  float cosFwd = max(dot(rd, uCameraForward), 0.001);
  float sunPhase = HenyeyGreenstein(dot(rd, -uSunDir), uAnisotropy);
  vec2 pixel = gl_FragCoord.xy;
  if (uStill != 1) pixel += float(uFrame & 15) * 5.588238;
  float jitter = fract(52.9829189 * fract(0.06711056 * pixel.x + 0.00583715 * pixel.y));
  ivec2 column = ivec2(clamp(vUv, vec2(0.0), vec2(0.9999)) * vec2(uClusterDims.xy));

  vec3 scatter = vec3(0.0);
  float transmittance = 1.0;
  float previous = 0.0;
  // Fixed trip count without break or continue (llvmpipe's masked loops stall on those); a step
  // past the early stop or in thin air does no work.
  for (int i = 0; i < kSteps; ++i) {
    float f = (float(i) + jitter) / float(kSteps);
    float t = sceneDist * f * f;
    float ds = t - previous;
    previous = t;
    vec3 p = origin + rd * t;
    float density = uDensity * exp(-max(p.y - uBaseHeight, 0.0) / max(uFalloff, 0.1));
    if (density >= 1e-6 && transmittance >= 0.01) {
      float viewDepth = depth0 + t * cosFwd;
      vec3 light = AmbientAt(p);
      if (uHasSun == 1) light += uSunColor * sunPhase * SunVisibility(p, viewDepth);
      if (uLightScale > 0.0) light += LampLight(p, viewDepth, column);
      float stepT = exp(-density * ds);
      scatter += transmittance * light * (1.0 - stepT);
      transmittance *= stepT;
    }
  }
  oColor = vec4(scatter, transmittance);
}
