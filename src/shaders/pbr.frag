#version 450 core
// The lit surface shader: Cook-Torrance GGX with the sun through four shadow cascades, clustered
// point, spot and area lamps with the lamp shadow atlas, ambient light from the sky's SH and
// environment image or the baked lightmaps and probes, ambient occlusion, contact shadows, the
// clouds' shadow, distance fog, the mirror image, blended terrain (splat.glsl) and the material
// extras with parallax (material_extras.glsl).
// Outputs: 0 colour, 1 specular light and roughness, 2 reflection weight and metallic, 3 octahedral
// normal and motion. Variants: QS_LEAN, QS_AREA_LIGHTS, QS_EXTRAS, QS_GRAPH with QS_GRAPH_FUNCTION.

#include "probes.glsl"
#include "ocean.glsl"
#include "ddgi.glsl"
layout(binding = 23) uniform sampler2D uSplatMap;
layout(binding = 24) uniform sampler2D uLayerColor[4];
// Terrain images by index: 0 the splat map, 1 to 4 the layers' colours (no layer normals: the
// program would pass 32 samplers).
// Upscaling picks the mip level of the display, not of the smaller render: the jitter then gathers
// the texture's detail over the frames instead of its blurred level (log2 of the render scale).
uniform float uTextureLodBias;
vec4 SplatImage(int i, vec2 uv) {
  if (i == 0) return texture(uSplatMap, uv);
  if (i == 1) return texture(uLayerColor[0], uv, uTextureLodBias);
  if (i == 2) return texture(uLayerColor[1], uv, uTextureLodBias);
  if (i == 3) return texture(uLayerColor[2], uv, uTextureLodBias);
  return texture(uLayerColor[3], uv, uTextureLodBias);
}
#define QS_SPLAT_TEXTURE(i, uv) SplatImage(i, uv)
#include "splat.glsl"
#ifdef QS_EXTRAS
layout(binding = 21) uniform sampler2D uHeightTex;
#define QS_EXTRAS_HEIGHT(uv, dx, dy) textureGrad(uHeightTex, uv, dx, dy).r
#include "material_extras.glsl"
#endif
#ifdef QS_GRAPH
#include "graph_lib.glsl"
QS_GRAPH_FUNCTION
#endif

const float PI = 3.14159265359;
const vec2 kPoisson[16] = vec2[](
    vec2(-0.94201624, -0.39906216), vec2(0.94558609, -0.76890725), vec2(-0.09418410, -0.92938870),
    vec2(0.34495938, 0.29387760), vec2(-0.91588581, 0.45771432), vec2(-0.81544232, -0.87912464),
    vec2(-0.38277543, 0.27676845), vec2(0.97484398, 0.75648379), vec2(0.44323325, -0.97511554),
    vec2(0.53742981, -0.47373420), vec2(-0.26496911, -0.41893023), vec2(0.79197514, 0.19090188),
    vec2(-0.24188840, 0.99706507), vec2(-0.81409955, 0.91437590), vec2(0.19984126, 0.78641367),
    vec2(0.14383161, -0.14100790));

layout(binding = 0) uniform sampler2D uBaseColorTex;
layout(binding = 1) uniform sampler2D uMetalRoughTex;
layout(binding = 2) uniform sampler2D uNormalTex;
layout(binding = 3) uniform sampler2D uEmissiveTex;
layout(binding = 4) uniform sampler2D uOcclusionTex;
layout(binding = 5) uniform sampler2DShadow uShadowMap;
layout(binding = 6) uniform sampler2D uEnv;
layout(binding = 7) uniform sampler2D uSSAO;
layout(binding = 8) uniform sampler2DShadow uLocalShadow;
layout(binding = 12) uniform sampler2D uLocalShadowDepth;
layout(binding = 13) uniform sampler2D uShadowDepth;
layout(binding = 14) uniform sampler2D uSceneDepth;
layout(binding = 10) uniform sampler2D uLightmap;
layout(binding = 17) uniform sampler2DArray uCellLightmaps;
layout(binding = 22) uniform sampler2D uCloudTex;

uniform vec4 uClouds[3];
#define CLOUD_TEX uCloudTex
#define CLOUDS0 uClouds[0]
#define CLOUDS1 uClouds[1]
#define CLOUDS2 uClouds[2]
#include "clouds.glsl"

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
layout(std430, binding = 3) readonly buffer ShadowMatrixBuffer { mat4 shadowMatrices[]; };

uniform vec4 uBaseColor;
uniform float uMetallic;
uniform float uRoughness;
uniform vec3 uEmissive;
uniform float uNormalScale;
uniform int uAlphaMode;
uniform float uAlphaCutoff;
uniform float uCameraCutout;
uniform int uHasNormalTex;
uniform vec4 uMotion;
uniform float uTransmission;
uniform float uIOR;
uniform int uMirror;
uniform int uContactShadows;
uniform vec4 uUVClamp = vec4(-1e6, -1e6, 1e6, 1e6);
uniform float uUnlit;
uniform int uSpriteBatch;
uniform vec4 uExtras[4];
uniform vec4 uHeight;
uniform vec4 uSplatParams;
uniform vec4 uSplatScale;
uniform vec4 uSplatRect;

uniform vec3 uCameraPos;
uniform vec3 uCameraForward;
#include "decals.glsl"
uniform int uOrtho;
uniform vec2 uScreenSize;
uniform float uEnvMaxLod;
uniform float uFogDensity;
uniform float uFogIntensity;
uniform int uUseSSAO;
uniform int uDebugView;
uniform int uHasSun;
uniform vec3 uSunDir;
uniform vec3 uSunColor;
uniform mat4 uCascadeMatrix[4];
uniform vec4 uCascadeSplits;
uniform vec4 uCascadeTexel;
uniform float uShadowTexel;
uniform vec4 uCascadeDepth;
uniform float uSunTanHalf;
uniform int uFastShadows;
uniform vec2 uNearFar;
uniform mat4 uViewProj;
uniform ivec3 uClusterDims;
uniform float uClusterNear;
uniform float uClusterScale;
uniform float uLocalShadowTexel;
uniform float uLocalShadowPerRow;
uniform float uTime;
uniform int uExtrasOn = 1;
uniform int uSssScreen;
uniform int uHasLightmap;
uniform int uHasCellLightmaps;

in vec3 vWorldPos;
in vec3 vNormal;
in vec4 vTangent;
in vec2 vUV;
in vec2 vLightmapUV;
in vec4 vCurClip;
in vec4 vPrevClip;
in vec4 vSpriteClamp;
in vec4 vSpriteColor;
in float vSpriteUnlit;
#ifdef QS_LEAN
in vec3 vProbeLight;
#endif

layout(location = 0) out vec4 fragColor;
layout(location = 1) out vec4 outSpec;
layout(location = 2) out vec4 outWeight;
layout(location = 3) out vec4 outNV;

float Noise(vec2 p) { return fract(52.9829189 * fract(dot(p, vec2(0.06711056, 0.00583715)))); }

float D_GGX(float NdotH, float a) {
  float a2 = a * a;
  float d = NdotH * NdotH * (a2 - 1.0) + 1.0;
  return a2 / (PI * d * d);
}

float V_SmithGGX(float NdotV, float NdotL, float a) {
  float k = a * 0.5;
  float gv = NdotV / (NdotV * (1.0 - k) + k);
  float gl = NdotL / (NdotL * (1.0 - k) + k);
  return gv * gl / max(4.0 * NdotV * NdotL, 1e-4);
}

vec3 Fresnel(vec3 f0, float VdotH) { return f0 + (1.0 - f0) * pow(1.0 - VdotH, 5.0); }

vec3 Brdf(vec3 N, vec3 V, vec3 L, vec3 albedo, float metallic, float rough) {
  float NdotL = max(dot(N, L), 0.0);
  float NdotV = max(dot(N, V), 1e-4);
  vec3 H = normalize(V + L);
  float NdotH = max(dot(N, H), 0.0);
  float VdotH = max(dot(V, H), 0.0);
  float a = rough * rough;
  vec3 f0 = mix(vec3(0.04), albedo, metallic);
  vec3 F = Fresnel(f0, VdotH);
#ifdef QS_LEAN
  vec3 diffuse = (1.0 - f0) * (1.0 - metallic) * albedo / PI;
  return (diffuse + D_GGX(NdotH, a) * 0.25 * f0) * NdotL;
#else
  return ((1.0 - F) * (1.0 - metallic) * albedo / PI + D_GGX(NdotH, a) * V_SmithGGX(NdotV, NdotL, a) * F) * NdotL;
#endif
}

vec3 EnvBrdf(vec3 f0, float rough, float NdotV) {
  const vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022);
  const vec4 c1 = vec4(1.0, 0.0425, 1.04, -0.04);
  vec4 r = rough * c0 + c1;
  float a004 = min(r.x * r.x, exp2(-9.28 * NdotV)) * r.x + r.y;
  vec2 AB = vec2(-1.04, 1.04) * a004 + r.zw;
  return f0 * AB.x + AB.y;
}

vec2 SkyUV(vec3 e) {
  vec3 b = vec3(e.x, -e.z, e.y);
  float u = -atan(b.y, b.x) / (2.0 * PI) + 0.5;
  float v = atan(b.z, length(b.xy)) / PI + 0.5;
  return vec2(u, 1.0 - v);
}

vec3 Sky(vec3 dir, float lod) { return textureLod(uEnv, SkyUV(dir), lod).rgb; }

float Luma(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

// ---- the sun ----

float SunShadow(vec3 world, vec3 N) {
  float depth = dot(world - uCameraPos, uCameraForward);
  if (depth > uCascadeSplits.w) return 1.0;
  int c = depth < uCascadeSplits.x ? 0 : depth < uCascadeSplits.y ? 1 : depth < uCascadeSplits.z ? 2 : 3;
  float NdotL = clamp(dot(N, -uSunDir), 0.0, 1.0);
  vec3 biased = world + N * uCascadeTexel[c] * (1.5 + 2.5 * (1.0 - NdotL));
  vec4 clip = uCascadeMatrix[c] * vec4(biased, 1.0);
  vec3 p = clip.xyz / clip.w * 0.5 + 0.5;
  if (p.z > 1.0) return 1.0;
  vec2 offset = vec2(float(c % 2), float(c / 2)) * 0.5;
  float texel = uShadowTexel * 0.5;  // one cascade texel in atlas space
  vec2 lo = offset + vec2(texel), hi = offset + vec2(0.5 - texel);
  float shadow = 0.0;
#ifdef QS_LEAN
  bool fast = true;
#else
  bool fast = uFastShadows == 1;
#endif
  if (fast) {
    shadow = texture(uShadowMap, vec3(clamp(p.xy * 0.5 + offset, lo, hi), p.z - 0.0002));
  } else if (uSunTanHalf > 1e-4) {
    float span = uCascadeTexel[c] / uShadowTexel;
    float search = clamp(uSunTanHalf * 2.0 * 6.0 / span, uShadowTexel, 0.03);
    float angle = 2.0 * PI * Noise(gl_FragCoord.xy);
    mat2 rotation = mat2(cos(angle), sin(angle), -sin(angle), cos(angle));
    // receiver-plane depth slope, so wide filters don't self-shadow slanted ground
    vec3 dx = (uCascadeMatrix[c] * vec4(dFdx(world), 0.0)).xyz * 0.5;
    vec3 dy = (uCascadeMatrix[c] * vec4(dFdy(world), 0.0)).xyz * 0.5;
    float det = dx.x * dy.y - dx.y * dy.x;
    vec2 slope = abs(det) <= 1e-14 ? vec2(0.0)
                                   : clamp(vec2(dy.y * dx.z - dx.y * dy.z, dx.x * dy.z - dy.x * dx.z) / det, -0.5, 0.5);
    float blockers = 0.0, blockerDepth = 0.0;
    for (int i = 0; i < 16; ++i) {
      vec2 o = rotation * kPoisson[i] * search;
      vec2 uv = clamp(p.xy + o, vec2(uShadowTexel), vec2(1.0 - uShadowTexel));
      float d = textureLod(uShadowDepth, uv * 0.5 + offset, 0.0).r;
      if (d < p.z + dot(slope, o) - 0.0002) {
        blockers += 1.0;
        blockerDepth += d;
      }
    }
    if (blockers == 0.0) return 1.0;
    float dist = (p.z - blockerDepth / blockers) * uCascadeDepth[c];
    float penumbra = clamp(dist * 2.0 * uSunTanHalf / span, 1.5 * uShadowTexel, search);
    for (int i = 0; i < 16; ++i) {
      vec2 o = rotation * kPoisson[i] * penumbra;
      vec2 uv = clamp(p.xy + o, vec2(uShadowTexel), vec2(1.0 - uShadowTexel));
      shadow += texture(uShadowMap, vec3(uv * 0.5 + offset, p.z + dot(slope, o) - 0.0002));
    }
    shadow /= 16.0;
  } else {
    for (int y = -2; y <= 2; ++y) {
      for (int x = -2; x <= 2; ++x) {
        vec2 uv = clamp(p.xy + vec2(x, y) * uShadowTexel, vec2(uShadowTexel), vec2(1.0 - uShadowTexel));
        shadow += texture(uShadowMap, vec3(uv * 0.5 + offset, p.z - 0.0002));
      }
    }
    shadow /= 25.0;
  }
  return mix(1.0, shadow, clamp((uCascadeSplits.w - depth) / (0.1 * uCascadeSplits.w), 0.0, 1.0));
}

float LinearDepth(float d) {
  float n = uNearFar.x, f = uNearFar.y;
  if (uOrtho == 1) return n + d * (f - n);
  return 2.0 * n * f / (f + n - (2.0 * d - 1.0) * (f - n));
}

float ContactShadow(vec3 p, vec3 toLight, vec3 Ng) {
  vec3 start = p + 0.02 * Ng;
  float jitter = Noise(gl_FragCoord.xy + 37.0);
  for (int i = 0; i < 8; ++i) {
    vec3 s = start + toLight * (0.3 * (float(i) + jitter) / 8.0);
    vec4 clip = uViewProj * vec4(s, 1.0);
    vec3 ndc = clip.xyz / clip.w;
    vec2 uv = ndc.xy * 0.5 + 0.5;
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) return 1.0;
    float scene = LinearDepth(textureLod(uSceneDepth, uv, 0.0).r);
    float own = uOrtho == 1 ? dot(s - uCameraPos, uCameraForward) : clip.w;
    float behind = own - scene;
    if (behind > 0.02 + 0.002 * own && behind < 0.15) return 0.0;
  }
  return 1.0;
}

// ---- lamps ----

float LocalShadow(GpuLight lamp, vec3 world, vec3 N, vec3 L, float d);

#ifdef QS_AREA_LIGHTS
float AreaShadow(GpuLight lamp, vec3 p, vec2 base, float size, float inner, vec3 rel) {
  const float kNear = 0.05;
  float far = lamp.posRange.w;
  float lightSize = 2.0 * max(lamp.params.x, lamp.params.y);
  float zR = max(max(abs(rel.x), abs(rel.y)), abs(rel.z));
  float search = clamp(lightSize / (4.0 * zR), inner, 0.1);
  float angle = 2.0 * PI * Noise(gl_FragCoord.xy);
  mat2 rotation = mat2(cos(angle), sin(angle), -sin(angle), cos(angle));
  float blockers = 0.0, mean = 0.0;
  for (int i = 0; i < 16; ++i) {
    vec2 uv = clamp(p.xy + rotation * kPoisson[i] * search, vec2(inner), vec2(1.0 - inner));
    float depth = textureLod(uLocalShadowDepth, base + uv * size, 0.0).r;
    if (depth < p.z - 0.00005) {
      float z = 2.0 * depth - 1.0;
      mean += 2.0 * kNear * far / (far + kNear - z * (far - kNear));
      blockers += 1.0;
    }
  }
  if (blockers == 0.0) return 1.0;
  mean /= blockers;
  float penumbra = clamp(lightSize * max(zR - mean, 0.0) / max(mean, 1e-3) / (4.0 * zR), inner, 0.1);
  float shadow = 0.0;
  for (int i = 0; i < 16; ++i) {
    vec2 uv = clamp(p.xy + rotation * kPoisson[i] * penumbra, vec2(inner), vec2(1.0 - inner));
    shadow += texture(uLocalShadow, vec3(base + uv * size, p.z - 0.00005));
  }
  return shadow / 16.0;
}
#endif

float LocalShadow(GpuLight lamp, vec3 world, vec3 N, vec3 L, float d) {
  int tile = int(lamp.params.z);
  if (tile < 0) return 1.0;
  float NdotL = clamp(dot(N, L), 0.0, 1.0);
  vec3 biased = world + N * (0.01 + 0.006 * d) * (1.0 + 2.0 * (1.0 - NdotL));
  int type = int(lamp.params.w);
  vec3 rel = biased - lamp.posRange.xyz;
  if (type == 0 || type == 2) {
    vec3 a = abs(rel);
    int face = a.x >= a.y && a.x >= a.z ? (rel.x >= 0.0 ? 0 : 1) : a.y >= a.z ? (rel.y >= 0.0 ? 2 : 3) : (rel.z >= 0.0 ? 4 : 5);
    tile += face;
  }
  vec4 clip = shadowMatrices[tile] * vec4(biased, 1.0);
  vec3 p = clip.xyz / clip.w * 0.5 + 0.5;
  if (any(lessThan(p.xy, vec2(0.0))) || any(greaterThan(p.xy, vec2(1.0))) || p.z > 1.0) return 1.0;
  float size = 1.0 / uLocalShadowPerRow;
  vec2 base = vec2(mod(float(tile), uLocalShadowPerRow), floor(float(tile) / uLocalShadowPerRow)) * size;
  float inner = uLocalShadowTexel * uLocalShadowPerRow;
#ifdef QS_LEAN
  bool fast = true;
#else
  bool fast = uFastShadows == 1;
#endif
  if (fast) {
    vec2 uv = clamp(p.xy, vec2(inner), vec2(1.0 - inner));
    return texture(uLocalShadow, vec3(base + uv * size, p.z - 0.00005));
  }
#ifdef QS_AREA_LIGHTS
  if (type == 2) return AreaShadow(lamp, p, base, size, inner, rel);
#endif
  float shadow = 0.0;
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      vec2 uv = clamp(p.xy + vec2(x, y) * inner, vec2(inner), vec2(1.0 - inner));
      shadow += texture(uLocalShadow, vec3(base + uv * size, p.z - 0.00005));
    }
  }
  return shadow / 9.0;
}

#ifdef QS_AREA_LIGHTS
vec3 ClampToLamp(vec3 q, vec3 c, vec3 tx, vec3 ty, vec2 halfSize, bool disk) {
  vec2 local = vec2(dot(q - c, tx), dot(q - c, ty));
  if (disk) {
    local /= max(length(local / halfSize), 1.0);
  } else {
    local = clamp(local, -halfSize, halfSize);
  }
  return c + tx * local.x + ty * local.y;
}

vec3 AreaLight(GpuLight lamp, vec3 p, vec3 N, vec3 V, vec3 albedo, float metallic, float rough) {
  vec3 c = lamp.posRange.xyz;
  vec3 n = lamp.dir.xyz;
  vec3 tx = lamp.axis.xyz;
  vec3 ty = cross(n, tx);
  vec2 halfSize = lamp.params.xy;
  bool disk = lamp.axis.w > 0.5;
  if (dot(p - c, n) <= 0.0) return vec3(0.0);
  float area = disk ? PI * halfSize.x * halfSize.y : 4.0 * halfSize.x * halfSize.y;
  vec3 qd = ClampToLamp(p - n * dot(p - c, n), c, tx, ty, halfSize, disk);
  vec3 R = reflect(-V, N);
  vec3 qs = qd;
  float Rn = dot(R, n);
  if (Rn < -1e-4) {
    float t = dot(c - p, n) / Rn;
    qs = ClampToLamp(p + R * t, c, tx, ty, halfSize, disk);
  }
  float window = clamp(1.0 - pow(length(c - p) / lamp.posRange.w, 4.0), 0.0, 1.0);
  if (window <= 0.0) return vec3(0.0);
  vec3 toC = normalize(c - p);
  float shadow = LocalShadow(lamp, p, N, toC, length(c - p));
  vec3 Ld = qd - p;
  float dd2 = max(dot(Ld, Ld), 1e-8);
  Ld = normalize(Ld);
  vec3 Ls = qs - p;
  float ds2 = max(dot(Ls, Ls), 1e-8);
  Ls = normalize(Ls);
  float NdotLd = max(dot(N, Ld), 0.0);
  float cosD = max(dot(-Ld, n), 0.0);
  float NdotLs = max(dot(N, Ls), 0.0);
  float cosS = max(dot(-Ls, n), 0.0);
  vec3 f0 = mix(vec3(0.04), albedo, metallic);
  vec3 H = normalize(V + Ls);
  vec3 F = Fresnel(f0, max(dot(V, H), 0.0));
  vec3 diffuse = (1.0 - F) * (1.0 - metallic) * albedo / PI * NdotLd * cosD / (dd2 + area / PI);
  float a = rough * rough;
  float aWide = clamp(a + sqrt(area / PI) / (2.0 * sqrt(ds2)), 0.0, 1.0);
  float energy = a * a / max(aWide * aWide, 1e-6);
  float NdotV = max(dot(N, V), 1e-4);
  vec3 spec = D_GGX(max(dot(N, H), 0.0), aWide) * energy * V_SmithGGX(NdotV, NdotLs, a) * F * NdotLs * cosS /
              (ds2 + area / PI);
  return (diffuse + spec) * lamp.color.rgb * window * shadow;
}
#endif

vec2 Octahedral(vec3 n) {
  n /= abs(n.x) + abs(n.y) + abs(n.z);
  vec2 s = vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  return n.z < 0.0 ? (1.0 - abs(n.yx)) * s : n.xy;
}

void main() {
  vec3 interpolated = normalize(vNormal);
  float variance = 0.25 * (dot(dFdx(interpolated), dFdx(interpolated)) + dot(dFdy(interpolated), dFdy(interpolated)));
  vec3 dpdx = dFdx(vWorldPos), dpdy = dFdy(vWorldPos);
  vec3 toEye = uCameraPos - vWorldPos;
  if (uCameraCutout > 0.0 && length(toEye) < uCameraCutout) discard;

  vec2 uv = vUV;
#ifdef QS_EXTRAS
  if (uHeight.x >= 0.0 && uSpriteBatch != 1) {
    vec3 n0 = normalize(vNormal);
    vec3 t0 = vTangent.xyz - n0 * dot(n0, vTangent.xyz);
    if (dot(t0, t0) > 1e-8) {
      vec3 T0 = normalize(t0);
      vec3 B0 = cross(n0, T0) * (vTangent.w < 0.0 ? -1.0 : 1.0);
      vec3 Vw = uOrtho == 1 ? -uCameraForward : normalize(toEye);
      vec3 Vt = vec3(dot(Vw, T0), dot(Vw, B0), dot(Vw, n0));
      float uvPerMetre = (length(dFdx(uv)) + length(dFdy(uv))) / max(length(dFdx(vWorldPos)) + length(dFdy(vWorldPos)), 1e-6);
#ifdef QS_LEAN
      uv = ExtrasParallax(uv, Vt, uHeight.y, uHeight.z, uvPerMetre, dFdx(uv), dFdy(uv), true);
#else
      uv = ExtrasParallax(uv, Vt, uHeight.y, uHeight.z, uvPerMetre, dFdx(uv), dFdy(uv), false);
#endif
    }
  }
#endif
  vec4 base = (uSpriteBatch == 1 ? vSpriteColor : uBaseColor) * texture(uBaseColorTex, clamp(uv, vSpriteClamp.xy, vSpriteClamp.zw), uTextureLodBias);
  if (uAlphaMode == 1 && base.a < uAlphaCutoff) discard;

  vec2 motion = (vCurClip.xy / vCurClip.w - vPrevClip.xy / vPrevClip.w) * 0.5;
  vec3 N = gl_FrontFacing ? interpolated : -interpolated;
  float unlit = max(uUnlit, vSpriteUnlit);
  if (unlit > 0.0) {
    fragColor = vec4(base.rgb * unlit, uAlphaMode == 2 ? base.a : 1.0);
    outSpec = vec4(0.0, 0.0, 0.0, 1.0);
    outWeight = vec4(0.0);
    outNV = vec4(Octahedral(N), motion);
    return;
  }

  vec4 mr = texture(uMetalRoughTex, uv, uTextureLodBias);
  float rough = clamp(uRoughness * mr.g, 0.045, 1.0);
  float metallic = clamp(uMetallic * mr.b, 0.0, 1.0);
  bool ocean = uMotion.x == 1.0 && uOcean[1].y > 0.5;
  float ao = texture(uOcclusionTex, uv, uTextureLodBias).r;
  if (uUseSSAO == 1 && !ocean) ao *= texture(uSSAO, gl_FragCoord.xy / uScreenSize).r;

  vec3 Ng = N;
  vec3 T = vTangent.xyz - N * dot(N, vTangent.xyz);
  bool hasTangent = dot(T, T) > 1e-8;
  T = hasTangent ? normalize(T) : (abs(N.y) < 0.99 ? normalize(cross(vec3(0.0, 1.0, 0.0), N)) : vec3(1.0, 0.0, 0.0));
  vec3 B = cross(N, T) * (vTangent.w < 0.0 ? -1.0 : 1.0);
  if (uHasNormalTex == 1) {
    if (hasTangent) {
      vec3 tn = texture(uNormalTex, uv, uTextureLodBias).xyz * 2.0 - 1.0;
      tn.xy *= uNormalScale;
      vec3 mapped = mat3(T, B, N) * tn;
      if (dot(mapped, mapped) > 1e-8) N = normalize(mapped);
    }
  }
  vec3 decalBase = base.rgb;
  ApplyDecals(vWorldPos, Ng, dpdx, dpdy, decalBase, N, rough, metallic);
  base.rgb = decalBase;
  if (uSplatParams.x >= 0.0) {
#ifdef QS_LEAN
    SplatResult splat = ApplySplat(ivec4(1, 2, 3, 4), ivec4(-1), uSplatScale, uSplatRect, uSplatParams, vWorldPos, N, T, B, true);
#else
    SplatResult splat = ApplySplat(ivec4(1, 2, 3, 4), ivec4(-1), uSplatScale, uSplatRect, uSplatParams, vWorldPos, N, T, B, false);
#endif
    base.rgb *= splat.color;
    N = splat.normal;
  }
  if (ocean) {
    // the waves at the undisplaced point the vertex handed on
    vec4 surface = OceanSurface(vUV, length(toEye.xz));
    N = normalize(surface.xyz);
    if (!gl_FrontFacing) N = -N;
    base.rgb = mix(base.rgb, vec3(0.8), surface.w);
    rough = mix(rough, 0.7, surface.w);
  }
  rough = pow(clamp(pow(rough, 4.0) + min(2.0 * variance, 0.18), 0.0, 1.0), 0.25);

  vec3 V = uOrtho == 1 ? -uCameraForward : normalize(toEye);
  vec3 albedo = base.rgb;
  vec3 tint = albedo;
  if (uTransmission > 0.0) albedo *= 1.0 - uTransmission;

#ifdef QS_LEAN
  const bool lean = true;
#else
  const bool lean = false;
#endif
  bool useExtras = false;
  bool fromBehind = false;
  bool wrapSss = uSssScreen != 1;
#ifdef QS_EXTRAS
  Extras extras = UnpackExtras(uExtras[0], uExtras[1], uExtras[2], uExtras[3], uExtrasOn == 1);
  useExtras = extras.on;
  fromBehind = useExtras && ExtrasFromBehind(extras);
#endif
  vec3 f0 = mix(vec3(0.04), albedo, metallic);
  vec3 extrasSpecular = vec3(0.0);

  vec3 color = vec3(0.0);
  if (uHasSun == 1) {
    vec3 L = -uSunDir;
    if (dot(N, L) > 0.0 || fromBehind) {
      vec3 Ns = fromBehind && dot(Ng, L) < 0.0 ? -Ng : Ng;
      float shadow = SunShadow(vWorldPos, Ns);
      if (uContactShadows == 1 && shadow > 0.0 && !ocean) shadow *= ContactShadow(vWorldPos, L, Ns);
      shadow *= CloudShadow(vWorldPos, L);
#ifdef QS_EXTRAS
      if (useExtras) {
        vec3 d, sp;
        ExtrasDirect(extras, N, Ng, V, L, T, albedo, metallic, rough, f0, wrapSss, lean, d, sp);
        color += d * uSunColor * shadow;
        extrasSpecular += sp * uSunColor * shadow;
      } else
#endif
      color += Brdf(N, V, L, albedo, metallic, rough) * uSunColor * shadow;
    }
  }

  float viewDepth = dot(vWorldPos - uCameraPos, uCameraForward);
  vec2 screen = clamp(gl_FragCoord.xy / uScreenSize, vec2(0.0), vec2(0.9999));
  ivec3 cell = ivec3(ivec2(screen * vec2(uClusterDims.xy)),
                     int(clamp(log(max(viewDepth, uClusterNear) / uClusterNear) * uClusterScale, 0.0, float(uClusterDims.z - 1))));
  uvec2 range = clusters[(cell.z * uClusterDims.y + cell.y) * uClusterDims.x + cell.x];
  for (uint k = 0u; k < range.y; ++k) {
    GpuLight lamp = lights[lightIndices[range.x + k]];
    int type = int(lamp.params.w);
#ifdef QS_AREA_LIGHTS
    if (type == 2) {
      color += AreaLight(lamp, vWorldPos, N, V, albedo, metallic, rough);
      continue;
    }
#endif
    vec3 toLamp = lamp.posRange.xyz - vWorldPos;
    float d2 = max(dot(toLamp, toLamp), 1e-4);
    float d = sqrt(d2);
    float radius = lamp.posRange.w;
    if (d > radius) continue;
    vec3 L = toLamp / d;
    float atten = clamp(1.0 - pow(d / radius, 4.0), 0.0, 1.0) / d2;
    if (type == 1) atten *= smoothstep(lamp.params.x, lamp.params.y, dot(-L, lamp.dir.xyz));
    if (atten <= 0.0 || (dot(N, L) <= 0.0 && !fromBehind)) continue;
    vec3 Nl = fromBehind && dot(Ng, L) < 0.0 ? -Ng : Ng;
    vec3 radiance = lamp.color.rgb * atten * LocalShadow(lamp, vWorldPos, Nl, L, d);
#ifdef QS_EXTRAS
    if (useExtras) {
      vec3 dl, sl;
      ExtrasDirect(extras, N, Ng, V, L, T, albedo, metallic, rough, f0, wrapSss, lean, dl, sl);
      color += dl * radiance;
      extrasSpecular += sl * radiance;
      continue;
    }
#endif
    color += Brdf(N, V, L, albedo, metallic, rough) * radiance;
  }
  color += extrasSpecular;

  float NdotV = max(dot(N, V), 1e-4);
  vec3 envBrdf = EnvBrdf(f0, rough, NdotV);
  vec3 irradiance = SHIrradiance(N) * uIBL;
  vec3 R = reflect(-V, N);
#ifdef QS_EXTRAS
  if (useExtras) R = ExtrasReflection(extras, N, V, T, rough, lean);
#endif
  vec3 specIBL = Sky(R, rough * uEnvMaxLod * 0.85) * envBrdf * uIBL;
  // A streamed cell's lightmap coordinates start at 2 x (its place in the grid + (1, 0)).
  bool lightmapped = false;
  vec3 lightmap = vec3(0.0);
  if (vLightmapUV.x >= 2.0) {
    vec2 at = floor(vLightmapUV / 2.0);
    float layer = uHasCellLightmaps == 1 ? CellSlots(ivec2(at) - ivec2(1, 0) + ivec2(uCellGrid.xy)).x : -1.0;
    if (layer >= 0.0) {
      lightmapped = true;
      lightmap = texture(uCellLightmaps, vec3(vLightmapUV - 2.0 * at, layer)).rgb;
    }
  } else if (uHasLightmap == 1 && vLightmapUV.x >= 0.0) {
    lightmapped = true;
    lightmap = texture(uLightmap, vLightmapUV).rgb;
  }
  bool probes = uHasProbes == 1 || uCellProbe.w > 0.5;
  vec4 gi = uDdgi == 1 && !lightmapped ? DdgiIrradiance(vWorldPos, N, V) : vec4(0.0);
  if (lightmapped || probes || gi.a > 0.0) {
#ifdef QS_LEAN
    vec3 baked = lightmapped ? lightmap : gi.a > 0.0 ? gi.rgb : vProbeLight;
#else
    vec3 baked = lightmapped ? lightmap : gi.a > 0.0 ? gi.rgb : ProbeIrradiance(vWorldPos + 0.1 * Ng, N);
#endif
    vec3 room = baked;
#ifndef QS_LEAN
    if (probes) room = ProbeIrradiance(vWorldPos + 0.1 * Ng, R);
#endif
    float open = clamp(Luma(baked) / max(Luma(irradiance), 1e-4), 0.0, 1.0);
    specIBL = mix(room * envBrdf, specIBL, open * (1.0 - smoothstep(0.05, 0.3, rough)));
    irradiance = baked;
  }
  vec3 diffuseIBL = irradiance * albedo * (1.0 - metallic) * (1.0 - envBrdf);
  vec3 coatReflection = vec3(0.0);
#ifdef QS_EXTRAS
  if (useExtras) {
    vec3 coatEnv = Sky(reflect(-V, Ng), extras.coatRoughness * uEnvMaxLod * 0.85);
    coatReflection = ExtrasAmbient(extras, N, Ng, V, irradiance, metallic, coatEnv, uIBL, diffuseIBL, specIBL);
  }
#endif
  color += (diffuseIBL + specIBL + coatReflection) * ao;

  if (uMirror == 1) {
    vec3 reflected = texture(uSceneDepth, gl_FragCoord.xy / uScreenSize).rgb;
    color += (reflected * envBrdf - specIBL) * ao;
    specIBL = vec3(0.0);
  }

  if (uTransmission > 0.0) {
    vec3 Rt = refract(-V, N, 1.0 / max(uIOR, 1.0));
    vec4 clip = uViewProj * vec4(vWorldPos + 0.4 * Rt, 1.0);
    vec2 behindUV = clamp(clip.xy / clip.w * 0.5 + 0.5, vec2(0.001), vec2(0.999));
    vec3 behind = textureLod(uSceneDepth, behindUV, rough * rough * 6.0).rgb;
    color += behind * tint * (1.0 - envBrdf) * uTransmission;
  }
  color += uEmissive * texture(uEmissiveTex, uv, uTextureLodBias).rgb;

  float eyeDistance = uOrtho == 1 ? max(viewDepth, 0.0) : length(toEye);
  float fog = 1.0 - exp(-eyeDistance * uFogDensity);
  vec3 fogColor = SHIrradiance(normalize(vec3(-V.x, 0.05, -V.z))) * uFogIntensity;
  color = mix(color, fogColor, fog);
  if (uDebugView == 1) color = vec3(ao * 0.5);

  float keep = 1.0 - fog;
  fragColor = vec4(color, uAlphaMode == 2 && uTransmission <= 0.0 ? base.a : 1.0);
  outSpec = vec4(specIBL * ao * keep, rough);
  outWeight = vec4(uMirror == 1 ? vec3(0.0) : envBrdf * ao * keep, metallic);
#ifdef QS_EXTRAS
  if (useExtras && extras.coat > 0.0) {
    float gv = max(dot(Ng, V), 1e-4);
    outSpec = vec4(coatReflection * ao * keep, extras.coatRoughness);
    outWeight = vec4(EnvBrdf(vec3(0.04), extras.coatRoughness, gv) * extras.coat * ao * keep, 0.0);
  }
  if (useExtras && extras.sssWeight > 0.0 && uSssScreen == 1) {
    outSpec = vec4((extrasSpecular + specIBL * ao + coatReflection * ao) * keep, -max(extras.sssRadius * extras.sssWeight, 1e-4));
    outWeight = vec4(0.0);
  }
#endif
  outNV = vec4(Octahedral(N), motion);
}
