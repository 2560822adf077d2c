// The Vulkan renderer's gathering and draw recording of 20,000 boxes on one mesh with 16 materials,
// all in view, still (after 30 frames) and all moving, against a bare loop over the same entities
// that copies their matrices and records one push and one indexed draw per box, in the same run.
// Both record into a command buffer on SwiftShader (headless, no validation); nothing is submitted.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "app/core/Camera.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "support/SwiftShader.h"
#include "vk/VkRendererCore.h"

namespace {

constexpr int kColumns = 200, kRows = 100;  // 20,000 boxes
// ALL_GRAPHICS leaves compute out, so that bit is added: Vulkan wants a push to name every stage
// of each layout range its bytes overlap.
constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;

// Built once and used by all four cases, so both loops see the same entities and mesh. Members
// initialise in declaration order, so `owner` must precede `renderer`, which refers into it.
// `ready` stays false until the constructor's last step succeeds; test it before using the rest.
struct World {
  qs::vk::Context ctx;
  qs::VkRenderer owner;
  qs::VkRenderer::Core& renderer = owner.Internals();
  qs::Scene scene;
  qs::Camera camera;
  std::shared_ptr<qs::Mesh> box;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  bool ready = false;
  uint64_t moves = 0;

  World() {
    qs::glObjectsEnabled = false;
    // Set before ctx.Init because the Vulkan loader reads the driver list when the instance is
    // made.
    setenv("VK_ICD_FILENAMES", qs::test::kSwiftShaderIcd, 1);
    setenv("QS_VK_HEADLESS", "1", 1);
    unsetenv("QS_VK_VALIDATION");
    ctx.headlessSize = {320, 240};
    if (!ctx.Init(nullptr, false) || !renderer.Init(ctx)) return;
    camera.position = {0.0f, 0.0f, 160.0f};
    box = qs::MakeBoxMesh(glm::vec3(0.2f), 1.0f);
    std::vector<std::shared_ptr<qs::Material>> materials;
    for (int k = 0; k < 16; ++k) {
      materials.push_back(std::make_shared<qs::Material>());
      materials.back()->base_color = {k / 16.0f, 0.5f, 1.0f - k / 16.0f, 1.0f};
    }
    for (int i = 0; i < kColumns * kRows; ++i) {
      qs::Entity e = scene.registry.Create();
      scene.registry.Emplace<qs::WorldTransform>(e).world = Place(i, 0.0f);
      scene.registry.Emplace<qs::MeshRenderer>(e).primitives.push_back({box, materials[size_t(i % 16)]});
    }
    VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Begin resets this one buffer on its own, which Vulkan allows only for pools made with this
    // flag.
    info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    info.queueFamilyIndex = ctx.graphicsFamily;
    vkCreateCommandPool(ctx.device, &info, nullptr, &pool);
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    ready = vkAllocateCommandBuffers(ctx.device, &alloc, &cmd) == VK_SUCCESS;
  }
  ~World() {
    // Destroying the pool frees `cmd` with it. The context goes last, as the pool needs its
    // device.
    if (pool) vkDestroyCommandPool(ctx.device, pool, nullptr);
    renderer.Shutdown();
    ctx.Shutdown();
  }
  // Row by row in the z = 0 plane, x from -100 to 99 and y from -50 to 49 before the shift. Box
  // 250 is column 50 of row 1, so it lands at (-50, -49).
  static glm::mat4 Place(int i, float shift) {
    return glm::translate(glm::mat4(1.0f), glm::vec3(float(i % kColumns) - 100.0f + shift, float(i / kColumns) - 50.0f, 0.0f));
  }
  // The shift alternates, 0.01 on odd calls and 0 on even ones, so the matrices keep changing
  // while the grid never drifts away. Cells go out in the view's visiting order, not by entity.
  void MoveAll() {
    const float shift = (++moves % 2) ? 0.01f : 0.0f;
    int i = 0;
    scene.registry.View<qs::WorldTransform>().Each([&](qs::WorldTransform& t) { t.world = Place(i++, shift); });
  }
  // Points at this World's camera, so it must not outlive it. The 320 and 240 repeat
  // ctx.headlessSize; change them together.
  qs::VkRenderer::Core::GatherView View() const {
    qs::VkRenderer::Core::GatherView view;
    view.camera = &camera;
    view.viewProj[0] = view.viewProj[1] = camera.Projection(320.0f / 240.0f) * camera.View();
    view.renderHeight = 240.0f;
    return view;
  }
  // Nothing is ever submitted, so the buffer is never pending and can be reset at once without a
  // fence wait.
  void Begin() {
    vkResetCommandBuffer(cmd, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cmd, &begin);
  }
};

World& Shared() {
  static World world;
  return world;
}

void Ours(benchmark::State& state, bool moving) {
  World& w = Shared();
  if (!w.ready) {
    state.SkipWithError("no SwiftShader context");
    return;
  }
  const qs::VkRenderer::Core::GatherView view = w.View();
  // In the moving case MoveAll still changes the matrices before each timed gather.
  for (int frame = 0; frame < 31; ++frame) w.renderer.GatherFrame(w.scene, view);  // still long enough for static ids
  for (auto _ : state) {
    if (moving) {
      state.PauseTiming();
      w.MoveAll();
      state.ResumeTiming();
    }
    w.renderer.GatherFrame(w.scene, view);
    w.Begin();
    w.renderer.UseDrawSet(w.renderer.Slot(w.ctx.currentFrame).setA, 1);
    w.renderer.BindPipeline(w.cmd, w.renderer.CurrentScene().lit);
    w.renderer.RecordDraws(w.cmd, w.renderer.VisibleOpaque(), 0, false);
    vkEndCommandBuffer(w.cmd);
  }
  state.counters["draws"] = double(w.renderer.VisibleOpaque().size());
}

// The yardstick culls and sorts nothing, and binds the same set and pipeline as Ours.
void Bare(benchmark::State& state, bool moving) {
  World& w = Shared();
  if (!w.ready) {
    state.SkipWithError("no SwiftShader context");
    return;
  }
  qs::VkRenderer::Core::GpuMesh* mesh = w.renderer.MeshFor(w.box);
  const qs::VkRenderer::Core::PerFrame& slot = w.renderer.Slot(w.ctx.currentFrame);
  std::vector<glm::mat4> objects;
  for (auto _ : state) {
    if (moving) {
      state.PauseTiming();
      w.MoveAll();
      state.ResumeTiming();
    }
    // clear keeps the capacity, so later passes need not grow the vector again.
    objects.clear();
    w.scene.registry.View<qs::MeshRenderer, qs::WorldTransform>().Each(
        [&](qs::MeshRenderer&, qs::WorldTransform& t) { objects.push_back(t.world); });
    // 20,000 matrices at 64 bytes are 1,280,000 bytes; the copy is capped at the buffer's size and
    // skipped when it is not mapped.
    if (slot.objects.mapped)
      std::memcpy(slot.objects.mapped, objects.data(), std::min<size_t>(objects.size() * 64, slot.objects.size));
    w.Begin();
    w.renderer.UseDrawSet(slot.setA, 1);
    w.renderer.BindPipeline(w.cmd, w.renderer.CurrentScene().lit);
    for (uint32_t i = 0; i < objects.size(); ++i) {
      // The first word is the matrix's place in `objects`; the second repeats the constructor's
      // material cycle, so i = 35 gives 3.
      const uint32_t push[5] = {i, i % 16, 0xFFFFFFFFu, 0, 0};
      vkCmdPushConstants(w.cmd, w.renderer.LayoutSet().scene, kPushStages, 0, sizeof push, push);
      vkCmdDrawIndexed(w.cmd, mesh->indexCount, 1, mesh->firstIndex, mesh->baseVertex, 0);
    }
    vkEndCommandBuffer(w.cmd);
  }
}

BENCHMARK_CAPTURE(Ours, still, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(Bare, still, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(Ours, moving, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(Bare, moving, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
