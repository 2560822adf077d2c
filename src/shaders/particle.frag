#version 450 core
// Particle sprite shading: the emitter's picture or a soft dot, faded where it meets the scene
// (soft particles).

layout(binding = 0) uniform sampler2D uTexture;
layout(binding = 1) uniform sampler2D uSceneDepth;

uniform int uHasTexture;
uniform int uSoft;
uniform float uNear;
uniform float uFar;
uniform int uOrtho;
uniform vec2 uScreenSize;

in vec4 vColor;
in vec2 vUv;
in vec2 vCorner;
in float vViewDepth;
out vec4 oColor;

float LinearDepth(float d) {
  float z = d * 2.0 - 1.0;
  if (uOrtho == 1) return uNear + d * (uFar - uNear);
  return 2.0 * uNear * uFar / (uFar + uNear - z * (uFar - uNear));
}

void main() {
  vec4 base = uHasTexture == 1 ? texture(uTexture, vUv) : vec4(1.0, 1.0, 1.0, smoothstep(1.0, 0.2, length(vCorner)));
  vec4 color = base * vColor;
  if (uSoft == 1) {
    float scene = LinearDepth(texture(uSceneDepth, gl_FragCoord.xy / uScreenSize).r);
    color.a *= clamp((scene - vViewDepth) * 2.0, 0.0, 1.0);
  }
  if (color.a < 0.003) discard;
  oColor = color;
}
