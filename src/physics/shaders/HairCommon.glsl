// What every hair stage shares: the buffer slots (binding = slot), the constant block and the
// small maths the C++ stages use, written so both back ends compute the same numbers.

layout(local_size_x = 64) in;

layout(push_constant) uniform Dispatch { uint threads; } pc;

struct Material {
  vec4 gravity;
  vec4 radius;
  vec4 influence;
  vec4 gridFactor;
  vec4 globalPose;
  vec4 skinPose;
  vec4 bendMultiplier;
  vec4 compliance;  // stretch, bend, friction, linear damping
  vec4 limits;      // max linear velocity, collision on, long-range attachments on, 0
  vec4 unused[7];
};

layout(std430, set = 0, binding = 0) buffer Positions { vec4 x[]; };
layout(std430, set = 0, binding = 1) buffer Previous { vec4 previous[]; };
layout(std430, set = 0, binding = 2) buffer Velocities { vec4 velocities[]; };
layout(std430, set = 0, binding = 3) readonly buffer Rest { vec4 rest[]; };
layout(std430, set = 0, binding = 4) readonly buffer Info { vec4 info[]; };
layout(std430, set = 0, binding = 5) readonly buffer RestTurn { vec4 restTurn[]; };
layout(std430, set = 0, binding = 6) readonly buffer RestTurnQ { vec4 restTurnQ[]; };
layout(std430, set = 0, binding = 7) buffer Planes { vec4 planes[]; };
#ifdef GRID_BITS
layout(std430, set = 0, binding = 8) buffer Grid { uint gridBits[]; };
#else
layout(std430, set = 0, binding = 8) buffer Grid { vec4 grid[]; };
#endif
layout(std430, set = 0, binding = 9) readonly buffer SimStrands { uvec4 simStrands[]; };
layout(std430, set = 0, binding = 10) readonly buffer Materials { Material materials[]; };
layout(std430, set = 0, binding = 11) readonly buffer RenderStrands { uvec4 renderStrands[]; };
layout(std430, set = 0, binding = 12) readonly buffer RenderRest { vec4 renderRest[]; };
layout(std430, set = 0, binding = 13) buffer RenderPositions { float renderPositions[]; };
layout(std430, set = 0, binding = 14) buffer Skinned { vec4 skinned[]; };
layout(std430, set = 0, binding = 15) readonly buffer Contacts { vec4 contacts[]; };
layout(std430, set = 0, binding = 16) buffer TurnWorld { vec4 turnWorld[]; };
layout(std430, set = 0, binding = 17) buffer GridVelocity { vec4 gridVelocity[]; };

layout(std140, set = 0, binding = 18) uniform Constants {
  mat4 frame;
  mat4 delta;
  mat4 toHair;
  vec4 rotation;
  vec4 gravity;  // w: the substep
  vec4 gridMin;
  vec4 gridCell;
  uvec4 gridSize;
  uvec4 counts;
} c;

// The thread of this invocation; false past the dispatch's thread count.
bool Thread(out uint t) {
  t = gl_GlobalInvocationID.x;
  return t < pc.threads;
}

float Gradient(vec4 g, float fraction) {
  if (!(g.w > g.z)) return fraction < g.z ? g.x : g.y;
  return g.x + (g.y - g.x) * clamp((fraction - g.z) / (g.w - g.z), 0.0, 1.0);
}

Material MaterialOf(uint i) { return materials[uint(info[i].z)]; }
bool Fixed(uint i) { return x[i].w == 0.0; }

vec4 QMul(vec4 a, vec4 b) { return vec4(a.w * b.xyz + b.w * a.xyz + cross(a.xyz, b.xyz), a.w * b.w - dot(a.xyz, b.xyz)); }
vec4 QConj(vec4 q) { return vec4(-q.xyz, q.w); }
vec3 QRotate(vec4 q, vec3 v) {
  vec3 t = cross(q.xyz, v);
  vec3 u = cross(q.xyz, t);
  return v + 2.0 * (t * q.w + u);
}

// Not infinite and not NaN: the plane's "no plane" marker is an infinite d.
bool Finite(float v) { return v < 3.0e38 && v > -3.0e38; }

// The eight grid cells around a point and their trilinear weights.
void Corners(vec3 p, out uint cells[8], out float weights[8]) {
  uvec3 size = c.gridSize.xyz;
  vec3 g = clamp((p - c.gridMin.xyz) / c.gridCell.xyz - 0.5, vec3(0.0), vec3(size) - 1.001);
  uvec3 cell = uvec3(g);
  vec3 f = g - vec3(cell);
  for (int k = 0; k < 8; ++k) {
    uvec3 q = min(cell + uvec3(k & 1, (k >> 1) & 1, (k >> 2) & 1), size - 1u);
    weights[k] = (((k & 1) != 0) ? f.x : 1.0 - f.x) * (((k & 2) != 0) ? f.y : 1.0 - f.y) * (((k & 4) != 0) ? f.z : 1.0 - f.z);
    cells[k] = q.x + size.x * (q.y + size.y * q.z);
  }
}
