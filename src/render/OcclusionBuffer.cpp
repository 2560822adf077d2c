// Rows are filled between the limits where all three barycentric weights are non-negative, found
// in double precision and widened by a pixel, so the per-pixel test in float decides the edges; a
// screen-filling occluder then costs its covered pixels, not its bounding rectangle's.
#include "render/OcclusionBuffer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "render/Mesh.h"

namespace qs {

namespace {

// A pixel coordinate computed in floating point, clamped before the integer conversion so a huge
// value cannot overflow it; lo and hi are the grid's first and last pixel.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr float kFloatMax = std::numeric_limits<float>::max();

// The margin of 2 keeps a value beyond the grid outside it after clamping: for 0..255, 1e12
// becomes 257 and -1e12 becomes -2, so the callers' empty-rectangle tests still work.
int32_t ToPixel(double v, int32_t lo, int32_t hi) {
  return static_cast<int32_t>(std::clamp(v, static_cast<double>(lo) - 2.0, static_cast<double>(hi) + 2.0));
}

bool IsFinite(const glm::vec4& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w);
}

bool IsFinite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

void OcclusionBuffer::Begin(const glm::mat4& viewProjection) {
  m_viewProjection = viewProjection;
  // Sizes halve from 256 x 144 through 16 x 9 and 8 x 4 to 2 x 1, which makes eight levels. The
  // storage is kept for later frames.
  if (m_levels.empty()) {
    glm::ivec2 size(kWidth, kHeight);
    while (true) {
      m_sizes.push_back(size);
      m_levels.emplace_back(static_cast<size_t>(size.x) * static_cast<size_t>(size.y), 1.0f);
      if (size.x <= 1 || size.y <= 1) break;
      size /= 2;
    }
  }
  // Depth 1 is the farthest value, so a texel that no occluder covers can't hide a box.
  std::fill(m_levels[0].begin(), m_levels[0].end(), 1.0f);
}

void OcclusionBuffer::RasterizeMesh(const Mesh& mesh, const glm::mat4& model) {
  if (m_levels.empty()) return;
  const glm::mat4 toClip = m_viewProjection * model;
  // Each vertex is transformed once, however many triangles share it.
  m_clip.resize(mesh.vertices.size());
  for (size_t v = 0; v < mesh.vertices.size(); ++v) m_clip[v] = toClip * glm::vec4(mesh.vertices[v].position, 1.0f);
  const std::vector<uint32_t>& indices = mesh.indices;
  for (size_t i = 0; i + 2 < indices.size(); i += 3) {
    const uint32_t a = indices[i], b = indices[i + 1], c = indices[i + 2];
    if (a >= m_clip.size() || b >= m_clip.size() || c >= m_clip.size()) continue;
    RasterizeTriangle(m_clip[a], m_clip[b], m_clip[c]);
  }
}

void OcclusionBuffer::RasterizeTriangle(const glm::vec4& a, const glm::vec4& b, const glm::vec4& c) {
  if (m_levels.empty() || !IsFinite(a) || !IsFinite(b) || !IsFinite(c)) return;
  const std::array<glm::vec4, 3> in{a, b, c};
  std::array<glm::vec4, 4> clipped;
  int count = 0;
  // Walks the edges, keeping each corner in front of the cut and adding a point where an edge
  // crosses it. One corner behind gives four points, two behind give three, and all behind give
  // none.
  for (int e = 0; e < 3; ++e) {
    const glm::vec4& p = in[e];
    const glm::vec4& q = in[(e + 1) % 3];
    const bool pIn = p.w > kNearW, qIn = q.w > kNearW;
    if (pIn) clipped[count++] = p;
    // The ends lie on different sides, so the divisor is not zero. With w of 1.001 and -0.999 the
    // factor is -1 / -2 = 0.5, the middle of the edge.
    if (pIn != qIn) clipped[count++] = p + (q - p) * ((kNearW - p.w) / (q.w - p.w));
  }
  if (count < 3) return;
  std::array<glm::vec3, 4> screen;
  for (int v = 0; v < count; ++v) {
    const glm::vec4& p = clipped[v];
    screen[v] = glm::vec3((p.x / p.w * 0.5f + 0.5f) * static_cast<float>(kWidth),
                          (p.y / p.w * 0.5f + 0.5f) * static_cast<float>(kHeight), p.z / p.w * 0.5f + 0.5f);
    // Dividing by a small w can overflow even when the clip coordinates were finite.
    if (!IsFinite(screen[v])) return;
  }
  Fill(screen[0], screen[1], screen[2]);
  // The cut shape is convex and its points are in order, so two triangles sharing the corner 0
  // cover it.
  if (count == 4) Fill(screen[0], screen[2], screen[3]);
}

void OcclusionBuffer::Fill(const glm::vec3& p0, const glm::vec3& p1, const glm::vec3& p2) {
  // Twice the signed area of the triangle; its sign gives the winding. Slivers with almost no area
  // are dropped, since the weights below divide by it.
  const float h = (p2.y - p0.y) * (p1.x - p0.x) - (p2.x - p0.x) * (p1.y - p0.y);
  if (std::fabs(h) < 1e-6f || !std::isfinite(h)) return;
  const int32_t x0 = std::max(0, ToPixel(std::floor(std::min({p0.x, p1.x, p2.x})), 0, kWidth - 1));
  const int32_t x1 = std::min(kWidth - 1, ToPixel(std::ceil(std::max({p0.x, p1.x, p2.x})), 0, kWidth - 1));
  const int32_t y0 = std::max(0, ToPixel(std::floor(std::min({p0.y, p1.y, p2.y})), 0, kHeight - 1));
  const int32_t y1 = std::min(kHeight - 1, ToPixel(std::ceil(std::max({p0.y, p1.y, p2.y})), 0, kHeight - 1));
  if (x1 < x0 || y1 < y0) return;

  // Each weight times h as a function of the sample point: a X + c + d Y, signed so that the inside is
  // where it is non-negative.
  const double sign = h > 0.0f ? 1.0 : -1.0;
  const double ax[3] = {p0.x, p1.x, p2.x}, ay[3] = {p0.y, p1.y, p2.y};
  double ca[3], cc[3], cd[3], inverse[3];
  for (int k = 0; k < 3; ++k) {
    const int i = (k + 1) % 3, j = (k + 2) % 3;
    ca[k] = sign * (ay[i] - ay[j]);
    cc[k] = sign * (ax[i] * ay[j] - ax[j] * ay[i]);
    cd[k] = sign * (ax[j] - ax[i]);
    inverse[k] = ca[k] != 0.0 ? 1.0 / ca[k] : 0.0;
  }
  std::vector<float>& depth = m_levels[0];
  // In one row each weight is linear in X, so a positive slope gives a lower limit and a negative
  // slope an upper one. A zero slope means a horizontal edge, which either admits the whole row or
  // rules it out.
  for (int32_t row = y0; row <= y1; ++row) {
    const double sampleY = row + 0.5;
    double low = -kInfinity, high = kInfinity;
    bool empty = false;
    for (int k = 0; k < 3; ++k) {
      const double constant = cc[k] + cd[k] * sampleY;
      if (ca[k] > 0.0)
        low = std::max(low, -constant * inverse[k]);
      else if (ca[k] < 0.0)
        high = std::min(high, -constant * inverse[k]);
      else if (constant < 0.0)
        empty = true;
    }
    if (empty || low > high) continue;
    // The centre of pixel i is at i + 0.5, hence the subtraction of 0.5. A low limit of 10.5 gives
    // 10, then 9 after widening by a pixel; the weight test in the loop rejects the extra ones.
    const int32_t start = low == -kInfinity ? x0 : std::max(x0, ToPixel(std::floor(low - 0.5) - 1.0, 0, kWidth - 1));
    const int32_t end = high == kInfinity ? x1 : std::min(x1, ToPixel(std::ceil(high - 0.5) + 1.0, 0, kWidth - 1));
    const float Y = static_cast<float>(row) + 0.5f;
    float* line = depth.data() + static_cast<size_t>(row) * kWidth;
    for (int32_t i = start; i <= end; ++i) {
      const float X = static_cast<float>(i) + 0.5f;
      // Dividing by the signed h makes the weights non-negative inside for both windings.
      const float w0 = ((p1.x - X) * (p2.y - Y) - (p2.x - X) * (p1.y - Y)) / h;
      const float w1 = ((p2.x - X) * (p0.y - Y) - (p0.x - X) * (p2.y - Y)) / h;
      const float w2 = 1.0f - w0 - w1;
      // A centre exactly on an edge counts as inside, so triangles sharing that edge leave no gap
      // between them.
      if (w0 < 0.0f || w1 < 0.0f || w2 < 0.0f) continue;
      // Depth after the division by w is linear across the screen, so plain weights interpolate it
      // correctly.
      const float z = w0 * p0.z + w1 * p1.z + w2 * p2.z;
      // Keeps the nearest depth whatever order triangles arrive in. As texels start at 1, depths
      // of 1 or more are never stored.
      if (z >= 0.0f && z < line[i]) line[i] = z;
    }
  }
}

// Each level reads the one before it, so they are built in ascending order, after all occluders
// are rasterised. Keeping the farthest depth means a coarse texel never claims more cover than its
// weakest fine texel. From 9 rows to 4, the last coarse row takes fine rows 6 to 8.
void OcclusionBuffer::BuildLevels() {
  for (size_t level = 1; level < m_levels.size(); ++level) {
    const glm::ivec2 fine = m_sizes[level - 1], coarse = m_sizes[level];
    const std::vector<float>& src = m_levels[level - 1];
    std::vector<float>& dst = m_levels[level];
    for (int32_t y = 0; y < coarse.y; ++y) {
      // The last coarse row (column) also takes the finer level's odd last row (column).
      const int32_t r0 = 2 * y, r1 = y == coarse.y - 1 ? fine.y - 1 : std::min(2 * y + 1, fine.y - 1);
      for (int32_t x = 0; x < coarse.x; ++x) {
        const int32_t c0 = 2 * x, c1 = x == coarse.x - 1 ? fine.x - 1 : std::min(2 * x + 1, fine.x - 1);
        float farthest = 0.0f;
        for (int32_t r = r0; r <= r1; ++r)
          for (int32_t c = c0; c <= c1; ++c) farthest = std::max(farthest, src[static_cast<size_t>(r) * fine.x + c]);
        dst[static_cast<size_t>(y) * coarse.x + x] = farthest;
      }
    }
  }
}

// Compares the box's nearest corner depth with the farthest occluder depth over its screen
// rectangle. The corners are projected with the matrix of the latest Begin, so BuildLevels must
// have run since then for the coarser levels to match.
bool OcclusionBuffer::TestBox(const glm::vec3& centre, const glm::vec3& halfExtents) const {
  if (m_levels.empty()) return true;
  float nearest = 1.0f;
  float minX = kFloatMax, maxX = -kFloatMax, minY = kFloatMax, maxY = -kFloatMax;
  for (int corner = 0; corner < 8; ++corner) {
    const glm::vec3 offset((corner & 1) ? halfExtents.x : -halfExtents.x, (corner & 2) ? halfExtents.y : -halfExtents.y,
                           (corner & 4) ? halfExtents.z : -halfExtents.z);
    const glm::vec4 clip = m_viewProjection * glm::vec4(centre + offset, 1.0f);
    if (!(clip.w > kNearW)) return true;  // behind the eye, or not a number
    const glm::vec3 ndc = glm::vec3(clip) / clip.w;
    if (!std::isfinite(ndc.x + ndc.y + ndc.z)) return true;  // also when the sum overflows: visible is safe
    nearest = std::min(nearest, ndc.z * 0.5f + 0.5f);
    minX = std::min(minX, ndc.x);
    maxX = std::max(maxX, ndc.x);
    minY = std::min(minY, ndc.y);
    maxY = std::max(maxY, ndc.y);
  }
  // The rectangle is widened by a pixel on each side, which can only make the answer lean towards
  // visible.
  const int32_t x0 = std::max(0, ToPixel(std::floor((double(minX) * 0.5 + 0.5) * kWidth) - 1.0, 0, kWidth - 1));
  const int32_t x1 = std::min(kWidth - 1, ToPixel(std::ceil((double(maxX) * 0.5 + 0.5) * kWidth) + 1.0, 0, kWidth - 1));
  if (x1 < x0) return true;
  const int32_t y0 = std::max(0, ToPixel(std::floor((double(minY) * 0.5 + 0.5) * kHeight) - 1.0, 0, kHeight - 1));
  const int32_t y1 = std::min(kHeight - 1, ToPixel(std::ceil((double(maxY) * 0.5 + 0.5) * kHeight) + 1.0, 0, kHeight - 1));
  if (y1 < y0) return true;

  const int32_t last = static_cast<int32_t>(m_levels.size()) - 1;
  // Picks the first level where the larger side shifts down to less than 9, so at most 10 texels
  // per axis are read. A side of 100 pixels gives 12 at level 3 and 6 at level 4, so level 4 is
  // used.
  const int32_t extent = std::max(x1 - x0, y1 - y0);
  int32_t k = 0;
  while (k < last && (extent >> k) >= 9) ++k;
  const glm::ivec2 size = m_sizes[k];
  const std::vector<float>& level = m_levels[k];
  // Halving drops odd rows, so a shifted index can pass the end: row 143 >> 5 is 4, but level 5
  // has rows 0 to 3. The last row already includes the dropped ones, so clamping to it is correct.
  const int32_t c0 = std::min(x0 >> k, size.x - 1), c1 = std::min(x1 >> k, size.x - 1);
  const int32_t r0 = std::min(y0 >> k, size.y - 1), r1 = std::min(y1 >> k, size.y - 1);
  for (int32_t r = r0; r <= r1; ++r)
    for (int32_t c = c0; c <= c1; ++c)
      if (level[static_cast<size_t>(r) * size.x + c] >= nearest) return true;
  return false;
}

}  // namespace qs
