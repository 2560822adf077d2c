#version 450 core
// The lit surface shader. Outputs: 0 colour, 1 specular, 2 reflection weight, 3 normal and motion.
// Variants: QS_LEAN, QS_AREA_LIGHTS, QS_EXTRAS, QS_GRAPH with QS_GRAPH_FUNCTION (a material graph).
// For now it gives the material's base colour unlit.

#include "probes.glsl"
#include "decals.glsl"
#include "ocean.glsl"
#include "ddgi.glsl"
#ifdef QS_EXTRAS
#include "material_extras.glsl"
#endif
#ifdef QS_GRAPH
#include "graph_lib.glsl"
QS_GRAPH_FUNCTION
#endif

layout(binding = 0) uniform sampler2D uBaseColorTex;

uniform vec4 uBaseColor;

in vec3 vWorldPos;
in vec3 vNormal;
in vec2 vUV;

layout(location = 0) out vec4 oColor;
layout(location = 1) out vec4 oSpecular;
layout(location = 2) out vec4 oWeight;
layout(location = 3) out vec4 oNormalMotion;

void main() {
  vec4 base = uBaseColor * texture(uBaseColorTex, vUV);
  oColor = base;
  oSpecular = vec4(0.0, 0.0, 0.0, 1.0);
  oWeight = vec4(0.0);
  oNormalMotion = vec4(normalize(vNormal).xy * 0.5 + 0.5, 0.0, 0.0);
}
