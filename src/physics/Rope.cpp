// The rope builder: the path cut into equal links, each a small dynamic body with its mesh, and
// the joints that hold them together, to their pins and within reach of the start.
#include "physics/Rope.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "app/core/Log.h"
#include "physics/PhysicsComponents.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"

namespace qs {

namespace {

constexpr float kPi = 3.14159265358979f;
// Goes to the cone joints and the pins; the reach joints set no solver steps of their own and keep
// the default of Joint.
constexpr int32_t kRopeSolverSteps = 12;
constexpr float kReachSlack = 1.02f;  // a link may drift 2 % beyond its distance along the rope

// Working state of one BuildRope call. It refers to the caller's scene and description, so it must
// not outlive the call; the name is a copy, so it does not hang on the NameComponent while more
// named entities are created.
struct RopeBuild {
  Scene& scene;
  Entity rope;
  std::string name;
  const RopeDesc& desc;
  Rope result;
};

// The shortest rotation taking +Y to the unit direction d.
glm::quat RotationAlong(glm::vec3 d) {
  // Close to -Y the formula below breaks down: 1 + d.y and both cross product terms go to zero
  // together, leaving no axis to normalise.
  if (d.y < -0.9999f) return glm::quat(0.0f, 1.0f, 0.0f, 0.0f);  // half a turn about X
  // The vector part is the cross product of +Y and d, the scalar part 1 plus their dot product;
  // normalising that gives the half-angle quaternion without trigonometry. For d = (1, 0, 0), q is
  // (0, 0, -1, 1) and the result w = 0.707, z = -0.707, a quarter turn about Z that takes +Y to
  // +X.
  const glm::vec4 q(d.z, 0.0f, -d.x, 1.0f + d.y);
  const float len = glm::length(q);
  if (len <= 0.0f) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  return glm::quat(q.w / len, q.x / len, q.y / len, q.z / len);
}

// Points at equal path distances j * h, j = 0..n.
std::vector<glm::vec3> Sample(const std::vector<glm::vec3>& p, const std::vector<double>& c, size_t n, double h) {
  std::vector<glm::vec3> q(n + 1);
  for (size_t j = 0; j <= n; ++j) {
    // Multiplied afresh for each point rather than summed, so rounding does not build up along the
    // rope.
    const double at = static_cast<double>(j) * h;
    // c holds the path distance of each point of p. The search finds the first point strictly
    // beyond the wanted distance, which also steps over repeated points. With c = 0, 1, 3 and a
    // distance of 1.5, i is 2 and t is 0.25. At the very end nothing lies beyond, so i is held to
    // the last point.
    size_t i = static_cast<size_t>(std::upper_bound(c.begin(), c.end(), at) - c.begin());
    i = std::min(i, p.size() - 1);
    if (i == 0) {
      q[j] = p[0];
      continue;
    }
    const double span = c[i] - c[i - 1];
    // A segment of almost no length would divide by zero, so its first point is taken; the clamp
    // absorbs rounding where the last distance overshoots the path.
    const double t = span < 1e-9 ? 0.0 : std::clamp((at - c[i - 1]) / span, 0.0, 1.0);
    q[j] = glm::vec3(glm::dvec3(p[i - 1]) + (glm::dvec3(p[i]) - glm::dvec3(p[i - 1])) * t);
  }
  return q;
}

std::string Numbered(const std::string& name, const char* format, size_t k) {
  // The format must hold exactly one size_t conversion: ".%03zu" with 7 gives ".007". Text beyond
  // the buffer is cut off, not overrun.
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, format, k);
  return name + suffix;
}

// A rope joint on an entity of its own, standing at its anchor.
Joint& AddJoint(RopeBuild& build, const std::string& name, Joint joint) {
  Transform t;
  t.position = joint.position;
  const Entity e = build.scene.CreateEntity(name, t);
  // The joint's own position and axes count, not the transform of the entity made for it.
  joint.frame_from_entity = false;
  joint.chain = build.rope;
  build.result.joints.push_back(e);
  return build.scene.registry.Emplace<Joint>(e, std::move(joint));
}

// Only the link is given as an entity; the other side is a name, empty when a pin flag alone asked
// for the pin. The cone joints use indices 0 to n - 2, so -1 for the start and n - 1 for the end
// continue that row on both sides.
Joint Pin(RopeBuild& build, glm::vec3 at, Entity link, const std::string& other, int32_t index) {
  Joint j;
  j.type = static_cast<uint32_t>(JointType::Point);
  j.position = at;
  j.entity_a = link;
  j.body_a = build.scene.registry.Get<NameComponent>(link).name;
  j.body_b = other;
  j.chain_index = index;
  j.break_strength = build.desc.break_strength;
  j.solver_steps = kRopeSolverSteps;
  return j;
}

Joint Reach(glm::vec3 start, Entity a, const std::string& nameA, const std::string& other, int32_t index,
            float reach) {
  Joint j;
  j.type = static_cast<uint32_t>(JointType::Distance);
  j.position = start;
  j.entity_a = a;
  j.body_a = nameA;
  j.body_b = other;
  // With a lower limit of zero the joint only caps the distance: the rope may fold back to its
  // start freely. No break strength is set here, unlike on the cone joints and pins.
  j.linear_low = 0.0f;
  j.linear_high = reach;
  j.chain_index = index;
  j.reach = true;
  j.collide = true;
  return j;
}

// Tangents are not set here; ComputeTangents fills them once the whole mesh is known.
Vertex MakeVertex(glm::vec3 position, glm::vec3 normal, glm::vec2 uv) {
  Vertex v;
  v.position = position;
  v.normal = normal;
  v.uv = uv;
  return v;
}

}  // namespace

std::shared_ptr<Mesh> MakeRopeLinkMesh(float r, float s) {
  std::vector<Vertex> vertices;
  // Latitudes in degrees from the bottom pole to the top one. Zero appears twice because the
  // equator is needed once at -s and once at s; the band between those two rings is the straight
  // side.
  constexpr float kRing[10] = {-90, -67.5f, -45, -22.5f, 0, 0, 22.5f, 45, 67.5f, 90};
  for (int ring = 0; ring < 10; ++ring) {
    const float theta = kRing[ring] * kPi / 180.0f;
    const float sinT = std::sin(theta);
    const float y = r * sinT + (ring < 5 ? -s : s);
    const float radius = r * std::cos(theta);
    // This is the cosine of the latitude; the max keeps a rounding error at the poles from putting
    // a negative number under the root.
    const float flat = std::sqrt(std::max(0.0f, 1.0f - sinT * sinT));
    // Thirteen columns for twelve sides: the last stands where the first does but carries u = 1
    // instead of 0, so the texture does not run backwards across the seam.
    for (int l = 0; l <= 12; ++l) {
      const float phi = static_cast<float>(l) * 30.0f * kPi / 180.0f;
      const glm::vec3 normal = glm::normalize(glm::vec3(flat * std::cos(phi), sinT + 0.000001f, flat * std::sin(phi)));
      vertices.push_back(MakeVertex(glm::vec3(radius * std::cos(phi), y, radius * std::sin(phi)), normal,
                                    glm::vec2(static_cast<float>(l) / 12.0f, (y + s + r) / (2.0f * s + 2.0f * r))));
    }
  }
  std::vector<uint32_t> indices;
  for (uint32_t k = 0; k + 1 < 10; ++k) {
    for (uint32_t l = 0; l < 12; ++l) {
      // Each ring has 13 vertices, so c + 13 is the same column one ring up.
      const uint32_t c = 13 * k + l;
      indices.insert(indices.end(), {c, c + 13, c + 1, c + 1, c + 13, c + 14});
    }
  }
  ComputeTangents(vertices, indices);
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

std::shared_ptr<Mesh> MakeChainLinkMesh(float r, float b, float c, bool turned) {
  // Half the length of a straight side. When c is no larger than b it is zero and the oval becomes
  // a plain circle.
  const float straight = std::max(0.0f, c - b);
  const float side = 2.0f * straight, arc = kPi * b;
  const float perimeter = 2.0f * side + 2.0f * arc;
  // The centre line and its outward normal at a distance along it: up the right side, over the
  // top, down the left side and under the bottom.
  auto centre = [&](float d, glm::vec3& point, glm::vec3& outward) {
    if (d < side) {
      point = glm::vec3(b, -straight + d, 0.0f);
      outward = glm::vec3(1, 0, 0);
    } else if (d < side + arc) {
      // Arc length over radius is the angle, so a runs from 0 to pi over the top; the bottom arc
      // continues from pi to 2 pi.
      const float a = (d - side) / b;
      outward = glm::vec3(std::cos(a), std::sin(a), 0.0f);
      point = glm::vec3(0.0f, straight, 0.0f) + b * outward;
    } else if (d < 2.0f * side + arc) {
      point = glm::vec3(-b, straight - (d - side - arc), 0.0f);
      outward = glm::vec3(-1, 0, 0);
    } else {
      const float a = kPi + (d - 2.0f * side - arc) / b;
      outward = glm::vec3(std::cos(a), std::sin(a), 0.0f);
      point = glm::vec3(0.0f, -straight, 0.0f) + b * outward;
    }
  };
  std::vector<Vertex> vertices;
  for (int i = 0; i <= 32; ++i) {
    glm::vec3 point, outward;
    // The last ring is evaluated at distance 0 rather than at the perimeter, so it meets the first
    // one exactly and leaves no crack; only its u differs. The j % 8 below closes the tube's
    // section the same way.
    centre(i == 32 ? 0.0f : perimeter * static_cast<float>(i) / 32.0f, point, outward);
    for (int j = 0; j <= 8; ++j) {
      const float a = static_cast<float>(j % 8) * kPi / 4.0f;
      // The outward normal and Z are both perpendicular to the centre line, so they span the round
      // cross-section of the tube.
      glm::vec3 n = std::cos(a) * outward + std::sin(a) * glm::vec3(0, 0, 1);
      glm::vec3 p = point + r * n;
      if (turned) {
        p = glm::vec3(-p.z, p.y, p.x);
        n = glm::vec3(-n.z, n.y, n.x);
      }
      vertices.push_back(MakeVertex(p, n, glm::vec2(static_cast<float>(i) / 32.0f, static_cast<float>(j) / 8.0f)));
    }
  }
  std::vector<uint32_t> indices;
  for (uint32_t i = 0; i < 32; ++i) {
    for (uint32_t j = 0; j < 8; ++j) {
      const uint32_t f = 9 * i + j;
      indices.insert(indices.end(), {f, f + 1, f + 9, f + 1, f + 10, f + 9});
    }
  }
  ComputeTangents(vertices, indices);
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

size_t BuildRope(Scene& scene, Entity rope, const RopeDesc& desc) {
  Registry& reg = scene.registry;
  if (!reg.Valid(rope)) return 0;
  const NameComponent* named = reg.TryGet<NameComponent>(rope);
  // A rope entity without a NameComponent gets an empty name, and its links are then called just
  // ".000" and so on.
  RopeBuild build{scene, rope, named ? named->name : std::string(), desc, {}};
  const std::string& name = build.name;

  const std::vector<glm::vec3>& p = desc.points;
  std::vector<double> c(p.size(), 0.0);
  // Summed in double, so that many short segments keep their precision; a point that is not finite
  // spoils the last sum and is caught below.
  for (size_t i = 1; i < p.size(); ++i) c[i] = c[i - 1] + glm::length(glm::dvec3(p[i]) - glm::dvec3(p[i - 1]));
  const double length = c.empty() ? 0.0 : c.back();
  // Refused before any entity is made, so a bad path leaves the scene as it was.
  if (p.size() < 2 || !std::isfinite(length) || !(length >= 0.0001)) {
    Log("warn ", "Rope %s: its path has no length", name.c_str());
    return 0;
  }

  // Rounding up keeps links within the segment length: 3 m at 0.4 m gives 7.5, so 8 links of 0.375
  // m. The 0.01 floor covers a zero or negative segment, and the count is clamped while still a
  // double, before the cast could overflow.
  const double wanted = std::ceil(length / std::max(desc.segment_length, 0.01f));
  const size_t n = static_cast<size_t>(std::clamp(wanted, 1.0, static_cast<double>(kMaxRopeLinks)));
  const double h = length / static_cast<double>(n);
  const std::vector<glm::vec3> q = Sample(p, c, n, h);
  const float hf = static_cast<float>(h), lf = static_cast<float>(length);

  const float r = desc.radius;
  // All links share these two meshes. Even links take the first and odd ones the second, so
  // neighbouring chain rings stand at a quarter turn to each other; a rope uses one mesh for both.
  std::shared_ptr<Mesh> meshes[2];
  if (desc.chain) {
    // With sides long enough, a ring's centre line passes the joint at half the link length by 0.9
    // r, so neighbours reach 1.8 r into each other and look threaded.
    meshes[0] = MakeChainLinkMesh(r, 1.5f * r, 0.9f * r + 0.5f * hf, false);
    meshes[1] = MakeChainLinkMesh(r, 1.5f * r, 0.9f * r + 0.5f * hf, true);
  } else {
    // The straight part spans the whole link, so the round caps stick out past the joints into the
    // neighbours and cover the gap when the rope bends.
    meshes[0] = meshes[1] = MakeRopeLinkMesh(r, 0.5f * hf);
  }
  auto material = std::make_shared<Material>();
  material->name = name + (desc.chain ? " chain" : " rope");
  material->base_color = glm::vec4(desc.color, 1.0f);
  material->metallic = desc.chain ? 1.0f : 0.0f;
  material->roughness = desc.chain ? 0.4f : 0.85f;

  std::vector<glm::vec3> directions(n);
  for (size_t k = 0; k < n; ++k) {
    const glm::vec3 a = q[k], b = q[k + 1];
    const float span = glm::length(b - a);
    // Where the path doubles back, both ends of a link can coincide; up is then used instead of
    // dividing by zero.
    directions[k] = span > 0.0f ? (b - a) / span : glm::vec3(0, 1, 0);
    Transform t;
    t.position = (a + b) * 0.5f;
    t.rotation = RotationAlong(directions[k]);
    const Entity link = scene.CreateEntity(Numbered(name, ".%03zu", k), t);
    MeshRenderer drawn;
    drawn.primitives.emplace_back(meshes[k % 2], material);
    drawn.cast_shadows = true;
    drawn.visible = true;
    reg.Emplace<MeshRenderer>(link, std::move(drawn));
    PhysicsBody body;
    body.kind = static_cast<uint32_t>(BodyKind::Dynamic);
    body.shape = static_cast<uint32_t>(ColliderShape::Capsule);
    // The description's mass is per metre of rope: 0.25 m at 0.2 makes 0.05. The floor keeps very
    // short or light links from getting a mass near zero.
    body.mass = std::max(0.01f, hf * desc.mass);
    body.friction = 0.8f;
    body.restitution = 0.0f;
    body.grabbable = true;
    body.nav_ignore = true;
    reg.Emplace<PhysicsBody>(link, body);
    build.result.links.push_back(link);
  }
  auto linkName = [&](size_t k) { return reg.Get<NameComponent>(build.result.links[k]).name; };

  // Written as k + 1 < n; a rope of a single link gets no cone joint.
  for (size_t k = 0; k + 1 < n; ++k) {
    Joint j;
    j.type = static_cast<uint32_t>(JointType::Cone);
    j.position = q[k + 1];
    j.axis = directions[k];
    // The helper must not be nearly parallel to the axis, or the cross product would be too short
    // to normalise. A vertical link therefore uses X: axis (0, 1, 0) gives normal (0, 0, -1) and
    // binormal (-1, 0, 0).
    const glm::vec3 side = std::abs(j.axis.y) < 0.9f ? glm::vec3(0, 1, 0) : glm::vec3(1, 0, 0);
    j.normal = glm::normalize(glm::cross(j.axis, side));
    j.binormal = glm::cross(j.axis, j.normal);
    j.swing = desc.bend_angle;
    j.twist = desc.chain ? 170.0f : 20.0f;
    j.entity_a = build.result.links[k];
    j.entity_b = build.result.links[k + 1];
    j.body_a = linkName(k);
    j.body_b = linkName(k + 1);
    j.chain_index = static_cast<int32_t>(k);
    j.break_strength = desc.break_strength;
    j.solver_steps = kRopeSolverSteps;
    AddJoint(build, Numbered(name, ".joint%03zu", k), std::move(j));
  }

  // Naming an object pins the end even when the flag is off.
  const bool startPinned = !desc.start_object.empty() || desc.pin_start;
  if (startPinned) AddJoint(build, name + ".start", Pin(build, q[0], build.result.links[0], desc.start_object, -1));
  if (!desc.end_object.empty() || desc.pin_end) {
    AddJoint(build, name + ".end",
             Pin(build, q[n], build.result.links[n - 1], desc.end_object, static_cast<int32_t>(n - 1)));
  }
  if (startPinned) {
    for (size_t k = 0; k < n; ++k) {
      // The path distance from the start to the middle of link k, plus the slack: with links of
      // 0.5 m, link 3 gets 1.75 * 1.02 = 1.785 m. A straight line is never longer than the path,
      // so the links as laid out start within their limits.
      const float reach = (static_cast<float>(k) + 0.5f) * hf * kReachSlack;
      AddJoint(build, Numbered(name, ".reach%03zu", k),
               Reach(q[0], build.result.links[k], linkName(k), desc.start_object, static_cast<int32_t>(k), reach));
    }
    const Entity end = desc.end_object.empty() ? NullEntity : scene.FindByName(desc.end_object);
    if (end != NullEntity) {
      const glm::vec3 e(scene.WorldMatrix(end)[3]);
      // The object's origin may lie away from the rope's end, so that offset is added to the
      // length: 5 m of rope and 0.3 m of offset allow 5.406 m. Its index n follows those of the
      // links.
      const float reach = (glm::length(e - q[n]) + lf) * kReachSlack;
      AddJoint(build, Numbered(name, ".reach%03zu", n),
               Reach(q[0], end, desc.end_object, desc.start_object, static_cast<int32_t>(n), reach));
    }
  }

  // Must come before the result is moved into the registry below, since it still counts the
  // joints.
  Log("info ", "Rope %s: %zu %s of %.2f m (%.1f m), %zu joints", name.c_str(), n, desc.chain ? "links" : "pieces",
      h, length, build.result.joints.size());
  build.result.length = lf;
  build.result.chain = desc.chain != 0;
  reg.EmplaceOrReplace<Rope>(rope, std::move(build.result));
  return n;
}

}  // namespace qs
