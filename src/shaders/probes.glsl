// Baked sky and probe lighting for the lit shaders: SHIrradiance (the sky's SH9 in a direction),
// GridIrradiance (a probe grid at a point, towards a normal), ProbeIrradiance (the streamed cell's
// grid, else the level's, else the sky) and CellSlots (a streamed cell's layers, -1 when none).
// Must match LightProbeGrid::Sample followed by EvalSh9. QS_LEAN samples in one pass and reads
// first-order light only.

layout(binding = 11) uniform sampler3D uProbes;             // the level's grid, 9 nx by ny by nz
layout(binding = 18) uniform sampler2DArray uCellProbes;    // a streamed cell's grid a layer
layout(binding = 19) uniform sampler2D uCellSlots;          // per grid cell: (lightmap layer, probe layer)

uniform float uIBL;  // the ambient strength
uniform vec3 uSH[9];
uniform int uHasProbes;
uniform vec3 uProbeOrigin;
uniform vec3 uProbeSpacing;  // x used
uniform ivec3 uProbeDims;
uniform vec4 uCellGrid;       // lowest cell x, y, cells across, down; across 0: no cell lighting
uniform vec4 uCellProbe;      // cell size, probe spacing, bottom y, 1 when cell grids are in use
uniform vec3 uCellProbeDims;  // probes along x, y, z of every cell grid

float ProbeSh(float c[28], int k, int ch) { return c[k * 3 + ch]; }

vec3 EvalProbeSh(float c[28], vec3 d) {
  vec3 result;
  for (int ch = 0; ch < 3; ++ch) {
    float v = 0.282095 * ProbeSh(c, 0, ch) +
              0.488603 * (ProbeSh(c, 1, ch) * d.y + ProbeSh(c, 2, ch) * d.z + ProbeSh(c, 3, ch) * d.x) +
              1.092548 * (ProbeSh(c, 4, ch) * d.x * d.y + ProbeSh(c, 5, ch) * d.y * d.z + ProbeSh(c, 7, ch) * d.x * d.z) +
              0.315392 * ProbeSh(c, 6, ch) * (3.0 * d.z * d.z - 1.0) +
              0.546274 * ProbeSh(c, 8, ch) * (d.x * d.x - d.y * d.y);
    result[ch] = max(0.0, v);
  }
  return result;
}

vec3 SHIrradiance(vec3 n) {
  float c[28];
  for (int k = 0; k < 9; ++k) {
    c[k * 3] = uSH[k].r;
    c[k * 3 + 1] = uSH[k].g;
    c[k * 3 + 2] = uSH[k].b;
  }
  c[27] = 0.0;
  return EvalProbeSh(c, n);
}

// Tile t of probe p: the level's 3-D image (layer < 0) or a layer of the cells' array.
vec4 ProbeTile(ivec3 p, int t, ivec3 dims, int layer) {
  if (layer < 0) return texelFetch(uProbes, ivec3(p.x + t * dims.x, p.y, p.z), 0);
  return texelFetch(uCellProbes, ivec3(p.x + t * dims.x, p.y + p.z * dims.y, layer), 0);
}

vec3 GridIrradiance(vec3 p, vec3 n, vec3 origin, float spacing, ivec3 dims, int layer) {
  vec3 g = clamp((p - origin) / spacing, vec3(0.0), vec3(dims - 1));
  ivec3 i0 = min(ivec3(floor(g)), dims - 1);
  ivec3 i1 = min(i0 + 1, dims - 1);
  vec3 t = g - vec3(i0);
#ifdef QS_LEAN
  const int kTiles = 3;
  const int kPasses = 1;
#else
  const int kTiles = 7;
  const int kPasses = 2;
#endif
  float c[28];
  for (int pass = 0; pass < kPasses; ++pass) {
    vec4 sum[7];
    for (int k = 0; k < 7; ++k) sum[k] = vec4(0.0);
    float weightSum = 0.0;
    for (int corner = 0; corner < 8; ++corner) {
      bvec3 upper = bvec3((corner & 1) != 0, (corner & 2) != 0, (corner & 4) != 0);
      ivec3 at = ivec3(upper.x ? i1.x : i0.x, upper.y ? i1.y : i0.y, upper.z ? i1.z : i0.z);
      vec3 axis = mix(vec3(1.0) - t, t, vec3(upper));
      float w = axis.x * axis.y * axis.z;
      if (pass == 0) {
        vec4 d0 = ProbeTile(at, 7, dims, layer), d1 = ProbeTile(at, 8, dims, layer);
        vec3 d = g - vec3(at);
        vec3 open = vec3(d.x > 0.0 ? d0.y : d0.x, d.y > 0.0 ? d0.w : d0.z, d.z > 0.0 ? d1.y : d1.x);
        vec3 v = clamp((open - abs(d) * spacing) / 0.2 + 1.0, 0.0, 1.0);
#ifdef QS_LEAN
        w *= max(v.x * v.y * v.z, 1e-4);
#else
        w *= v.x * v.y * v.z;
#endif
      }
      if (!(w > 0.0)) continue;
      for (int k = 0; k < kTiles; ++k) sum[k] += w * ProbeTile(at, k, dims, layer);
      weightSum += w;
    }
    if (weightSum > 1e-6 || pass == kPasses - 1) {
      for (int k = 0; k < 7; ++k) {
        vec4 s = k < kTiles ? sum[k] / max(weightSum, 1e-30) : vec4(0.0);
        c[k * 4] = s.x;
        c[k * 4 + 1] = s.y;
        c[k * 4 + 2] = s.z;
        c[k * 4 + 3] = s.w;
      }
      if (weightSum > 1e-6) break;
    }
  }
  return EvalProbeSh(c, n);
}

vec2 CellSlots(ivec2 cell) {
  if (uCellGrid.z < 0.5) return vec2(-1.0);
  ivec2 local = cell - ivec2(uCellGrid.xy);
  if (any(lessThan(local, ivec2(0))) || any(greaterThanEqual(local, ivec2(uCellGrid.zw)))) return vec2(-1.0);
  return texelFetch(uCellSlots, local, 0).xy;
}

vec2 CellSlots(vec3 p) {
  float s = uCellProbe.x > 0.0 ? uCellProbe.x : 1.0;
  return CellSlots(ivec2(floor(p.x / s), floor(-p.z / s)));
}

vec3 ProbeIrradiance(vec3 p, vec3 n) {
  if (uCellProbe.w > 0.5) {
    float s = uCellProbe.x;
    ivec2 cell = ivec2(floor(p.x / s), floor(-p.z / s));
    int layer = int(CellSlots(cell).y);
    if (layer >= 0) {
      vec3 origin = vec3(float(cell.x) * s, uCellProbe.z, -float(cell.y + 1) * s);
      return GridIrradiance(p, n, origin, uCellProbe.y, ivec3(uCellProbeDims), layer);
    }
  }
  if (uHasProbes == 1) return GridIrradiance(p, n, uProbeOrigin, uProbeSpacing.x, uProbeDims, -1);
  return SHIrradiance(n);
}
