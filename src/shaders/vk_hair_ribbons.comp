#version 450
// GPU hair ribbons: each drawn point becomes two ribbon vertices across the strand.
layout(local_size_x = 64) in;

layout(std430, binding = 0) readonly buffer Points { float points[]; };  // three floats a point
layout(std430, binding = 1) readonly buffer Along { uvec4 along[]; };    // before, after, fraction bits, -
layout(std430, binding = 2) writeonly buffer Ribbons { vec4 ribbons[]; };
layout(std430, binding = 3) buffer Counters { uint counters[]; };

layout(push_constant) uniform Hair {
  mat4 toWorld;
  vec4 eye;     // camera position
  vec4 widths;  // root width, tip fraction
  uvec4 counts;  // points, first output vertex
} pc;

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= pc.counts.x) return;
  vec3 p = vec3(points[i * 3u], points[i * 3u + 1u], points[i * 3u + 2u]);
  uvec4 link = along[i];
  vec3 before = vec3(points[link.x * 3u], points[link.x * 3u + 1u], points[link.x * 3u + 2u]);
  vec3 after = vec3(points[link.y * 3u], points[link.y * 3u + 1u], points[link.y * 3u + 2u]);
  vec3 world = (pc.toWorld * vec4(p, 1.0)).xyz;
  vec3 tangent = mat3(pc.toWorld) * (after - before);
  vec3 side = normalize(cross(tangent, world - pc.eye.xyz) + vec3(0.0, 1e-6, 0.0));
  float width = pc.widths.x * mix(1.0, pc.widths.y, uintBitsToFloat(link.z)) * 0.5;
  uint out0 = pc.counts.y + i * 2u;
  ribbons[out0] = vec4(world - side * width, 1.0);
  ribbons[out0 + 1u] = vec4(world + side * width, 1.0);
}
