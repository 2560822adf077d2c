#version 450 core
// The depth-aware 4 x 4 blur of the ambient occlusion, so occlusion doesn't bleed across edges.

layout(binding = 0) uniform sampler2D uInput;
layout(binding = 1) uniform sampler2D uDepth;

uniform vec2 uTexel;
uniform mat4 uInvProj;

in vec2 vUv;
out vec4 oColor;

float ViewDepth(vec2 uv) {
  float d = textureLod(uDepth, uv, 0.0).r;
  vec4 p = uInvProj * vec4(vec3(uv, d) * 2.0 - 1.0, 1.0);
  return p.z / p.w;
}

void main() {
  float z0 = ViewDepth(vUv);
  float sum = 0.0, total = 0.0;
  for (int y = -2; y < 2; ++y) {
    for (int x = -2; x < 2; ++x) {
      vec2 uv = vUv + (vec2(x, y) + 0.5) * uTexel;
      float w = max(1.0 - abs(ViewDepth(uv) - z0) / (0.03 * abs(z0) + 0.03), 0.0) + 0.001;
      sum += texture(uInput, uv).r * w;
      total += w;
    }
  }
  oColor = vec4(sum / total);
}
