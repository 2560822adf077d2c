// The procedural VR glove: the finger table, the grip rotation that turns the glove's hand frame
// (fingers along +Y, palm in X-Y, right thumb on +X) into a controller's grip frame, and the palm,
// finger-segment and aim-dot assets, built once and shared by every level. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace qs {

struct Mesh;
struct Material;
struct Vertex;

// One finger of the glove in the right hand's frame (x is mirrored for the left hand).
struct FingerSpec {
  const char* name;
  glm::vec3 base;       // first joint, metres
  glm::vec3 direction;  // not normalised
  float radius;
  float lengths[3];     // segment lengths, palm outward
  float curl[3];        // each joint's bend at full curl, degrees
};

constexpr int kFingerCount = 5;
constexpr int kThumb = 4;
extern const FingerSpec kFingerTable[kFingerCount];  // Index, Middle, Ring, Little, Thumb

// s = +1 right, -1 left: hand +X -> grip (0, 0, -s), +Y -> (0, -1, 0), +Z -> (-s, 0, 0).
glm::mat3 GripMatrix(float s);
glm::quat GripRotation(float s);
// The palm's place in the hand frame, applied before the grip rotation.
inline constexpr glm::vec3 kPalmOffset{0.0f, -0.035f, -0.032f};

// Appends the mesh's vertices moved by m (normals by its inverse transpose, tangents by its 3 x 3
// with their handedness kept) and its indices shifted past the vertices already in the list.
void AppendTransformedMesh(std::vector<Vertex>& vertices, std::vector<uint32_t>& indices, const Mesh& mesh,
                           const glm::mat4& m);
// The glove's palm with its knuckle bar and thumb root in the grip frame; side 0 left, 1 right.
std::shared_ptr<Mesh> MakeVrPalmMesh(int side);
// A capsule whose lower sphere centre is the joint (origin) and whose upper one is the next joint
// at (0, length, 0).
std::shared_ptr<Mesh> MakeFingerSegmentMesh(float radius, float length);

// The meshes and materials every level's hands share; empty until the first level wants hands.
struct VrHandAssets {
  std::shared_ptr<Mesh> palms[2];                     // left, right
  std::shared_ptr<Mesh> segments[kFingerCount][3];    // finger, joint
  std::shared_ptr<Material> hand_material;
  std::shared_ptr<Mesh> aim_dot_mesh;
  std::shared_ptr<Material> aim_dot_material;

  // Builds the palms, segments and hand material unless the material exists.
  void EnsureHands();
  // Builds the aim dot's unit sphere and glowing material unless the mesh exists.
  void EnsureAimDot();
};

}  // namespace qs
