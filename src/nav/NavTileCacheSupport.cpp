// The tile cache's support objects: the linear scratch allocator and the pass-through compressor.
#include "nav/NavigationImpl.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace qs {

// calloc takes the zeroed buffer from fresh pages: only the part that builds touch costs anything.
LinearAllocator::LinearAllocator() : m_buffer(static_cast<unsigned char*>(std::calloc(kCapacity, 1))) {
  if (!m_buffer) throw std::bad_alloc();
}

void LinearAllocator::reset() { m_top = 0; }

void* LinearAllocator::alloc(const size_t size) {
  const size_t rounded = (size + 15) & ~static_cast<size_t>(15);
  if (rounded < size || rounded > kCapacity - m_top) return nullptr;
  void* result = m_buffer.get() + m_top;
  m_top += rounded;
  return result;
}

void LinearAllocator::free(void*) {}

int PassThroughCompressor::maxCompressedSize(const int bufferSize) { return bufferSize; }

dtStatus PassThroughCompressor::compress(const unsigned char* buffer, const int bufferSize, unsigned char* compressed,
                                         const int maxCompressedSize, int* compressedSize) {
  if (maxCompressedSize < bufferSize) return DT_FAILURE;
  std::memcpy(compressed, buffer, static_cast<size_t>(bufferSize));
  *compressedSize = bufferSize;
  return DT_SUCCESS;
}

dtStatus PassThroughCompressor::decompress(const unsigned char* compressed, const int compressedSize,
                                           unsigned char* buffer, const int maxBufferSize, int* bufferSize) {
  if (maxBufferSize < compressedSize) return DT_FAILURE;
  std::memcpy(buffer, compressed, static_cast<size_t>(compressedSize));
  *bufferSize = compressedSize;
  return DT_SUCCESS;
}

}  // namespace qs
