// The Vulkan renderer's ray tracing in this process on SwiftShader with validation: start-up
// without ray queries, the once-a-frame scene upload, the empty scene's buffers, each traced
// pass read back from its own image over a floor with a wall and a red box, and the probe volume
// (its fit, refit, the frame's switches and what it hands the lit shader).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/packing.hpp>

#include "app/core/Camera.h"
#include "app/core/Log.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Texture.h"
#include "scene/Transform.h"
#include "vk/VkRayTracing.h"
#include "vk/VkRendererCore.h"
#include "renderer_fixture.h"

namespace qs::vk::test {
namespace {

// Small scenes of boxes and one light are rendered for a few frames, and the results are checked
// against log lines, the renderer's statistics, its ray tracing state and texels copied back from
// its images. The fixture hooks the log before the renderer starts, so start-up messages can be
// tested too. A test fills the scene and sets the switches first, then calls Frame, since both are
// read while the frame is recorded. Read then brings an image to the CPU, and Pixel and Around
// find the texels that belong to a world point, so the checks are written in metres.
constexpr uint32_t kWidth = 160, kHeight = 90;
// The layout Read assumes unless told otherwise. Images that rest in the general layout, such as
// the probe data and the texture array, must be read with that layout named.
constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;

// The log hook is a plain function that can't capture the fixture, so it reaches the running
// test's list through this pointer. It's null between tests, and Capture then drops the message.
std::vector<std::string>* g_lines = nullptr;
void Capture(const char*, const char* message, void*) {
  if (g_lines) g_lines->push_back(message);
}

class RayTracingGpuTest : public RendererGpuTest {
 protected:
  RayTracingGpuTest() : RendererGpuTest({kWidth, kHeight}) {}
  void SetUp() override {
    // The variable and the hook must both be in place before the base SetUp creates the renderer,
    // because the shader check reports during start-up.
    setenv("QS_RT_SHADER_CHECK", "1", 1);
    g_lines = &lines;
    SetLogHook(Capture, nullptr);
    RendererGpuTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so without this test the lines
    // below would touch a renderer that may not exist.
    if (HasFatalFailure()) return;
    VkRendererSettings& s = renderer.Settings();
    s.bloom = s.ssao = s.volumetrics = s.motion_blur = s.dof = false;
    s.prepass = true;
    // Looking along -Z and 25 degrees down from 3 m up, the view's axis would meet the floor 3 /
    // tan(25°) = 6.4 m ahead, at about z = -0.4. That puts the box at the origin near the middle
    // of the picture, with the wall behind it.
    camera.position = glm::vec3(0.0f, 3.0f, 6.0f);
    camera.yaw = -90.0f;
    camera.pitch = -25.0f;
    scene = std::make_unique<Scene>();
  }
  void TearDown() override {
    // The renderer goes first, while the hook is still set, so messages from its shutdown still
    // have a live list to land in.
    RendererGpuTest::TearDown();
    SetLogHook(nullptr, nullptr);
    g_lines = nullptr;
    unsetenv("QS_RT_SHADER_CHECK");
  }

  std::shared_ptr<Material> Surface(glm::vec3 colour, float roughness, float metallic = 0.0f) {
    auto m = std::make_shared<Material>();
    m->base_color = glm::vec4(colour, 1.0f);
    m->roughness = roughness;
    m->metallic = metallic;
    return m;
  }
  // The sizes are half extents and the transform is a translation alone, so the box spans centre -
  // half to centre + half. Every call makes its own mesh and entity. The entity is returned for
  // tests that move the box later.
  Entity AddBox(glm::vec3 centre, glm::vec3 half, std::shared_ptr<Material> material) {
    Entity e = scene->registry.Create();
    scene->registry.Emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), centre);
    scene->registry.Emplace<MeshRenderer>(e).primitives.push_back({MakeBoxMesh(half, 1.0f), material});
    return e;
  }
  // The floor, a wall behind and a red box on the floor.
  void FloorWallBox(float floorRoughness = 0.8f, float floorMetallic = 0.0f) {
    // The centre at -0.05 with a half height of 0.05 puts the floor's top exactly at y = 0, which
    // is why the tests sample world points with y = 0. The wall's near face is at z = -2.9, and
    // the box stands from y = 0 to 1.
    AddBox({0.0f, -0.05f, 0.0f}, {6.0f, 0.05f, 6.0f}, Surface(glm::vec3(0.7f), floorRoughness, floorMetallic));
    AddBox({0.0f, 1.5f, -3.0f}, {6.0f, 1.5f, 0.1f}, Surface(glm::vec3(0.7f), 0.8f));
    AddBox({0.0f, 0.5f, 0.0f}, {0.5f, 0.5f, 0.5f}, Surface({0.9f, 0.05f, 0.05f}, 0.6f));
  }
  // Kind 0 serves as the sun and kind 1 as a lamp with a position. The world matrix is the inverse
  // of a view matrix from the light's position along its direction. A light within the steep
  // range, such as (0, -1, 0), takes z as its up vector, because lookAt with a parallel up vector
  // gives a zero cross product and a matrix of NaNs.
  void AddLight(uint32_t kind, glm::vec3 position, glm::vec3 direction, glm::vec3 colour, float intensity) {
    Entity e = scene->registry.Create();
    Light& light = scene->registry.Emplace<Light>(e);
    light.kind = kind;
    light.color = colour;
    light.intensity = intensity;
    // the light shines along its -Z
    const glm::vec3 up = std::abs(direction.y) > 0.9f ? glm::vec3(0, 0, 1) : glm::vec3(0, 1, 0);
    scene->registry.Emplace<WorldTransform>(e).world =
        glm::inverse(glm::lookAt(position, position + direction, up));
  }
  // The callback runs after Render and before EndFrame, so it can still record into the frame's
  // command buffer and see the state its passes left. The ASSERT leaves only this helper; the
  // calling test carries on.
  void Frame(const std::function<void(VkCommandBuffer)>& after = {}) {
    ASSERT_TRUE(ctx.BeginFrame(true));
    renderer.Render(*scene, camera, 1.0f / 60.0f);
    if (after) after(ctx.frames[ctx.currentFrame].commands);
    ctx.EndFrame();
  }
  // The image's texels (it rests in shader-read-only layout).
  std::vector<uint8_t> Read(const Image& image, uint32_t texelBytes, VkImageLayout layout = kRead, uint32_t layer = 0) {
    // The texel size has to match the image's format: 4 for one float or four bytes, 8 for four
    // halves, 16 for four floats. Rows come back without padding, so texel (x, y) starts at byte
    // (y * width + x) * texelBytes.
    const uint64_t size = uint64_t(image.width) * image.height * texelBytes;
    Buffer host = ctx.CreateBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    ctx.Immediate([&](VkCommandBuffer cmd) {
      // The copy waits for every earlier write to the image. The second barrier puts the old
      // layout back, so later frames find the image as they left it.
      ImageBarrier(cmd, image.image, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
      region.imageExtent = {image.width, image.height, 1};
      vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host.buffer, 1, &region);
      ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
    });
    // Host memory may not be coherent, and then the CPU could see stale bytes without this. It has
    // to come after the copy has finished, and the bytes are taken out before the buffer is
    // destroyed.
    vmaInvalidateAllocation(ctx.allocator, host.allocation, 0, VK_WHOLE_SIZE);
    std::vector<uint8_t> bytes(static_cast<const uint8_t*>(host.mapped), static_cast<const uint8_t*>(host.mapped) + size);
    ctx.DestroyBuffer(host);
    return bytes;
  }
  // Where a world point lands in an image of that size.
  glm::ivec2 Pixel(glm::vec3 world, uint32_t width, uint32_t height) const {
    // The aspect ratio is that of the full view whatever the image's size, so one world point can
    // be looked up in images of other resolutions. The y axis is flipped because row 0 is the top:
    // a point at the view's centre lands on (80, 45) at 160 x 90. The point must lie in front of
    // the camera for the division by w to make sense.
    const glm::vec4 clip = camera.Projection(float(kWidth) / float(kHeight)) * camera.View() * glm::vec4(world, 1.0f);
    const glm::vec2 ndc = glm::vec2(clip) / clip.w;
    return {int((ndc.x * 0.5f + 0.5f) * float(width)), int((0.5f - ndc.y * 0.5f) * float(height))};
  }
  // The mean of a float channel over a 5 x 5 window round a world point.
  template <typename Fetch>
  float Around(glm::vec3 world, uint32_t width, uint32_t height, Fetch fetch) const {
    // Averaging the window evens out noise and small errors in the projected position. Pixels
    // beyond the border are left out of both sum and count, and a window wholly outside gives -1
    // instead of dividing by zero.
    const glm::ivec2 c = Pixel(world, width, height);
    float sum = 0.0f;
    int n = 0;
    for (int y = c.y - 2; y <= c.y + 2; ++y)
      for (int x = c.x - 2; x <= c.x + 2; ++x)
        if (x >= 0 && y >= 0 && x < int(width) && y < int(height)) sum += fetch(x, y), ++n;
    return n ? sum / float(n) : -1.0f;
  }
  // The index counts half floats, not texels: channel c of texel i in a four-channel image is i *
  // 4 + c. The memcpy avoids reading a uint16_t through a byte pointer.
  static float Half(const std::vector<uint8_t>& bytes, size_t index) {
    uint16_t h;
    std::memcpy(&h, bytes.data() + index * 2, 2);
    return glm::unpackHalf1x16(h);
  }
  // Counts lines that hold the text, not occurrences within a line, over everything logged since
  // SetUp. A test that expects a second message therefore expects a total of 2.
  int LoggedCount(const std::string& text) const {
    int n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
  bool Logged(const std::string& text) const {
    for (const std::string& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Collected from before the renderer's start to its shutdown and never cleared in between.
  std::vector<std::string> lines;
  Camera camera;
  std::unique_ptr<Scene> scene;
};

TEST_F(RayTracingGpuTest, StartsWithoutRayQueriesAndChecksTheHardwareShaders) {
  for (const char* name : {"pathtrace.comp", "ddgi_trace.comp", "rt_shadows.comp", "rt_reflections.comp",
                           "rt_lamp_shadows.comp"})
    EXPECT_TRUE(Logged(std::string("Hardware ray tracing shader ") + name + ": compiles")) << name;
  EXPECT_FALSE(Logged("isn't available"));
  EXPECT_FALSE(renderer.HasHardwareRt());
  const RtState* rt = renderer.RayTracing();
  ASSERT_NE(rt, nullptr);
  // Without ray queries the top-level structure's binding and the hardware pipelines stay absent,
  // while the compute pipelines that walk the scene's own buffers all have to exist.
  EXPECT_FALSE(rt->tlasBinding);
  EXPECT_TRUE(rt->pipes.pathTrace && rt->pipes.sunShadows && rt->pipes.reflections && rt->pipes.lampShadows &&
              rt->pipes.texCopy && rt->pipes.giTrace);
  EXPECT_FALSE(rt->pipes.pathTraceHw || rt->pipes.sunShadowsHw);
  FloorWallBox();
  renderer.Settings().rt_shadows = true;
  AddLight(0, glm::vec3(0.0f), glm::normalize(glm::vec3(0.4f, -1.0f, -0.3f)), glm::vec3(1.0f), 3.0f);
  Frame();
  // The statistics tell what ran, not what was asked for: shadows were traced, and by the software
  // path.
  EXPECT_TRUE(renderer.Stats().rt_shadows);
  EXPECT_FALSE(renderer.Stats().rt_hardware);
}

TEST_F(RayTracingGpuTest, TheRaySceneIsBuiltOnceAFrame) {
  FloorWallBox();
  renderer.Settings().rt_shadows = renderer.Settings().rt_reflections = true;
  AddLight(0, glm::vec3(0.0f), glm::normalize(glm::vec3(0.4f, -1.0f, -0.3f)), glm::vec3(1.0f), 3.0f);
  const RtState* rt = renderer.RayTracing();
  // rt points at live state, so the same pointer shows the counts during this frame and after the
  // next one.
  Frame([&](VkCommandBuffer cmd) {
    EXPECT_TRUE(renderer.Stats().rt_shadows && renderer.Stats().rt_reflections);
    EXPECT_EQ(rt->scene.instanceCount, 3u);
    // a later pass of the same frame gets the first one's result without building again
    AddBox({2.0f, 0.5f, 1.0f}, glm::vec3(0.3f), Surface(glm::vec3(0.5f), 0.5f));
    // The call reports success although the scene now holds a fourth box. The count staying at 3
    // proves that it returned the earlier build.
    EXPECT_TRUE(renderer.UploadRayScene(cmd, *scene));
    EXPECT_EQ(rt->scene.instanceCount, 3u);
  });
  Frame();
  EXPECT_EQ(rt->scene.instanceCount, 4u);
  // The serial is the number of the frame that last built the ray scene, and it's what tells a
  // repeated call in one frame from the first call in the next.
  EXPECT_EQ(rt->uploadSerial, int64_t(renderer.History().frame));
}

TEST_F(RayTracingGpuTest, AnEmptySceneGetsOneZeroRecordInEveryList) {
  renderer.Settings().rt_shadows = true;
  AddLight(0, glm::vec3(0.0f), glm::vec3(0.0f, -1.0f, 0.0f), glm::vec3(1.0f), 3.0f);
  Frame();
  const RtState* rt = renderer.RayTracing();
  EXPECT_EQ(rt->scene.instanceCount, 0u);
  // There are two frame slots and EndFrame has already moved to the other one, so flipping the
  // lowest bit goes back: if the current slot is 1, the frame just ended used slot 0.
  const RtFrame& f = rt->frames[ctx.currentFrame ^ 1];  // the frame just ended
  struct List {
    const Buffer* buffer;
    size_t record;
  };
  // Each list is paired with the byte size of one record. Vulkan allows no buffer of size zero, so
  // an empty list still needs a record behind its binding, and zeroes keep its contents defined.
  for (const List& l : {List{&f.tlasNodes, 32}, List{&f.tlasIndex, 4}, List{&f.instances, 144}, List{&f.materials, 64}}) {
    ASSERT_TRUE(l.buffer->mapped);
    ASSERT_GE(l.buffer->size, l.record);
    const uint8_t* bytes = static_cast<const uint8_t*>(l.buffer->mapped);
    for (size_t i = 0; i < l.record; ++i) ASSERT_EQ(bytes[i], 0u) << l.record;
  }
  EXPECT_GE(rt->blasNodes.size, 64u);
  EXPECT_EQ(rt->textures.layers, 1u);  // one white layer
  // nothing is hit and everything is sky: lit
  const std::vector<uint8_t> shadow = Read(renderer.RenderTargets().rtSunShadow, 4);
  // The lowest value over the whole image is kept, so a single shadowed texel is enough to fail
  // the test.
  float lowest = 1.0f;
  for (size_t i = 0; i < shadow.size() / 4; ++i) {
    float v;
    std::memcpy(&v, shadow.data() + i * 4, 4);
    lowest = std::min(lowest, v);
  }
  EXPECT_EQ(lowest, 1.0f);
}

TEST_F(RayTracingGpuTest, TexturesBecomeArrayLayersAndOnesWithoutASlotStayWhite) {
  auto green = Surface(glm::vec3(1.0f), 0.5f);
  green->base_color_texture = Texture::FromColor(0.0f, 1.0f, 0.0f, 1.0f, false);
  auto broken = Surface(glm::vec3(1.0f), 0.5f);
  broken->base_color_texture = std::make_shared<Texture>();  // no pixels: it gets no bindless slot
  AddBox({-1.0f, 0.5f, 0.0f}, glm::vec3(0.5f), green);
  AddBox({1.0f, 0.5f, 0.0f}, glm::vec3(0.5f), broken);
  renderer.Settings().rt_shadows = true;
  AddLight(0, glm::vec3(0.0f), glm::vec3(0.0f, -1.0f, 0.0f), glm::vec3(1.0f), 3.0f);
  Frame();
  const RtState* rt = renderer.RayTracing();
  // The broken texture still takes an entry in the list and a layer. It isn't dropped, so layer
  // numbers keep matching the list's order.
  ASSERT_EQ(rt->scene.textures.size(), 2u);
  ASSERT_EQ(rt->textures.layers, 2u);
  ASSERT_EQ(rt->textures.width, 512u);
  for (uint32_t layer = 0; layer < 2; ++layer) {
    // The layer is identified by its texture pointer, so the test doesn't depend on the order in
    // which the two were gathered.
    const bool isGreen = rt->scene.textures[layer] == green->base_color_texture;
    const std::vector<uint8_t> texels = Read(rt->textures, 8, VK_IMAGE_LAYOUT_GENERAL, layer);
    // The first texel, the one at column 256 of row 256 and the last one: a layer filled only in
    // part would fail at one of them.
    for (size_t at : {size_t(0), size_t(512 * 256 + 256), size_t(512 * 512 - 1)}) {
      EXPECT_NEAR(Half(texels, at * 4), isGreen ? 0.0f : 1.0f, 0.01f) << layer;
      // Green (0, 1, 0) and white (1, 1, 1) share a full green channel, so only red and blue tell
      // the layers apart.
      EXPECT_NEAR(Half(texels, at * 4 + 1), 1.0f, 0.01f) << layer;
      EXPECT_NEAR(Half(texels, at * 4 + 2), isGreen ? 0.0f : 1.0f, 0.01f) << layer;
    }
  }
}

TEST_F(RayTracingGpuTest, SunShadowsDarkenTheFloorBehindTheBoxAndTheWall) {
  FloorWallBox();
  renderer.Settings().rt_shadows = true;
  // The light falls as far as it travels sideways, so the 1 m box shades the floor from x = 0.5 to
  // 1.5, and the sample at x = 1 sits in the middle of that.
  const glm::vec3 sun = glm::normalize(glm::vec3(1.0f, -1.0f, 0.0f));  // light travels toward +x, down
  AddLight(0, glm::vec3(0.0f), sun, glm::vec3(1.0f), 3.0f);
  for (int i = 0; i < 2; ++i) Frame();
  ASSERT_TRUE(renderer.Stats().rt_shadows);
  const Image& image = renderer.RenderTargets().rtSunShadow;
  const std::vector<uint8_t> bytes = Read(image, 4);
  auto at = [&](int x, int y) {
    float v;
    std::memcpy(&v, bytes.data() + (size_t(y) * image.width + x) * 4, 4);
    return v;
  };
  // the box (1 m tall, half width 0.5) casts 1 m toward +x; the floor right of it is in its shadow
  const float boxShadow = Around({1.0f, 0.0f, 0.0f}, image.width, image.height, at);
  // The sun has no z component, so a shadow keeps its caster's z range. At z = 1.5 this point is
  // clear of the box, which ends at 0.5, and of the wall at -3.
  const float lit = Around({-2.0f, 0.0f, 1.5f}, image.width, image.height, at);
  EXPECT_GT(lit, 0.9f);
  EXPECT_LE(boxShadow, 0.75f * lit);
}

TEST_F(RayTracingGpuTest, LampShadowsTraceTheirSlot) {
  FloorWallBox();
  renderer.Settings().rt_lamp_shadows = true;
  // The lamp is level with the box's top. The line from the floor at x = 1.2 to the lamp climbs 1
  // m over 3.2 m, so it's only 0.7 / 3.2 = 0.22 m up where it meets the box's side at x = 0.5, and
  // the box blocks it.
  AddLight(1, glm::vec3(-2.0f, 1.0f, 0.0f), glm::vec3(0.0f, -1.0f, 0.0f), glm::vec3(1.0f), 40.0f);
  for (int i = 0; i < 2; ++i) Frame();
  ASSERT_EQ(renderer.Stats().rt_lamp_shadows, 1);
  const Image& image = renderer.RayTracing()->lampImage;
  // The image holds four full-size tiles side by side, and each tile carries four slots, one in
  // each channel.
  ASSERT_EQ(image.width, 4 * kWidth);
  const std::vector<uint8_t> bytes = Read(image, 4);
  auto slot0 = [&](int x, int y) { return float(bytes[(size_t(y) * image.width + x) * 4]) / 255.0f; };
  // Slot 5 is tile 5 / 4 = 1, hence the shift by kWidth, and channel 5 % 4 = 1, hence the byte
  // offset of 1.
  auto slot5 = [&](int x, int y) { return float(bytes[(size_t(y) * image.width + x + kWidth) * 4 + 1]) / 255.0f; };
  // the lamp 1 m up at x = -2 throws the box's shadow toward +x
  const float shadowed = Around({1.2f, 0.0f, 0.0f}, kWidth, kHeight, slot0);
  const float lit = Around({-2.0f, 0.0f, 1.5f}, kWidth, kHeight, slot0);
  EXPECT_GT(lit, 0.9f);
  EXPECT_LE(shadowed, 0.75f * lit);
  // a slot no lamp holds stays lit everywhere
  EXPECT_EQ(Around({1.2f, 0.0f, 0.0f}, kWidth, kHeight, slot5), 1.0f);
}

TEST_F(RayTracingGpuTest, ReflectionsOfTheRedBoxTintThePolishedFloor) {
  // A fully metallic floor with a roughness of 0.05 reflects almost like a mirror, so one world
  // point shows one clear part of the scene.
  FloorWallBox(0.05f, 1.0f);
  renderer.Settings().rt_reflections = true;
  // The raw traced result is wanted here, with no filter blending neighbouring reflections.
  renderer.Settings().rt_denoise = false;
  AddLight(0, glm::vec3(0.0f), glm::normalize(glm::vec3(0.3f, -1.0f, -0.5f)), glm::vec3(1.0f), 3.0f);
  for (int i = 0; i < 2; ++i) Frame();
  ASSERT_TRUE(renderer.Stats().rt_reflections);
  EXPECT_FALSE(renderer.Stats().rt_denoised);
  const Image& image = renderer.RenderTargets().reflections;
  const std::vector<uint8_t> bytes = Read(image, 8);
  auto channel = [&](int c) {
    // The channel is captured by value because the parameter is gone once the outer lambda
    // returns; the bytes and the image outlive both lambdas.
    return [&, c](int x, int y) { return Half(bytes, (size_t(y) * image.width + x) * 4 + c); };
  };
  // the floor just in front of the box mirrors its red face; further aside it mirrors the grey wall
  const glm::vec3 front(0.0f, 0.0f, 0.8f), aside(3.5f, 0.0f, 0.8f);
  // From the camera at (0, 3, 6) the ray to z = 0.8 bounces up at 3 m for every 5.2 m forward, so
  // it meets the box's face at z = 0.5 about 0.17 m above the floor.
  const float red = Around(front, image.width, image.height, channel(0));
  const float green = Around(front, image.width, image.height, channel(1));
  EXPECT_GT(red, 2.0f * green);
  EXPECT_GT(Around(front, image.width, image.height, channel(3)), 0.5f);  // confident on a mirror
  const float asideRed = Around(aside, image.width, image.height, channel(0));
  const float asideGreen = Around(aside, image.width, image.height, channel(1));
  // Grey light has nearly equal red and green. The small constant keeps the strict comparison from
  // failing when both are zero.
  EXPECT_LT(asideRed, 1.5f * asideGreen + 1e-3f);
}

TEST_F(RayTracingGpuTest, PathTracingConvergesOneSampleAFrame) {
  FloorWallBox();
  renderer.Settings().path_tracing = true;
  renderer.Settings().taa = false;
  AddLight(0, glm::vec3(0.0f), glm::normalize(glm::vec3(0.4f, -1.0f, -0.3f)), glm::vec3(1.0f), 3.0f);
  const RtState* rt = renderer.RayTracing();
  // the floor's luminance and its pixel-to-pixel noise over a patch in front of the box
  auto measure = [&](float& mean, float& noise) {
    // The results go out through references because ASSERT needs a function that returns void.
    // Noise is the mean difference between horizontal neighbours, which stays low on an evenly lit
    // floor however bright it is.
    const std::vector<uint8_t> bytes = Read(rt->output, 8);
    auto lum = [&](int x, int y) {
      const size_t i = (size_t(y) * kWidth + x) * 4;
      return 0.2126f * Half(bytes, i) + 0.7152f * Half(bytes, i + 1) + 0.0722f * Half(bytes, i + 2);
    };
    // The two floor points are opposite corners of the patch. The loops take the smaller and
    // larger coordinate of each, so it doesn't matter which corner projects higher.
    const glm::ivec2 a = Pixel({-2.0f, 0.0f, 2.5f}, kWidth, kHeight), b = Pixel({2.0f, 0.0f, 1.2f}, kWidth, kHeight);
    double sum = 0.0, diff = 0.0;
    int n = 0;
    for (int y = std::min(a.y, b.y); y < std::max(a.y, b.y); ++y)
      for (int x = std::min(a.x, b.x); x < std::max(a.x, b.x); ++x) {
        sum += lum(x, y);
        diff += std::abs(lum(x, y) - lum(x + 1, y));
        ++n;
      }
    ASSERT_GT(n, 50);
    mean = float(sum / n);
    noise = float(diff / n);
  };
  Frame();
  EXPECT_EQ(renderer.Stats().path_samples, 1u);
  float mean1, noise1;
  measure(mean1, noise1);
  for (uint32_t i = 2; i <= 16; ++i) {
    Frame();
    ASSERT_EQ(renderer.Stats().path_samples, i);
  }
  float mean16, noise16;
  measure(mean16, noise16);
  EXPECT_GT(mean16, 0.01f);
  // The error of independent samples falls with the square root of their number, so 16 samples
  // should leave about a quarter of the noise. Half leaves room for real shading differences
  // across the patch.
  EXPECT_LE(noise16, 0.5f * noise1);
  // a moved camera starts again
  camera.position.x += 0.5f;
  // Samples gathered from the old position belong to other surfaces, so the count has to drop to 1
  // instead of reaching 17.
  Frame();
  EXPECT_EQ(renderer.Stats().path_samples, 1u);
}

TEST_F(RayTracingGpuTest, GiFitsTheLevelAndLightsOnlyWhileOnAndPerspective) {
  FloorWallBox();
  AddLight(0, glm::vec3(0.0f), glm::normalize(glm::vec3(0.4f, -1.0f, -0.3f)), glm::vec3(1.0f), 3.0f);
  const RtState* rt = renderer.RayTracing();
  Frame();
  EXPECT_EQ(renderer.Stats().gi_probes, 0u) << "gi is off by default";
  // The w of the grid's origin is the lit shader's switch for the probes: 0 here, and 1 once the
  // volume is ready and the pass runs.
  EXPECT_EQ(renderer.LastFrameBlock().ddgiOrigin.w, 0.0f);
  renderer.Settings().gi = true;
  renderer.Settings().rt_reflections = true;  // whose hits the probes light when they ran
  Frame();
  const GiState& gi = rt->gi;
  ASSERT_TRUE(gi.ready);
  EXPECT_TRUE(renderer.Stats().rt_reflections);
  const DdgiGrid& g = gi.grid;
  EXPECT_EQ(renderer.Stats().gi_probes, uint32_t(g.total));
  EXPECT_EQ(g.total, g.counts.x * g.counts.y * g.counts.z);
  // Blending between neighbouring probes needs at least two along each axis.
  EXPECT_GE(std::min(g.counts.x, std::min(g.counts.y, g.counts.z)), 2);
  EXPECT_LE(g.total, 8192);
  // At most 1536 probes are updated in a frame; a grid of 2000 would need a second frame to reach
  // the last 464.
  EXPECT_EQ(gi.probesPerFrame, std::min(g.total, 1536));
  // the box of every instance grown by half a metre: the floor is 12 x 0.1 x 12, the wall 3 m tall
  EXPECT_NEAR(g.origin.x, -6.5f, 1e-3f);
  // The floor's underside is at y = -0.1, and half a metre below it is -0.6.
  EXPECT_NEAR(g.origin.y, -0.6f, 1e-3f);
  char line[128];
  std::snprintf(line, sizeof line, "GI: %d x %d x %d probes, %.1f m apart, %d updated a frame", g.counts.x, g.counts.y,
                g.counts.z, double(g.spacing.x), gi.probesPerFrame);
  // The expected text is made from the live grid, so the log and the state have to agree, and one
  // line means one fit.
  EXPECT_EQ(LoggedCount(line), 1) << line;
  // the images follow the grid, and the lit shader gets them with the grid
  EXPECT_EQ(gi.irradiance.width, uint32_t(g.irradiance_size.x));
  EXPECT_EQ(gi.distance.height, uint32_t(g.distance_size.y));
  EXPECT_EQ(gi.rays.size, uint64_t(gi.probesPerFrame) * 2048);
  const GpuFrameBlock& fb = renderer.LastFrameBlock();
  EXPECT_EQ(fb.ddgiOrigin, glm::vec4(g.origin, 1.0f));
  EXPECT_EQ(fb.ddgiSpacing, glm::vec4(g.spacing, float(g.columns)));
  EXPECT_EQ(fb.rt.w, 1.0f) << "glossy GI";
  EXPECT_EQ(gi.frame, 1u);
  // an orthographic camera, or gi off again: nothing runs and nothing samples the probes
  camera.ortho = true;
  Frame();
  EXPECT_EQ(renderer.Stats().gi_probes, 0u);
  EXPECT_EQ(renderer.LastFrameBlock().ddgiOrigin.w, 0.0f);
  // The counter moves only in frames where the probes are updated, so it still shows the single
  // earlier run.
  EXPECT_EQ(gi.frame, 1u);
  camera.ortho = false;
  renderer.Settings().gi = false;
  Frame();
  EXPECT_EQ(renderer.Stats().gi_probes, 0u);
  // Reflections are still on here, so the flag for glossy GI has to follow the probes as well.
  EXPECT_EQ(renderer.LastFrameBlock().rt.w, 0.0f);
}

TEST_F(RayTracingGpuTest, TheVolumeRefitsWhenTheLevelGrowsPastTwoMetres) {
  FloorWallBox();
  // a post that can rise above the wall's top
  const Entity post = AddBox({5.0f, 1.5f, 5.0f}, {0.1f, 1.5f, 0.1f}, Surface(glm::vec3(0.5f), 0.5f));
  renderer.Settings().gi = true;
  Frame();
  const GiState& gi = renderer.RayTracing()->gi;
  ASSERT_TRUE(gi.ready);
  EXPECT_EQ(LoggedCount("GI: "), 1);
  // With the whole grid updated each frame, every frame completes one sweep, which the sweep check
  // at the end relies on.
  ASSERT_LE(gi.grid.total, 1536) << "the whole grid each frame";
  auto raise = [&](float y) {
    // The height is measured from the post's first position, not from the last call. Raised by 1.9
    // its top is at 4.9, and with the half metre margin the level reaches 5.4, which is 1.9 above
    // the fitted 3.5. Raised by 2.1 it reaches 5.6 and passes the two metre limit.
    scene->registry.Get<WorldTransform>(post).world = glm::translate(glm::mat4(1.0f), {5.0f, 1.5f + y, 5.0f});
    Frame();
  };
  raise(1.9f);
  EXPECT_EQ(LoggedCount("GI: "), 1) << "1.9 m keeps the grid";
  EXPECT_NEAR(gi.fittedHigh.y, 3.5f, 1e-3f);
  raise(2.1f);
  EXPECT_EQ(LoggedCount("GI: "), 2) << "2.1 m refits it";
  EXPECT_NEAR(gi.fittedHigh.y, 5.6f, 1e-3f);
  // This is the third frame, so a count carried over from the old grid would be higher than 1.
  EXPECT_EQ(gi.sweeps, 1) << "the slice started again";
  EXPECT_TRUE(gi.ready);
}

TEST_F(RayTracingGpuTest, GiStaysOffWithoutInstancesOrWithAPipelineMissing) {
  renderer.Settings().gi = true;
  Frame();
  EXPECT_EQ(renderer.Stats().gi_probes, 0u) << "an empty ray scene";
  EXPECT_FALSE(renderer.RayTracing()->gi.allocated);
  FloorWallBox();
  RtState* rt = renderer.RayTracing();
  // The handle is kept and put back so that the renderer owns it again at shutdown and the last
  // frame can use it.
  const VkPipeline relocate = rt->pipes.giRelocate;
  rt->pipes.giRelocate = VK_NULL_HANDLE;
  for (int i = 0; i < 2; ++i) {
    Frame();
    EXPECT_EQ(renderer.Stats().gi_probes, 0u);
    EXPECT_EQ(renderer.LastFrameBlock().ddgiOrigin.w, 0.0f);
  }
  // A single missing pipeline keeps the whole volume from being allocated, even with instances to
  // fit it to.
  EXPECT_FALSE(rt->gi.allocated);
  rt->pipes.giRelocate = relocate;
  Frame();
  // The pipelines are looked at again each frame, so GI comes on without a restart.
  EXPECT_GT(renderer.Stats().gi_probes, 0u);
}

TEST_F(RayTracingGpuTest, AProbeInsideABoxMovesOutAndRelocationOffBringsEveryProbeHome) {
  FloorWallBox();
  AddLight(0, glm::vec3(0.0f), glm::normalize(glm::vec3(0.4f, -1.0f, -0.3f)), glm::vec3(1.0f), 3.0f);
  renderer.Settings().gi = true;
  Frame();
  const GiState& gi = renderer.RayTracing()->gi;
  ASSERT_TRUE(gi.ready);
  const DdgiGrid& g = gi.grid;
  // a box round one probe above the floor, its -x face nearest the probe
  const glm::ivec3 at(g.counts.x / 2 + 1, 1, g.counts.z / 2 + 1);
  // x runs fastest, then y, then z. In a grid of 4 x 3 x 4, the probe at (3, 1, 3) is 3 + 1 * 4 +
  // 3 * 12 = 43.
  const int probe = at.x + at.y * g.counts.x + at.z * g.counts.x * g.counts.y;
  const float s = std::min(g.spacing.x, std::min(g.spacing.y, g.spacing.z));
  const glm::vec3 point = g.origin + glm::vec3(at) * g.spacing;
  // With s the smallest spacing, the box's centre is 0.1 s to the right and its half size is 0.25
  // s, so its -x face is 0.15 s from the probe, the +x face 0.35 s and the others 0.25 s. The
  // shortest way out is therefore toward -x.
  AddBox(point + glm::vec3(0.1f * s, 0.0f, 0.0f), glm::vec3(0.25f * s), Surface(glm::vec3(0.5f), 0.8f));
  auto offsetOf = [&](int i) {
    const std::vector<uint8_t> texels = Read(gi.probeData, 16, VK_IMAGE_LAYOUT_GENERAL);
    glm::vec3 o;
    // Probes fill the image row by row, g.columns to a row. A texel is four floats, and the first
    // three are the offset from the grid point in metres.
    std::memcpy(&o, texels.data() + (size_t(i / g.columns) * gi.probeData.width + i % g.columns) * 16, sizeof o);
    return o;
  };
  for (int i = 0; i < 4; ++i) Frame();
  EXPECT_EQ(LoggedCount("GI: "), 1) << "a box inside the level keeps the grid";
  const glm::vec3 moved = offsetOf(probe);
  EXPECT_LT(moved.x, -0.1f * s) << "out through the nearest face";
  // Staying under half the spacing on every axis keeps a probe nearer to its own grid point than
  // to its neighbour's, so the grid's order holds.
  for (int k = 0; k < 3; ++k) EXPECT_LE(std::abs(moved[k]), 0.45f * g.spacing[k] + 1e-4f) << k;
  EXPECT_GT(renderer.Stats().gi_probes_moved, 0u);
  // the probes light the floor: the atlas holds light where probes are in use
  const std::vector<uint8_t> light = Read(gi.irradiance, 8, VK_IMAGE_LAYOUT_GENERAL);
  float brightest = 0.0f;
  // The fourth channel marks texels of probes in use; the others are skipped so that their
  // contents can't satisfy the check.
  for (size_t i = 0; i < light.size() / 8; ++i)
    if (Half(light, i * 4 + 3) > 0.5f) brightest = std::max(brightest, Half(light, i * 4));
  EXPECT_GT(brightest, 0.01f);

  renderer.Settings().gi_relocation = false;
  // With two frame slots, the first of these frames runs without relocation and the third is the
  // one that reads its count back.
  for (int i = 0; i < 3; ++i) Frame();
  EXPECT_EQ(renderer.Stats().gi_probes_moved, 0u) << "read back a slot-cycle after the pass that ran without relocation";
  // The offset is compared exactly: probes are put back on their grid points, not eased toward
  // them.
  EXPECT_EQ(offsetOf(probe), glm::vec3(0.0f));
}

}  // namespace
}  // namespace qs::vk::test
