// Cloth and hair grooms from node keys: clamps, pins, Base64 strand points and strand counts.
#include <cstring>
#include <vector>

#include <glm/vec3.hpp>

#include "physics/SoftBodyComponents.h"
#include "scene/effect_keys_fixture.h"
#include "support/Base64Points.h"

namespace qs::test {
namespace {

using ClothHairTest = EffectKeysTest;

// Feeds JSON extras to the cloth and hair importers and checks the components they put on the
// entity: values clamped, defaulted or dropped. A test makes a node with MakeNode, runs an
// importer and fetches the result with Get, where null means that no component was made. Hair
// points travel as Base64 text of packed floats, and a separate JSON array says how many points
// each strand takes. Points and wind are expected in turned axes: (x, y, z) in a key becomes (x,
// z, -y). The fixture's log is shared by the nodes of a test, so it is cleared before its lines
// are judged.
std::vector<glm::vec3> Line(size_t n) {
  std::vector<glm::vec3> points;
  for (size_t i = 0; i < n; ++i) points.emplace_back(float(i), 2.0f * float(i), 0.5f);
  return points;
}

// counts goes in without quotes, as raw JSON, so a case can pass a plain number where an array
// belongs.
std::string HairExtras(const std::string& points, const std::string& counts) {
  return R"({"qs_hair": true, "qs_hair_points": ")" + points + R"(", "qs_hair_counts": )" + counts + "}";
}

TEST_F(ClothHairTest, ClothKeysWithTheirBounds) {
  struct Case {
    const char* extras;
    float stiffness, bend, damping, density, gusts;
    int32_t iterations;
  };
  // The first row gives the defaults, and a value of the wrong type falls back to them: the text
  // "stiff" leaves 0.9. Iterations are held to 1 to 50 and lose their fraction, so 80 gives 50 and
  // 7.9 gives 7. Density has a floor of 0.01, which lifts both 0 and 0.004, while 2 passes
  // unchanged.
  const Case cases[] = {
      {"{}", 0.9f, 0.3f, 0.1f, 0.3f, 0.3f, 5},
      {R"({"qs_cloth_iterations": 80, "qs_cloth_density": 0, "qs_cloth_stiffness": 2, "qs_cloth_bend": -1,
          "qs_cloth_damping": -3, "qs_cloth_gusts": 5})",
       1.0f, 0.0f, 0.0f, 0.01f, 1.0f, 50},
      {R"({"qs_cloth_iterations": 0, "qs_cloth_density": 0.004, "qs_cloth_gusts": -1})", 0.9f, 0.3f, 0.1f, 0.01f, 0.0f,
       1},
      {R"({"qs_cloth_iterations": 7.9, "qs_cloth_density": 2, "qs_cloth_stiffness": "stiff"})", 0.9f, 0.3f, 0.1f, 2.0f,
       0.3f, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extras);
    auto node = MakeNode(c.extras);
    // No row sets qs_cloth, because ImportCloth doesn't ask for it; that switch matters to
    // ImportClothAndHairKeys.
    ImportCloth(scene, node->ctx.entity, node->extras);
    const Cloth& cloth = *Get<Cloth>(node->ctx.entity);
    EXPECT_FLOAT_EQ(cloth.stiffness, c.stiffness);
    EXPECT_FLOAT_EQ(cloth.bend, c.bend);
    EXPECT_FLOAT_EQ(cloth.damping, c.damping);
    EXPECT_FLOAT_EQ(cloth.density, c.density);
    EXPECT_FLOAT_EQ(cloth.gusts, c.gusts);
    EXPECT_EQ(cloth.iterations, c.iterations);
  }
}

TEST_F(ClothHairTest, ClothWindAndPinsAreBlenderPoints) {
  auto node = MakeNode(R"({"qs_cloth_wind": [1, 2, 3], "qs_cloth_friction": -1, "qs_cloth_gravity": -0.5,
      "qs_cloth_thickness": -1, "qs_cloth_pin_reach": 0.5, "qs_cloth_pins": [1, 2, 3, 0.5, 4, 5]})");
  ImportCloth(scene, node->ctx.entity, node->extras);
  const Cloth& cloth = *Get<Cloth>(node->ctx.entity);
  EXPECT_EQ(cloth.wind, glm::vec3(1, 3, -2));
  EXPECT_FLOAT_EQ(cloth.friction, 0.0f);
  // Negative gravity is kept, unlike friction and thickness, which stop at 0.
  EXPECT_FLOAT_EQ(cloth.gravity_factor, -0.5f);
  EXPECT_FLOAT_EQ(cloth.thickness, 0.0f);
  EXPECT_FLOAT_EQ(cloth.pin_reach, 0.5f);
  // Pins come in groups of four, a point and its value. Of the six numbers, 1, 2, 3 and 0.5 make
  // one pin; 4 and 5 are dropped.
  ASSERT_EQ(cloth.pins.size(), 1u) << "the two numbers left over make no pin";
  EXPECT_EQ(cloth.pins[0].point, glm::vec3(1, 3, -2));
  EXPECT_FLOAT_EQ(cloth.pins[0].value, 0.5f);

  auto odd = MakeNode(R"({"qs_cloth_pins": [1, 2, 3, "x", 5, 6, 7, 8], "qs_cloth_wind": [1, 2]})");
  ImportCloth(scene, odd->ctx.entity, odd->extras);
  const Cloth& second = *Get<Cloth>(odd->ctx.entity);
  // Skipping moves on by a whole group, so the second pin starts at 5 and its point (5, 6, 7)
  // turns into (5, 7, -6).
  ASSERT_EQ(second.pins.size(), 1u) << "a group holding a text is skipped, the next one kept";
  EXPECT_EQ(second.pins[0].point, glm::vec3(5, 7, -6));
  // A vector with too few numbers isn't read in part: the wind stays zero.
  EXPECT_EQ(second.wind, glm::vec3(0.0f));
}

TEST_F(ClothHairTest, ClothAndHairOnlyOnANodeWithAMesh) {
  const std::string extras = R"({"qs_cloth": true, "qs_hair": true, "qs_hair_points": ")" + Base64Points(Line(4)) +
                             R"(", "qs_hair_counts": [4]})";
  // The second argument decides whether the node has a mesh; the extras are the same in both
  // halves, so only the mesh can make the difference.
  auto bare = MakeNode(extras, false);
  ImportClothAndHairKeys(scene, bare->ctx);
  EXPECT_EQ(Get<Cloth>(bare->ctx.entity), nullptr);
  EXPECT_EQ(Get<HairGroom>(bare->ctx.entity), nullptr);
  auto meshed = MakeNode(extras, true);
  ImportClothAndHairKeys(scene, meshed->ctx);
  EXPECT_NE(Get<Cloth>(meshed->ctx.entity), nullptr);
  EXPECT_NE(Get<HairGroom>(meshed->ctx.entity), nullptr);
  // Other cloth keys don't switch cloth on when qs_cloth is false.
  auto neither = MakeNode(R"({"qs_cloth": false, "qs_cloth_stiffness": 1})", true);
  ImportClothAndHairKeys(scene, neither->ctx);
  EXPECT_EQ(Get<Cloth>(neither->ctx.entity), nullptr);
}

TEST_F(ClothHairTest, HairPointsThatDontDecodeWarnAndMakeNoGroom) {
  // Three points are 36 bytes, so 48 characters without padding. The odd character in the first
  // three cases comes after 8 characters, which hold 6 bytes, less than the 12 of a single point.
  const std::string good = Base64Points(Line(3));
  const std::string cases[] = {
      good.substr(0, 8) + "\n" + good.substr(8),  // a line break inside
      good.substr(0, 8) + " " + good.substr(8),   // a blank
      good.substr(0, 8) + "-" + good.substr(8),   // the URL alphabet's 62
      "",                                         // no byte at all
      "A",                                        // six bits: still no byte
      "=AAAA",                                    // ends before its first character
  };
  for (const std::string& points : cases) {
    SCOPED_TRACE(points);
    // Without this the count of one line below would include the warnings of earlier cases.
    log.Clear();
    auto node = MakeNode(HairExtras(points, "[3]"), true, "Scalp");
    ImportHair(scene, node->ctx.entity, node->extras);
    EXPECT_EQ(Get<HairGroom>(node->ctx.entity), nullptr);
    EXPECT_TRUE(log.Has("warn ", "Scalp: its hair's points can't be read"));
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  log.Clear();
  auto absent = MakeNode(R"({"qs_hair": true, "qs_hair_counts": [1]})", true, "Bald");
  ImportHair(scene, absent->ctx.entity, absent->extras);
  EXPECT_EQ(Get<HairGroom>(absent->ctx.entity), nullptr);
  EXPECT_TRUE(log.Has("warn ", "Bald: its hair's points can't be read")) << "no points key reads as empty text";
}

TEST_F(ClothHairTest, StrandCountsKeepTheStrandsThatFit) {
  struct Case {
    const char* counts;
    std::vector<uint32_t> strands;  // empty: no groom
  };
  // Each row is measured against 30 points. Counts are added in order and the first one that
  // doesn't fit ends the list: [29, 2, 1] keeps 29, since 31 is too many, and the final 1 isn't
  // tried. Entries that aren't whole non-negative numbers become strands of 0 and keep their
  // place, while 15.0 passes as 15. [0] still makes a groom, with one empty strand. The last row
  // holds the largest 64-bit value, where adding 1 would wrap to 0, and it must count as too many.
  const Case cases[] = {
      {"[10, 10, 20]", {10, 10}},
      {"[10, 2.5, 10]", {10, 0, 10}},
      {"[10, -4, \"7\", null, 20]", {10, 0, 0, 0, 20}},
      {"[30]", {30}},
      {"[31, 1]", {}},
      {"[15.0, 15]", {15, 15}},
      {"[0]", {0}},
      {"[]", {}},
      {"7", {}},
      {"[29, 2, 1]", {29}},
      {"[18446744073709551615, 1]", {}},
  };
  const std::string points = Base64Points(Line(30));
  log.Clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counts);
    auto node = MakeNode(HairExtras(points, c.counts));
    ImportHair(scene, node->ctx.entity, node->extras);
    const HairGroom* groom = Get<HairGroom>(node->ctx.entity);
    // Stops at a mismatch, so the comparison below runs only for rows that expect strands.
    ASSERT_EQ(groom != nullptr, !c.strands.empty());
    if (groom) EXPECT_EQ(groom->strand_points, c.strands);
  }
  // The log was cleared once before the loop, so this covers all the rows together.
  EXPECT_TRUE(log.Lines().empty()) << "counts that don't fit are cut silently";
}

TEST_F(ClothHairTest, HairPointsAreTurnedAndTheKeysRead) {
  const std::vector<glm::vec3> points = {{1, 2, 3}, {-1, 0.5f, 4}, {0, 0, 0}, {7, 8, 9}};
  auto node = MakeNode(R"({"qs_hair": true, "qs_hair_points": ")" + Base64Points(points) +
                       R"(", "qs_hair_counts": [2, 2], "qs_hair_bone": "Head", "qs_hair_width": 0, "qs_hair_tip": 2,
      "qs_hair_color": [0.9, 0.8, 0.1], "qs_hair_roughness": -1, "qs_hair_stiffness": 3, "qs_hair_damping": -1,
      "qs_hair_gravity": 0.25, "qs_hair_simulated": 0, "qs_hair_collide": false})");
  ImportHair(scene, node->ctx.entity, node->extras);
  const HairGroom& g = *Get<HairGroom>(node->ctx.entity);
  ASSERT_EQ(g.root_points.size(), 4u);
  EXPECT_EQ(g.root_points[0], glm::vec3(1, 3, -2));
  EXPECT_EQ(g.root_points[1], glm::vec3(-1, 4, -0.5f));
  EXPECT_EQ(g.root_points[3], glm::vec3(7, 9, -8));
  EXPECT_EQ(g.bone, "Head");
  // Width and simulated share have floors above zero: 0 becomes 1e-5 here and 0.01 below. Tip and
  // stiffness stop at 1, roughness and damping at 0.
  EXPECT_FLOAT_EQ(g.width, 1e-5f);
  EXPECT_FLOAT_EQ(g.tip, 1.0f);
  EXPECT_EQ(g.color, glm::vec3(0.9f, 0.8f, 0.1f));
  EXPECT_FLOAT_EQ(g.roughness, 0.0f);
  EXPECT_FLOAT_EQ(g.stiffness, 1.0f);
  EXPECT_FLOAT_EQ(g.damping, 0.0f);
  EXPECT_FLOAT_EQ(g.gravity_factor, 0.25f);
  EXPECT_FLOAT_EQ(g.simulated_share, 0.01f);
  EXPECT_FALSE(g.collide);

  // Bytes past the last whole point, and text after a "=", are ignored.
  std::vector<uint8_t> raw(12 + 5, 0);
  const float one[3] = {1, 2, 3};
  std::memcpy(raw.data(), one, 12);
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Only whole groups of three are encoded, so 15 of the 17 bytes go in and give 20 characters
  // without padding. That still leaves 3 bytes past the point.
  for (size_t i = 0; i + 3 <= raw.size(); i += 3) {
    const uint32_t n = (uint32_t(raw[i]) << 16) | (uint32_t(raw[i + 1]) << 8) | raw[i + 2];
    // Takes the 24 bits six at a time from the top, with shifts of 18, 12, 6 and 0.
    for (int s = 18; s >= 0; s -= 6) b64 += kAlphabet[(n >> s) & 63];
  }
  // These characters lie outside the alphabet or follow a blank, so the groom is made only if
  // reading ends at the "=".
  b64 += "=!! anything";
  auto trailing = MakeNode(HairExtras(b64, "[1]"));
  ImportHair(scene, trailing->ctx.entity, trailing->extras);
  ASSERT_NE(Get<HairGroom>(trailing->ctx.entity), nullptr);
  EXPECT_EQ(Get<HairGroom>(trailing->ctx.entity)->root_points, (std::vector<glm::vec3>{{1, 3, -2}}));
}

}  // namespace
}  // namespace qs::test
