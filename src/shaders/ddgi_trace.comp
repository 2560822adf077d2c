#version 450 core
// The probes' rays of this frame's slice: one thread a ray, one row of groups a probe. Each ray
// brings back what it meets lit by the sun, one lamp, its glow and last frame's probes (one more
// bounce a frame), and how far it went; the back of a triangle is marked negative, so a probe
// inside geometry knows it.

layout(local_size_x = 32) in;

#include "raytrace.glsl"
#include "rtshade.glsl"
#include "ddgi.glsl"

#ifdef VULKAN
layout(std430, set = 0, binding = 8) writeonly buffer DdgiRays { vec4 ddgiRays[]; };
#else
layout(std430, binding = 8) writeonly buffer DdgiRays { vec4 ddgiRays[]; };
uniform mat4 uRayRotation;
uniform uint uFrame;
uniform int uRaysPerProbe;
uniform int uFirstProbe;
uniform int uProbeCount;
#endif

void main() {
  int ray = int(gl_GlobalInvocationID.x);
  int slot = int(gl_WorkGroupID.y);
  if (ray >= uRaysPerProbe) return;
  int probe = (uFirstProbe + slot) % uProbeCount;
  rtSeed = Pcg(uint(ray) + uint(probe) * 7919u + uFrame * 104729u);

  vec3 origin = DdgiProbePosition(probe);
  vec3 dir = DdgiRayDirection(uRayRotation, ray, uRaysPerProbe);
  vec4 result;
  RtHit hit;
  if (!RtTrace(origin, dir, 1e30, 0u, hit)) {
    result = vec4(Sky(dir, uIBL), 1.0e4);
  } else {
    // Whichever side the material shows, the back of a triangle means the probe is behind a wall.
    RtInstance inst = rtInstances[hit.instance];
    RtTri tri = rtTris[hit.triangle];
    vec3 g = transpose(mat3(inst.worldToObject)) * cross(tri.e1.xyz, tri.e2.xyz);
    if (dot(g, dir) > 0.0) {
      result = vec4(0.0, 0.0, 0.0, -0.2 * hit.t);
    } else {
      RtSurface s = RtSurfaceAt(hit, origin, dir);
      vec3 bounce = uDdgi == 1 ? s.albedo * (1.0 - s.metallic) * DdgiIrradiance(s.position, s.normal, -dir).rgb : vec3(0.0);
      result = vec4(s.emissive + DirectLight(s, -dir) + bounce, hit.t);
    }
  }
  ddgiRays[slot * uRaysPerProbe + ray] = result;
}
