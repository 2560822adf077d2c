#version 450 core
// Particle birth and motion: one row of work groups an emitter record, one thread a slot of its ring.
// uPass 0 runs the emitters of their own, 1 the sub-emitters (after their parents moved); uCount 1
// counts the live particles into the record's alive count. A fluid emitter's particles are only born
// and counted here; the fluid solver moves them.

layout(local_size_x = 64) in;

struct Particle {
  vec4 posAge;   // position, age
  vec4 velLife;  // velocity, lifetime; dead when age >= lifetime
  vec4 misc;     // rotation, spin, size scale, events (1 died, 2 hit the floor)
};

struct Emitter {
  mat4 matrix;
  vec4 box;       // half extents, cos of the cone's half-angle
  vec4 motion;    // speed, speed randomness, life, life randomness
  vec4 forces;    // acceleration, drag
  uvec4 range;    // first slot, capacity, spawn start, spawn count
  vec4 step;      // seconds, seed bits, reset, clock
  vec4 shape;     // shape code, radius, turbulence strength, turbulence size
  vec4 swirl;     // vortex, attraction, fluid, 0
  vec4 floorHit;  // collide code, floor height, bounce, friction
  uvec4 burst;    // parent's first slot, parent's capacity, per parent, wanted event (0: own emitter)
};

layout(std430, binding = 12) buffer Particles { Particle particles[]; };
layout(std430, binding = 13) readonly buffer Emitters { Emitter emitters[]; };
layout(std430, binding = 14) buffer Alive { uint alive[]; };

uniform int uPass;
uniform int uCount;
uniform int uFirstRow;  // the dispatch's first record: rows go in batches of at most 65535

const float kTau = 6.28318531;

uint Hash(uint x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

uint g_seed;
float Rand() {
  g_seed = Hash(g_seed);
  return float(g_seed >> 8) / 16777216.0;
}

float Hash3(vec3 p) {
  vec3 q = fract(p * 0.3183099 + 0.1) * 17.0;
  return fract(q.x * q.y * q.z * (q.x + q.y + q.z)) * 2.0 - 1.0;
}

float Noise(vec3 p) {
  vec3 i = floor(p);
  vec3 f = fract(p);
  vec3 w = f * f * (3.0 - 2.0 * f);
  float x00 = mix(Hash3(i), Hash3(i + vec3(1, 0, 0)), w.x);
  float x10 = mix(Hash3(i + vec3(0, 1, 0)), Hash3(i + vec3(1, 1, 0)), w.x);
  float x01 = mix(Hash3(i + vec3(0, 0, 1)), Hash3(i + vec3(1, 0, 1)), w.x);
  float x11 = mix(Hash3(i + vec3(0, 1, 1)), Hash3(i + vec3(1, 1, 1)), w.x);
  return mix(mix(x00, x10, w.y), mix(x01, x11, w.y), w.z);
}

vec3 Turbulence(vec3 p) {
  return vec3(Noise(p), Noise(p + vec3(31.7, 11.3, 5.9)), Noise(p + vec3(-7.1, 23.9, 41.3)));
}

void main() {
  uint row = uint(uFirstRow) + gl_WorkGroupID.y;
  Emitter e = emitters[row];
  if ((e.burst.w == 0u) != (uPass == 0)) return;
  uint local = gl_GlobalInvocationID.x;
  uint capacity = e.range.y;
  if (local >= capacity) return;
  uint slot = e.range.x + local;
  Particle p = particles[slot];
  float dt = e.step.x;
  if (e.step.z > 0.5) {
    p.posAge.w = 0.0;
    p.velLife.w = 0.0;
  }
  p.misc.w = 0.0;

  bool born = false;
  bool sub = e.burst.w != 0u;
  uint parentSlot = 0u;
  if (!sub) {
    uint offset = (local + capacity - e.range.z % capacity) % capacity;
    born = offset < e.range.w;
  } else {
    uint parent = local / max(e.burst.z, 1u);
    if (parent < e.burst.y && dt > 0.0) {
      parentSlot = e.burst.x + parent;
      born = (uint(particles[parentSlot].misc.w) & e.burst.w) != 0u;
    }
  }

  bool fluid = e.swirl.z > 0.5;
  if (born) {
    g_seed = Hash(slot * 9781u + floatBitsToUint(e.step.y));
    vec3 position = e.box.xyz * (vec3(Rand(), Rand(), Rand()) * 2.0 - 1.0);
    int shape = int(e.shape.x + 0.5);
    if (shape == 3) {
      float sp = max(e.shape.y, 0.001);
      uvec3 cells = uvec3(max(vec3(1.0), floor(2.0 * e.box.xyz / sp)));
      uint offset = (local + capacity - e.range.z % capacity) % capacity;
      uint k = offset % (cells.x * cells.y * cells.z);
      uvec3 cell = uvec3(k % cells.x, k / (cells.x * cells.z), (k / cells.x) % cells.z);
      vec3 jitter = vec3(Rand(), Rand(), Rand()) - 0.5;
      position = -e.box.xyz + (vec3(cell) + 0.5) * sp + jitter * sp * 0.02;
    } else if (shape == 1) {
      float a = Rand() * kTau;
      float u = Rand() * 2.0 - 1.0;
      float factor = pow(Rand(), 0.333);
      float s = sqrt(max(1.0 - u * u, 0.0));
      position = vec3(s * cos(a), u, s * sin(a)) * e.shape.y * factor;
    } else if (shape == 2) {
      float a = Rand() * kTau;
      position = vec3(cos(a), 0.0, sin(a)) * e.shape.y;
    }
    float z = mix(e.box.w, 1.0, Rand());
    float phi = Rand() * kTau;
    float r = sqrt(max(1.0 - z * z, 0.0));
    mat3 axes = mat3(normalize(e.matrix[0].xyz), normalize(e.matrix[1].xyz), normalize(e.matrix[2].xyz));
    vec3 direction = axes * vec3(r * cos(phi), z, r * sin(phi));
    float speed = e.motion.x * (1.0 + e.motion.y * (Rand() * 2.0 - 1.0));
    float life = max(0.05, e.motion.z * (1.0 + e.motion.w * (Rand() * 2.0 - 1.0)));
    p.posAge = vec4((e.matrix * vec4(position, 1.0)).xyz, 0.0);
    p.velLife = vec4(direction * speed, life);
    if (sub) {
      float h = Rand() * 2.0 - 1.0;
      float a = Rand() * kTau;
      float s = sqrt(max(1.0 - h * h, 0.0));
      Particle parent = particles[parentSlot];
      p.posAge.xyz = parent.posAge.xyz;
      p.velLife.xyz = vec3(s * cos(a), h, s * sin(a)) * speed + 0.25 * parent.velLife.xyz;
    }
    p.misc = vec4(Rand() * kTau, (Rand() * 2.0 - 1.0) * 1.5, 0.8 + 0.4 * Rand(), 0.0);
    dt *= Rand();
    if (fluid) p.misc = vec4(0.0, 0.0, 1.0, 0.0);
  }

  bool live = p.posAge.w < p.velLife.w;
  if (!fluid && live) {
    p.posAge.w += dt;
    vec3 acceleration = e.forces.xyz;
    if (e.shape.z != 0.0)
      acceleration += Turbulence(p.posAge.xyz / max(e.shape.w, 0.01) + vec3(0.0, e.step.w * 0.3, 0.0)) * e.shape.z;
    vec3 centre = e.matrix[3].xyz;
    vec3 axis = normalize(e.matrix[1].xyz);
    vec3 offset = p.posAge.xyz - centre;
    vec3 radial = offset - axis * dot(offset, axis);
    if (length(radial) > 0.001) acceleration += e.swirl.x * cross(axis, radial / length(radial));
    if (length(offset) > 0.001) acceleration -= e.swirl.y * offset / length(offset);
    p.velLife.xyz = (p.velLife.xyz + acceleration * dt) * max(0.0, 1.0 - e.forces.w * dt);
    p.posAge.xyz += p.velLife.xyz * dt;
    p.misc.x += p.misc.y * dt;
    uint events = 0u;
    if (e.floorHit.x > 0.5 && p.posAge.y < e.floorHit.y && p.velLife.y < 0.0) {
      p.posAge.y = e.floorHit.y;
      events |= 2u;
      if (e.floorHit.x > 1.5) {
        p.posAge.w = p.velLife.w;
      } else {
        p.velLife.y = -p.velLife.y * e.floorHit.z;
        p.velLife.xz *= 1.0 - e.floorHit.w;
      }
    }
    if (p.posAge.w >= p.velLife.w) events |= 1u;
    p.misc.w = float(events);
    live = p.posAge.w < p.velLife.w;
  }
  if (uCount == 1 && live) atomicAdd(alive[row], 1u);
  particles[slot] = p;
}
