#version 450 core
// Reflection composite: adds the reflected colour where it is confident and takes out the
// environment's specular it replaces; skin (negative specular alpha) is left alone.

layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uSSR;
layout(binding = 2) uniform sampler2D uSpec;
layout(binding = 3) uniform sampler2D uWeight;

in vec2 vUv;
out vec4 oColor;

void main() {
  vec3 colour = texture(uColor, vUv).rgb;
  vec4 ssr = texture(uSSR, vUv);
  vec4 spec = texture(uSpec, vUv);
  if (ssr.a > 0.0 && spec.a >= 0.0) {
    vec3 weight = texture(uWeight, vUv).rgb;
    colour = max(colour + ssr.a * (ssr.rgb * weight - spec.rgb), vec3(0.0));
  }
  oColor = vec4(colour, 1.0);
}
