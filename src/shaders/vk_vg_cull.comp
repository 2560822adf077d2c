#version 450
// Virtual-geometry culling: one thread a cluster, one job (an instance in one set) a row of groups.
// A cluster in the cut, in the set's view, not facing away and (for the camera) not hidden appends
// its draw to its job's run. Phase 0 runs without occlusion; phase 1 draws what last frame's
// pyramid shows, phase 2 what it hid but this frame's shows.
layout(local_size_x = 64) in;

#include "vk_vg_pick.glsl"

layout(std430, binding = 0) readonly buffer Clusters { Cluster clusters[]; };
layout(std430, binding = 1) readonly buffer Jobs { uvec4 jobs[]; };
layout(std430, binding = 2) readonly buffer Objects { mat4 objects[]; };
layout(std430, binding = 3) writeonly buffer Commands { uint commands[]; };
layout(std430, binding = 4) buffer Counts { uint counts[]; };
layout(std430, binding = 5) readonly buffer ParamsBlock { Params params; };
layout(std430, binding = 6) buffer Stats { uint stats[]; };
layout(binding = 7) uniform sampler2D uLastPyramid;
layout(binding = 8) uniform sampler2D uPyramid;

layout(push_constant) uniform Cull {
  uint jobOffset;
  uint phase;
  uint firstRunCommands;
  uint jobCount;
} pc;

void main() {
  uint job = pc.jobOffset + gl_WorkGroupID.y;
  if (job >= pc.jobCount) return;
  uvec4 a = jobs[job * 2u], b = jobs[job * 2u + 1u];
  uint set = b.w;
  if (pc.phase == 2u && set != 0u) return;
  uint firstCommand = b.x, slot = b.y;
  if (pc.phase == 2u) {
    firstCommand += pc.firstRunCommands;
    slot += pc.jobCount;
  }
  bool mesh = params.misc.z > 0.5;
  if (mesh && gl_GlobalInvocationID.x == 0u) {
    counts[slot * 3u + 1u] = 1u;
    counts[slot * 3u + 2u] = 1u;
  }
  uint local = gl_GlobalInvocationID.x;
  if (local >= a.y) return;
  uint index = a.x + local;
  Cluster c = clusters[index];
  mat4 m = objects[a.z];
  float scale = VgScale(m);
  if (!VgInCut(params, c, m, scale)) return;
  vec3 centre = (m * vec4(c.bounds.xyz, 1.0)).xyz;
  float radius = c.bounds.w * scale;
  if (!VgInPlanes(params, set, centre, radius)) return;
  if (set == 0u && (b.z & 1u) != 0u && VgFacesAway(params, c, m)) return;
  if (set == 0u && pc.phase != 0u) {
    bool lastShows = params.pyramid.w < 0.5 || VgUnoccluded(params, centre, radius, params.lastViewProj, uLastPyramid);
    if (pc.phase == 1u && !lastShows) return;
    if (pc.phase == 2u) {
      if (lastShows) return;  // phase 1 drew it
      if (!VgUnoccluded(params, centre, radius, params.viewProj, uPyramid)) {
        atomicAdd(stats[2], 1u);
        return;
      }
    }
  }
  if (set == 0u) {
    atomicAdd(stats[0], 1u);
    atomicAdd(stats[1], c.info.y / 3u);
  }
  // with mesh shaders the cluster's number, and after every number its indexed draw for what goes
  // indirect (a pipeline without a mesh twin, a cluster past the mesh outputs)
  uint w;
  if (mesh) {
    uint n = atomicAdd(counts[slot * 3u], 1u);
    commands[firstCommand + n] = index;
    w = uint(params.misc.w) + (firstCommand + n) * 5u;
  } else {
    w = (firstCommand + atomicAdd(counts[slot], 1u)) * 5u;
  }
  commands[w] = c.info.y;
  commands[w + 1u] = 1u;
  commands[w + 2u] = c.info.x;
  commands[w + 3u] = a.w;
  commands[w + 4u] = 0u;
}
