// Building one hair groom: where it runs, the bone it follows, its strands scaled into the hair's
// frame, the settings and material of its simulation, and the ribbon entity that draws it.
#include <cmath>
#include <cstring>

#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <glm/glm.hpp>

#include "app/core/Log.h"
#include "physics/ComputeSystemCpu.h"
#include "physics/Hair.h"
#include "physics/HairSettings.h"
#include "physics/SoftBodiesImpl.h"
#include "physics/SoftBodyComponents.h"
#include "render/Material.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"

namespace qs {

// These four are defined here, where Hair.h makes Hair a complete type, since an instance owns its
// Hair through a pointer.
HairInstance::HairInstance() = default;
HairInstance::~HairInstance() = default;
HairInstance::HairInstance(HairInstance&&) noexcept = default;
HairInstance& HairInstance::operator=(HairInstance&&) noexcept = default;

namespace {

std::string NameOf(const Registry& reg, Entity e) {
  const NameComponent* name = reg.TryGet<NameComponent>(e);
  return name ? name->name : std::string();
}

}  // namespace

// Turns the groom's few controls into a full simulation material; values not taken from the groom
// are fixed for every hair.
HairSettings::Material HairMaterial(const HairGroom& groom) {
  HairSettings::Material m;
  m.mEnableCollision = groom.collide != 0;
  m.mEnableLRA = true;
  m.mLinearDamping = groom.damping;
  m.mAngularDamping = groom.damping;
  m.mMaxLinearVelocity = 10.0f;
  m.mMaxAngularVelocity = 50.0f;
  m.mGravityFactor = {0.1f * groom.gravity_factor, groom.gravity_factor, 0.2f, 0.8f};
  m.mFriction = 0.2f;
  // The exponent blends from -4 at stiffness 0 to -9 at stiffness 1, so compliance falls by powers
  // of ten as hair stiffens. Stiffness 0.5 gives 10^-6.5, about 3.2e-7.
  m.mBendCompliance = std::pow(10.0f, -9.0f * groom.stiffness - 4.0f * (1.0f - groom.stiffness));
  m.mBendComplianceMultiplier = glm::vec4(1.0f, 100.0f, 100.0f, 1.0f);
  m.mStretchCompliance = 1e-8f;
  m.mInertiaMultiplier = 10.0f;
  // Half the width, since this is a radius, with the tip's radius scaled by the groom's tip
  // factor. Width 0.002 and tip 0.25 give 0.001 and 0.00025.
  m.mHairRadius = {0.5f * groom.width, 0.5f * groom.width * groom.tip, 0.0f, 1.0f};
  m.mWorldTransformInfluence = {0.0f, 1.0f, 0.0f, 1.0f};
  m.mGridVelocityFactor = {0.05f, 0.01f, 0.0f, 1.0f};
  m.mGridDensityForceFactor = 0.0f;
  m.mGlobalPose = {0.01f, 0.0f, 0.0f, 0.3f};
  m.mSkinGlobalPose = {1.0f, 0.0f, 0.0f, 0.1f};
  m.mSimulationStrandsFraction = groom.simulated_share;
  m.mGravityPreloadFactor = 0.0f;
  return m;
}

// Makes the CPU system on first need and reuses it for later grooms. A failure is remembered, so
// it is logged once and not tried again.
bool SoftBodies::Impl::EnsureCpuCompute() {
  if (cpuCompute.system) return true;
  if (cpuComputeFailed) return false;
  cpuCompute.system = compute::CreateCpuSystem();
  std::string error;
  cpuCompute.queue = cpuCompute.system->CreateQueue(error);
  if (!cpuCompute.queue) {
    Log("error", "Hair: no compute queue (%s)", error.c_str());
    // The test at the top takes a set system as ready, so a half-made one is released before
    // returning.
    cpuCompute.Release();
    cpuComputeFailed = true;
    return false;
  }
  if (!cpuCompute.LoadShaders(error)) {
    Log("error", "Hair: no compute system (%s)", error.c_str());
    cpuCompute.Release();
    cpuComputeFailed = true;
    return false;
  }
  return true;
}

// Picks the GPU or CPU, finds the bone to follow, turns the groom's points into strands in the
// hair's frame, runs one placing update, and makes the ribbon entity. The instance joins the list
// only at the end, so an early return leaves no simulation behind.
void SoftBodies::Impl::BuildHair(Scene& scene, Entity entity) {
  Registry& reg = scene.registry;
  HairGroom& groom = reg.Get<HairGroom>(entity);
  // Set before the early returns, so a groom that can't be built is marked as built too.
  groom.built = true;
  groom.attached = entity;
  const std::string name = NameOf(reg, entity);

  const bool onGpu = WantsGpu(groom);
  if (!onGpu && !EnsureCpuCompute()) return;
  groom.gpu_in_use = onGpu;

  HairInstance hair;
  hair.groom = entity;
  hair.attach = entity;
  if (!groom.bone.empty()) {
    const Skin* skin = reg.TryGet<Skin>(entity);
    // An entity without its own skin can still supply joints through its cloth.
    if (!skin) {
      if (const Cloth* cloth = reg.TryGet<Cloth>(entity)) skin = &cloth->skin;
    }
    bool found = false;
    // Doesn't run without a skin, and stops at the first joint whose name matches.
    for (size_t j = 0; skin && j < skin->joints.size() && !found; ++j) {
      const Entity joint = skin->joints[j];
      if (joint == NullEntity || !reg.Valid(joint) || !reg.AllOf<NameComponent>(joint)) continue;
      if (reg.Get<NameComponent>(joint).name != groom.bone) continue;
      found = true;
      hair.attach = joint;
      // The inverse bind matrix takes the groom's points from bind space into the joint's space; a
      // joint without one uses the identity.
      hair.jointToHair = j < skin->inverse_bind_matrices.size() ? skin->inverse_bind_matrices[j] : glm::mat4(1.0f);
    }
    if (!found) Log("warn ", "Hair on %s: no bone %s in its skin (it follows the object)", name.c_str(), groom.bone.c_str());
  }

  // Position and rotation become the hair's frame. That frame has no scale, so the scale is
  // multiplied into the points below.
  const Transform placed = Transform::FromMatrix(scene.WorldMatrix(hair.attach));
  hair.position = placed.position;
  hair.rotation = placed.rotation;

  std::vector<HairSettings::SVertex> vertices;
  std::vector<HairSettings::SStrand> strands;
  size_t at = 0;
  for (uint32_t count : groom.strand_points) {
    const size_t first = at;
    // Advances before the strand can be skipped, so later strands still find their points. Counts
    // 3, 1, 4 start at 0, 3 and 4, and only the middle one is dropped.
    at += count;
    if (count < 2 || at > groom.root_points.size()) continue;
    HairSettings::SStrand strand;
    strand.mStartVtx = static_cast<uint32_t>(vertices.size());
    for (uint32_t j = 0; j < count; ++j) {
      HairSettings::SVertex v;
      v.mPosition = placed.scale * glm::vec3(hair.jointToHair * glm::vec4(groom.root_points[first + j], 1.0f));
      // Zero inverse mass pins the root to the hair's frame, while the other points move freely.
      v.mInvMass = j == 0 ? 0.0f : 1.0f;
      vertices.push_back(v);
    }
    strand.mEndVtx = static_cast<uint32_t>(vertices.size());
    strands.push_back(strand);
  }
  if (strands.empty()) {
    Log("warn ", "Hair on %s: no strands of two or more points", name.c_str());
    return;
  }

  auto settings = std::make_shared<HairSettings>();
  hair.fullRate = std::max(settings->mNumIterationsPerSecond, 1u);
  settings->mMaterials.push_back(HairMaterial(groom));
  const btVector3 g = system->getGravity();
  // The inverse rotation brings world gravity into the hair's space: for a hair turned 180 degrees
  // about x, (0, -9.8, 0) becomes (0, 9.8, 0).
  settings->mInitialGravity = glm::inverse(hair.rotation) * glm::vec3(g.x(), g.y(), g.z());
  // Must run before Initialize, which sizes its buffers from the simulated and drawn strands in
  // the settings.
  settings->InitRenderAndSimulationStrands(vertices, strands);
  hair.settings = settings;
  hair.hair = std::make_unique<Hair>(settings, hair.position, hair.rotation);
  HairComputeSet& set = onGpu ? gpuCompute : cpuCompute;
  std::string error;
  if (!hair.hair->Initialize(set, error)) {
    Log("error", "Hair on %s: no buffer for its points on the %s (%s)", name.c_str(), onGpu ? "GPU" : "CPU", error.c_str());
    return;
  }
  // A dt of 0 places the roots and drawn points without simulating. The first wait lets that
  // finish before the read-back is recorded, and the second makes the copy ready for the CPU.
  hair.hair->Update(0.0f, glm::vec3(g.x(), g.y(), g.z()), system, set);
  set.queue->Execute();
  set.queue->Wait();
  hair.hair->ReadBackGpuState(*set.queue);
  set.queue->Execute();
  set.queue->Wait();

  for (const HairSettings::SVertex& v : settings->mRenderVertices) hair.points.push_back(v.mPosition);
  hair.width = groom.width;
  hair.tip = groom.tip;

  std::vector<Vertex> ribbonVertices(2 * hair.points.size());
  std::vector<uint32_t> indices;
  for (const HairSettings::SStrand& strand : settings->mRenderStrands) {
    // Stops one point short of the strand's end, so no triangles join one strand to the next.
    for (uint32_t k = strand.mStartVtx; k + 1 < strand.mEndVtx; ++k) {
      const uint32_t i = 2 * k;
      // Point k owns ribbon vertices 2k and 2k + 1, and each segment is two triangles. For k = 3
      // they are (6, 8, 7) and (7, 8, 9).
      indices.insert(indices.end(), {i, i + 2, i + 1, i + 1, i + 2, i + 3});
    }
  }
  // The vertices are passed without a move because the instance keeps them just below; the indices
  // aren't needed again.
  hair.mesh = std::make_shared<Mesh>(ribbonVertices, std::move(indices));
  hair.mesh->keep_previous_positions = true;
  hair.vertices = std::move(ribbonVertices);

  auto material = std::make_shared<Material>();
  material->name = name + " hair";
  material->base_color = glm::vec4(groom.color, 1.0f);
  material->roughness = groom.roughness;
  // The ribbons are flat strips and can be seen from either side.
  material->double_sided = true;

  hair.ribbon = scene.CreateEntity(name + "_hair", Transform{});
  MeshRenderer renderer;
  renderer.primitives.emplace_back(hair.mesh, material);
  renderer.visible = true;
  const MeshRenderer* own = reg.TryGet<MeshRenderer>(entity);
  // The ribbon casts shadows as the entity's own mesh does, or by default when it has none.
  renderer.cast_shadows = own ? own->cast_shadows : true;
  reg.Emplace<MeshRenderer>(hair.ribbon, std::move(renderer));
  reg.Emplace<Deforming>(hair.ribbon);

  if (onGpu) {
    hair.gpuPoints = hair.hair->RenderPositionsBuffer();
    hair.readBack = hair.gpuPoints->ReadBackTwin();
    HairRibbonsGpu record;
    record.buffer = bufferHandle ? reinterpret_cast<uint64_t>(bufferHandle(hair.gpuPoints.get())) : 0;
    record.count = static_cast<uint32_t>(hair.points.size());
    record.width = groom.width;
    record.tip = groom.tip;
    for (const HairSettings::SStrand& strand : settings->mRenderStrands) {
      const uint32_t s = strand.mStartVtx, e = strand.mEndVtx;
      for (uint32_t j = s; j < e; ++j) {
        HairRibbonsGpu::Along along;
        // Neighbours are clamped to the strand, so an end point names itself. For points 4 to 7,
        // point 4 gets 4 and 5, and point 7 gets 6 and 7.
        along.before = j == s ? j : j - 1;
        along.after = std::min(e - 1, j + 1);
        const float fraction = e - s > 1 ? float(j - s) / float(e - s - 1) : 0.0f;
        // Copies the float's bits unchanged instead of converting its value.
        std::memcpy(&along.fraction, &fraction, sizeof fraction);
        record.along.push_back(along);
      }
    }
    reg.Emplace<HairRibbonsGpu>(hair.ribbon, std::move(record));
  }

  // Reached through the registry again: making the ribbon entity may have moved the storage.
  HairGroom& built = reg.Get<HairGroom>(entity);
  built.render_entity = hair.ribbon;
  hair.onGpu = onGpu;
  Log("info ", "Hair on %s: %zu strands (%zu simulated), %zu points, on the %s", name.c_str(),
      settings->mRenderStrands.size(), settings->mSimStrands.size(), vertices.size(), onGpu ? "GPU" : "CPU");
  hairs.push_back(std::move(hair));
}

}  // namespace qs
