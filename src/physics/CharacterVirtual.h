// A virtual character on Bullet's queries: a capsule standing on its feet that collides and slides
// with convex sweeps, recovers from penetration with contact tests, knows its ground (on ground,
// steep ground, not supported, in air) and the ground's velocity, pushes dynamic bodies with a
// limited strength, sticks to the floor walking down and walks up stairs. It is not a rigid body:
// bodies feel it through an inner kinematic body that the owner keeps in step with it.
// Internal to physics (the world's character, the benchmark). Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

class btCollisionObject;
class btCollisionWorld;
class btConvexShape;

namespace qs {

class CharacterVirtual {
 public:
  enum class GroundState : uint8_t { OnGround, OnSteepGround, NotSupported, InAir };

  struct Settings {
    float maxSlopeDegrees = 50.0f;
    float mass = 80.0f;          // kg, against dynamic bodies
    float maxStrength = 200.0f;  // N the character pushes with at most
    float padding = 0.02f;       // gap kept to every surface
    float penetrationRecoverySpeed = 1.0f;  // share of a penetration undone per update
    float predictiveContactDistance = 0.1f;
    float supportHeight = 0.3f;  // contacts lower than this above the feet support the character
    int maxCollisionIterations = 5;
    int maxConstraintIterations = 15;
    float minTimeRemaining = 0.0001f;
    float collisionTolerance = 0.001f;
  };

  struct ExtendedSettings {
    glm::vec3 stickToFloorStepDown{0.0f, -0.5f, 0.0f};
    glm::vec3 walkStairsStepUp{0.0f, 0.45f, 0.0f};
    float walkStairsMinStepForward = 0.02f;
    float walkStairsStepForwardTest = 0.15f;
    float walkStairsCosAngleForwardContact = 0.258819f;  // cos 75 degrees
    glm::vec3 walkStairsStepDownExtra{0.0f};
  };

  // What the character's queries pass over besides sensors and layer-2 bodies.
  struct Filter {
    const btCollisionObject* skipA = nullptr;
    const btCollisionObject* skipB = nullptr;
  };

  struct Contact {
    const btCollisionObject* object = nullptr;
    glm::vec3 position{0.0f};  // world
    glm::vec3 normal{0.0f};    // from the surface towards the character
    float distance = 0.0f;
    bool hadCollision = false;  // the move ran into it
    bool dynamic = false;
    glm::vec3 pushVelocity{0.0f};  // the character's velocity into a dynamic body when it hit
  };

  // A capsule of the given shape whose centre lies centreHeight above the feet.
  CharacterVirtual(const Settings& settings, btCollisionWorld& world, btConvexShape* shape, float centreHeight,
                   glm::vec3 feet);

  glm::vec3 Position() const { return m_position; }
  // Moves the feet there at once; the caller carries the inner body along.
  void SetPosition(glm::vec3 feet) { m_position = feet; }
  glm::vec3 LinearVelocity() const { return m_velocity; }
  void SetLinearVelocity(glm::vec3 v) { m_velocity = v; }
  GroundState Ground() const { return m_ground; }
  bool IsSupported() const { return m_ground == GroundState::OnGround || m_ground == GroundState::OnSteepGround; }
  glm::vec3 GroundNormal() const { return m_groundNormal; }
  glm::vec3 GroundVelocity() const { return m_groundVelocity; }
  const btCollisionObject* GroundObject() const { return m_groundObject; }
  // Contacts of the last update (the ground and everything the move ran into).
  const std::vector<Contact>& Contacts() const { return m_contacts; }
  btConvexShape* Shape() const { return m_shape; }
  float CentreHeight() const { return m_centreHeight; }
  const Settings& GetSettings() const { return m_settings; }

  // Swaps the shape when the new one penetrates nothing deeper than maxPenetration here; false
  // (and the old shape kept) otherwise.
  bool SetShape(btConvexShape* shape, float centreHeight, float maxPenetration, const Filter& filter);
  // The velocity of the ground under the character at its contact point; zero in the air.
  void UpdateGroundVelocity();
  // Moves by the velocity over dt against the world, with gravity pushing it into the ground,
  // floor sticking and stair walking; then refreshes the ground and the contacts and pushes the
  // dynamic bodies it ran into.
  void ExtendedUpdate(float dt, glm::vec3 gravity, const ExtendedSettings& extended, const Filter& filter);
  // The plain update: the move, the ground and the pushes, without sticking or stairs.
  void Update(float dt, glm::vec3 gravity, const Filter& filter);

  // True when the slope of the normal is too steep to stand on.
  bool IsSlopeTooSteep(glm::vec3 normal) const;
  // The normal of the face under a contact: the contact normal itself unless it is steep, when a
  // short ray just past the contact finds the face (an edge's top, or the slope itself).
  glm::vec3 SurfaceNormal(const btCollisionObject* object, glm::vec3 point, glm::vec3 normal) const;

 private:
  struct Hit {
    bool hit = false;
    float distance = 0.0f;  // along the sweep
    glm::vec3 point{0.0f};
    glm::vec3 normal{0.0f};
    const btCollisionObject* object = nullptr;
  };

  Hit Sweep(glm::vec3 from, glm::vec3 delta, const Filter& filter) const;
  // Moves the feet from `from` by `delta`, sliding along what it hits; the velocity (when given)
  // loses what ran into surfaces. Hits go to the contacts when record is set. Returns the end.
  // Without climb, walkable surfaces stop the move as walls do.
  glm::vec3 Move(glm::vec3 from, glm::vec3 delta, glm::vec3* velocity, bool record, const Filter& filter,
                 bool climb = true);
  glm::vec3 Slide(glm::vec3 v, glm::vec3 normal, bool climb = true) const;
  // The move that widens the gap to a surface of that normal by `amount`.
  glm::vec3 PushOut(glm::vec3 normal, float amount) const;
  float Touching() const;
  // The surfaces within the touching distance of the shape where it stands, appended to out.
  void Gather(const Filter& filter, std::vector<Contact>& out) const;
  void RecoverFromPenetration(const Filter& filter);
  // The ground state from the contacts.
  void Classify();
  void RefreshGround(const Filter& filter);
  void PushBodies(float dt, glm::vec3 gravity);
  void SettleAfterClimb(float startHeight, const Filter& filter);
  bool CanWalkStairs(glm::vec3 horizontalVelocity) const;
  bool WalkStairs(glm::vec3 stepUp, glm::vec3 stepForward, glm::vec3 stepForwardTest, glm::vec3 stepDownExtra,
                  const Filter& filter);
  bool StickToFloor(glm::vec3 stepDown, const Filter& filter);

  Settings m_settings;
  btCollisionWorld* m_world;
  btConvexShape* m_shape;
  float m_centreHeight;
  float m_cosMaxSlope;
  glm::vec3 m_position;
  glm::vec3 m_velocity{0.0f};
  GroundState m_ground = GroundState::InAir;
  glm::vec3 m_groundNormal{0.0f};
  glm::vec3 m_groundPoint{0.0f};
  glm::vec3 m_groundVelocity{0.0f};
  const btCollisionObject* m_groundObject = nullptr;
  std::vector<Contact> m_contacts;
  std::vector<Contact> m_nearby;  // what touched the character before its move
};

}  // namespace qs
