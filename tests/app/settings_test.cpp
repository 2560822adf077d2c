// "settings.json" read into the subsystems and written back from them: the first run, saved
// settings, damaged files and members of the wrong type, and what a save keeps and drops.
#include "app/core/Camera.h"
#include "app/core/Files.h"
#include "app/core/InputMap.h"
#include "app/Settings.h"
#include "audio/AudioSystem.h"
#include "render/GraphicsSettings.h"
#include "render/QualityPreset.h"
#include "render/VrGraphics.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"
#include "ui/Localisation.h"

#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace qs {
namespace {

// The subsystems the file feeds, at their construction values.
class SettingsFile : public ::testing::Test {
 protected:
  // The values are positional and refer to the fixture's members, so what is read lands in them
  // and what is saved comes from them. The last one is the window, and the tests run without one.
  SettingsTargets Targets() {
    return {input, audio, camera, localisation, graphics, vr, smoothTurn, turnSpeed, nullptr};
  }
  // Passes on the answer of ApplySettings, which is true for a first run, that is, when the file
  // has no "graphics" member. The GPU class picks the preset for that case.
  bool Apply(const nlohmann::json& value, int gpuClass = kQualityMedium) {
    SettingsTargets t = Targets();
    return ApplySettings(value, t, gpuClass, "Test GPU");
  }

  InputMap input;
  AudioSystem audio;
  Camera camera;
  Localisation localisation;
  GraphicsSettings graphics;
  VrGraphicsChoice vr;
  // Starts as true, the opposite of the default that reading applies, so a test can tell whether
  // the default was applied.
  bool smoothTurn = true;
  float turnSpeed = 120.0f;
  test::LogCapture log;
  test::TempDir dir;
};

TEST_F(SettingsFile, FirstRunAppliesTheGpusPresetAndDefaults) {
  // A value other than the default, to show that a first run leaves the bus alone and does not
  // reset it to 1.
  audio.BusVolume(Bus::Music) = 0.3f;
  EXPECT_TRUE(Apply(nlohmann::json::object(), kQualityLow));
  EXPECT_TRUE(log.Has("info ", "Graphics quality: low (first run on Test GPU)"));
  EXPECT_EQ(DetectQualityPreset(graphics), kQualityLow);
  EXPECT_FLOAT_EQ(audio.BusVolume(Bus::Master), 1.0f);
  EXPECT_FLOAT_EQ(audio.BusVolume(Bus::Music), 0.3f) << "without \"volumes\" the buses keep their values";
  EXPECT_FALSE(smoothTurn) << "\"snap\" is the default turning";
  EXPECT_FLOAT_EQ(camera.fov, 70.0f);
  EXPECT_FALSE(log.Contains("(saved settings)"));
}

TEST_F(SettingsFile, SavedSettingsComeBackAndNameTheirPreset) {
  ApplyQualityPreset(graphics, kQualityHigh);
  graphics.aa = kAaOff;  // still named "high": the preset is named before "aa" is read
  audio.BusVolume(Bus::Master) = 0.5f;
  audio.BusVolume(Bus::Voice) = 0.25f;
  camera.fov = 85.0f;
  localisation.SetLanguage("de");
  smoothTurn = true;
  turnSpeed = 90.0f;
  vr.light = false;
  // Goes through text and back, as a real file would, so values that do not survive being written
  // would be noticed.
  const nlohmann::json saved = nlohmann::json::parse(SettingsToSave(nlohmann::json::object(), Targets()).dump());

  GraphicsSettings before = graphics;
  // From here each setting is moved away from its saved value; otherwise the checks after Apply
  // would pass even if nothing had been read.
  graphics = GraphicsSettings{};
  ApplyQualityPreset(graphics, kQualityLow);
  audio.BusVolume(Bus::Master) = 1.0f;
  audio.BusVolume(Bus::Voice) = 1.0f;
  camera.fov = 70.0f;
  smoothTurn = false;
  turnSpeed = 120.0f;
  vr.light = true;
  localisation.SetLanguage("");

  EXPECT_FALSE(Apply(saved));
  EXPECT_TRUE(log.Has("info ", "Graphics quality: high (saved settings)"));
  EXPECT_FALSE(log.Contains("first run"));
  EXPECT_EQ(graphics.aa, kAaOff);
  // The graphics were set to the low preset just before, so values equal to `before` must come
  // from the saved settings.
  EXPECT_EQ(graphics.shadow_resolution, before.shadow_resolution);
  EXPECT_FLOAT_EQ(graphics.shadow_distance, before.shadow_distance);
  EXPECT_FLOAT_EQ(audio.BusVolume(Bus::Master), 0.5f);
  EXPECT_FLOAT_EQ(audio.BusVolume(Bus::Voice), 0.25f);
  EXPECT_FLOAT_EQ(camera.fov, 85.0f);
  EXPECT_EQ(localisation.chosen_language, "de");
  EXPECT_TRUE(smoothTurn);
  EXPECT_FLOAT_EQ(turnSpeed, 90.0f);
  EXPECT_FALSE(vr.light);
}

// The presence of the key decides whether this is a first run, not its type. The string "low" is
// also no way to name a preset, so neither it nor the GPU class may replace the one in force.
TEST_F(SettingsFile, AGraphicsValueThatIsNoObjectIsNoFirstRunAndReadsNothing) {
  // Ultra is set first and the GPU class is low, so a preset applied by mistake would show.
  ApplyQualityPreset(graphics, kQualityUltra);
  EXPECT_FALSE(Apply({{"graphics", "low"}}, kQualityLow));
  EXPECT_EQ(DetectQualityPreset(graphics), kQualityUltra);
  EXPECT_FALSE(log.Contains("Graphics quality"));
}

TEST_F(SettingsFile, MembersOfTheWrongTypeKeepTheirDefaults) {
  // 75 and not the constructed 70: the default that the warning speaks of is the value the camera
  // already holds.
  camera.fov = 75.0f;
  const nlohmann::json value = {{"fov", "wide"},      {"volume", true},       {"volumes", {{"music", "loud"}}},
                                {"language", 7},      {"vr_turn", 1},         {"vr_turn_speed", "fast"},
                                {"input", "mouse"},   {"graphics", {{"ssao", "yes"}}}};
  // The answer is false because "graphics" is an object here, even though its one member is of no
  // use.
  EXPECT_FALSE(Apply(value));
  EXPECT_FLOAT_EQ(camera.fov, 75.0f);
  EXPECT_FLOAT_EQ(audio.BusVolume(Bus::Master), 1.0f);
  EXPECT_FLOAT_EQ(audio.BusVolume(Bus::Music), 1.0f);
  // Unlike the turning speed, which stays as it was, a "vr_turn" of the wrong type falls back to
  // "snap" and so changes the starting value of true.
  EXPECT_FALSE(smoothTurn);
  EXPECT_FLOAT_EQ(turnSpeed, 120.0f);
  EXPECT_TRUE(log.Has("warn ", "Settings: key \"fov\" is not a number; using its default"));
  EXPECT_TRUE(log.Has("warn ", "Settings: key \"music\" is not a number; using its default"));
  EXPECT_TRUE(log.Has("warn ", "Settings: key \"language\" is not a string; using its default"));
  EXPECT_TRUE(log.Has("warn ", "Settings: key \"input\" is not an object; using its default"));
  EXPECT_TRUE(log.Contains("\"ssao\" is not a boolean"));
}

// A number of the right type but out of range is moved to the nearest limit and not replaced by
// the default: a fov of 100000 becomes 110 and -3 becomes 50. The last case lies within the
// ranges, with the music volume right on its limit of 1, and must not warn.
TEST_F(SettingsFile, NumbersOutsideTheMenusRangesAreHeldToThemWithAWarning) {
  struct Case {
    nlohmann::json value;
    float fov, master, music;
    std::vector<std::string> warnings;
  } cases[] = {
      {{{"fov", 100000}}, 110.0f, 1.0f, 1.0f, {"Settings: \"fov\" 100000 is outside 50 to 110; using 110"}},
      {{{"fov", -3}}, 50.0f, 1.0f, 1.0f, {"Settings: \"fov\" -3 is outside 50 to 110; using 50"}},
      {{{"volume", 1e30}, {"volumes", {{"music", -2}}}}, 70.0f, 1.0f, 0.0f,
       {"Settings: \"volume\" 1e+30 is outside 0 to 1; using 1", "Settings: \"music\" -2 is outside 0 to 1; using 0"}},
      {{{"fov", 90}, {"volume", 0.25}, {"volumes", {{"music", 1}}}}, 90.0f, 0.25f, 1.0f, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // The fov is put back for each case because the camera is shared between them. The music
    // volume is not, so the order matters: after the third case it is 0, and the fourth has to set
    // it again.
    camera.fov = 70.0f;
    log.Clear();
    Apply(c.value);
    EXPECT_FLOAT_EQ(camera.fov, c.fov);
    EXPECT_FLOAT_EQ(audio.BusVolume(Bus::Master), c.master);
    EXPECT_FLOAT_EQ(audio.BusVolume(Bus::Music), c.music);
    // The number of warnings is compared as well as their texts, so an extra warning fails the
    // case too. The first-run line has the level "info " and is not counted.
    int warned = 0;
    for (const auto& line : log.Lines()) warned += line.level == "warn " ? 1 : 0;
    EXPECT_EQ(warned, static_cast<int>(c.warnings.size()));
    for (const std::string& w : c.warnings) EXPECT_TRUE(log.Has("warn ", w)) << w;
  }
}

TEST_F(SettingsFile, ADamagedFileReadsAsAFirstRunWithAWarning) {
  struct Case {
    const char* name;
    const char* text;
    bool warned;
  };
  // Valid JSON that is not an object counts as damaged, and so does a file with no text. "{}" is a
  // proper file without settings and gives no warning.
  const std::vector<Case> cases = {
      {"cut off", "{\"volume\": 0.4, \"graph", true},
      {"not an object", "[1, 2]", true},
      {"empty", "", true},
      {"empty object", "{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    const auto path = dir / "settings.json";
    test::WriteText(path, c.text);
    const nlohmann::json value = ReadSettingsFile(path);
    EXPECT_TRUE(value.is_object() && value.empty());
    EXPECT_EQ(log.Contains("is damaged; using the defaults"), c.warned);
  }
  log.Clear();
  EXPECT_TRUE(ReadSettingsFile(dir / "missing.json").empty());
  EXPECT_FALSE(log.Contains("damaged")) << "a missing file is a plain first run";
}

// The top level is merged with the existing file, so members that belong to other programs
// survive. "graphics" is built anew from the current settings, which drops whatever is not written
// by the save.
TEST_F(SettingsFile, ASaveKeepsForeignKeysAndDropsReadOnlyGraphicsKeys) {
  const nlohmann::json file = {{"launcher", {{"last_tab", 2}}},
                               {"graphics", {{"multiview", true}, {"old_key", 1}}},
                               {"volume", 0.1}};
  const nlohmann::ordered_json saved = SettingsToSave(file, Targets());
  EXPECT_EQ(saved["launcher"]["last_tab"], 2);
  EXPECT_FALSE(saved["graphics"].contains("multiview"));
  EXPECT_FALSE(saved["graphics"].contains("old_key"));
  // The preset's name is worked out from the graphics values in use and not copied from the file,
  // which had none here.
  EXPECT_EQ(saved["graphics"]["preset"], QualityPresetName(DetectQualityPreset(graphics)));
  EXPECT_FALSE(saved.contains("fullscreen")) << "no window was given: fullscreen stays as the file had it";
  for (const char* bus : {"music", "effects", "voice", "ambience"}) EXPECT_TRUE(saved["volumes"].contains(bus));
}

TEST_F(SettingsFile, TheWrittenFileKeepsTheGraphicsKeyOrder) {
  const auto path = dir / "settings.json";
  ASSERT_TRUE(WriteFileAtomic(path, SettingsToSave(nlohmann::json::object(), Targets())));
  const std::string text = test::ReadText(path);
  // The order is checked by position in the text, because parsing into a plain json value would
  // sort the keys. Sorted, "aa" would come before "bloom" and "ssao".
  const size_t ssao = text.find("\"ssao\""), bloom = text.find("\"bloom\""), aa = text.find("\"aa\"");
  const size_t preset = text.find("\"preset\"");
  ASSERT_NE(ssao, std::string::npos);
  EXPECT_LT(ssao, bloom);
  EXPECT_LT(bloom, aa);
  EXPECT_LT(aa, preset) << "\"preset\" is written last, not in sorted order";
  EXPECT_NE(text.find("\n  \"graphics\": {\n    \""), std::string::npos) << "indented by 2 blanks";
  // The atomic write goes through a temporary file, which must be gone once the write has
  // succeeded.
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
}

// A hand-edited 1e39 is infinite as a float: read, it keeps the default; a value the game came to
// hold that is not finite is saved as the default, never as null.
TEST_F(SettingsFile, NumbersThatAreNotFiniteAreNeitherReadNorWritten) {
  const auto path = dir / "settings.json";
  // 1e39 fits in a double but is above the largest float, about 3.4e38, so it turns infinite only
  // when narrowed. The finite "hdr_peak" stands beside such keys to show that one bad number does
  // not spoil its object.
  test::WriteText(path, R"({"fov": 1e39, "volume": -1e39, "vr_turn_speed": 1e39,
                            "input": {"mouse_sensitivity": 1e39},
                            "graphics": {"shadow_distance": 1e39, "render_scale": 1e39, "hdr_peak": 800}})");
  Apply(ReadSettingsFile(path));
  EXPECT_FLOAT_EQ(camera.fov, 70.0f);
  // -1e39 is not held to the lower limit of 0, as -2 would be. The finite check comes before the
  // range, so the volume stays at its default of 1.
  EXPECT_FLOAT_EQ(audio.BusVolume(Bus::Master), 1.0f);
  EXPECT_FLOAT_EQ(turnSpeed, 120.0f);
  EXPECT_FLOAT_EQ(input.mouse_sensitivity, InputMap().mouse_sensitivity);
  EXPECT_FLOAT_EQ(graphics.shadow_distance, GraphicsSettings().shadow_distance);
  EXPECT_FLOAT_EQ(graphics.render_scale, GraphicsSettings().render_scale);
  EXPECT_FLOAT_EQ(graphics.hdr_peak, 800.0f) << "the finite keys beside them are read";
  // Exactly one warning for each key, so a value must not be reported a second time by the range
  // check.
  for (const char* key : {"fov", "volume", "vr_turn_speed", "mouse_sensitivity", "shadow_distance", "render_scale"})
    EXPECT_EQ(log.Count(std::string("Settings: key \"") + key + "\" is not a finite number; using its default"), 1)
        << key;

  // The second half goes the other way: the running game holds values that are not finite, one in
  // each of three subsystems, and saves them.
  graphics.shadow_distance = std::numeric_limits<float>::infinity();
  camera.fov = std::numeric_limits<float>::quiet_NaN();
  input.stick_sensitivity = -std::numeric_limits<float>::infinity();
  ASSERT_TRUE(WriteFileAtomic(path, SettingsToSave(nlohmann::json::object(), Targets())));
  const std::string text = test::ReadText(path);
  // The JSON library writes infinities and NaN as null, so this word in the text would mean that
  // one got through.
  EXPECT_EQ(text.find("null"), std::string::npos) << text;
  // The raw JSON is compared, without applying it: a null would be replaced by a default when
  // applied, and the mistake would stay hidden.
  const nlohmann::json back = ReadSettingsFile(path);
  EXPECT_EQ(back["graphics"]["shadow_distance"], GraphicsSettings().shadow_distance);
  EXPECT_EQ(back["fov"], Camera().fov);
  EXPECT_EQ(back["input"]["stick_sensitivity"], InputMap().stick_sensitivity);
}

}  // namespace
}  // namespace qs
