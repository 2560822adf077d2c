// Parsing glTF files with tinygltf the one way the engine does it: our own file access (plain reads of
// the level's folder, no shell or environment expansion, never a write), tinygltf's image loading off
// (images stay encoded, those outside the buffers kept in Image::image; the texture import and the
// cooker decode them), and the original JSON text of every extras and extensions member kept, so
// our importers read them as JSON.
//
// Hostile input is refused before it reaches tinygltf where tinygltf itself would misbehave: JSON that
// nests deeper than any level does, and GLB chunks that run past the file's end.
//
// Any thread: nothing here keeps state.
#pragma once

#include "app/core/Files.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tinygltf {
class Model;
}  // namespace tinygltf

namespace qs {

enum class GltfParse {
  Ok,
  NotGltf,         // not glTF, damaged, or refused as hostile
  BuffersMissing,  // the document parsed, but a buffer's file or data URI could not be loaded
  NeedsExtension,  // the document requires an extension this loader doesn't read (named in error)
};

// Arrays and objects nested deeper than this make a document that no exporter writes.
inline constexpr int kMaxGltfJsonDepth = 256;

// Parses binary glTF (bytes starting with "glTF") or text glTF, loading buffers relative to folder
// and decoding compressed buffer views (warnings name origin, the file). error (optional) receives
// tinygltf's text, or the name of a required extension no reader here knows. Never throws.
GltfParse ParseGltf(const uint8_t* bytes, size_t size, const std::string& folder, tinygltf::Model& model,
                    std::string* error = nullptr, const std::string& origin = "a level");

// Reads the whole file as binary when it is a regular file within the limit (a level's size by
// default); false when it can't be opened or read, or isn't such a file (out is then empty and why
// says which: "it is a device", "it is a FIFO", "it is a folder", the system's message).
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& out, std::string* why = nullptr,
                   uint64_t limit = kLevelFileLimit);

// The bytes of a buffer view (an image stored in the file); empty when the view or its buffer doesn't
// exist or doesn't hold its range.
std::vector<uint8_t> ImageViewBytes(const tinygltf::Model& model, int viewIndex);

// True when no array or object in the JSON text nests deeper than maxDepth (strings are skipped).
bool JsonDepthWithin(const char* text, size_t size, int maxDepth);

}  // namespace qs
