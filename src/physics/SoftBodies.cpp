// The soft-body system's life cycle: made with every Bullet world, reset by the physics build,
// stepped inside the fixed steps and updated once a frame (building, dropping stale cloth,
// levels of detail with hysteresis, thawing, write-back).
#include "physics/SoftBodies.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <BulletSoftBody/btSoftBody.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <glm/glm.hpp>

#include "physics/SoftBodiesImpl.h"
#include "physics/SoftBodyComponents.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"

namespace qs {

namespace {

constexpr float kFullSize = 0.12f;     // share of half the view height from which a cloth is full
constexpr float kReducedSize = 0.04f;  // from which it is simulated at all
constexpr float kHysteresis = 1.25f;   // the share a cloth needs to climb back a level

}  // namespace

// These are defined here because the header only declares btSoftBody, and a unique_ptr needs the
// full type wherever it may delete the body.
ClothInstance::ClothInstance() = default;
ClothInstance::~ClothInstance() = default;
ClothInstance::ClothInstance(ClothInstance&&) noexcept = default;
ClothInstance& ClothInstance::operator=(ClothInstance&&) noexcept = default;

bool GpuHairAllowed() {
  const char* value = std::getenv("QS_GPU_HAIR");
  return !(value && std::strcmp(value, "0") == 0);
}

SoftBodies::SoftBodies(btSoftRigidDynamicsWorld& system, ObjectLayer objectLayer, std::function<size_t()> freeBodySlots)
    : m_impl(std::make_unique<Impl>()) {
  // Only the address is kept: the world must outlive this object, whose destructor still takes the
  // cloths out of it.
  m_impl->system = &system;
  m_impl->objectLayer = objectLayer;
  m_impl->freeBodySlots = std::move(freeBodySlots);
  // Read once per instance, so changing the variable later has no effect until another SoftBodies
  // is made.
  m_impl->gpuHairAllowed = GpuHairAllowed();
}

SoftBodies::~SoftBodies() {
  // Goes first: it waits for GPU work still in flight, which must end before the compute sets are
  // released.
  m_impl->RemoveAll();
  m_impl->hairRebuilds.clear();
  m_impl->gpuCompute.Release();
  m_impl->cpuCompute.Release();
}

void SoftBodies::Impl::RemoveBody(ClothInstance& cloth) {
  if (!cloth.body) return;
  // The world keeps a bare pointer to the body, so it has to be taken out before it is freed. A
  // second call finds no body and does nothing.
  system->removeSoftBody(cloth.body.get());
  cloth.body.reset();
}

void SoftBodies::Impl::RemoveAll() {
  for (ClothInstance& cloth : cloths) RemoveBody(cloth);
  cloths.clear();
  // Queued GPU work may still use the buffers of the hairs, so it is waited for before they are
  // freed. Its results are dropped, not read back.
  if (gpuInFlight) {
    if (gpuCompute.queue) gpuCompute.queue->Wait();
    gpuInFlight = false;
    for (HairInstance& hair : hairs) hair.readbackPending = false;
  }
  hairs.clear();
}

void SoftBodies::SetComputeSystem(std::shared_ptr<compute::System> system, std::shared_ptr<compute::Queue> queue,
                                  BufferHandleFn bufferHandle, FailureTextFn failureText) {
  m_impl->SetComputeSystem(std::move(system), std::move(queue), bufferHandle, failureText);
}

void SoftBodies::Reset(Scene& scene) {
  m_impl->RemoveAll();
  if (Storage<Cloth>* storage = scene.registry.FindStorage<Cloth>()) {
    for (Entity e : storage->Entities()) storage->Get(e).built = false;
  }
  Registry& reg = scene.registry;
  if (Storage<HairGroom>* storage = reg.FindStorage<HairGroom>()) {
    // Ribbons are gathered first and destroyed after the loop, so entities are not removed while
    // the groom storage is being walked.
    std::vector<Entity> ribbons;
    for (Entity e : storage->Entities()) {
      HairGroom& groom = storage->Get(e);
      groom.built = false;
      if (groom.render_entity != NullEntity && reg.Valid(groom.render_entity)) ribbons.push_back(groom.render_entity);
      groom.render_entity = NullEntity;
    }
    for (Entity ribbon : ribbons) reg.Destroy(ribbon);
  }
}

// Unlike Reset, this leaves the built flags alone: a cloth already marked built is not made again
// until its flag is cleared.
void SoftBodies::Clear() { m_impl->RemoveAll(); }

void SoftBodies::Step(Scene& scene, float dt) {
  Impl& s = *m_impl;
  // Advanced once per step and before the loop, so all cloths of a step see the same time.
  s.time += dt;
  for (ClothInstance& cloth : s.cloths) s.StepCloth(scene, cloth, dt);
}

void SoftBodies::AfterStep(float dt) {
  Impl& s = *m_impl;
  for (ClothInstance& cloth : s.cloths) s.AfterStepCloth(cloth, dt);
}

void SoftBodies::Update(Scene& scene, float frameTime, glm::vec3 cameraPosition) {
  Impl& s = *m_impl;
  Registry& reg = scene.registry;

  // Hair dropped when the compute changed: its ribbons go; the hair simulation builds it again.
  std::vector<std::pair<Entity, Entity>> rebuilds;
  // Swapping empties the member list, so each request is handled once. A pair holds the groom's
  // entity first and its old ribbon second; either may have gone by now, hence the checks.
  rebuilds.swap(s.hairRebuilds);
  for (const auto& rebuild : rebuilds) {
    if (rebuild.second != NullEntity && reg.Valid(rebuild.second)) reg.Destroy(rebuild.second);
    if (reg.Valid(rebuild.first)) {
      if (HairGroom* groom = reg.TryGet<HairGroom>(rebuild.first)) {
        groom->built = false;
        groom->render_entity = NullEntity;
      }
    }
  }

  // Cloth whose entity or component went.
  for (auto it = s.cloths.begin(); it != s.cloths.end();) {
    if (!reg.Valid(it->entity) || !reg.AllOf<Cloth>(it->entity)) {
      s.RemoveBody(*it);
      // The body has already left the world by now; erase hands back the next element, so the loop
      // must not advance as well.
      it = s.cloths.erase(it);
    } else {
      ++it;
    }
  }

  // Collected first and built afterwards, so building can change components without disturbing the
  // walk over the storage. An entity still lacking its mesh or world transform stays unbuilt and
  // is looked at again next frame; templates are passed over.
  std::vector<Entity> unbuilt;
  if (const Storage<Cloth>* storage = reg.FindStorage<Cloth>()) {
    for (Entity e : storage->Entities()) {
      if (storage->Get(e).built || reg.AllOf<Template>(e) || !reg.AllOf<MeshRenderer>(e) ||
          !reg.AllOf<WorldTransform>(e)) {
        continue;
      }
      unbuilt.push_back(e);
    }
  }
  for (Entity e : unbuilt) s.BuildCloth(scene, e);

  // Hair whose groom went, or that should now run on the other compute.
  for (auto it = s.hairs.begin(); it != s.hairs.end();) {
    const HairGroom* groom = reg.Valid(it->groom) ? reg.TryGet<HairGroom>(it->groom) : nullptr;
    // Hair stays only while its groom exists and wants the compute it already runs on. Dropping
    // comes before the search below, so a groom marked unbuilt here can be built again in the same
    // call.
    if (groom && s.WantsGpu(*groom) == it->onGpu) {
      ++it;
    } else {
      it = s.DropHair(scene, it);
    }
  }
  unbuilt.clear();
  if (Storage<HairGroom>* storage = reg.FindStorage<HairGroom>()) {
    for (Entity e : storage->Entities()) {
      HairGroom& groom = storage->Get(e);
      // A copy made on another entity builds hair of its own.
      if (groom.built && groom.attached != e) {
        // The copied component brings along the built flag and the ribbon of its source. The
        // ribbon is only forgotten, not destroyed, because the source still draws with it.
        groom.built = false;
        groom.render_entity = NullEntity;
      }
      if (groom.built || reg.AllOf<Template>(e) || !reg.AllOf<WorldTransform>(e)) continue;
      unbuilt.push_back(e);
    }
  }
  // GPU work in flight is finished before new hairs join the list; frames with nothing to build
  // skip the wait.
  if (!unbuilt.empty()) s.FinishGpuReadback(scene);
  for (Entity e : unbuilt) s.BuildHair(scene, e);

  for (ClothInstance& cloth : s.cloths) {
    // The level is chosen before writing, so a cloth that thaws is written in the same frame. A
    // frozen one is left out and its meshes keep their last shape, which ThawCloth later starts
    // from.
    s.UpdateClothLod(scene, cloth, cameraPosition);
    if (cloth.lod != 2) s.WriteCloth(scene, cloth);
  }

  // Cleared each frame, so the times read 0 once no hair is left instead of repeating the last
  // measurement.
  s.hairSimMs = 0.0f;
  s.hairWriteMs = 0.0f;
  if (!s.hairs.empty()) {
    const auto t0 = std::chrono::steady_clock::now();
    s.SimulateHair(scene, frameTime, cameraPosition);
    const auto t1 = std::chrono::steady_clock::now();
    for (HairInstance& hair : s.hairs) s.WriteHair(scene, hair, cameraPosition);
    const auto t2 = std::chrono::steady_clock::now();
    s.hairSimMs = std::chrono::duration<float, std::milli>(t1 - t0).count();
    s.hairWriteMs = std::chrono::duration<float, std::milli>(t2 - t1).count();
  }
}

void SoftBodies::SetLodView(float tanHalfFov, float orthoHalfHeight, bool lodsOn) {
  m_impl->tanHalfFov = tanHalfFov;
  // A value above zero marks an orthographic view, where distance does not affect size; otherwise
  // ChooseLod uses the half angle's tangent.
  m_impl->orthoHalfHeight = orthoHalfHeight;
  m_impl->lodsOn = lodsOn;
}

size_t SoftBodies::ClothCount() const { return m_impl->cloths.size(); }

std::array<int32_t, 3> SoftBodies::ClothLodCounts() const {
  std::array<int32_t, 3> counts{0, 0, 0};
  // The clamp keeps the level a valid index into the three counters.
  for (const ClothInstance& cloth : m_impl->cloths) ++counts[std::clamp(cloth.lod, 0, 2)];
  return counts;
}

size_t SoftBodies::HairCount() const { return m_impl->hairs.size(); }

std::array<int32_t, 3> SoftBodies::HairLodCounts() const {
  std::array<int32_t, 3> counts{0, 0, 0};
  for (const HairInstance& hair : m_impl->hairs) ++counts[std::clamp(hair.lod, 0, 2)];
  return counts;
}

float SoftBodies::HairSimMs() const { return m_impl->hairSimMs; }
float SoftBodies::HairWriteMs() const { return m_impl->hairWriteMs; }

// ---- levels of detail ----

int32_t SoftBodies::Impl::ChooseLod(glm::vec3 centre, float radius, int32_t current, glm::vec3 camera) const {
  // With levels switched off everything counts as full, so frozen cloth thaws at its next update.
  if (!lodsOn) return 0;
  // Half the height of the view at the object's distance, in world units. The floor on the
  // distance covers a camera sitting right at the centre.
  const float scale =
      orthoHalfHeight > 0.0f ? orthoHalfHeight : std::max(0.01f, glm::distance(camera, centre)) * tanHalfFov;
  const float share = radius / std::max(0.0001f, scale);
  // Only climbing takes the extra share, so an object near a threshold does not flicker between
  // levels. A radius of 0.5 seen from 5 with a tangent of 0.7 has a share of 0.143: enough to stay
  // at level 0, but not to return there from level 1, which takes 0.15. Leaving level 2 takes
  // 0.05.
  if (share >= kFullSize * (current > 0 ? kHysteresis : 1.0f)) return 0;
  if (share >= kReducedSize * (current == 2 ? kHysteresis : 1.0f)) return 1;
  return 2;
}

void SoftBodies::Impl::UpdateClothLod(Scene& scene, ClothInstance& cloth, glm::vec3 camera) {
  const glm::vec3 centre = glm::vec3(scene.WorldMatrix(cloth.entity) * glm::vec4(cloth.centre, 1.0f));
  const int32_t level = ChooseLod(centre, cloth.radius, cloth.lod, camera);
  // Solver iterations and activation are touched only when the level changes.
  if (level == cloth.lod) return;
  // The nodes have to be put back at the entity's present place before the solver runs on them
  // again.
  if (cloth.lod == 2) ThawCloth(scene, cloth);
  if (cloth.body) {
    // The reduced level solves with half the iterations but at least one: 5 become 2, and 1 stays
    // 1.
    cloth.body->m_cfg.piterations =
        static_cast<int>(level == 1 ? std::max(1u, cloth.iterations / 2) : cloth.iterations);
    // A frozen cloth leaves the simulation altogether; it keeps its broad-phase entry.
    if (level == 2) cloth.body->forceActivationState(DISABLE_SIMULATION);
  }
  cloth.lod = level;
}

void SoftBodies::Impl::ThawCloth(Scene& scene, ClothInstance& cloth) {
  if (!cloth.body) return;
  btSoftBody& body = *cloth.body;
  // The meshes hold the frozen shape in the entity's own space, so using the current matrix
  // carries the cloth along with any movement made while it was frozen.
  const glm::mat4 world = scene.WorldMatrix(cloth.entity);
  const size_t n = static_cast<size_t>(body.m_nodes.size());
  size_t running = 0;
  for (const std::shared_ptr<Mesh>& mesh : cloth.meshes) {
    for (const Vertex& vertex : mesh->vertices) {
      // The map runs through the vertices of all meshes in one sequence, so the counter must
      // advance even for vertices that are skipped. Those without an entry or with an index beyond
      // the nodes are ignored; where several vertices share a node, the last one sets it.
      const uint32_t v = running < cloth.vertexMap.size() ? cloth.vertexMap[running] : UINT32_MAX;
      ++running;
      if (v >= n) continue;
      const glm::vec3 p = glm::vec3(world * glm::vec4(vertex.position, 1.0f));
      btSoftBody::Node& node = body.m_nodes[static_cast<int>(v)];
      // Current and previous positions are made equal and the velocity cleared, so the jump to the
      // new place is not taken for motion.
      node.m_x = node.m_q = btVector3(p.x, p.y, p.z);
      node.m_v.setZero();
    }
  }
  // The forced call is needed because Bullet's plain setActivationState ignores requests on a body
  // whose simulation is disabled. The new state also keeps Bullet from putting the cloth to sleep.
  body.forceActivationState(DISABLE_DEACTIVATION);
}

}  // namespace qs
