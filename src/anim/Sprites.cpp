// Sprite flip-books: a run of consecutive grid cells stepped at a fixed rate, once or in a loop;
// whatever sets the cell, it is kept inside the grid.
#include <algorithm>
#include <cmath>

#include "anim/AnimationOptions.h"
#include "scene/Scene.h"

namespace qs {

namespace {

void StepSprite(Sprite& sprite, float dt) {
  const int64_t n = std::max<int32_t>(sprite.frame_count, 1);
  if (sprite.play && sprite.fps > 0.0f && n > 1) {
    sprite.time += dt;
    // Kept in double and bounded: a long-running or hostile rate cannot overflow the cell index.
    const double cells = std::floor(double(sprite.time) * double(sprite.fps));
    int64_t k = std::isfinite(cells) ? int64_t(std::clamp(cells, -1e15, 1e15)) : 0;
    if (sprite.loop) {
      k = ((k % n) + n) % n;
    } else if (k >= n - 1) {
      k = n - 1;
      sprite.play = false;
    }
    sprite.current_frame = int32_t(std::clamp<int64_t>(int64_t(sprite.first_frame) + k, INT32_MIN, INT32_MAX));
  }
  const int64_t cellCount = int64_t(std::max(sprite.grid.x, 1)) * int64_t(std::max(sprite.grid.y, 1));
  sprite.current_frame = int32_t(std::clamp<int64_t>(sprite.current_frame, 0, cellCount - 1));
}

}  // namespace

void UpdateSprites(Scene& scene, float dt) {
  Storage<Sprite>* sprites = scene.registry.FindStorage<Sprite>();
  if (!sprites) return;
  Sprite* values = sprites->Raw();
  for (size_t i = sprites->Size(); i-- > 0;) StepSprite(values[i], dt);
}

}  // namespace qs
