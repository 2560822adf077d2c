// Hair every frame: each hair follows the object or bone it is attached to, picks its level of
// detail, is simulated, and its drawn points become camera-facing ribbons (or, for GPU hair, the
// record the Vulkan renderer builds them from).
#include <algorithm>
#include <cmath>
#include <cstring>

#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "app/core/Log.h"
#include "physics/ComputeSystem.h"
#include "physics/Hair.h"
#include "physics/HairSettings.h"
#include "physics/SoftBodiesImpl.h"
#include "physics/SoftBodyComponents.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"

namespace qs {

namespace {

// Moves each attached hair with its entity, runs its solver and turns the resulting points into
// ribbon vertices or a record for the renderer. SimulateHair first collects the GPU results queued
// a call earlier, then updates the hairs and waits only for those on the CPU. Both paths deliver
// hair-space points through TakeHairPoints, which WriteHair places in the world; the centre and
// radius found there feed the next UpdateHairLod. SetComputeSystem and DropHair erase from hairs,
// so pointers and iterators into it don't survive them.
constexpr float kTeleportDistance = 2.0f;  // a frame's move past this snaps the hair along

glm::mat4 HairFrame(const HairInstance& hair) {
  return glm::translate(glm::mat4(1.0f), hair.position) * glm::mat4_cast(hair.rotation);
}

}  // namespace

bool SoftBodies::Impl::GpuComputeReady() const { return gpuCompute.Ready(); }

bool SoftBodies::Impl::WantsGpu(const HairGroom& groom) const {
  return groom.gpu && gpuHairAllowed && GpuComputeReady();
}

// Brings in the points of the batch SimulateHair left running; gpuInFlight makes a second call
// return at once.
void SoftBodies::Impl::FinishGpuReadback(Scene& scene) {
  if (!gpuInFlight) return;
  if (gpuCompute.queue) gpuCompute.queue->Wait();
  gpuInFlight = false;
  for (HairInstance& hair : hairs) {
    if (!hair.onGpu || !hair.readbackPending) continue;
    hair.readbackPending = false;
    if (!hair.readBack) continue;
    TakeHairPoints(scene, hair, hair.hair->LockReadBackPositions());
    hair.hair->UnlockReadBackPositions();
  }
}

void SoftBodies::Impl::SimulateHair(Scene& scene, float dt, glm::vec3 camera) {
  Registry& reg = scene.registry;
  // Must come first: the updates below queue new work, and SetComputeSystem would discard a
  // pending readback unread.
  FinishGpuReadback(scene);
  if (gpuCompute.system && gpuFailureText) {
    if (const char* failure = gpuFailureText()) {
      Log("warn ", "GPU hair: Vulkan compute failed (%s); its hair goes back to the CPU", failure);
      gpuInFlight = false;
      SetComputeSystem(nullptr, nullptr, nullptr, nullptr);
    }
  }

  const btVector3 g = system->getGravity();
  const glm::vec3 gravity(g.x(), g.y(), g.z());
  std::vector<HairInstance*> updatedCpu, updatedGpu;
  for (HairInstance& hair : hairs) {
    if (hair.attach == NullEntity || !reg.Valid(hair.attach)) continue;
    const Transform placed = Transform::FromMatrix(scene.WorldMatrix(hair.attach));
    // Measured against the last frame's position, so it must precede the assignment below; the
    // teleport flag in turn is set before Update, which runs the step.
    const bool teleported = glm::distance(placed.position, hair.position) > kTeleportDistance;
    hair.position = placed.position;
    hair.rotation = placed.rotation;
    hair.hair->SetPosition(hair.position);
    hair.hair->SetRotation(hair.rotation);
    if (teleported) hair.hair->SetTeleported();
    UpdateHairLod(hair, camera);
    // Level 2 hair still follows its frame but isn't stepped, so it keeps its last points in hair
    // space.
    if (dt > 0.0f && hair.lod != 2) {
      HairComputeSet& set = hair.onGpu ? gpuCompute : cpuCompute;
      hair.hair->Update(dt, gravity, system, set);
      (hair.onGpu ? updatedGpu : updatedCpu).push_back(&hair);
    }
  }

  // GPU hair reaches the CPU at the start of the next frame; this one doesn't wait for it.
  bool scheduled = false;
  for (HairInstance* hair : updatedGpu) {
    if (!hair->readBack) continue;
    hair->hair->ReadBackGpuState(*gpuCompute.queue);
    hair->readbackPending = scheduled = true;
  }
  if (scheduled) {
    gpuCompute.queue->Execute();
    gpuInFlight = true;
  }

  if (updatedCpu.empty() || !cpuCompute.queue) return;
  compute::Queue& queue = *cpuCompute.queue;
  // Two rounds: the first finishes the simulation, the second the copies ReadBackGpuState queues,
  // so the points locked below are this frame's.
  queue.Execute();
  queue.Wait();
  for (HairInstance* hair : updatedCpu) hair->hair->ReadBackGpuState(queue);
  queue.Execute();
  queue.Wait();
  for (HairInstance* hair : updatedCpu) {
    TakeHairPoints(scene, *hair, hair->hair->LockReadBackPositions());
    hair->hair->UnlockReadBackPositions();
  }
}

void SoftBodies::Impl::TakeHairPoints(Scene& scene, HairInstance& hair, const float* points) {
  // Null leaves the last points in place.
  if (!points) return;
  std::memcpy(hair.points.data(), points, hair.points.size() * sizeof(glm::vec3));
  HairGroom* groom = scene.registry.Valid(hair.groom) ? scene.registry.TryGet<HairGroom>(hair.groom) : nullptr;
  if (!groom || hair.points.empty()) return;
  double sum = 0.0;
  const std::vector<HairSettings::SVertex>& rest = hair.settings->mRenderVertices;
  // Both sides are in hair space, so moving the whole hair adds nothing: swing is the mean
  // distance from the rest pose.
  for (size_t i = 0; i < hair.points.size() && i < rest.size(); ++i) sum += glm::distance(hair.points[i], rest[i].mPosition);
  groom->swing = static_cast<float>(sum / double(hair.points.size()));
}

void SoftBodies::Impl::UpdateHairLod(HairInstance& hair, glm::vec3 camera) {
  const glm::vec3 centre = hair.position + hair.rotation * hair.centre;
  const int32_t level = ChooseLod(centre, hair.radius, hair.lod, camera);
  if (level == hair.lod) return;
  // Leaving level 2, the solver's state is as old as the last step; the teleport flag keeps the
  // gap from counting as one frame's motion.
  if (hair.lod == 2) hair.hair->SetTeleported();
  // Level 1 runs at half rate, 360 becoming 180; the floor of 1 keeps a full rate of 1 from
  // halving to 0.
  hair.settings->mNumIterationsPerSecond = level == 1 ? std::max(hair.fullRate / 2, 1u) : hair.fullRate;
  hair.lod = level;
}

// The parameter system hides the member of that name, which SimulateHair asks for gravity. Passing
// nulls switches GPU hair off.
void SoftBodies::Impl::SetComputeSystem(std::shared_ptr<compute::System> system, std::shared_ptr<compute::Queue> queue,
                                        BufferHandleFn handle, FailureTextFn failureText) {
  if (gpuInFlight) {
    // The queue must be idle before hairs that its work may still use are erased; their results
    // are dropped unread.
    if (gpuCompute.queue) gpuCompute.queue->Wait();
    gpuInFlight = false;
    for (HairInstance& hair : hairs) hair.readbackPending = false;
  }
  // Hair on the GPU is rebuilt on whatever compute there is now.
  for (auto it = hairs.begin(); it != hairs.end();) {
    if (it->onGpu) {
      // The ribbon entity is handed on with the groom and isn't destroyed, unlike in DropHair.
      hairRebuilds.emplace_back(it->groom, it->ribbon);
      it = hairs.erase(it);
    } else {
      ++it;
    }
  }
  gpuCompute.Release();
  bufferHandle = nullptr;
  gpuFailureText = nullptr;
  if (!system || !queue || !gpuHairAllowed) return;
  gpuCompute.system = std::move(system);
  gpuCompute.queue = std::move(queue);
  bufferHandle = handle;
  gpuFailureText = failureText;
  std::string error;
  // On failure the set is emptied again, so GpuComputeReady stays false and WantsGpu refuses every
  // groom.
  if (!gpuCompute.LoadShaders(error)) {
    Log("warn ", "GPU hair: Vulkan compute didn't start (%s); hair stays on the CPU", error.c_str());
    gpuCompute.Release();
    bufferHandle = nullptr;
    gpuFailureText = nullptr;
  }
}

void SoftBodies::Impl::WriteHair(Scene& scene, HairInstance& hair, glm::vec3 camera) {
  Registry& reg = scene.registry;
  if (hair.ribbon == NullEntity || !reg.Valid(hair.ribbon)) return;
  const HairGroom* groom = reg.Valid(hair.groom) ? reg.TryGet<HairGroom>(hair.groom) : nullptr;
  if (MeshRenderer* renderer = reg.TryGet<MeshRenderer>(hair.ribbon)) {
    const MeshRenderer* own = reg.Valid(hair.groom) ? reg.TryGet<MeshRenderer>(hair.groom) : nullptr;
    renderer->visible = (!own || own->visible) && (!groom || groom->visible);
  }
  if (hair.onGpu) {
    WriteHairGpu(scene, hair);
    return;
  }
  // Unstepped hair in an unmoved frame changes only with the view, as the ribbons face the camera.
  // A cosine above 0.99985 is a turn under about one degree seen from hair.position; moving
  // straight towards the hair rebuilds nothing.
  if (hair.lod == 2 && hair.position == hair.lastPosition && hair.rotation == hair.lastRotation) {
    const glm::vec3 was = hair.lastEye - hair.position, now = camera - hair.position;
    const float e = glm::length(was), f = glm::length(now);
    if (e > 0.001f && f > 0.001f && glm::dot(was, now) / (e * f) > 0.99985f) return;
  }
  hair.lastPosition = hair.position;
  hair.lastRotation = hair.rotation;
  hair.lastEye = camera;

  const glm::mat4 m = HairFrame(hair);
  const size_t n = hair.points.size();
  hair.worldPoints.resize(n);
  glm::vec3 mean(0.0f);
  for (size_t i = 0; i < n; ++i) {
    hair.worldPoints[i] = glm::vec3(m * glm::vec4(hair.points[i], 1.0f));
    mean += hair.worldPoints[i];
  }
  if (n > 0) mean /= float(n);
  float radius = 0.01f;
  for (const glm::vec3& p : hair.worldPoints) radius = std::max(radius, glm::distance(p, mean));
  hair.radius = radius;
  hair.centre = glm::vec3(glm::inverse(m) * glm::vec4(mean, 1.0f));

  hair.vertices.resize(2 * n);
  for (const HairSettings::SStrand& strand : hair.settings->mRenderStrands) {
    const uint32_t s = strand.mStartVtx, e = strand.mEndVtx;
    for (uint32_t i = s; i < e && i < n; ++i) {
      const glm::vec3 p = hair.worldPoints[i];
      // Central difference, one-sided at the strand's ends; a strand of one point gives zero and
      // takes the fallback below.
      glm::vec3 t = hair.worldPoints[std::min(e - 1, i + 1)] - hair.worldPoints[i == s ? i : i - 1];
      const float length = glm::length(t);
      t = length > 1e-9f ? t / length : glm::vec3(0.0f, -1.0f, 0.0f);
      const glm::vec3 v = camera - p;
      glm::vec3 side = glm::cross(t, v);
      // Looking along the strand gives no side; the axis crossed instead is y unless t is nearly
      // parallel to it, then x.
      if (glm::dot(side, side) < 1e-12f) {
        side = std::abs(t.y) < 0.9f ? glm::cross(t, glm::vec3(0.0f, 1.0f, 0.0f)) : glm::cross(t, glm::vec3(1.0f, 0.0f, 0.0f));
      }
      side = glm::normalize(side);
      glm::vec3 normal = glm::cross(side, t);
      if (glm::dot(normal, v) < 0.0f) normal = -normal;
      const glm::vec3 out = p - mean;
      // Leaning outwards from the hair's middle shades the strands as one volume. Both vectors are
      // unit length, so 0.6 against 0.4 leaves at least 0.2 and normalize never gets zero.
      if (glm::dot(out, out) > 1e-12f) normal = glm::normalize(0.6f * glm::normalize(out) + 0.4f * normal);
      const float f = e - s > 1 ? float(i - s) / float(e - s - 1) : 0.0f;
      // With width 0.004 and tip 0.5, h falls from 0.002 at the root to 0.0015 halfway and 0.001
      // at the end.
      const float h = (f * hair.tip + (1.0f - f)) * hair.width * 0.5f;
      Vertex& a = hair.vertices[2 * i];
      Vertex& b = hair.vertices[2 * i + 1];
      a.position = p - h * side;
      b.position = p + h * side;
      a.normal = b.normal = normal;
      a.uv = glm::vec2(0.0f, f);
      b.uv = glm::vec2(1.0f, f);
      a.tangent = b.tangent = glm::vec4(t, 1.0f);
    }
  }
  hair.mesh->UpdateVertices(hair.vertices);
  if (HairGroom* g = reg.Valid(hair.groom) ? reg.TryGet<HairGroom>(hair.groom) : nullptr) {
    g->points = hair.worldPoints;
    g->sim_points = hair.points;
  }
}

void SoftBodies::Impl::WriteHairGpu(Scene& scene, HairInstance& hair) {
  Registry& reg = scene.registry;
  const glm::mat4 m = HairFrame(hair);
  const size_t n = hair.points.size();
  hair.worldPoints.resize(n);
  if (n == 0) return;
  glm::vec3 lo(INFINITY), hi(-INFINITY), mean(0.0f);
  for (size_t i = 0; i < n; ++i) {
    const glm::vec3 p = glm::vec3(m * glm::vec4(hair.points[i], 1.0f));
    hair.worldPoints[i] = p;
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
    mean += p;
  }
  mean /= float(n);
  float radius = 0.01f;
  for (const glm::vec3& p : hair.worldPoints) radius = std::max(radius, glm::distance(p, mean));
  hair.radius = radius;
  hair.centre = glm::vec3(glm::inverse(m) * glm::vec4(mean, 1.0f));
  // lo and hi enclose the points alone; the margin adds the ribbon's width and 0.05 for points a
  // readback behind.
  hair.mesh->bounds_min = lo - glm::vec3(hair.width + 0.05f);
  hair.mesh->bounds_max = hi + glm::vec3(hair.width + 0.05f);
  if (HairRibbonsGpu* record = reg.TryGet<HairRibbonsGpu>(hair.ribbon)) {
    record->toWorld = m;
    record->centre = mean;
  }
  if (HairGroom* g = reg.Valid(hair.groom) ? reg.TryGet<HairGroom>(hair.groom) : nullptr) {
    g->points = hair.worldPoints;
    g->sim_points = hair.points;
  }
}

std::vector<HairInstance>::iterator SoftBodies::Impl::DropHair(Scene& scene, std::vector<HairInstance>::iterator it) {
  Registry& reg = scene.registry;
  if (it->ribbon != NullEntity && reg.Valid(it->ribbon)) reg.Destroy(it->ribbon);
  if (reg.Valid(it->groom)) {
    if (HairGroom* groom = reg.TryGet<HairGroom>(it->groom)) {
      groom->built = false;
      groom->render_entity = NullEntity;
    }
  }
  // Returns the entry after the erased one, so a loop must go on from it without stepping.
  return hairs.erase(it);
}

}  // namespace qs
