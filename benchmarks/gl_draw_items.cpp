// One frame's CPU work through the OpenGL renderer's draw-item path (Gather, the frustum and
// cascade job, occlusion, the camera and four cascade lists, the instance upload and the camera
// list drawn with the depth program) on 20,000 boxes of one mesh and four materials under a sun,
// against a bare loop drawing the same visible boxes one by one (uModel and one
// glDrawElementsBaseVertex each) with the same program into the same target. The timed part is the
// CPU's: the driver's rasterising is waited for (glFinish) with the timer paused on both sides.
// Run under Xvfb (llvmpipe); run it again with QS_JOBS=0 for the pool against one thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <glm/gtc/matrix_transform.hpp>

#include "app/core/Camera.h"
#include "app/core/GlLoader.h"
#include "app/core/JobPool.h"
#include "app/core/Window.h"
#include "render/Frustum.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/MeshPool.h"
#include "render/RendererCore.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace {

using namespace qs;  // the OpenGL entry points live in namespace qs

constexpr int kWidth = 320;
constexpr int kHeight = 240;

struct World {
  qs::Window window;
  std::unique_ptr<qs::Renderer::Core> renderer;
  std::unique_ptr<qs::Scene> scene;
  qs::Camera camera;
  std::shared_ptr<qs::Mesh> cube;
  std::vector<qs::Entity> boxes;
  PFNGLFINISHPROC finish = nullptr;
  bool ok = false;

  World() {
    if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", "/tmp", 0);
    if (!window.Create(kWidth, kHeight, "draw items benchmark", false, false, false, true)) return;
    qs::glObjectsEnabled = true;
    finish = reinterpret_cast<PFNGLFINISHPROC>(glfwGetProcAddress("glFinish"));
    renderer = std::make_unique<qs::Renderer::Core>();
    if (!renderer->CompilePrograms()) return;
    renderer->EnsureTargets({kWidth, kHeight}, {kWidth, kHeight});
    scene = std::make_unique<qs::Scene>();
    cube = qs::MakeBoxMesh(glm::vec3(0.4f), 1.0f);
    std::shared_ptr<qs::Material> materials[4];
    for (auto& m : materials) m = std::make_shared<qs::Material>();
    // 200 x 100 boxes 2 m apart; the camera stands at one long side looking across them.
    for (int z = 0; z < 100; ++z) {
      for (int x = 0; x < 200; ++x) {
        const qs::Entity e = scene->CreateEntity("Box");
        qs::MeshRenderer mr;
        mr.primitives.push_back({cube, materials[(x + z) % 4]});
        scene->registry.Emplace<qs::MeshRenderer>(e, mr);
        scene->registry.EmplaceOrReplace<qs::WorldTransform>(e).world =
            glm::translate(glm::mat4(1.0f), glm::vec3(x * 2.0f - 200.0f, 0.4f, -z * 2.0f));
        boxes.push_back(e);
      }
    }
    const qs::Entity sun = scene->CreateEntity("Sun");
    scene->registry.Emplace<qs::Light>(sun).kind = 0;
    scene->registry.EmplaceOrReplace<qs::WorldTransform>(sun).world =
        glm::rotate(glm::mat4(1.0f), glm::radians(-60.0f), glm::vec3(1, 0, 0.3f));
    camera.position = {0.0f, 25.0f, 10.0f};
    camera.pitch = -25.0f;
    camera.far_plane = 1000.0f;
    renderer->Settings().shadow_distance = 120.0f;
    ok = true;
  }
  ~World() {
    scene.reset();
    cube.reset();
    if (renderer) renderer->Shutdown();
    renderer.reset();
    window.Destroy();
  }

  glm::mat4 ViewProjection() const { return camera.Projection(float(kWidth) / kHeight) * camera.View(); }

  // The frame's steps up to the camera list drawn into the pre-pass depth (draw false: all but the
  // draw, whose time on llvmpipe is mostly the driver shading the vertices on this thread).
  size_t RendererFrame(bool draw = true) {
    qs::Renderer::Core& r = *renderer;
    ++r.m_frameCounter;
    r.Stats() = qs::RenderStats{};
    r.Gather(*scene, camera);
    const glm::vec3 sunDirection = -glm::normalize(glm::vec3(scene->registry.Get<qs::WorldTransform>(SunEntity()).world[2]));
    r.SetupCascades(r.m_cascades, sunDirection, camera, float(kWidth) / kHeight);
    std::array<glm::vec4, 24> cascadePlanes{};
    for (int c = 0; c < 4; ++c) {
      const auto planes = qs::FrustumPlanes(r.m_cascades.view_projection[c]);
      std::copy(planes.begin(), planes.end(), cascadePlanes.begin() + c * 6);
    }
    r.CullFrustum(qs::FrustumPlanes(ViewProjection()), true, cascadePlanes);
    r.CullOcclusion(ViewProjection(), camera);
    r.ClearDrawLists();
    const qs::Renderer::Core::DrawList list = r.CameraList();
    for (int c = 0; c < 4; ++c) r.CascadeList(c);
    r.UploadInstances();
    if (!draw) return 0;
    BeginTarget();
    r.m_programs.shadow.Use();
    r.m_programs.shadow.SetMat4("uLightViewProj", ViewProjection());
    r.DrawItems(r.m_programs.shadow, list, false, true, -1, false);
    size_t drawn = 0;
    for (uint64_t i = list.first_visible; i < list.end_visible; ++i) drawn += r.m_visibleBatches[i].count;
    return drawn;
  }

  // The same visible boxes, one uniform and one draw each.
  void BareFrame(const std::vector<glm::mat4>& visible) {
    qs::Renderer::Core& r = *renderer;
    BeginTarget();
    qs::Shader& shader = r.m_programs.shadow;
    shader.Use();
    shader.SetMat4("uLightViewProj", ViewProjection());
    shader.SetInt("uInstanced", 0);
    shader.SetInt("uSkinned", 0);
    shader.SetInt("uMorphCount", 0);
    const int32_t model = shader.Location("uModel");
    glEnable(GL_CULL_FACE);
    glBindVertexArray(qs::MeshPools::Get().vertex_array);
    const auto count = static_cast<GLsizei>(cube->indices.size());
    const void* first = reinterpret_cast<const void*>(cube->index_offset * sizeof(uint32_t));
    for (const glm::mat4& m : visible) {
      glUniformMatrix4fv(model, 1, GL_FALSE, &m[0][0]);
      glDrawElementsBaseVertex(GL_TRIANGLES, count, GL_UNSIGNED_INT, first, static_cast<GLint>(cube->vertex_offset));
    }
  }

  void BeginTarget() {
    glBindFramebuffer(GL_FRAMEBUFFER, renderer->m_targets.prepass_framebuffer);
    glViewport(0, 0, kWidth, kHeight);
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    glClear(GL_DEPTH_BUFFER_BIT);
  }

  qs::Entity SunEntity() { return scene->FindByName("Sun"); }

  std::vector<glm::mat4> VisibleMatrices() {
    RendererFrame();
    std::vector<glm::mat4> out;
    qs::Renderer::Core& w = *renderer;
    w.ClearDrawLists();
    const qs::Renderer::Core::DrawList list = w.CameraList();
    for (uint64_t i = list.first_visible; i < list.end_visible; ++i) {
      const auto& vb = w.m_visibleBatches[i];
      for (uint32_t s = vb.first; s < vb.first + vb.count; ++s) out.push_back(w.m_modelMatrices[w.m_instanceSlots[s]]);
    }
    return out;
  }
};

World& TheWorld() {
  static World world;
  return world;
}

void WaitForGpu(benchmark::State& state, World& w) {
  state.PauseTiming();
  w.finish();
  state.ResumeTiming();
}

const char* PoolLabel() { return qs::JobPool::Instance().Parallel() ? "pool" : "one thread"; }

void BM_RendererStillScene(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("no OpenGL 4.5 window (run under xvfb-run)");
    return;
  }
  size_t drawn = w.RendererFrame();
  for (auto _ : state) {
    drawn = w.RendererFrame();
    WaitForGpu(state, w);
  }
  state.counters["boxes_drawn"] = static_cast<double>(drawn);
  state.counters["culled"] = w.renderer->Stats().culled;
  state.counters["occluded"] = w.renderer->Stats().occluded;
  state.SetLabel(PoolLabel());
}

void BM_RendererChangedSignatures(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("no OpenGL 4.5 window (run under xvfb-run)");
    return;
  }
  // Each run toggles on from where the last left off, so every frame differs from the one before.
  qs::MeshRenderer& toggled = w.scene->registry.Get<qs::MeshRenderer>(w.boxes.back());
  for (auto _ : state) {
    toggled.visible = !toggled.visible;  // every frame's items differ from the last
    w.RendererFrame();
    WaitForGpu(state, w);
    if (w.renderer->m_itemsUnchanged) state.SkipWithError("the batches were not rebuilt");
  }
  state.SetLabel(PoolLabel());
}

void BM_RendererStepsWithoutTheDraw(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("no OpenGL 4.5 window (run under xvfb-run)");
    return;
  }
  for (auto _ : state) {
    w.RendererFrame(false);
    WaitForGpu(state, w);
  }
  state.SetLabel(PoolLabel());
}

void BM_BareLoopOneDrawPerBox(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("no OpenGL 4.5 window (run under xvfb-run)");
    return;
  }
  const std::vector<glm::mat4> visible = w.VisibleMatrices();
  for (auto _ : state) {
    w.BareFrame(visible);
    WaitForGpu(state, w);
  }
  state.counters["boxes_drawn"] = static_cast<double>(visible.size());
}

BENCHMARK(BM_RendererStillScene)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RendererChangedSignatures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RendererStepsWithoutTheDraw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLoopOneDrawPerBox)->Unit(benchmark::kMillisecond);

}  // namespace
