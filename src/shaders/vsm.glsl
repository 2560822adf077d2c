// The virtual shadow maps' shared definitions: the page table's values, a point's level and page,
// and a depth texel through the table. The includer defines VSM_TABLE(p) as the table's texel at
// ivec2 p and, to read depths, VSM_POOL(p) as the pool's depth texel at ivec2 p.
const int kVsmTexels = 4096;
const int kVsmPage = 128;
const int kVsmPages = 32;

struct Vsm {
  vec3 R, U, D;
  float e0;
  int levels;
  float zMin, invZ, pixel;
  bool ortho;
  int perRow;
  float maxDist, bias;
};

bool VsmOn() { return VSM_TABLE(ivec2(0, 0)) > 1.5; }

Vsm VsmParams() {
  Vsm v;
  v.R = vec3(VSM_TABLE(ivec2(1, 0)), VSM_TABLE(ivec2(2, 0)), VSM_TABLE(ivec2(3, 0)));
  v.U = vec3(VSM_TABLE(ivec2(4, 0)), VSM_TABLE(ivec2(5, 0)), VSM_TABLE(ivec2(6, 0)));
  v.D = vec3(VSM_TABLE(ivec2(7, 0)), VSM_TABLE(ivec2(8, 0)), VSM_TABLE(ivec2(9, 0)));
  v.e0 = VSM_TABLE(ivec2(10, 0));
  v.levels = int(VSM_TABLE(ivec2(11, 0)) + 0.5);
  v.zMin = VSM_TABLE(ivec2(12, 0));
  v.invZ = VSM_TABLE(ivec2(13, 0));
  v.pixel = VSM_TABLE(ivec2(14, 0));
  v.ortho = VSM_TABLE(ivec2(15, 0)) > 0.5;
  v.perRow = int(VSM_TABLE(ivec2(16, 0)) + 0.5);
  v.maxDist = VSM_TABLE(ivec2(17, 0));
  v.bias = VSM_TABLE(ivec2(18, 0));
  return v;
}

// Level l's window lower corner in metres; its width.
vec2 VsmWindow(int l) { return vec2(VSM_TABLE(ivec2(2 * l, 1)), VSM_TABLE(ivec2(2 * l + 1, 1))); }
float VsmSize(Vsm v, int l) { return v.e0 * exp2(float(l)); }

// A point's texel in level l (xy = (R.P, U.P)).
vec2 VsmTexel(Vsm v, int l, vec2 xy) { return (xy - VsmWindow(l)) / VsmSize(v, l) * float(kVsmTexels); }

// The finest level whose texels are no finer than a screen pixel there and whose window holds the
// point `margin` texels inside its edges; -1 when none does.
int VsmLevel(Vsm v, vec2 xy, float distance, float margin) {
  float f = v.ortho ? v.pixel : distance * v.pixel;
  int l = int(clamp(floor(log2(max(f, 1e-7) / (v.e0 / float(kVsmTexels))) + v.bias), 0.0, float(v.levels - 1)));
  for (; l < v.levels; ++l) {
    vec2 t = VsmTexel(v, l, xy);
    if (all(greaterThanEqual(t, vec2(margin))) && all(lessThan(t, vec2(float(kVsmTexels) - margin)))) return l;
  }
  return -1;
}

// The page table slot of a texel of level l: pages keep their slot while the window moves.
ivec2 VsmSlot(Vsm v, int l, ivec2 texel) {
  ivec2 first = ivec2(round(VsmWindow(l) / (VsmSize(v, l) / float(kVsmPages))));
  return (first + texel / kVsmPage) & (kVsmPages - 1);
}

// The pool texel of the page holding a texel's page corner, or -1 when that page isn't drawn yet.
ivec2 VsmPageOrigin(Vsm v, int l, ivec2 texel) {
  ivec2 slot = VsmSlot(v, l, texel);
  float entry = VSM_TABLE(ivec2(slot.x, 2 + l * kVsmPages + slot.y));
  if (entry < 0.5) return ivec2(-1);
  int page = int(entry + 0.5) - 1;
  return ivec2(page % v.perRow, page / v.perRow) * kVsmPage;
}

#ifdef VSM_POOL
// The stored depth at a texel of level l; -1 when its page isn't ready.
float VsmFetch(Vsm v, int l, ivec2 texel) {
  if (any(lessThan(texel, ivec2(0))) || any(greaterThanEqual(texel, ivec2(kVsmTexels)))) return -1.0;
  ivec2 origin = VsmPageOrigin(v, l, texel);
  if (origin.x < 0) return -1.0;
  return VSM_POOL(origin + (texel & (kVsmPage - 1)));
}
#endif
