// The typed reads of `qs_` keys and the Blender-to-Y-up turns.
#include <cmath>

#include <gtest/gtest.h>
#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json.hpp>

#include "scene/Extras.h"

namespace qs {
namespace {

// Parses small JSON texts with ParseExtras and checks the typed readers on the result. ParseExtras
// yields an object, or null for anything else, and each reader takes that value, a key and a
// default that it returns when the key is absent or of the wrong type. The ReadCase table sends
// one value through all four scalar readers, while vectors, ranges and the Blender conversions
// have tests of their own.
struct ReadCase {
  const char* value;  // the JSON value of key "k"
  int32_t asInt;
  float asFloat;
  bool asBool;
  const char* asString;
};

// Booleans and numbers convert into each other, strings into neither. Fractions are cut towards
// zero, so -2.9 reads as -2. 4294967296 is 2^32, too large for int32, so the int reader gives -7
// while the float reader still returns the number.
TEST(ExtrasTest, ReadsEachTypeAndGivesTheDefaultForWrongOnes) {
  // Defaults: int -7, float -7.5, bool as the column says it fell back, string "dflt".
  const ReadCase cases[] = {
      {"true", 1, 1.0f, true, "dflt"},
      {"false", 0, 0.0f, false, "dflt"},
      {"3", 3, 3.0f, true, "dflt"},
      {"-2.9", -2, -2.9f, true, "dflt"},
      {"0", 0, 0.0f, false, "dflt"},
      {"0.0", 0, 0.0f, false, "dflt"},
      {"4294967296", -7, 4294967296.0f, true, "dflt"},
      {"\"yes\"", -7, -7.5f, true, "yes"},
      {"null", -7, -7.5f, true, "dflt"},
      {"[1]", -7, -7.5f, true, "dflt"},
      {"{}", -7, -7.5f, true, "dflt"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.value);
    const nlohmann::json x = ParseExtras(std::string("{\"k\": ") + c.value + "}");
    EXPECT_EQ(ExtraInt(x, "k", -7), c.asInt);
    EXPECT_FLOAT_EQ(ExtraFloat(x, "k", -7.5f), c.asFloat);
    EXPECT_EQ(ExtraBool(x, "k", true), c.asBool);
    EXPECT_EQ(ExtraString(x, "k", "dflt"), c.asString);
    EXPECT_TRUE(HasExtra(x, "k"));
  }
}

// Broken or empty text must end as null rather than as an exception, since the readers are then
// called on it directly.
TEST(ExtrasTest, ExtrasThatAreNotAnObjectReadAsAbsent) {
  for (const char* text : {"", "5", "[1, 2]", "\"text\"", "{\"k\": 1", "null"}) {
    SCOPED_TRACE(text);
    const nlohmann::json x = ParseExtras(text);
    EXPECT_TRUE(x.is_null());
    EXPECT_FALSE(HasExtra(x, "k"));
    EXPECT_EQ(ExtraInt(x, "k", 9), 9);
    EXPECT_EQ(ExtraVec3(x, "k", glm::vec3(1, 2, 3)), glm::vec3(1, 2, 3));
  }
  const nlohmann::json x = ParseExtras(R"({"k": null, "f": false})");
  EXPECT_TRUE(HasExtra(x, "k")) << "presence counts null";
  EXPECT_TRUE(HasExtra(x, "f"));
  EXPECT_FALSE(HasExtra(x, "K")) << "keys match exactly, case included";
}

TEST(ExtrasTest, NanIsTrue) {
  nlohmann::json x = nlohmann::json::object();
  // Set in code because JSON text has no way to write NaN. The default is false, so a true result
  // can come only from the value.
  x["k"] = std::nan("");
  EXPECT_TRUE(ExtraBool(x, "k", false));
}

TEST(ExtrasTest, VectorsNeedEnoughNumbers) {
  const nlohmann::json x = ParseExtras(R"({"two": [1, 2], "three": [1, 2, 3], "five": [1, 2, 3, 4, 5],
                                          "mixed": [1, "a", 3], "range": [0.5, 2], "range3": [1, 2, 3]})");
  const glm::vec3 d(9.0f);
  EXPECT_EQ(ExtraVec3(x, "two", d), d);
  EXPECT_EQ(ExtraVec3(x, "three", d), glm::vec3(1, 2, 3));
  EXPECT_EQ(ExtraVec3(x, "five", d), glm::vec3(1, 2, 3)) << "extra elements are ignored";
  EXPECT_EQ(ExtraVec4(x, "five", glm::vec4(0)), glm::vec4(1, 2, 3, 4));
  EXPECT_EQ(ExtraVec2(x, "two", glm::vec2(0)), glm::vec2(1, 2));
  EXPECT_EQ(ExtraVec3(x, "mixed", d), d) << "a non-number among the elements counts as the wrong type";

  bool flag = false;
  float low = -1, high = -1;
  // A range of three numbers is refused, unlike a vector with spare elements, and the outputs keep
  // what the caller put in them.
  ExtraRange(x, "range3", flag, low, high);
  EXPECT_FALSE(flag);
  EXPECT_EQ(low, -1.0f);
  ExtraRange(x, "range", flag, low, high);
  EXPECT_TRUE(flag);
  EXPECT_EQ(low, 0.5f);
  EXPECT_EQ(high, 2.0f);
}

TEST(ExtrasTest, BlenderTurns) {
  EXPECT_EQ(BlenderPoint(glm::vec3(1, 2, 3)), glm::vec3(1, 3, -2));
  // Extents swap Y and Z without the sign change, as a size has no direction.
  EXPECT_EQ(BlenderExtent(glm::vec3(1, 2, 3)), glm::vec3(1, 3, 2));

  // A Blender rotation of 90 degrees about its up axis (Z) is 90 degrees about the engine's Y.
  const float h = std::sqrt(0.5f);
  // The four numbers come in the order w, x, y, z.
  const glm::quat turned = BlenderRotation(glm::vec4(h, 0, 0, h));
  const glm::vec3 x = turned * glm::vec3(1, 0, 0);
  EXPECT_NEAR(x.x, 0.0f, 1e-6f);
  EXPECT_NEAR(x.z, -1.0f, 1e-6f) << "Blender's +Y (engine -Z) is where +X turns to";
  const glm::quat scaled = BlenderRotation(glm::vec4(2, 0, 0, 0));
  EXPECT_NEAR(glm::length(scaled), 1.0f, 1e-6f) << "the result is normalised";
  // A zero quaternion has no length to divide by, so it gives the identity.
  EXPECT_EQ(BlenderRotation(glm::vec4(0)), glm::quat(1, 0, 0, 0));
}

}  // namespace
}  // namespace qs
