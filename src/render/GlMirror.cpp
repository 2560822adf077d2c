// The planar mirror: once a frame the nearest visible mirror is chosen, the scene reflected in its
// plane is drawn at half the render size, and the mirror's own materials show that picture.
#include "render/RendererCore.h"

#include "app/core/Camera.h"
#include "app/core/GlLoader.h"
#include "render/Frustum.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "scene/WorldSettings.h"

#include <algorithm>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

namespace qs {
namespace {

// Both cluster builds in MirrorPass stop at the smaller of this and the camera's far plane, so a
// far plane of 1000 still gives clusters that end at 400.
constexpr float kClusterFar = 400.0f;

}  // namespace

// Sends a point p to p - 2(n·p + w)n, where n is the plane's xyz, which must have unit length or
// the result is scaled as well. For the plane (0, 1, 0, -2), the level y = 2, the y column becomes
// -1 and the translation 4, so a point at y = 5 lands at -5 + 4 = -1.
glm::mat4 ReflectionMatrix(const glm::vec4& plane) {
  const glm::vec3 n(plane);
  glm::mat4 r(1.0f);
  for (int c = 0; c < 3; ++c) {
    for (int row = 0; row < 3; ++row) r[c][row] = (c == row ? 1.0f : 0.0f) - 2.0f * n[row] * n[c];
  }
  r[3] = glm::vec4(-2.0f * plane.w * n, 1.0f);
  return r;
}

// Keeps the mirror whose box centre is nearest the camera, among those that are visible and inside
// the frustum, and derives the plane, matrices and draw list from it only once the search is over.
// m_reflectedMirrors ends up holding the winner's plain pointers, which don't keep their objects
// alive.
Renderer::Core::MirrorChoice Renderer::Core::ChooseMirror(Scene& scene, const Camera& camera, const std::array<glm::vec4, 6>& planes,
                                              const glm::mat4& unjittered) {
  MirrorChoice choice;
  // Cleared before the search too, so a frame without a visible mirror doesn't keep the last one's
  // entries.
  m_reflectedMirrors.clear();
  float best = 1e30f;
  scene.registry.View<Mirror, MeshRenderer, WorldTransform>().Each(
      [&](Entity e, Mirror& mirror, MeshRenderer& renderer, WorldTransform& wt) {
        if (!renderer.visible || renderer.primitives.empty()) return;
        glm::vec3 lo(1e30f), hi(-1e30f);
        for (const MeshPrimitive& primitive : renderer.primitives) {
          if (!primitive.first) continue;
          lo = glm::min(lo, primitive.first->bounds_min);
          hi = glm::max(hi, primitive.first->bounds_max);
        }
        // The bounds are still inverted when no primitive had a mesh, and such a mirror has no box
        // to test.
        if (lo.x > hi.x) return;
        const glm::mat4& world = wt.world;
        const glm::vec3 centre = glm::vec3(world * glm::vec4(0.5f * (lo + hi), 1.0f));
        const glm::mat3 basis(world);
        const glm::vec3 localHalf = 0.5f * (hi - lo);
        glm::vec3 half(0.0f);
        // Taking absolute values of the basis columns gives the half size of the world-aligned box
        // around the turned local one. A unit half box turned 45 degrees about y gets 0.707 +
        // 0.707 = 1.414 along x and z.
        for (int c = 0; c < 3; ++c) half += glm::abs(basis[c]) * localHalf[c];
        if (!BoxInFrustum(planes.data(), centre, half)) return;
        // The inverse transpose keeps the normal perpendicular to the surface under uneven
        // scaling, and normalizing gives ReflectionMatrix the unit length it needs.
        glm::vec3 n = glm::normalize(glm::transpose(glm::inverse(basis)) * mirror.normal);
        const glm::vec3 point = glm::vec3(world * glm::vec4(mirror.center, 1.0f));
        if (glm::dot(camera.position - point, n) < 0.0f) n = -n;  // the side the camera sees
        const float distance = glm::length(centre - camera.position);
        // At equal distances the mirror met first stays chosen.
        if (distance >= best) return;
        best = distance;
        choice.chosen = true;
        choice.entity = static_cast<uint32_t>(e);
        // With this w, n·p + w is zero on the mirror and positive on the camera's side, which the
        // clip plane in MirrorPass relies on.
        choice.plane = glm::vec4(n, -glm::dot(n, point));
        m_reflectedMirrors.clear();
        for (const MeshPrimitive& primitive : renderer.primitives) m_reflectedMirrors.push_back(primitive.second.get());
      });
  if (!choice.chosen) return choice;
  choice.reflection = ReflectionMatrix(choice.plane);
  // The culling planes come from the unjittered matrix, while MirrorPass builds its own jittered
  // one for drawing.
  choice.view_projection = unjittered * choice.reflection;
  choice.planes = FrustumPlanes(choice.view_projection);
  const glm::vec3 n(choice.plane);
  // The same mapping as ReflectionMatrix, applied to the eye: a camera 3 units in front of the
  // plane gets a position 3 units behind it.
  choice.camera = camera.position - 2.0f * (glm::dot(n, camera.position) + choice.plane.w) * n;
  choice.list = MirrorList(choice.entity, choice.planes, choice.plane);
  return choice;
}

// Needs a choice with chosen set. It borrows the lit program, the light clusters and the
// framebuffer binding from the main view, so every lit uniform changed for the reflection is set
// back before the end, and a new one must be restored there as well.
void Renderer::Core::MirrorPass(const MainPassInputs& in, const MirrorChoice& mirror, const SkyDraw& cameraSky) {
  const Camera& camera = *in.camera;
  const WorldSettings& world = *in.world;
  const glm::vec3 n(mirror.plane);
  const float d = mirror.plane.w;
  const glm::mat4 view = camera.View();
  const glm::mat4 reflectedView = view * mirror.reflection;
  const glm::vec3 position = mirror.camera;
  const glm::vec3 forward = camera.Forward() - 2.0f * glm::dot(n, camera.Forward()) * n;
  // in.jittered is projection times view, so multiplying by the inverse view leaves the projection
  // alone, which can then be joined to the reflected view.
  const glm::mat4 projection = in.jittered * glm::inverse(view);  // the frame's, jittered under TAA
  const glm::mat4 viewProjection = projection * reflectedView;
  const float clusterFar = std::min(camera.far_plane, kClusterFar);
  const glm::vec2 tanHalf = camera.HalfExtents(1.0f, in.display_aspect);
  // This overwrites the camera's clusters, which is why they are built a second time after the
  // draw.
  m_clusters.Build(*in.lights, reflectedView, tanHalf, glm::vec2(0.0f), camera.near_plane, clusterFar);

  // A render size of 1920 x 1080 gives 960 x 540; the lower bound keeps a one-pixel side from
  // becoming 0.
  const glm::ivec2 size(std::max(1, in.render_size.x / 2), std::max(1, in.render_size.y / 2));
  glBindFramebuffer(GL_FRAMEBUFFER, m_targets.mirror_framebuffer);
  glViewport(0, 0, size.x, size.y);
  // The clear has to come before depth writes go off, because glClear obeys the depth mask.
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glDepthMask(GL_FALSE);
  glDisable(GL_CULL_FACE);
  SkyDraw reflectedSky = cameraSky;
  reflectedSky.inverse_view_projection = glm::inverse(viewProjection);
  reflectedSky.camera_position = position;
  DrawSky(m_programs.sky, m_sky, reflectedSky);
  glDepthMask(GL_TRUE);
  glEnable(GL_DEPTH_TEST);

  Shader& lit = m_programs.lit;
  lit.Use();
  lit.SetMat4("uViewProj", viewProjection);
  lit.SetVec3("uCameraPos", position);
  lit.SetVec3("uCameraForward", forward);
  lit.SetInt("uUseSSAO", 0);
  lit.SetInt("uContactShadows", 0);
  lit.SetVec2("uScreenSize", glm::vec2(size));
  lit.SetFloat("uFogDensity", world.fog);  // distance fog even where the volumetric fog replaces it on screen
  // Moves the cut 0.002 units to the camera's side of the mirror, so the mirror's own surface, at
  // distance 0, falls at -0.002 and is clipped along with everything behind it.
  lit.SetVec4("uClipPlane", glm::vec4(n, d - 0.002f));
  lit.SetVec4("uDecalGrid", glm::vec4(0.0f));
  m_clusters.Bind();
  glEnable(GL_CLIP_DISTANCE0);
  glEnable(GL_CULL_FACE);
  glCullFace(GL_FRONT);  // the reflection turns the winding round
  // drawn as any pass but the main one: no mirror image, screen copies or contact shadows inside it
  DrawItems(lit, mirror.list, true, true, kMirrorClusterSet, false, PassFlags{});
  glCullFace(GL_BACK);
  glDisable(GL_CLIP_DISTANCE0);

  // the camera's clusters and values back
  m_clusters.Build(*in.lights, view, camera.ortho ? glm::vec2(0.0f) : tanHalf,
                   camera.ortho ? tanHalf : glm::vec2(0.0f), camera.near_plane, clusterFar);
  m_clusters.Bind();
  lit.Use();
  lit.SetMat4("uViewProj", in.jittered);
  lit.SetVec3("uCameraPos", camera.position);
  lit.SetVec3("uCameraForward", camera.Forward());
  lit.SetInt("uUseSSAO", m_settings.ssao ? 1 : 0);
  lit.SetInt("uContactShadows", in.pass.contact_shadows ? 1 : 0);
  lit.SetVec2("uScreenSize", glm::vec2(in.render_size));
  lit.SetFloat("uFogDensity", in.fog_on ? 0.0f : world.fog);
  // A zero normal with w = 1 gives each point a clip distance of 1, so nothing is cut.
  lit.SetVec4("uClipPlane", glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  lit.SetVec4("uDecalGrid", m_decalConstant);
  m_mirrorImage = m_targets.mirror_colour;

  glBindFramebuffer(GL_FRAMEBUFFER, in.not_msaa ? m_targets.scene_framebuffer : m_targets.msaa_framebuffer);
  SetDrawBuffers(false);
  glViewport(0, 0, in.render_size.x, in.render_size.y);
  m_profiler.Mark("mirror");
}

}  // namespace qs
