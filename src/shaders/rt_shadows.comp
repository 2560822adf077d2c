#version 450 core
// Ray-traced sun shadows: one ray a pixel toward a point of the sun's disc that moves each frame
// (temporal anti-aliasing averages the penumbra). 1 lit, 0 in shadow; the sky stays lit.

layout(local_size_x = 8, local_size_y = 8) in;

#include "raytrace.glsl"
#include "rtshade.glsl"
#include "rt_pixel.glsl"

layout(set = 0, binding = 16, r32f) uniform writeonly image2D uSunRays;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= int(uSize.x) || p.y >= int(uSize.y)) return;
  float depth = texelFetch(uDepth, p, 0).r;
  if (depth >= 1.0) {
    imageStore(uSunRays, p, vec4(1.0));
    return;
  }
  vec3 P = RtWorldAt(p);
  vec3 N = RtDepthNormal(p, P);
  // interleaved gradient noise, shifted every frame
  vec2 f = vec2(p) + float(uFrame % 64u) * vec2(5.588238, 3.0);
  const vec2 k = vec2(0.06711056, 0.00583715);
  float r1 = fract(52.9829189 * fract(dot(f, k)));
  float r2 = fract(r1 * 7.0 + fract(52.9829189 * fract(dot(f.yx, k))));
  float cosTheta = mix(1.0, uSunCosAngle, r1);
  float sinTheta = sqrt(max(0.0, 1.0 - cosTheta * cosTheta));
  float phi = 2.0 * PI * r2;
  vec3 L = normalize(Basis(normalize(uToSun)) * vec3(sinTheta * cos(phi), sinTheta * sin(phi), cosTheta));
  float NdotL = dot(N, L);
  float lit = 0.0;
  if (NdotL > 0.0) lit = RtOccluded(RtShadowStart(P, N, NdotL), L, 1e30) ? 0.0 : 1.0;
  imageStore(uSunRays, p, vec4(lit));
}
