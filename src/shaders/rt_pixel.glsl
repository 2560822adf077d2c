// What the screen-space ray-traced passes read of a pixel: its world position from the depth image
// (0..1, the OpenGL convention the renderer's projections use), a normal rebuilt from the nearer
// neighbour on each axis (so no edge crosses a silhouette), and the biased start of a shadow ray.
// Needs binding 19 (uDepth) and the RtParams block.

layout(set = 0, binding = 19) uniform sampler2D uDepth;

vec3 RtWorldFrom(vec2 pixelCentre, float depth) {
  vec2 uv = pixelCentre / uSize;
  vec4 ndc = vec4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, depth * 2.0 - 1.0, 1.0);
  vec4 world = uInvViewProj * ndc;
  return world.xyz / world.w;
}

vec3 RtWorldAt(ivec2 p) {
  ivec2 size = ivec2(uSize);
  p = clamp(p, ivec2(0), size - 1);
  return RtWorldFrom(vec2(p) + 0.5, texelFetch(uDepth, p, 0).r);
}

vec3 RtDepthNormal(ivec2 p, vec3 P) {
  vec3 right = RtWorldAt(p + ivec2(1, 0)) - P, left = P - RtWorldAt(p - ivec2(1, 0));
  vec3 down = RtWorldAt(p + ivec2(0, 1)) - P, up = P - RtWorldAt(p - ivec2(0, 1));
  vec3 dx = dot(right, right) < dot(left, left) ? right : left;
  vec3 dy = dot(down, down) < dot(up, up) ? down : up;
  vec3 n = cross(dy, dx);
  vec3 toCamera = uCamPos - P;
  if (dot(n, n) < 1e-20) return normalize(toCamera);
  n = normalize(n);
  return dot(n, toCamera) < 0.0 ? -n : n;
}

// Off the surface by 4 mm plus 0.15 % of the camera distance, tripled at grazing light.
vec3 RtShadowStart(vec3 P, vec3 N, float NdotL) {
  return P + N * (0.004 + distance(P, uCamPos) * 0.0015) * (1.0 + 2.0 * (1.0 - NdotL));
}
