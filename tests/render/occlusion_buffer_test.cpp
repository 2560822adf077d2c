// The CPU occlusion buffer against a reference that tests every texel centre of each triangle's
// rectangle and every texel of each box's rectangle, on random scenes; and the scenes a renderer meets:
// walls, boxes around the eye, ground reaching behind the eye, the odd rows at the top of the screen,
// and input that is not a number or overflows.
#include "render/OcclusionBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "render/GlObjects.h"
#include "render/Mesh.h"

namespace qs {
namespace {

// Checks a depth buffer that decides which boxes may be skipped because nearer surfaces cover
// them. Begin takes the view-projection and clears, triangles or meshes go in, BuildLevels derives
// the coarser levels, and TestBox then answers true for visible. Where a test uses a Reference, it
// receives the same clip-space triangles, so depths and answers can be compared; the other tests
// place shapes whose answer follows from geometry. Wrongly visible only costs a draw while wrongly
// hidden loses an object, so the checks are strict in that direction and allow a few differences
// in the other.
constexpr int W = OcclusionBuffer::kWidth;
constexpr int H = OcclusionBuffer::kHeight;

// The same rules written the slow way: clipping at w = 0.001, then every texel centre of the
// triangle's rectangle tested; the pyramid's texels as the farthest of every level-0 texel they cover.
struct Reference {
  // Rows run upwards from y = -1, texel (i, j) at j * W + i. 1.0 is the far plane and marks a
  // texel without an occluder.
  std::vector<float> depth = std::vector<float>(W * H, 1.0f);
  glm::mat4 viewProjection{1.0f};

  void Fill(const glm::vec3& p0, const glm::vec3& p1, const glm::vec3& p2) {
    // Twice the signed area. Dividing the weights by it cancels its sign, so both windings fill
    // alike. A NaN area passes the first comparison, since comparisons with NaN are false, and is
    // caught by isfinite.
    const float h = (p2.y - p0.y) * (p1.x - p0.x) - (p2.x - p0.x) * (p1.y - p0.y);
    if (std::fabs(h) < 1e-6f || !std::isfinite(h)) return;
    const int x0 = std::max(0.0f, std::floor(std::min({p0.x, p1.x, p2.x})));
    // Clamping to the screen leaves the loop empty for a triangle wholly outside: with all x at
    // -5, x0 is 0 and x1 is -5.
    const int x1 = std::min(float(W - 1), std::ceil(std::max({p0.x, p1.x, p2.x})));
    const int y0 = std::max(0.0f, std::floor(std::min({p0.y, p1.y, p2.y})));
    const int y1 = std::min(float(H - 1), std::ceil(std::max({p0.y, p1.y, p2.y})));
    for (int j = y0; j <= y1; ++j)
      for (int i = x0; i <= x1; ++i) {
        const float X = i + 0.5f, Y = j + 0.5f;
        const float w0 = ((p1.x - X) * (p2.y - Y) - (p2.x - X) * (p1.y - Y)) / h;
        const float w1 = ((p2.x - X) * (p0.y - Y) - (p0.x - X) * (p2.y - Y)) / h;
        const float w2 = 1.0f - w0 - w1;
        if (w0 < 0 || w1 < 0 || w2 < 0) continue;
        // Depth after the divide by w is linear across the screen, so the plain weights
        // interpolate it without perspective correction.
        const float z = w0 * p0.z + w1 * p1.z + w2 * p2.z;
        float& d = depth[j * W + i];
        // Depths in front of the near plane are dropped, not clamped to 0, which would hide
        // everything behind them. Those of 1 or more never beat the cleared value.
        if (z >= 0 && z < d) d = z;
      }
  }

  void Triangle(const glm::vec4& a, const glm::vec4& b, const glm::vec4& c) {
    std::vector<glm::vec4> in{a, b, c}, out;
    // Walks the edges in order, keeping corners in front and adding a point where an edge crosses
    // the limit. One corner behind gives four points, two behind give three, all behind none. With
    // p.w = 1 and q.w = -1 the factor is -0.999 / -2 = 0.4995, which lands on w = 0.001.
    for (int e = 0; e < 3; ++e) {
      const glm::vec4 p = in[e], q = in[(e + 1) % 3];
      if (p.w > 0.001f) out.push_back(p);
      if ((p.w > 0.001f) != (q.w > 0.001f)) out.push_back(p + (q - p) * ((0.001f - p.w) / (q.w - p.w)));
    }
    std::vector<glm::vec3> s;
    for (const glm::vec4& p : out)
      s.emplace_back((p.x / p.w * 0.5f + 0.5f) * W, (p.y / p.w * 0.5f + 0.5f) * H, p.z / p.w * 0.5f + 0.5f);
    // The clipped points keep their order round the outline, so a fan from the first point covers
    // a four-sided result.
    if (s.size() >= 3) Fill(s[0], s[1], s[2]);
    if (s.size() == 4) Fill(s[0], s[2], s[3]);
  }

  // The widened level-0 rectangle and the nearest depth, or false when the box is visible anyway.
  bool Rectangle(const glm::vec3& c, const glm::vec3& e, int r[4], float& nearest) const {
    nearest = 1.0f;
    float lx = 1e30f, hx = -1e30f, ly = 1e30f, hy = -1e30f;
    for (int k = 0; k < 8; ++k) {
      // The three bits of k choose the signs, so k = 5 is the corner at +x, -y, +z.
      const glm::vec3 p = c + e * glm::vec3(k & 1 ? 1 : -1, k & 2 ? 1 : -1, k & 4 ? 1 : -1);
      const glm::vec4 q = viewProjection * glm::vec4(p, 1.0f);
      // A corner at or behind the eye has no usable projection, so the whole box counts as
      // visible. The outputs mean something only when the function returns true.
      if (q.w <= 0.001f) return false;
      nearest = std::min(nearest, q.z / q.w * 0.5f + 0.5f);
      lx = std::min(lx, q.x / q.w), hx = std::max(hx, q.x / q.w);
      ly = std::min(ly, q.y / q.w), hy = std::max(hy, q.y / q.w);
    }
    // Rounding outwards and adding one more texel absorbs rounding error at the box's edges: 100.3
    // to 104.2 becomes 99 to 106. The extra texels can only make a box visible, never hide it.
    r[0] = std::max(0, int(std::floor((lx * 0.5f + 0.5f) * W)) - 1);
    r[1] = std::min(W - 1, int(std::ceil((hx * 0.5f + 0.5f) * W)) + 1);
    r[2] = std::max(0, int(std::floor((ly * 0.5f + 0.5f) * H)) - 1);
    r[3] = std::min(H - 1, int(std::ceil((hy * 0.5f + 0.5f) * H)) + 1);
    // A box off the screen leaves an empty range and returns false. Without this the callers'
    // loops would find no texel to object and call it hidden.
    return r[1] >= r[0] && r[3] >= r[2];
  }

  // Hidden only when every level-0 texel of the widened rectangle holds a nearer occluder.
  bool HiddenAtLevel0(const glm::vec3& c, const glm::vec3& e) const {
    int r[4];
    float nearest;
    if (!Rectangle(c, e, r, nearest)) return false;
    for (int y = r[2]; y <= r[3]; ++y)
      for (int x = r[0]; x <= r[1]; ++x)
        if (depth[y * W + x] >= nearest) return false;
    return true;
  }

  // Level k's texel: the farthest level-0 texel it covers (the last row and column reach the edge).
  float Coarse(int k, int x, int y, int w, int h) const {
    // Halving drops an odd row, so the last texel must stretch to the edge. Level 5 has 144 >> 5 =
    // 4 rows, and its row 3 covers rows 96 to 143 instead of stopping at 127.
    const int xa = x << k, xb = x == w - 1 ? W - 1 : ((x + 1) << k) - 1;
    const int ya = y << k, yb = y == h - 1 ? H - 1 : ((y + 1) << k) - 1;
    float farthest = 0.0f;
    for (int j = ya; j <= std::min(yb, H - 1); ++j)
      for (int i = xa; i <= std::min(xb, W - 1); ++i) farthest = std::max(farthest, depth[j * W + i]);
    return farthest;
  }

  bool HiddenInPyramid(const glm::vec3& c, const glm::vec3& e) const {
    int r[4];
    float nearest;
    if (!Rectangle(c, e, r, nearest)) return false;
    const int extent = std::max(r[1] - r[0], r[3] - r[2]);
    // Takes the finest level at which the extent shrinks to 8 or less: 30 goes 30, 15, 7 and stops
    // at level 2. This bounds the texels read, however large the box is.
    int k = 0;
    while (k < 7 && (extent >> k) >= 9) ++k;
    const int w = W >> k, h = std::max(1, H >> k);
    // Rows beyond the last whole coarse row belong to that last row: row 130 at level 5 gives 4,
    // which is clamped to 3.
    for (int y = std::min(r[2] >> k, h - 1); y <= std::min(r[3] >> k, h - 1); ++y)
      for (int x = std::min(r[0] >> k, w - 1); x <= std::min(r[1] >> k, w - 1); ++x)
        if (Coarse(k, x, y, w, h) >= nearest) return false;
    return true;
  }
};

glm::mat4 Camera(const glm::vec3& eye, const glm::vec3& target) {
  return glm::perspective(glm::radians(70.0f), float(W) / float(H), 0.1f, 200.0f) *
         glm::lookAt(eye, target, glm::vec3(0, 1, 0));
}

// A quad from four world corners as the buffer and the reference see it.
void Quad(OcclusionBuffer& buffer, Reference* reference, const glm::mat4& vp, const std::array<glm::vec3, 4>& q) {
  // Both sides get identical clip coordinates and the same diagonal split, so a difference in the
  // depths comes from clipping or filling alone.
  std::array<glm::vec4, 4> c;
  for (int i = 0; i < 4; ++i) c[i] = vp * glm::vec4(q[i], 1.0f);
  buffer.RasterizeTriangle(c[0], c[1], c[2]);
  buffer.RasterizeTriangle(c[0], c[2], c[3]);
  if (reference) {
    reference->Triangle(c[0], c[1], c[2]);
    reference->Triangle(c[0], c[2], c[3]);
  }
}

// An upright wall facing the camera (which looks down -Z) at depth z, spanning x and y.
std::array<glm::vec3, 4> Wall(float x0, float x1, float y0, float y1, float z) {
  // The corners go round the outline, as Quad's split along the diagonal from corner 0 to corner 2
  // needs.
  return {glm::vec3(x0, y0, z), glm::vec3(x1, y0, z), glm::vec3(x1, y1, z), glm::vec3(x0, y1, z)};
}

TEST(OcclusionBufferTest, TheLevelsRunFromTheFullGridToTwoByOne) {
  OcclusionBuffer buffer;
  EXPECT_TRUE(buffer.TestBox(glm::vec3(0), glm::vec3(1))) << "before Begin everything is visible";
  buffer.Begin(glm::mat4(1.0f));
  // Each size is halved and rounded down, so 9 rows become 4 and the odd row has to be covered by
  // the last of them.
  const std::vector<glm::ivec2> expected{{256, 144}, {128, 72}, {64, 36}, {32, 18}, {16, 9}, {8, 4}, {4, 2}, {2, 1}};
  ASSERT_EQ(buffer.LevelCount(), 8);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(buffer.LevelSize(k), expected[k]) << k;
    EXPECT_EQ(buffer.Level(k).size(), size_t(expected[k].x * expected[k].y)) << k;
  }
  EXPECT_TRUE(std::all_of(buffer.Level(0).begin(), buffer.Level(0).end(), [](float d) { return d == 1.0f; }));
}

TEST(OcclusionBufferTest, RandomScenesNeverHideABoxThatATexelShowsAndMatchTheReferencePyramid) {
  // A fixed seed, so a failing scene number or box index can be met again on the next run.
  std::mt19937 random(2811);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto in = [&](float lo, float hi) { return lo + (hi - lo) * unit(random); };
  size_t boxes = 0, hidden = 0, disagreements = 0, texelsDiffering = 0;
  for (int scene = 0; scene < 12; ++scene) {
    SCOPED_TRACE(scene);
    const glm::vec3 eye(in(-2, 2), in(0, 3), in(-2, 2));
    const glm::mat4 vp = Camera(eye, eye + glm::vec3(in(-0.3f, 0.3f), in(-0.3f, 0.2f), -1.0f));
    OcclusionBuffer buffer;
    Reference reference;
    reference.viewProjection = vp;
    buffer.Begin(vp);
    for (int q = 0; q < 10; ++q) {
      // Large quads, tilted, some reaching past the eye plane.
      const glm::vec3 centre = eye + glm::vec3(in(-8, 8), in(-4, 4), in(-25, -1));
      // Centre and both half-edges can add up to z = -1 + 3 + 3 = 5 past the eye, which exercises
      // the clipping.
      const glm::vec3 u = glm::vec3(in(1, 6), in(-1, 1), in(-3, 3)), v = glm::vec3(in(-1, 1), in(1, 5), in(-3, 3));
      Quad(buffer, &reference, vp, {centre - u - v, centre + u - v, centre + u + v, centre - u + v});
    }
    buffer.BuildLevels();
    for (size_t t = 0; t < buffer.Level(0).size(); ++t) {
      // One-sided on purpose: a texel farther than the reference only makes boxes visible, while a
      // nearer one could hide something on show. Differences in the harmless direction are counted
      // and limited below.
      ASSERT_GE(buffer.Level(0)[t], reference.depth[t]) << "the fill never stores what the rules don't";
      texelsDiffering += buffer.Level(0)[t] != reference.depth[t];
    }
    std::vector<std::pair<glm::vec3, glm::vec3>> list;
    for (int b = 0; b < 2000; ++b) {
      // Mostly small boxes with some large ones, so that both fine and coarse levels are read.
      const float size = unit(random) < 0.7f ? in(0.05f, 0.6f) : in(0.6f, 6.0f);
      list.push_back({eye + glm::vec3(in(-12, 12), in(-6, 6), in(-40, 0.5f)),
                      glm::vec3(size * in(0.3f, 1), size * in(0.3f, 1), size * in(0.3f, 1))});
    }
    std::vector<char> answers(list.size());
    for (size_t b = 0; b < list.size(); ++b) {
      const auto& [c, e] = list[b];
      const bool visible = buffer.TestBox(c, e);
      answers[b] = visible;
      ++boxes;
      hidden += !visible;
      // Hiding is checked against the full-resolution texels, with no tolerance. The next line
      // only counts where the answer differs from the reference pyramid, because rounding may move
      // a rectangle by a texel.
      if (!visible) ASSERT_TRUE(reference.HiddenAtLevel0(c, e)) << "box " << b << " has a texel without a nearer occluder";
      disagreements += visible != !reference.HiddenInPyramid(c, e);
    }
    // Many threads at once give the same answers.
    std::vector<std::thread> threads;
    // Each thread writes to its own vector, so the buffer and the list are all they share, and
    // both are only read through TestBox and indexing.
    std::vector<std::vector<char>> again(3, std::vector<char>(list.size()));
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&, t] {
        for (size_t b = 0; b < list.size(); ++b) again[t][b] = buffer.TestBox(list[b].first, list[b].second);
      });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 3; ++t) EXPECT_EQ(again[t], answers);
  }
  // Guards against an empty success: a buffer that called everything visible would pass the checks
  // inside the loop on hidden boxes. Of 24000 boxes more than 2400 must be hidden and fewer than
  // 24 may disagree.
  EXPECT_GT(hidden, boxes / 10) << "the scenes hide enough boxes to mean something";
  EXPECT_LT(disagreements, boxes / 1000) << disagreements << " of " << boxes << " answers differ from the reference";
  EXPECT_LT(texelsDiffering, size_t(W * H / 1000)) << texelsDiffering << " texels differ";
}

TEST(OcclusionBufferTest, AWallHidesOnlyWhatIsWhollyBehindIt) {
  const glm::mat4 vp = Camera(glm::vec3(0), glm::vec3(0, 0, -1));
  OcclusionBuffer full;
  full.Begin(vp);
  // At 10 m the view reaches about 7 m up and 12.4 m sideways, so a wall of 100 m each way fills
  // it.
  Quad(full, nullptr, vp, Wall(-100, 100, -100, 100, -10));
  full.BuildLevels();
  OcclusionBuffer left;  // a wall over the left half of the view only
  left.Begin(vp);
  Quad(left, nullptr, vp, Wall(-100, 0, -100, 100, -10));
  left.BuildLevels();
  struct Case {
    const char* what;
    const OcclusionBuffer& buffer;
    glm::vec3 centre, half;
    bool visible;
  };
  // The touching box reaches z = -11 + 1.01 = -9.99, just in front of the wall. The one behind the
  // eye reaches z = 0.5. A box off the screen is reported visible, as this test judges occlusion
  // and does not cull by the view.
  const Case cases[] = {
      {"behind the wall", full, {0, 0, -20}, {1, 1, 1}, false},
      {"large, behind the wall", full, {0, 0, -40}, {15, 10, 5}, false},
      {"in front of the wall", full, {0, 0, -5}, {1, 1, 1}, true},
      {"touching the wall from behind", full, {0, 0, -11}, {1, 1, 1.01f}, true},
      {"behind the left wall, on the left", left, {-6, 0, -20}, {1, 1, 1}, false},
      {"beside the left wall", left, {6, 0, -20}, {1, 1, 1}, true},
      {"straddling the wall's edge", left, {0, 0, -20}, {1, 1, 1}, true},
      {"around the eye", full, {0, 0, 0}, {0.5f, 0.5f, 0.5f}, true},
      {"reaching behind the eye", full, {0, 0, -6}, {1, 1, 6.5f}, true},
      {"left of the screen", full, {-400, 0, -20}, {1, 1, 1}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.buffer.TestBox(c.centre, c.half), c.visible) << c.what;
}

TEST(OcclusionBufferTest, GroundReachingBehindTheEyeStillHidesWhatLiesBelowIt) {
  const glm::vec3 eye(0, 2, 0);
  const glm::mat4 vp = Camera(eye, glm::vec3(0, -1, -10));
  OcclusionBuffer buffer;
  Reference reference;
  reference.viewProjection = vp;
  buffer.Begin(vp);
  // One triangle of ground with a corner behind the eye.
  const glm::vec4 a = vp * glm::vec4(0, 0, 20, 1), b = vp * glm::vec4(-60, 0, -60, 1), c = vp * glm::vec4(60, 0, -60, 1);
  // Makes sure the triangle really needs clipping; if the camera were moved so that all corners
  // lay in front, the test would no longer cover that path.
  ASSERT_LT(a.w, 0.0f);
  buffer.RasterizeTriangle(a, b, c);
  reference.Triangle(a, b, c);
  buffer.BuildLevels();
  EXPECT_FALSE(buffer.TestBox(glm::vec3(0, -3, -12), glm::vec3(1))) << "under the ground ahead";
  EXPECT_FALSE(buffer.TestBox(glm::vec3(0, -3, -6), glm::vec3(1))) << "under the ground near the clipped corner";
  EXPECT_TRUE(buffer.TestBox(glm::vec3(0, 1, -12), glm::vec3(0.5f))) << "above the ground";
  size_t differing = 0;
  for (size_t t = 0; t < reference.depth.size(); ++t) differing += buffer.Level(0)[t] != reference.depth[t];
  EXPECT_LT(differing, size_t(W)) << "the clipped fill agrees with the reference";
}

TEST(OcclusionBufferTest, DepthsInFrontOfTheNearPlaneAreNotStored) {
  OcclusionBuffer buffer;
  buffer.Begin(glm::mat4(1.0f));  // clip space is the world: window depth = z / 2 + 0.5
  const float z = -1.5f;          // window depth -0.25
  // With corners at 3 this one triangle contains the whole screen square, its long edge just
  // passing through (1, 1).
  buffer.RasterizeTriangle({-1, -1, z, 1}, {3, -1, z, 1}, {-1, 3, z, 1});
  buffer.BuildLevels();
  EXPECT_TRUE(std::all_of(buffer.Level(0).begin(), buffer.Level(0).end(), [](float d) { return d == 1.0f; }));
  // Nothing was stored before, so no new Begin is needed, and level 0 can be read straight after
  // the fill without BuildLevels.
  buffer.RasterizeTriangle({-1, -1, 0, 1}, {-1, 3, 0, 1}, {3, -1, 0, 1});  // the other winding, depth 0.5
  EXPECT_TRUE(std::all_of(buffer.Level(0).begin(), buffer.Level(0).end(), [](float d) { return std::fabs(d - 0.5f) < 1e-5f; }));
}

// With the identity as view-projection a box is given in normalised device coordinates directly.
TEST(OcclusionBufferTest, ABoxInTheTopSixteenRowsMeetsTheCoarseRowsThatCoverThem) {
  const float top = 128.0f / 144.0f * 2.0f - 1.0f;  // y of the line between rows 127 and 128
  OcclusionBuffer open;                              // a near occluder over rows 0 to 127 only
  open.Begin(glm::mat4(1.0f));
  open.RasterizeTriangle({-1, -1, -0.8f, 1}, {1, -1, -0.8f, 1}, {1, top, -0.8f, 1});
  open.RasterizeTriangle({-1, -1, -0.8f, 1}, {1, top, -0.8f, 1}, {-1, top, -0.8f, 1});
  open.BuildLevels();
  // Row 127 is the last one covered, at depth -0.8 / 2 + 0.5 = 0.1, and row 128 the first left
  // open. The checks below rest on this exact border.
  ASSERT_LT(open.Level(0)[127 * W + 100], 0.2f);
  ASSERT_EQ(open.Level(0)[128 * W + 100], 1.0f);
  OcclusionBuffer closed;  // the whole screen
  closed.Begin(glm::mat4(1.0f));
  closed.RasterizeTriangle({-1, -1, -0.8f, 1}, {3, -1, -0.8f, 1}, {-1, 3, -0.8f, 1});
  closed.BuildLevels();
  // Rows 131 to 141 with widths that choose every level a box can meet, 0 to 5.
  const float y = (136.0f / 144.0f) * 2.0f - 1.0f, halfY = 5.0f / 144.0f;
  for (const float widthInPixels : {4.0f, 14.0f, 30.0f, 60.0f, 120.0f, 250.0f, 256.0f}) {
    SCOPED_TRACE(widthInPixels);
    // The half size in device units makes the box exactly widthInPixels wide. Centre 0.5 is pixel
    // 192, where 250 pixels would not fit, so the widest boxes move to the middle. By the
    // reference's rule 14 pixels widen to an extent of 16 and choose level 1, while 250 widen to
    // 252 and choose level 5. The box's nearest depth is 0.45, behind the occluder's 0.1.
    const glm::vec3 centre(widthInPixels >= 250 ? 0.0f : 0.5f, y, 0.0f), half(widthInPixels / W, halfY, 0.1f);
    EXPECT_TRUE(open.TestBox(centre, half)) << "the top rows hold no occluder";
    EXPECT_FALSE(closed.TestBox(centre, half)) << "the top rows hold a nearer occluder";
  }
}

TEST(OcclusionBufferTest, NotANumberAndHugeValuesNeitherCrashNorHide) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  const glm::mat4 vp = Camera(glm::vec3(0), glm::vec3(0, 0, -1));
  // Cleared before the first Mesh is made, as the test sets up no GL context.
  glObjectsEnabled = false;
  const std::shared_ptr<Mesh> cube = MakeBoxMesh(glm::vec3(1), 1.0f);
  OcclusionBuffer buffer;
  buffer.Begin(vp);
  buffer.RasterizeTriangle({nan, 0, 0.5f, 1}, {1, 0, 0.5f, 1}, {0, 1, 0.5f, 1});
  buffer.RasterizeTriangle({-1, -1, 0.5f, 1}, {1, -1, 0.5f, nan}, {0, 1, 0.5f, 1});
  buffer.RasterizeTriangle({1e30f, 1e30f, 0.5f, 1}, {-1e30f, 1e30f, 0.5f, 1}, {0, -1e30f, 0.5f, 1});
  // w lies just above the reference's clipping limit of 0.001, so the corner is kept, and 3e38 /
  // 0.0011 overflows to infinity.
  buffer.RasterizeTriangle({3e38f, 0, 0.5f, 0.0011f}, {-1, -1, 0.5f, 1}, {1, -1, 0.5f, 1});
  buffer.RasterizeMesh(*cube, glm::mat4(nan));
  buffer.RasterizeMesh(*cube, glm::translate(glm::mat4(1.0f), glm::vec3(1e30f, 0, -10)));
  buffer.RasterizeMesh(*cube, glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -10)) * glm::mat4(glm::mat3(1e30f)));
  buffer.BuildLevels();
  // The box's front face has a window depth near 0.978, so a stray 0.75 stored by one of the
  // triangles above would hide it.
  EXPECT_TRUE(buffer.TestBox(glm::vec3(0, 0, -5), glm::vec3(0.5f))) << "nothing stored hides an ordinary box";

  Quad(buffer, nullptr, vp, Wall(-100, 100, -100, 100, -10));  // now a wall fills the view
  buffer.BuildLevels();
  // Proves that the wall hides an ordinary box here, so a visible answer below comes from the
  // strange values and not from a gap in the wall.
  ASSERT_FALSE(buffer.TestBox(glm::vec3(0, 0, -20), glm::vec3(1)));
  const std::pair<glm::vec3, glm::vec3> strange[] = {
      {{nan, 0, -20}, {1, 1, 1}},   {{0, 0, -20}, {1, nan, 1}},    {{0, 0, -20}, {1e30f, 1e30f, 1e30f}},
      {{1e30f, 0, -20}, {1, 1, 1}}, {{0, -1e30f, -20}, {1, 1, 1}}, {{3e38f, 3e38f, -20}, {3e38f, 3e38f, 1}},
  };
  for (const auto& [centre, half] : strange)
    EXPECT_TRUE(buffer.TestBox(centre, half)) << centre.x << " " << centre.y << " " << half.x << " " << half.y;
}

TEST(OcclusionBufferTest, MeshesRasteriseTheirIndexTriplesAndSkipMissingVertices) {
  glObjectsEnabled = false;
  const glm::mat4 vp = Camera(glm::vec3(0), glm::vec3(0, 0, -1));
  const std::shared_ptr<Mesh> wall = MakeBoxMesh(glm::vec3(100, 100, 0.5f), 1.0f);
  OcclusionBuffer buffer;
  buffer.Begin(vp);
  buffer.RasterizeMesh(*wall, glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -10)));
  buffer.BuildLevels();
  EXPECT_FALSE(buffer.TestBox(glm::vec3(0, 0, -20), glm::vec3(1)));
  EXPECT_TRUE(buffer.TestBox(glm::vec3(0, 0, -5), glm::vec3(1)));

  // A broken index list: only the triple that names real vertices is drawn, the trailing pair not at all.
  std::vector<Vertex> corners(4);
  corners[0].position = {-100, -100, -10}, corners[1].position = {100, -100, -10};
  corners[2].position = {100, 100, -10}, corners[3].position = {-100, 100, -10};
  // The second triple names vertex 999 of four, and the last two indices make no triple.
  Mesh broken(corners, {0, 1, 2, 0, 2, 999, 0, 2});
  buffer.Begin(vp);
  buffer.RasterizeMesh(broken, glm::mat4(1.0f));
  size_t stored = 0;
  for (const float d : buffer.Level(0)) stored += d < 1.0f;
  // The diagonal runs through the middle of the view, so one triangle stores about 18432 of 36864
  // texels. The upper limit fails if the second half of the square is drawn too.
  EXPECT_GT(stored, size_t(W * H / 4)) << "the first triangle covers about half the view";
  EXPECT_LT(stored, size_t(W * H * 3 / 4));
  buffer.Begin(vp);
  EXPECT_TRUE(std::all_of(buffer.Level(0).begin(), buffer.Level(0).end(), [](float d) { return d == 1.0f; }))
      << "Begin clears level 0";
}

}  // namespace
}  // namespace qs
