#version 450 core
// Camera-facing particle sprites, one instance a slot (through the sort order when uSorted). Dead
// slots fall outside the clip volume. Lit emitters take the sky or probe ambient, a little sun and
// the lamps of their light cluster per vertex.

layout(location = 0) in vec2 aCorner;

struct Particle {
  vec4 posAge;   // position, age
  vec4 velLife;  // velocity, lifetime
  vec4 misc;     // rotation, spin, size scale, events
};
struct GpuLight {
  vec4 posRange;
  vec4 color;
  vec4 dir;
  vec4 params;  // spot cosines, -, type
  vec4 axis;
};

layout(std430, binding = 0) readonly buffer LightBuffer { GpuLight lights[]; };
layout(std430, binding = 1) readonly buffer ClusterBuffer { uvec2 clusters[]; };
layout(std430, binding = 2) readonly buffer IndexBuffer { uint lightIndices[]; };
layout(std430, binding = 12) readonly buffer Particles { Particle particles[]; };
layout(std430, binding = 15) readonly buffer Order { uvec2 order[]; };
layout(binding = 2) uniform sampler2D uCurves;
layout(binding = 11) uniform sampler3D uProbes;

uniform mat4 uViewProj;
uniform vec3 uCamRight;
uniform vec3 uCamUp;
uniform vec2 uScreenSize;
uniform vec3 uCameraPos;
uniform vec3 uCameraForward;
uniform int uFirst;
uniform int uSorted;
uniform vec4 uColorStart;
uniform vec4 uColorEnd;
uniform float uCurveRow;
uniform float uCurveRows;
uniform vec3 uFlipbook;  // columns, rows, frames a second
uniform float uStretch;
uniform vec2 uSize;      // start, end
uniform float uBrightness;
uniform int uLit;
uniform vec3 uSH[9];
uniform float uIBL;
uniform int uHasSun;
uniform vec3 uSunDir;
uniform vec3 uSunColor;
uniform ivec3 uClusterDims;
uniform float uClusterNear;
uniform float uClusterScale;
uniform int uHasProbes;
uniform vec3 uProbeOrigin;
uniform vec3 uProbeSpacing;
uniform ivec3 uProbeDims;

out vec4 vColor;
out vec2 vUv;
out vec2 vCorner;
out float vViewDepth;

const float kPi = 3.14159265;

vec3 Light(vec3 p, vec4 clip, float depth) {
  vec3 light;
  if (uHasProbes == 1) {
    ivec3 cell = clamp(ivec3(floor((p - uProbeOrigin) / uProbeSpacing.x + 0.5)), ivec3(0), uProbeDims - 1);
    light = texelFetch(uProbes, ivec3(cell.x * 9, cell.y, cell.z), 0).rgb * 0.282095;
  } else {
    light = uSH[0] * 0.282095 * uIBL;
  }
  if (uHasSun == 1) light += uSunColor * 0.25 / kPi;
  vec2 screen = clamp((clip.xy / max(clip.w, 1e-6)) * 0.5 + 0.5, vec2(0.0), vec2(0.9999));
  int slice = int(clamp(log(max(depth, uClusterNear) / uClusterNear) * uClusterScale, 0.0, float(uClusterDims.z - 1)));
  ivec2 xy = ivec2(screen * vec2(uClusterDims.xy));
  uvec2 range = clusters[(slice * uClusterDims.y + xy.y) * uClusterDims.x + xy.x];
  uint count = min(range.y, 32u);
  for (uint k = 0u; k < count; ++k) {
    GpuLight lamp = lights[lightIndices[range.x + k]];
    vec3 toLight = lamp.posRange.xyz - p;
    float d2 = max(dot(toLight, toLight), 1.0);
    float r = sqrt(d2) / lamp.posRange.w;
    if (r >= 1.0) continue;
    float attenuation = (1.0 - r * r * r * r) / d2;
    vec3 L = normalize(toLight);
    int type = int(lamp.params.w);
    if (type == 2) attenuation *= max(dot(-L, lamp.dir.xyz), 0.0);
    if (type == 1) attenuation *= smoothstep(lamp.params.x, lamp.params.y, dot(-L, lamp.dir.xyz));
    light += lamp.color.rgb * attenuation * 0.25 / kPi;
  }
  return light;
}

void main() {
  uint slot = uSorted == 1 ? order[uFirst + gl_InstanceID].y : uint(uFirst + gl_InstanceID);
  vCorner = aCorner;
  vUv = aCorner * 0.5 + 0.5;
  vViewDepth = 0.0;
  if (slot == 0xFFFFFFFFu) {
    vColor = vec4(0.0);
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    return;
  }
  Particle p = particles[slot];
  if (p.posAge.w >= p.velLife.w) {
    vColor = vec4(0.0);
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    return;
  }
  float t = clamp(p.posAge.w / max(p.velLife.w, 1e-6), 0.0, 1.0);
  vec4 color = mix(uColorStart, uColorEnd, t);
  float size = mix(uSize.x, uSize.y, t) * p.misc.z;
  if (uCurveRow >= 0.0) {
    float x = (t * 15.0 + 0.5) / 16.0;
    color = textureLod(uCurves, vec2(x, (uCurveRow + 0.5) / uCurveRows), 0.0);
    size = textureLod(uCurves, vec2(x, (uCurveRow + 1.5) / uCurveRows), 0.0).r * p.misc.z;
  }

  float columns = max(uFlipbook.x, 1.0), rows = max(uFlipbook.y, 1.0);
  float frames = max(columns * rows, 1.0);
  vec2 uv = aCorner * 0.5 + 0.5;
  uv.y = 1.0 - uv.y;  // image row 0 at v = 0, the sheet read top down
  if (frames > 1.0) {
    float frame = uFlipbook.z > 0.0 ? floor(p.posAge.w * uFlipbook.z) : floor(t * frames);
    frame = mod(frame, frames);
    vec2 cell = vec2(mod(frame, columns), floor(frame / columns));
    uv = (cell + uv) / vec2(columns, rows);
  }
  vUv = uv;

  float c = cos(p.misc.x), s = sin(p.misc.x);
  vec2 r = vec2(c * aCorner.x - s * aCorner.y, s * aCorner.x + c * aCorner.y);
  vec3 world = p.posAge.xyz + (uCamRight * r.x + uCamUp * r.y) * size;
  vec3 velocity = p.velLife.xyz;
  vec3 across = velocity - uCameraForward * dot(velocity, uCameraForward);
  float length_ = length(across);
  if (uStretch > 0.0 && length_ > 0.001) {
    vec3 d = across / length_;
    vec3 side = normalize(cross(d, uCameraForward));
    world = p.posAge.xyz + side * aCorner.x * size + d * aCorner.y * (size + length_ * uStretch);
  }
  vec4 clip = uViewProj * vec4(world, 1.0);
  vViewDepth = dot(world - uCameraPos, uCameraForward);
  vec3 light = uLit == 1 ? Light(world, clip, vViewDepth) : vec3(1.0);
  vColor = vec4(color.rgb * uBrightness * light, color.a);
  gl_Position = clip;
}
