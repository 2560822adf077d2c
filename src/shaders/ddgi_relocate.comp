#version 450 core
// Moves probes out of geometry, one thread a probe of the whole grid: a probe whose rays mostly
// meet back faces goes out through the nearest wall, one that almost touches a surface moves toward
// open space; never past 0.45 of the spacing, so it can't take a neighbour's place. Counts the probes
// away from their grid points and those switched off.

layout(local_size_x = 64) in;

#ifdef VULKAN
#include "vk_rt_params.glsl"
#endif
#include "ddgi.glsl"

#ifdef VULKAN
layout(set = 0, binding = 16, rgba32f) uniform image2D uProbeData;
layout(std430, set = 0, binding = 8) readonly buffer DdgiRays { vec4 ddgiRays[]; };
layout(std430, set = 0, binding = 14) buffer DdgiCounts { uint moved; uint off; };
#else
layout(binding = 0, rgba32f) uniform image2D uProbeData;
layout(std430, binding = 8) readonly buffer DdgiRays { vec4 ddgiRays[]; };
layout(std430, binding = 1) buffer DdgiCounts { uint moved; uint off; };
uniform mat4 uRayRotation;
uniform int uRaysPerProbe;
uniform int uFirstProbe;
uniform int uProbeCount;
uniform int uProbesPerFrame;
uniform int uRelocate;
#endif

void main() {
  int probe = int(gl_GlobalInvocationID.x);
  if (probe >= uProbeCount) return;
  ivec2 texel = DdgiProbeTexel(probe);
  vec3 offset = imageLoad(uProbeData, texel).xyz;
  int slot = (probe - uFirstProbe + uProbeCount) % uProbeCount;

  if (uRelocate == 0) {
    offset = vec3(0.0);
  } else if (slot < uProbesPerFrame) {
    float smallest = min(uDdgiSpacing.x, min(uDdgiSpacing.y, uDdgiSpacing.z));
    float near = 0.2 * smallest;
    int backFaces = 0;
    float backDistance = 1e30, closest = 1e30, farthest = -1.0;
    vec3 backDir = vec3(0.0), closestDir = vec3(0.0), farthestDir = vec3(0.0);
    for (int ray = 0; ray < uRaysPerProbe; ++ray) {
      float a = ddgiRays[slot * uRaysPerProbe + ray].a;
      vec3 dir = DdgiRayDirection(uRayRotation, ray, uRaysPerProbe);
      if (a < 0.0) {
        ++backFaces;
        if (-5.0 * a < backDistance) {
          backDistance = -5.0 * a;
          backDir = dir;
        }
        continue;
      }
      if (a < closest) {
        closest = a;
        closestDir = dir;
      }
      if (a > farthest) {
        farthest = a;
        farthestDir = dir;
      }
    }
    vec3 candidate = offset;
    bool moves = false;
    if (float(backFaces) > 0.25 * float(uRaysPerProbe)) {
      candidate = offset + backDir * (backDistance + near * 0.5);
      moves = true;
    } else if (closest < near && dot(closestDir, farthestDir) <= 0.5) {
      candidate = offset + farthestDir * min(farthest, 0.5 * smallest);
      moves = true;
    }
    if (moves && all(lessThanEqual(abs(candidate), 0.45 * uDdgiSpacing))) offset = candidate;
  }

  imageStore(uProbeData, texel, vec4(offset, 0.0));
  if (dot(offset, offset) > 1e-8) atomicAdd(moved, 1u);
  if (texelFetch(uDdgiIrradiance, DdgiTileCorner(probe, kDdgiIrrRes) + 1, 0).a < 0.5) atomicAdd(off, 1u);
}
