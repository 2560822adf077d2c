// The geometry of drawn ropes: cylinders appended to vertex lists, the unit rope segment and the
// three-pronged hook. Both meshes are made once and shared by every rope of the run.
#include "anim/RopeVisual.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtx/quaternion.hpp>
#include <glm/mat3x3.hpp>

#include "render/Mesh.h"

namespace qs {
namespace {

constexpr int kColumns = 8;
constexpr float kTwoPi = 6.28318530718f;

}  // namespace

void AppendCylinder(std::vector<Vertex>& vertices, std::vector<uint32_t>& indices, const glm::mat4& m) {
  // Indices count from the start of the whole list, so this offset lets several cylinders share
  // one mesh; the hook packs seven into one.
  const uint32_t base = static_cast<uint32_t>(vertices.size());
  const glm::mat3 linear(m);
  // The inverse transpose keeps normals square to the surface when m stretches the axes unequally,
  // as AddCylinder's matrix does. It needs an invertible linear part.
  const glm::mat3 normalMatrix = glm::transpose(glm::inverse(linear));
  const glm::vec3 tangent = glm::normalize(linear * glm::vec3(0.0f, 1.0f, 0.0f));
  for (int c = 0; c <= kColumns; ++c) {
    const float angle = kTwoPi * float(c) / float(kColumns);
    const float cs = std::cos(angle), sn = std::sin(angle);
    for (int ring = 0; ring < 2; ++ring) {
      Vertex v;
      v.position = glm::vec3(m * glm::vec4(0.5f * cs, float(ring), 0.5f * sn, 1.0f));
      v.normal = glm::normalize(normalMatrix * glm::vec3(cs, 0.0f, sn));
      v.uv = glm::vec2(float(c) / float(kColumns), float(ring));
      v.tangent = glm::vec4(tangent, 1.0f);
      vertices.push_back(v);
    }
  }
  for (uint32_t c = 0; c < uint32_t(kColumns); ++c) {
    // Each column pushed its bottom vertex, then its top, so q and q + 1 are this column and q + 2
    // and q + 3 the next. The last quad (c = 7) uses base + 14 to base + 17, ending on the
    // repeated seam column, so no index has to wrap round.
    const uint32_t q = base + 2 * c;
    indices.insert(indices.end(), {q, q + 1, q + 2, q + 2, q + 1, q + 3});
  }
}

void AddCylinder(std::vector<Vertex>& vertices, std::vector<uint32_t>& indices, glm::vec3 from, glm::vec3 to,
                 float thickness) {
  const glm::vec3 d = to - from;
  const float length = glm::length(d);
  const glm::quat turn = length > 0.0f ? glm::rotation(glm::vec3(0.0f, 1.0f, 0.0f), d / length) : glm::quat(1, 0, 0, 0);
  // Read from right to left: the cylinder is stretched while its axis is still +Y, then turned,
  // then moved to `from`. The unit radius is 0.5, so scaling by thickness makes it the diameter:
  // 0.018 gives a radius of 0.009.
  const glm::mat4 m = glm::translate(glm::mat4(1.0f), from) * glm::toMat4(turn) *
                      glm::scale(glm::mat4(1.0f), glm::vec3(thickness, length, thickness));
  AppendCylinder(vertices, indices, m);
}

const std::shared_ptr<Mesh>& MakeUnitCylinderMesh() {
  // Never freed: a mesh outliving the renderer would hand its pool ranges back too late.
  static const auto* mesh = [] {
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
    AppendCylinder(vertices, indices, glm::mat4(1.0f));
    return new std::shared_ptr<Mesh>(std::make_shared<Mesh>(std::move(vertices), std::move(indices)));
  }();
  return *mesh;
}

const std::shared_ptr<Mesh>& MakeGrappleHookMesh() {
  static const auto* mesh = [] {
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
    AddCylinder(vertices, indices, glm::vec3(0.0f, -0.15f, 0.0f), glm::vec3(0.0f), 0.018f);
    for (int prong = 0; prong < 3; ++prong) {
      // Prongs stand 120 degrees apart around Y. Prong 0 runs from the shank to its knee at (0.04,
      // -0.025, 0), then to its point at (0.05, -0.06, 0), bent back towards the rope side.
      const float t = kTwoPi * float(prong) / 3.0f;
      const float cs = std::cos(t), sn = std::sin(t);
      const glm::vec3 knee(0.04f * cs, -0.025f, 0.04f * sn);
      AddCylinder(vertices, indices, glm::vec3(0.0f, -0.01f, 0.0f), knee, 0.012f);
      AddCylinder(vertices, indices, knee, glm::vec3(0.05f * cs, -0.06f, 0.05f * sn), 0.01f);
    }
    return new std::shared_ptr<Mesh>(std::make_shared<Mesh>(std::move(vertices), std::move(indices)));
  }();
  return *mesh;
}

}  // namespace qs
