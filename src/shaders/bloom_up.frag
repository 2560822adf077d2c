#version 450 core
// One bloom upsample level: a 3 x 3 tent, added onto the larger level by blending.

layout(binding = 0) uniform sampler2D uInput;

uniform vec2 uTexel;
uniform float uRadius;

in vec2 vUv;
out vec4 oColor;

void main() {
  vec2 o = uTexel * uRadius;
  vec3 sum = texture(uInput, vUv).rgb * 4.0;
  sum += (texture(uInput, vUv + vec2(o.x, 0.0)).rgb + texture(uInput, vUv - vec2(o.x, 0.0)).rgb +
          texture(uInput, vUv + vec2(0.0, o.y)).rgb + texture(uInput, vUv - vec2(0.0, o.y)).rgb) * 2.0;
  sum += texture(uInput, vUv + o).rgb + texture(uInput, vUv - o).rgb + texture(uInput, vUv + vec2(o.x, -o.y)).rgb +
         texture(uInput, vUv + vec2(-o.x, o.y)).rgb;
  oColor = vec4(sum / 16.0, 1.0);
}
