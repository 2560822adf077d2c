// Buffer views compressed with EXT_meshopt_compression, as glTF size optimisers write them: their
// bytes are decoded through meshoptimizer (every mode and filter the extension defines) into a
// buffer of their own, so the accessor readers see plain data. Also the one list of the extensions a
// file may require of this loader.
//
// Any thread: nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tinygltf {
class Model;
}  // namespace tinygltf

namespace qs {

// A fallback buffer without a URI (data the file leaves out because every view of it is compressed)
// stops tinygltf, which takes such a buffer for the binary chunk. Gives the document back with each
// such buffer holding one placeholder byte instead; false (bytes untouched) when there is none.
bool StandInForFallbackBuffers(const uint8_t* bytes, size_t size, std::vector<uint8_t>& out);

// Decodes every compressed view into a new buffer and points the view at it. A view that can't be
// decoded keeps its own data when its buffer holds it (the uncompressed fallback), else it is left
// without data; either way the warning "Could not decode compressed buffer view %d of %s (%s)" names
// it, origin being the file.
void DecodeCompressedViews(tinygltf::Model& model, const std::string& origin);

// The first extension the document requires that this loader doesn't read; empty when there is none.
std::string UnknownRequiredExtension(const tinygltf::Model& model);

}  // namespace qs
