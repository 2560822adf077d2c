// The soft bodies' private state: one record per built cloth with its Bullet soft body, and the
// pieces of a cloth that Bullet's soft bodies lack and our step supplies (skinned constraints,
// tethers to the pins, the gravity factor). Only the physics folder and its tests include this.
//
// Cloth nodes live in world space: the body transform B of the formulas is the identity.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "physics/HairComputeSet.h"
#include "physics/HairSettings.h"
#include "physics/SoftBodies.h"
#include "render/Mesh.h"
#include "scene/Registry.h"

class btSoftBody;
class btSoftRigidDynamicsWorld;

namespace qs {

class Scene;
struct Cloth;
struct ClothPin;
struct HairGroom;

// A vertex held within maxDistance of its skinned place (a blend of up to four joints).
struct ClothSkinConstraint {
  uint32_t vertex = 0;
  float maxDistance = 0.0f;
  glm::vec3 rest{0.0f};  // the vertex's place at the build, in the body's (world) space
  std::array<uint32_t, 4> joints{0, 0, 0, 0};
  std::array<float, 4> weights{1.0f, 0.0f, 0.0f, 0.0f};
  uint32_t count = 1;
};

// A free vertex kept within maxLength of its nearest fully pinned vertex.
struct ClothTether {
  uint32_t vertex = 0;
  uint32_t anchor = 0;
  float maxLength = 0.0f;
};

// The node positions of a cloth (or a skinned place of each) in one list.
using ClothPoints = std::vector<glm::vec3>;

struct ClothInstance {
  ClothInstance();
  ~ClothInstance();
  ClothInstance(ClothInstance&&) noexcept;
  ClothInstance& operator=(ClothInstance&&) noexcept;

  Entity entity = NullEntity;
  std::unique_ptr<btSoftBody> body;  // null once gone
  std::vector<Entity> joints;
  std::vector<glm::mat4> jointMatrices;
  bool skinned = false;
  std::vector<uint32_t> pinned;
  std::vector<glm::vec3> pinTargets;  // mesh space
  std::vector<uint32_t> vertexMap;
  std::vector<std::array<uint32_t, 3>> triangles;
  std::vector<std::shared_ptr<Mesh>> meshes;
  glm::vec3 wind{0.0f};
  float gusts = 0.0f;
  float density = 0.3f;
  int32_t lod = 0;
  uint32_t iterations = 1;
  glm::vec3 centre{0.0f};
  float radius = 1.0f;
  ClothPoints positions, normals;
  std::vector<Vertex> vertices;

  // Ours around Bullet's step.
  float gravityFactor = 1.0f;
  std::vector<ClothSkinConstraint> skin;
  std::vector<glm::mat4> inverseBinds;  // one per joint: joint space from the body's space
  ClothPoints skinnedPlaces;            // one per skin constraint, refreshed every skinned step
  std::vector<ClothTether> tethers;
};

// The pins of a cloth in a grid of cells of size h: the weight a vertex at a place gets.
class PinGrid {
 public:
  PinGrid(const std::vector<ClothPin>& pins, float h);
  // The weight of the nearest pin within h (the last of equally near ones), clamped to 0..1; 0
  // when none is that near.
  float WeightAt(glm::vec3 p) const;

 private:
  const std::vector<ClothPin>& m_pins;
  float m_h;
  std::unordered_map<uint64_t, std::vector<uint32_t>> m_cells;
};

class Hair;

// One built groom: its simulation, the ribbon mesh that draws it and what the frame needs of it.
struct HairInstance {
  HairInstance();
  ~HairInstance();
  HairInstance(HairInstance&&) noexcept;
  HairInstance& operator=(HairInstance&&) noexcept;

  Entity groom = NullEntity;
  Entity attach = NullEntity;  // the matched skin joint, else the groom entity
  Entity ribbon = NullEntity;
  glm::mat4 jointToHair{1.0f};  // used at the build only
  glm::vec3 position{0.0f};     // of the attach entity, refreshed every frame
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  std::shared_ptr<HairSettings> settings;
  std::unique_ptr<Hair> hair;
  std::vector<glm::vec3> points;  // drawn points, hair space
  float width = 0.002f;
  float tip = 0.3f;
  int32_t lod = 0;
  uint32_t fullRate = 360;  // iterations a second at level 0
  glm::vec3 centre{0.0f};   // of the drawn points, hair space
  float radius = 0.2f;
  glm::vec3 lastPosition{1e30f}, lastEye{1e30f};
  glm::quat lastRotation{1.0f, 0.0f, 0.0f, 0.0f};
  std::shared_ptr<Mesh> mesh;
  std::vector<Vertex> vertices;  // two per drawn point
  std::vector<glm::vec3> worldPoints;
  bool onGpu = false;
  bool readbackPending = false;
  std::shared_ptr<compute::Buffer> gpuPoints, readBack;  // GPU hair only
};

struct SoftBodies::Impl {
  btSoftRigidDynamicsWorld* system = nullptr;
  ObjectLayer objectLayer = kLayerMoving;
  std::function<size_t()> freeBodySlots;
  float time = 0.0f;
  float tanHalfFov = 0.7f;
  float orthoHalfHeight = 0.0f;
  bool lodsOn = true;
  float hairSimMs = 0.0f;
  float hairWriteMs = 0.0f;
  std::vector<ClothInstance> cloths;
  std::vector<HairInstance> hairs;
  BufferHandleFn bufferHandle = nullptr;
  FailureTextFn gpuFailureText = nullptr;
  HairComputeSet cpuCompute, gpuCompute;
  bool gpuInFlight = false;
  bool cpuComputeFailed = false;
  bool gpuHairAllowed = true;
  std::vector<std::pair<Entity, Entity>> hairRebuilds;

  void RemoveAll();
  void RemoveBody(ClothInstance& cloth);

  // Building (ClothBuild.cpp).
  void BuildCloth(Scene& scene, Entity entity);

  // Per step and write-back (ClothStep.cpp).
  void StepCloth(Scene& scene, ClothInstance& cloth, float dt);
  void AfterStepCloth(ClothInstance& cloth, float dt);
  void ComputeJointMatrices(Scene& scene, ClothInstance& cloth);
  // The skinned place of every skin constraint from the joint matrices; with hardSkinAll every
  // skinned vertex is put there at rest, else only those of reach 0 are steered there.
  void SkinVertices(ClothInstance& cloth, bool hardSkinAll, float dt);
  void FollowPins(Scene& scene, ClothInstance& cloth, float dt);
  void ApplyWind(ClothInstance& cloth, float dt);
  void WriteCloth(Scene& scene, ClothInstance& cloth);

  // Levels of detail (SoftBodies.cpp).
  int32_t ChooseLod(glm::vec3 centre, float radius, int32_t current, glm::vec3 camera) const;
  void UpdateClothLod(Scene& scene, ClothInstance& cloth, glm::vec3 camera);
  void ThawCloth(Scene& scene, ClothInstance& cloth);

  // Hair (HairBuild.cpp, HairUpdate.cpp).
  bool EnsureCpuCompute();
  // The GPU compute can take hair now; and whether this groom should run there.
  bool GpuComputeReady() const;
  bool WantsGpu(const HairGroom& groom) const;
  // Waits for GPU hair work in flight and takes its read-backs.
  void FinishGpuReadback(Scene& scene);
  void BuildHair(Scene& scene, Entity entity);
  void SimulateHair(Scene& scene, float frameTime, glm::vec3 camera);
  void TakeHairPoints(Scene& scene, HairInstance& hair, const float* points);
  void UpdateHairLod(HairInstance& hair, glm::vec3 camera);
  void SetComputeSystem(std::shared_ptr<compute::System> system, std::shared_ptr<compute::Queue> queue,
                        BufferHandleFn bufferHandle, FailureTextFn failureText);
  void WriteHair(Scene& scene, HairInstance& hair, glm::vec3 camera);
  void WriteHairGpu(Scene& scene, HairInstance& hair);
  // Drops the hair instance at it (order kept): its ribbon goes and its groom builds again.
  std::vector<HairInstance>::iterator DropHair(Scene& scene, std::vector<HairInstance>::iterator it);
};

// One normal per position: the area-weighted sum of its faces' normals, normalised; (0, 1, 0)
// where that sum vanishes.
void ComputeVertexNormals(const ClothPoints& positions, const std::vector<std::array<uint32_t, 3>>& triangles,
                          ClothPoints& normals);

// The fraction of its error a link removes per iteration for the cloth's 0..1 settings.
float ClothEdgeStiffness(float stiffness);
float ClothBendStiffness(float bend);

// The simulation material of a groom.
HairSettings::Material HairMaterial(const HairGroom& groom);

// True when QS_GPU_HAIR permits GPU hair (anything but exactly "0").
bool GpuHairAllowed();

}  // namespace qs
