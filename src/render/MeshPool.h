// The two process-wide OpenGL buffers that hold every mesh's vertices and indices while OpenGL draws,
// and the one vertex array object that describes them. A mesh owns a range of each pool, so switching
// meshes needs no buffer or vertex-array change: a draw only passes its index offset and base vertex.
// Ranges are handed out first fit from a free list; a pool only grows (at least doubling), and growth
// copies the old contents to the start of the new buffer, so offsets that meshes hold stay valid.
//
// Only used while qs::glObjectsEnabled is true. Main thread only (the thread owning the context).
#pragma once

#include <cstdint>
#include <map>

namespace qs {

class MeshPool {
 public:
  // elementSize: 88 for vertices, 4 for indices. The pool starts empty with no buffer.
  explicit MeshPool(uint64_t elementSize) : m_elementSize(elementSize) {}
  ~MeshPool();
  MeshPool(const MeshPool&) = delete;
  MeshPool& operator=(const MeshPool&) = delete;

  // The first element of a free range of count elements, taken first fit; grows the pool (setting grew)
  // when no range is long enough. A count of 0 takes nothing and answers 0.
  uint64_t Allocate(uint64_t count, bool& grew);
  // Gives a range back, merged with the free ranges it touches; a count of 0 does nothing.
  void Free(uint64_t first, uint64_t count);
  // Moves the contents into a new buffer of newCapacity elements and frees the added tail; nothing when
  // newCapacity is not above the capacity.
  void Grow(uint64_t newCapacity);
  // Writes count elements at the element first of the buffer.
  void Upload(uint64_t first, uint64_t count, const void* data) const;

  uint32_t Buffer() const { return m_buffer; }  // 0 before the first growth
  uint64_t ElementSize() const { return m_elementSize; }
  uint64_t Capacity() const { return m_capacity; }  // in elements
  // First element -> length of each free range; no two entries touch.
  const std::map<uint64_t, uint64_t>& FreeRanges() const { return m_free; }

 private:
  uint32_t m_buffer = 0;
  uint64_t m_elementSize;
  uint64_t m_capacity = 0;
  std::map<uint64_t, uint64_t> m_free;
};

struct MeshPools {
  static constexpr uint64_t kInitialVertices = 65536;
  static constexpr uint64_t kInitialIndices = 262144;
  static constexpr uint32_t kInstanceIdLocation = 6;

  MeshPool vertices{88};
  MeshPool indices{4};
  uint32_t vertex_array = 0;       // 0 before its set-up
  uint32_t instance_id_buffer = 0;  // the buffer feeding attribute 6; 0 when none was given

  // The process's pools, made on first use and never destroyed.
  static MeshPools& Get();
  // Gives both pools their first buffer when they have none yet.
  void EnsureBuffers();
  // Creates the vertex array object if needed and points attributes 0 to 5 and 7 at the vertex pool
  // and the element buffer at the index pool; the vertex array binding in force is kept.
  void SetupVertexArray();
};

}  // namespace qs
