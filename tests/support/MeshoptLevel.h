// Rewrites a builder's binary level the way a glTF size optimiser does: every mesh attribute, index
// list and rotation key list compressed with EXT_meshopt_compression through meshoptimizer's own
// encoder, into the binary chunk, with a fallback buffer beside it.
#pragma once

#include <cstdint>
#include <vector>

namespace qs::test {

struct MeshoptOptions {
  // Normals and tangents octahedral (8 and 16 bits), positions exponential, rotations quaternion;
  // without, every stream is plain.
  bool filters = false;
  // Index lists as index sequences rather than triangle lists.
  bool indexSequence = false;
  // The fallback buffer holds the uncompressed bytes (a data URI); without, it has no data at all and
  // the extension is required.
  bool fallbackData = false;
  // Each compressed stream cut to half its length, so no decoder can read it.
  bool cutStreams = false;
};

// The level with its streams compressed; empty when the bytes are not a level the builder wrote.
std::vector<uint8_t> CompressLevel(const std::vector<uint8_t>& glb, const MeshoptOptions& options);

}  // namespace qs::test
