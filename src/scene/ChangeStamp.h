// The change stamp: a 64-bit FNV-1a hash from one fixed start value, shared by the texture caches,
// the pipeline-cache key, the ray-tracing scene's change test and the replay's world hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qs {

constexpr uint64_t kChangeStampStart = 0x14650fb0739d0383ull;
constexpr uint64_t kChangeStampPrime = 0x100000001b3ull;

// Folds the bytes into the stamp (start a new stamp with kChangeStampStart).
constexpr uint64_t ChangeStamp(const void* data, size_t size, uint64_t stamp = kChangeStampStart) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    stamp ^= bytes[i];
    stamp *= kChangeStampPrime;
  }
  return stamp;
}

constexpr uint64_t ChangeStamp(std::string_view text, uint64_t stamp = kChangeStampStart) {
  for (char c : text) {
    stamp ^= static_cast<unsigned char>(c);
    stamp *= kChangeStampPrime;
  }
  return stamp;
}

}  // namespace qs
