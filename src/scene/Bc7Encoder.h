// Our BC7 block encoder: one 4x4 RGBA8 block in, 16 bytes of BC7 out. It is the small share of a
// BC7 encoder that the texture cooker needs (modes 1, 5, 6 and 7, chosen per block by error), kept
// free of the engine so it can be used and tested on its own.
//
// Use: call qs::bc7::Init() once (any thread, any number of times), fill a qs::bc7::Params (its
// defaults are the cooker's), then call qs::bc7::CompressBlock for each block from any thread.
#pragma once

#include <cstdint>

namespace qs::bc7 {

// How a block is searched. The defaults are the cooker's: every mode we have, all 64 partitions
// estimated, least-squares refinement on, plain RGBA error with equal weights.
struct Params {
  uint32_t m_modeMask = 0xFFFFFFFFu;     // bit m allows mode m; modes 1, 5, 6 and 7 are implemented
  uint32_t m_maxPartitions = 64;         // partitions looked at for modes 1 and 7 (1 to 64)
  bool m_tryLeastSquares = true;         // refine endpoints from the chosen indices
  bool m_mode17PartitionFilterbank = true;  // estimate partitions cheaply, fully encode the best few
  uint32_t m_weights[4] = {1, 1, 1, 1};  // per-channel error weights (R, G, B, A)
  float m_mode1ErrorWeight = 1.0f;       // a mode's error is scaled by its weight before comparing
  float m_mode5ErrorWeight = 1.0f;
  float m_mode6ErrorWeight = 1.0f;
  float m_mode7ErrorWeight = 1.0f;
  // Blocks of one colour, or of two colours a few steps apart, are encoded straight from exact
  // tables: for one colour the best any search could find, for two only when both come back exact.
  bool m_flatBlockFastPath = true;
};

// Builds the partition tables once per process; thread-safe, cheap after the first call.
void Init();

// Encodes 16 RGBA8 pixels (row by row, 64 bytes) into one BC7 block; returns the block's weighted
// squared error. Falls back to mode 6 when the mask allows none of our modes. Init must have run.
uint64_t CompressBlock(uint8_t block[16], const uint8_t pixels[64], const Params& params);

// The subset (0 or 1) of pixel i in two-subset partition p, and the anchor pixel of subset 1.
int PartitionSubset(int partition, int pixel);
int PartitionAnchor(int partition);

}  // namespace qs::bc7
