// Accessor reads with every offset, stride and count checked against the bytes that exist.
#include "scene/Accessors.h"

#include <tiny_gltf.h>

#include <algorithm>
#include <cstring>

#include "scene/GltfIndex.h"

namespace qs {

namespace {

// Bytes per component; 0 marks an unknown type, which the constructor turns into an invalid
// reader.
int ComponentSize(int type) {
  switch (type) {
    case TINYGLTF_COMPONENT_TYPE_BYTE:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return 1;
    case TINYGLTF_COMPONENT_TYPE_SHORT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return 2;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
    case TINYGLTF_COMPONENT_TYPE_FLOAT: return 4;
    default: return 0;
  }
}

// Components per element and matrix columns (0 columns for shapes that are not matrices).
bool Shape(int type, int& components, int& columns) {
  switch (type) {
    case TINYGLTF_TYPE_SCALAR: components = 1; columns = 0; return true;
    case TINYGLTF_TYPE_VEC2: components = 2; columns = 0; return true;
    case TINYGLTF_TYPE_VEC3: components = 3; columns = 0; return true;
    case TINYGLTF_TYPE_VEC4: components = 4; columns = 0; return true;
    case TINYGLTF_TYPE_MAT2: components = 4; columns = 2; return true;
    case TINYGLTF_TYPE_MAT3: components = 9; columns = 3; return true;
    case TINYGLTF_TYPE_MAT4: components = 16; columns = 4; return true;
    default: return false;
  }
}

// The bytes [offset, offset + size) of a buffer view, clipped to its buffer; null when the view or
// its buffer doesn't exist. end receives the usable size from the returned pointer.
const uint8_t* ViewBytes(const tinygltf::Model& model, int viewIndex, uint64_t offset, uint64_t& size) {
  // Cleared first, so every null return also reports no usable bytes.
  size = 0;
  const tinygltf::BufferView* view = GltfAt(model.bufferViews, viewIndex);
  const tinygltf::Buffer* buffer = view ? GltfAt(model.buffers, view->buffer) : nullptr;
  if (!buffer) return nullptr;
  const std::vector<unsigned char>& data = buffer->data;
  const uint64_t viewStart = view->byteOffset;
  if (viewStart > data.size()) return nullptr;
  // Each start is compared before it is subtracted, so the unsigned differences can't wrap. In a
  // buffer of 100 bytes, a view at 80 claiming 40 is cut to 20, and an offset of 8 leaves 12.
  const uint64_t viewLength = std::min<uint64_t>(view->byteLength, data.size() - viewStart);
  if (offset > viewLength) return nullptr;
  size = viewLength - offset;
  return data.data() + viewStart + offset;
}

// Reads one sparse index. The bytes may lie at any alignment, hence memcpy. The default case
// serves 32-bit indices, as BuildSparse admits only the three unsigned types.
uint32_t IndexAt(const uint8_t* p, int componentType) {
  switch (componentType) {
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return p[0];
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    default: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

}  // namespace

// Works out the element layout first, then how many elements the dense bytes hold, then the sparse
// part. An early return comes before the count is set, so an invalid reader has no elements.
AccessorReader::AccessorReader(const tinygltf::Model& model, int accessor) {
  const tinygltf::Accessor* found = GltfAt(model.accessors, accessor);
  if (!found) return;
  const tinygltf::Accessor& a = *found;
  m_componentType = a.componentType;
  m_componentSize = ComponentSize(a.componentType);
  int columns = 0;
  if (m_componentSize == 0 || !Shape(a.type, m_components, columns)) return;
  m_matrix = columns > 0;
  m_normalized = a.normalized;
  if (m_matrix) {
    m_columns = columns;
    const int column = columns * m_componentSize;  // a column holds as many rows as there are columns
    // Rounds each matrix column up to 4 bytes. A 3x3 matrix of bytes has 3-byte columns stored 4
    // apart, making an element of 12 bytes.
    m_columnStride = (column + 3) & ~3;
    m_elementSize = static_cast<size_t>(m_columnStride) * static_cast<size_t>(columns);
  } else {
    m_columns = 1;
    m_columnStride = m_components * m_componentSize;
    m_elementSize = static_cast<size_t>(m_columnStride);
  }
  m_count = a.count;
  m_valid = true;

  // A view the file doesn't have leaves the elements without data, as an accessor without a view.
  if (const tinygltf::BufferView* view = GltfAt(model.bufferViews, a.bufferView)) {
    uint64_t size = 0;
    const uint8_t* base = ViewBytes(model, a.bufferView, a.byteOffset, size);
    // A stride of 0 in the view means tightly packed elements.
    m_denseStride = view->byteStride != 0 ? view->byteStride : m_elementSize;
    if (base && size >= m_elementSize) {
      m_dense = base;
      // The last element needs only its own size, not a whole stride. With 100 bytes, 12-byte
      // elements and a stride of 16, 88 / 16 + 1 gives 6 elements, the last at bytes 80 to 91. The
      // size test above keeps the subtraction from wrapping.
      m_denseCount = static_cast<size_t>(std::min<uint64_t>((size - m_elementSize) / m_denseStride + 1, m_count));
    }
  }
  // Only dense data counts here; sparse substitutions don't make an accessor covered. An accessor
  // of no elements is covered.
  m_covered = m_count == 0 || (m_dense && m_denseCount == m_count);
  if (a.sparse.isSparse) BuildSparse(model, a);
}

// Builds the sorted substitution table. The members are assigned only at the end, so any failed
// check leaves the reader with its dense data alone. It needs the element size and count already
// set.
void AccessorReader::BuildSparse(const tinygltf::Model& model, const tinygltf::Accessor& a) {
  if (a.sparse.count <= 0 || a.sparse.indices.byteOffset < 0 || a.sparse.values.byteOffset < 0) return;
  const int indexType = a.sparse.indices.componentType;
  if (indexType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE && indexType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT &&
      indexType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT)
    return;
  const uint64_t count = static_cast<uint64_t>(a.sparse.count);
  const uint64_t indexSize = static_cast<uint64_t>(ComponentSize(indexType));
  uint64_t indexBytes = 0, valueBytes = 0;
  const uint8_t* indices =
      ViewBytes(model, a.sparse.indices.bufferView, static_cast<uint64_t>(a.sparse.indices.byteOffset), indexBytes);
  const uint8_t* values =
      ViewBytes(model, a.sparse.values.bufferView, static_cast<uint64_t>(a.sparse.values.byteOffset), valueBytes);
  // Dividing the available bytes, rather than multiplying the count, avoids overflow with a huge
  // count. It also bounds the count by real data before the reserve below.
  if (!indices || !values || indexBytes / indexSize < count || valueBytes / m_elementSize < count) return;

  std::vector<std::pair<uint32_t, uint32_t>> slots;
  slots.reserve(static_cast<size_t>(count));
  for (uint64_t k = 0; k < count; ++k) {
    const uint32_t index = IndexAt(indices + k * indexSize, indexType);
    if (index >= m_count) return;  // names an element the accessor doesn't have
    slots.emplace_back(index, static_cast<uint32_t>(k));
  }
  // The stable sort keeps repeated indices in file order. Indices 5, 2, 5 become (2, 1), (5, 0),
  // (5, 2), so the later value for element 5 stays behind the earlier one.
  std::stable_sort(slots.begin(), slots.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  m_sparse = std::move(slots);
  m_sparseValues = values;
}

// Null past the last element that fits, which the readers turn into zeros.
const uint8_t* AccessorReader::DenseElement(size_t i) const {
  return m_dense && i < m_denseCount ? m_dense + i * m_denseStride : nullptr;
}

const uint8_t* AccessorReader::SparseElement(size_t i) const {
  if (m_sparse.empty()) return nullptr;
  // Finds the first entry beyond i, so the one before it is the last entry for i if there is any.
  // The test below compares with the full i, so an index shortened by the cast can't match a wrong
  // element.
  auto it = std::upper_bound(m_sparse.begin(), m_sparse.end(), static_cast<uint32_t>(i),
                             [](uint32_t value, const auto& slot) { return value < slot.first; });
  if (it == m_sparse.begin() || (it - 1)->first != i) return nullptr;
  return m_sparseValues + static_cast<size_t>((it - 1)->second) * m_elementSize;  // the last one wins
}

// Finds component c by column, then row, so that column padding is skipped. In a 3x3 matrix of
// bytes, c = 4 is column 1, row 1, at byte 1 * 4 + 1 = 5. Other shapes have one column, so c is
// the row. A double holds every 32-bit integer exactly, which ReadIntegers relies on.
double AccessorReader::Component(const uint8_t* element, int c) const {
  const int column = c / (m_components / m_columns);
  const int row = c % (m_components / m_columns);
  const uint8_t* p = element + column * m_columnStride + row * m_componentSize;
  switch (m_componentType) {
    case TINYGLTF_COMPONENT_TYPE_BYTE: return static_cast<int8_t>(p[0]);
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return p[0];
    case TINYGLTF_COMPONENT_TYPE_SHORT: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    // Only float is left here, since the constructor rejects types of unknown size.
    default: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

bool AccessorReader::ReadFloats(size_t i, float* out, int n) const {
  if (!m_valid || i >= m_count) return false;
  // A substitution takes precedence over the dense data; with neither, the components are zero.
  const uint8_t* element = SparseElement(i);
  if (!element) element = DenseElement(i);
  const int components = std::min(n, m_components);
  for (int c = 0; c < components; ++c) {
    if (!element) {
      out[c] = 0.0f;
      continue;
    }
    const double v = Component(element, c);
    if (!m_normalized) {
      out[c] = static_cast<float>(v);
      continue;
    }
    switch (m_componentType) {
      // Signed types have one value below the symmetric range: -128 / 127 is about -1.008 and is
      // held at -1.
      case TINYGLTF_COMPONENT_TYPE_BYTE: out[c] = static_cast<float>(std::max(v / 127.0, -1.0)); break;
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: out[c] = static_cast<float>(v / 255.0); break;
      case TINYGLTF_COMPONENT_TYPE_SHORT: out[c] = static_cast<float>(std::max(v / 32767.0, -1.0)); break;
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: out[c] = static_cast<float>(v / 65535.0); break;
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: out[c] = static_cast<float>(v / 4294967295.0); break;
      default: out[c] = static_cast<float>(v); break;
    }
  }
  return true;
}

bool AccessorReader::ReadIntegers(size_t i, int64_t* out, int n) const {
  if (!m_valid || i >= m_count) return false;
  const uint8_t* element = SparseElement(i);
  if (!element) element = DenseElement(i);
  const int components = std::min(n, m_components);
  // Float components give 0 instead of being truncated to integers.
  const bool integers = m_componentType != TINYGLTF_COMPONENT_TYPE_FLOAT;
  for (int c = 0; c < components; ++c)
    out[c] = element && integers ? static_cast<int64_t>(Component(element, c)) : 0;
  return true;
}

}  // namespace qs
