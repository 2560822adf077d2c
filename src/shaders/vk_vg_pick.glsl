// Virtual geometry's choice of clusters: the cut where a cluster's error looks within the
// threshold and its parent's does not, frustum and back-face cone culling, and the occlusion test
// of a cluster's box against a depth pyramid. Shared by the culling program's two phases.

struct Cluster {
  vec4 bounds;    // culling sphere, object space
  vec4 coneApex;  // w 1: the cluster has a back-face cone
  vec4 coneAxis;  // w the cutoff
  vec4 self;      // the group the cluster came from
  vec4 parent;    // the group it went into
  uvec4 info;     // first index, index count, own error, parent's error (float bits)
};

struct Params {
  vec4 planes[30];  // sets 0-4, six each, world space, inward
  vec4 camera;      // position, near plane
  vec4 viewDir;     // forward; w pixels per metre of error at distance 1
  vec4 misc;        // orthographic, threshold in pixels, mesh shaders, where the indexed draws begin (words)
  mat4 lastViewProj;
  mat4 viewProj;
  vec4 pyramid;     // width, height, levels, 1 when last frame's exists
};

const float kVgNoParent = 1e29;

float VgScale(mat4 m) {
  return max(length(m[0].xyz), max(length(m[1].xyz), length(m[2].xyz)));
}

// How many pixels an error of a group sphere looks from the camera.
float VgLooks(Params p, float error, vec4 sphere, mat4 m, float scale) {
  if (error >= kVgNoParent) return 3.4e38;
  if (p.misc.x > 0.5) return error * scale * p.viewDir.w;
  vec3 centre = (m * vec4(sphere.xyz, 1.0)).xyz;
  float d = max(length(centre - p.camera.xyz) - sphere.w * scale, p.camera.w);
  return error * scale / d * p.viewDir.w;
}

bool VgInCut(Params p, Cluster c, mat4 m, float scale) {
  float own = uintBitsToFloat(c.info.z), parent = uintBitsToFloat(c.info.w);
  float threshold = p.misc.y;
  return VgLooks(p, parent, c.parent, m, scale) > threshold && !(VgLooks(p, own, c.self, m, scale) > threshold);
}

bool VgInPlanes(Params p, uint set, vec3 centre, float radius) {
  if (set > 4u) return true;
  uint count = set == 0u ? 6u : 4u;
  for (uint i = 0u; i < count; ++i) {
    vec4 plane = p.planes[set * 6u + i];
    if (dot(plane.xyz, centre) + plane.w < -radius) return false;
  }
  return true;
}

bool VgFacesAway(Params p, Cluster c, mat4 m) {
  if (c.coneApex.w < 0.5) return false;
  vec3 apex = (m * vec4(c.coneApex.xyz, 1.0)).xyz;
  vec3 axis = mat3(m) * c.coneAxis.xyz;
  if (dot(axis, axis) < 1e-20) return false;
  axis = normalize(axis);
  vec3 toApex = p.misc.x > 0.5 ? p.viewDir.xyz : apex - p.camera.xyz;
  if (dot(toApex, toApex) < 1e-20) return false;
  return dot(normalize(toApex), axis) >= c.coneAxis.w;
}

// False when the box round the sphere lies behind the pyramid's depth; anything the test cannot
// judge counts as visible.
bool VgUnoccluded(Params p, vec3 centre, float radius, mat4 viewProj, sampler2D pyramid) {
  vec2 lo = vec2(1e30), hi = vec2(-1e30);
  float nearest = 1e30;
  for (int i = 0; i < 8; ++i) {
    vec3 corner = centre + radius * vec3((i & 1) != 0 ? 1.0 : -1.0, (i & 2) != 0 ? 1.0 : -1.0, (i & 4) != 0 ? 1.0 : -1.0);
    vec4 clip = viewProj * vec4(corner, 1.0);
    if (clip.w <= 1e-4) return true;
    vec3 ndc = clip.xyz / clip.w;
    vec2 uv = vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);  // row 0 is the top of the picture
    lo = min(lo, uv);
    hi = max(hi, uv);
    nearest = min(nearest, ndc.z * 0.5 + 0.5);
  }
  if (hi.x < 0.0 || hi.y < 0.0 || lo.x > 1.0 || lo.y > 1.0 || nearest <= 0.0) return true;
  lo = clamp(lo, 0.0, 1.0);
  hi = clamp(hi, 0.0, 1.0);
  vec2 size0 = p.pyramid.xy;
  vec2 extent = (hi - lo) * size0;
  float level = ceil(log2(max(max(extent.x, extent.y), 1.0)));
  if (level > p.pyramid.z - 1.0) return true;
  int l = int(level);
  ivec2 size = max(ivec2(size0) >> l, ivec2(1));
  ivec2 a = clamp(ivec2(lo * vec2(size)), ivec2(0), size - 1);
  ivec2 b = clamp(ivec2(hi * vec2(size)), ivec2(0), size - 1);
  float farthest = max(max(texelFetch(pyramid, a, l).r, texelFetch(pyramid, ivec2(b.x, a.y), l).r),
                       max(texelFetch(pyramid, ivec2(a.x, b.y), l).r, texelFetch(pyramid, b, l).r));
  return nearest <= farthest;
}
