#version 450
// Motion blur along each pixel's motion over the shutter time: twelve jittered samples, the smear
// capped at maxPixels; the sky moves with the camera's turn alone.
#define VK_OWN_PUSH 1
#include "vk_post.glsl"

layout(push_constant) uniform Pass {
  vec2 texel;       // 1 / output size
  float shutter;
  float maxPixels;
  int frameNumber;  // mod 1024
} pc;

layout(location = 0) out vec4 outValue;

vec2 ToUv(vec2 ndc) { return vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5); }

void main() {
  vec4 centre = texture(uIn0, vUv);
  vec2 motion = texture(uIn1, vUv).zw;
  if (texture(uIn2, vUv).r >= 1.0) {
    vec4 direction = frame.invViewProj * vec4(vUv.x * 2.0 - 1.0, 1.0 - vUv.y * 2.0, 1.0, 1.0);
    vec4 last = frame.prevViewProj * vec4(direction.xyz / direction.w, 0.0);
    motion = last.w > 0.00001 ? vUv - ToUv(last.xy / last.w) : vec2(0.0);
  }
  motion *= pc.shutter;
  float pixels = length(motion / pc.texel);
  if (pixels < 0.75) {
    outValue = centre;
    return;
  }
  if (pixels > pc.maxPixels) motion *= pc.maxPixels / pixels;
  vec2 pixel = floor(gl_FragCoord.xy) + float(pc.frameNumber & 7) * 5.588238;
  float jitter = fract(52.9829189 * fract(dot(pixel, vec2(0.06711056, 0.00583715))));
  vec3 sum = vec3(0.0);
  for (int i = 0; i < 12; ++i) sum += texture(uIn0, vUv + motion * ((float(i) + jitter) / 12.0 - 0.5)).rgb;
  outValue = vec4(sum / 12.0, centre.a);
}
