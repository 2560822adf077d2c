// One hair simulation: the simulated strands stepped as position-based rods (XPBD stretch and
// bend between neighbouring points, roots fixed to the hair's frame, long-range attachments,
// global pose, a velocity grid shared by all strands, collision planes from the physics world),
// and the drawn points (every strand, followers carried by their simulated strand) in the hair's
// space. The frame is the attach entity's position and rotation, set before each update.
//
// Main thread only.
#pragma once

#include <memory>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "physics/HairSettings.h"

class btCollisionWorld;

namespace qs {

class Hair {
 public:
  Hair(std::shared_ptr<HairSettings> settings, glm::vec3 position, glm::quat rotation);

  void SetPosition(glm::vec3 p) { m_position = p; }
  void SetRotation(glm::quat q) { m_rotation = q; }
  glm::vec3 GetPosition() const { return m_position; }
  glm::quat GetRotation() const { return m_rotation; }
  // The next update moves the whole hair with its frame instead of letting it swing there.
  void SetTeleported() { m_teleport = true; }
  bool IsTeleported() const { return m_teleport; }

  // Puts every point at its rest place in the current frame, at rest.
  void Initialize();
  // Advances the hair by dt (clamped to the settings' largest step) in substeps of
  // 1 / iterations-per-second, under gravity (world space); collides with the bodies of world when
  // it is given and the material asks for it. dt 0 only places the roots and the drawn points.
  void Update(float dt, glm::vec3 gravity, const btCollisionWorld* world);

  // The drawn points (one per render vertex of the settings) in the hair's space, as of the last
  // update.
  const std::vector<glm::vec3>& RenderPositions() const { return m_render; }
  // The simulated points in world space.
  const std::vector<glm::vec4>& SimPositions() const { return m_x; }
  const std::vector<glm::vec3>& SimVelocities() const { return m_v; }
  const HairSettings& Settings() const { return *m_settings; }
  // Collision planes (n, d: n.x + d >= 0 outside) of the last update, one per simulated point.
  const std::vector<glm::vec4>& CollisionPlanes() const { return m_planes; }

 private:
  glm::mat4 Frame() const;
  // The stages of one update, in order.
  void Teleport(const glm::mat4& delta);
  void ApplyDeltaTransform(const glm::mat4& delta);
  void UpdateRoots(const glm::mat4& frame);
  void CalculateCollisionPlanes(const btCollisionWorld& world);
  void GridClear();
  void GridAccumulate();
  void GridNormalize();
  void Integrate(float h, glm::vec3 gravity);
  void ApplyGlobalPose(const glm::mat4& frame);
  void UpdateStrands(float h);
  void UpdateVelocity(float h);
  void UpdateVelocityIntegrate(float h);
  void CalculateRenderPositions(const glm::mat4& frame);

  std::shared_ptr<HairSettings> m_settings;
  glm::vec3 m_position;
  glm::quat m_rotation;
  glm::mat4 m_lastFrame{1.0f};
  bool m_teleport = false;
  bool m_collide = false;
  glm::vec3 m_gravity{0.0f, -9.81f, 0.0f};

  // Per simulated point.
  std::vector<glm::vec4> m_x;  // world position, inverse mass
  std::vector<glm::vec3> m_previous, m_v;
  std::vector<float> m_fraction;     // along its strand, 0 at the root
  std::vector<float> m_restLength;   // to the point before (0 at the root)
  std::vector<glm::vec3> m_restTurn;  // rest direction of the segment ending at the point
  std::vector<glm::quat> m_restTurnQ; // rest turn from the segment before the point to the one after
  std::vector<float> m_rootLength;   // along the strand from the root
  std::vector<uint32_t> m_material;  // material index of the point's strand
  std::vector<glm::vec4> m_planes;
  // The velocity grid over the simulated points' bounds: (velocity sum, weight) per cell.
  std::vector<glm::vec4> m_grid;
  glm::vec3 m_gridMin{0.0f}, m_gridCell{1.0f};

  std::vector<glm::vec3> m_render;
};

}  // namespace qs
