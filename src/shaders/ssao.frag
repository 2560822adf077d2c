#version 450 core
// Screen-space ambient occlusion from the depth pre-pass (r: 1 unoccluded), 16 hemisphere samples.

layout(binding = 0) uniform sampler2D uDepth;

uniform mat4 uProj;
uniform mat4 uInvProj;
uniform vec2 uTexel;
uniform float uRadius;
uniform float uIntensity;

in vec2 vUv;
out vec4 oColor;

// Depths are read by texel and placed at that texel's centre: a position rebuilt from a depth whose
// texel lies elsewhere is off the surface, and on a floor seen at a slant that bends the normal
// row by row into bands.
vec3 ViewPosition(ivec2 texel) {
  texel = clamp(texel, ivec2(0), textureSize(uDepth, 0) - 1);
  float d = texelFetch(uDepth, texel, 0).r;
  vec2 uv = (vec2(texel) + 0.5) * uTexel;
  vec4 p = uInvProj * vec4(vec3(uv, d) * 2.0 - 1.0, 1.0);
  return p.xyz / p.w;
}

ivec2 TexelAt(vec2 uv) { return ivec2(floor(uv / uTexel)); }

// The step to the neighbour along one axis whose depth differs less (the one inside the picture
// at its border).
vec3 Tangent(vec3 P, ivec2 texel, ivec2 axis) {
  vec3 ahead = ViewPosition(texel + axis) - P, behind = P - ViewPosition(texel - axis);
  if (any(greaterThanEqual(texel + axis, textureSize(uDepth, 0)))) return behind;
  if (any(lessThan(texel - axis, ivec2(0)))) return ahead;
  return abs(ahead.z) < abs(behind.z) ? ahead : behind;
}

float Hash(vec2 p) { return fract(sin(dot(p, vec2(12.9898, 78.233))) * 43758.5453); }

void main() {
  // the full-size texel at this half-size pixel's corner, and its neighbours one texel away
  ivec2 centre = ivec2(gl_FragCoord.xy) * 2;
  if (texelFetch(uDepth, min(centre, textureSize(uDepth, 0) - 1), 0).r >= 1.0) {
    oColor = vec4(1.0);
    return;
  }
  vec3 P = ViewPosition(centre);
  vec3 N = normalize(cross(Tangent(P, centre, ivec2(1, 0)), Tangent(P, centre, ivec2(0, 1))));
  if (dot(N, -P) < 0.0) N = -N;
  float angle = Hash(gl_FragCoord.xy) * 6.28318531;
  vec3 helper = abs(N.z) < 0.9 ? vec3(0.0, 0.0, 1.0) : vec3(1.0, 0.0, 0.0);
  vec3 T = normalize(cross(helper, N));
  vec3 B = cross(N, T);
  vec3 Tr = T * cos(angle) + B * sin(angle);
  vec3 Br = cross(N, Tr);
  float occluded = 0.0;
  for (int i = 0; i < 16; ++i) {
    float f = float(i) + 0.5;
    float r = sqrt(f / 16.0);
    float a = f * 2.3999632;
    vec3 h = vec3(r * cos(a), r * sin(a), sqrt(max(1.0 - r * r, 0.0)));
    float s = f / 16.0;
    vec3 point = P + (Tr * h.x + Br * h.y + N * h.z) * uRadius * mix(0.15, 1.0, s * s);
    vec4 clip = uProj * vec4(point, 1.0);
    vec2 uv = clip.xy / clip.w * 0.5 + 0.5;
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) continue;
    float sceneZ = ViewPosition(TexelAt(uv)).z;
    if (sceneZ >= point.z + 0.02 + 0.006 * abs(P.z))
      occluded += smoothstep(0.0, 1.0, uRadius / max(abs(P.z - sceneZ), 1e-4));
  }
  oColor = vec4(pow(clamp(1.0 - occluded / 16.0, 0.0, 1.0), uIntensity));
}
