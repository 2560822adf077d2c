// A grapple rope drawn with plain scene entities: one thin cylinder per straight piece and a small
// hook model at the rope's end, from meshes the program builds itself. One RopeVisual owns the
// entities of one rope (the local grapple's, or a remote player's). Main thread only.
//
//   RopeVisual rope;
//   rope.Create(scene, "Grapple Rope");    // at each level start
//   rope.Update(points, style);           // the first point is the hook end
//   rope.Hide();                          // segments stay, only hidden
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "scene/Registry.h"

namespace qs {

class Scene;
struct Mesh;
struct Vertex;
struct Material;

// How a rope looks: a grapple's colour, thickness and hook flag.
struct RopeStyle {
  glm::vec3 color{0.3f, 0.24f, 0.17f};
  float width = 0.02f;
  bool hook = true;
};

// A rope never grows past this many points, whatever a peer sends.
inline constexpr size_t kMaxDrawnRopePoints = 256;

class RopeVisual {
 public:
  // Binds the visual to the level's scene: forgets the segments of an earlier level (they went
  // with it) and makes the hidden hook entity "<base name> Hook".
  void Create(Scene& scene, const std::string& baseName);
  // Draws the polyline, hook end first; pieces shorter than 0.001 m are skipped. Non-finite points
  // are dropped and at most kMaxDrawnRopePoints are used. Nothing before Create.
  void Update(const std::vector<glm::vec3>& points, const RopeStyle& style);
  // Hides every segment and the hook that still exist.
  void Hide();
  // Destroys every segment and the hook; the visual is unbound afterwards.
  void Destroy();

  const std::vector<Entity>& Segments() const { return m_segments; }
  Entity Hook() const { return m_hook; }

 private:
  Entity Segment(size_t index);

  Scene* m_scene = nullptr;
  std::string m_baseName;
  std::vector<Entity> m_segments;
  Entity m_hook = NullEntity;
};

// Appends an open cylinder of radius 0.5 from y = 0 to y = 1, moved by m: 18 vertices (nine
// columns, the last repeating the first for the texture seam) and 16 triangles.
void AppendCylinder(std::vector<Vertex>& vertices, std::vector<uint32_t>& indices, const glm::mat4& m);
// Appends a cylinder of that diameter from `from` to `to`.
void AddCylinder(std::vector<Vertex>& vertices, std::vector<uint32_t>& indices, glm::vec3 from, glm::vec3 to,
                 float thickness);
// The shared rope-segment mesh (a unit cylinder) and hook mesh (tip at the origin, +Y away from the
// rope), made at the first call and kept for the whole run.
const std::shared_ptr<Mesh>& MakeUnitCylinderMesh();
const std::shared_ptr<Mesh>& MakeGrappleHookMesh();

}  // namespace qs
