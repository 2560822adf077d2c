// The cloud layer from the noise tile and the three parameter vectors: CloudColumn (how high the
// cloud over a point reaches) and CloudShadow (sunlight through it) for every includer; with
// CLOUDS_DRAW the sky's CloudPhase, CloudDensity, CloudsAlong and CloudJitter. The includer defines
// CLOUD_TEX (the tile) and CLOUDS0..CLOUDS2 first. Must match Clouds.cpp's CloudCoverAt and
// CloudShadowAt. QS_LEAN compiles only the flat layer.
//
// CLOUDS0 = (cover, bottom, thickness, extinction), CLOUDS1 = (drift x, drift z, mode, 1 / repeat),
// CLOUDS2 = (jitter seed, shadow strength, detail, texture index).

float CloudColumn(vec2 xz) {
  vec4 t = textureLod(CLOUD_TEX, (xz + CLOUDS1.xy) * CLOUDS1.w, 0.0);
  float n = (t.r * 65280.0 + t.a * 255.0) / 65535.0;
  return smoothstep(1.0 - CLOUDS0.x, 1.3 - CLOUDS0.x, n);
}

float CloudShadow(vec3 p, vec3 L) {
  if (CLOUDS1.z < 0.5 || L.y <= 0.02) return 1.0;
  float mid = CLOUDS0.y + CLOUDS0.z * 0.25;
  if (p.y > mid) return 1.0;
  vec2 q = p.xz + L.xz * (mid - p.y) / L.y;
  float tau = CloudColumn(q) * CLOUDS0.z * CLOUDS0.w * 0.6;
  return mix(1.0, exp(-tau), CLOUDS2.y);
}

#ifdef CLOUDS_DRAW
const float kCloudFar = 30000.0;

float CloudPhase(float mu, float g) { return (1.0 - g * g) / (12.5663706 * pow(1.0 + g * g - 2.0 * g * mu, 1.5)); }

float CloudDetailGreen(vec2 uv) { return textureLod(CLOUD_TEX, uv, 0.0).g; }
float CloudDetailBlue(vec2 uv) { return textureLod(CLOUD_TEX, uv, 0.0).b; }

float CloudDensity(vec3 p, bool detail) {
  float h = (p.y - CLOUDS0.y) / CLOUDS0.z;
  if (h < 0.0 || h > 1.0) return 0.0;
  float col = CloudColumn(p.xz);
  // flat bottoms, rounded tops
  float d = smoothstep(0.0, 0.08, h) * smoothstep(0.0, 0.2, col - 0.95 * h);
  if (detail && d > 0.0) {
    vec3 q = vec3(p.x + 1.25 * CLOUDS1.x, p.y, p.z + 1.25 * CLOUDS1.y) * 9.0 * CLOUDS1.w;
    float e = 0.4 * CloudDetailGreen(q.xz) + 0.3 * CloudDetailBlue(1.3 * q.xy) + 0.3 * CloudDetailGreen(1.3 * q.zy + 0.5);
    d = clamp(d - e * CLOUDS2.z * (1.1 - 0.6 * d), 0.0, 1.0);
  }
  return d * CLOUDS0.w;
}

vec4 CloudLayerAlong(vec3 eye, vec3 dir, float mu, vec3 sun, vec3 ambient) {
  float mid = CLOUDS0.y + 0.3 * CLOUDS0.z;
  if (abs(dir.y) < 1e-4) return vec4(0.0, 0.0, 0.0, 1.0);
  float t = (mid - eye.y) / dir.y;
  if (t <= 0.0 || t > kCloudFar) return vec4(0.0, 0.0, 0.0, 1.0);
  vec2 hit = eye.xz + dir.xz * t;
  float col = CloudColumn(hit);
  col = clamp(col - CloudDetailGreen((hit + 1.25 * CLOUDS1.xy) * CLOUDS1.w * 9.0) * CLOUDS2.z * 0.35 * (1.0 - col), 0.0, 1.0);
  float a = smoothstep(0.0, 0.5, col) * exp(-t / 16000.0);
  float thick = col * CLOUDS0.z * CLOUDS0.w * 0.25;
  vec3 lit = sun * (exp(-0.15 * thick) * (0.6 * CloudPhase(mu, 0.6) + 0.05) + 0.02) + 0.7 * ambient;
  return vec4(lit * a, 1.0 - a);
}

#if !defined(QS_LEAN) && !defined(QS_CLOUD_LAYER_ONLY)
vec4 CloudMarchAlong(vec3 eye, vec3 dir, vec3 L, float mu, vec3 sun, vec3 ambient, float jitter) {
  float bottom = CLOUDS0.y, top = CLOUDS0.y + CLOUDS0.z;
  float t0, t1;
  if (abs(dir.y) < 1e-6) {
    if (eye.y < bottom || eye.y > top) return vec4(0.0, 0.0, 0.0, 1.0);
    t0 = 0.0;
    t1 = kCloudFar;
  } else {
    float ta = (bottom - eye.y) / dir.y, tb = (top - eye.y) / dir.y;
    t0 = max(min(ta, tb), 0.0);
    t1 = min(max(ta, tb), kCloudFar);
  }
  if (t1 <= t0) return vec4(0.0, 0.0, 0.0, 1.0);
  float ds = (t1 - t0) / 40.0;
  float phase = mix(CloudPhase(mu, 0.7), CloudPhase(mu, -0.2), 0.35);
  float T = 1.0;
  vec3 S = vec3(0.0);
  float first = -1.0;
  // Fixed trip counts without break or continue: llvmpipe's masked loops stall on those.
  for (int i = 0; i < 40; ++i) {
    float t = t0 + ds * (float(i) + jitter);
    vec3 p = eye + dir * t;
    float d = T >= 0.02 ? CloudDensity(p, true) : 0.0;
    if (d > 1e-5) {
      if (first < 0.0) first = t;
      float tauL = 0.0, stride = 0.06 * CLOUDS0.z, along = 0.0;
      for (int j = 0; j < 4; ++j) {
        along += stride;
        tauL += CloudDensity(p + L * along, false) * stride;
        stride *= 1.8;
      }
      float h = (p.y - bottom) / CLOUDS0.z;
      vec3 lum = sun * (exp(-tauL) * phase + exp(-0.2 * tauL) * 0.035) + ambient * (0.35 + 0.65 * h);
      float a = exp(-d * ds);
      S += T * lum * (1.0 - a);
      T *= a;
    }
  }
  if (first < 0.0) return vec4(0.0, 0.0, 0.0, 1.0);
  float fade = exp(-first / 16000.0);
  return vec4(S * fade, mix(1.0, T, fade));
}
#endif

// The light the clouds send towards the eye (rgb) and what they let through from behind (a).
vec4 CloudsAlong(vec3 eye, vec3 dir, vec3 L, vec3 sun, vec3 ambient, float jitter) {
  float mu = dot(dir, L);
#if !defined(QS_LEAN) && !defined(QS_CLOUD_LAYER_ONLY)
  if (CLOUDS1.z < 1.5) return CloudMarchAlong(eye, dir, L, mu, sun, ambient, jitter);
#endif
  return CloudLayerAlong(eye, dir, mu, sun, ambient);
}

// Interleaved gradient noise that moves with the frame index.
float CloudJitter(vec2 pixel) {
  return fract(52.9829189 * fract(dot(pixel + 5.588238 * CLOUDS2.x, vec2(0.06711056, 0.00583715))));
}
#endif
