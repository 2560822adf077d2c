#version 450 core
// Depth only; with the alpha test on, a fragment is kept where the picture is at least half opaque,
// so a sprite casts its picture's shape.

layout(binding = 0) uniform sampler2D uBaseColorTex;

uniform int uAlphaTest;
uniform float uAlpha = 1.0;
uniform vec4 uUVClamp = vec4(-1e6, -1e6, 1e6, 1e6);

in vec2 vUV;

void main() {
  if (uAlphaTest == 1) {
    vec2 uv = clamp(vUV, uUVClamp.xy, uUVClamp.zw);
    if (uAlpha * texture(uBaseColorTex, uv).a < 0.5) discard;
  }
}
