// Shading for the ray tracers of both renderers, included after raytrace.glsl: random numbers, the
// metallic-roughness BRDF, the sky and the direct light of the sun and of one lamp a sample, picked
// uniformly from the GpuLight list (render/GpuLight.h). Lamp fields: posRange (position, reach),
// color, dir, params (cos outer, cos inner, shadow tile, type 0 point, 1 spot, 2 area), axis.

#define PI 3.14159265359

struct GpuLight {
  vec4 posRange;
  vec4 color;
  vec4 dir;
  vec4 params;
  vec4 axis;
};

#ifdef VULKAN
layout(set = 0, binding = 11) uniform sampler2D uEnv;
layout(std430, set = 0, binding = 0) readonly buffer RtLights { GpuLight rtLights[]; };
#else
layout(binding = 6) uniform sampler2D uEnv;
layout(std430, binding = 0) readonly buffer RtLights { GpuLight rtLights[]; };
uniform vec3 uToSun;
uniform float uSunCosAngle;
uniform vec3 uSunColor;
uniform float uIBL;
uniform float uSkyIntensity;
uniform int uLightCount;
#endif

uint rtSeed;

uint Pcg(uint v) {
  uint state = v * 747796405u + 2891336453u;
  uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}

float Rand() {
  rtSeed = Pcg(rtSeed);
  return float(rtSeed) / 4294967296.0;
}

vec2 DirToUV(vec3 e) {
  vec3 b = vec3(e.x, -e.z, e.y);
  float u = -atan(b.y, b.x) / (2.0 * PI) + 0.5;
  float v = atan(b.z, length(b.xy)) / PI + 0.5;
  return vec2(u, 1.0 - v);
}

vec3 Sky(vec3 d, float s) { return textureLod(uEnv, DirToUV(d), 0.0).rgb * s; }

// The branchless orthonormal basis around a unit n: columns tangent, bitangent, n.
mat3 Basis(vec3 n) {
  float s = n.z >= 0.0 ? 1.0 : -1.0;
  float a = -1.0 / (s + n.z);
  float c = n.x * n.y * a;
  vec3 t = vec3(1.0 + s * n.x * n.x * a, s * c, -s * n.x);
  vec3 b = vec3(c, s + n.y * n.y * a, -n.y);
  return mat3(t, b, n);
}

vec3 FresnelSchlick(vec3 f0, float c) { return f0 + (1.0 - f0) * pow(1.0 - c, 5.0); }

float DGgx(float nh, float a) {
  float a2 = a * a;
  float k = nh * nh * (a2 - 1.0) + 1.0;
  return a2 / (PI * k * k);
}

float GSmith(float nv, float nl, float a) {
  float k = a * 0.5;
  return (nv / (nv * (1.0 - k) + k)) * (nl / (nl * (1.0 - k) + k));
}

// The metallic-roughness BRDF times the cosine of L.
vec3 Brdf(RtSurface s, vec3 V, vec3 L) {
  float nl = dot(s.normal, L);
  if (nl <= 0.0) return vec3(0.0);
  float nv = max(dot(s.normal, V), 1e-4);
  vec3 H = normalize(V + L);
  float nh = max(dot(s.normal, H), 0.0);
  float vh = max(dot(V, H), 0.0);
  float a = s.roughness * s.roughness;
  vec3 f0 = mix(vec3(0.04), s.albedo, s.metallic);
  vec3 F = FresnelSchlick(f0, vh);
  vec3 specular = DGgx(nh, a) * GSmith(nv, nl, a) * F / (4.0 * nv * nl);
  vec3 diffuse = (1.0 - F) * (1.0 - s.metallic) * s.albedo / PI;
  return (diffuse + specular) * nl;
}

// The sun through its disc and one lamp, each behind a shadow ray.
vec3 DirectLight(RtSurface s, vec3 V) {
  vec3 result = vec3(0.0);
  vec3 p = s.position + s.geoNormal * 1e-3;
  if (any(notEqual(uSunColor, vec3(0.0)))) {
    float cosT = mix(1.0, uSunCosAngle, Rand());
    float phi = 2.0 * PI * Rand();
    float sinT = sqrt(max(0.0, 1.0 - cosT * cosT));
    vec3 L = Basis(normalize(uToSun)) * vec3(sinT * cos(phi), sinT * sin(phi), cosT);
    if (dot(s.normal, L) > 0.0 && dot(s.geoNormal, L) > 0.0 && !RtOccluded(p, L, 1e30)) result += Brdf(s, V, L) * uSunColor;
  }
  if (uLightCount > 0) {
    int i = min(int(Rand() * float(uLightCount)), uLightCount - 1);
    GpuLight light = rtLights[i];
    vec3 toL = light.posRange.xyz - p;
    float d2 = max(dot(toL, toL), 1e-4);
    float d = sqrt(d2);
    vec3 L = toL / d;
    float attenuation = 1.0 / d2;
    if (light.posRange.w > 0.0) {
      float f = clamp(1.0 - pow(d / light.posRange.w, 4.0), 0.0, 1.0);
      attenuation *= f * f;
    }
    float facing = -dot(L, light.dir.xyz);
    if (light.params.w > 1.5) attenuation *= max(facing, 0.0);
    else if (light.params.w > 0.5) attenuation *= smoothstep(light.params.x, light.params.y, facing);
    if (attenuation > 0.0 && dot(s.normal, L) > 0.0 && !RtOccluded(p, L, d - 2e-3))
      result += Brdf(s, V, L) * light.color.rgb * attenuation * float(uLightCount);
  }
  return result;
}
