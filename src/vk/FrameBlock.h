// The mirror's frame block and the frame's upload sizes, as pure functions. Any thread.
#pragma once

#include <cstdint>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "vk/FrameRecords.h"

namespace qs::vk {

// The reflection in the plane n . x + d = 0 (n unit): I - 2 n n^T with translation -2 d n.
glm::mat4 ReflectionMatrix(const glm::vec4& plane);
// An OpenGL-style projection whose near plane is the view-space plane (visible side positive).
glm::mat4 ObliqueProjection(const glm::mat4& projection, const glm::vec4& viewPlane);
// The mirror's view-projection: P with its near plane on the mirror, times V x R. The plane faces
// the camera (flipped here when it doesn't).
glm::mat4 MirrorViewProjection(const glm::mat4& view, const glm::mat4& projection, glm::vec4 plane,
                               const glm::vec3& cameraPosition);
// The mirror's block from the camera's: its matrices, the reflected camera and half the render size.
GpuFrameBlock MirrorFrameBlock(const GpuFrameBlock& camera, const glm::mat4& view, const glm::mat4& projection,
                               glm::vec4 plane, uint32_t renderWidth, uint32_t renderHeight);
// Bytes of the instance-id list: a 32-bit entry per blended draw and per opaque draw in each list
// a frame may record (the lamp tiles', the virtual shadow pages', and eight more: pre-pass, scene,
// four cascades, mirror, SpaceWarp), plus the write counter.
uint64_t InstanceIdBytes(uint64_t blendedDraws, uint64_t opaqueDraws, uint64_t lampTiles, uint64_t vsmPageDraws);

}  // namespace qs::vk
