// The physical sky of one environment texel: single scattering through Rayleigh air, Mie dust and
// ozone over an Earth-sized planet, with a multiple-scattering estimate and the lit ground below.
// Shared by both renderers' atmosphere shaders; they pass their inputs to AtmosphereRadiance.

const float kAtmPi = 3.14159265359;
const float kPlanetRadius = 6360e3;
const float kAtmosphereTop = 6460e3;
const vec3 kRayleigh = vec3(5.802e-6, 13.558e-6, 33.1e-6);
const float kMieScattering = 3.996e-6;
const float kMieExtinction = 4.40e-6;
const vec3 kOzone = vec3(0.650e-6, 1.881e-6, 0.085e-6);

struct AtmosphereInputs {
  float air, dust, ozone;
};

vec3 AtmExtinction(float h, AtmosphereInputs a) {
  float rayleigh = exp(-h / 8000.0);
  float mie = exp(-h / 1200.0);
  float ozone = max(0.0, 1.0 - abs(h - 25000.0) / 15000.0);
  return kRayleigh * a.air * rayleigh + kMieExtinction * a.dust * mie + kOzone * a.ozone * ozone;
}

// false when the ray misses the sphere; else the two distances along it
bool AtmSphere(vec3 o, vec3 d, float r, out float t0, out float t1) {
  float b = dot(o, d);
  float c = dot(o, o) - r * r;
  float disc = b * b - c;
  if (disc < 0.0) {
    t0 = t1 = 0.0;
    return false;
  }
  float s = sqrt(disc);
  t0 = -b - s;
  t1 = -b + s;
  return true;
}

vec3 AtmTransmittance(vec3 p, vec3 dir, AtmosphereInputs a) {
  float g0, g1;
  if (AtmSphere(p, dir, kPlanetRadius, g0, g1) && g0 > 0.0) return vec3(0.0);
  float t0, t1;
  AtmSphere(p, dir, kAtmosphereTop, t0, t1);
  float step = max(t1, 0.0) / 10.0;
  vec3 depth = vec3(0.0);
  for (int i = 0; i < 10; ++i) {
    vec3 q = p + dir * ((float(i) + 0.5) * step);
    depth += AtmExtinction(length(q) - kPlanetRadius, a) * step;
  }
  return exp(-depth);
}

vec3 AtmUvToDir(vec2 uv) {
  float phi = (0.5 - uv.x) * 2.0 * kAtmPi;
  float theta = ((1.0 - uv.y) - 0.5) * kAtmPi;
  return vec3(cos(phi) * cos(theta), sin(theta), -sin(phi) * cos(theta));
}

vec3 AtmosphereRadiance(vec2 uv, vec3 sunDir, vec3 sunIllum, vec3 ground, float air, float dust, float ozone,
                        float altitude) {
  AtmosphereInputs a = AtmosphereInputs(air, dust, ozone);
  vec3 dir = AtmUvToDir(uv);
  vec3 origin = vec3(0.0, kPlanetRadius + max(altitude, 1.0), 0.0);
  float g0, g1, t0, t1;
  bool hitsGround = AtmSphere(origin, dir, kPlanetRadius, g0, g1) && g0 > 0.0;
  AtmSphere(origin, dir, kAtmosphereTop, t0, t1);
  float len = hitsGround ? g0 : max(t1, 0.0);

  float mu = dot(dir, sunDir);
  float rayleighPhase = 3.0 / (16.0 * kAtmPi) * (1.0 + mu * mu);
  const float g = 0.76;
  float miePhase = 3.0 / (8.0 * kAtmPi) * ((1.0 - g * g) * (1.0 + mu * mu)) /
                   ((2.0 + g * g) * pow(1.0 + g * g - 2.0 * g * mu, 1.5));

  float step = len / 32.0;
  vec3 depth = vec3(0.0);
  vec3 rayleighSum = vec3(0.0), mieSum = vec3(0.0);
  for (int i = 0; i < 32; ++i) {
    vec3 p = origin + dir * ((float(i) + 0.5) * step);
    float h = length(p) - kPlanetRadius;
    vec3 ext = AtmExtinction(h, a) * step;
    depth += ext * 0.5;
    vec3 light = exp(-depth) * AtmTransmittance(p, sunDir, a);
    rayleighSum += exp(-h / 8000.0) * light * step;
    mieSum += exp(-h / 1200.0) * light * step;
    depth += ext * 0.5;
  }
  vec3 single = rayleighSum * kRayleigh * air * rayleighPhase + mieSum * kMieScattering * dust * miePhase;
  vec3 multi = (rayleighSum * kRayleigh * air + mieSum * kMieScattering * dust) * 1.6 / (4.0 * kAtmPi);
  vec3 radiance = sunIllum * (single * 1.6 + multi);
  if (hitsGround) {
    vec3 gp = origin + dir * g0;
    vec3 n = normalize(gp);
    float cosine = max(dot(n, sunDir), 0.0);
    vec3 fill = sunIllum * 0.08 * max(sunDir.y + 0.1, 0.0);
    radiance += exp(-depth) * ground / kAtmPi * (sunIllum * AtmTransmittance(gp, sunDir, a) * cosine + fill);
  }
  return radiance;
}
