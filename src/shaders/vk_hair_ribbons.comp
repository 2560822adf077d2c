#version 450
// GPU hair ribbons: each drawn point becomes two camera-facing vertices across its strand, written
// straight into the shared vertex pool (position, normal, UV, tangent: floats 0-11 of a vertex),
// the vertices' old positions kept first for motion vectors.
layout(local_size_x = 64) in;

layout(std430, binding = 0) readonly buffer Points { float points[]; };  // three floats a point, hair space
layout(std430, binding = 1) readonly buffer Along { uvec4 along[]; };    // before, after, fraction bits, -
layout(std430, binding = 2) buffer Vertices { float vertices[]; };       // 22 floats a vertex
layout(std430, binding = 3) buffer Morphs { vec4 morphs[]; };

layout(push_constant) uniform Hair {
  mat4 toWorld;
  vec4 eye;     // camera position, root width
  vec4 middle;  // the points' middle in world space, the tip's width as a fraction of the root's
  uvec4 counts; // points, base vertex, previous-positions base (0xFFFFFFFF none), 0
} pc;

const uint kVertexFloats = 22u;
const uint kNone = 0xFFFFFFFFu;

vec3 Point(uint i) {
  return (pc.toWorld * vec4(points[i * 3u], points[i * 3u + 1u], points[i * 3u + 2u], 1.0)).xyz;
}

void WriteVertex(uint v, vec3 position, vec3 normal, vec2 uv, vec3 tangent) {
  uint f = (pc.counts.y + v) * kVertexFloats;
  if (pc.counts.z != kNone) morphs[pc.counts.z + v] = vec4(vertices[f], vertices[f + 1u], vertices[f + 2u], 1.0);
  vertices[f] = position.x;
  vertices[f + 1u] = position.y;
  vertices[f + 2u] = position.z;
  vertices[f + 3u] = normal.x;
  vertices[f + 4u] = normal.y;
  vertices[f + 5u] = normal.z;
  vertices[f + 6u] = uv.x;
  vertices[f + 7u] = uv.y;
  vertices[f + 8u] = tangent.x;
  vertices[f + 9u] = tangent.y;
  vertices[f + 10u] = tangent.z;
  vertices[f + 11u] = 1.0;
}

void main() {
  uint k = gl_GlobalInvocationID.x;
  if (k >= pc.counts.x) return;
  vec3 p = Point(k);
  uvec4 link = along[k];
  vec3 t = Point(link.y) - Point(link.x);
  t = length(t) < 1e-9 ? vec3(0.0, -1.0, 0.0) : normalize(t);
  vec3 eye = pc.eye.xyz;
  vec3 side = cross(t, eye - p);
  // the eye on the strand's own line: any side across the strand will do
  if (length(side) < 1e-6) side = abs(t.y) >= 0.9 ? cross(t, vec3(1.0, 0.0, 0.0)) : cross(t, vec3(0.0, 1.0, 0.0));
  side = normalize(side);
  vec3 normal = cross(side, t);
  if (dot(normal, eye - p) < 0.0) normal = -normal;
  vec3 fromMiddle = p - pc.middle.xyz;
  if (length(fromMiddle) > 1e-6) normal = normalize(mix(normal, normalize(fromMiddle), 0.6));  // rounded strands
  float fraction = uintBitsToFloat(link.z);
  float halfWidth = 0.5 * pc.eye.w * mix(1.0, pc.middle.w, fraction);
  WriteVertex(2u * k, p - side * halfWidth, normal, vec2(0.0, fraction), t);
  WriteVertex(2u * k + 1u, p + side * halfWidth, normal, vec2(1.0, fraction), t);
}
