// The Principled extras of the lit shaders' QS_EXTRAS variants: clear coat, sheen, anisotropy, thin
// transmission, subsurface wrap and parallax. Shared by both renderers: every input is a parameter
// (the material's four packed vectors, the shading frame, the light), so each renderer feeds it
// from its own records. Parallax samples the height image through QS_EXTRAS_HEIGHT(uv, dx, dy), a
// macro the includer defines; without it there is no parallax.
#ifndef QS_MATERIAL_EXTRAS_GLSL
#define QS_MATERIAL_EXTRAS_GLSL

#ifndef QS_PI
#define QS_EXTRAS_PI 3.14159265358979
#else
#define QS_EXTRAS_PI QS_PI
#endif

struct Extras {
  float coat, coatRoughness, sheenRoughness, aniso;
  vec3 sheen;
  float anisoRotation;
  float sssWeight, sssRadius, thin;
  bool on;
  vec3 thinColor;
};

// The four vectors as the material packs them; `enabled` is the frame's switch.
Extras UnpackExtras(vec4 e0, vec4 e1, vec4 e2, vec4 e3, bool enabled) {
  Extras x;
  x.coat = max(e0.x, 0.0);
  x.coatRoughness = clamp(e0.y, 0.03, 1.0);
  x.sheenRoughness = clamp(e0.z, 0.07, 1.0);
  x.aniso = clamp(e0.w, -1.0, 1.0);
  x.sheen = max(e1.rgb, vec3(0.0));
  x.anisoRotation = e1.w;
  x.sssWeight = max(e2.x, 0.0);
  x.sssRadius = max(e2.y, 0.0);
  x.thin = clamp(e2.z, 0.0, 1.0);
  x.on = enabled && e2.w > 0.5;
  x.thinColor = e3.rgb;
  return x;
}

// Light from behind reaches the surface (thin transmission).
bool ExtrasFromBehind(Extras x) { return x.on && x.thin > 0.0; }

float ExtrasMax3(vec3 v) { return max(v.x, max(v.y, v.z)); }

vec3 ExtrasSchlick(vec3 f0, float c) { return f0 + (1.0 - f0) * pow(1.0 - clamp(c, 0.0, 1.0), 5.0); }

float ExtrasGgx(float NdotH, float a) {
  float a2 = a * a;
  float d = NdotH * NdotH * (a2 - 1.0) + 1.0;
  return a2 / (QS_EXTRAS_PI * d * d);
}

float ExtrasSmith(float NdotV, float NdotL, float a) {
  float k = a / 2.0;
  float gv = NdotV / (NdotV * (1.0 - k) + k);
  float gl = NdotL / (NdotL * (1.0 - k) + k);
  return gv * gl / max(4.0 * NdotV * NdotL, 1e-4);
}

// The tangent turned by the rotation (radians, as the material stores it) about N.
vec3 ExtrasTangent(Extras x, vec3 N, vec3 T) {
  vec3 t = normalize(T - N * dot(N, T) + vec3(1e-6));
  vec3 b = cross(N, t);
  float a = x.anisoRotation;
  return cos(a) * t + sin(a) * b;
}

// The reflection direction bent along the brushing; R itself without anisotropy or on lean shading.
vec3 ExtrasReflection(Extras x, vec3 N, vec3 V, vec3 T, float roughness, bool lean) {
  vec3 R = reflect(-V, N);
  if (!x.on || lean || abs(x.aniso) < 1e-4) return R;
  vec3 t = ExtrasTangent(x, N, T);
  vec3 b = cross(N, t);
  vec3 along = x.aniso >= 0.0 ? b : t;
  vec3 bent = cross(along, V);
  vec3 n = normalize(mix(N, cross(bent, along), abs(x.aniso) * clamp(5.0 * roughness, 0.0, 1.0)));
  return reflect(-V, n);
}

// One light's contribution without its colour: diffuse (rgb) and specular kept apart. N the
// shading normal, Ng the geometric one, T the tangent; albedo, metallic, roughness and f0 of the
// base layer. sssWrapped: subsurface as wrapped diffuse (no screen-space pass).
void ExtrasDirect(Extras x, vec3 N, vec3 Ng, vec3 V, vec3 L, vec3 T, vec3 albedo, float metallic, float roughness,
                  vec3 f0, bool sssWrapped, bool lean, out vec3 diffuse, out vec3 specular) {
  float NdotL = dot(N, L);
  float NdotV = max(dot(N, V), 1e-4);
  vec3 H = normalize(V + L);
  float NdotH = max(dot(N, H), 0.0);
  float VdotH = max(dot(V, H), 0.0);
  float a = roughness * roughness;
  vec3 F = ExtrasSchlick(f0, VdotH);
  float lambert = max(NdotL, 0.0);
  if (sssWrapped && x.sssWeight > 0.0) {
    vec3 w = x.sssWeight * vec3(0.5, 0.2, 0.12) * clamp(x.sssRadius * 100.0, 0.25, 2.0);
    vec3 wrapped = clamp((NdotL + w) / ((1.0 + w) * (1.0 + w)), 0.0, 1.0);
    diffuse = (1.0 - F) * (1.0 - metallic) * albedo / QS_EXTRAS_PI * wrapped;
  } else {
    diffuse = (1.0 - F) * (1.0 - metallic) * albedo / QS_EXTRAS_PI * lambert;
  }
  diffuse *= 1.0 - x.thin;
  diffuse += x.thin * x.thinColor * (1.0 - metallic) / QS_EXTRAS_PI * max(-NdotL, 0.0);
  specular = vec3(0.0);
  if (lambert > 0.0) {
    float D, vis;
    if (!lean && abs(x.aniso) > 1e-4) {
      vec3 t = ExtrasTangent(x, N, T);
      vec3 b = cross(N, t);
      float at = mix(a, 1.0, x.aniso * x.aniso);
      float ab = a;
      float th = dot(t, H), bh = dot(b, H);
      float d = th * th / (at * at) + bh * bh / (ab * ab) + NdotH * NdotH;
      D = 1.0 / (QS_EXTRAS_PI * at * ab * d * d);
      // the height-correlated visibility of the anisotropic lobe, not the round one's
      float gv = lambert * length(vec3(at * dot(t, V), ab * dot(b, V), NdotV));
      float gl = NdotV * length(vec3(at * dot(t, L), ab * dot(b, L), lambert));
      vis = 0.5 / max(gv + gl, 1e-5);
    } else {
      D = ExtrasGgx(NdotH, a);
      vis = ExtrasSmith(NdotV, lambert, a);
    }
    specular = D * vis * F * lambert;
  }
  float sheenMax = ExtrasMax3(x.sheen);
  if (sheenMax > 0.0 && lambert > 0.0) {
    float r = x.sheenRoughness * x.sheenRoughness;
    float sin2h = max(1.0 - NdotH * NdotH, 0.0078125);
    float charlie = (2.0 + 1.0 / r) * pow(sin2h, 0.5 / r) / (2.0 * QS_EXTRAS_PI);
    float neubelt = 1.0 / max(4.0 * (lambert + NdotV - lambert * NdotV), 1e-4);
    float scale = 1.0 - sheenMax * 0.157;
    diffuse *= scale;
    specular = specular * scale + x.sheen * charlie * neubelt * lambert;
  }
  if (x.coat > 0.0) {
    float gl = max(dot(Ng, L), 0.0);
    float gv = max(dot(Ng, V), 1e-4);
    float ac = x.coatRoughness * x.coatRoughness;
    float Fc = ExtrasSchlick(vec3(0.04), max(dot(V, H), 0.0)).x * x.coat;
    float coat = ExtrasGgx(max(dot(Ng, H), 0.0), ac) * ExtrasSmith(gv, gl, ac) * Fc * gl;
    diffuse *= 1.0 - Fc;
    specular = specular * (1.0 - Fc) + vec3(coat);
  }
}

// Karis' approximation of the environment's split sum for f0 at a roughness.
vec3 ExtrasEnvBrdf(vec3 f0, float roughness, float NdotV) {
  const vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022);
  const vec4 c1 = vec4(1.0, 0.0425, 1.04, -0.04);
  vec4 r = roughness * c0 + c1;
  float a004 = min(r.x * r.x, exp2(-9.28 * NdotV)) * r.x + r.y;
  vec2 ab = vec2(-1.04, 1.04) * a004 + r.zw;
  return f0 * ab.x + ab.y;
}

// The ambient terms: adjusts the diffuse and reflection ambient and returns the coat's own
// reflection. coatEnv: the environment towards reflect(-V, Ng) at the coat's roughness.
vec3 ExtrasAmbient(Extras x, vec3 N, vec3 Ng, vec3 V, vec3 irradiance, float metallic, vec3 coatEnv,
                   float iblStrength, inout vec3 diffuse, inout vec3 reflection) {
  float NdotV = max(dot(N, V), 1e-4);
  diffuse *= 1.0 - x.thin;
  diffuse += irradiance * x.thin * x.thinColor * (1.0 - metallic);
  float sheenMax = ExtrasMax3(x.sheen);
  if (sheenMax > 0.0) {
    float scale = 1.0 - sheenMax * 0.157;
    diffuse *= scale;
    reflection *= scale;
    diffuse += irradiance * x.sheen * mix(0.05, 0.3, pow(1.0 - NdotV, 3.0)) * (0.5 + x.sheenRoughness);
  }
  if (x.coat <= 0.0) return vec3(0.0);
  float gv = max(dot(Ng, V), 1e-4);
  float Fc = ExtrasSchlick(vec3(0.04), gv).x * x.coat;
  diffuse *= 1.0 - Fc;
  reflection *= 1.0 - Fc;
  return coatEnv * ExtrasEnvBrdf(vec3(0.04), x.coatRoughness, gv) * x.coat * iblStrength;
}

#ifdef QS_EXTRAS_HEIGHT
// Parallax: the coordinates where the view ray meets the height field. V in tangent space (z out
// of the surface), depth the height image's depth in metres, uvPerMetre the texture-space scale.
vec2 ExtrasParallax(vec2 uv, vec3 Vt, float depth, float midlevel, float uvPerMetre, vec2 dx, vec2 dy, bool lean) {
  if (Vt.z < 0.02 || depth <= 0.0) return uv;
  float d = depth * uvPerMetre;
  if (lean) {
    float h = QS_EXTRAS_HEIGHT(uv, dx, dy);
    return uv - Vt.xy * (1.0 - h) * d;
  }
  int steps = int(floor(mix(32.0, 8.0, Vt.z)));
  vec2 delta = -Vt.xy / max(Vt.z, 0.15) * d / float(steps);
  float layer = 1.0 / float(steps);
  float current = 1.0;  // the ray's height, from the top down
  vec2 at = uv;
  float h = QS_EXTRAS_HEIGHT(at, dx, dy);
  float lastH = h, lastLayer = current;
  vec2 lastAt = at;
  for (int i = 0; i < steps && h < current; ++i) {
    lastAt = at;
    lastH = h;
    lastLayer = current;
    at += delta;
    current -= layer;
    h = QS_EXTRAS_HEIGHT(at, dx, dy);
  }
  float after = h - current, before = lastH - lastLayer;
  float t = clamp(after / max(after - before, 1e-6), 0.0, 1.0);
  return mix(at, lastAt, t);
}
#endif

#endif
