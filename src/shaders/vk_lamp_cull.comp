#version 450
// Lamp culling into the 16 x 9 x 24 clusters of the camera's view: one thread a cluster tests every
// lamp's view-space sphere against the cluster's box, in lamp order, and writes the count and the
// first 63 lamps; a 64th lamp turns the count into 0xFFFFFFFF (the pixels then loop over all).
layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer Spheres { vec4 spheres[]; };
layout(std430, set = 0, binding = 1) writeonly buffer LampLists { uint lampLists[]; };

layout(push_constant) uniform Cull {
  vec2 tanHalf;    // perspective: tan(half the vertical angle) x aspect, tan(half the angle)
  vec2 orthoHalf;  // orthographic: half the view's width and height
  float nearZ;
  float farZ;
  uint count;
  uint pad;
} pc;

const uint kX = 16u, kY = 9u, kZ = 24u, kMax = 63u;

void main() {
  uint c = gl_GlobalInvocationID.x;
  if (c >= kX * kY * kZ) return;
  uint x = c % kX, y = (c / kX) % kY, k = c / (kX * kY);
  float ratio = pc.farZ / pc.nearZ;
  float zn = k == 0u ? 0.0 : pc.nearZ * pow(ratio, float(k) / float(kZ));
  float zf = k == kZ - 1u ? 1e7 : pc.nearZ * pow(ratio, float(k + 1u) / float(kZ));
  vec2 a0 = -1.0 + 2.0 * vec2(x, y) / vec2(kX, kY);
  vec2 a1 = -1.0 + 2.0 * vec2(x + 1u, y + 1u) / vec2(kX, kY);
  vec2 nearScale = zn * pc.tanHalf + pc.orthoHalf, farScale = zf * pc.tanHalf + pc.orthoHalf;
  vec3 lo = vec3(min(a0 * nearScale, a0 * farScale), -zf);
  vec3 hi = vec3(max(a1 * nearScale, a1 * farScale), -zn);
  uint base = c * 64u;
  uint n = 0u;
  for (uint i = 0u; i < pc.count; ++i) {
    vec4 s = spheres[i];
    vec3 d = s.xyz - clamp(s.xyz, lo, hi);
    if (dot(d, d) > s.w * s.w) continue;
    if (n == kMax) {
      n = 0xFFFFFFFFu;
      break;
    }
    n += 1u;
    lampLists[base + n] = i;
  }
  lampLists[base] = n;
}
