// The "QSLP" reader, the grid's CPU sampling and its texel layout. The file comes from outside: its
// counts are checked against the file's length before anything is allocated.
#include "render/LightProbeGrid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "app/core/Files.h"
#include "app/core/Log.h"

namespace qs {

namespace {
// Magic 4, version 4, three counts 12, origin 12 and spacing 4 bytes; Load reads its fields at
// these offsets.
constexpr int64_t kHeaderBytes = 36;
constexpr int64_t kShBytes = 27 * 4;
constexpr int64_t kDistanceBytes = 6 * 4;
// The largest half float: the lighting targets hold no more, and eight corners of it still sum
// within a float, so a sample stays a number.
constexpr float kMaxCoefficient = 65504.0f;

template <typename T>
T ReadLittle(const unsigned char* p) {
  // Copied rather than read through a cast pointer, since a byte buffer promises no alignment for
  // T.
  T value;
  std::memcpy(&value, p, sizeof value);  // the player runs on little-endian machines only
  return value;
}

// nx * ny * nz when the file's remaining bytes can hold that many probes of `bytesEach`; -1 otherwise.
// Computed without overflow whatever the counts.
int64_t ProbesThatFit(int32_t nx, int32_t ny, int32_t nz, int64_t remaining, int64_t bytesEach) {
  // Dividing the limit replaces multiplying the counts, so nothing can overflow. Each n must be
  // above 0, which Load checks beforehand. With 1080 bytes at 108 each the limit is 10: a 2 x 2 x
  // 3 grid passes 1 <= 5 and 2 <= 5, then fails on 4 > 10 / 3 = 3 and gives -1.
  const int64_t limit = remaining / bytesEach;
  int64_t count = 1;
  for (int64_t n : {int64_t(nx), int64_t(ny), int64_t(nz)}) {
    if (count > limit / n) return -1;
    count *= n;
  }
  return count;
}
}  // namespace

void LightProbeGrid::Clear() {
  nx = ny = nz = 0;
  origin = glm::vec3(0.0f);
  spacing = 1.0f;
  sh.clear();
  distances.clear();
}

// Clears the grid first, parses into locals and assigns the members only after the last check, so
// a failure at any step leaves an empty grid and never a half-filled one.
bool LightProbeGrid::Load(const std::string& path) {
  Clear();
  std::string bytes;
  ReadOutsideFile(path, kLevelFileLimit, bytes);  // a FIFO or device reads as nothing: refused below
  std::istringstream file(std::move(bytes), std::ios::binary);
  unsigned char header[kHeaderBytes];
  file.read(reinterpret_cast<char*>(header), kHeaderBytes);
  // A file shorter than the header sets the stream's fail state, so the header bytes are not
  // looked at unless all 36 arrived.
  if (!file) {
    Log("warn ", "Could not read light probes %s", path.c_str());
    return false;
  }
  const uint32_t version = ReadLittle<uint32_t>(header + 4);
  const int32_t cx = ReadLittle<int32_t>(header + 8), cy = ReadLittle<int32_t>(header + 12),
                cz = ReadLittle<int32_t>(header + 16);
  const glm::vec3 at(ReadLittle<float>(header + 20), ReadLittle<float>(header + 24), ReadLittle<float>(header + 28));
  const float step = ReadLittle<float>(header + 32);
  // NaN compares false with everything, so a spacing or origin that isn't finite is refused here
  // rather than turning into an undefined integer while sampling.
  const bool finite = std::isfinite(at.x) && std::isfinite(at.y) && std::isfinite(at.z) && std::isfinite(step);
  if (std::memcmp(header, "QSLP", 4) != 0 || (version != 1 && version != 2) || cx <= 0 || cy <= 0 || cz <= 0 ||
      !(step > 0.0f) || !finite) {
    Log("warn ", "Could not read light probes %s", path.c_str());
    return false;
  }
  // Measures what is left after the header and returns to it for the reads below. Bytes beyond the
  // last probe are tolerated, because the check asks whether the probes fit and not whether they
  // fill the file.
  const std::streamoff here = file.tellg();
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  file.seekg(here);
  if (here < 0 || end < here || !file) {
    Log("warn ", "Could not read light probes %s", path.c_str());
    return false;
  }
  const int64_t remaining = static_cast<int64_t>(end - here);
  // 108 bytes per probe in version 1 and 132 in version 2, so a 2 x 2 x 2 grid needs 864 or 1056
  // bytes after the header.
  const int64_t bytesEach = kShBytes + (version == 2 ? kDistanceBytes : 0);
  const int64_t count = ProbesThatFit(cx, cy, cz, remaining, bytesEach);
  if (count < 0) {
    Log("warn ", "Light probes %s are truncated", path.c_str());
    return false;
  }

  std::vector<Sh9> coefficients(static_cast<size_t>(count));
  std::vector<float> raw(static_cast<size_t>(count) * 27);
  file.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(count * kShBytes));
  if (!file) {
    Log("warn ", "Light probes %s are truncated", path.c_str());
    return false;
  }
  if (!std::all_of(raw.begin(), raw.end(), [](float v) { return std::fabs(v) <= kMaxCoefficient; })) {
    Log("warn ", "Could not read light probes %s", path.c_str());  // NaN fails the test too
    return false;
  }
  for (int64_t i = 0; i < count; ++i) std::memcpy(coefficients[i].c.data(), &raw[i * 27], kShBytes);
  std::vector<std::array<float, 6>> reach(static_cast<size_t>(count));
  // Version 1 stores no distances. 10000 metres stands in for free sight, so at ordinary spacings
  // the visibility factor in Sample stays 1 and the result is plain trilinear.
  for (auto& d : reach) d.fill(10000.0f);
  if (version == 2) {
    file.read(reinterpret_cast<char*>(reach.data()), static_cast<std::streamsize>(count * kDistanceBytes));
    if (!file) {
      Log("warn ", "Light probes %s are truncated", path.c_str());
      return false;
    }
  }
  nx = cx;
  ny = cy;
  nz = cz;
  origin = at;
  spacing = step;
  sh = std::move(coefficients);
  distances = std::move(reach);
  return true;
}

// Blends the eight probes around the position. Each corner's trilinear weight is multiplied by how
// visible the point is from that probe, and the sum is divided by the total weight so that hidden
// corners don't darken the result.
Sh9 LightProbeGrid::Sample(const glm::vec3& p) const {
  Sh9 out;
  if (sh.empty() || !std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return out;
  const int n[3] = {nx, ny, nz};
  float g[3], t[3];
  int i0[3], i1[3];
  for (int a = 0; a < 3; ++a) {
    // Position in probe units, clamped so that points outside the grid take the values of its
    // border. With origin 0, spacing 2 and 4 probes, x = 5 gives g = 2.5, between probes 2 and 3
    // at t = 0.5; x = 9 gives 4.5, clamped to 3.
    g[a] = std::clamp((p[a] - origin[a]) / spacing, 0.0f, static_cast<float>(n[a] - 1));
    i0[a] = std::min(static_cast<int>(std::floor(g[a])), n[a] - 1);
    // On the last plane, or along an axis with a single probe, both corners are the same probe and
    // t is 0, so no index leaves the grid.
    i1[a] = std::min(i0[a] + 1, n[a] - 1);
    t[a] = g[a] - static_cast<float>(i0[a]);
  }
  // Pass 0 weighs by visibility. Pass 1 leaves that factor out and runs only when pass 0 found
  // next to no weight, that is, when the corners are all hidden.
  for (int pass = 0; pass < 2; ++pass) {
    std::array<float, 27> sum{};
    float weightSum = 0.0f;
    for (int corner = 0; corner < 8; ++corner) {
      int at[3];
      float w = 1.0f;
      for (int a = 0; a < 3; ++a) {
        // Bit a of `corner` picks the upper probe along axis a: corner 5 (binary 101) is upper x,
        // lower y, upper z.
        const bool upper = (corner >> a) & 1;
        at[a] = upper ? i1[a] : i0[a];
        w *= upper ? t[a] : 1.0f - t[a];
      }
      const size_t index = (static_cast<size_t>(at[2]) * ny + at[1]) * nx + at[0];
      if (pass == 0) {
        for (int a = 0; a < 3; ++a) {
          const float d = g[a] - static_cast<float>(at[a]);
          // The point lies on the probe's positive side when d > 0, which selects the odd slot of
          // the axis pair in -x, +x, -y, +y, -z, +z order.
          const float open = distances[index][a * 2 + (d > 0.0f ? 1 : 0)];
          // Full weight up to the free distance, then a linear fade to 0 over the next 0.2 metres,
          // which avoids a hard edge. With 1.0 metre free and the point 1.1 metres away the factor
          // is -0.1 / 0.2 + 1 = 0.5.
          w *= std::clamp((open - std::fabs(d) * spacing) / 0.2f + 1.0f, 0.0f, 1.0f);
        }
      }
      // Negated so that a NaN weight is skipped as well as a zero one.
      if (!(w > 0.0f)) continue;
      for (int k = 0; k < 27; ++k) sum[k] += w * sh[index].c[k];
      weightSum += w;
    }
    // The threshold keeps the division from blowing up a tiny, noisy sum.
    if (weightSum > 1e-6f) {
      for (int k = 0; k < 27; ++k) out.c[k] = sum[k] / weightSum;
      return out;
    }
  }
  return out;
}

std::vector<glm::vec4> LightProbeGrid::PackTexels() const {
  std::vector<glm::vec4> texels;
  if (sh.empty()) return texels;
  const size_t width = static_cast<size_t>(nx) * 9;
  texels.assign(width * ny * nz, glm::vec4(0.0f));
  for (int z = 0; z < nz; ++z) {
    for (int y = 0; y < ny; ++y) {
      for (int x = 0; x < nx; ++x) {
        const size_t probe = (static_cast<size_t>(z) * ny + y) * nx + x;
        // The z slices are stacked along the texture's height, so the texel row is z * ny + y.
        // Within a row the nine tiles stand side by side, each nx wide: with nx = 4, probe x = 1
        // has tile 2 at column 9.
        const size_t row = (static_cast<size_t>(z) * ny + y) * width;
        const std::array<float, 27>& c = sh[probe].c;
        for (int tile = 0; tile < 7; ++tile) {
          glm::vec4& texel = texels[row + x + static_cast<size_t>(tile) * nx];
          for (int k = 0; k < 4; ++k) {
            const int f = tile * 4 + k;
            // Seven tiles hold 28 floats for 27 coefficients; the last channel of tile 6 is filled
            // with 0.
            texel[k] = f < 27 ? c[f] : 0.0f;
          }
        }
        const std::array<float, 6>& d = distances[probe];
        texels[row + x + 7 * static_cast<size_t>(nx)] = {d[0], d[1], d[2], d[3]};
        texels[row + x + 8 * static_cast<size_t>(nx)] = {d[4], d[5], 0.0f, 0.0f};
      }
    }
  }
  return texels;
}

// Sums nine basis functions per channel. Coefficients are interleaved, so k = 2 of green is
// element 7. The constants are the usual real spherical harmonics factors alone: a cosine
// weighting has to be in the coefficients already.
glm::vec3 EvalSh9(const Sh9& s, const glm::vec3& d) {
  glm::vec3 out;
  for (int ch = 0; ch < 3; ++ch) {
    auto c = [&](int k) { return s.c[k * 3 + ch]; };
    const float v = 0.282095f * c(0) + 0.488603f * (c(1) * d.y + c(2) * d.z + c(3) * d.x) +
                    1.092548f * (c(4) * d.x * d.y + c(5) * d.y * d.z + c(7) * d.x * d.z) +
                    0.315392f * c(6) * (3.0f * d.z * d.z - 1.0f) + 0.546274f * c(8) * (d.x * d.x - d.y * d.y);
    // Nine terms can swing below zero opposite a strong light, and negative light would darken the
    // surface.
    out[ch] = std::max(0.0f, v);
  }
  return out;
}

}  // namespace qs
