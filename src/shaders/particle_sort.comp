#version 450 core
// Bitonic sort of (key, slot) pairs, ascending by key; the length is a power of two of at least 1024.
// Each work group owns a block of 1024 pairs; its 256 threads do two compare-exchanges a step.
// uMode 0: sorts every block whole; 1: one global step (uK, uJ) for uJ >= 1024; 2: the steps
// j = 512 .. 1 of stage uK inside every block.

layout(local_size_x = 256) in;

layout(std430, binding = 15) buffer Order { uvec2 order[]; };

uniform int uMode;
uniform int uK;
uniform int uJ;

shared uvec2 block[1024];

// Pair p of a step with distance j: its lower index and whether it sorts ascending in stage k.
void CompareExchangeShared(uint p, uint j, uint k, uint base) {
  uint i = (p / j) * 2u * j + p % j;
  bool ascending = ((base + i) & k) == 0u;
  uvec2 a = block[i];
  uvec2 b = block[i + j];
  if ((a.x > b.x) == ascending) {
    block[i] = b;
    block[i + j] = a;
  }
}

void main() {
  uint t = gl_LocalInvocationID.x;
  uint base = gl_WorkGroupID.x * 1024u;
  if (uMode == 1) {
    uint j = uint(uJ);
    uint k = uint(uK);
    for (uint e = 0u; e < 2u; ++e) {
      uint p = gl_WorkGroupID.x * 512u + t + e * 256u;
      uint i = (p / j) * 2u * j + p % j;
      bool ascending = (i & k) == 0u;
      uvec2 a = order[i];
      uvec2 b = order[i + j];
      if ((a.x > b.x) == ascending) {
        order[i] = b;
        order[i + j] = a;
      }
    }
    return;
  }
  for (uint e = 0u; e < 4u; ++e) block[t + e * 256u] = order[base + t + e * 256u];
  barrier();
  if (uMode == 0) {
    for (uint k = 2u; k <= 1024u; k <<= 1) {
      for (uint j = k >> 1; j > 0u; j >>= 1) {
        CompareExchangeShared(t, j, k, base);
        CompareExchangeShared(t + 256u, j, k, base);
        barrier();
      }
    }
  } else {
    uint k = uint(uK);
    for (uint j = 512u; j > 0u; j >>= 1) {
      CompareExchangeShared(t, j, k, base);
      CompareExchangeShared(t + 256u, j, k, base);
      barrier();
    }
  }
  for (uint e = 0u; e < 4u; ++e) order[base + t + e * 256u] = block[t + e * 256u];
}
