// The process-wide texture registry: from (image file path, sRGB) to a weak reference to the live
// qs::Texture made from that file, so levels, streaming cells and models share one texture per image
// file and colour space, and the cache reader and preparation skip images already in memory. It
// holds no strong reference: a texture lives as long as its users do. Entries are never removed; a
// dead entry is overwritten by the next texture for its key.
//
// Any thread: one mutex guards the map, taken for each look-up or store and never held while a file
// is read or an image decoded.
#pragma once

#include <memory>
#include <string>

namespace qs {

struct Texture;

namespace TextureRegistry {

// The live texture stored for the key (a new strong reference), else null; when one is found and
// cooked is given, it receives whether the texture was made from cooked data.
std::shared_ptr<Texture> Find(const std::string& path, bool srgb, bool* cooked = nullptr);

// True when Find gives a texture.
bool IsLoaded(const std::string& path, bool srgb);

// Sets the key's entry (inserting or overwriting) to a weak reference to the texture and its flag.
void Store(const std::string& path, bool srgb, const std::shared_ptr<Texture>& texture, bool cooked);

}  // namespace TextureRegistry
}  // namespace qs
