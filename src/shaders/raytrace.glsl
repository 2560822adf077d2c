// The ray scene as every tracer of both renderers reads it: the records (declared as the C++ ones in
// render/RayScene.h), the walk of the two-level tree with two stacks of 32, the triangle test, the
// opacity rules (cut-outs, the camera cut-out near the eye, glass that casts no shadow) and the
// surface at a hit. The Vulkan build (VULKAN) takes its bindings from set 0 and its values from
// the RtParams block; the OpenGL build from storage bindings 1 to 7, unit 10 and loose uniforms.

struct BvhNode {
  vec3 bmin;
  uint leftFirst;
  vec3 bmax;
  uint count;
};

struct RtTri {
  vec4 v0;
  vec4 e1;
  vec4 e2;
};

struct RtTriAttr {
  vec4 n0;  // w: u of the first corner
  vec4 n1;  // w: v of the first corner
  vec4 n2;  // w: u of the second corner
  vec4 uv;  // v of the second corner, u and v of the third
};

struct RtInstance {
  mat4 worldToObject;
  mat4 objectToWorld;
  uint blasRoot;
  uint material;
  uint firstTri;
  uint triCount;
};

struct RtMaterial {
  vec4 baseColor;
  vec4 emissive;  // w: alpha cutoff
  vec4 params;    // metallic, roughness, colour layer, alpha mode
  vec4 flags;     // double-sided, metallic-roughness layer, camera cutout, transmission
};

#ifdef VULKAN
#include "vk_rt_params.glsl"
layout(std430, set = 0, binding = 1) readonly buffer RtTlasNodes { BvhNode rtTlasNodes[]; };
layout(std430, set = 0, binding = 2) readonly buffer RtTlasIndex { uint rtTlasIndex[]; };
layout(std430, set = 0, binding = 3) readonly buffer RtInstances { RtInstance rtInstances[]; };
layout(std430, set = 0, binding = 4) readonly buffer RtBlasNodes { BvhNode rtBlasNodes[]; };
layout(std430, set = 0, binding = 5) readonly buffer RtTris { RtTri rtTris[]; };
layout(std430, set = 0, binding = 6) readonly buffer RtTriAttrs { RtTriAttr rtTriAttrs[]; };
layout(std430, set = 0, binding = 7) readonly buffer RtMaterials { RtMaterial rtMaterials[]; };
layout(set = 0, binding = 10) uniform sampler2DArray uRtTextures;
#else
layout(std430, binding = 1) readonly buffer RtTlasNodes { BvhNode rtTlasNodes[]; };
layout(std430, binding = 2) readonly buffer RtTlasIndex { uint rtTlasIndex[]; };
layout(std430, binding = 3) readonly buffer RtInstances { RtInstance rtInstances[]; };
layout(std430, binding = 4) readonly buffer RtBlasNodes { BvhNode rtBlasNodes[]; };
layout(std430, binding = 5) readonly buffer RtTris { RtTri rtTris[]; };
layout(std430, binding = 6) readonly buffer RtTriAttrs { RtTriAttr rtTriAttrs[]; };
layout(std430, binding = 7) readonly buffer RtMaterials { RtMaterial rtMaterials[]; };
layout(binding = 10) uniform sampler2DArray uRtTextures;
uniform int uRtInstanceCount;
#endif

#define RT_STACK 32
// Trace flags: shadow rays end at the first opaque hit and see through glass; eye rays see through
// camera cut-outs near their origin.
#define RT_ANY_HIT 1u
#define RT_EYE 2u

struct RtHit {
  float t;
  uint instance;
  uint triangle;  // index into the triangle arrays
  vec2 bary;      // (b1, b2): weights of the second and third corner
};

// What the shading reads of a hit.
struct RtSurface {
  vec3 position;
  vec3 normal;     // shading normal, on the geometric normal's side
  vec3 geoNormal;  // facing the ray
  vec3 albedo;
  vec3 emissive;
  float metallic;
  float roughness;
  bool backFace;   // the ray met the back of a one-sided surface
};

vec2 RtTexCoord(uint tri, vec2 b) {
  RtTriAttr a = rtTriAttrs[tri];
  float b0 = 1.0 - b.x - b.y;
  return vec2(a.n0.w * b0 + a.n2.w * b.x + a.uv.y * b.y, a.n1.w * b0 + a.uv.x * b.x + a.uv.z * b.y);
}

vec4 RtTexture(float layer, vec2 uv) { return textureLod(uRtTextures, vec3(uv, layer), 0.0); }

// Whether the candidate hit at world point p stops the ray (origin o).
bool RtOpaqueAt(uint instance, uint tri, vec2 b, vec3 p, vec3 o, uint flags) {
  RtMaterial m = rtMaterials[rtInstances[instance].material];
  if ((flags & RT_EYE) != 0u && m.flags.z > 0.0 && distance(p, o) < m.flags.z) return false;
  if ((flags & RT_ANY_HIT) != 0u && m.flags.w > 0.0) return false;
  if (m.params.w < 0.5) return true;
  float a = m.baseColor.a;
  if (m.params.z >= 0.0) a *= RtTexture(m.params.z, RtTexCoord(tri, b)).a;
  return m.params.w < 1.5 ? a >= m.emissive.w : a >= 0.5;
}

// Entry distance of the ray into the box up to best, or 1e30 for a miss (NaN misses too).
float RtBoxDistance(BvhNode node, vec3 o, vec3 inv, float best) {
  vec3 t0 = (node.bmin - o) * inv, t1 = (node.bmax - o) * inv;
  vec3 lo = min(t0, t1), hi = max(t0, t1);
  float tn = max(max(lo.x, lo.y), max(lo.z, 0.0));
  float tf = min(min(hi.x, hi.y), min(hi.z, best));
  return tn <= tf ? tn : 1e30;
}

// The compute walk: true with the nearest opaque hit before tMax (with RT_ANY_HIT, the first found).
bool RtTraceCompute(vec3 o, vec3 d, float tMax, uint flags, out RtHit hit) {
  hit.t = tMax;
  hit.instance = 0u;
  hit.triangle = 0u;
  hit.bary = vec2(0.0);
  if (uRtInstanceCount <= 0) return false;
  bool found = false;
  bool done = false;
  vec3 worldInv = 1.0 / d;
  uint top[RT_STACK];
  int topSize = 0;
  top[topSize++] = 0u;
  while (topSize > 0 && !done) {
    BvhNode node = rtTlasNodes[top[--topSize]];
    if (RtBoxDistance(node, o, worldInv, hit.t) >= 1e29) continue;
    if (node.count == 0u) {
      if (topSize + 2 > RT_STACK) continue;
      top[topSize++] = node.leftFirst;
      top[topSize++] = node.leftFirst + 1u;
      continue;
    }
    for (uint k = node.leftFirst; k < node.leftFirst + node.count && !done; ++k) {
      uint instanceIndex = rtTlasIndex[k];
      RtInstance inst = rtInstances[instanceIndex];
      // An empty tree's root is a leaf of no triangles that reads as an inner node.
      if (inst.triCount == 0u) continue;
      vec3 lo = (inst.worldToObject * vec4(o, 1.0)).xyz;
      vec3 ld = (inst.worldToObject * vec4(d, 0.0)).xyz;
      vec3 inv = 1.0 / ld;
      uint stack[RT_STACK];
      int size = 0;
      stack[size++] = inst.blasRoot;
      while (size > 0 && !done) {
        BvhNode n = rtBlasNodes[stack[--size]];
        if (n.count == 0u) {
          float dl = RtBoxDistance(rtBlasNodes[n.leftFirst], lo, inv, hit.t);
          float dr = RtBoxDistance(rtBlasNodes[n.leftFirst + 1u], lo, inv, hit.t);
          bool leftNearer = dl <= dr;
          float nearT = leftNearer ? dl : dr, farT = leftNearer ? dr : dl;
          if (farT < 1e29 && size < RT_STACK) stack[size++] = leftNearer ? n.leftFirst + 1u : n.leftFirst;
          if (nearT < 1e29 && size < RT_STACK) stack[size++] = leftNearer ? n.leftFirst : n.leftFirst + 1u;
          continue;
        }
        for (uint t = n.leftFirst; t < n.leftFirst + n.count; ++t) {
          RtTri tri = rtTris[t];
          vec3 e1 = tri.e1.xyz, e2 = tri.e2.xyz;
          vec3 p = cross(ld, e2);
          float det = dot(e1, p);
          if (!(abs(det) >= 1e-12)) continue;
          vec3 s = lo - tri.v0.xyz;
          float u = dot(s, p) / det;
          if (!(u >= 0.0 && u <= 1.0)) continue;
          vec3 q = cross(s, e1);
          float v = dot(ld, q) / det;
          if (!(v >= 0.0 && u + v <= 1.0)) continue;
          float dist = dot(e2, q) / det;
          if (!(dist > 1e-4 && dist < hit.t)) continue;
          if (!RtOpaqueAt(instanceIndex, t, vec2(u, v), o + d * dist, o, flags)) continue;
          hit.t = dist;
          hit.instance = instanceIndex;
          hit.triangle = t;
          hit.bary = vec2(u, v);
          found = true;
          if ((flags & RT_ANY_HIT) != 0u) {
            done = true;
            break;
          }
        }
      }
    }
  }
  return found;
}

#ifdef RT_HARDWARE
// The same hit through a ray query on the frame's top level: custom index = instance, primitive
// index counted from the instance's first triangle, candidates confirmed by RtOpaqueAt.
layout(set = 0, binding = 18) uniform accelerationStructureEXT uRtTlas;

bool RtTraceHardware(vec3 o, vec3 d, float tMax, uint flags, out RtHit hit) {
  hit.t = tMax;
  hit.instance = 0u;
  hit.triangle = 0u;
  hit.bary = vec2(0.0);
  if (uRtInstanceCount == 0) return false;
  rayQueryEXT q;
  uint rayFlags = (flags & RT_ANY_HIT) != 0u ? gl_RayFlagsTerminateOnFirstHitEXT : gl_RayFlagsNoneEXT;
  rayQueryInitializeEXT(q, uRtTlas, rayFlags, 0xFFu, o, 1e-4, d, tMax);
  while (rayQueryProceedEXT(q)) {
    if (rayQueryGetIntersectionTypeEXT(q, false) != gl_RayQueryCandidateIntersectionTriangleEXT) continue;
    uint instance = uint(rayQueryGetIntersectionInstanceCustomIndexEXT(q, false));
    uint tri = rtInstances[instance].firstTri + uint(rayQueryGetIntersectionPrimitiveIndexEXT(q, false));
    float t = rayQueryGetIntersectionTEXT(q, false);
    if (RtOpaqueAt(instance, tri, rayQueryGetIntersectionBarycentricsEXT(q, false), o + d * t, o, flags))
      rayQueryConfirmIntersectionEXT(q);
  }
  if (rayQueryGetIntersectionTypeEXT(q, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return false;
  hit.instance = uint(rayQueryGetIntersectionInstanceCustomIndexEXT(q, true));
  hit.triangle = rtInstances[hit.instance].firstTri + uint(rayQueryGetIntersectionPrimitiveIndexEXT(q, true));
  hit.bary = rayQueryGetIntersectionBarycentricsEXT(q, true);
  hit.t = rayQueryGetIntersectionTEXT(q, true);
  return true;
}

bool RtTrace(vec3 o, vec3 d, float tMax, uint flags, out RtHit hit) { return RtTraceHardware(o, d, tMax, flags, hit); }
#else
bool RtTrace(vec3 o, vec3 d, float tMax, uint flags, out RtHit hit) { return RtTraceCompute(o, d, tMax, flags, hit); }
#endif

// True when something opaque to shadow rays lies along d before tMax.
bool RtOccluded(vec3 o, vec3 d, float tMax) {
  RtHit hit;
  return RtTrace(o, d, tMax, RT_ANY_HIT, hit);
}

// The surface at a hit of the ray (o, d).
RtSurface RtSurfaceAt(RtHit hit, vec3 o, vec3 d) {
  RtInstance inst = rtInstances[hit.instance];
  RtMaterial m = rtMaterials[inst.material];
  RtTri tri = rtTris[hit.triangle];
  RtTriAttr a = rtTriAttrs[hit.triangle];
  mat3 normalMatrix = transpose(mat3(inst.worldToObject));
  RtSurface s;
  s.position = o + d * hit.t;
  vec3 g = normalize(normalMatrix * cross(tri.e1.xyz, tri.e2.xyz));
  bool reversed = dot(g, d) > 0.0;
  s.backFace = reversed && m.flags.x < 0.5;
  float b0 = 1.0 - hit.bary.x - hit.bary.y;
  vec3 blend = a.n0.xyz * b0 + a.n1.xyz * hit.bary.x + a.n2.xyz * hit.bary.y;
  vec3 n = dot(blend, blend) > 1e-8 ? normalize(normalMatrix * blend) : g;
  if (reversed) g = -g;
  if (dot(n, g) < 0.0) n = -n;
  s.geoNormal = g;
  s.normal = n;
  vec2 uv = RtTexCoord(hit.triangle, hit.bary);
  s.albedo = m.baseColor.rgb;
  if (m.params.z >= 0.0) s.albedo *= RtTexture(m.params.z, uv).rgb;
  s.metallic = m.params.x;
  s.roughness = m.params.y;
  if (m.flags.y >= 0.0) {
    vec4 mr = RtTexture(m.flags.y, uv);
    s.metallic *= mr.b;
    s.roughness *= mr.g;
  }
  s.roughness = clamp(s.roughness, 0.03, 1.0);
  s.emissive = m.emissive.rgb;
  return s;
}
