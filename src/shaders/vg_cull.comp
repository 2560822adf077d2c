#version 450 core
// Virtual-geometry cluster culling: one thread per cluster of one job (an instance in one view).
// A cluster is drawn when its own error projects to at most the threshold and its parent's above it,
// so each instance draws one cut through its hierarchy; then the view's planes and, for the camera
// and the mirror's reflected view, the back-face cone may cull it. Its draw command goes to a dense
// slot of its run when compacting, else to its own slot with a zero count when not drawn.

layout(local_size_x = 64) in;

struct Cluster {
  vec4 bounds;
  vec4 coneApex;
  vec4 coneAxis;
  vec4 self;
  vec4 parent;
  uvec4 info;  // first index, index count, own error bits, parent error bits
};

layout(std430, binding = 5) readonly buffer ModelBuffer { mat4 uModels[]; };
layout(std430, binding = 6) readonly buffer Clusters { Cluster clusters[]; };
layout(std430, binding = 7) readonly buffer Jobs { uvec4 jobs[]; };
layout(std430, binding = 8) writeonly buffer Commands { uint commands[]; };
layout(std430, binding = 10) buffer Counter { uint drawnClusters; uint drawnTriangles; };
layout(std430, binding = 11) buffer Counts { uint counts[]; };

const uint kSets = 7u;  // a run is group x kSets + set
const uint kMirrorSet = 6u;

uniform vec4 uPlanes[36];  // six per view: the camera, four cascades, the mirror
uniform vec3 uCamera;
uniform vec3 uMirrorCamera;  // the reflected eye, whose view the mirror set is cut and culled for
uniform vec3 uViewDir;
uniform float uProjScale;
uniform int uOrtho;
uniform float uNear;
uniform float uThreshold;
uniform int uCompact;
uniform int uCount;
uniform uint uJobOffset;

float Projected(vec3 eye, vec3 centre, float radius, float error) {
  if (error >= 1e29) return 1e30;
  if (uOrtho == 1) return error * uProjScale;
  return error / max(distance(eye, centre) - radius, uNear) * uProjScale;
}

void main() {
  uint jobIndex = uJobOffset + gl_WorkGroupID.y;
  uvec4 a = jobs[jobIndex * 2u];
  uvec4 b = jobs[jobIndex * 2u + 1u];
  uint number = gl_GlobalInvocationID.x;
  if (number >= a.y) return;
  Cluster c = clusters[a.x + number];
  uint run = b.w;
  uint set = run % kSets;
  vec3 eye = set == kMirrorSet ? uMirrorCamera : uCamera;

  mat4 m = uModels[a.z];
  float scale = sqrt(max(max(dot(m[0].xyz, m[0].xyz), dot(m[1].xyz, m[1].xyz)), dot(m[2].xyz, m[2].xyz)));
  vec3 selfCentre = (m * vec4(c.self.xyz, 1.0)).xyz;
  vec3 parentCentre = (m * vec4(c.parent.xyz, 1.0)).xyz;
  float ownError = uintBitsToFloat(c.info.z);
  float parentError = uintBitsToFloat(c.info.w);
  float parentProjected =
      Projected(eye, parentCentre, c.parent.w * scale, parentError >= 1e29 ? 1e30 : parentError * scale);
  float selfProjected = Projected(eye, selfCentre, c.self.w * scale, ownError * scale);
  bool drawn = parentProjected > uThreshold && selfProjected <= uThreshold;

  if (drawn && set != 5u) {
    vec3 centre = (m * vec4(c.bounds.xyz, 1.0)).xyz;
    float radius = c.bounds.w * scale;
    uint view = set == kMirrorSet ? 5u : set;
    for (uint p = 0u; p < 6u; ++p) {
      vec4 plane = uPlanes[view * 6u + p];
      if (dot(plane.xyz, centre) + plane.w < -radius) drawn = false;
    }
  }
  if (drawn && (set == 0u || set == kMirrorSet) && (b.z & 1u) != 0u && c.coneApex.w > 0.5) {
    vec3 apex = (m * vec4(c.coneApex.xyz, 1.0)).xyz;
    vec3 axis = normalize(mat3(m) * c.coneAxis.xyz);
    vec3 view = uOrtho == 1 ? uViewDir : normalize(apex - eye);
    if (dot(view, axis) >= c.coneAxis.w) drawn = false;
  }
  if (drawn && set == 0u && uCount == 1) {
    atomicAdd(drawnClusters, 1u);
    atomicAdd(drawnTriangles, c.info.y / 3u);
  }

  uint slot;
  if (uCompact == 1) {
    if (!drawn) return;
    slot = b.x + atomicAdd(counts[run], 1u);
  } else {
    slot = b.x + number;
  }
  uint o = slot * 5u;
  commands[o] = drawn ? c.info.y : 0u;
  commands[o + 1u] = 1u;
  commands[o + 2u] = c.info.x;
  commands[o + 3u] = a.w;
  commands[o + 4u] = b.y;
}
