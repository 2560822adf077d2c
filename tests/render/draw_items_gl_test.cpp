// The draw path on the GPU: runs of batches as one multi-draw, dynamic items one by one, the
// previous joints of a skinned entity across passes, the previous positions of a rewritten mesh,
// and the read-back rings' collection.
#include "anim/AnimComponents.h"
#include "app/core/Camera.h"
#include "render/Frustum.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/RendererCore.h"
#include "render/renderer_gl_context.h"
#include "render/test_shader_table.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

namespace qs {
namespace {

// The target is square, so an aspect ratio of 1 fits it, and kSize / 2 = 32 is the screen centre
// on both axes.
constexpr int kSize = 64;

// Each test fills the scene with Add, runs Draw, then checks the statistics, a uniform, a buffer
// or a depth pixel. Draw goes through the renderer's steps by hand, so a test can choose the
// program and decide whether a new frame begins.
class DrawItemsTest : public test::RendererGlTest {
 protected:
  // A failed ASSERT in here makes gtest skip the test body, but TearDown still runs.
  void SetUp() override {
    test::RendererGlTest::SetUp();
    ASSERT_TRUE(renderer.CompilePrograms());
    renderer.EnsureTargets({kSize, kSize}, {kSize, kSize});
    camera.position = glm::vec3(0.0f);
    camera.fov = 60.0f;
  }
  // The registry's components share ownership of the meshes and materials, so they are cleared
  // first, then the renderer shuts down, and the base class's tear-down comes last.
  void TearDown() override {
    scene.registry.Clear();
    renderer.Shutdown();
    test::RendererGlTest::TearDown();
  }

  // The world matrix is written directly, so no transform update has to run before Draw. A null
  // material is accepted.
  Entity Add(const glm::vec3& at, std::shared_ptr<Mesh> mesh, std::shared_ptr<Material> material) {
    const Entity e = scene.CreateEntity("Thing");
    MeshRenderer mr;
    mr.primitives.push_back({std::move(mesh), std::move(material)});
    scene.registry.Emplace<MeshRenderer>(e, mr);
    scene.registry.EmplaceOrReplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), at);
    return e;
  }
  glm::mat4 ViewProjection() const { return camera.Projection(1.0f) * camera.View(); }

  // Gathers, culls and draws the camera list into the pre-pass depth with the lit or depth program.
  void Draw(bool withMaterials, bool advance = true) {
    // With advance false the counter stands still, so the renderer takes this call as another pass
    // of the same frame. The skinning test depends on that.
    if (advance) ++renderer.m_frameCounter;
    renderer.Gather(scene, camera);
    // The planes come from the same matrix the program is given below, so culling and drawing
    // agree on the view.
    renderer.CullFrustum(FrustumPlanes(ViewProjection()), false, {});
    renderer.ClearDrawLists();
    // The old lists are cleared before this one is built, and the upload follows so that it covers
    // the instances of the new list.
    const Renderer::Core::DrawList list = renderer.CameraList();
    renderer.UploadInstances();
    glBindFramebuffer(GL_FRAMEBUFFER, renderer.m_targets.prepass_framebuffer);
    glViewport(0, 0, kSize, kSize);
    glEnable(GL_DEPTH_TEST);
    // glClear leaves depth alone while depth writes are masked, so the mask must be on before the
    // clear.
    glDepthMask(GL_TRUE);
    glClear(GL_DEPTH_BUFFER_BIT);
    // The two programs name their matrix differently, but both get the camera's. The shadow
    // program therefore draws the camera's view too, and DepthAt can be used after either.
    Shader& program = withMaterials ? renderer.m_programs.lit : renderer.m_programs.shadow;
    program.Use();
    program.SetMat4(withMaterials ? "uViewProj" : "uLightViewProj", ViewProjection());
    // Reset right before DrawItems, so a test's counts cover one call and don't add up over
    // several.
    renderer.Stats() = RenderStats{};
    renderer.DrawItems(program, list, withMaterials, true, -1, false);
    glDisable(GL_DEPTH_TEST);
  }
  // Pixels count from the bottom left. A result of 1.0 is the cleared depth, meaning nothing was
  // drawn there.
  float DepthAt(int x, int y) {
    float depth = 0.0f;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, renderer.m_targets.prepass_framebuffer);
    glReadPixels(x, y, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
    return depth;
  }
  int UniformInt(Shader& program, const char* name) {
    // A uniform without a location leaves the value unwritten, and -7 then matches neither the 0
    // nor the 1 that the tests expect.
    GLint value = -7;
    glGetUniformiv(program.program, program.Location(name), &value);
    return value;
  }

  Renderer::Core renderer;
  Scene scene;
  Camera camera;
};

TEST_F(DrawItemsTest, RunsOfBatchesDrawAsOneMultiDrawEach) {
  auto a = MakeBoxMesh(glm::vec3(0.5f), 1.0f), b = MakeBoxMesh(glm::vec3(0.4f), 1.0f);
  auto m1 = std::make_shared<Material>(), m2 = std::make_shared<Material>();
  Add({-1.5f, 0, -6}, a, m1);
  Add({0, 0, -6}, b, m1);
  Add({1.5f, 0, -6}, a, m2);
  Add({1.5f, 1.5f, -6}, a, m2);
  // Four entities make three batches: (a, m1), (b, m1) and (a, m2). The two m1 batches share one
  // multi-draw, which gives 2 draws.
  Draw(true);
  ASSERT_EQ(renderer.m_batches.size(), 3u);
  EXPECT_EQ(renderer.Stats().draws, 2u) << "one multi-draw per material";
  EXPECT_EQ(renderer.Stats().instanced, 2u) << "the (a, m2) batch has two instances";
  Draw(false);
  EXPECT_EQ(renderer.Stats().draws, 1u) << "without materials one culling wish is one run";
  Finish();
  // every instance reached its own place through its slot
  const float far = DepthAt(2, 2);
  EXPECT_EQ(far, 1.0f);
  // At depth 6 with a 60 degree field, an offset of 1.5 is 1.5 x 1.732 / 6 = 0.433 of the half
  // width, about 14 of 32 pixels, so 13 pixels off centre lands on a box.
  for (int x : {kSize / 2 - 13, kSize / 2, kSize / 2 + 13}) EXPECT_LT(DepthAt(x, kSize / 2), 1.0f) << x;
  EXPECT_LT(DepthAt(kSize / 2 + 13, kSize / 2 + 13), 1.0f);

  auto twoSided = std::make_shared<Material>();
  twoSided->double_sided = true;
  Add({0, 1.5f, -6}, a, twoSided);
  Draw(false);
  // The expected count is taken from the renderer's own batch order, since the test doesn't fix
  // where the two-sided batch falls: at either end it makes 2 runs, between the others 3.
  uint32_t runs = 1;
  for (size_t i = 1; i < renderer.m_batchOrder.size(); ++i) {
    // True for a single-sided material. Each change between neighbours in the order adds one run.
    auto wish = [&](size_t k) { return !renderer.m_batches[renderer.m_batchOrder[k]].material->double_sided; };
    runs += wish(i) != wish(i - 1);
  }
  EXPECT_EQ(renderer.Stats().draws, runs) << "a new culling wish starts a new run";
}

TEST_F(DrawItemsTest, APassWithAMaterialProgramKeyDrawsOnlyItsMaterials) {
  auto cube = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
  auto plain = std::make_shared<Material>(), graphed = std::make_shared<Material>();
  graphed->graph = "float GraphKey(float x) { return x; }";
  Add({-1, 0, -6}, cube, plain);
  Add({1, 0, -6}, cube, graphed);
  const int key = renderer.GraphProgramFor(*graphed);
  ASSERT_GE(key, 0);
  // -2 draws both materials, the graph's own key draws only that one, -1 only the plain one, and a
  // key no material has draws nothing.
  struct Case {
    int key;
    uint32_t draws;
  } cases[] = {{-2, 2}, {key, 1}, {-1, 1}, {key + 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    renderer.m_materialProgramKey = c.key;
    Draw(true);
    EXPECT_EQ(renderer.Stats().draws, c.draws);
  }
  renderer.m_materialProgramKey = -2;
}

TEST_F(DrawItemsTest, ADynamicItemWithOnlyTransparentPrimitivesDrawsNothing) {
  auto glass = std::make_shared<Material>();
  glass->alpha_mode = 2;
  const Entity e = Add({0, 0, -5}, MakeBoxMesh(glm::vec3(0.5f), 1.0f), glass);
  // Morph weights make the entity a dynamic item, which is drawn on its own and not through the
  // batches.
  scene.registry.Emplace<MorphWeights>(e);
  renderer.m_programs.lit.Use();
  // Uniforms keep their values in the program object, so finding this matrix again after Draw
  // shows that nothing wrote uModel in between.
  const glm::mat4 sentinel = glm::translate(glm::mat4(1.0f), glm::vec3(9, 9, 9));
  renderer.m_programs.lit.SetMat4("uModel", sentinel);
  Draw(true);
  EXPECT_EQ(renderer.Stats().draws, 0u);
  // Starts as zero, so a failed read can't pass for the sentinel.
  glm::mat4 model(0.0f);
  glGetUniformfv(renderer.m_programs.lit.program, renderer.m_programs.lit.Location("uModel"), &model[0][0]);
  EXPECT_EQ(model, sentinel) << "no object uniforms were set";
  Finish();
  EXPECT_EQ(DepthAt(kSize / 2, kSize / 2), 1.0f);
}

TEST_F(DrawItemsTest, ASkinnedEntityUploadsTheSamePreviousJointsInEveryPassOfAFrame) {
  const Entity j0 = scene.CreateEntity("J0"), j1 = scene.CreateEntity("J1");
  scene.registry.EmplaceOrReplace<WorldTransform>(j0).world = glm::mat4(1.0f);
  scene.registry.EmplaceOrReplace<WorldTransform>(j1).world = glm::translate(glm::mat4(1.0f), glm::vec3(0, 1, 0));
  const Entity e = Add({0, 0, -5}, MakeBoxMesh(glm::vec3(0.5f), 1.0f), nullptr);
  Skin skin;
  // The third joint is no entity at all and stands for one that has vanished.
  skin.joints = {j0, j1, NullEntity};
  // With identity bind matrices a joint's height can be read straight from the uploaded matrix:
  // [1][3][1] is joint 1, translation column, y.
  skin.inverse_bind_matrices = {glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f)};
  scene.registry.Emplace<Skin>(e, skin);
  auto previousJoints = [&] { return ReadBuffer<glm::mat4>(renderer.m_startup.bone_buffer, 0, 3); };
  Draw(false);
  const auto first = previousJoints();
  EXPECT_EQ(first[1][3][1], 1.0f) << "a first frame has no motion";
  EXPECT_EQ(first[2], glm::mat4(1.0f)) << "a vanished joint is the identity";
  // The joint goes from y = 1 to y = 2, so both passes of this frame must upload 1. If the history
  // moved on with each pass instead of each frame, the lit pass would upload 2.
  scene.registry.Get<WorldTransform>(j1).world = glm::translate(glm::mat4(1.0f), glm::vec3(0, 2, 0));
  Draw(false);  // the shadow pass of the next frame
  const auto shadowPass = previousJoints();
  Draw(true, false);  // then the lit pass of the same frame
  const auto litPass = previousJoints();
  EXPECT_EQ(shadowPass[1][3][1], 1.0f) << "last frame's joint";
  EXPECT_EQ(litPass, shadowPass);
  EXPECT_EQ(UniformInt(renderer.m_programs.lit, "uSkinned"), 0) << "reset for the batches";

  scene.registry.Get<Skin>(e).joints.resize(130, j1);
  Draw(false);
  // Looked up at run time through GLFW, which needs a current context.
  auto bufferParameter = reinterpret_cast<PFNGLGETBUFFERPARAMETERIVPROC>(glfwGetProcAddress("glGetBufferParameteriv"));
  GLint bytes = 0;
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, renderer.m_startup.bone_buffer);
  bufferParameter(GL_SHADER_STORAGE_BUFFER, GL_BUFFER_SIZE, &bytes);
  // A mat4 is 16 floats, 64 bytes, so 128 joints take 8192 bytes; all 130 would take 8320.
  EXPECT_EQ(bytes, 128 * 64) << "a skin draws with its first 128 joints";
  EXPECT_EQ(renderer.Stats().draws, 1u);
}

TEST_F(DrawItemsTest, ARewrittenMeshHasPreviousPositionsOnlyInTheFrameItChanged) {
  // A lit fragment stage that writes the motion, so the previous positions stay in the program.
  static test::TestShaderTable table = test::TestShaderTable::CopyOfEmbedded();
  // The linker may drop a uniform that affects no output, and UniformInt would then return -7
  // whatever the mesh did.
  table.Text("pbr.frag") =
      "#version 450 core\nin vec4 vCurClip;\nin vec4 vPrevClip;\nlayout(location = 0) out vec4 oColor;\n"
      "void main() { oColor = vec4(vCurClip.xy / vCurClip.w - vPrevClip.xy / vPrevClip.w, 0.0, 1.0); }\n";
  // SetUp has already built the renderer with the embedded shaders, so it is shut down and its
  // programs and targets are made again from the changed table.
  renderer.Shutdown();
  ASSERT_TRUE(renderer.CompilePrograms(table.Library()));
  renderer.EnsureTargets({kSize, kSize}, {kSize, kSize});
  auto cloth = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
  cloth->keep_previous_positions = true;
  const Entity e = Add({0, 0, -5}, cloth, nullptr);
  scene.registry.Emplace<Deforming>(e);
  // Two quiet frames follow the first rewrite, then another rewrite, so the flag must both drop
  // and come back.
  struct Step {
    bool rewrite;
    int previous;
  } steps[] = {{true, 1}, {false, 0}, {false, 0}, {true, 1}};
  for (const Step& step : steps) {
    if (step.rewrite) {
      std::vector<Vertex> moved = cloth->vertices;
      for (Vertex& v : moved) v.position.y += 0.01f;
      cloth->UpdateVertices(moved);
    }
    // Advances the frame counter, so each step is a frame of its own.
    Draw(true);
    EXPECT_EQ(renderer.Stats().draws, 1u);
    EXPECT_EQ(UniformInt(renderer.m_programs.lit, "uPrevPositions"), step.previous);
  }
}

TEST_F(DrawItemsTest, TheRingCollectionReadsTheNewestSerialAndFreesTheRest) {
  GlReadbackRing ring;
  const int a = ring.Acquire(16);
  ring.Submit(a);
  const int b = ring.Acquire(16);
  ring.Submit(b);
  // The serials run against the order of submission: the slot submitted first gets the higher one.
  // Choosing by submission order would return b and fail.
  ring.slots[a].serial = 9;
  ring.slots[b].serial = 7;
  // Both fences have to be signalled before the collection, or a slot could still count as in
  // flight.
  Finish();
  EXPECT_EQ(Renderer::Core::CollectReadback(ring), a);
  EXPECT_EQ(ring.slots[a].fence, nullptr);
  EXPECT_EQ(ring.slots[b].fence, nullptr) << "the older slot is freed unread";
  EXPECT_EQ(Renderer::Core::CollectReadback(ring), -1) << "nothing finished: nothing to read";
  // The ring is local to the test, so the renderer's Shutdown doesn't release it.
  ring.Destroy();
}

}  // namespace
}  // namespace qs
