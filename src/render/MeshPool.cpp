// First-fit ranges in growable OpenGL buffers, and the vertex array over the two mesh pools.
// Data goes in through the copy targets, so no upload disturbs the element buffer of whatever vertex
// array happens to be bound.
#include "render/MeshPool.h"

#include <algorithm>

#include "app/core/GlLoader.h"

namespace qs {

// The function pointer is tested as well as the name, so a pool can be destroyed where the OpenGL
// loader never filled it in.
MeshPool::~MeshPool() {
  if (m_buffer != 0 && glDeleteBuffers) glDeleteBuffers(1, &m_buffer);
}

// Scans the free ranges in ascending order and cuts count elements from the front of the first
// that fits: with 40 free at 60, a request for 30 returns 60 and leaves 10 free at 90. The flag
// grew is only ever set to true, so the caller clears it beforehand.
uint64_t MeshPool::Allocate(uint64_t count, bool& grew) {
  if (count == 0) return 0;
  for (;;) {
    for (auto it = m_free.begin(); it != m_free.end(); ++it) {
      if (it->second < count) continue;
      const uint64_t first = it->first;
      const uint64_t rest = it->second - count;
      m_free.erase(it);
      if (rest > 0) m_free.emplace(first + count, rest);
      return first;
    }
    // The added tail is at least count elements long, so the next scan succeeds and the loop ends.
    Grow(std::max(2 * m_capacity, m_capacity + count));
    grew = true;
  }
}

// The range must be one the caller holds, with its full count. With 0..9 and 30..39 free, giving
// back 10..29 first absorbs the range at 30, then extends the one at 0 to 40 elements.
void MeshPool::Free(uint64_t first, uint64_t count) {
  if (count == 0) return;
  auto next = m_free.find(first + count);
  if (next != m_free.end()) {
    count += next->second;
    m_free.erase(next);
  }
  auto after = m_free.lower_bound(first);
  // Only the entry just before first can end exactly there, so one step back is enough to look for
  // a lower neighbour.
  if (after != m_free.begin()) {
    auto before = std::prev(after);
    if (before->first + before->second == first) {
      before->second += count;
      return;
    }
  }
  m_free.emplace(first, count);
}

void MeshPool::Grow(uint64_t newCapacity) {
  if (newCapacity <= m_capacity) return;
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_COPY_WRITE_BUFFER, buffer);
  glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(newCapacity * m_elementSize), nullptr,
               GL_STATIC_DRAW);
  // The old contents are copied before their buffer is deleted, and to offset 0, which keeps the
  // offsets already handed out valid.
  if (m_buffer != 0) {
    glBindBuffer(GL_COPY_READ_BUFFER, m_buffer);
    glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0,
                        static_cast<GLsizeiptr>(m_capacity * m_elementSize));
    glBindBuffer(GL_COPY_READ_BUFFER, 0);
    glDeleteBuffers(1, &m_buffer);
  }
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
  m_buffer = buffer;
  const uint64_t oldCapacity = m_capacity;
  m_capacity = newCapacity;
  // Going through Free joins the new tail to a free range that ended at the old capacity; the
  // first growth makes the whole pool one free range.
  Free(oldCapacity, newCapacity - oldCapacity);
}

void MeshPool::Upload(uint64_t first, uint64_t count, const void* data) const {
  if (count == 0 || m_buffer == 0) return;
  glBindBuffer(GL_COPY_WRITE_BUFFER, m_buffer);
  glBufferSubData(GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(first * m_elementSize),
                  static_cast<GLsizeiptr>(count * m_elementSize), data);
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
}

MeshPools& MeshPools::Get() {
  // Never destroyed: meshes may outlive any static destructor order, and the context dies with the
  // process anyway.
  static MeshPools* pools = new MeshPools;
  return *pools;
}

void MeshPools::EnsureBuffers() {
  if (vertices.Buffer() == 0) vertices.Grow(kInitialVertices);
  if (indices.Buffer() == 0) indices.Grow(kInitialIndices);
}

// Attribute pointers and the element binding record buffer names, so this has to run again after
// either pool grows into a new buffer.
void MeshPools::SetupVertexArray() {
  if (vertex_array == 0) glGenVertexArrays(1, &vertex_array);
  GLint previous = 0;
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previous);
  glBindVertexArray(vertex_array);
  glBindBuffer(GL_ARRAY_BUFFER, vertices.Buffer());
  struct Attribute {
    GLuint location;
    GLint floats;
    uintptr_t offset;
  };
  // Location, float count and byte offset of each Vertex field: uv follows two 3-float fields,
  // hence 24. Location 6 is left out because it takes per-instance ids from another buffer.
  constexpr Attribute kAttributes[] = {{0, 3, 0},  {1, 3, 12}, {2, 2, 24}, {3, 4, 32},
                                       {4, 4, 48}, {5, 4, 64}, {7, 2, 80}};
  for (const Attribute& a : kAttributes) {
    glEnableVertexAttribArray(a.location);
    glVertexAttribPointer(a.location, a.floats, GL_FLOAT, GL_FALSE, 88, reinterpret_cast<const void*>(a.offset));
  }
  // The element buffer binding belongs to the bound vertex array, so it is set before the previous
  // one is bound again.
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indices.Buffer());
  glBindVertexArray(static_cast<GLuint>(previous));
}

}  // namespace qs
