/*
 * Derives the frame constants for drawing the scene as a flat mirror shows it, and sizes a buffer
 * of instance IDs. The camera's block is copied, then its matrices, eye and direction are
 * reflected about the plane, and the projection's near plane is moved onto the mirror. Planes are
 * a normal and an offset w, with dot(n, p) + w = 0 on the plane; the normal must have unit length,
 * as nothing here normalises it.
 */
#include "vk/FrameBlock.h"

#include <algorithm>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

namespace qs::vk {

// Subtracts twice the distance along the normal. For the plane y = 2, given as (0, 1, 0, -2), a
// point at y = 5 goes to -5 + 4 = -1.
glm::mat4 ReflectionMatrix(const glm::vec4& plane) {
  const glm::vec3 n(plane);
  glm::mat4 r(1.0f);
  for (int c = 0; c < 3; ++c)
    for (int row = 0; row < 3; ++row) r[c][row] -= 2.0f * n[row] * n[c];
  r[3] = glm::vec4(-2.0f * plane.w * n, 1.0f);
  return r;
}

// Rewrites only the z row, so x, y and w are unchanged. Points on plane c, given in view space,
// come out with z = -w, the near limit of a projection with depth from -1 to 1. The corner q,
// opposite the plane, sets the scale so that it lands on the far limit.
glm::mat4 ObliqueProjection(const glm::mat4& p, const glm::vec4& c) {
  auto sign = [](float v) { return v > 0.0f ? 1.0f : v < 0.0f ? -1.0f : 0.0f; };
  const glm::vec4 q = glm::inverse(p) * glm::vec4(sign(c.x), sign(c.y), 1.0f, 1.0f);
  const glm::vec4 scaled = c * (2.0f / glm::dot(c, q));
  glm::mat4 out = p;
  for (int col = 0; col < 4; ++col) out[col][2] = scaled[col] - p[col][3];
  return out;
}

glm::mat4 MirrorViewProjection(const glm::mat4& view, const glm::mat4& projection, glm::vec4 plane,
                               const glm::vec3& cameraPosition) {
  // The camera must be on the positive side, because clipping keeps that side; a plane given the
  // other way round is negated, which leaves its reflection the same.
  if (glm::dot(glm::vec3(plane), cameraPosition) + plane.w < 0.0f) plane = -plane;
  const glm::mat4 mirrorView = view * ReflectionMatrix(plane);
  // Planes transform by the inverse transpose, not by the matrix that moves points.
  const glm::vec4 viewPlane = glm::transpose(glm::inverse(mirrorView)) * plane;
  return ObliqueProjection(projection, viewPlane) * mirrorView;
}

GpuFrameBlock MirrorFrameBlock(const GpuFrameBlock& camera, const glm::mat4& view, const glm::mat4& projection,
                               glm::vec4 plane, uint32_t renderWidth, uint32_t renderHeight) {
  const glm::vec3 eye(camera.cameraPos);
  if (glm::dot(glm::vec3(plane), eye) + plane.w < 0.0f) plane = -plane;
  const glm::mat4 reflect = ReflectionMatrix(plane);
  const glm::mat4 viewProj = MirrorViewProjection(view, projection, plane, eye);
  GpuFrameBlock m = camera;
  // The previous matrix equals the current one, so the camera adds no motion between frames.
  m.viewProj = m.curViewProj = m.prevViewProj = viewProj;
  m.invViewProj = glm::inverse(projection * view * reflect);
  m.invViewProjJ = glm::inverse(viewProj);
  // The eye is a point, with w = 1, and takes the reflection's offset; the direction below uses w
  // = 0 and is only turned.
  m.cameraPos = glm::vec4(glm::vec3(reflect * glm::vec4(eye, 1.0f)), 0.0f);
  m.cameraForward = glm::vec4(glm::vec3(reflect * glm::vec4(glm::vec3(camera.cameraForward), 0.0f)), 0.0f);
  m.params3 = {0.0f, float(std::max(renderWidth / 2, 1u)), float(std::max(renderHeight / 2, 1u)), 8.0f};
  m.rt = glm::vec4(0.0f);
  m.materialFlags.w = 0.0f;  // no lamp lists
  m.decalGrid.z = 0.0f;      // no decals
  return m;
}

// Four bytes an ID: blended draws count once, opaque draws once for each lamp tile and page draw
// plus eight times more. With 10 blended, 100 opaque, 2 tiles and 6 page draws that is 4 * (10 +
// 16 * 100) + 4 = 6444. The last 4 keep the size above zero when there are no draws.
uint64_t InstanceIdBytes(uint64_t blendedDraws, uint64_t opaqueDraws, uint64_t lampTiles, uint64_t vsmPageDraws) {
  return 4 * (blendedDraws + (lampTiles + vsmPageDraws + 8) * opaqueDraws) + 4;
}

}  // namespace qs::vk
