// The glove's meshes and the shared hand assets (see VrHandMeshes.h).
#include "xr/VrHandMeshes.h"

#include <glm/gtc/matrix_inverse.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "render/Material.h"
#include "render/Mesh.h"

namespace qs {

// The row order is a contract: kThumb, the holding angles, the numbers from FingerOfName and the 3
// * finger + joint slots all index by it. Reordering rows means changing those as well.
const FingerSpec kFingerTable[kFingerCount] = {
    {"Index", {0.031f, 0.046f, 0.0f}, {0.1f, 1.0f, 0.0f}, 0.0092f, {0.04f, 0.024f, 0.019f}, {70.0f, 95.0f, 55.0f}},
    {"Middle", {0.01f, 0.049f, 0.0f}, {0.02f, 1.0f, 0.0f}, 0.0096f, {0.044f, 0.027f, 0.021f}, {75.0f, 95.0f, 55.0f}},
    {"Ring", {-0.01f, 0.047f, 0.0f}, {-0.05f, 1.0f, 0.0f}, 0.009f, {0.041f, 0.025f, 0.02f}, {78.0f, 95.0f, 55.0f}},
    {"Little", {-0.029f, 0.042f, 0.0f}, {-0.14f, 1.0f, 0.0f}, 0.008f, {0.032f, 0.02f, 0.018f}, {80.0f, 95.0f, 55.0f}},
    {"Thumb", {0.036f, -0.006f, 0.012f}, {0.46f, 0.78f, 0.42f}, 0.011f, {0.03f, 0.028f, 0.024f}, {15.0f, 40.0f, 60.0f}},
};

// The third column is the cross product of the first two for either sign of s, so this is a proper
// rotation and quat_cast may take it. The left hand's mirroring is done by callers that negate x,
// not here.
glm::mat3 GripMatrix(float s) {
  return glm::mat3(glm::vec3(0.0f, 0.0f, -s), glm::vec3(0.0f, -1.0f, 0.0f), glm::vec3(-s, 0.0f, 0.0f));
}

glm::quat GripRotation(float s) { return glm::quat_cast(GripMatrix(s)); }

void AppendTransformedMesh(std::vector<Vertex>& vertices, std::vector<uint32_t>& indices, const Mesh& mesh,
                           const glm::mat4& m) {
  const glm::mat3 linear(m);
  // Under uneven scaling, such as the flattened knuckle bar, the plain matrix would tilt normals
  // off the surface; the inverse transpose keeps them perpendicular. The matrix must be
  // invertible, so no axis may be scaled to zero.
  const glm::mat3 normalMatrix = glm::inverseTranspose(linear);
  // Must be read before vertices are added: with 24 already in the list, the mesh's index 0
  // becomes 24.
  const uint32_t base = static_cast<uint32_t>(vertices.size());
  for (Vertex v : mesh.vertices) {
    v.position = glm::vec3(m * glm::vec4(v.position, 1.0f));
    const glm::vec3 n = normalMatrix * v.normal;
    // A zero-length normal can't be normalised without producing NaN, so it keeps its old value;
    // the tangent below is treated alike.
    if (glm::dot(n, n) > 0.0f) v.normal = glm::normalize(n);
    const glm::vec3 t = linear * glm::vec3(v.tangent);
    if (glm::dot(t, t) > 0.0f) v.tangent = glm::vec4(glm::normalize(t), v.tangent.w);
    vertices.push_back(v);
  }
  for (uint32_t i : mesh.indices) indices.push_back(base + i);
}

namespace {

// The shortest rotation taking +Y to the unit vector u.
glm::quat FromUp(glm::vec3 u) {
  if (u.y >= 0.9999999f) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  // Straight down, both the cross product and w reach zero and the formula below would divide by
  // zero. A half turn about any axis perpendicular to Y does the job.
  if (u.y < -0.9999999f) return glm::angleAxis(glm::pi<float>(), glm::vec3(-1.0f, 0.0f, 0.0f));
  const glm::vec3 axis = glm::cross(glm::vec3(0.0f, 1.0f, 0.0f), u);
  // This is cos(angle / 2). The cross product's length is sin(angle), so dividing it by 2w leaves
  // sin(angle / 2). For u = (1, 0, 0), w is 0.707 and z is -0.707, a quarter turn about -Z.
  const float w = std::sqrt(2.0f * (1.0f + u.y)) * 0.5f;
  return glm::normalize(glm::quat(w, axis.x / (2.0f * w), axis.y / (2.0f * w), axis.z / (2.0f * w)));
}

}  // namespace

std::shared_ptr<Mesh> MakeVrPalmMesh(int side) {
  const float s = side == 1 ? 1.0f : -1.0f;
  // The offset applies first, in the hand frame, and the grip rotation after it. Each piece below
  // is multiplied onto p, so all of them are laid out in hand coordinates.
  const glm::mat4 p = glm::mat4(GripMatrix(s)) * glm::translate(glm::mat4(1.0f), kPalmOffset);
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;

  AppendTransformedMesh(vertices, indices, *MakeBoxMesh({0.04f, 0.047f, 0.013f}, 1.0f), p);

  // Read from right to left: the capsule is widened in x and flattened in z, turned half round X
  // so that it extends down from its origin, then moved into place.
  const glm::mat4 knuckles = p * glm::translate(glm::mat4(1.0f), {0.0f, -0.025f, -0.002f}) *
                             glm::rotate(glm::mat4(1.0f), glm::pi<float>(), {1.0f, 0.0f, 0.0f}) *
                             glm::scale(glm::mat4(1.0f), {1.25f, 1.0f, 0.75f});
  AppendTransformedMesh(vertices, indices, *MakeCapsuleMesh(0.026f, 0.1f, 16, 8), knuckles);

  const FingerSpec& thumb = kFingerTable[kThumb];
  const glm::vec3 o(0.018f * s, -0.04f, 0.004f);
  const glm::vec3 b(thumb.base.x * s, thumb.base.y, thumb.base.z);
  const glm::vec3 d = glm::normalize(glm::vec3(thumb.direction.x * s, thumb.direction.y, thumb.direction.z));
  // The thumb root points from o to a spot 1 cm beyond the thumb's first joint, so that it leads
  // into the finger's own direction.
  const glm::vec3 u = glm::normalize(b + 0.01f * d - o);
  const glm::mat4 root = p * glm::translate(glm::mat4(1.0f), o) * glm::mat4_cast(FromUp(u)) *
                         glm::scale(glm::mat4(1.0f), {1.0f, 1.0f, 0.8f}) *
                         glm::translate(glm::mat4(1.0f), {0.0f, -0.015f, 0.0f});
  // The extra 0.03 in length, with the shift of -0.015 along the axis, makes the capsule reach 1.5
  // cm past both o and the thumb joint, burying its ends in the palm and the first segment.
  AppendTransformedMesh(vertices, indices, *MakeCapsuleMesh(0.017f, glm::length(b - o) + 0.03f, 16, 8), root);
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

std::shared_ptr<Mesh> MakeFingerSegmentMesh(float radius, float length) {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  // Moving down by one radius puts the lower sphere's centre on the joint. A radius of 0.0092 and
  // length of 0.04 give a capsule from y = -0.0092 to 0.0492, so neighbouring segments overlap
  // around the joint they share.
  AppendTransformedMesh(vertices, indices, *MakeCapsuleMesh(radius, 2.0f * radius + length, 10, 6),
                        glm::translate(glm::mat4(1.0f), {0.0f, -radius, 0.0f}));
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

void VrHandAssets::EnsureHands() {
  // The material stands for the whole set, so it is created only after the palms and segments are
  // built.
  if (hand_material) return;
  palms[0] = MakeVrPalmMesh(0);
  palms[1] = MakeVrPalmMesh(1);
  for (int f = 0; f < kFingerCount; ++f) {
    // Each joint outward loses this share of the base radius: the index goes 0.0092, 0.0086,
    // 0.0079, and the thumb ends at 0.8 of its 0.011.
    const float taper = f == kThumb ? 0.1f : 0.07f;
    for (int j = 0; j < 3; ++j)
      segments[f][j] = MakeFingerSegmentMesh((1.0f - j * taper) * kFingerTable[f].radius, kFingerTable[f].lengths[j]);
  }
  hand_material = std::make_shared<Material>();
  hand_material->base_color = {0.2f, 0.15f, 0.11f, 1.0f};
  hand_material->roughness = 0.65f;
}

void VrHandAssets::EnsureAimDot() {
  if (aim_dot_mesh) return;
  // Radius 1 lets an entity's scale serve directly as the dot's radius. With a black base colour,
  // the visible red comes from the emission.
  aim_dot_mesh = MakeSphereMesh(1.0f, 12, 6);
  aim_dot_material = std::make_shared<Material>();
  aim_dot_material->base_color = {0.0f, 0.0f, 0.0f, 1.0f};
  aim_dot_material->emissive = {6.0f, 0.6f, 0.4f};
}

}  // namespace qs
