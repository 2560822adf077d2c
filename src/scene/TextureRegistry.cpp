// The texture registry's map and its mutex.
#include "scene/TextureRegistry.h"

#include <map>
#include <mutex>
#include <utility>

#include "scene/Texture.h"

namespace qs::TextureRegistry {

namespace {

// Maps each (path, sRGB) pair to a weak texture reference and a cooked flag. Store replaces the
// pair's entry whole, and Find turns the reference back into a strong one, both under g_lock.
struct Entry {
  std::weak_ptr<Texture> texture;
  bool cooked = false;
};

std::mutex g_lock;

std::map<std::pair<std::string, bool>, Entry>& Entries() {
  static std::map<std::pair<std::string, bool>, Entry> entries;  // guarded by g_lock
  return entries;
}

}  // namespace

std::shared_ptr<Texture> Find(const std::string& path, bool srgb, bool* cooked) {
  std::lock_guard lock(g_lock);
  const auto it = Entries().find({path, srgb});
  if (it == Entries().end()) return nullptr;
  // lock() gives null once the last owner is gone, so a dead entry reads like a missing key and
  // leaves cooked untouched.
  std::shared_ptr<Texture> texture = it->second.texture.lock();
  if (texture && cooked) *cooked = it->second.cooked;
  return texture;
}

bool IsLoaded(const std::string& path, bool srgb) { return Find(path, srgb) != nullptr; }

void Store(const std::string& path, bool srgb, const std::shared_ptr<Texture>& texture, bool cooked) {
  std::lock_guard lock(g_lock);
  Entries()[{path, srgb}] = Entry{texture, cooked};
}

}  // namespace qs::TextureRegistry
