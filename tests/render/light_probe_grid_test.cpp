// Light-probe grids: the "QSLP" reader against broken and hostile files, visibility-weighted
// sampling near walls and outside the grid, the texel layout and the SH evaluation.
#include "render/LightProbeGrid.h"
#include "render/probe_file.h"
#include "support/LevelBuilder.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qs {
namespace {

// Checks the probe grid from file to shader data. The loading tests write files into a temporary
// directory, damage one thing at a time and compare both the logged warning and the state left in
// the grid. The sampling tests mostly skip the file and build a two-probe grid by hand, so that an
// expected value can be worked out on paper. The last two tests fill coefficients with
// recognisable numbers and follow them into the packed texels and through the basis functions.
float C0(const Sh9& sh) { return sh.c[0]; }

TEST(LightProbeGridLoad, AFileCutAtAnyByteLoadsNothing) {
  test::TempDir dir;
  test::ProbeFile file;
  file.nx = 2;
  file.ny = 2;
  file.nz = 2;
  for (int i = 0; i < 8; ++i) file.sh.push_back(test::ConstantSh(float(i + 1)));
  const std::vector<uint8_t> bytes = file.Bytes();
  // The header takes 36 bytes, then come 27 floats of light (108 bytes) and 6 wall distances (24
  // bytes) for each probe: 36 + 864 + 192 = 1092 bytes.
  ASSERT_EQ(bytes.size(), 36u + 8 * 108 + 8 * 24);
  const auto path = dir / "cut.qslp";
  // The whole length is left out of the loop, since that one must load; it is tried separately at
  // the end.
  for (size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    test::WriteBinary(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + length));
    test::LogCapture log;
    LightProbeGrid grid;
    grid.sh.resize(3);  // a grid that held something before
    EXPECT_FALSE(grid.Load(path.string()));
    EXPECT_TRUE(grid.Empty());
    EXPECT_EQ(grid.nx, 0);
    EXPECT_EQ(grid.spacing, 1.0f);
    // The message changes at byte 36: below that the header itself is incomplete, from there on
    // the header is good and it is the probe data that falls short of its counts.
    const std::string want = length < 36 ? "Could not read light probes " + path.string()
                                         : "Light probes " + path.string() + " are truncated";
    EXPECT_TRUE(log.Has("warn ", want)) << want;
  }
  test::WriteBinary(path, bytes);
  LightProbeGrid grid;
  ASSERT_TRUE(grid.Load(path.string()));
  EXPECT_EQ(grid.nx * grid.ny * grid.nz, 8);
  // The last probe was written with 7 + 1 = 8, so a reader that slips by even one float on the way
  // through the data shows up here.
  EXPECT_EQ(grid.sh[7].c[0], 8.0f);
}

TEST(LightProbeGridLoad, RefusesBadHeadersAndCountsLargerThanTheFile) {
  test::TempDir dir;
  // Static storage lets the lambdas below name both values without capturing them.
  static constexpr float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    test::ProbeFile file;
    const char* warning;  // "read" or "truncated"
  };
  // Starts from a default probe file and applies a single edit, so each refusal can only come from
  // the defect its case names.
  auto with = [](auto edit) {
    test::ProbeFile f;
    edit(f);
    return f;
  };
  // The last case sits on a rounding edge: the largest finite half float is 65504, and 65520,
  // halfway to 65536, already rounds to infinity.
  const std::vector<Case> cases = {
      {"wrong magic", with([](test::ProbeFile& f) { f.magic = "QSLQ"; }), "read"},
      {"version 0", with([](test::ProbeFile& f) { f.version = 0; }), "read"},
      {"version 3", with([](test::ProbeFile& f) { f.version = 3; }), "read"},
      {"count 0", with([](test::ProbeFile& f) { f.ny = 0; }), "read"},
      {"negative count", with([](test::ProbeFile& f) { f.nz = -4; }), "read"},
      {"spacing 0", with([](test::ProbeFile& f) { f.spacing = 0.0f; }), "read"},
      {"negative spacing", with([](test::ProbeFile& f) { f.spacing = -1.0f; }), "read"},
      {"NaN spacing", with([](test::ProbeFile& f) { f.spacing = nan; }), "read"},
      {"infinite spacing", with([](test::ProbeFile& f) { f.spacing = inf; }), "read"},
      {"NaN origin", with([](test::ProbeFile& f) { f.origin.y = nan; }), "read"},
      {"infinite origin", with([](test::ProbeFile& f) { f.origin.x = -inf; }), "read"},
      {"NaN light", with([](test::ProbeFile& f) { f.sh = {test::ConstantSh(nan)}; }), "read"},
      {"infinite light", with([](test::ProbeFile& f) { f.sh = {test::ConstantSh(-inf)}; }), "read"},
      {"light beyond a half float", with([](test::ProbeFile& f) { f.sh = {test::ConstantSh(65520.0f)}; }), "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "bad.qslp";
    c.file.Write(path);
    test::LogCapture log;
    LightProbeGrid grid;
    EXPECT_FALSE(grid.Load(path.string()));
    EXPECT_TRUE(grid.Empty());
    EXPECT_TRUE(log.Has("warn ", "Could not read light probes " + path.string()));
  }

  // Counts whose product overflows 32 (and 64) bits, in a file of a few bytes: refused as
  // truncated before anything is allocated.
  struct Huge {
    // 65536 x 65536 x 2 is 2^33, whose low 32 bits are all 0, so a 32-bit product would look like
    // an empty grid. 2^20 cubed is 2^60, which fits 64 bits until it is multiplied by 108 bytes a
    // probe. 3 x 3 x 3 overflows nothing: it asks for 27 probes where one is stored.
    int32_t nx, ny, nz;
    uint32_t version;
  } huge[] = {{2147483647, 2147483647, 2147483647, 2}, {65536, 65536, 2, 1}, {1 << 20, 1 << 20, 1 << 20, 1}, {3, 3, 3, 2}};
  for (const Huge& h : huge) {
    SCOPED_TRACE(testing::Message() << h.nx << " x " << h.ny << " x " << h.nz);
    test::ProbeFile f;
    f.version = h.version;
    std::vector<uint8_t> bytes = f.Bytes();  // one probe's worth of data after the header
    // The counts are patched into the finished bytes at offsets 8, 12 and 16, so the header claims
    // many probes while the data behind it stays that of one.
    std::memcpy(bytes.data() + 8, &h.nx, 4);
    std::memcpy(bytes.data() + 12, &h.ny, 4);
    std::memcpy(bytes.data() + 16, &h.nz, 4);
    const auto path = dir / "huge.qslp";
    test::WriteBinary(path, bytes);
    test::LogCapture log;
    LightProbeGrid grid;
    EXPECT_FALSE(grid.Load(path.string()));
    EXPECT_TRUE(log.Has("warn ", "Light probes " + path.string() + " are truncated"));
  }

  test::LogCapture log;
  LightProbeGrid grid;
  EXPECT_FALSE(grid.Load((dir / "missing.qslp").string()));
  EXPECT_TRUE(log.Has("warn ", "Could not read light probes " + (dir / "missing.qslp").string()));
}

// Two probes along x, one metre apart: c0 = 1 at x = 0 and 3 at x = 1.
LightProbeGrid TwoProbes(float rightMinusX, float leftPlusX = 10000.0f) {
  LightProbeGrid g;
  // Origin and spacing keep their defaults, which is what puts the probes at x = 0 and x = 1.
  g.nx = 2;
  g.ny = g.nz = 1;
  g.sh.resize(2);
  g.sh[0].c = test::ConstantSh(1.0f);
  g.sh[1].c = test::ConstantSh(3.0f);
  // 10000 stands for no wall in that direction. Slot 0 looks along -x and slot 1 along +x, so the
  // two slots overwritten below are those with which the probes face each other.
  g.distances.assign(2, {10000, 10000, 10000, 10000, 10000, 10000});
  g.distances[0][1] = leftPlusX;
  g.distances[1][0] = rightMinusX;
  return g;
}

TEST(LightProbeGridSample, FadesProbesBehindWallsAndFallsBackWhenAllAreHidden) {
  // At x = 0.5 both probes start with weight 0.5 and lie 0.5 m away. A free distance 0.1 m short
  // of that halves the right probe's weight to 0.25, giving (0.5 x 1 + 0.25 x 3) / 0.75 = 1.67;
  // 0.2 m short removes it and leaves the left probe's 1. With both weights gone there is nothing
  // to divide by, hence the plain blend.
  struct Case {
    const char* name;
    float rightMinusX, leftPlusX;
    float want;  // c0 at x = 0.5
  } cases[] = {
      {"open", 10000, 10000, 2.0f},
      {"wall exactly at the point", 0.5f, 10000, 2.0f},             // free distance as long as the way: 1
      {"0.1 m short: half weight", 0.4f, 10000, (0.5f + 0.75f) / 0.75f},
      {"0.2 m short: hidden", 0.3f, 10000, 1.0f},
      {"every corner hidden: plain blend", 0.0f, 0.0f, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(C0(TwoProbes(c.rightMinusX, c.leftPlusX).Sample({0.5f, 0, 0})), c.want, 1e-5f);
  }
}

TEST(LightProbeGridSample, ClampsOutsideTheGridAndAnswersZeroWhereItCant) {
  const LightProbeGrid g = TwoProbes(10000);
  // Only x can change the answer, as y and z have a single layer: at x = 0.25 it is 0.75 x 1 +
  // 0.25 x 3 = 1.5 however far off the other axes are. x = 1 lies exactly on the last probe, which
  // has no neighbour further on to blend with.
  struct Case {
    glm::vec3 p;
    float want;
  } cases[] = {
      {{-5, 0, 0}, 1.0f}, {{7, 3, -2}, 3.0f}, {{0.25f, -10, 10}, 1.5f}, {{1, 0, 0}, 3.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(C0(g.Sample(c.p)), c.want, 1e-5f) << c.p.x << " " << c.p.y << " " << c.p.z;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Infinity isn't clamped to the nearest edge as -5 is; each axis gets a bad value once, because
  // one is enough to refuse the position.
  for (glm::vec3 p : {glm::vec3(nan, 0, 0), glm::vec3(0, inf, 0), glm::vec3(0, 0, -inf)})
    EXPECT_EQ(C0(g.Sample(p)), 0.0f) << "a position that isn't finite has no grid";
  EXPECT_EQ(C0(LightProbeGrid{}.Sample({0, 0, 0})), 0.0f) << "an empty grid samples zero";

  test::TempDir dir;
  test::ProbeFile one;
  one.version = 1;
  one.origin = {10, 20, 30};
  one.sh = {test::ConstantSh(0.7f)};
  one.Write(dir / "one.qslp");
  LightProbeGrid single;
  ASSERT_TRUE(single.Load((dir / "one.qslp").string()));
  EXPECT_EQ(single.distances[0][3], 10000.0f) << "version 1 has no walls";
  // With one probe there is no cell to blend across, so each position gets that probe's light.
  // 1e30 is finite but far beyond what an int index can hold.
  for (glm::vec3 p : {glm::vec3(0), glm::vec3(10, 20, 30), glm::vec3(-1e30f, 5, 1e30f)})
    EXPECT_NEAR(C0(single.Sample(p)), 0.7f, 1e-6f);
}

TEST(LightProbeGridTexels, LaysEachProbeOutInNineTiles) {
  LightProbeGrid g;
  g.nx = 2;
  g.ny = 3;
  g.nz = 2;
  g.sh.resize(12);
  g.distances.resize(12);
  // Each number tells where it came from: hundreds give the probe and the rest the coefficient,
  // while the added 0.5 keeps distances from being mistaken for light.
  for (int i = 0; i < 12; ++i) {
    for (int k = 0; k < 27; ++k) g.sh[i].c[k] = float(i * 100 + k);
    for (int k = 0; k < 6; ++k) g.distances[i][k] = float(i * 10 + k) + 0.5f;
  }
  const std::vector<glm::vec4> t = g.PackTexels();
  ASSERT_EQ(t.size(), 9u * 2 * 3 * 2);
  // The probe looked at is the last one, (1 x 3 + 2) x 2 + 1 = 11, and a row is 9 tiles of 2
  // probes wide.
  const int x = 1, y = 2, z = 1, probe = (z * 3 + y) * 2 + x, width = 18;
  // Tiles lie side by side along a row, and the z slices are stacked below one another. Tile 6 of
  // this probe is texel 5 x 18 + 1 + 6 x 2 = 103.
  auto at = [&](int tile) { return t[(z * 3 + y) * width + x + tile * 2]; };
  EXPECT_EQ(at(0), glm::vec4(probe * 100 + 0, probe * 100 + 1, probe * 100 + 2, probe * 100 + 3));
  EXPECT_EQ(at(5), glm::vec4(probe * 100 + 20, probe * 100 + 21, probe * 100 + 22, probe * 100 + 23));
  // 27 coefficients fill six tiles and three channels of the seventh, and 6 distances fill one
  // tile and half of the next; the channels left over must be 0.
  EXPECT_EQ(at(6), glm::vec4(probe * 100 + 24, probe * 100 + 25, probe * 100 + 26, 0));
  EXPECT_EQ(at(7), glm::vec4(probe * 10 + 0.5f, probe * 10 + 1.5f, probe * 10 + 2.5f, probe * 10 + 3.5f));
  EXPECT_EQ(at(8), glm::vec4(probe * 10 + 4.5f, probe * 10 + 5.5f, 0, 0));
  EXPECT_TRUE(LightProbeGrid{}.PackTexels().empty());
}

TEST(EvalSh9, EvaluatesTheBasisAndNeverGoesNegative) {
  Sh9 c;
  c.c = test::ConstantSh(1.0f);
  EXPECT_NEAR(EvalSh9(c, {0, 1, 0}).r, 0.282095f, 1e-6f);
  Sh9 y;
  // Coefficients are stored as basis index x 3 + colour channel, so this is basis 1, red.
  y.c[1 * 3] = 1.0f;  // red along +y
  EXPECT_NEAR(EvalSh9(y, {0, 1, 0}).r, 0.488603f, 1e-6f);
  // The basis gives -0.488603 here, and the exact 0 shows that it was clamped.
  EXPECT_EQ(EvalSh9(y, {0, -1, 0}).r, 0.0f);
  Sh9 z2;
  z2.c[6 * 3 + 2] = 1.0f;  // blue in the (3 z^2 - 1) term
  EXPECT_NEAR(EvalSh9(z2, {0, 0, 1}).b, 0.315392f * 2.0f, 1e-6f);
  Sh9 xy;
  // Basis 8 in green follows x^2 - y^2: 1 along x, and 0 on the diagonal, where both squares are
  // 0.5.
  xy.c[8 * 3 + 1] = 1.0f;
  const float h = std::sqrt(0.5f);
  EXPECT_NEAR(EvalSh9(xy, {1, 0, 0}).g, 0.546274f, 1e-6f);
  EXPECT_NEAR(EvalSh9(xy, {h, h, 0}).g, 0.0f, 1e-6f);
}

}  // namespace
}  // namespace qs
