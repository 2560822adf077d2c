// What every Vulkan scene shader shares: set 0 (the frame block, the per-object and per-material
// records, shadows, environment, baked lighting and the bindless texture table), the per-draw
// push block, colour-space helpers and the sky's SH. The records match src/vk/FrameRecords.h.
// A shader that binds set 0 elsewhere defines VK_SET first (vk_post.glsl: 1); one with its own
// push block defines VK_OWN_PUSH.
#extension GL_EXT_scalar_block_layout : require
#ifndef QS_FIXED_TEXTURES
#extension GL_EXT_nonuniform_qualifier : require
#endif

#ifndef VK_SET
#define VK_SET 0
#endif

const float QS_PI = 3.14159265358979;

layout(scalar, set = VK_SET, binding = 0) uniform FrameBlock {
  mat4 viewProj;
  mat4 invViewProj;
  mat4 cascades[4];
  mat4 curViewProj;
  mat4 prevViewProj;
  vec4 cascadeFar;
  vec4 cameraPos;
  vec4 cameraForward;
  vec4 sunDir;
  vec4 sunColor;
  vec4 sh[9];
  vec4 params;
  vec4 params2;
  vec4 params3;
  vec4 camRight;
  vec4 camUp;
  mat4 invViewProjJ;
  vec4 probeOrigin;
  vec4 probeDims;
  vec4 params4;
  vec4 cascadeSpan;
  vec4 ddgiOrigin;
  vec4 ddgiSpacing;
  ivec4 ddgiCounts;
  vec4 ddgiSizes;
  vec4 rt;
  vec4 cellGrid;
  vec4 cellProbe;
  vec4 cellProbeDims;
  mat4 viewProjR;
  mat4 invViewProjR;
  vec4 cameraPosR;
  vec4 materialFlags;
  vec4 decalGrid;
  vec4 gradeWB;
  vec4 grade;
  vec4 clouds0;
  vec4 clouds1;
  vec4 clouds2;
  vec4 ocean0;
  vec4 ocean1;
  vec4 wind0;
  vec4 wind1;
} frame;

struct Material {
  vec4 baseColor;
  vec4 emissive;     // w: normal scale
  vec4 params;       // metallic, roughness, alpha cut-off, alpha mode
  ivec4 tex;         // base colour, metallic-roughness, normal, emissive; -1 none
  vec4 params2;      // occlusion texture, camera cut-out distance
  vec4 uvTransform;  // scale xy, offset zw
  vec4 uvClamp;      // min xy, max zw
  vec4 params3;      // unlit factor, no ambient occlusion
  vec4 extras0;
  vec4 extras1;
  vec4 extras2;
  vec4 extras3;
  vec4 height;       // image, depth, midlevel
  ivec4 splatColor;
  ivec4 splatNormal;
  vec4 splatScale;
  vec4 splatRect;
  vec4 splatParams;
  vec4 motion;
};

struct Light {
  vec4 posRange;
  vec4 color;
  vec4 dir;
  vec4 params;  // cos outer, cos inner, first shadow tile, type
  vec4 axis;
};

layout(std430, set = VK_SET, binding = 1) readonly buffer Objects { mat4 objects[]; };
layout(std430, set = VK_SET, binding = 2) readonly buffer Materials { Material materials[]; };
layout(std430, set = VK_SET, binding = 3) readonly buffer Lights { Light lights[]; };
layout(std430, set = VK_SET, binding = 4) readonly buffer Joints { mat4 joints[]; };
layout(set = VK_SET, binding = 5) uniform sampler2DArrayShadow uShadow;
layout(set = VK_SET, binding = 6) uniform sampler2D uEnv;
layout(std430, set = VK_SET, binding = 7) readonly buffer PrevObjects { mat4 prevObjects[]; };
layout(std430, set = VK_SET, binding = 8) readonly buffer PrevJoints { mat4 prevJoints[]; };
layout(set = VK_SET, binding = 9) uniform sampler2D uAO;
layout(set = VK_SET, binding = 10) uniform sampler2DShadow uLampShadow;
layout(std430, set = VK_SET, binding = 11) readonly buffer LampMatrices { mat4 lampMatrices[]; };
layout(std430, set = VK_SET, binding = 12) readonly buffer Particles { vec4 particles[]; };  // three vec4 each
layout(std430, set = VK_SET, binding = 13) readonly buffer Order { uvec2 order[]; };        // (key, slot)
layout(std430, set = VK_SET, binding = 14) readonly buffer Curves { vec4 curves[]; };
layout(std430, set = VK_SET, binding = 15) readonly buffer InstanceIds { uint instanceIds[]; };
layout(set = VK_SET, binding = 16) uniform sampler2D uSceneDepth;
layout(set = VK_SET, binding = 17) uniform sampler2D uLightmap;
layout(set = VK_SET, binding = 18) uniform sampler3D uProbes;
layout(set = VK_SET, binding = 19) uniform sampler2D uLampDepth;
layout(set = VK_SET, binding = 20) uniform sampler2DArray uShadowDepth;
layout(std430, set = VK_SET, binding = 21) readonly buffer Morphs { vec4 morphs[]; };
layout(set = VK_SET, binding = 22) uniform sampler2D uDdgiIrradiance;
layout(set = VK_SET, binding = 23) uniform sampler2D uDdgiDistance;
layout(set = VK_SET, binding = 24) uniform sampler2D uDdgiOffsets;
layout(set = VK_SET, binding = 25) uniform sampler2DArray uCellLightmaps;
layout(set = VK_SET, binding = 26) uniform sampler2DArray uCellProbes;
layout(set = VK_SET, binding = 27) uniform sampler2D uCellSlots;
layout(std430, set = VK_SET, binding = 28) readonly buffer Decals { vec4 decals[]; };
layout(std430, set = VK_SET, binding = 29) readonly buffer DecalLists { uint decalLists[]; };
layout(std430, set = VK_SET, binding = 30) readonly buffer OceanWaves { vec4 oceanWaves[]; };
layout(std430, set = VK_SET, binding = 32) readonly buffer LampLists { uint lampLists[]; };

// The bindless table. QS_TEX for an index that is the same across the draw; QS_TEX_NU where it
// can change within one (sprite batches, decal pictures): without nonuniformEXT there the
// hardware may read a neighbour's texture. The fixed array of the older path sends positions
// past its end to white.
#ifdef QS_FIXED_TEXTURES
layout(set = VK_SET, binding = 31) uniform sampler2D uTextures[QS_FIXED_TEXTURES];
#define QS_TEX(i) uTextures[((i) >= 0 && (i) < QS_FIXED_TEXTURES) ? (i) : 0]
#define QS_TEX_NU(i) QS_TEX(i)
#else
layout(set = VK_SET, binding = 31) uniform sampler2D uTextures[];
#define QS_TEX(i) uTextures[i]
#define QS_TEX_NU(i) uTextures[nonuniformEXT(i)]
#endif

#ifndef VK_OWN_PUSH
layout(push_constant) uniform PushBlock {
  uint object;       // 0xFFFFFFFF: instanced, the index comes from instanceIds
  uint material;
  int jointBase;     // -1: not skinned
  uint view;         // 0 camera, 1-4 cascades, 5 + n lamp tile, 133 + l virtual shadow level; top bit: sprites
  uint morphCount;   // 0: the shape-key fields are not read
  uint morphBase;
  uint vertexCount;
  int baseVertex;
  int morphIndex[8];
  float morphWeight[8];
  uint lamps[2];     // per-vertex lamps, one byte each, 0xFF ends; 0xFFFFFFFE all
} push;
#endif

float qsLuminance(vec3 linearRgb) {
  return dot(linearRgb, vec3(0.2126, 0.7152, 0.0722));
}

vec3 qsSrgbToLinear(vec3 srgb) {
  vec3 low = srgb / 12.92;
  vec3 high = pow((srgb + 0.055) / 1.055, vec3(2.4));
  return mix(high, low, lessThanEqual(srgb, vec3(0.04045)));
}

vec3 qsLinearToSrgb(vec3 linearRgb) {
  vec3 low = linearRgb * 12.92;
  vec3 high = 1.055 * pow(linearRgb, vec3(1.0 / 2.4)) - 0.055;
  return mix(high, low, lessThanEqual(linearRgb, vec3(0.0031308)));
}

// Nine SH coefficients (irradiance / pi) evaluated towards the unit direction n, at least 0.
vec3 SHEval(vec4 c[9], vec3 n) {
  vec3 r = c[0].rgb * 0.282095;
  r += c[1].rgb * 0.488603 * n.y;
  r += c[2].rgb * 0.488603 * n.z;
  r += c[3].rgb * 0.488603 * n.x;
  r += c[4].rgb * 1.092548 * n.x * n.y;
  r += c[5].rgb * 1.092548 * n.y * n.z;
  r += c[6].rgb * 0.315392 * (3.0 * n.z * n.z - 1.0);
  r += c[7].rgb * 1.092548 * n.x * n.z;
  r += c[8].rgb * 0.546274 * (n.x * n.x - n.y * n.y);
  return max(r, vec3(0.0));
}

vec3 SkyAmbient(vec3 n) {
  vec4 c[9] = frame.sh;
  return SHEval(c, n);
}

#ifndef VK_OWN_PUSH
// Whether lamp i (0-based, below 255) reaches a draw with per-vertex lamps.
bool LampReaches(uint i) {
  if (push.lamps[0] == 0xFFFFFFFEu) return true;
  for (uint k = 0u; k < 8u; ++k) {
    uint id = (push.lamps[k >> 2] >> ((k & 3u) * 8u)) & 0xFFu;
    if (id == 0xFFu) return false;
    if (id == i) return true;
  }
  return false;
}
#endif

// The equirectangular environment's coordinates of a direction.
vec2 DirToUV(vec3 d) {
  return vec2(0.5 - atan(-d.z, d.x) / (2.0 * QS_PI), 0.5 - asin(clamp(d.y, -1.0, 1.0)) / QS_PI);
}

// Karis' fit of the environment's split sum for f0 at a roughness.
vec3 EnvBrdf(vec3 f0, float roughness, float NdotV) {
  const vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022);
  const vec4 c1 = vec4(1.0, 0.0425, 1.04, -0.04);
  vec4 r = roughness * c0 + c1;
  float a004 = min(r.x * r.x, exp2(-9.28 * NdotV)) * r.x + r.y;
  vec2 ab = vec2(-1.04, 1.04) * a004 + r.zw;
  return f0 * ab.x + ab.y;
}

// ---- light probes ----
// Probe (x, y, z) owns texels x + nx * t (t = 0..8) of row y of slice z: SH floats 0-26 in tiles
// 0-6, free distances (-x, +x, -y, +y) in tile 7 and (-z, +z) in tile 8. A streamed cell's grid
// lies in a layer of the cell array with slice z as rows z * ny .. z * ny + ny - 1.
vec4 ProbeTexel(bool cell, float layer, ivec3 probe, int tile, ivec3 counts) {
  int x = probe.x + counts.x * tile;
  if (cell) return texelFetch(uCellProbes, ivec3(x, probe.z * counts.y + probe.y, int(layer)), 0);
  return texelFetch(uProbes, ivec3(x, probe.y, probe.z), 0);
}

// The irradiance of a grid at p towards n: eight probes, trilinear, weighted by each probe's
// free distances; a plain trilinear pass when visibility dropped them all (full shading).
vec3 GridIrradiance(vec3 p, vec3 n, vec3 origin, float spacing, ivec3 counts, bool cell, float layer) {
  vec3 top = vec3(max(counts - 1, ivec3(0)));
  vec3 g = clamp((p - origin) / max(spacing, 1e-4), vec3(0.0), top);
  ivec3 i0 = min(ivec3(floor(g)), counts - 1);
  vec3 t = g - vec3(i0);
#ifdef QS_LEAN
  const int tiles = 3;
  const int passes = 1;
#else
  const int tiles = 7;
  const int passes = 2;
#endif
  vec4 sum[7];
  float total = 0.0;
  for (int pass = 0; pass < passes; ++pass) {
    for (int k = 0; k < 7; ++k) sum[k] = vec4(0.0);
    total = 0.0;
    for (int c = 0; c < 8; ++c) {
      ivec3 offset = ivec3(c & 1, (c >> 1) & 1, (c >> 2) & 1);
      ivec3 probe = min(i0 + offset, counts - 1);
      vec3 wt = mix(1.0 - t, t, vec3(offset));
      float w = wt.x * wt.y * wt.z;
      if (pass == 0) {
        vec3 d = g - vec3(probe);
        vec4 a = ProbeTexel(cell, layer, probe, 7, counts);
        vec4 b = ProbeTexel(cell, layer, probe, 8, counts);
        vec3 free = vec3(d.x < 0.0 ? a.x : a.y, d.y < 0.0 ? a.z : a.w, d.z < 0.0 ? b.x : b.y);
        vec3 v = clamp((free - abs(d) * spacing) / 0.2 + 1.0, 0.0, 1.0);
#ifdef QS_LEAN
        w = max(w * v.x * v.y * v.z, w * 1e-4);
#else
        w *= v.x * v.y * v.z;
#endif
      }
      if (w <= 0.0) continue;
      for (int k = 0; k < tiles; ++k) sum[k] += ProbeTexel(cell, layer, probe, k, counts) * w;
      total += w;
    }
    if (total > 1e-6) break;
  }
  if (total <= 1e-6) return vec3(0.0);
  float f[28];
  for (int k = 0; k < 7; ++k) {
    vec4 s = k < tiles ? sum[k] / total : vec4(0.0);
    f[k * 4] = s.x, f[k * 4 + 1] = s.y, f[k * 4 + 2] = s.z, f[k * 4 + 3] = s.w;
  }
  vec4 c[9];
  for (int k = 0; k < 9; ++k) c[k] = vec4(f[k * 3], f[k * 3 + 1], f[k * 3 + 2], 0.0);
  return SHEval(c, n);
}

// The probes' irradiance at p towards n: the streamed cell's grid where it has one, else the
// level's grid, else the sky.
vec3 ProbeIrradiance(vec3 p, vec3 n) {
  if (frame.cellProbe.w > 0.5 && frame.cellGrid.z > 0.0) {
    float size = max(frame.cellProbe.x, 1e-4);
    ivec2 cellAt = ivec2(floor(p.x / size), floor(-p.z / size));
    ivec2 local = cellAt - ivec2(frame.cellGrid.xy);
    if (all(greaterThanEqual(local, ivec2(0))) && all(lessThan(local, ivec2(frame.cellGrid.zw)))) {
      float layer = texelFetch(uCellSlots, local, 0).g;
      if (layer >= 0.0) {
        vec3 origin = vec3(float(cellAt.x) * size, frame.cellProbe.z, -float(cellAt.y + 1) * size);
        return GridIrradiance(p, n, origin, frame.cellProbe.y, ivec3(frame.cellProbeDims.xyz), true, layer);
      }
    }
  }
  if (frame.probeDims.w < 0.5) return SkyAmbient(n) * frame.params.x;
  return GridIrradiance(p, n, frame.probeOrigin.xyz, frame.probeOrigin.w, ivec3(frame.probeDims.xyz), false, 0.0);
}

// ---- grading in the pass ----
// Exposure and white balance, saturation, contrast, the curve, the vignette and the display value,
// returned as the linear value an sRGB view encodes back to it. pixel and size in pixels.
vec3 Grade(vec3 c, vec2 pixel, vec2 size) {
  c = min(c * frame.gradeWB.rgb * frame.gradeWB.w, vec3(64.0));
  c = mix(vec3(qsLuminance(c)), c, frame.grade.x);
  c = min(0.18 * pow(max(c, vec3(0.0)) / 0.18, vec3(frame.grade.y)), vec3(64.0));
  if (frame.grade.w > 0.5)
    c = clamp((c * (2.51 * c + 0.03)) / (c * (2.43 * c + 0.59) + 0.14), 0.0, 1.0);
  else
    c = clamp(c, 0.0, 1.0);
  vec2 off = pixel / max(size, vec2(1.0)) - 0.5;
  c *= 1.0 - dot(off, off) * frame.grade.z;
  return qsSrgbToLinear(pow(max(c, vec3(0.0)), vec3(1.0 / 2.2)));
}
