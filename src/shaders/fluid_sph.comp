#version 450 core
// The position-based fluid solver, one pass a dispatch for fluid record uFluid:
//   0 predict, 1 clear the cell counts, 2 count, 3 scan (one group, uStats tiles of 1024 cells),
//   4 scatter into cell order, 5 density and lambda, 6 correction, 7 apply, 8 velocity (and, with
//   uStats 1, the statistics).
// Passes 5 to 8 walk the particles in cell order so neighbour reads stay contiguous. The record is
// read field by field: copying all 7520 bytes per thread costs more than the solver.

layout(local_size_x = 64) in;

struct Particle {
  vec4 posAge;   // position, age
  vec4 velLife;  // velocity, lifetime; dead when age >= lifetime
  vec4 misc;
};

struct Fluid {
  uvec4 range;      // first slot, slots n, table size T, grid offset
  uvec4 offs;       // state offset, walls as fluid, 0, 0
  vec4 sim;         // h, rest density, dt, relaxation
  vec4 sim2;        // viscosity, tensile k, tensile power, damping
  vec4 gravity;     // acceleration, bounce
  vec4 box;         // container half extents (x <= 0: none), open top
  uvec4 shapes;     // colliders' first vec4, collider count, field's first vec4, pushes' record
  uvec4 fieldDims;  // field cells (0: none), bins' first vec4
  vec4 fieldLo;     // field minimum, cell size
  vec4 coll;        // particle radius, particle mass
  mat4 toLocal;
  mat4 toWorld;
  uint stats[12];
  int pushes[384];
  float window[128];
  uint around[1028];
  int flow[256];
};

layout(std430, binding = 8) buffer FluidState { vec4 state[]; };
layout(std430, binding = 9) buffer Fluids { Fluid fluids[]; };
layout(std430, binding = 10) buffer FluidGrid { uint grid[]; };
layout(std430, binding = 12) buffer Particles { Particle particles[]; };
layout(std430, binding = 16) readonly buffer FluidShapes { vec4 shapes[]; };

uniform int uPass;
uniform int uFluid;
uniform int uStats;

#define FL fluids[uFluid]

const float kPi = 3.14159265;
const uint kMaxRun = 256u;

shared uint s_tile[1024];
shared uint s_sums[64];
shared uint s_carry;

float Poly6(float r2, float h) {
  if (r2 >= h * h) return 0.0;
  float d = h * h - r2;
  return 315.0 / (64.0 * kPi * pow(h, 9.0)) * d * d * d;
}

vec3 SpikyGrad(vec3 r, float h) {
  float len = length(r);
  if (len < 1e-6 || len >= h) return vec3(0.0);
  float d = h - len;
  return -45.0 / (kPi * pow(h, 6.0)) * d * d * r / len;
}

uint CellHash(vec3 p, float h, uint T) {
  ivec3 c = ivec3(floor(p / h));
  return ((uint(c.x) * 73856093u) ^ (uint(c.y) * 19349663u) ^ (uint(c.z) * 83492791u)) & (T - 1u);
}

vec3 Rotate(vec4 q, vec3 v) {
  vec3 t = 2.0 * cross(q.xyz, v);
  return v + q.w * t + cross(q.xyz, t);
}

uint Ordered(float value) {
  uint u = floatBitsToUint(value);
  return (u & 0x80000000u) != 0u ? ~u : (u | 0x80000000u);
}

bool Finite(vec3 v) { return !any(isnan(v)) && !any(isinf(v)); }

// The level field ----------------------------------------------------------------------------------

float FieldCell(uvec3 dims, uint x, uint y, uint z) {
  uint index = x + dims.x * (y + dims.y * z);
  return shapes[FL.shapes.z + index / 4u][index % 4u];
}

float FieldAt(vec3 p) {
  uvec3 dims = FL.fieldDims.xyz;
  if (dims.x == 0u) return 1000.0;
  vec4 lo = FL.fieldLo;
  vec3 g = (p - lo.xyz) / lo.w;
  if (any(lessThan(g, vec3(0.0))) || any(greaterThanEqual(g, vec3(dims) - 1.0))) return 1000.0;
  uvec3 c = uvec3(g);
  vec3 f = g - vec3(c);
  // A loop, not eight inlined reads: a CPU driver compiles this body once instead of a copy per corner.
  float x[4];
  for (uint k = 0u; k < 4u; ++k) {
    uint y = c.y + (k & 1u), z = c.z + (k >> 1u);
    x[k] = mix(FieldCell(dims, c.x, y, z), FieldCell(dims, c.x + 1u, y, z), f.x);
  }
  return mix(mix(x[0], x[1], f.y), mix(x[2], x[3], f.y), f.z);
}

// The field's unit gradient; false where it is flat or broken.
bool FieldNormal(vec3 p, out vec3 normal) {
  float e = 0.5 * FL.fieldLo.w;
  vec3 g;
  for (int a = 0; a < 3; ++a) {
    vec3 step = vec3(0.0);
    step[a] = e;
    g[a] = (FieldAt(p + step) - FieldAt(p - step)) / (2.0 * e);
  }
  float len = length(g);
  normal = len > 1e-6 && len < 100.0 ? g / len : vec3(0.0);
  return len > 1e-6 && len < 100.0;
}

// Bodies -------------------------------------------------------------------------------------------

// The bodies' bin holding p: its first entry in the index list and its count (0 outside the bins).
uvec2 BinOf(vec3 p, out uint listStart) {
  listStart = 0u;
  if (FL.shapes.y == 0u) return uvec2(0u);
  uint b = FL.fieldDims.w;
  vec4 header = shapes[b];
  vec4 counts = shapes[b + 1u];
  ivec3 cell = ivec3(floor((p - header.xyz) / header.w));
  ivec3 dims = ivec3(counts.xyz);
  if (any(lessThan(cell, ivec3(0))) || any(greaterThanEqual(cell, dims))) return uvec2(0u);
  uint c = uint(cell.x + dims.x * (cell.y + dims.y * cell.z));
  vec4 pair = shapes[b + 2u + c / 2u];
  listStart = uint(counts.w);
  return (c % 2u) == 0u ? uvec2(pair.xy) : uvec2(pair.zw);
}

uint BinEntry(uint listStart, uint e) { return uint(shapes[listStart + e / 4u][e % 4u]); }

// Signed distance from the body's surface and the outward normal, both in the body's frame.
float BodyDistance(uint kind, vec3 size, vec3 l, out vec3 normal) {
  if (kind == 0u) {
    float len = length(l);
    normal = len > 1e-6 ? l / len : vec3(0, 1, 0);
    return len - size.x;
  }
  if (kind == 2u) {
    vec3 d = l - vec3(0.0, clamp(l.y, -size.y, size.y), 0.0);
    float len = length(d);
    normal = len > 1e-6 ? d / len : vec3(1, 0, 0);
    return len - size.x;
  }
  vec3 q = abs(l) - size;
  vec3 s = vec3(l.x < 0.0 ? -1.0 : 1.0, l.y < 0.0 ? -1.0 : 1.0, l.z < 0.0 ? -1.0 : 1.0);
  if (any(greaterThan(q, vec3(0.0)))) {
    vec3 outside = max(q, vec3(0.0));
    float len = length(outside);
    normal = s * outside / len;
    return len;
  }
  if (q.x >= q.y && q.x >= q.z) {
    normal = vec3(s.x, 0, 0);
    return q.x;
  }
  if (q.y >= q.z) {
    normal = vec3(0, s.y, 0);
    return q.y;
  }
  normal = vec3(0, 0, s.z);
  return q.z;
}

float BodyReach(uint kind, vec3 size) {
  if (kind == 0u) return size.x;
  if (kind == 1u) return length(size);
  return size.x + size.y;
}

void AddPush(uint k, vec3 impulse, vec3 angular) {
  uint record = FL.shapes.w;
  atomicAdd(fluids[record].pushes[6u * k + 0u], int(round(impulse.x * 1000.0)));
  atomicAdd(fluids[record].pushes[6u * k + 1u], int(round(impulse.y * 1000.0)));
  atomicAdd(fluids[record].pushes[6u * k + 2u], int(round(impulse.z * 1000.0)));
  atomicAdd(fluids[record].pushes[6u * k + 3u], int(round(angular.x * 1000.0)));
  atomicAdd(fluids[record].pushes[6u * k + 4u], int(round(angular.y * 1000.0)));
  atomicAdd(fluids[record].pushes[6u * k + 5u], int(round(angular.z * 1000.0)));
}

// Pushes p out of the level and the bodies (push), and tells whether it came within slack of them.
// Bodies push a particle out by at most 4 m/s over a sub-step: `used` carries the distance already
// moved this sub-step (the particle's spin slot, which no fluid pass otherwise reads).
bool Collide(inout vec3 p, bool push, float slack, inout float used) {
  float r = FL.coll.x;
  float dt = FL.sim.z;
  bool touched = false;
  bool wedged = false;
  if (FL.fieldDims.x != 0u) {
    float d = FieldAt(p);
    if (d < r + slack) touched = true;
    wedged = d < 1.25 * r;
    vec3 normal;
    if (push && d < r && FieldNormal(p, normal)) p += (r - d) * normal;
  }
  uint listStart;
  uvec2 bin = BinOf(p, listStart);
  for (uint e = 0u; e < bin.y; ++e) {
    uint k = BinEntry(listStart, bin.x + e);
    uint at = FL.shapes.x + 3u * k;
    vec4 centreKind = shapes[at];
    vec4 q = shapes[at + 1u];
    vec3 size = shapes[at + 2u].xyz;
    vec3 l = Rotate(vec4(-q.xyz, q.w), p - centreKind.xyz);
    vec3 normal;
    float d = BodyDistance(uint(centreKind.w + 0.5), size, l, normal);
    if (d >= r + slack) continue;
    touched = true;
    if (!push || d >= r) continue;
    float step = min(r - d, max(0.0, 4.0 * dt - used));
    if (step <= 0.0) continue;
    used += step;
    vec3 move = Rotate(q, normal) * step;
    p += move;
    if (!wedged) {
      vec3 impulse = -FL.coll.y * move / max(dt, 1e-5);
      AddPush(k, impulse, cross(p - centreKind.xyz, impulse));
    }
  }
  return touched;
}

void Contain(inout vec3 p) {
  vec4 box = FL.box;
  if (box.x <= 0.0) return;
  vec3 l = (FL.toLocal * vec4(p, 1.0)).xyz;
  vec3 high = box.w > 0.5 ? vec3(box.x, 1e30, box.z) : box.xyz;
  vec3 c = clamp(l, -box.xyz, high);
  if (c != l) p = (FL.toWorld * vec4(c, 1.0)).xyz;
}

// Walls as fluid at rest -----------------------------------------------------------------------------

float HalfSpaceDensity(float d, float h) {
  d = clamp(d, -h, h);
  float h2 = h * h, h4 = h2 * h2, h6 = h4 * h2, h8 = h4 * h4, h9 = h8 * h;
  float d2 = d * d, d3 = d2 * d, d5 = d3 * d2, d7 = d5 * d2, d9 = d7 * d2;
  return 315.0 / (256.0 * h9) *
         (0.40634921 * h9 - (h8 * d - 4.0 / 3.0 * h6 * d3 + 1.2 * h4 * d5 - 4.0 / 7.0 * h2 * d7 + d9 / 9.0));
}

float HalfSpaceGradient(float d, float h) {
  float u = max(h - abs(d), 0.0);
  float u4 = u * u * u * u;
  return 30.0 / pow(h, 6.0) * (h * u4 / 4.0 - u4 * u / 5.0);
}

// The walls' density share and gradient (along each wall's normal, away from it).
void Walls(vec3 p, out float share, out vec3 gradient) {
  share = 0.0;
  gradient = vec3(0.0);
  if (FL.offs.y == 0u) return;
  float h = FL.sim.x;
  float levelD = 1000.0;
  vec3 levelN = vec3(0.0);
  if (FL.fieldDims.x != 0u) {
    float d = FieldAt(p);
    vec3 normal;
    if (d < h && FieldNormal(p, normal)) {
      levelD = d;
      levelN = normal;
      share += HalfSpaceDensity(d, h);
      gradient += HalfSpaceGradient(d, h) * normal;
    }
  }
  vec4 box = FL.box;
  if (box.x <= 0.0) return;
  vec3 l = (FL.toLocal * vec4(p, 1.0)).xyz;
  for (int c = 0; c < 3; ++c) {
    vec3 column = FL.toWorld[c].xyz;
    float scale = length(column);
    vec3 axis = column / max(scale, 1e-12);
    for (int side = 0; side < 2; ++side) {
      if (c == 1 && side == 1 && box.w > 0.5) continue;  // open top
      float d = side == 0 ? (l[c] + box[c]) * scale : (box[c] - l[c]) * scale;
      if (d >= h) continue;
      vec3 normal = side == 0 ? axis : -axis;
      if (abs(d - levelD) < 0.5 * h && dot(normal, levelN) > 0.7) continue;  // the level's wall already counts
      share += HalfSpaceDensity(d, h);
      gradient += HalfSpaceGradient(d, h) * normal;
    }
  }
}

// Passes ---------------------------------------------------------------------------------------------

void Scan(uint t, uint T, uint g, uint tiles) {
  if (t == 0u) s_carry = 0u;
  barrier();
  for (uint tile = 0u; tile < tiles; ++tile) {
    uint base = tile * 1024u;
    for (uint m = 0u; m < 16u; ++m) {
      uint c = base + t + 64u * m;
      s_tile[t + 64u * m] = c < T ? grid[g + c] : 0u;
    }
    barrier();
    uint sum = 0u;
    for (uint m = 0u; m < 16u; ++m) sum += s_tile[t * 16u + m];
    s_sums[t] = sum;
    barrier();
    if (t == 0u) {
      uint running = s_carry;
      for (uint m = 0u; m < 64u; ++m) {
        uint v = s_sums[m];
        s_sums[m] = running;
        running += v;
      }
      s_carry = running;
    }
    barrier();
    uint start = s_sums[t];
    for (uint m = 0u; m < 16u; ++m) {
      uint c = base + t * 16u + m;
      uint count = s_tile[t * 16u + m];
      if (c < T) {
        grid[g + c] = start;
        grid[g + T + 1u + c] = start;
      }
      start += count;
    }
    barrier();
  }
  if (t == 0u) grid[g + T] = s_carry;
}

void main() {
  uint n = FL.range.y;
  uint T = FL.range.z;
  uint g = FL.range.w;
  uint so = FL.offs.x;
  uint ss = so + 2u * n;
  float h = FL.sim.x;
  float rho0 = FL.sim.y;
  float dt = FL.sim.z;
  uint gid = gl_GlobalInvocationID.x;

  if (uPass == 1) {
    if (gid <= T) grid[g + gid] = 0u;
    return;
  }
  if (uPass == 3) {
    Scan(gl_LocalInvocationID.x, T, g, uint(uStats));
    return;
  }

  uint i = gid;
  if (uPass >= 5) {
    if (gid >= grid[g + T]) return;
    i = grid[g + 2u * T + 1u + gid];
  }
  if (i >= n) return;
  uint slot = FL.range.x + i;
  if (particles[slot].posAge.w >= particles[slot].velLife.w) return;

  if (uPass == 2) {
    atomicAdd(grid[g + CellHash(particles[slot].posAge.xyz, h, T)], 1u);
    return;
  }
  if (uPass == 4) {
    vec3 position = particles[slot].posAge.xyz;
    uint at = atomicAdd(grid[g + T + 1u + CellHash(position, h, T)], 1u);
    grid[g + 2u * T + 1u + at] = i;
    state[ss + 2u * at] = vec4(position, 0.0);
    state[ss + 2u * at + 1u] = vec4(state[so + 2u * i].xyz, 0.0);
    return;
  }

  // Predict and apply share one call of Contain and Collide: each call is another inlined copy
  // for the driver to compile.
  if (uPass == 0 || uPass == 7) {
    vec3 position, velocity;
    float used;
    if (uPass == 0) {
      position = particles[slot].posAge.xyz;
      velocity = particles[slot].velLife.xyz;
      state[so + 2u * i] = vec4(position, 0.0);
      velocity += FL.gravity.xyz * dt;
      position += velocity * dt;
      used = 0.0;
    } else {
      position = state[ss + 2u * gid].xyz + state[so + 2u * i + 1u].xyz;
      used = particles[slot].misc.y;
    }
    Contain(position);
    Collide(position, true, 0.0, used);
    if (uPass == 0) {
      particles[slot].posAge = vec4(position, particles[slot].posAge.w + dt);
      particles[slot].velLife.xyz = velocity;
    } else {
      particles[slot].posAge.xyz = position;
      state[ss + 2u * gid].xyz = position;
    }
    particles[slot].misc.y = used;
    return;
  }

  vec3 p = state[ss + 2u * gid].xyz;
  // Passes 5, 6 and 8 walk the 27 cells around p; cells that share a bucket are walked once.
  ivec3 home = ivec3(floor(p / h));
  uint seen[27];
  uint seenCount = 0u;
  float density = 0.0;
  vec3 gradI = vec3(0.0);
  float gradSum = 0.0;
  vec3 correction = vec3(0.0);
  float lambdaI = state[ss + 2u * gid].w;
  float k = FL.sim2.y;
  float power = FL.sim2.z;
  float poly6Ref = Poly6(0.04 * h * h, h);
  vec3 prevI = state[so + 2u * i].xyz;
  vec3 velI = (p - prevI) / max(dt, 1e-5);
  vec3 xsph = vec3(0.0);
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        ivec3 c = home + ivec3(dx, dy, dz);
        uint cell = ((uint(c.x) * 73856093u) ^ (uint(c.y) * 19349663u) ^ (uint(c.z) * 83492791u)) & (T - 1u);
        bool repeat = false;
        for (uint s = 0u; s < seenCount; ++s) repeat = repeat || seen[s] == cell;
        if (repeat) continue;
        seen[seenCount++] = cell;
        uint begin = grid[g + cell];
        uint end = min(grid[g + cell + 1u], begin + kMaxRun);
        for (uint j = begin; j < end; ++j) {
          vec4 q = state[ss + 2u * j];
          vec3 r = p - q.xyz;
          float r2 = dot(r, r);
          if (r2 >= h * h) continue;
          if (uPass == 5) {
            density += Poly6(r2, h);
            if (j != gid) {
              vec3 grad = SpikyGrad(r, h) / rho0;
              gradI += grad;
              gradSum += dot(grad, grad);
            }
          } else if (uPass == 6) {
            if (j == gid) continue;
            float sCorr = k > 0.0 ? -k * pow(Poly6(r2, h) / poly6Ref, power) : 0.0;
            correction += (lambdaI + q.w + sCorr) * SpikyGrad(r, h);
          } else {
            vec3 velJ = (q.xyz - state[ss + 2u * j + 1u].xyz) / max(dt, 1e-5);
            xsph += (velJ - velI) * Poly6(r2, h) / rho0;
          }
        }
      }

  // One call site for both passes: each call is another inlined copy for the driver to compile.
  float share;
  vec3 wallGradient;
  if (uPass == 5 || uPass == 6) Walls(p, share, wallGradient);
  if (uPass == 5) {
    density += rho0 * share;
    gradI -= wallGradient;
    gradSum += dot(gradI, gradI);
    float C = density / rho0 - 1.0;
    float lambda = C > 0.0 ? -C / (gradSum + FL.sim.w) : 0.0;
    state[so + 2u * i].w = lambda;
    state[ss + 2u * gid].w = lambda;
    state[so + 2u * i + 1u].w = density;
    return;
  }
  if (uPass == 6) {
    correction -= lambdaI * rho0 * wallGradient;
    vec3 dp = correction / rho0;
    float len = length(dp);
    if (len > 0.2 * h) dp *= 0.2 * h / len;
    state[so + 2u * i + 1u].xyz = dp;
    return;
  }

  // Pass 8: velocity, then the statistics.
  vec3 v = velI + FL.sim2.x * xsph;
  v *= max(0.0, 1.0 - FL.sim2.w * dt);
  float speed = length(v);
  if (speed > 15.0) v *= 15.0 / speed;
  particles[slot].velLife.xyz = v;
  if (uStats != 1) return;

  if (!Finite(p) || !Finite(v)) {
    atomicAdd(FL.stats[7], 1u);
    return;
  }
  atomicMin(FL.stats[0], Ordered(p.x));
  atomicMin(FL.stats[1], Ordered(p.y));
  atomicMin(FL.stats[2], Ordered(p.z));
  atomicMax(FL.stats[4], Ordered(p.x));
  atomicMax(FL.stats[5], Ordered(p.y));
  atomicMax(FL.stats[6], Ordered(p.z));
  atomicAdd(FL.stats[3], 1u);
  atomicAdd(FL.stats[8], uint(floor(clamp(p.y, 0.0, 100.0) * 1000.0)));
  if (FL.fieldDims.x != 0u || FL.shapes.y != 0u) {
    vec3 probe = p;
    float unused = 0.0;
    if (Collide(probe, false, 0.5 * FL.coll.x, unused)) atomicAdd(FL.stats[11], 1u);
  }
  uint listStart;
  uvec2 bin = BinOf(p, listStart);
  for (uint e = 0u; e < bin.y; ++e) {
    uint kc = BinEntry(listStart, bin.x + e);
    uint at = FL.shapes.x + 3u * kc;
    vec4 centreKind = shapes[at];
    float reach = BodyReach(uint(centreKind.w + 0.5), shapes[at + 2u].xyz);
    vec2 d = p.xz - centreKind.xz;
    float across = length(d);
    float slabHeight = FL.window[2u * kc + 1u];
    if (slabHeight <= 0.0 || across < reach || across > reach + 2.0 * h) continue;
    float slab = floor((p.y - FL.window[2u * kc]) / slabHeight);
    if (slab < 0.0 || slab > 7.0) continue;
    uint sector = abs(d.x) >= abs(d.y) ? (d.x >= 0.0 ? 0u : 1u) : (d.y >= 0.0 ? 2u : 3u);
    atomicAdd(FL.around[16u * kc + 2u * uint(slab) + sector / 2u], 1u << (16u * (sector % 2u)));
    atomicAdd(FL.flow[4u * kc + 0u], int(round(v.x * 1000.0)));
    atomicAdd(FL.flow[4u * kc + 1u], int(round(v.y * 1000.0)));
    atomicAdd(FL.flow[4u * kc + 2u], int(round(v.z * 1000.0)));
  }
  vec4 box = FL.box;
  if (box.x > 0.0) {
    vec3 l = (FL.toLocal * vec4(p, 1.0)).xyz;
    if (abs(l.x) > box.x + 0.05 || abs(l.z) > box.z + 0.05 || l.y < -box.y - 0.05) atomicAdd(FL.stats[9], 1u);
    if (l.y > box.y + 0.05) atomicAdd(FL.stats[10], 1u);
  }
}
