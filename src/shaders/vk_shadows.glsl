// The lit shader's shadow lookups: the sun through its virtual shadow maps where their pages are
// ready, else its cascades (sharp 3 x 3 PCF, soft PCSS for a sun with a size, the tent filter on
// lean shading), contact shadows through the pre-pass depth,
// and the lamps' tiles in the lamp atlas (cube faces for point and area lights, PCSS for area
// lights), with the ray-traced slots folded into a light's tile. Needs vk_common.glsl and
// vk_features.glsl. Shadow matrices keep depth in -1..1; maps start at the top.

const vec2 kPoisson[16] = vec2[16](
    vec2(-0.94201624, -0.39906216), vec2(0.94558609, -0.76890725), vec2(-0.09418410, -0.92938870),
    vec2(0.34495938, 0.29387760), vec2(-0.91588581, 0.45771432), vec2(-0.81544232, -0.87912464),
    vec2(-0.38277543, 0.27676845), vec2(0.97484398, 0.75648379), vec2(0.44323325, -0.97511554),
    vec2(0.53742981, -0.47373420), vec2(-0.26496911, -0.41893023), vec2(0.79197514, 0.19090188),
    vec2(-0.24188840, 0.99706507), vec2(-0.81409955, 0.91437590), vec2(0.19984126, 0.78641367),
    vec2(0.14383161, -0.14100790));

// The per-pixel turn of the Poisson pattern.
float PixelAngle(vec2 pixel) {
  return 2.0 * QS_PI * fract(52.9829189 * fract(dot(pixel, vec2(0.06711056, 0.00583715))));
}

// A point through a shadow matrix: map u, v (top row 0) and depth 0..1.
vec3 ShadowCoords(mat4 m, vec3 p) {
  vec4 q = m * vec4(p, 1.0);
  q.xyz /= q.w;
  return vec3(q.x * 0.5 + 0.5, 0.5 - q.y * 0.5, q.z * 0.5 + 0.5);
}

#if !defined(QS_LEAN) && !defined(QS_FIXED_TEXTURES)
#define VSM_TABLE(p) texelFetch(QS_TEX(8), (p), 0).r
#define VSM_POOL(p) texelFetch(QS_TEX(7), (p), 0).r
#include "vsm.glsl"

const float kVsmEpsilon = 2e-7;  // in depth units: 3 mm over the 16384 m range

// 3 x 3 compared taps with bilinear weights over the 4 x 4 texels round t (level texels), or -1
// when a page they need isn't ready. One page: the table once and four 2 x 2 gathers.
float VsmSharp(Vsm v, int l, vec2 t, float depth) {
  vec2 at = t - 0.5;
  ivec2 base = ivec2(floor(at)) - 1;
  vec2 f = at - floor(at);
  vec4 wx = vec4(1.0 - f.x, 1.0, 1.0, f.x), wy = vec4(1.0 - f.y, 1.0, 1.0, f.y);
  if (any(lessThan(base, ivec2(0))) || any(greaterThanEqual(base + 3, ivec2(kVsmTexels)))) return -1.0;
  float lit = 0.0;
  if (all(equal(base / kVsmPage, (base + 3) / kVsmPage))) {
    ivec2 origin = VsmPageOrigin(v, l, base);
    if (origin.x < 0) return -1.0;
    vec2 inv = 1.0 / vec2(textureSize(QS_TEX(7), 0));
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i) {
        ivec2 corner = origin + (base & (kVsmPage - 1)) + ivec2(2 * i, 2 * j);
        // (x0, y1), (x1, y1), (x1, y0), (x0, y0)
        vec4 g = textureGather(QS_TEX(7), (vec2(corner) + 1.0) * inv, 0);
        vec4 c = vec4(greaterThanEqual(g, vec4(depth - kVsmEpsilon)));
        lit += c.w * wx[2 * i] * wy[2 * j] + c.z * wx[2 * i + 1] * wy[2 * j] + c.x * wx[2 * i] * wy[2 * j + 1] +
               c.y * wx[2 * i + 1] * wy[2 * j + 1];
      }
    return lit / 9.0;
  }
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      float stored = VsmFetch(v, l, base + ivec2(i, j));
      if (stored < 0.0) return -1.0;
      lit += (stored >= depth - kVsmEpsilon ? 1.0 : 0.0) * wx[i] * wy[j];
    }
  return lit / 9.0;
}

// 16 compared Poisson taps of radius r (texels of level l) round t; -1 when a page isn't ready.
float VsmTaps(Vsm v, int l, vec2 t, float r, float depth, mat2 turn) {
  float lit = 0.0;
  for (int i = 0; i < 16; ++i) {
    float stored = VsmFetch(v, l, ivec2(floor(t + turn * kPoisson[i] * r)));
    if (stored < 0.0) return -1.0;
    lit += stored >= depth - kVsmEpsilon ? 1.0 : 0.0;
  }
  return lit / 16.0;
}

// A sun with a size: blockers searched two levels coarser, the penumbra from their distance.
float VsmSoft(Vsm v, int l, vec2 xy, float depth, float tanHalf) {
  int coarse = min(l + 2, v.levels - 1);
  float texel = VsmSize(v, l) / float(kVsmTexels), coarseTexel = VsmSize(v, coarse) / float(kVsmTexels);
  vec2 tc = VsmTexel(v, coarse, xy);
  float search = clamp(tanHalf * 12.0, 2.0 * coarseTexel, 24.0 * coarseTexel);  // metres
  float angle = PixelAngle(gl_FragCoord.xy);
  mat2 turn = mat2(cos(angle), sin(angle), -sin(angle), cos(angle));
  float blockers = 0.0, blockerDepth = 0.0;
  for (int i = 0; i < 16; ++i) {
    float stored = VsmFetch(v, coarse, ivec2(floor(tc + turn * kPoisson[i] * search / coarseTexel)));
    if (stored < 0.0) return -1.0;
    if (stored < depth - kVsmEpsilon) {
      blockers += 1.0;
      blockerDepth += stored;
    }
  }
  if (blockers < 0.5) return 1.0;
  float metres = max(depth - blockerDepth / blockers, 0.0) / v.invZ;
  float penumbra = clamp(metres * 2.0 * tanHalf, 1.5 * texel, search);
  if (penumbra > 8.0 * texel) return VsmTaps(v, coarse, tc, penumbra / coarseTexel, depth, turn);
  return VsmTaps(v, l, VsmTexel(v, l, xy), penumbra / texel, depth, turn);
}

// The virtual shadow maps' answer at p: 0 shadowed .. 1 lit, or -1 where a page it needs isn't
// drawn yet (the cascades answer there).
float VirtualSunShadow(vec3 p, vec3 Ng, float viewDepth) {
  if (!VsmOn()) return -1.0;
  Vsm v = VsmParams();
  float distance = length(p - frame.cameraPos.xyz);
  if (distance > v.maxDist) return -1.0;
  int l = VsmLevel(v, vec2(dot(v.R, p), dot(v.U, p)), distance, 4.0);
  if (l < 0) return -1.0;
  float NdotL = clamp(dot(Ng, -v.D), 0.0, 1.0);
  vec3 q = p + Ng * (VsmSize(v, l) / float(kVsmTexels)) * (1.5 + 2.0 * (1.0 - NdotL));
  vec2 xy = vec2(dot(v.R, q), dot(v.U, q));
  float depth = (dot(v.D, q) - v.zMin) * v.invZ;
  float tanHalf = frame.params4.w;
  float lit = tanHalf > 1e-4 ? VsmSoft(v, l, xy, depth, tanHalf) : VsmSharp(v, l, VsmTexel(v, l, xy), depth);
  if (lit < 0.0) return -1.0;
  float reach = frame.cascadeFar[3];
  return mix(1.0, lit, clamp((reach - viewDepth) / max(0.1 * reach, 1e-4), 0.0, 1.0));
}
#else
float VirtualSunShadow(vec3 p, vec3 Ng, float viewDepth) { return -1.0; }
#endif

float CascadeTap(vec2 uv, float layer, float depth) { return texture(uShadow, vec4(uv, layer, depth)); }

// Castano's tent filter from hardware 2 x 2 compared samples: 3 x 3 texels in 4 samples, or 5 x 5
// in 9.
float TentShadow(vec2 uv, float layer, float depth, float size, bool wide) {
  vec2 at = uv * size;
  vec2 base = floor(at + 0.5);
  float s = at.x + 0.5 - base.x, t = at.y + 0.5 - base.y;
  base = (base - 0.5) / size;
  float inv = 1.0 / size;
  if (!wide) {
    float uw0 = 3.0 - 2.0 * s, uw1 = 1.0 + 2.0 * s;
    float u0 = (2.0 - s) / uw0 - 1.0, u1 = s / uw1 + 1.0;
    float vw0 = 3.0 - 2.0 * t, vw1 = 1.0 + 2.0 * t;
    float v0 = (2.0 - t) / vw0 - 1.0, v1 = t / vw1 + 1.0;
    float sum = uw0 * vw0 * CascadeTap(base + vec2(u0, v0) * inv, layer, depth);
    sum += uw1 * vw0 * CascadeTap(base + vec2(u1, v0) * inv, layer, depth);
    sum += uw0 * vw1 * CascadeTap(base + vec2(u0, v1) * inv, layer, depth);
    sum += uw1 * vw1 * CascadeTap(base + vec2(u1, v1) * inv, layer, depth);
    return sum / 16.0;
  }
  vec3 uw = vec3(4.0 - 3.0 * s, 7.0, 1.0 + 3.0 * s);
  vec3 u = vec3((3.0 - 2.0 * s) / uw.x - 2.0, (3.0 + s) / uw.y, s / uw.z + 2.0);
  vec3 vw = vec3(4.0 - 3.0 * t, 7.0, 1.0 + 3.0 * t);
  vec3 v = vec3((3.0 - 2.0 * t) / vw.x - 2.0, (3.0 + t) / vw.y, t / vw.z + 2.0);
  float sum = 0.0;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) sum += uw[i] * vw[j] * CascadeTap(base + vec2(u[i], v[j]) * inv, layer, depth);
  return sum / 144.0;
}

// How much sunlight reaches p (0 shadowed .. 1 lit). Ng the geometric normal on the lit side,
// viewDepth along the camera's forward axis, dPdx / dPdy the position's screen derivatives.
float SunShadow(vec3 p, vec3 Ng, float viewDepth, vec3 dPdx, vec3 dPdy) {
  if (frame.sunColor.w < 0.5 || viewDepth > frame.cascadeFar[3]) return 1.0;
  int c = 3;
  for (int k = 3; k >= 0; --k)
    if (frame.cascadeFar[k] >= viewDepth) c = k;
  float virtualShadow = VirtualSunShadow(p, Ng, viewDepth);
  if (virtualShadow >= 0.0) return virtualShadow;
  float NdotL = clamp(dot(Ng, -frame.sunDir.xyz), 0.0, 1.0);
  float texel = frame.params2.y;
  float reach = frame.cascadeFar[3];
  float fade = clamp((reach - viewDepth) / max(0.1 * reach, 1e-4), 0.0, 1.0);
  float tanHalf = frame.params4.w;
#ifndef QS_LEAN
  if (tanHalf > 1e-4) {
    float span = max(frame.cascadeSpan[c], 1e-4);
    vec3 q = p + Ng * span * texel * (1.5 + 2.5 * (1.0 - NdotL));
    vec3 s = ShadowCoords(frame.cascades[c], q);
    float search = clamp(tanHalf * 12.0 / span, texel, 0.03);
    float angle = PixelAngle(gl_FragCoord.xy);
    mat2 turn = mat2(cos(angle), sin(angle), -sin(angle), cos(angle));
    // the receiver plane's depth slope in map units
    vec3 sx = ShadowCoords(frame.cascades[c], q + dPdx) - s;
    vec3 sy = ShadowCoords(frame.cascades[c], q + dPdy) - s;
    float det = sx.x * sy.y - sx.y * sy.x;
    vec2 slope = vec2(0.0);
    if (abs(det) > 1e-12) slope = clamp(vec2(sy.y * sx.z - sx.y * sy.z, sx.x * sy.z - sy.x * sx.z) / det, -0.5, 0.5);
    float blockers = 0.0, blockerDepth = 0.0;
    for (int i = 0; i < 16; ++i) {
      vec2 o = turn * kPoisson[i] * search;
      float stored = texture(uShadowDepth, vec3(s.xy + o, float(c))).r;
      if (stored < s.z + dot(slope, o) - 0.0002) {
        blockers += 1.0;
        blockerDepth += stored;
      }
    }
    if (blockers < 0.5) return 1.0;
    float metres = max(s.z - blockerDepth / blockers, 0.0) * span;
    float penumbra = clamp(metres * 2.0 * tanHalf / span, texel * 1.5, search);
    float lit = 0.0;
    for (int i = 0; i < 16; ++i) {
      vec2 o = turn * kPoisson[i] * penumbra;
      lit += CascadeTap(s.xy + o, float(c), s.z + dot(slope, o) - 0.0002);
    }
    return mix(1.0, lit / 16.0, fade);
  }
#endif
  float biasTexel = texel * (frame.cascadeFar[c] * 0.6 + 2.0);
  vec3 s = ShadowCoords(frame.cascades[c], p + Ng * biasTexel * (1.0 + 2.0 * (1.0 - NdotL)));
  float depth = s.z - 0.0005;
  if (depth >= 1.0) return 1.0;
  float lit = 0.0;
#ifdef QS_LEAN
  lit = TentShadow(s.xy, float(c), depth, 1.0 / texel, c == 0);
#else
  for (int y = -1; y <= 1; ++y)
    for (int x = -1; x <= 1; ++x) lit += CascadeTap(s.xy + vec2(x, y) * texel, float(c), depth);
  lit /= 9.0;
#endif
  return mix(1.0, lit, fade);
}

// Whether a short march towards the sun through the pre-pass depth meets a surface: 0 or 1.
float ContactShadow(vec3 p, vec3 L, vec3 Ng) {
  vec3 start = p + Ng * 0.02;
  float jitter = fract(52.9829189 * fract(dot(gl_FragCoord.xy + 37.0, vec2(0.06711056, 0.00583715))));
  for (int i = 0; i < 8; ++i) {
    vec3 q = start + L * (0.3 * (float(i) + jitter) / 8.0);
    vec4 clip = frame.viewProj * vec4(q, 1.0);
    if (clip.w <= 1e-4) return 1.0;
    vec2 uv = clip.xy / clip.w * 0.5 + 0.5;
    uv.y = 1.0 - uv.y;
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) return 1.0;
    float d = textureLod(QS_TEX(4), uv, 0.0).r;
    if (d >= 1.0) continue;
    vec4 surface = frame.invViewProjJ * vec4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, d * 2.0 - 1.0, 1.0);
    surface.xyz /= surface.w;
    float stepDepth = dot(q - frame.cameraPos.xyz, frame.cameraForward.xyz);
    float surfaceDepth = dot(surface.xyz - frame.cameraPos.xyz, frame.cameraForward.xyz);
    float behind = stepDepth - surfaceDepth;
    if (behind > 0.02 + 0.002 * stepDepth && behind < 0.15) return 0.0;
  }
  return 1.0;
}

// A compared tap of the lamp atlas at tile t's own 0..1 coordinates, clamped a texel inside it.
float LampTap(int tile, vec2 uv, float depth) {
  float perRow = max(frame.params3.w, 1.0);
  float texel = 1.0 / 512.0;
  uv = clamp(uv, vec2(texel), vec2(1.0 - texel));
  vec2 corner = vec2(float(tile % int(perRow)), float(tile / int(perRow)));
  return texture(uLampShadow, vec3((corner + uv) / perRow, depth));
}

float LampDepth(int tile, vec2 uv) {
  float perRow = max(frame.params3.w, 1.0);
  float texel = 1.0 / 512.0;
  uv = clamp(uv, vec2(texel), vec2(1.0 - texel));
  vec2 corner = vec2(float(tile % int(perRow)), float(tile / int(perRow)));
  return textureLod(uLampDepth, (corner + uv) / perRow, 0.0).r;
}

// Percentage-closer soft shadows of an area light in its cube face.
float AreaShadow(Light light, int tile, vec3 s, float along) {
#ifdef QS_LEAN
  return LampTap(tile, s.xy, s.z);
#else
  float n = 0.05, f = max(light.posRange.w, 0.2);
  float texel = 1.0 / 512.0;
  float size = 2.0 * max(light.params.x, light.params.y);
  float search = clamp(size / (4.0 * max(along, 1e-3)), texel, 0.1);
  float angle = PixelAngle(gl_FragCoord.xy);
  mat2 turn = mat2(cos(angle), sin(angle), -sin(angle), cos(angle));
  float blockers = 0.0, blockerSum = 0.0;
  for (int i = 0; i < 16; ++i) {
    float stored = LampDepth(tile, s.xy + turn * kPoisson[i] * search);
    if (stored < s.z) {
      float z = stored * 2.0 - 1.0;
      blockerSum += 2.0 * n * f / (f + n - z * (f - n));
      blockers += 1.0;
    }
  }
  if (blockers < 0.5) return 1.0;
  float blocker = max(blockerSum / blockers, 1e-3);
  float penumbra = clamp(size * (along - blocker) / blocker / (4.0 * max(along, 1e-3)), texel, 0.1);
  float lit = 0.0;
  for (int i = 0; i < 16; ++i) lit += LampTap(tile, s.xy + turn * kPoisson[i] * penumbra, s.z);
  return lit / 16.0;
#endif
}

// How much of a lamp's light reaches p: its tiles in the atlas, or its ray-traced slot. L towards
// the light, dist the distance to it; traced: the pixel is in the pre-pass and opaque.
float LampShadow(Light light, vec3 p, vec3 Ng, vec3 L, float dist, bool traced) {
  float z = light.params.z;
  int tile = int(z + 0.5) - (z < 0.0 ? 1 : 0);
  if (tile >= 1023) {
    int slot = (tile + 1) / 1024 - 1;
    tile -= 1024 * (slot + 1);
#ifndef QS_MOBILE
    if (traced && frame.rt.y > 0.5) {
      ivec2 at = ivec2(gl_FragCoord.xy) + ivec2((slot / 4) * int(frame.rt.z), 0);
      return texelFetch(QS_TEX(6), at, 0)[slot % 4];
    }
#endif
  }
  if (tile < 0) return 1.0;
  float NdotL = clamp(dot(Ng, L), 0.0, 1.0);
  vec3 q = p + Ng * (0.01 + dist * 0.006) * (1.0 + 2.0 * (1.0 - NdotL));
  bool cube = light.params.w < 0.5 || light.params.w > 1.5;
  float along = dist;
  if (cube) {
    vec3 d = q - light.posRange.xyz;
    vec3 a = abs(d);
    int face = a.x >= a.y && a.x >= a.z ? (d.x >= 0.0 ? 0 : 1) : a.y >= a.z ? (d.y >= 0.0 ? 2 : 3) : (d.z >= 0.0 ? 4 : 5);
    along = max(a.x, max(a.y, a.z));
    tile += face;
  }
  vec3 s = ShadowCoords(lampMatrices[tile], q);
  s.z -= 0.00005;
  if (any(lessThan(s.xy, vec2(0.0))) || any(greaterThan(s.xy, vec2(1.0))) || s.z > 1.0) return 1.0;
  if (light.params.w > 1.5) return AreaShadow(light, tile, s, along);
#ifdef QS_LEAN
  return LampTap(tile, s.xy, s.z);
#else
  float texel = 1.0 / 512.0;
  float lit = 0.0;
  for (int y = -1; y <= 1; ++y)
    for (int x = -1; x <= 1; ++x) lit += LampTap(tile, s.xy + vec2(x, y) * texel, s.z);
  return lit / 9.0;
#endif
}
