#version 450 core
// Log luminance of the picture into a 64 x 64 target: each texel is the mean of sixteen taps' log
// luminance, so reducing it to one value gives the picture's geometric mean brightness.

layout(binding = 0) uniform sampler2D uInput;

uniform vec2 uCell;

in vec2 vUv;
out vec4 oColor;

void main() {
  float sum = 0.0;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      vec2 uv = vUv + (vec2(x, y) - 1.5) * 0.25 * uCell;
      vec3 c = textureLod(uInput, uv, 0.0).rgb;
      sum += log(max(dot(c, vec3(0.2126, 0.7152, 0.0722)), 1e-4));
    }
  }
  oColor = vec4(sum / 16.0, 0.0, 0.0, 1.0);
}
