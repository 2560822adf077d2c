// The sprite pass's records: one a visible sprite, sorted into draw order, and the 192-byte
// instances pbr.vert reads at storage binding 11. Pure; main thread.
#pragma once

#include <cstddef>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

namespace qs {

struct Sprite;

struct SpriteDrawRecord {
  const Sprite* sprite = nullptr;
  glm::mat4 model{1.0f};
  glm::mat4 previous{1.0f};
  float view_depth = 0.0f;
};

struct SpriteInstance {
  glm::mat4 model;
  glm::mat4 prev;
  glm::vec4 uv;      // UV scale and offset of the current frame
  glm::vec4 clamp;   // the frame's UV rectangle
  glm::vec4 color;
  glm::vec4 params;  // x: unlit brightness (0: lit)
};
static_assert(sizeof(SpriteInstance) == 192);

// Layer, then order, then cut-outs (grouped by picture) before blended sprites, each far to near.
void SortSprites(std::vector<SpriteDrawRecord>& records);
// The end of the run from record i: the sprites after it with the same picture and flags.
size_t SpriteRunEnd(const std::vector<SpriteDrawRecord>& records, size_t i);
SpriteInstance MakeSpriteInstance(const SpriteDrawRecord& record);

}  // namespace qs
