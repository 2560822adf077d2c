#pragma once
// The entity handle every system passes around; the registry that hands them out is in scene/.
#include <cstdint>

namespace qs {

// A handle: 20 bits of index and 12 bits of version. All bits set is the null entity.
enum class Entity : uint32_t {};

inline constexpr Entity NullEntity{0xFFFFFFFFu};
inline constexpr uint32_t kEntityIndexBits = 20;
inline constexpr uint32_t kEntityIndexMask = 0xFFFFFu;
inline constexpr uint32_t kEntityVersionMask = 0xFFFu;

constexpr uint32_t EntityIndex(Entity e) { return static_cast<uint32_t>(e) & kEntityIndexMask; }
constexpr uint32_t EntityVersion(Entity e) { return static_cast<uint32_t>(e) >> kEntityIndexBits; }
constexpr Entity MakeEntity(uint32_t index, uint32_t version) {
  return Entity{(index & kEntityIndexMask) | ((version & kEntityVersionMask) << kEntityIndexBits)};
}

}  // namespace qs
