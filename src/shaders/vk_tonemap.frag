#version 450
// The picture for the display, per pixel in this order: sharpen, bloom, exposure and white
// balance, saturation, contrast around middle grey, the display curve (SDR or HDR), vignette and
// the grading strip. SDR targets get display values (gamma 2.2); HDR stays linear (1 = paper white).
#define VK_OWN_PUSH 1
#include "vk_post.glsl"

layout(push_constant) uniform Pass {
  vec4 whiteBalance;  // gains, w the level's exposure
  vec4 grade;         // saturation, contrast, vignette, filmic
  vec2 texel;
  float bloom;
  float autoExposure;
  float sharpen;
  float lut;
  float hdr;
  float peak;
} pc;

layout(location = 0) out vec4 outValue;

vec3 Filmic(vec3 x) { return clamp(x * (2.51 * x + 0.03) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0); }
float Filmic1(float x) { return clamp(x * (2.51 * x + 0.03) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0); }

// The strip: 16 slices of 16 x 16, blue picks the slice, red across, green down.
vec3 Lut(vec3 c) {
  c = clamp(c, 0.0, 1.0) * 15.0;
  float b0 = floor(c.b), b1 = min(b0 + 1.0, 15.0);
  vec3 a = texture(uIn3, vec2((b0 * 16.0 + c.r + 0.5) / 256.0, (c.g + 0.5) / 16.0)).rgb;
  vec3 b = texture(uIn3, vec2((b1 * 16.0 + c.r + 0.5) / 256.0, (c.g + 0.5) / 16.0)).rgb;
  return mix(a, b, c.b - b0);
}

// Filmic below the knee, an exponential shoulder up to the display's peak above it.
vec3 FilmicHdr(vec3 x, float peak) {
  const float k = 0.4;
  float yk = Filmic1(k);
  float s = (Filmic1(0.401) - yk) / 0.001;
  float room = max(peak - yk, 0.001);
  vec3 over = yk + room * (1.0 - exp(-s * (x - k) / room));
  return mix(Filmic(x), over, greaterThanEqual(x, vec3(k)));
}

void main() {
  vec3 c = texture(uIn0, vUv).rgb;
  if (pc.sharpen > 0.0) {
    vec3 n = texture(uIn0, vUv + vec2(pc.texel.x, 0.0)).rgb + texture(uIn0, vUv - vec2(pc.texel.x, 0.0)).rgb +
             texture(uIn0, vUv + vec2(0.0, pc.texel.y)).rgb + texture(uIn0, vUv - vec2(0.0, pc.texel.y)).rgb;
    vec3 sharp = c + (c - n * 0.25) * pc.sharpen;
    c = clamp(sharp, c * 0.5, c * 1.5 + 0.02);
  }
  if (pc.bloom > 0.0) c = mix(c, texture(uIn1, vUv).rgb, clamp(pc.bloom, 0.0, 1.0));
  float adapted = pc.autoExposure > 0.5 ? texture(uIn2, vec2(0.5)).r : 1.0;
  c *= pc.whiteBalance.w * adapted * pc.whiteBalance.rgb;
  float luminance = dot(c, vec3(0.2126, 0.7152, 0.0722));
  c = max(mix(vec3(luminance), c, pc.grade.x), vec3(0.0));
  c = 0.18 * pow(c / 0.18, vec3(pc.grade.y));
  vec2 d = vUv - 0.5;
  float vignette = 1.0 - dot(d, d) * pc.grade.z;
  bool filmic = pc.grade.w > 0.5;
  if (pc.hdr < 0.5) {
    vec3 ldr = filmic ? Filmic(c) : clamp(c, 0.0, 1.0);
    vec3 display = pow(ldr * vignette, vec3(1.0 / 2.2));
    if (pc.lut > 0.5) display = Lut(display);
    outValue = vec4(display, 1.0);
    return;
  }
  float peak = max(pc.peak, 1.0);
  vec3 v = (filmic ? FilmicHdr(c, peak) : min(c, vec3(peak))) * vignette;
  if (pc.lut > 0.5) {
    float m = max(max(v.r, v.g), v.b);
    vec3 low = v / max(m, 1.0);
    v = pow(Lut(pow(low, vec3(1.0 / 2.2))), vec3(2.2)) * max(m, 1.0);
  }
  outValue = vec4(v, 1.0);
}
