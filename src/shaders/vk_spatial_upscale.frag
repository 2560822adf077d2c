#version 450
// The light path's upscaler: Catmull-Rom in five bilinear taps, clamped to the four nearest texels
// and sharpened less where they differ a lot. Nine reads a pixel.
#define VK_OWN_PUSH 1
#include "vk_post.glsl"

layout(push_constant) uniform Pass {
  vec2 size;  // render size
  vec2 texel;
  float sharpness;
} pc;

layout(location = 0) out vec4 outValue;

float Luma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }

void main() {
  vec2 p = vUv * pc.size - 0.5;
  vec2 i = floor(p), f = p - i;
  vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
  vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
  vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
  vec2 w3 = f * f * (-0.5 + 0.5 * f);
  vec2 w12 = w1 + w2;
  vec2 t0 = (i - 0.5) * pc.texel, t3 = (i + 2.5) * pc.texel, t12 = (i + 0.5 + w2 / w12) * pc.texel;
  vec3 c = texture(uIn0, vec2(t12.x, t0.y)).rgb * (w12.x * w0.y) + texture(uIn0, vec2(t0.x, t12.y)).rgb * (w0.x * w12.y) +
           texture(uIn0, t12).rgb * (w12.x * w12.y) + texture(uIn0, vec2(t3.x, t12.y)).rgb * (w3.x * w12.y) +
           texture(uIn0, vec2(t12.x, t3.y)).rgb * (w12.x * w3.y);
  c /= w12.x * w0.y + w0.x * w12.y + w12.x * w12.y + w3.x * w12.y + w12.x * w3.y;
  ivec2 top = ivec2(pc.size) - 1;
  ivec2 b = ivec2(i);
  vec3 a0 = texelFetch(uIn0, clamp(b, ivec2(0), top), 0).rgb;
  vec3 a1 = texelFetch(uIn0, clamp(b + ivec2(1, 0), ivec2(0), top), 0).rgb;
  vec3 a2 = texelFetch(uIn0, clamp(b + ivec2(0, 1), ivec2(0), top), 0).rgb;
  vec3 a3 = texelFetch(uIn0, clamp(b + ivec2(1, 1), ivec2(0), top), 0).rgb;
  vec3 lo = min(min(a0, a1), min(a2, a3)), hi = max(max(a0, a1), max(a2, a3));
  c = clamp(c, lo, hi);
  float contrast = Luma(hi) - Luma(lo);
  float amount = pc.sharpness * (1.0 - 0.5 * clamp(2.0 * contrast, 0.0, 1.0));
  vec3 mean = (a0 + a1 + a2 + a3) * 0.25;
  outValue = vec4(clamp(c + (c - mean) * amount, lo, hi), 1.0);
}
