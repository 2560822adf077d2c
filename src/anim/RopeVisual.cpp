// The entities of one drawn rope: segments made the first time a rope needs them and then only
// shown, moved and hidden, so a rope going in and out costs no entity churn.
#include "anim/RopeVisual.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtx/quaternion.hpp>

#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"

namespace qs {
namespace {

constexpr float kShortestPiece = 0.001f;

// One material serves every hook because its look is fixed. Segments each get their own, since
// Update writes the rope's colour into it.
const std::shared_ptr<Material>& HookMaterial() {
  static const auto* material = [] {
    auto* made = new std::shared_ptr<Material>(std::make_shared<Material>());
    (*made)->base_color = glm::vec4(0.35f, 0.35f, 0.37f, 1.0f);
    (*made)->metallic = 1.0f;
    (*made)->roughness = 0.35f;
    return made;
  }();
  return *material;
}

bool Finite(glm::vec3 p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// The direction must have unit length, which glm::rotation expects; both callers divide by the
// length first.
glm::quat TurnUpTo(glm::vec3 direction) { return glm::rotation(glm::vec3(0.0f, 1.0f, 0.0f), direction); }

void SetVisible(Scene& scene, Entity e, bool visible) {
  if (!scene.registry.Valid(e)) return;
  if (MeshRenderer* mr = scene.registry.TryGet<MeshRenderer>(e)) mr->visible = visible;
}

}  // namespace

void RopeVisual::Create(Scene& scene, const std::string& baseName) {
  m_scene = &scene;
  m_baseName = baseName;
  m_segments.clear();
  // Called only for their effect: the shared meshes are built here rather than in the frame that
  // first draws a rope.
  MakeUnitCylinderMesh();
  MakeGrappleHookMesh();
  m_hook = scene.CreateEntity(baseName + " Hook", Transform{});
  MeshRenderer mr;
  mr.primitives.push_back({MakeGrappleHookMesh(), HookMaterial()});
  mr.cast_shadows = true;
  mr.visible = false;
  scene.registry.Emplace<MeshRenderer>(m_hook, std::move(mr));
}

// Grows the list until the index exists, so m_segments never has gaps. The first piece carries the
// bare base name and later ones a number: index 2 of "Grapple Rope" is "Grapple Rope 3".
Entity RopeVisual::Segment(size_t index) {
  auto make = [&](size_t n) {
    const std::string name = n == 1 ? m_baseName : m_baseName + " " + std::to_string(n);
    const Entity e = m_scene->CreateEntity(name, Transform{});
    MeshRenderer mr;
    mr.primitives.push_back({MakeUnitCylinderMesh(), std::make_shared<Material>()});
    mr.cast_shadows = true;
    m_scene->registry.Emplace<MeshRenderer>(e, std::move(mr));
    return e;
  };
  while (m_segments.size() <= index) m_segments.push_back(make(m_segments.size() + 1));
  // A script may have destroyed a piece; the rope gets it back under the same name.
  if (!m_scene->registry.Valid(m_segments[index])) m_segments[index] = make(index + 1);
  return m_segments[index];
}

void RopeVisual::Update(const std::vector<glm::vec3>& points, const RopeStyle& style) {
  if (!m_scene) return;
  Scene& scene = *m_scene;
  std::vector<glm::vec3> rope;
  rope.reserve(std::min(points.size(), kMaxDrawnRopePoints));
  for (const glm::vec3& p : points) {
    // The limit counts kept points, so dropped non-finite ones don't use it up.
    if (rope.size() == kMaxDrawnRopePoints) break;
    if (Finite(p)) rope.push_back(p);
  }

  // Counts drawn pieces, not point pairs, so a skipped short piece leaves no unused segment in
  // between. With four points and a tiny middle piece, segments 0 and 1 are drawn and everything
  // from index 2 on is hidden below.
  size_t used = 0;
  for (size_t i = 0; i + 1 < rope.size(); ++i) {
    const glm::vec3 a = rope[i], b = rope[i + 1];
    const float f = glm::length(a - b);
    if (f < kShortestPiece) continue;
    const Entity e = Segment(used++);
    if (MeshRenderer* mr = scene.registry.TryGet<MeshRenderer>(e)) {
      mr->visible = true;
      if (!mr->primitives.empty() && mr->primitives[0].second) {
        mr->primitives[0].second->base_color = glm::vec4(style.color, 1.0f);
        mr->primitives[0].second->roughness = 0.8f;
      }
    }
    // The unit cylinder starts at its own origin and runs up +Y, so it is placed at b, stretched
    // to the piece's length and turned towards a. With a = (0, 3, 0) and b = (0, 1, 0), f is 2 and
    // the piece covers y = 1 to 3.
    scene.registry.Patch<Transform>(e, [&](Transform& t) {
      t.position = b;
      t.rotation = TurnUpTo((a - b) / f);
      t.scale = glm::vec3(style.width, f, style.width);
    });
  }
  // Segments left over from a longer rope would otherwise stay in view at their old places.
  for (size_t i = used; i < m_segments.size(); ++i) SetVisible(scene, m_segments[i], false);

  // The hook takes its direction from the first piece alone. If that is too short to normalise
  // reliably the hook is hidden, even when later pieces are drawn.
  const bool hookShown = style.hook && rope.size() >= 2 && glm::length(rope[0] - rope[1]) > kShortestPiece;
  SetVisible(scene, m_hook, hookShown);
  if (hookShown && scene.registry.Valid(m_hook)) {
    scene.registry.Patch<Transform>(m_hook, [&](Transform& t) {
      t.position = rope[0];
      t.rotation = TurnUpTo(glm::normalize(rope[0] - rope[1]));
    });
  }
}

void RopeVisual::Hide() {
  if (!m_scene) return;
  // The entities stay in m_segments, so the next Update shows them again without making new ones.
  for (Entity e : m_segments) SetVisible(*m_scene, e, false);
  SetVisible(*m_scene, m_hook, false);
}

void RopeVisual::Destroy() {
  if (m_scene) {
    for (Entity e : m_segments)
      if (m_scene->registry.Valid(e)) m_scene->registry.Destroy(e);
    if (m_scene->registry.Valid(m_hook)) m_scene->registry.Destroy(m_hook);
  }
  m_segments.clear();
  m_hook = NullEntity;
}

}  // namespace qs
