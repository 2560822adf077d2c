// Reading glTF accessors ourselves: elements as floats from any component type (normalised integers
// scaled as glTF says), or as unsigned integers, with sparse substitutions applied. Every byte is
// checked against its buffer view and buffer before it is read: an element that doesn't lie inside
// the data reads as zeros, and a sparse part that doesn't fit is ignored as a whole.
//
//   qs::AccessorReader positions(model, primitive.attributes.at("POSITION"));
//   glm::vec3 p(0.0f);
//   positions.ReadFloats(i, &p.x, 3);
//
// Any thread; a reader only reads the model it was made for, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tinygltf {
class Model;
struct Accessor;
}  // namespace tinygltf

namespace qs {

class AccessorReader {
 public:
  // A reader of the model's accessor at that index; an index out of range, or an accessor of an
  // unknown component type or shape, gives a reader that is not Valid and has no elements.
  AccessorReader(const tinygltf::Model& model, int accessor);

  bool Valid() const { return m_valid; }
  // The accessor's element count (0 when not valid).
  size_t Count() const { return m_count; }
  // Components per element: 1 for SCALAR, 2 to 4 for vectors, 4, 9 or 16 for matrices.
  int Components() const { return m_components; }
  int ComponentType() const { return m_componentType; }
  bool IsMatrix() const { return m_matrix; }
  bool IsSparse() const { return !m_sparse.empty(); }
  // True when every element is backed by bytes of the file: dense data covering the whole count,
  // possibly with sparse substitutions. Code that allocates per element asks this first, so a small
  // file can't claim a huge count.
  bool Covered() const { return m_covered; }

  // Reads min(n, Components()) components of element i into out (the rest of out is left alone);
  // false, leaving out alone, for an element index out of range or an invalid reader. Elements
  // without data read as zeros.
  bool ReadFloats(size_t i, float* out, int n) const;
  // The same as the stored integers, without normalisation; every component of a float accessor
  // reads 0.
  bool ReadIntegers(size_t i, int64_t* out, int n) const;

 private:
  // The bytes of element i's dense data, or null when it has none there.
  const uint8_t* DenseElement(size_t i) const;
  const uint8_t* SparseElement(size_t i) const;
  double Component(const uint8_t* element, int c) const;
  void BuildSparse(const tinygltf::Model& model, const tinygltf::Accessor& a);

  bool m_valid = false;
  bool m_covered = false;
  bool m_normalized = false;
  bool m_matrix = false;
  int m_componentType = 0;
  int m_components = 0;
  int m_componentSize = 0;
  int m_columns = 1;       // matrix columns, each aligned to 4 bytes; 1 for other shapes
  int m_columnStride = 0;  // bytes from one column to the next
  size_t m_elementSize = 0;
  size_t m_count = 0;
  const uint8_t* m_dense = nullptr;  // first element; null without a buffer view
  size_t m_denseStride = 0;
  size_t m_denseCount = 0;  // elements that lie wholly inside the data
  const uint8_t* m_sparseValues = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> m_sparse;  // (element index, value slot), sorted
};

}  // namespace qs
