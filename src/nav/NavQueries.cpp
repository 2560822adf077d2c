// Path queries on the mesh (paths, nearest and random points) and the process-wide generator that
// random points draw from, reseeded at every level start so a replay draws the same points.
#include "nav/NavigationImpl.h"

#include <random>

namespace qs {

namespace {

// Answers path and point queries by first snapping the caller's points to the mesh and then asking
// Detour's query object. Failure comes back as an empty path or an empty optional. Random points
// draw from one generator shared by every Navigation object, so each draw shifts the ones after
// it.
constexpr int kMaxCorridor = 512;
constexpr int kMaxStraightPath = 256;

// The generator is created on first use and keeps its state between calls.
std::mt19937& RandomGenerator() {
  static std::mt19937 generator(12345u);
  return generator;
}

// 24 random bits as a float in [0, 1); Detour takes a plain function.
float RandomFloat() { return static_cast<float>(RandomGenerator()() >> 8) * (1.0f / 16777216.0f); }

}  // namespace

void Navigation::SeedRandom(uint32_t seed) { RandomGenerator().seed(seed); }

// Works in two stages: findPath gives a corridor of polygons, then findStraightPath pulls it tight
// into corner points.
std::vector<glm::vec3> Navigation::FindPath(glm::vec3 start, glm::vec3 end) const {
  const Impl& s = *impl;
  std::vector<glm::vec3> path;
  glm::vec3 from, to;
  const dtPolyRef startPoly = s.Snap(start, from);
  // The end is snapped only when the start succeeded, so a zero endPoly covers both failures.
  const dtPolyRef endPoly = startPoly ? s.Snap(end, to) : 0;
  if (!endPoly) return path;
  dtPolyRef corridor[kMaxCorridor];
  int count = 0;
  s.query->findPath(startPoly, endPoly, &from.x, &to.x, &s.filter, corridor, &count, kMaxCorridor);
  if (count <= 0) return path;
  glm::vec3 goal = to;
  // A corridor that stops early doesn't contain the end, so the goal moves to the nearest point on
  // its last polygon.
  if (corridor[count - 1] != endPoly) s.query->closestPointOnPoly(corridor[count - 1], &to.x, &goal.x, nullptr);
  float points[kMaxStraightPath * 3];
  int pointCount = 0;
  s.query->findStraightPath(&from.x, &goal.x, corridor, count, points, nullptr, nullptr, &pointCount,
                            kMaxStraightPath, 0);
  path.reserve(static_cast<size_t>(pointCount));
  // Points are packed as x, y, z: point 2 occupies floats 6 to 8.
  for (int i = 0; i < pointCount; ++i) path.emplace_back(points[i * 3], points[i * 3 + 1], points[i * 3 + 2]);
  return path;
}

std::optional<glm::vec3> Navigation::NearestPoint(glm::vec3 position) const {
  glm::vec3 snapped;
  if (!impl->Snap(position, snapped)) return std::nullopt;
  return snapped;
}

std::optional<glm::vec3> Navigation::RandomPoint(const std::optional<glm::vec3>& centre, float radius) const {
  const Impl& s = *impl;
  // Tested here because the branch without a centre never calls Snap.
  if (!s.query) return std::nullopt;
  dtPolyRef poly = 0;
  glm::vec3 point;
  dtStatus status;
  if (centre) {
    glm::vec3 snapped;
    const dtPolyRef from = s.Snap(*centre, snapped);
    if (!from) return std::nullopt;
    // The radius limits the polygons visited, not the exact point, which can lie somewhat beyond
    // it.
    status = s.query->findRandomPointAroundCircle(from, &snapped.x, radius, &s.filter, RandomFloat, &poly, &point.x);
  } else {
    status = s.query->findRandomPoint(&s.filter, RandomFloat, &poly, &point.x);
  }
  if (dtStatusFailed(status)) return std::nullopt;
  return point;
}

}  // namespace qs
