// The ray scene on the GPU: a compute shader tracing through the shader library agrees with the
// CPU walk ray for ray; what each upload sends (static part once, the tail in place, everything
// again past the capacity, the empty scene's one-element buffers); the texture array's layers;
// the empty hair item; the lamp buffer; a scene past the driver's storage block.
#include "render/ray_fixture.h"
#include "render/renderer_gl_context.h"
#include "render/test_shader_table.h"

#include "physics/SoftBodyComponents.h"
#include "render/GpuLights.h"
#include "render/Shader.h"
#include "scene/Texture.h"

#include <gtest/gtest.h>

#include <glm/ext/matrix_transform.hpp>

#include <cstring>
#include <map>
#include <random>

namespace qs::test {
namespace {

constexpr const char* kProbeShader = R"(#version 450 core
layout(local_size_x = 64) in;
#include "raytrace.glsl"
struct Probe { vec4 origin; vec4 direction; };
struct Answer { float t; uint instance; uint triangle; uint hit; };
layout(std430, binding = 8) readonly buffer Probes { Probe probes[]; };
layout(std430, binding = 9) writeonly buffer Answers { Answer answers[]; };
uniform int uCount;
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= uint(uCount)) return;
  RtHit hit;
  bool found = RtTrace(probes[i].origin.xyz, probes[i].direction.xyz, probes[i].direction.w, uint(probes[i].origin.w), hit);
  answers[i].t = hit.t;
  answers[i].instance = hit.instance;
  answers[i].triangle = hit.triangle;
  answers[i].hit = found ? 1u : 0u;
}
)";

struct Probe {
  glm::vec4 origin;     // w: flags (1 any hit, 2 from the eye)
  glm::vec4 direction;  // w: the longest distance
};
struct Answer {
  float t;
  uint32_t instance, triangle, hit;
};

// A mesh of quads and boxes made while OpenGL draws (it takes pool ranges as the level's would).
std::shared_ptr<Mesh> FlatQuad(float half) {
  std::vector<Vertex> v(4);
  const glm::vec2 corners[4] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  for (int i = 0; i < 4; ++i) {
    v[i].position = glm::vec3(corners[i].x * half, 0.0f, corners[i].y * half);
    v[i].normal = glm::vec3(0, 1, 0);
    v[i].uv = (corners[i] + 1.0f) * 0.5f;
  }
  return std::make_shared<Mesh>(std::move(v), std::vector<uint32_t>{0, 2, 1, 0, 3, 2});
}

class RaySceneGlTest : public RendererGlTest {
 protected:
  void SetUp() override {
    RendererGlTest::SetUp();
    table = TestShaderTable::CopyOfEmbedded();
    table.Text("rt_probe.comp") = kProbeShader;
    rays = std::make_unique<RayScene>();
    rays->gl_table = table.Library();
  }
  void TearDown() override {
    scene.registry.Clear();
    rays.reset();
    probe.Release();
    for (uint32_t* b : {&probeBuffer, &answerBuffer, &lampBuffer})
      if (*b) glDeleteBuffers(1, b);
    RendererGlTest::TearDown();
  }

  std::vector<Answer> GpuTrace(const std::vector<Probe>& probes) {
    if (probe.program == 0) {
      EXPECT_TRUE(probe.LinkCompute("rt_probe.comp", table.Library()));
    }
    for (uint32_t* b : {&probeBuffer, &answerBuffer})
      if (*b == 0) glGenBuffers(1, b);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, probeBuffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(probes.size() * sizeof(Probe)), probes.data(),
                 GL_DYNAMIC_DRAW);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, answerBuffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(probes.size() * sizeof(Answer)), nullptr,
                 GL_DYNAMIC_DRAW);
    probe.Use();
    rays->BindGl(probe);
    probe.SetInt("uCount", static_cast<int>(probes.size()));
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 8, probeBuffer);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 9, answerBuffer);
    glDispatchCompute(static_cast<GLuint>((probes.size() + 63) / 64), 1, 1);
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    Finish();
    return ReadBuffer<Answer>(answerBuffer, 0, probes.size());
  }

  // Every probe traced on both sides: hit, instance, triangle and distance agree.
  int ExpectGpuMatchesCpu(const std::vector<Probe>& probes) {
    const std::vector<Answer> gpu = GpuTrace(probes);
    int hits = 0;
    for (size_t i = 0; i < probes.size(); ++i) {
      RayQuery q;
      q.origin = glm::vec3(probes[i].origin);
      q.direction = glm::vec3(probes[i].direction);
      q.maxDistance = probes[i].direction.w;
      const auto flags = static_cast<uint32_t>(probes[i].origin.w);
      q.anyHit = (flags & 1u) != 0;
      q.eyeRay = (flags & 2u) != 0;
      q.eye = q.origin;
      const RayHit cpu = TraceRay(*rays, q);
      EXPECT_EQ(gpu[i].hit != 0, cpu.hit) << "probe " << i;
      if (!cpu.hit || gpu[i].hit == 0) continue;
      ++hits;
      EXPECT_EQ(gpu[i].instance, cpu.instance) << "probe " << i;
      EXPECT_EQ(gpu[i].triangle, cpu.triangle) << "probe " << i;
      EXPECT_NEAR(gpu[i].t, cpu.t, 1e-4f * std::max(1.0f, cpu.t)) << "probe " << i;
    }
    return hits;
  }

  // A static box at the origin and a two-triangle cloth above it: a static part and a tail.
  Entity AddBoxAndCloth(float clothHeight) {
    AddEntity(scene, MakeBoxMesh(glm::vec3(0.5f), 1.0f), material);
    const Entity cloth = AddEntity(scene, FlatQuad(1.0f), material,
                                   glm::translate(glm::mat4(1), glm::vec3(0, clothHeight, 0)));
    scene.registry.Emplace<Cloth>(cloth);
    return cloth;
  }
  // The buffer's size in bytes.
  int64_t BufferBytes(uint32_t buffer) {
    GLint64 size = 0;
    auto getSize = reinterpret_cast<PFNGLGETBUFFERPARAMETERI64VPROC>(glfwGetProcAddress("glGetBufferParameteri64v"));
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    getSize(GL_SHADER_STORAGE_BUFFER, GL_BUFFER_SIZE, &size);
    return size;
  }
  // Overwrites the start of a buffer on the GPU, as a stale copy would look.
  void Scribble(uint32_t buffer, size_t bytes) {
    const std::vector<uint8_t> junk(bytes, 0x7F);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(bytes), junk.data());
  }
  template <typename T>
  void ExpectOnGpu(uint32_t buffer, const std::vector<T>& list, size_t first, size_t count, const char* what) {
    const std::vector<T> gpu = ReadBuffer<T>(buffer, first, count);
    EXPECT_EQ(std::memcmp(gpu.data(), list.data() + first, count * sizeof(T)), 0) << what;
  }

  Scene scene;
  std::shared_ptr<Material> material = std::make_shared<Material>();
  std::unique_ptr<RayScene> rays;
  TestShaderTable table;
  Shader probe;
  uint32_t probeBuffer = 0, answerBuffer = 0, lampBuffer = 0;
};

TEST_F(RaySceneGlTest, TheShaderLibraryTracesAsTheCpuWalkRayForRay) {
  // A floor, boxes sharing one mesh, a cut-out quad (left half of its texture opaque), a box the
  // eye sees through near it, and a pane of glass.
  auto floor = std::make_shared<Material>();
  auto cutout = std::make_shared<Material>();
  const uint8_t stripes[8] = {255, 255, 255, 255, 255, 255, 255, 0};  // 2 x 1: opaque, clear
  cutout->base_color_texture = Texture::FromRgba8(stripes, 2, 1, false);
  ASSERT_TRUE(cutout->base_color_texture);
  cutout->base_color_texture->pixels.assign(stripes, stripes + 8);  // the CPU walk reads these
  glBindTexture(GL_TEXTURE_2D, cutout->base_color_texture->gl_name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  cutout->alpha_mode = 1;
  cutout->alpha_cutoff = 0.5f;
  auto head = std::make_shared<Material>();
  head->camera_cutout = 1.5f;
  auto glass = std::make_shared<Material>();
  glass->transmission = 1.0f;
  AddEntity(scene, FlatQuad(8.0f), floor);
  const auto box = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
  for (int i = 0; i < 5; ++i) {
    const glm::mat4 world = glm::rotate(glm::translate(glm::mat4(1), glm::vec3(-5.0f + 2.5f * i, 0.6f, -3.0f)),
                                        0.3f * i, glm::vec3(0, 1, 0));
    AddEntity(scene, box, floor, glm::scale(world, glm::vec3(1.0f, 1.0f + 0.2f * i, 1.0f)));
  }
  AddEntity(scene, FlatQuad(2.0f), cutout, glm::translate(glm::mat4(1), glm::vec3(0, 3, 3)));
  AddEntity(scene, MakeBoxMesh(glm::vec3(1.0f), 1.0f), head, glm::translate(glm::mat4(1), glm::vec3(5, 1.5f, 3)));
  AddEntity(scene, FlatQuad(2.0f), glass, glm::translate(glm::mat4(1), glm::vec3(-5, 2.0f, 3)));
  rays->UploadGl(scene);
  ASSERT_EQ(rays->instanceCount, 9u);

  std::vector<Probe> probes;
  // Down onto everything, the cut-out quad's texels met at their middles (never at the stripe edge).
  for (int z = 0; z < 32; ++z)
    for (int x = 0; x < 32; ++x)
      probes.push_back({{-8.0f + (x + 0.5f) * 0.5f, 6.0f, -8.0f + (z + 0.5f) * 0.5f, 0.0f}, {0.001f, -1.0f, 0.002f, 1e30f}});
  // Slanted rays below the cut-out quad, unnormalised.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int i = 0; i < 400; ++i)
    probes.push_back({{unit(random) * 7.0f, 2.0f + unit(random) * 0.5f, unit(random) * 7.0f, 0.0f},
                      {unit(random) * 2.0f, -0.2f - std::abs(unit(random)), unit(random) * 2.0f, 1e30f}});
  // From inside the head box: eye rays leave it, others stop at its walls.
  for (int i = 0; i < 100; ++i) {
    const glm::vec3 d(unit(random), unit(random) * 0.3f - 0.2f, unit(random));
    probes.push_back({{5.0f, 1.5f, 3.0f, 2.0f}, {d, 1e30f}});
    probes.push_back({{5.0f, 1.5f, 3.0f, 0.0f}, {d, 1e30f}});
  }
  // Up through the glass: shadow rays pass it, nearest rays stop at it; shadow rays under a box
  // and rays cut short before anything.
  for (int i = 0; i < 40; ++i) {
    const glm::vec3 from(-5.0f + unit(random) * 1.5f, 0.5f, 3.0f + unit(random) * 1.5f);
    probes.push_back({{from, 1.0f}, {0.01f, 1.0f, 0.02f, 1e30f}});
    probes.push_back({{from, 0.0f}, {0.01f, 1.0f, 0.02f, 1e30f}});
    probes.push_back({{-5.0f + unit(random) * 0.3f, 0.05f, -3.0f + unit(random) * 0.3f, 1.0f}, {0.01f, 1.0f, 0.0f, 1e30f}});
    probes.push_back({{unit(random) * 6.0f, 5.0f, unit(random) * 6.0f, 0.0f}, {0.0f, -1.0f, 0.001f, 0.5f}});
  }
  const int hits = ExpectGpuMatchesCpu(probes);
  EXPECT_GT(hits, static_cast<int>(probes.size()) / 2);

  // The rules showed: the cut-out quad's clear half lets vertical rays reach the floor, its opaque
  // half stops them; the head box is passed only from the eye; glass stops only nearest rays.
  auto cpu = [&](glm::vec3 o, glm::vec3 d, bool anyHit, bool eye) {
    RayQuery q;
    q.origin = o;
    q.direction = d;
    q.anyHit = anyHit;
    q.eyeRay = eye;
    q.eye = o;
    return TraceRay(*rays, q);
  };
  EXPECT_NEAR(cpu({-1.0f, 6.0f, 3.0f}, {0, -1, 0.001f}, false, false).t, 3.0f, 1e-3f) << "opaque half";
  EXPECT_NEAR(cpu({1.0f, 6.0f, 3.0f}, {0, -1, 0.001f}, false, false).t, 6.0f, 1e-3f) << "clear half";
  EXPECT_NEAR(cpu({5, 1.5f, 3}, {1, 0.01f, 0.02f}, false, false).t, 1.0f, 1e-3f) << "the head box's wall";
  EXPECT_FALSE(cpu({5, 1.5f, 3}, {1, 0.01f, 0.02f}, false, true).hit) << "seen through from the eye";
  EXPECT_TRUE(cpu({-5, 0.5f, 3}, {0.01f, 1, 0.02f}, false, false).hit) << "glass stops a nearest ray";
  EXPECT_FALSE(cpu({-5, 0.5f, 3}, {0.01f, 1, 0.02f}, true, false).hit) << "but casts no shadow";
}

TEST_F(RaySceneGlTest, StaticMeshesAreSentOnceAndNothingAfter) {
  for (int i = 0; i < 10; ++i)
    AddEntity(scene, MakeBoxMesh(glm::vec3(0.2f + 0.05f * i), 1.0f), material,
              glm::translate(glm::mat4(1), glm::vec3(i * 1.0f, 0, 0)));
  rays->UploadGl(scene);
  EXPECT_EQ(rays->staticTriangleCount, 120u);
  EXPECT_EQ(rays->gl_node_capacity, rays->blasNodes.size()) << "2 x count - count";
  EXPECT_EQ(rays->gl_triangle_capacity, 120u);
  EXPECT_EQ(BufferBytes(rays->gl_buffers[3]), static_cast<int64_t>(rays->blasNodes.size() * 32));
  EXPECT_EQ(BufferBytes(rays->gl_buffers[4]), 120 * 48);
  EXPECT_EQ(BufferBytes(rays->gl_buffers[5]), 120 * 64);
  ExpectOnGpu(rays->gl_buffers[4], rays->triangles, 0, 120, "the triangles went up");
  // What is on the GPU now is never sent again: a scribble there stays.
  for (int b = 3; b < 6; ++b) Scribble(rays->gl_buffers[b], 32);
  rays->UploadGl(scene);
  rays->UploadGl(scene);
  for (int b = 3; b < 6; ++b) {
    const std::vector<uint8_t> start = ReadBuffer<uint8_t>(rays->gl_buffers[b], 0, 32);
    EXPECT_EQ(start, std::vector<uint8_t>(32, 0x7F)) << "buffer " << b + 1 << " was sent again";
  }
  ExpectOnGpu(rays->gl_buffers[2], rays->instances, 0, 10, "the instances are sent every time");
}

TEST_F(RaySceneGlTest, TheDeformingTailGoesInPlaceUntilItOutgrowsItsRoom) {
  const Entity cloth = AddBoxAndCloth(2.0f);
  rays->UploadGl(scene);
  const uint64_t staticTris = rays->staticTriangleCount;
  ASSERT_EQ(staticTris, 12u);
  EXPECT_EQ(rays->triangles.size(), 14u);
  EXPECT_EQ(rays->gl_triangle_capacity, 16u) << "room for the tail to double";
  EXPECT_EQ(BufferBytes(rays->gl_buffers[4]), 16 * 48);

  // A moved cloth: its tail is sent in place, the static part is not.
  Scribble(rays->gl_buffers[4], 48);
  scene.registry.Get<WorldTransform>(cloth).world = glm::translate(glm::mat4(1), glm::vec3(0, 3, 0));
  rays->UploadGl(scene);
  EXPECT_EQ(ReadBuffer<uint8_t>(rays->gl_buffers[4], 0, 48), std::vector<uint8_t>(48, 0x7F));
  ExpectOnGpu(rays->gl_buffers[4], rays->triangles, staticTris, 2, "the moved tail");
  ExpectOnGpu(rays->gl_buffers[5], rays->attributes, staticTris, 2, "its attributes");
  ExpectOnGpu(rays->gl_buffers[3], rays->blasNodes, rays->staticNodeCount,
              rays->blasNodes.size() - rays->staticNodeCount, "its nodes");

  // A cloth of 8 triangles passes the room for 4: everything is sent again into bigger buffers.
  std::vector<Vertex> v(10);
  std::vector<uint32_t> indices;
  for (int i = 0; i < 5; ++i) {
    v[2 * i].position = glm::vec3(i * 0.5f, 0, 0);
    v[2 * i + 1].position = glm::vec3(i * 0.5f, 0, 1);
    v[2 * i].normal = v[2 * i + 1].normal = glm::vec3(0, 1, 0);
    if (i < 4) {
      const uint32_t k = static_cast<uint32_t>(2 * i);
      indices.insert(indices.end(), {k, k + 1, k + 2, k + 1, k + 3, k + 2});
    }
  }
  scene.registry.Get<MeshRenderer>(cloth).primitives[0].first = std::make_shared<Mesh>(std::move(v), std::move(indices));
  rays->UploadGl(scene);
  EXPECT_EQ(rays->triangles.size(), 20u);
  EXPECT_EQ(rays->gl_triangle_capacity, 28u);
  EXPECT_EQ(BufferBytes(rays->gl_buffers[4]), 28 * 48);
  ExpectOnGpu(rays->gl_buffers[4], rays->triangles, 0, 20, "sent whole");
  ExpectOnGpu(rays->gl_buffers[5], rays->attributes, 0, 20, "sent whole");
  ExpectOnGpu(rays->gl_buffers[3], rays->blasNodes, 0, rays->blasNodes.size(), "sent whole");
}

TEST_F(RaySceneGlTest, AnEmptySceneBindsOneZeroedElementEverywhereAndTracesNothing) {
  rays->UploadGl(scene);
  const int64_t sizes[7] = {32, 4, 144, 32, 48, 64, 64};
  for (int b = 0; b < 7; ++b) {
    ASSERT_NE(rays->gl_buffers[b], 0u) << b + 1;
    EXPECT_EQ(BufferBytes(rays->gl_buffers[b]), sizes[b]) << "binding " << b + 1;
    const std::vector<uint8_t> bytes = ReadBuffer<uint8_t>(rays->gl_buffers[b], 0, static_cast<size_t>(sizes[b]));
    if (b != 3) EXPECT_EQ(bytes, std::vector<uint8_t>(bytes.size(), 0)) << "binding " << b + 1;
  }
  EXPECT_EQ(rays->gl_node_capacity, 1u);
  EXPECT_EQ(rays->gl_triangle_capacity, 1u);
  EXPECT_EQ(rays->gl_layers, 1);
  const std::vector<Answer> answers = GpuTrace({{{0, 5, 0, 0}, {0, -1, 0, 1e30f}}});
  EXPECT_EQ(answers[0].hit, 0u);
  GLint count = -1;
  auto getUniform = reinterpret_cast<PFNGLGETUNIFORMIVPROC>(glfwGetProcAddress("glGetUniformiv"));
  getUniform(probe.program, probe.Location("uRtInstanceCount"), &count);
  EXPECT_EQ(count, 0);
  // The lamp list of a scene without lamps is one zeroed record too.
  EXPECT_EQ(UploadGpuLightsGl(scene, lampBuffer), 0);
  EXPECT_EQ(BufferBytes(lampBuffer), 80);
  EXPECT_EQ(ReadBuffer<uint8_t>(lampBuffer, 0, 80), std::vector<uint8_t>(80, 0));
}

TEST_F(RaySceneGlTest, TheTextureArrayHoldsEveryTextureAndIsRemadeWhenOneIsAdded) {
  const glm::vec3 colours[4] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}};
  std::map<const Texture*, glm::vec4> colourOf;
  auto addTextured = [&](int i) {
    auto m = std::make_shared<Material>();
    m->base_color_texture = Texture::FromColor(colours[i].r, colours[i].g, colours[i].b, 1.0f, false);
    colourOf[m->base_color_texture.get()] = glm::vec4(colours[i], 1.0f);
    AddEntity(scene, MakeBoxMesh(glm::vec3(0.5f), 1.0f), m, glm::translate(glm::mat4(1), glm::vec3(i * 2.0f, 0, 0)));
  };
  auto layers = [&](int count) {
    std::vector<glm::vec4> texels(static_cast<size_t>(512) * 512 * count);
    glBindTexture(GL_TEXTURE_2D_ARRAY, rays->gl_texture_array);
    glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA, GL_FLOAT, texels.data());
    return texels;
  };
  for (int i = 0; i < 3; ++i) addTextured(i);
  rays->UploadGl(scene);
  ASSERT_EQ(rays->gl_layers, 3);
  const uint32_t first = rays->gl_texture_array;
  std::vector<glm::vec4> texels = layers(3);
  for (int i = 0; i < 3; ++i)
    for (size_t at : {size_t{0}, size_t{512 * 256 + 300}, size_t{512 * 512 - 1}})
      EXPECT_EQ(texels[i * 512 * 512 + at], colourOf[rays->textures[i].get()]) << "layer " << i;
  addTextured(3);
  rays->UploadGl(scene);
  ASSERT_EQ(rays->gl_layers, 4);
  EXPECT_NE(rays->gl_texture_array, first) << "a new array";
  texels = layers(4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(texels[i * 512 * 512 + 1000], colourOf[rays->textures[i].get()]) << "layer " << i;
}

TEST_F(RaySceneGlTest, AHairItemWithNoTrianglesStillSendsItsNode) {
  const Entity cloth = AddBoxAndCloth(3.0f);
  rays->UploadGl(scene);
  ASSERT_GT(rays->gl_node_capacity, rays->staticNodeCount + 1);
  // The cloth goes and a groom whose ribbons make no triangle comes: one node, no triangle.
  scene.registry.Destroy(cloth);
  std::vector<Vertex> ribbon(4);
  const Entity hair = AddEntity(scene, std::make_shared<Mesh>(std::move(ribbon), std::vector<uint32_t>{0, 1, 2}),
                                material);
  HairGroom groom;
  groom.points = {glm::vec3(0, 3, 0), glm::vec3(0, 2.9f, 0)};
  groom.render_entity = hair;
  scene.registry.Emplace<HairGroom>(scene.CreateEntity("Groom"), groom);
  rays->UploadGl(scene);
  ASSERT_EQ(rays->triangles.size(), rays->staticTriangleCount);
  ASSERT_EQ(rays->blasNodes.size(), rays->staticNodeCount + 1);
  ExpectOnGpu(rays->gl_buffers[3], rays->blasNodes, rays->staticNodeCount, 1, "the empty leaf replaced the cloth's root");
  // Where the cloth was nothing is hit, on either side.
  EXPECT_EQ(ExpectGpuMatchesCpu({{{0.2f, 5, 0.1f, 0}, {0, -1, 0.001f, 1e30f}}}), 1) << "only the box below";
  EXPECT_NEAR(GpuTrace({{{0.2f, 5, 0.1f, 0}, {0, -1, 0.001f, 1e30f}}})[0].t, 4.5f, 1e-3f);
}

TEST_F(RaySceneGlTest, ASceneThatPassesTheLargestStorageBlockWarnsOnceAndTracesNothing) {
  AddEntity(scene, MakeBoxMesh(glm::vec3(0.5f), 1.0f), material);
  rays->gl_max_block_bytes = 12 * 64 - 1;  // the box's attributes are 12 x 64 bytes
  rays->UploadGl(scene);
  rays->UploadGl(scene);
  EXPECT_EQ(log->Count("Ray tracing: the scene is too large for this GPU (triangle attributes needs 768 bytes, "
                                "at most 767); nothing is traced"),
            1);
  EXPECT_EQ(GpuTrace({{{0.1f, 5, 0.1f, 0}, {0, -1, 0.001f, 1e30f}}})[0].hit, 0u);
  // Room again: everything goes up and the box is hit.
  rays->gl_max_block_bytes = 1 << 20;
  rays->UploadGl(scene);
  EXPECT_EQ(ExpectGpuMatchesCpu({{{0.1f, 5, 0.1f, 0}, {0, -1, 0.001f, 1e30f}}}), 1);
}

}  // namespace
}  // namespace qs::test
