#version 450
#extension GL_GOOGLE_include_directive : require
// One substep's constraints along a strand: XPBD stretch, then bend (each segment keeps its rest
// turn from the one before, the first from the root's frame), then long-range attachments and the
// collision plane with friction.
#include "HairCommon.glsl"

void main() {
  uint s;
  if (!Thread(s)) return;
  uvec4 range = simStrands[s];
  uint first = range.x, end = range.y;
  Material m = materials[range.z];
  float h2 = c.gravity.w * c.gravity.w, invH2 = 1.0 / h2;
  float stretch = m.compliance.x * invH2, friction = m.compliance.z;

  for (uint i = first + 1u; i < end; ++i) {
    float wa = x[i - 1u].w, wb = x[i].w;
    vec3 d = x[i].xyz - x[i - 1u].xyz;
    float len = sqrt(dot(d, d));
    if (wa + wb <= 0.0 || len < 1e-9) continue;
    float scale = -(len - info[i].x) / ((wa + wb + stretch) * len);
    x[i - 1u].xyz -= d * (scale * wa);
    x[i].xyz += d * (scale * wb);
  }
  for (uint i = first; i + 1u < end; ++i) {
    vec3 direction;
    if (i == first) {
      direction = QRotate(c.rotation, restTurn[i + 1u].xyz);
    } else {
      vec3 before = x[i].xyz - x[i - 1u].xyz;
      float len = sqrt(dot(before, before));
      if (len < 1e-9) continue;
      direction = QRotate(turnWorld[i], before * (1.0 / len));
    }
    float wa = x[i].w, wb = x[i + 1u].w;
    vec3 error = x[i + 1u].xyz - (x[i].xyz + direction * info[i + 1u].x);
    vec3 step = error * (-1.0 / (wa + wb + info[i].w * invH2));
    x[i].xyz -= step * wa;
    x[i + 1u].xyz += step * wb;
  }
  for (uint i = first + 1u; i < end; ++i) {
    if (x[i].w == 0.0) continue;
    vec3 p = x[i].xyz;
    if (m.limits.z > 0.0) {
      vec3 root = x[first].xyz;
      vec3 out_ = p - root;
      float d2 = dot(out_, out_);
      if (d2 > info[i].y * info[i].y) p = root + out_ * (info[i].y / sqrt(d2));
    }
    vec4 plane = planes[i];
    if (Finite(plane.w)) {
      vec3 n = plane.xyz;
      float depth = Gradient(m.radius, rest[i].w) - (dot(n, p) + plane.w);
      if (depth > 0.0) {
        p += n * depth;
        vec3 slide = p - previous[i].xyz;
        slide -= n * dot(slide, n);
        p -= slide * min(1.0, friction * depth / max(length(slide), 1e-9));
      }
    }
    x[i].xyz = p;
  }
}
