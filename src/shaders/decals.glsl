// Clustered decals for the lit shaders of both renderers: the decals listed in a pixel's view
// cluster blend their pictures into its base colour, normal, roughness and metallic before
// lighting. The records and lists match src/render/DecalGrid.h (9 vec4s a record).
// An includer other than the OpenGL lit shader defines QS_DECAL_OWN_INPUTS and supplies the
// buffers decals[] and decalLists[], QS_DECAL_GRID (near, slice scale, decals in view, normal
// maps), QS_DECAL_VIEWPROJ, QS_DECAL_EYE, QS_DECAL_FORWARD and QS_DECAL_SAMPLE(slot, uv, dx, dy).

#ifndef QS_DECAL_OWN_INPUTS
layout(std430, binding = 6) readonly buffer Decals { vec4 decals[]; };
layout(std430, binding = 7) readonly buffer DecalLists { uint decalLists[]; };
layout(binding = 20) uniform sampler2DArray uDecalAtlas;
uniform vec4 uDecalGrid;
uniform mat4 uDecalViewProj;
#define QS_DECAL_GRID uDecalGrid
#define QS_DECAL_VIEWPROJ uDecalViewProj
#define QS_DECAL_EYE uCameraPos
#define QS_DECAL_FORWARD uCameraForward
#define QS_DECAL_SAMPLE(slot, uv, dx, dy) textureGrad(uDecalAtlas, vec3(uv, float(slot)), dx, dy)
#endif

void ApplyDecals(vec3 p, vec3 Ng, vec3 dpdx, vec3 dpdy, inout vec3 base, inout vec3 N, inout float roughness,
                 inout float metallic) {
  vec4 grid = QS_DECAL_GRID;
  if (grid.z < 0.5) return;
  mat4 viewProj = QS_DECAL_VIEWPROJ;
  vec4 clip = viewProj * vec4(p, 1.0);
  if (clip.w <= 0.0 && viewProj[3][3] < 0.5) return;
  vec2 ndc = clamp(clip.xy / clip.w * 0.5 + 0.5, 0.0, 0.9999);
  float depth = dot(p - QS_DECAL_EYE, QS_DECAL_FORWARD);
  float nearZ = max(grid.x, 1e-4);
  int slice = int(clamp(log(max(depth, nearZ) / nearZ) * grid.y, 0.0, 23.0));
  uint cluster = uint((slice * 9 + int(ndc.y * 9.0)) * 16 + int(ndc.x * 16.0));
  uint first = decalLists[2u * cluster];
  uint count = min(decalLists[2u * cluster + 1u], 32u);
  for (uint n = 0u; n < count; ++n) {
    uint at = decalLists[first + n] * 9u;
    mat4 toLocal = mat4(decals[at], decals[at + 1u], decals[at + 2u], decals[at + 3u]);
    vec3 q = (toLocal * vec4(p, 1.0)).xyz;
    if (any(greaterThan(abs(q), vec3(1.0)))) continue;
    vec4 color = decals[at + 4u];
    vec4 tangent = decals[at + 5u];
    vec4 bitangent = decals[at + 6u];
    ivec4 tex = floatBitsToInt(decals[at + 7u]);
    vec4 params = decals[at + 8u];
    vec3 axis = normalize(cross(tangent.xyz, bitangent.xyz));
    float fade = smoothstep(params.x, min(params.x + 0.25, 1.0), dot(Ng, axis)) * (1.0 - smoothstep(0.8, 1.0, abs(q.y)));
    if (fade <= 0.0) continue;
    mat3 box = mat3(toLocal);
    vec2 uv = q.xz * 0.5 + 0.5;
    vec2 dx = (box * dpdx).xz * 0.5;
    vec2 dy = (box * dpdy).xz * 0.5;
    vec4 col = color;
    if (tex.x >= 0) col *= QS_DECAL_SAMPLE(tex.x, uv, dx, dy);
    float a = clamp(col.a * fade, 0.0, 1.0);
    if (a <= 0.0) continue;
    base = mix(base, col.rgb, a);
    if (tex.y >= 0 && grid.w > 0.5) {
      vec3 tn = QS_DECAL_SAMPLE(tex.y, uv, dx, dy).xyz * 2.0 - 1.0;
      tn.xy *= tangent.w;
      vec3 T = tangent.xyz - N * dot(N, tangent.xyz);
      if (dot(T, T) > 1e-8) {
        T = normalize(T);
        vec3 B = cross(N, T);
        if (dot(B, bitangent.xyz) < 0.0) B = -B;
        N = normalize(mix(N, normalize(T * tn.x + B * tn.y + N * tn.z), a));
      }
    }
    if (bitangent.w >= 0.0) {
      vec4 mr = tex.z >= 0 ? QS_DECAL_SAMPLE(tex.z, uv, dx, dy) : vec4(1.0);
      roughness = mix(roughness, clamp(bitangent.w * mr.g, 0.045, 1.0), a);
      if (params.y >= 0.0) metallic = mix(metallic, clamp(params.y * mr.b, 0.0, 1.0), a);
    }
  }
}
