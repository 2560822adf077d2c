// The one way the level importer follows an index that a glTF file gives (buffer, buffer view,
// accessor, image, sampler, texture, material, mesh, skin, node, camera, light, scene): a file may
// name any number, so every look-up is checked against the list it names.
//
//   if (const tinygltf::Mesh* mesh = qs::GltfAt(document.meshes, node.mesh)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qs {

// The element of the list at the index; null for a negative index or one past the end.
template <typename T>
const T* GltfAt(const std::vector<T>& list, int64_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= list.size()) return nullptr;
  return &list[static_cast<size_t>(index)];
}

}  // namespace qs
