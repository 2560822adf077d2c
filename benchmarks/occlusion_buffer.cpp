// The CPU occlusion buffer's row-interval fill against a plain fill that tests every pixel of each
// triangle's rectangle, and its pyramid test against testing every level-0 texel of a box's
// rectangle, in the same run. Small triangles are what a frame's coarse meshes give; screen-filling
// ones are where the rows pay. Boxes are small (a few pixels) or large (40 to 100 pixels across).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "render/OcclusionBuffer.h"

namespace {

// Times two pairs of routines on the same input, so each pair's figures can be set side by side.
// The fill pair rasterizes one seeded triangle list, through qs::OcclusionBuffer or through
// PlainFill, and restarts its depth on every pass. The box pair shares BoxScene, whose constructor
// draws a wall, builds the levels and then makes the boxes; the timed loops only read it. Argument
// 0 picks the small shapes and 1 the large ones.
constexpr int W = qs::OcclusionBuffer::kWidth;
constexpr int H = qs::OcclusionBuffer::kHeight;

using Triangle = std::array<glm::vec4, 3>;

// Clip-space triangles: small ones a few pixels across, or large ones covering most of the view.
std::vector<Triangle> MakeTriangles(bool large, int count) {
  // The fixed seed gives both fill benchmarks the same triangles for a given size and count.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<Triangle> out;
  for (int i = 0; i < count; ++i) {
    const float z = 0.2f + 0.1f * unit(random);
    // Offsets reach size either way from the centre. At 3.0 vertices can land far outside the -1
    // to 1 view, so the fill has to clamp; at 0.06 a triangle spans at most 0.12 of the view's
    // width of 2.
    const float size = large ? 3.0f : 0.06f;
    const glm::vec2 c = large ? glm::vec2(0.2f * unit(random), 0.2f * unit(random)) : glm::vec2(unit(random), unit(random));
    Triangle t;
    for (int k = 0; k < 3; ++k)
      t[k] = glm::vec4(c.x + size * unit(random), c.y + size * unit(random), z + 0.05f * unit(random), 1.0f);
    out.push_back(t);
  }
  return out;
}

// The same rules, every pixel of the rectangle tested.
struct PlainFill {
  // One float per pixel, row after row. 1.0 is the farthest depth, so a pixel no triangle has
  // reached loses to a nearer one.
  std::vector<float> depth = std::vector<float>(W * H, 1.0f);

  void Fill(const glm::vec3& p0, const glm::vec3& p1, const glm::vec3& p2) {
    // Twice the signed area. The weights below are divided by it, so their signs come out the same
    // for either winding. With (0,0), (4,0), (0,4) it is 16, and the pixel centre (0.5, 0.5) gets
    // weights 0.75, 0.125 and 0.125.
    const float h = (p2.y - p0.y) * (p1.x - p0.x) - (p2.x - p0.x) * (p1.y - p0.y);
    // A sliver would divide by almost nothing. NaN passes the first comparison as false, so the
    // finite check is what stops it.
    if (std::fabs(h) < 1e-6f || !std::isfinite(h)) return;
    // The rectangle is cut to the buffer. For a triangle wholly past the right or top side the
    // start exceeds the end, and the loops do not run.
    const int x0 = int(std::max(0.0f, std::floor(std::min({p0.x, p1.x, p2.x}))));
    const int x1 = int(std::min(float(W - 1), std::ceil(std::max({p0.x, p1.x, p2.x}))));
    const int y0 = int(std::max(0.0f, std::floor(std::min({p0.y, p1.y, p2.y}))));
    const int y1 = int(std::min(float(H - 1), std::ceil(std::max({p0.y, p1.y, p2.y}))));
    for (int j = y0; j <= y1; ++j) {
      const float Y = float(j) + 0.5f;
      float* line = depth.data() + j * W;
      for (int i = x0; i <= x1; ++i) {
        const float X = float(i) + 0.5f;
        const float w0 = ((p1.x - X) * (p2.y - Y) - (p2.x - X) * (p1.y - Y)) / h;
        const float w1 = ((p2.x - X) * (p0.y - Y) - (p0.x - X) * (p2.y - Y)) / h;
        const float w2 = 1.0f - w0 - w1;
        // A weight of exactly 0 counts as inside, so a centre on an edge shared by two triangles
        // is tested for depth by both.
        if (w0 < 0 || w1 < 0 || w2 < 0) continue;
        // Depth after the divide by w is linear across the screen, so the plain weights
        // interpolate it correctly.
        const float z = w0 * p0.z + w1 * p1.z + w2 * p2.z;
        if (z >= 0 && z < line[i]) line[i] = z;
      }
    }
  }

  // Clips against w = 0.001 before dividing, since a vertex at or behind the eye has no usable
  // projection. Cutting a triangle with one plane leaves 0, 3 or 4 corners, hence the arrays of
  // four. MakeTriangles sets w to 1, so its triangles pass through uncut.
  void Rasterize(const Triangle& t) {
    std::array<glm::vec4, 4> clipped;
    int n = 0;
    for (int e = 0; e < 3; ++e) {
      const glm::vec4 p = t[e], q = t[(e + 1) % 3];
      if (p.w > 0.001f) clipped[n++] = p;
      // Adds the crossing point when an edge changes sides. From w 1.001 to -0.999 the factor is
      // -1 / -2 = 0.5, which lands on w = 0.001.
      if ((p.w > 0.001f) != (q.w > 0.001f)) clipped[n++] = p + (q - p) * ((0.001f - p.w) / (q.w - p.w));
    }
    if (n < 3) return;
    std::array<glm::vec3, 4> s;
    for (int v = 0; v < n; ++v)
      s[v] = glm::vec3((clipped[v].x / clipped[v].w * 0.5f + 0.5f) * W, (clipped[v].y / clipped[v].w * 0.5f + 0.5f) * H,
                       clipped[v].z / clipped[v].w * 0.5f + 0.5f);
    Fill(s[0], s[1], s[2]);
    // Four corners come out in order round the outline, so a fan from the first covers the quad.
    if (n == 4) Fill(s[0], s[2], s[3]);
  }
};

void BM_FillRows(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  const std::vector<Triangle> triangles = MakeTriangles(large, large ? 200 : 10000);
  qs::OcclusionBuffer buffer;
  for (auto _ : state) {
    // The triangles are already in clip space, so the matrix is the identity. The call is timed,
    // as the plain fill's clear is.
    buffer.Begin(glm::mat4(1.0f));
    for (const Triangle& t : triangles) buffer.RasterizeTriangle(t[0], t[1], t[2]);
    benchmark::DoNotOptimize(buffer.Level(0).data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(triangles.size()));
  state.SetLabel(large ? "200 screen-filling triangles" : "10000 small triangles");
}

void BM_FillPlain(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  const std::vector<Triangle> triangles = MakeTriangles(large, large ? 200 : 10000);
  PlainFill plain;
  for (auto _ : state) {
    // Without this reset the second pass would find its own depths already stored and skip the
    // writes.
    std::fill(plain.depth.begin(), plain.depth.end(), 1.0f);
    for (const Triangle& t : triangles) plain.Rasterize(t);
    benchmark::DoNotOptimize(plain.depth.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(triangles.size()));
  state.SetLabel(large ? "200 screen-filling triangles" : "10000 small triangles");
}

struct BoxScene {
  glm::mat4 viewProjection;
  qs::OcclusionBuffer buffer;
  std::vector<std::pair<glm::vec3, glm::vec3>> boxes;

  explicit BoxScene(bool large) {
    viewProjection = glm::perspective(glm::radians(70.0f), float(W) / float(H), 0.1f, 200.0f);
    // The buffer and TestAtLevel0 must use the same matrix, because both test boxes given in world
    // space.
    buffer.Begin(viewProjection);
    // A wall over the lower part of the view, so about half the boxes are hidden and half are not.
    const glm::vec3 q[4] = {{-60, -40, -20}, {60, -40, -20}, {60, 2, -20}, {-60, 2, -20}};
    glm::vec4 c[4];
    for (int i = 0; i < 4; ++i) c[i] = viewProjection * glm::vec4(q[i], 1.0f);
    buffer.RasterizeTriangle(c[0], c[1], c[2]);
    buffer.RasterizeTriangle(c[0], c[2], c[3]);
    // Comes after both halves of the wall, so that the levels include it.
    buffer.BuildLevels();
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int i = 0; i < 10000; ++i) {
      const float half = large ? 10.0f + 4.0f * unit(random) : 0.3f + 0.2f * unit(random);
      // Centres lie 25 to 45 units ahead, behind the wall at 20. Small boxes, at most 0.5 in half
      // size, stay behind it; a large one of 14 can reach forward to 11.
      boxes.push_back({glm::vec3(12.0f * unit(random), 8.0f * unit(random), -35.0f + 10.0f * unit(random)), glm::vec3(half)});
    }
  }

  // Every level-0 texel of the box's widened rectangle.
  bool TestAtLevel0(const glm::vec3& centre, const glm::vec3& e) const {
    float nearest = 1.0f, lx = 1e30f, hx = -1e30f, ly = 1e30f, hy = -1e30f;
    for (int k = 0; k < 8; ++k) {
      // The low three bits of k choose the signs: k = 5 gives +x, -y, +z.
      const glm::vec3 p = centre + e * glm::vec3(k & 1 ? 1 : -1, k & 2 ? 1 : -1, k & 4 ? 1 : -1);
      const glm::vec4 clip = viewProjection * glm::vec4(p, 1.0f);
      // A corner at or behind the eye has no usable rectangle, so the box counts as visible. The
      // negated comparison catches NaN too.
      if (!(clip.w > 0.001f)) return true;
      nearest = std::min(nearest, clip.z / clip.w * 0.5f + 0.5f);
      lx = std::min(lx, clip.x / clip.w), hx = std::max(hx, clip.x / clip.w);
      ly = std::min(ly, clip.y / clip.w), hy = std::max(hy, clip.y / clip.w);
    }
    const int x0 = std::max(0, int(std::floor((lx * 0.5f + 0.5f) * W)) - 1);
    const int x1 = std::min(W - 1, int(std::ceil((hx * 0.5f + 0.5f) * W)) + 1);
    const int y0 = std::max(0, int(std::floor((ly * 0.5f + 0.5f) * H)) - 1);
    const int y1 = std::min(H - 1, int(std::ceil((hy * 0.5f + 0.5f) * H)) + 1);
    // An empty rectangle, from a box off the view, also answers visible.
    if (x1 < x0 || y1 < y0) return true;
    const std::vector<float>& level = buffer.Level(0);
    // Hidden means every texel is strictly nearer than the box's nearest corner. A visible box
    // leaves at the first texel that is not, while a hidden one pays for the whole rectangle.
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        if (level[y * W + x] >= nearest) return true;
    return false;
  }
};

void BM_TestPyramid(benchmark::State& state) {
  const BoxScene scene(state.range(0) != 0);
  int64_t visible = 0;
  for (auto _ : state)
    for (const auto& [c, e] : scene.boxes) visible += scene.buffer.TestBox(c, e);
  benchmark::DoNotOptimize(visible);
  state.SetItemsProcessed(state.iterations() * int64_t(scene.boxes.size()));
  // The total over all passes divided by the passes gives boxes visible per pass, to compare with
  // the same counter in BM_TestLevel0.
  state.counters["visible"] = double(visible) / double(state.iterations());
  state.SetLabel(state.range(0) ? "10000 large boxes" : "10000 small boxes");
}

void BM_TestLevel0(benchmark::State& state) {
  const BoxScene scene(state.range(0) != 0);
  int64_t visible = 0;
  for (auto _ : state)
    for (const auto& [c, e] : scene.boxes) visible += scene.TestAtLevel0(c, e);
  benchmark::DoNotOptimize(visible);
  state.SetItemsProcessed(state.iterations() * int64_t(scene.boxes.size()));
  state.counters["visible"] = double(visible) / double(state.iterations());
  state.SetLabel(state.range(0) ? "10000 large boxes" : "10000 small boxes");
}

BENCHMARK(BM_FillRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillPlain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestPyramid)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestLevel0)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
