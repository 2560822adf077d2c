// The rope builder: the path cut into equal links, each an entity under the rope.
#include "physics/Rope.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "app/Log.h"
#include "physics/PhysicsComponents.h"
#include "scene/Scene.h"

namespace qs {

namespace {

// Walks a polyline by arc length; positions must be asked for in increasing order.
class PathWalker {
 public:
  explicit PathWalker(const std::vector<glm::vec3>& points) : m_points(points) {}

  glm::vec3 At(double distance) {
    while (m_segment + 2 < m_points.size() && distance > m_start + Length(m_segment)) {
      m_start += Length(m_segment);
      ++m_segment;
    }
    const double length = Length(m_segment);
    const double t = length > 0.0 ? std::clamp((distance - m_start) / length, 0.0, 1.0) : 0.0;
    const glm::dvec3 a(m_points[m_segment]), b(m_points[m_segment + 1]);
    return glm::vec3(a + (b - a) * t);
  }

 private:
  double Length(size_t i) const { return glm::length(glm::dvec3(m_points[i + 1]) - glm::dvec3(m_points[i])); }

  const std::vector<glm::vec3>& m_points;
  size_t m_segment = 0;
  double m_start = 0.0;  // arc length where m_segment begins
};

double PathLength(const std::vector<glm::vec3>& points) {
  double length = 0.0;
  for (size_t i = 1; i < points.size(); ++i) length += glm::length(glm::dvec3(points[i]) - glm::dvec3(points[i - 1]));
  return length;
}

const char* Noun(bool chain, size_t count) {
  if (chain) return count == 1 ? "link" : "links";
  return count == 1 ? "segment" : "segments";
}

}  // namespace

void BuildRope(Scene& scene, Entity rope, const RopeDesc& desc) {
  Registry& reg = scene.registry;
  if (!reg.Valid(rope)) return;
  const NameComponent* named = reg.TryGet<NameComponent>(rope);
  const std::string name = named ? named->name : "Rope";

  const double length = PathLength(desc.points);
  size_t links = 0;
  double linkLength = 0.0;
  if (length > 0.0 && std::isfinite(length)) {
    const double wanted = std::ceil(length / std::max(desc.segment_length, 0.01f) - 1e-9);
    links = static_cast<size_t>(std::clamp(wanted, 1.0, static_cast<double>(kMaxRopeLinks)));
    linkLength = length / static_cast<double>(links);
  }

  PathWalker path(desc.points);
  glm::vec3 start = links > 0 ? path.At(0.0) : glm::vec3(0.0f);
  for (size_t i = 0; i < links; ++i) {
    const glm::vec3 end = path.At(linkLength * static_cast<double>(i + 1));
    Transform t;
    t.position = (start + end) * 0.5f;
    const glm::vec3 along = end - start;
    // A link across a corner of the path is the chord between its ends.
    if (glm::length(along) > 0.0f) t.rotation = glm::quat(glm::vec3(0.0f, 1.0f, 0.0f), glm::normalize(along));
    const Entity link = scene.CreateEntity(name + "_link_" + std::to_string(i), t);
    reg.Emplace<Parent>(link, rope);
    reg.Emplace<Rope>(link);
    start = end;
  }

  const size_t joints = 0;  // the physics world joins the links when it builds them
  Log("info ", "Rope %s: %zu %s of %.2f m (%.1f m), %zu joints", name.c_str(), links, Noun(desc.chain, links),
      linkLength, length, joints);
}

}  // namespace qs
