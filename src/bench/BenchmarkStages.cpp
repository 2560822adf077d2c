// The two stage tables and the stages' per-frame hooks: camera orbits and paths, the lights
// stage's circling lamps and the AI stage's re-planning agents. Every hook is a function of the
// stage time only, except the agents' generator, which is re-seeded at each stage's first frame.
#include "bench/Benchmark.h"

#include "app/core/Camera.h"
#include "bench/BenchmarkScenes.h"
#include "nav/NavComponents.h"
#include "nav/Navigation.h"
#include "scene/Scene.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <glm/geometric.hpp>

namespace qs::bench {
namespace {

constexpr float kDegrees = 57.29578f;

// The lambda copies the orbit's numbers, since it outlives this call inside the Stage, but takes
// the camera and time from the context on each call.
std::function<void(const StageContext&)> Orbit(glm::vec3 centre, float radius, float height, float speed) {
  return [=](const StageContext& c) { OrbitCamera(*c.camera, c.time, centre, radius, height, speed); };
}

Stage MakeStage(const char* id, const char* name, const char* description, std::function<void(Scene&)> build,
                std::function<void(const StageContext&)> update) {
  Stage stage;
  stage.id = id;
  stage.name = name;
  stage.description = description;
  stage.build = std::move(build);
  stage.update = std::move(update);
  return stage;
}

}  // namespace

// The ids are matched by hand with the builder and the hook: MoveLamps needs the shadowed lamps of
// BuildLights, and RetargetAgents the NavAgent entities of BuildAi.
std::vector<Stage> Stages() {
  return {
      MakeStage("instancing", "Instancing", "20,000 boxes sharing one mesh, sun shadows on", BuildInstancing,
                Orbit({0, 0, 0}, 70, 30, 0.12f)),
      MakeStage("drawcalls", "Draw calls", "3,000 unique meshes (no instancing), sun shadows on", BuildDrawCalls,
                Orbit({0, 0, 0}, 45, 14, 0.15f)),
      MakeStage("lights", "Lights", "1,000 point lights + 8 moving shadowed lamps among 400 pillars, night",
                BuildLights, MoveLamps),
      // The physics library in use here is Bullet.
      MakeStage("physics", "Physics", "2,000 dynamic boxes falling into a pit (Bullet, 60 Hz)", BuildPhysics,
                Orbit({0, 3, 0}, 26, 12, 0.15f)),
      MakeStage("ai", "Navmesh AI", "300 Detour crowd agents re-planning across a maze", BuildAi, RetargetAgents),
      MakeStage("particles", "Particles", "30 emitters, ~90,000 live particles (additive + sorted alpha)",
                BuildParticles, Orbit({0, 4, 0}, 26, 8, 0.12f)),
  };
}

std::vector<Stage> RtxStages() {
  std::vector<Stage> list = {
      MakeStage("rt_gi", "Ray-traced GI",
                "About 7,000 probes, 1,536 re-traced a frame with 128 rays each: sunlight bouncing off coloured walls",
                BuildGiHall, Orbit({0, 2, 0}, 5, 1.2f, 0.15f)),
      MakeStage("rt_shadows", "Ray-traced shadows",
                "A shadow ray per pixel to a 3 degree sun: soft shadows from 900 pillars, spheres and trees",
                BuildShadowField, Orbit({0, 1, 0}, 16, 4, 0.1f)),
      MakeStage("rt_reflections", "Ray-traced reflections",
                "A ray per pixel off a polished floor, gold columns and spheres: what's off screen reflects too",
                BuildReflectionHall, DollyCamera),
      MakeStage("path_tracing", "Path tracing",
                "The reference renderer: a path per pixel, up to 4 bounces, every frame", BuildGiHall,
                PathTracingCamera),
      MakeStage("rt_all", "Everything", "GI, ray-traced shadows and ray-traced reflections together in the hall",
                BuildReflectionHall, DollyCamera),
  };
  // The flags are set by position in the list above, so inserting or reordering stages means
  // changing these indices too. Stages that share a builder, such as rt_gi and path_tracing,
  // differ in their flags and camera.
  list[0].gi = true;
  list[1].rt_shadows = true;
  list[2].rt_reflections = true;
  list[3].path_tracing = true;
  list[4].gi = list[4].rt_shadows = list[4].rt_reflections = true;
  return list;
}

// Yaw 0 looks along +X and yaw 90 along +Z; pitch is positive upwards. The direction may have any
// length but zero, which would divide by zero.
void LookAlong(Camera& camera, glm::vec3 direction) {
  const glm::vec3 d = direction / glm::length(direction);
  camera.yaw = std::atan2(d.z, d.x) * kDegrees;
  // Rounding can leave d.y slightly beyond 1 for a vertical direction, and asin would then return
  // NaN, hence the clamp.
  camera.pitch = std::asin(std::clamp(d.y, -1.0f, 1.0f)) * kDegrees;
}

void OrbitCamera(Camera& camera, float t, glm::vec3 centre, float radius, float height, float speed) {
  // The angle comes from the stage time rather than from a running sum, so equal times give equal
  // views. At speed 0.12 one turn takes about 52 s.
  const float angle = t * speed + 0.6f;
  camera.position = {centre.x + std::cos(angle) * radius, centre.y + height, centre.z + std::sin(angle) * radius};
  LookAlong(camera, centre - camera.position);
}

void MoveLamps(const StageContext& context) {
  int k = 0;
  context.scene->registry.View<Light, Transform>().Each([&](Light& light, Transform& transform) {
    // Only shadow-casting lights are lamps; the 1,000 fixed lights are skipped and don't advance
    // k.
    if (!light.cast_shadows) return;
    // The lamps sit about 45 degrees apart at radii 10, 13 and so on to 31, all turning at 0.5
    // radians a second. Lamp 2 at time 0 is at angle 1.57 and radius 16.
    const float angle = k * 0.785f + 0.5f * context.time;
    const float radius = k * 3.0f + 10.0f;
    transform.position = {std::cos(angle) * radius, 2.2f, std::sin(angle) * radius};
    ++k;
  });
  OrbitCamera(*context.camera, context.time, {0, 0, 0}, 34, 9, 0.1f);
}

void RetargetAgents(const StageContext& context) {
  static std::mt19937 generator(5489u);  // kept for the whole process, re-seeded per stage
  // Without this the second run of the stage in one process would continue the sequence and send
  // the agents elsewhere.
  if (context.frame == 0) generator.seed(7u);
  Scene& scene = *context.scene;
  // Idle agents are collected first because MoveTo receives the whole scene and should not run in
  // the middle of the View's walk. The list's order also decides which agent gets which draws.
  std::vector<Entity> idle;
  scene.registry.View<NavAgent>().Each([&](Entity e, NavAgent& agent) {
    if (!agent.has_target) idle.push_back(e);
  });
  for (Entity e : idle) {
    // Both numbers are drawn even without a navigation object, so the sequence depends only on the
    // idle agents. They are scaled to -34 to 34, just inside the area where BuildAi scatters walls
    // and agents.
    const float u1 = static_cast<float>(generator() >> 8) * (1.0f / 16777216.0f);
    const float u2 = static_cast<float>(generator() >> 8) * (1.0f / 16777216.0f);
    if (context.navigation) context.navigation->MoveTo(scene, e, {u2 * 68.0f - 34.0f, 0.0f, u1 * 68.0f - 34.0f});
  }
  OrbitCamera(*context.camera, context.time, {0, 0, 0}, 42, 28, 0.1f);
}

void DollyCamera(const StageContext& context) {
  const float t = context.time;
  const float a = 0.45f * t;
  Camera& camera = *context.camera;
  // The camera moves down the hall at 3.2 units a second while swaying sideways: at 5 s it is at
  // about x = 1.95, z = 8.
  camera.position = {std::sin(a) * 2.5f, 1.8f, 24.0f - 3.2f * t};
  // The aim point stays 6 units ahead, so the direction never has zero length, and its sway leads
  // the camera's by 0.8 radians.
  const glm::vec3 aim(std::sin(a + 0.8f) * 1.5f, 1.0f, camera.position.z - 6.0f);
  LookAlong(camera, aim - camera.position);
}

void PathTracingCamera(const StageContext& context) {
  context.camera->position = {-9.0f, 3.2f, 9.5f};
  // This is a direction, not a target point; it gives a yaw of about -48.7 and a pitch of about
  // -4.8 degrees. The view ignores the stage time and stays still.
  LookAlong(*context.camera, {11.0f, -1.4f, -12.5f});
}

}  // namespace qs::bench
