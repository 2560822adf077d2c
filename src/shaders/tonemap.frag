#version 450 core
// Tone mapping into the output: sharpening, bloom, exposure and white balance, saturation and
// contrast, the ACES filmic curve, vignette, display gamma and the colour-grading table.

layout(binding = 0) uniform sampler2D uInput;
layout(binding = 1) uniform sampler2D uBloom;
layout(binding = 2) uniform sampler2D uExposureTex;
layout(binding = 3) uniform sampler3D uLut;

uniform float uExposure;
uniform float uBloomStrength;
uniform float uSharpen;
uniform vec2 uTexel;
uniform vec3 uWhiteBalance;
uniform float uSaturation;
uniform float uContrast;
uniform float uVignette;
uniform int uFilmic;
uniform int uUseLut;

in vec2 vUv;
out vec4 oColor;

void main() {
  vec3 hdr = texture(uInput, vUv).rgb;
  if (uSharpen > 0.0) {
    vec3 n = texture(uInput, vUv + vec2(uTexel.x, 0.0)).rgb + texture(uInput, vUv - vec2(uTexel.x, 0.0)).rgb +
             texture(uInput, vUv + vec2(0.0, uTexel.y)).rgb + texture(uInput, vUv - vec2(0.0, uTexel.y)).rgb;
    vec3 sharp = hdr + (hdr - n * 0.25) * uSharpen;
    hdr = clamp(sharp, hdr * 0.5, hdr * 1.5 + 0.02);
  }
  hdr = mix(hdr, texture(uBloom, vUv).rgb, clamp(uBloomStrength, 0.0, 1.0));
  hdr *= uExposure * texture(uExposureTex, vec2(0.5)).r * uWhiteBalance;
  float luma = dot(hdr, vec3(0.2126, 0.7152, 0.0722));
  hdr = max(mix(vec3(luma), hdr, uSaturation), vec3(0.0));
  hdr = 0.18 * pow(hdr / 0.18, vec3(uContrast));
  vec3 ldr = uFilmic == 1 ? clamp(hdr * (2.51 * hdr + 0.03) / (hdr * (2.43 * hdr + 0.59) + 0.14), 0.0, 1.0)
                          : clamp(hdr, 0.0, 1.0);
  vec2 fromCentre = vUv - 0.5;
  ldr *= 1.0 - dot(fromCentre, fromCentre) * uVignette;
  vec3 display = pow(max(ldr, vec3(0.0)), vec3(1.0 / 2.2));
  if (uUseLut == 1) {
    // texel centres of the table's own size, whatever N it has
    float n = float(textureSize(uLut, 0).x);
    display = texture(uLut, display * ((n - 1.0) / n) + 0.5 / n).rgb;
  }
  oColor = vec4(display, 1.0);
}
