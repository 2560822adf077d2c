#version 450
// Lit scene surfaces: the material, GGX and Lambert (or the lean BRDF) under the sun with its
// cascaded shadows, the lamps of the pixel's cluster with their atlas shadows, area lights, the
// sky's and the probes' ambient with baked lightmaps, mirror and glass, emission, fog and grading.
// Variants: see the define table of the pipelines (QS_SOLID, QS_EXTRAS, QS_LEAN, QS_SPRITE_BATCH,
// QS_GRAPH, QS_MOBILE, QS_VERTEX_LAMPS, QS_SINGLE_TARGET, QS_MULTIVIEW, QS_GRADE, QS_FIXED_TEXTURES).
#ifdef QS_MULTIVIEW
#extension GL_EXT_multiview : require
#endif
#ifndef QS_SOLID
#extension GL_EXT_demote_to_helper_invocation : require
#endif
#include "vk_common.glsl"

#define QS_VARYING in
#include "vk_mesh_vertex.glsl"
#include "vk_scene_out.glsl"
#include "vk_features.glsl"
#include "vk_shadows.glsl"

#ifdef QS_EXTRAS
#define QS_EXTRAS_HEIGHT(uv, dx, dy) textureGrad(QS_TEX(int(materials[vMaterial].height.x)), uv, dx, dy).r
#define QS_SPLAT_TEXTURE(i, uv) texture(QS_TEX(i), uv)
#include "material_extras.glsl"
#include "splat.glsl"
#endif

// A material graph's function text; the bits of its result would say which values it sets (1 base
// colour, 2 alpha, 4 roughness, 8 metallic, 16 emission).
#ifdef QS_GRAPH
#include "graph_lib.glsl"
QS_GRAPH_FUNCTION
#endif

vec4 SampleTexture(int index, vec2 uv) {
  if (index < 0) return vec4(1.0);
#ifdef QS_SPRITE_BATCH
  return texture(QS_TEX_NU(index), uv);  // each sprite of the batch has its own picture
#else
  return texture(QS_TEX(index), uv);
#endif
}

// GGX with Smith's Schlick-GGX visibility and Schlick's Fresnel, plus Lambert; times N.L.
vec3 Brdf(vec3 N, vec3 V, vec3 L, vec3 albedo, float metallic, float roughness, vec3 f0) {
  float NdotL = max(dot(N, L), 0.0);
  float NdotV = max(dot(N, V), 1e-4);
  vec3 H = normalize(V + L);
  float NdotH = max(dot(N, H), 0.0);
  float a = roughness * roughness;
  float a2 = a * a;
  float d = NdotH * NdotH * (a2 - 1.0) + 1.0;
  float D = a2 / (QS_PI * d * d);
  float k = a / 2.0;
  float vis = (NdotV / (NdotV * (1.0 - k) + k)) * (NdotL / (NdotL * (1.0 - k) + k)) / max(4.0 * NdotV * NdotL, 1e-4);
  vec3 F = f0 + (1.0 - f0) * pow(1.0 - max(dot(V, H), 0.0), 5.0);
  vec3 diffuse = (1.0 - F) * (1.0 - metallic) * albedo / QS_PI;
  return (diffuse + D * vis * F) * NdotL;
}

// The lean BRDF: Lambert against f0 and GGX's distribution with a constant visibility.
vec3 LeanBrdf(vec3 N, vec3 V, vec3 L, vec3 albedo, float metallic, float roughness, vec3 f0) {
  float NdotL = max(dot(N, L), 0.0);
  vec3 H = normalize(V + L);
  float NdotH = max(dot(N, H), 0.0);
  float a = roughness * roughness;
  float a2 = a * a;
  float d = NdotH * NdotH * (a2 - 1.0) + 1.0;
  float D = a2 / (QS_PI * d * d);
  vec3 diffuse = (1.0 - f0) * (1.0 - metallic) * albedo / QS_PI;
  return (diffuse + D * 0.25 * f0) * NdotL;
}

// A point on the light's rectangle or disk, clamped onto it.
vec3 ClampToArea(Light light, vec3 q, vec3 n, vec3 ax, vec3 ay) {
  vec3 c = light.posRange.xyz;
  vec2 local = vec2(dot(q - c, ax), dot(q - c, ay));
  vec2 halfSize = light.params.xy;
  if (light.axis.w > 0.5) {
    vec2 e = local / halfSize;
    float r = length(e);
    if (r > 1.0) local /= r;
  } else {
    local = clamp(local, -halfSize, halfSize);
  }
  return c + ax * local.x + ay * local.y;
}

// A rectangle or disk light by representative points: diffuse from the nearest point, specular
// where the reflected ray meets the light with the lobe widened by the light's size.
vec3 AreaLight(Light light, vec3 p, vec3 N, vec3 Ng, vec3 V, vec3 albedo, float metallic, float roughness, vec3 f0,
               bool traced) {
  vec3 n = normalize(light.dir.xyz);  // the light's facing
  vec3 c = light.posRange.xyz;
  if (dot(p - c, n) <= 0.0) return vec3(0.0);
  vec3 ax = normalize(light.axis.xyz);
  vec3 ay = normalize(cross(n, ax));
  float hw = light.params.x, hh = light.params.y;
  float area = light.axis.w > 0.5 ? QS_PI * hw * hh : 4.0 * hw * hh;
  float window = clamp(1.0 - pow(length(c - p) / max(light.posRange.w, 1e-4), 4.0), 0.0, 1.0);
  if (window <= 0.0) return vec3(0.0);
  // the nearest point of the light's plane, clamped onto the shape
  vec3 onPlane = p - n * dot(p - c, n);
  vec3 pd = ClampToArea(light, onPlane, n, ax, ay);
  vec3 R = reflect(-V, N);
  vec3 ps = pd;
  float rn = dot(R, n);
  if (rn < -1e-4) ps = ClampToArea(light, p + R * (dot(c - p, n) / rn), n, ax, ay);
  vec3 toD = pd - p;
  float dd = max(dot(toD, toD), 1e-8);
  vec3 Ld = toD * inversesqrt(dd);
  vec3 toS = ps - p;
  float ds = max(dot(toS, toS), 1e-8);
  vec3 Ls = toS * inversesqrt(ds);
  float shadow = 1.0;
  vec3 toC = c - p;
  float dc = length(toC);
  shadow = LampShadow(light, p, Ng, toC / max(dc, 1e-4), dc, traced);
#ifdef QS_LEAN
  return LeanBrdf(N, V, Ld, albedo, metallic, roughness, f0) * light.color.rgb * window * shadow *
         max(dot(-Ld, n), 0.0) / (dd + area / QS_PI);
#else
  float NdotLd = max(dot(N, Ld), 0.0);
  float NdotLs = max(dot(N, Ls), 0.0);
  float NdotV = max(dot(N, V), 1e-4);
  vec3 H = normalize(V + Ls);
  vec3 F = f0 + (1.0 - f0) * pow(1.0 - max(dot(V, H), 0.0), 5.0);
  vec3 diffuse = (1.0 - F) * (1.0 - metallic) * albedo / QS_PI * NdotLd * max(dot(-Ld, n), 0.0) / (dd + area / QS_PI);
  float a = roughness * roughness;
  float wide = clamp(a + sqrt(area / QS_PI) / (2.0 * sqrt(ds)), 0.0, 1.0);
  float NdotH = max(dot(N, H), 0.0);
  float w2 = wide * wide;
  float d = NdotH * NdotH * (w2 - 1.0) + 1.0;
  float D = w2 / (QS_PI * d * d) * (a / max(wide, 1e-4)) * (a / max(wide, 1e-4));
  float k = a / 2.0;
  float vis = (NdotV / (NdotV * (1.0 - k) + k)) * (NdotLs / (NdotLs * (1.0 - k) + k)) / max(4.0 * NdotV * NdotLs, 1e-4);
  vec3 specular = D * vis * F * NdotLs * max(dot(-Ls, n), 0.0) / (ds + area / QS_PI);
  return (diffuse + specular) * light.color.rgb * window * shadow;
#endif
}

// Octahedral encoding of a unit normal into 0..1.
vec2 OctEncode(vec3 n) {
  n /= abs(n.x) + abs(n.y) + abs(n.z);
  vec2 e = n.z >= 0.0 ? n.xy : (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  return e * 0.5 + 0.5;
}

// The side the author made the front: a mirrored object's front faces wind the other way on screen.
bool FrontFacing() { return gl_FrontFacing != (vMirrored != 0u); }

void main() {
  // 1. derivatives before anything may demote the pixel
  vec3 Nv = normalize(vNormal);
  vec3 dNdx = dFdx(Nv), dNdy = dFdy(Nv);
  float variance = 0.25 * (dot(dNdx, dNdx) + dot(dNdy, dNdy));
  vec3 p = vWorld;
  vec3 dPdx = dFdx(p), dPdy = dFdy(p);
  vec2 motion = vec2(0.0);
#ifndef QS_MOBILE
  vec2 ndcNow = vClip.xy / max(abs(vClip.w), 1e-6) * sign(vClip.w);
  vec2 ndcBefore = vPrevClip.xy / max(abs(vPrevClip.w), 1e-6) * sign(vPrevClip.w);
  motion = (ndcNow - ndcBefore) * vec2(0.5, -0.5);
#endif

  // 2. the material
  Material m = materials[vMaterial];
  int debugView = int(frame.params4.z + 0.5);
  vec3 eye = frame.cameraPos.xyz;
#ifdef QS_MULTIVIEW
  if (gl_ViewIndex == 1) eye = frame.cameraPosR.xyz;
#endif

  // 3. the camera cut-out: discarded before any texture is read
#ifndef QS_SOLID
  if (m.params2.y > 0.0 && distance(p, eye) < m.params2.y) discard;
#endif

  vec2 uv = vUv;
  // 4. parallax
#ifdef QS_EXTRAS
  if (m.height.x >= 0.0 && frame.materialFlags.y > 0.5) {
    vec3 T0 = normalize(vTangent.xyz - Nv * dot(Nv, vTangent.xyz) + vec3(1e-6));
    vec3 B0 = cross(Nv, T0) * (vTangent.w < 0.0 ? -1.0 : 1.0);
    vec3 Vw = normalize(eye - p);
    vec3 Vt = vec3(dot(Vw, T0), dot(Vw, B0), dot(Vw, Nv));
    float uvPerMetre = (length(dFdx(uv)) + length(dFdy(uv))) / max(length(dPdx) + length(dPdy), 1e-6);
#ifdef QS_LEAN
    uv = ExtrasParallax(uv, Vt, m.height.y, m.height.z, uvPerMetre, dFdx(uv), dFdy(uv), true);
#else
    uv = ExtrasParallax(uv, Vt, m.height.y, m.height.z, uvPerMetre, dFdx(uv), dFdy(uv), false);
#endif
  }
#endif

  // 5. the material graph's overrides
  vec4 baseFactor = m.baseColor;
  float roughnessIn = m.params.y, metallicIn = m.params.x;
  vec3 emissive = m.emissive.rgb;
  int graphBits = 0;
  vec4 graphColor = vec4(1.0);
  float graphAlpha = 1.0, graphRoughness = 0.5, graphMetallic = 0.0;
  vec3 graphEmission = vec3(0.0);
#ifdef QS_GRAPH
  // the graph text comes without a fixed entry point yet (no level compiles node trees), so its
  // function is only compiled in and overrides nothing

#endif

  // 6. base colour
  vec2 tuv = clamp(uv, m.uvClamp.xy, m.uvClamp.zw);
  vec4 base = baseFactor;
  if (debugView != 3) base *= SampleTexture(m.tex.x, tuv);
  if ((graphBits & 1) != 0) base.rgb = graphColor.rgb;
  if ((graphBits & 2) != 0) base.a = graphAlpha;

  // 7. the alpha test demotes: the pixel stops writing but keeps its derivatives for its neighbours
#ifndef QS_SOLID
  if (m.params.w == 1.0 && base.a < m.params.z) demote;
#endif

  vec3 Ng = FrontFacing() ? Nv : -Nv;

  // 8. unlit sprites
  if (m.params3.x > 0.0) {
    outColor = vec4(GradeInPass(base.rgb * m.params3.x), m.params.w == 2.0 ? base.a : 1.0);
#ifdef QS_SCENE_TARGETS
    outNormalMotion = vec4(OctEncode(Ng), motion);
    outSpecular = vec4(0.0, 0.0, 0.0, 1.0);
    outReflection = vec4(0.0);
#endif
    return;
  }

  // 9. roughness and metallic
  vec4 mr = debugView == 3 ? vec4(1.0) : SampleTexture(m.tex.y, tuv);
  float roughness = clamp(roughnessIn * mr.g, 0.045, 1.0);
  float metallic = clamp(metallicIn * mr.b, 0.0, 1.0);
  if ((graphBits & 4) != 0) roughness = clamp(graphRoughness, 0.045, 1.0);
  if ((graphBits & 8) != 0) metallic = clamp(graphMetallic, 0.0, 1.0);

  // 10. ambient occlusion
  float ao = 1.0;
  if (debugView != 3 && m.params2.x >= 0.0) ao = SampleTexture(int(m.params2.x), tuv).r;
  if (frame.params3.x > 0.5 && m.params3.y < 0.5) ao *= texture(uAO, gl_FragCoord.xy / max(frame.params3.yz, vec2(1.0))).r;

  // 11. the normal, with its map
  vec3 N = Ng;
  vec3 T = vTangent.xyz - N * dot(N, vTangent.xyz);
  vec3 B = vec3(0.0);
  if (dot(T, T) > 1e-8) {
    T = normalize(T);
    B = cross(N, T) * (vTangent.w < 0.0 ? -1.0 : 1.0);
    if (m.tex.z >= 0 && debugView != 3) {
      vec3 t = SampleTexture(m.tex.z, tuv).xyz * 2.0 - 1.0;
      t.xy *= m.emissive.w;
      vec3 mapped = T * t.x + B * t.y + N * t.z;
      if (dot(mapped, mapped) > 1e-8) N = normalize(mapped);
    }
  } else {
    T = abs(N.y) < 0.99 ? normalize(cross(vec3(0.0, 1.0, 0.0), N)) : vec3(1.0, 0.0, 0.0);
    B = cross(N, T);
  }
  vec3 albedo = base.rgb;

  // 12. decals, 13. blended terrain and the ocean's surface
  ApplyDecals(p, Ng, dPdx, dPdy, albedo, N, roughness, metallic);
#ifdef QS_EXTRAS
  if (m.splatParams.x >= 0.0) {
#ifdef QS_LEAN
    SplatResult splat = ApplySplat(m.splatColor, m.splatNormal, m.splatScale, m.splatRect, m.splatParams, p, N, T, B, true);
#else
    SplatResult splat = ApplySplat(m.splatColor, m.splatNormal, m.splatScale, m.splatRect, m.splatParams, p, N, T, B, false);
#endif
    albedo *= splat.color;
    N = splat.normal;
  }
#endif
#if !defined(QS_LEAN) || defined(QS_EXTRAS)
  // the waves are sampled where the vertex stage found them, before it moved the grid
  if (IsOceanSurface(m.motion)) {
    vec4 surface = OceanSurface(vUv, OceanDistance(p.xz, eye));
    N = FrontFacing() ? surface.xyz : -surface.xyz;
    albedo = mix(albedo, vec3(0.8), surface.w);
    roughness = mix(roughness, 0.7, surface.w);
  }
#endif

  // 14. specular anti-aliasing
#ifndef QS_MOBILE
  roughness = clamp(pow(pow(roughness, 4.0) + min(2.0 * variance, 0.18), 0.25), 0.0, 1.0);
#endif

  // 15. the view direction
  vec3 V = frame.cameraPos.w > 0.5 ? -frame.cameraForward.xyz : normalize(eye - p);
  float NdotV = max(dot(N, V), 1e-4);
  float viewDepth = dot(p - eye, frame.cameraForward.xyz);

  // 16. the extras
#ifdef QS_EXTRAS
  Extras extras = UnpackExtras(m.extras0, m.extras1, m.extras2, m.extras3, frame.materialFlags.y > 0.5);
  bool useExtras = extras.on;
#else
  bool useExtras = false;
#endif
  bool fromBehind = false;
#ifdef QS_EXTRAS
  fromBehind = useExtras && ExtrasFromBehind(extras);
#endif

  // 17. glass
  float transmission = m.params2.z;
  bool mirror = m.params3.z > 0.5;
  vec3 baseColor = albedo;
  if (transmission > 0.0) albedo *= 1.0 - transmission;
  vec3 f0 = mix(vec3(0.04), albedo, metallic);
  bool opaque = m.params.w != 2.0 && transmission <= 0.0;
  bool inPrepass = opaque && !mirror;
#ifdef QS_SPRITE_BATCH
  inPrepass = false;
#endif

  vec3 color = vec3(0.0);
  vec3 extrasSpecular = vec3(0.0);
  // 18. the sun
  if (frame.sunDir.w > 0.5) {
    vec3 L = -frame.sunDir.xyz;
    float NdotL = dot(N, L);
    if (NdotL > 0.0 || fromBehind) {
      float shadow;
      vec3 Nshadow = dot(Ng, L) < 0.0 && fromBehind ? -Ng : Ng;
#ifndef QS_MOBILE
      if (frame.rt.x > 0.5 && inPrepass)
        shadow = texelFetch(QS_TEX(5), ivec2(gl_FragCoord.xy), 0).r;
      else
#endif
      {
        shadow = SunShadow(p, Nshadow, viewDepth, dPdx, dPdy);
#ifndef QS_MOBILE
        if (frame.cameraForward.w > 0.5 && inPrepass && shadow > 0.0) shadow *= ContactShadow(p, L, Nshadow);
#endif
      }
      shadow *= CloudShadow(p);
      vec3 light;
#ifdef QS_EXTRAS
      if (useExtras) {
        vec3 d, s;
#ifdef QS_LEAN
        ExtrasDirect(extras, N, Ng, V, L, T, albedo, metallic, roughness, f0, frame.materialFlags.x < 0.5, true, d, s);
#else
        ExtrasDirect(extras, N, Ng, V, L, T, albedo, metallic, roughness, f0, frame.materialFlags.x < 0.5, false, d, s);
#endif
        light = d * frame.sunColor.rgb * shadow;
        extrasSpecular += s * frame.sunColor.rgb * shadow;
      } else
#endif
      {
#ifdef QS_VERTEX_LAMPS
        light = LeanBrdf(N, V, L, albedo, metallic, roughness, f0) * frame.sunColor.rgb * shadow;
#else
        light = Brdf(N, V, L, albedo, metallic, roughness, f0) * frame.sunColor.rgb * shadow;
#endif
      }
      color += light;
    }
  }

  // 19. the lamps
#ifdef QS_VERTEX_LAMPS
  color += vLampLight * (1.0 - f0) * (1.0 - metallic) * albedo / QS_PI;
#else
  {
    uint count = uint(frame.params2.x + 0.5);
    uint listBase = 0u;
    bool listed = false;
    uint listed_count = count;
    if (frame.materialFlags.w > 0.5) {
      vec4 clip = frame.curViewProj * vec4(p, 1.0);
      vec2 n = clamp(clip.xy / clip.w * 0.5 + 0.5, vec2(0.0), vec2(0.9999));
      uint x = uint(floor(16.0 * n.x)), y = uint(floor(9.0 * n.y));
      float nearZ = max(frame.decalGrid.x, 1e-4);
      float k = floor(clamp(log(max(viewDepth, nearZ) / nearZ) * frame.decalGrid.y, 0.0, 23.0));
      uint cluster = (uint(k) * 9u + y) * 16u + x;
      listBase = cluster * 64u;
      uint c = lampLists[listBase];
      if (c != 0xFFFFFFFFu) {
        listed = true;
        listed_count = min(c, 63u);
      }
    }
    for (uint i = 0u; i < listed_count; ++i) {
      uint index = listed ? lampLists[listBase + 1u + i] : i;
      if (index >= count) continue;
      Light light = lights[index];
      if (light.params.w > 1.5) {
#ifdef QS_LEAN
        // one lamp at the nearest point of the light with the lean BRDF
        color += AreaLight(light, p, N, Ng, V, albedo, metallic, roughness, f0, inPrepass);
#else
        color += AreaLight(light, p, N, Ng, V, albedo, metallic, roughness, f0, inPrepass);
#endif
        continue;
      }
      vec3 toLight = light.posRange.xyz - p;
      float d = length(toLight);
      float range = light.posRange.w;
      if (d > range) continue;
      vec3 L = toLight / max(d, 1e-6);
      float ratio = d / max(range, 1e-6);
      float att = clamp(1.0 - ratio * ratio * ratio * ratio, 0.0, 1.0) / max(d * d, 1e-4);
      if (light.params.w > 0.5) att *= smoothstep(light.params.x, light.params.y, dot(-L, normalize(light.dir.xyz)));
      float NdotL = dot(N, L);
      if (att <= 0.0 || (NdotL <= 0.0 && !fromBehind)) continue;
      vec3 Nshadow = dot(Ng, L) < 0.0 && fromBehind ? -Ng : Ng;
      float shadow = LampShadow(light, p, Nshadow, L, d, inPrepass);
      vec3 radiance = light.color.rgb * att * shadow;
#ifdef QS_EXTRAS
      if (useExtras) {
        vec3 dl, sl;
#ifdef QS_LEAN
        ExtrasDirect(extras, N, Ng, V, L, T, albedo, metallic, roughness, f0, frame.materialFlags.x < 0.5, true, dl, sl);
#else
        ExtrasDirect(extras, N, Ng, V, L, T, albedo, metallic, roughness, f0, frame.materialFlags.x < 0.5, false, dl, sl);
#endif
        color += dl * radiance;
        extrasSpecular += sl * radiance;
        continue;
      }
#endif
#ifdef QS_LEAN
      color += LeanBrdf(N, V, L, albedo, metallic, roughness, f0) * radiance;
#else
      color += Brdf(N, V, L, albedo, metallic, roughness, f0) * radiance;
#endif
    }
  }
#endif
  color += extrasSpecular;

  // 20. ambient: the sky's light and reflection
  vec3 envBRDF = EnvBrdf(f0, roughness, NdotV);
  vec3 irradiance = SkyAmbient(N) * frame.params.x;
  vec3 R = reflect(-V, N);
#ifdef QS_EXTRAS
  if (useExtras) {
#ifdef QS_LEAN
    R = ExtrasReflection(extras, N, V, T, roughness, true);
#else
    R = ExtrasReflection(extras, N, V, T, roughness, false);
#endif
  }
#endif
  vec3 skyReflection =
      textureLod(uEnv, DirToUV(R), roughness * frame.params.w * 0.85).rgb * envBRDF * frame.params.x;

  // 21. baked light
  vec3 baked = vec3(0.0);
  bool lightmapped = false;
  vec2 uv2 = vLightmapUv;
  if (uv2.x >= 2.0) {
    vec2 cellUv = floor(uv2 / 2.0);
    ivec2 local = ivec2(cellUv) - ivec2(1, 0);
    if (frame.cellProbeDims.w > 0.5 && all(greaterThanEqual(local, ivec2(0))) &&
        all(lessThan(local, ivec2(frame.cellGrid.zw)))) {
      float layer = texelFetch(uCellSlots, local, 0).r;
      if (layer >= 0.0) {
        baked = texture(uCellLightmaps, vec3(uv2 - 2.0 * cellUv, layer)).rgb;
        lightmapped = true;
      }
    }
  } else if (frame.params4.x > 0.5 && uv2.x >= 0.0) {
    baked = texture(uLightmap, uv2).rgb;
    lightmapped = true;
  }
  vec3 gi = vec3(0.0);
  bool giOn = false;
#ifndef QS_MOBILE
  if (!lightmapped) giOn = GiIrradiance(p, N, V, N, gi);
#endif
  bool probesOn = frame.probeDims.w > 0.5 || frame.cellProbe.w > 0.5;
  if (lightmapped || probesOn || giOn) {
    if (!lightmapped) baked = giOn ? gi : ProbeIrradiance(p + Ng * 0.1, N);
#ifdef QS_LEAN
    vec3 room = vProbeLight;
#else
    vec3 room = ProbeIrradiance(p, R);
#endif
#ifndef QS_MOBILE
    vec3 glossy;
    if (giOn && frame.rt.w > 0.5 && GiIrradiance(p, N, V, R, glossy)) room = mix(glossy, gi, roughness * roughness);
#endif
    float openness = clamp(qsLuminance(baked) / max(qsLuminance(irradiance), 1e-4), 0.0, 1.0);
    skyReflection = mix(room * envBRDF, skyReflection, openness * (1.0 - smoothstep(0.05, 0.3, roughness)));
    irradiance = baked;
  }

  // 22. the ambient terms
  vec3 diffuseAmbient = irradiance * albedo * (1.0 - metallic) * (1.0 - envBRDF);
  vec3 coatReflection = vec3(0.0);
#ifdef QS_EXTRAS
  if (useExtras) {
    vec3 coatEnv = textureLod(uEnv, DirToUV(reflect(-V, Ng)), extras.coatRoughness * frame.params.w * 0.85).rgb;
    coatReflection = ExtrasAmbient(extras, N, Ng, V, irradiance, metallic, coatEnv, frame.params.x, diffuseAmbient,
                                   skyReflection);
  }
#endif
  color += (diffuseAmbient + skyReflection + coatReflection) * ao;

  // 23. the mirror's reflection
  if (mirror) {
    vec3 reflected = texture(QS_TEX(3), gl_FragCoord.xy / max(frame.params3.yz, vec2(1.0))).rgb;
    color += (reflected * envBRDF - skyReflection) * ao;
    skyReflection = vec3(0.0);
  }

  // 24. glass: the scene behind through the refracted ray
  if (transmission > 0.0) {
    vec3 dir = refract(-V, N, 1.0 / max(m.params2.w, 1.0));
    vec4 clip = frame.viewProj * vec4(p + dir * 0.4, 1.0);
    vec2 at = clamp(clip.xy / max(clip.w, 1e-4) * vec2(0.5, -0.5) + 0.5, vec2(0.001), vec2(0.999));
#ifdef QS_MULTIVIEW
    at.x = (min(at.x, 0.99) + float(gl_ViewIndex)) / 2.0;
#endif
    vec3 behind = textureLod(QS_TEX(2), at, roughness * roughness * 6.0).rgb;
    color += behind * baseColor * (1.0 - envBRDF) * transmission;
  }

  // 25. emission
  vec3 emission = emissive;
  if (m.tex.w >= 0 && debugView != 3) emission *= SampleTexture(m.tex.w, tuv).rgb;
  if ((graphBits & 16) != 0) emission = graphEmission;
  color += emission;

  // 26. fog
  float fogDistance = frame.cameraPos.w > 0.5 ? max(viewDepth, 0.0) : distance(p, eye);
  float fog = 1.0 - exp(-fogDistance * frame.params.y);
  if (fog > 0.0) {
#ifdef QS_MOBILE
    vec3 fogColor = vPrevClip.rgb;
#else
    vec3 fogColor = SkyAmbient(normalize(vec3(-V.x, 0.05, -V.z))) * frame.params.z;
#endif
    color = mix(color, fogColor, fog);
  }

  // 27. debug views
  if (debugView == 2) color = base.rgb;
  if (debugView == 4) color = N * 0.5 + 0.5;

  // 28. the outputs
  float alpha = m.params.w == 2.0 && transmission <= 0.0 ? base.a : 1.0;
  outColor = vec4(GradeInPass(color), alpha);
#ifdef QS_SCENE_TARGETS
  outNormalMotion = vec4(OctEncode(N), motion);
  vec3 weight = mirror ? vec3(0.0) : envBRDF * ao * (1.0 - fog);
  outSpecular = vec4(skyReflection * ao * (1.0 - fog), roughness);
  outReflection = vec4(weight, mirror ? 0.0 : metallic);
#ifdef QS_EXTRAS
  if (useExtras && extras.coat > 0.0) {
    float gv = max(dot(Ng, V), 1e-4);
    outSpecular = vec4(coatReflection * ao * (1.0 - fog), extras.coatRoughness);
    outReflection = vec4(EnvBrdf(vec3(0.04), extras.coatRoughness, gv) * extras.coat * ao * (1.0 - fog), 0.0);
  }
  if (useExtras && extras.sssWeight > 0.0 && frame.materialFlags.x > 0.5) {
    outSpecular = vec4((extrasSpecular + skyReflection) * (1.0 - fog), -max(extras.sssRadius * extras.sssWeight, 1e-4));
    outReflection = vec4(0.0);
  }
#endif
#endif
}
