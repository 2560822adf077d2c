// The matrix and sheet frame of a sprite quad, shared by the sprite pass, the sprite shadows and the
// particles. Pure; any thread.
#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

namespace qs {

struct Sprite;

// world x M, M's columns: axis u x width, axis v x height, their normalised cross product, the
// centre. The quad mesh spans -0.5..0.5 in x and y.
glm::mat4 SpriteMatrix(const Sprite& sprite, const glm::mat4& world);

struct SpriteFrameUv {
  glm::vec4 transform{1.0f, 1.0f, 0.0f, 0.0f};  // UV scale (xy) and offset (zw)
  glm::vec4 clamp{0.0f, 0.0f, 1.0f, 1.0f};      // the frame's UV rectangle, inset by half a texel
};

// The current frame's cell of the sheet (a grid below 1 x 1 counts as 1 x 1, a frame past the last
// shows the last), flipped as the sprite asks.
SpriteFrameUv SpriteFrame(const Sprite& sprite);

}  // namespace qs
