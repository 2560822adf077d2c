#version 450
// Temporal anti-aliasing: this frame's jittered sample blended with the reprojected history, the
// history clipped towards the neighbourhood's mean (1.25 sigma in YCoCg) so stale colours can't
// ghost; all in a compressed space so bright pixels don't dominate.
#define VK_OWN_PUSH 1
#include "vk_post.glsl"

layout(push_constant) uniform Pass {
  vec2 texel;     // 1 / output size
  vec2 curTexel;  // 1 / render size
  vec2 jitter;    // in UV, when upscaling
  int reset;
  int upscale;
  float blend;
  int frames;  // frames the history holds since its reset
} pc;

layout(location = 0) out vec4 outValue;

vec3 Compress(vec3 c) { return c / (1.0 + max(max(c.r, c.g), c.b)); }
vec3 Expand(vec3 c) { return c / max(1.0 - max(max(c.r, c.g), c.b), 0.0001); }
vec3 ToYCoCg(vec3 c) { return vec3(c.r / 4.0 + c.g / 2.0 + c.b / 4.0, c.r / 2.0 - c.b / 2.0, -c.r / 4.0 + c.g / 2.0 - c.b / 4.0); }
vec3 FromYCoCg(vec3 c) { return vec3(c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z); }
vec3 Clean(vec3 c) { return qsFinite(c) ? c : vec3(0.0); }

vec3 History(vec2 uv) {
#ifdef QS_LEAN
  return texture(uIn1, uv).rgb;
#else
  vec2 size = 1.0 / pc.texel;
  vec2 p = uv * size - 0.5;
  vec2 i = floor(p), f = p - i;
  vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
  vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
  vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
  vec2 w3 = f * f * (-0.5 + 0.5 * f);
  vec2 w12 = w1 + w2;
  vec2 t0 = (i - 0.5) * pc.texel, t3 = (i + 2.5) * pc.texel, t12 = (i + 0.5 + w2 / w12) * pc.texel;
  vec3 c = texture(uIn1, vec2(t12.x, t0.y)).rgb * (w12.x * w0.y) + texture(uIn1, vec2(t0.x, t12.y)).rgb * (w0.x * w12.y) +
           texture(uIn1, t12).rgb * (w12.x * w12.y) + texture(uIn1, vec2(t3.x, t12.y)).rgb * (w3.x * w12.y) +
           texture(uIn1, vec2(t12.x, t3.y)).rgb * (w12.x * w3.y);
  return c / (w12.x * w0.y + w0.x * w12.y + w12.x * w12.y + w3.x * w12.y + w12.x * w3.y);
#endif
}

// Upscaling: this frame's colour where the output pixel lies, from the four rendered samples around
// it, each weighted by its own distance in output pixels (a filtered fetch would blend them as if
// they sat on the render grid, and the history could never gain detail beyond the render size);
// weights tells how near the samples came.
vec3 Gathered(vec2 uv0, ivec2 size, out float weights) {
  ivec2 first = ivec2(floor(uv0 / pc.curTexel - 0.5));
  vec3 sum = vec3(0.0);
  weights = 0.0;
  for (int k = 0; k < 4; ++k) {
    ivec2 at = clamp(first + ivec2(k & 1, k >> 1), ivec2(0), size - 1);
    vec2 away = ((vec2(at) + 0.5) * pc.curTexel - uv0) / pc.texel;
    float w = exp(-2.0 * dot(away, away));
    sum += Clean(texelFetch(uIn0, at, 0).rgb) * w;
    weights += w;
  }
  return sum / max(weights, 1e-6);
}

void main() {
  vec2 uv0 = vUv + pc.jitter;
  ivec2 size = textureSize(uIn0, 0);
  ivec2 texel = clamp(ivec2(floor(uv0 / pc.curTexel)), ivec2(0), size - 1);
  float weights = 1.0;
  vec3 current = pc.upscale != 0 ? Gathered(uv0, size, weights) : Clean(texelFetch(uIn0, texel, 0).rgb);
  vec3 m1 = vec3(0.0), m2 = vec3(0.0);
  float nearest = 2.0;
  vec2 nearestUv = uv0;
  float taps = 0.0;
  for (int y = -1; y <= 1; ++y)
    for (int x = -1; x <= 1; ++x) {
#ifdef QS_LEAN
      if (x != 0 && y != 0) continue;
#endif
      ivec2 at = clamp(texel + ivec2(x, y), ivec2(0), size - 1);
      float d = texelFetch(uIn3, at, 0).r;
      if (d < nearest) {
        nearest = d;
        nearestUv = (vec2(at) + 0.5) * pc.curTexel;
      }
      vec3 c = ToYCoCg(Compress(Clean(texelFetch(uIn0, at, 0).rgb)));
      m1 += c;
      m2 += c * c;
      taps += 1.0;
    }
  vec2 motion = textureLod(uIn2, nearestUv, 0.0).zw;
  vec2 prevUv = vUv - motion;
  if (pc.reset != 0 || any(lessThan(prevUv, vec2(0.0))) || any(greaterThan(prevUv, vec2(1.0)))) {
    outValue = vec4(current, 1.0);
    return;
  }
  vec3 mean = m1 / taps;
  vec3 sigma = sqrt(max(m2 / taps - mean * mean, vec3(0.0)));
  vec3 extent = sigma * 1.25 + 0.0001;
  vec3 history = ToYCoCg(Compress(max(History(prevUv), vec3(0.0))));
  vec3 offset = history - mean;
  vec3 units = abs(offset / extent);
  float outside = max(max(units.x, units.y), units.z);
  if (outside > 1.0) history = mean + offset / outside;
  float speed = length(motion / pc.texel);
  float blend = mix(pc.blend, 0.3, clamp(speed / 30.0, 0.0, 1.0));
  if (pc.upscale != 0) {
    // an output pixel gets a near sample only in some frames of the jitter cycle: the first frames
    // after a reset count alike so the cycle fills the history, and a frame counts as near as its
    // samples came
    blend = max(blend, 1.0 / float(pc.frames + 1)) * min(weights, 1.0);
  }
  vec3 result = mix(history, ToYCoCg(Compress(current)), blend);
  outValue = vec4(max(Expand(FromYCoCg(result)), vec3(0.0)), 1.0);
}
