#version 450 core
// Assigns the frame's lights to the 16 x 9 x 24 view clusters, one thread a cluster. Slices are
// logarithmic in view depth; a light joins a cluster when its sphere touches the cluster's view-space
// box. Lights are walked in list order, so every frame sums them in the same order.

layout(local_size_x = 64) in;

layout(std430, binding = 1) writeonly buffer ClusterBuffer { uvec2 clusters[]; };  // first index, count
layout(std430, binding = 2) writeonly buffer IndexBuffer { uint indices[]; };
layout(std430, binding = 10) readonly buffer SphereBuffer { vec4 spheres[]; };  // view-space centre, reach

uniform int uLightCount;
uniform ivec3 uDims;
uniform float uNear;
uniform float uFar;
uniform vec2 uTan;        // tangents of the half field of view (perspective), else 0
uniform vec2 uOrthoHalf;  // half width and height of an orthographic view, else 0
uniform int uMax;

void main() {
  uint c = gl_GlobalInvocationID.x;
  uint total = uint(uDims.x * uDims.y * uDims.z);
  if (c >= total) return;
  uint x = c % uint(uDims.x);
  uint y = (c / uint(uDims.x)) % uint(uDims.y);
  uint k = c / uint(uDims.x * uDims.y);

  float ratio = uFar / uNear;
  float zn = uNear * pow(ratio, float(k) / float(uDims.z));
  float zf = uNear * pow(ratio, float(k + 1u) / float(uDims.z));
  vec2 a0 = -1.0 + 2.0 * vec2(x, y) / vec2(uDims.xy);
  vec2 a1 = -1.0 + 2.0 * vec2(x + 1u, y + 1u) / vec2(uDims.xy);
  vec2 nearExtent = zn * uTan + uOrthoHalf;
  vec2 farExtent = zf * uTan + uOrthoHalf;
  vec2 lo = min(min(a0 * nearExtent, a1 * nearExtent), min(a0 * farExtent, a1 * farExtent));
  vec2 hi = max(max(a0 * nearExtent, a1 * nearExtent), max(a0 * farExtent, a1 * farExtent));
  vec3 boxMin = vec3(lo, -zf);
  vec3 boxMax = vec3(hi, -zn);

  uint first = c * uint(uMax);
  uint count = 0u;
  for (int i = 0; i < uLightCount && count < uint(uMax); ++i) {
    vec4 s = spheres[i];
    vec3 d = s.xyz - clamp(s.xyz, boxMin, boxMax);
    if (dot(d, d) <= s.w * s.w) {
      indices[first + count] = uint(i);
      ++count;
    }
  }
  clusters[c] = uvec2(first, count);
}
