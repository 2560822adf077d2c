#version 450 core
// Motion blur along each pixel's motion over the shutter time: twelve jittered samples, the smear
// capped at uMaxPixels; the sky moves with the camera's turn alone.

layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uNV;
layout(binding = 2) uniform sampler2D uDepth;

uniform mat4 uInvCurViewProj;
uniform mat4 uPrevViewProj;
uniform float uShutter;
uniform vec2 uTexel;
uniform float uMaxPixels;
uniform int uFrame;

in vec2 vUv;
out vec4 oColor;

void main() {
  vec2 v = texture(uNV, vUv).zw;
  if (texture(uDepth, vUv).r >= 1.0) {
    vec2 ndc = vUv * 2.0 - 1.0;
    vec4 nearPoint = uInvCurViewProj * vec4(ndc, -1.0, 1.0);
    vec4 farPoint = uInvCurViewProj * vec4(ndc, 1.0, 1.0);
    vec3 dir = normalize(farPoint.xyz / farPoint.w - nearPoint.xyz / nearPoint.w);
    vec4 prev = uPrevViewProj * vec4(dir, 0.0);
    v = prev.w > 1e-5 ? vUv - (prev.xy / prev.w * 0.5 + 0.5) : vec2(0.0);
  }
  v *= uShutter;
  float pixels = length(v / uTexel);
  if (pixels < 0.75) {
    oColor = texture(uColor, vUv);
    return;
  }
  if (pixels > uMaxPixels) v *= uMaxPixels / pixels;
  vec2 pixel = gl_FragCoord.xy + float(uFrame & 7) * 5.588238;
  float jitter = fract(52.9829189 * fract(dot(pixel, vec2(0.06711056, 0.00583715))));
  vec3 sum = vec3(0.0);
  for (int s = 0; s < 12; ++s) sum += texture(uColor, vUv + v * ((float(s) + jitter) / 12.0 - 0.5)).rgb;
  oColor = vec4(sum / 12.0, 1.0);
}
