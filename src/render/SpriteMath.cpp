/*
 * Builds a sprite quad's world matrix and finds the rectangle of its sheet that the current frame
 * shows. The two functions are independent and read only their arguments. The sprite's two axes
 * must not be parallel, or the normal has no direction.
 */
#include "render/SpriteMath.h"

#include "scene/SceneComponents.h"

#include <algorithm>

#include <glm/geometric.hpp>

namespace qs {

glm::mat4 SpriteMatrix(const Sprite& sprite, const glm::mat4& world) {
  glm::mat4 m(1.0f);
  m[0] = glm::vec4(sprite.axis_u * sprite.size.x, 0.0f);
  m[1] = glm::vec4(sprite.axis_v * sprite.size.y, 0.0f);
  m[2] = glm::vec4(glm::normalize(glm::cross(sprite.axis_u, sprite.axis_v)), 0.0f);
  m[3] = glm::vec4(sprite.center, 1.0f);
  return world * m;
}

SpriteFrameUv SpriteFrame(const Sprite& sprite) {
  const int columns = std::max(sprite.grid.x, 1);
  const int rows = std::max(sprite.grid.y, 1);
  // On a 4 x 2 sheet frame 6 is column 2, row 1: offset (0.5, 0.5).
  const int frame = std::clamp(sprite.current_frame, 0, columns * rows - 1);
  const float cellU = static_cast<float>(frame % columns) / static_cast<float>(columns);
  const float cellV = static_cast<float>(frame / columns) / static_cast<float>(rows);
  const float width = 1.0f / static_cast<float>(columns);
  const float height = 1.0f / static_cast<float>(rows);
  SpriteFrameUv out;
  out.transform = {width, height, cellU, cellV};
  if (sprite.flip_x) {
    // Runs backwards from the cell's far edge.
    out.transform.x = -width;
    out.transform.z = cellU + width;
  }
  if (sprite.flip_y) {
    out.transform.y = -height;
    out.transform.w = cellV + height;
  }
  glm::vec2 inset(0.0f);
  // Half a texel keeps linear filtering out of neighbouring cells.
  if (!sprite.pixelated) {
    inset = {0.5f / static_cast<float>(std::max(sprite.image_size.x, 1)),
             0.5f / static_cast<float>(std::max(sprite.image_size.y, 1))};
  }
  out.clamp = {cellU + inset.x, cellV + inset.y, cellU + width - inset.x, cellV + height - inset.y};
  return out;
}

}  // namespace qs
