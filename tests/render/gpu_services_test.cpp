// The GPU profiler's marks and smoothing, the fenced read-back ring and the light clusters.
#include "render/GlReadbackRing.h"
#include "render/GpuProfiler.h"
#include "render/LightClusters.h"
#include "render/renderer_gl_context.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qs {
namespace {

// Checks three GPU helpers: the profiler that times named sections of a frame, the ring of buffers
// that brings data back from the GPU behind fences, and the clusters that list which lights reach
// each piece of the view. The smoothing of times is plain arithmetic; the other tests derive from
// RendererGlTest and issue real OpenGL work. They call Finish where a result must have arrived,
// then read the helpers' fields or buffers directly.
TEST(GpuProfilerTimes, ANewNameStartsAtItsTimeAndLaterOnesMoveFivePercent) {
  GpuPassTimes times;
  GpuProfiler::AddSample(times, "shadows", 2.0f);
  GpuProfiler::AddSample(times, "scene", 1.0f);
  // The second sample moves the stored time by a twentieth: 2.0 x 0.95 + 4.0 x 0.05 = 2.1.
  GpuProfiler::AddSample(times, "shadows", 4.0f);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0].first, "shadows");
  EXPECT_FLOAT_EQ(times[0].second, 2.1f);
  EXPECT_EQ(times[1].first, "scene") << "names keep the order they first appeared in";
  EXPECT_FLOAT_EQ(times[1].second, 1.0f);
}

class GpuServicesTest : public test::RendererGlTest {};

TEST_F(GpuServicesTest, AProfilerFrameKeepsTwentyFourMarksAndReportsTheirSections) {
  GpuProfiler profiler;
  static const char* const kNames[30] = {"m0",  "m1",  "m2",  "m3",  "m4",  "m5",  "m6",  "m7",  "m8",  "m9",
                                         "m10", "m11", "m12", "m13", "m14", "m15", "m16", "m17", "m18", "m19",
                                         "m20", "m21", "m22", "m23", "m24", "m25", "m26", "m27", "m28", "m29"};
  profiler.Mark("before the first frame");  // no queries yet: ignored
  profiler.BeginFrame();
  // Thirty marks go in, but a frame has room for 24, so m24 to m29 are dropped without disturbing
  // the earlier ones.
  for (const char* name : kNames) profiler.Mark(name);
  EXPECT_EQ(profiler.frames[profiler.current].count, 24);
  EXPECT_STREQ(profiler.frames[profiler.current].names[23], "m23");
  // Without this wait the timer results might not be ready when the next BeginFrame looks for
  // them.
  Finish();
  profiler.BeginFrame();  // reads the finished frame
  ASSERT_EQ(profiler.times.size(), 24u);
  EXPECT_EQ(profiler.times.front().first, "m0");
  EXPECT_EQ(profiler.times.back().first, "m23");
  // Real timings vary from run to run, so only their sign can be checked.
  for (const auto& [name, ms] : profiler.times) EXPECT_GE(ms, 0.0f) << name;
  profiler.Release();
  EXPECT_FALSE(profiler.created);
  profiler.BeginFrame();
  EXPECT_TRUE(profiler.created) << "the next frame makes the queries again";
}

TEST_F(GpuServicesTest, TheRingHasSixSlotsFreedByTheirConsumersOrDropFences) {
  GlReadbackRing ring;
  EXPECT_EQ(ring.Acquire(4), 0);
  // A request for 4 bytes still gets 256, the smallest slot.
  EXPECT_EQ(ring.slots[0].capacity, 256u);
  ring.Submit(0);
  for (int i = 1; i < 6; ++i) {
    ASSERT_EQ(ring.Acquire(16), i);
    ring.Submit(i);
  }
  EXPECT_EQ(ring.Acquire(16), -1) << "six copies in flight: the seventh skips its read-back";
  // None of the six slots has been freed by a consumer, so the next Acquire succeeds only because
  // this gives them all up.
  ring.DropFences();
  EXPECT_EQ(ring.Acquire(1000), 0);
  EXPECT_EQ(ring.slots[0].capacity, 1000u) << "the slot grows to the request";

  // A copy arrives in the slot once its fence has signalled.
  const uint32_t words[3] = {7, 8, 9};
  // Plays the part of the GPU work that fills the source buffer; Submit then copies it into the
  // slot.
  glBindBuffer(GL_COPY_WRITE_BUFFER, ring.source.buffer);
  glBufferSubData(GL_COPY_WRITE_BUFFER, 0, sizeof words, words);
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
  ring.Submit(0);
  Finish();
  ASSERT_TRUE(ring.Ready(0));
  // Slot 0 is the only one submitted since the fences were dropped, so it is also the newest.
  EXPECT_EQ(ring.NewestReady(), 0);
  EXPECT_EQ(std::memcmp(ring.Data(0), words, sizeof words), 0);
  const uint64_t serial = ring.slots[0].serial;
  // Until its consumer frees it, a slot isn't handed out again, even when its data has been read.
  ring.Free(0);
  EXPECT_EQ(ring.slots[0].fence, nullptr);

  // A new request starts from cleared bytes.
  ASSERT_EQ(ring.Acquire(12), 0);
  ring.Submit(0);
  Finish();
  // Starts at ones so that zeros can only come from the slot. Had the old 7, 8 and 9 stayed in the
  // source, the sum would be 24.
  uint32_t back[3] = {1, 1, 1};
  std::memcpy(back, ring.Data(0), sizeof back);
  EXPECT_EQ(back[0] + back[1] + back[2], 0u);
  EXPECT_EQ(ring.slots[0].serial, serial + 1);

  ring.Destroy();
  EXPECT_EQ(ring.slots[0].buffer, 0u);
  EXPECT_EQ(ring.source.buffer, 0u);
  ring.Destroy();  // a second call does nothing
}

// Owns one LightClusters for each test and reads its GPU buffers back: buffer 0 holds the lights,
// buffer 1 a first index and a count for each cluster, buffer 2 the light indices those ranges
// point into.
class LightClustersTest : public test::RendererGlTest {
 protected:
  void SetUp() override {
    test::RendererGlTest::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, so no test builds with a program
    // that didn't compile.
    ASSERT_TRUE(clusters.Compile());
  }
  void TearDown() override {
    // Runs before the base class tears down, because deleting buffers and programs needs the
    // OpenGL context.
    clusters.Release();
    test::RendererGlTest::TearDown();
  }
  std::vector<glm::uvec2> Ranges() { return ReadBuffer<glm::uvec2>(clusters.buffers[1], 0, LightClusters::kClusters); }
  std::vector<uint32_t> Indices(uint32_t first, uint32_t count) { return ReadBuffer<uint32_t>(clusters.buffers[2], first, count); }
  static GpuLight Lamp(glm::vec3 position, float reach) {
    GpuLight light;
    light.posRange = glm::vec4(position, reach);
    return light;
  }
  LightClusters clusters;
};

TEST_F(LightClustersTest, ALampLandsInTheClusterAroundItsViewPosition) {
  // Camera at the origin looking down -Z, half field of view tangents (0.8, 0.45), near 0.1, far 100.
  // A small lamp at view (1.7, 1, -12): slice floor(ln(120) x 24 / ln(1000)) = 16 (depth 10 to
  // 13.3). The clusters are boxes around their frustum pieces, so a column's box reaches from its
  // near-plane edge to its far-plane edge: column 9 spans x 1.0 .. 2.67 and its neighbours start at
  // 2.0 and end at 1.33; row 5 spans y 0.5 .. 2.0, its neighbours end at 0.67 and start at 1.5.
  // Only cluster 9 + 16 x 5 + 144 x 16 holds the lamp.
  const uint32_t expected = 9 + 16 * 5 + 144 * 16;
  // Lamp 0 is the small one. Lamp 1 stands 5 m behind the camera and reaches only 1 m. Lamp 2
  // reaches 1000 m and so touches every cluster.
  const std::vector<GpuLight> lights = {Lamp({1.7f, 1, -12}, 0.05f), Lamp({0, 0, 5}, 1.0f), Lamp({0, 0, 0}, 1000.0f)};
  // The identity view makes world positions view positions, and zero half sizes select the
  // perspective projection.
  clusters.Build(lights, glm::mat4(1.0f), {0.8f, 0.45f}, {0.0f, 0.0f}, 0.1f, 100.0f);
  const auto ranges = Ranges();
  for (uint32_t c = 0; c < LightClusters::kClusters; ++c) {
    // Each cluster owns a fixed run of 256 indices whether it fills it or not: cluster 9 + 80 +
    // 2304 = 2393 starts at 612608.
    ASSERT_EQ(ranges[c].x, c * 256) << c;
    if (c == expected) {
      ASSERT_EQ(ranges[c].y, 2u);
      EXPECT_EQ(Indices(ranges[c].x, 2), (std::vector<uint32_t>{0, 2})) << "lights stay in list order";
    } else {
      ASSERT_EQ(ranges[c].y, 1u) << "only the big lamp reaches cluster " << c;
      ASSERT_EQ(Indices(ranges[c].x, 1)[0], 2u) << c << ": the lamp behind the camera reaches no cluster";
    }
  }
  EXPECT_FLOAT_EQ(clusters.near, 0.1f);
  // The factor that turns a depth into a slice: 24 / ln(1000) = 3.474, and ln(12 / 0.1) x 3.474 =
  // 16.6, which is slice 16.
  EXPECT_FLOAT_EQ(clusters.slice_scale, 24.0f / std::log(1000.0f));
}

TEST_F(LightClustersTest, AViewWithoutLightsUploadsOneZeroRecordAndEmptyClusters) {
  // Both planes are closer than the clusters allow, so near is raised to 0.05 and far to 0.1. If
  // only near were raised the two would be equal, and the slice scale would divide by ln(1) = 0.
  clusters.Build({}, glm::mat4(1.0f), {1.0f, 1.0f}, {0.0f, 0.0f}, 0.01f, 0.05f);
  EXPECT_FLOAT_EQ(clusters.near, 0.05f);
  EXPECT_FLOAT_EQ(clusters.far, 0.1f);
  ASSERT_EQ(clusters.uploaded.size(), 1u);
  ASSERT_EQ(clusters.spheres.size(), 1u);
  EXPECT_EQ(clusters.spheres[0], glm::vec4(0.0f));
  EXPECT_EQ(ReadBuffer<GpuLight>(clusters.buffers[0], 0, 1)[0].posRange, glm::vec4(0.0f));
  // The zero record only keeps the buffer from being empty; no cluster counts it as a light.
  for (const glm::uvec2& range : Ranges()) ASSERT_EQ(range.y, 0u);
}

TEST_F(LightClustersTest, ReleaseDeletesTheBuffersTheSpheresAndTheProgramOnce) {
  const std::vector<GpuLight> lights = {Lamp({0, 0, -5}, 2.0f)};
  clusters.Build(lights, glm::mat4(1.0f), {0.8f, 0.45f}, {0.0f, 0.0f}, 0.1f, 100.0f);
  // Copied first, because Release sets the array to zeros and the old names are needed to ask
  // whether the buffers still exist.
  const std::array<uint32_t, 4> names = clusters.buffers;
  // Without storage here, the zero capacity checked after Release would prove nothing.
  ASSERT_GT(clusters.spheres.capacity(), 0u);
  clusters.Release();
  for (uint32_t name : names) EXPECT_FALSE(glIsBuffer_(name)) << name;
  EXPECT_EQ(clusters.buffers, (std::array<uint32_t, 4>{}));
  EXPECT_EQ(clusters.spheres.capacity(), 0u) << "the storage goes too";
  EXPECT_EQ(clusters.program.program, 0u);
  clusters.Release();  // nothing left: no call
}

TEST_F(LightClustersTest, AClusterKeepsTheFirst256LightsInListOrder) {
  // Every lamp reaches every cluster, so each one is offered 300 lights. A 257th index would land
  // in the next cluster's run.
  std::vector<GpuLight> lights(300, Lamp({0, 0, -5}, 1000.0f));
  clusters.Build(lights, glm::mat4(1.0f), {1.0f, 1.0f}, {0.0f, 0.0f}, 0.1f, 50.0f);
  const auto ranges = Ranges();
  // The first cluster, one in between and the last, where an overrun would pass the end of the
  // index buffer.
  for (uint32_t c : {0u, 1000u, uint32_t{LightClusters::kClusters - 1}}) {
    ASSERT_EQ(ranges[c].y, 256u) << c;
    const auto indices = Indices(ranges[c].x, 256);
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(indices[i], i) << "cluster " << c;
  }
}

TEST_F(LightClustersTest, AnOrthographicViewUsesItsHalfSizes) {
  // Orthographic half sizes (8, 4.5): view x 5.3 is ndc 0.66 (column 13), y -2 is ndc -0.444 (row 2).
  clusters.Build(std::vector<GpuLight>{Lamp({5.3f, -2, -12}, 0.05f)}, glm::mat4(1.0f), {0.0f, 0.0f}, {8.0f, 4.5f}, 0.1f,
                 100.0f);
  const auto ranges = Ranges();
  // Column (0.6625 + 1) / 2 x 16 = 13.3, row (1 - 0.444) / 2 x 9 = 2.5, and depth 12 is slice 16
  // as in the perspective test.
  EXPECT_EQ(ranges[13 + 16 * 2 + 144 * 16].y, 1u);
  uint32_t total = 0;
  for (const glm::uvec2& range : ranges) total += range.y;
  // Orthographic columns don't widen with depth, so the boxes don't overlap as the perspective
  // ones do. Column 13 spans x 5 to 6 and row 2 spans y -2.5 to -1.5, which holds the lamp's 0.05
  // reach entirely.
  EXPECT_EQ(total, 1u);
}

}  // namespace
}  // namespace qs
