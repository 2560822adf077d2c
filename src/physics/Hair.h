// One hair simulation: the simulated strands stepped as position-based rods (XPBD stretch and
// bend, roots fixed to the hair's frame, long-range attachments, global pose, a velocity grid
// shared by all strands, collision planes from the physics world) by the hair stages on a compute
// set, and the drawn points (every strand, followers carried by their simulated strand) in the
// hair's space. The frame is the attach entity's position and rotation, set before each update.
//
// Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "physics/HairComputeSet.h"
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

  // Makes the hair's buffers on the set's system, every point at its rest place in the current
  // frame; false with error set when a buffer can't be made.
  bool Initialize(HairComputeSet& set, std::string& error);
  // Records on the set's queue one update by dt (clamped to the settings' largest step) in
  // substeps of 1 / iterations-per-second, under gravity (world space), colliding with the bodies of
  // world when given and the material asks for it. dt 0 only places the roots and the drawn points.
  void Update(float dt, glm::vec3 gravity, const btCollisionWorld* world, HairComputeSet& set);
  // Records the read-back of the simulated and drawn points into their CPU copies.
  void ReadBackGpuState(compute::Queue& queue);
  // The drawn points (three floats each, hair space) of the last read-back, or null; Unlock after.
  const float* LockReadBackPositions();
  void UnlockReadBackPositions();

  // The buffer of drawn points the stages write (hair space, three floats each).
  const std::shared_ptr<compute::Buffer>& RenderPositionsBuffer() const { return m_buffers[hair::kRenderPositions]; }
  // The simulated points (world xyz, inverse mass) of the last read-back.
  std::vector<glm::vec4> SimPositions() const;
  const HairSettings& Settings() const { return *m_settings; }

 private:
  glm::mat4 Frame() const;
  void GatherContacts(const btCollisionWorld& world, const std::vector<glm::vec4>& points);

  std::shared_ptr<HairSettings> m_settings;
  glm::vec3 m_position;
  glm::quat m_rotation;
  glm::mat4 m_lastFrame{1.0f};
  bool m_teleport = false;
  bool m_collide = false;
  std::array<std::shared_ptr<compute::Buffer>, hair::kSlotCount> m_buffers;
  std::shared_ptr<compute::Buffer> m_positionsBack, m_renderBack;
};

}  // namespace qs
