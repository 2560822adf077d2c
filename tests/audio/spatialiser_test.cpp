// The sound spatialiser on an offline engine: inverse distance, constant-power pan, doppler.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

#include "AudioTestSupport.h"

namespace qs {
namespace {

using audiotest::Render;
using audiotest::RmsDb;

// A looping 1 kHz mono tone at 48 kHz (a whole number of cycles) attached to the endpoint.
struct SpatialScene {
  // Members are destroyed in reverse order, so declaring the folder first keeps it, and the tone
  // file inside it, alive until the engine is gone.
  audiotest::TempDir dir;
  AudioEngine engine;
  Sound* sound = nullptr;
  static constexpr float kAmplitude = 0.5f;
  SpatialScene() {
    engine.OpenOfflineDevice();
    std::string path = dir.File("tone.wav");
    // 48000 frames at 48 kHz are one second, exactly 1000 cycles, so the loop's seam has no jump
    // that could disturb a measured level or frequency.
    EXPECT_TRUE(audiotest::WriteTone(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, 1000.0, kAmplitude, 48000));
    sound = Sound::Create(engine, path, Sound::Load::Decoded);
    EXPECT_NE(sound, nullptr);
    sound->SetLooping(true);
    sound->AttachTo(engine.Endpoint());
    sound->Start();
  }
  // A destructor's body runs before the members are destroyed, so the sound goes while its engine
  // still exists.
  ~SpatialScene() { Sound::Destroy(sound); }
  // dB of each channel relative to the source, after the change settles.
  std::pair<double, double> LevelsDb() {
    // This output is thrown away: it holds the glide from the old gains to the new. The 4800
    // frames after it are 100 whole cycles, so the RMS doesn't depend on the phase.
    Render(engine, 2048);
    std::vector<float> out = Render(engine, 4800);
    double source = audiotest::Db(kAmplitude / std::sqrt(2.0));
    return {RmsDb(out, 0, 4800, 0) - source, RmsDb(out, 0, 4800, 1) - source};
  }
};

TEST(Spatialiser, InverseDistanceWithRadiusTen) {
  SpatialScene scene;
  scene.sound->SetMinDistance(2.5f);  // a radius of 10: min 10 / 4, max 10 x 4
  scene.sound->SetMaxDistance(40.0f);
  struct Case {
    float distance;
    double db;
  };
  // The gain is min / distance with the distance clamped to [min, max]: 5 units give 2.5 / 5 =
  // 0.5, or -6.02 dB, and 40 give 1 / 16, or -24.08 dB. 1 unit counts as 2.5 and 80 as 40.
  for (Case c : {Case{1.0f, 0.0}, Case{2.5f, 0.0}, Case{5.0f, -6.02}, Case{10.0f, -12.04}, Case{40.0f, -24.08},
                 Case{80.0f, -24.08}}) {
    scene.sound->SetPosition({0.0f, 0.0f, -c.distance});  // straight ahead
    auto [left, right] = scene.LevelsDb();
    EXPECT_NEAR(left, c.db, 0.05) << c.distance << " units";
    EXPECT_NEAR(right, c.db, 0.05) << c.distance << " units";
  }
}

TEST(Spatialiser, OneShotDefaultsAreMinOneAndNoMaximum) {
  // No distance is set in this test, so both limits are the ones a new sound starts with.
  SpatialScene scene;
  EXPECT_EQ(scene.sound->MinDistance(), 1.0f);
  scene.sound->SetPosition({0.0f, 0.0f, -1000.0f});
  auto [left, right] = scene.LevelsDb();
  EXPECT_NEAR(left, -60.0, 0.1) << "1 / 1000 at 1000 units: no maximum distance stops the fall";
}

TEST(Spatialiser, ConstantPowerPanFromTheSourcesSide) {
  SpatialScene scene;
  scene.engine.SetListenerPosition({5.0f, 0.0f, 5.0f});
  scene.engine.SetListenerDirection({1.0f, 0.0f, 0.0f});  // facing +x, so right is +z
  scene.engine.SetListenerUp({0.0f, 1.0f, 0.0f});
  struct Case {
    const char* where;
    AudioVec3 offset;
  };
  double firstPower = 0.0;
  // The offsets have unit length, which is the default minimum distance, so distance takes nothing
  // away and only the pan changes the levels. "ahead" must stay first: its power is the reference
  // for the others.
  for (Case c : {Case{"ahead", {1, 0, 0}}, Case{"right", {0, 0, 1}}, Case{"left", {0, 0, -1}},
                 Case{"ahead right", {0.7071f, 0, 0.7071f}}, Case{"behind left", {-0.9578f, 0, -0.2873f}}}) {
    scene.sound->SetPosition({5.0f + c.offset.x, c.offset.y, 5.0f + c.offset.z});
    auto [left, right] = scene.LevelsDb();
    // Levels in dB become powers before they are added: 0 dB in both channels ahead sums to 2, so
    // a source fully to one side needs about +3 dB in that channel.
    double power = std::pow(10.0, left / 10.0) + std::pow(10.0, right / 10.0);
    if (firstPower == 0.0) firstPower = power;
    EXPECT_NEAR(10.0 * std::log10(power / firstPower), 0.0, 0.1) << c.where << ": the power sum holds";
    if (std::string(c.where) == "ahead") EXPECT_NEAR(left, right, 0.1);
    if (std::string(c.where) == "right") EXPECT_LT(left, right - 40.0);
    if (std::string(c.where) == "left") EXPECT_LT(right, left - 40.0);
    if (std::string(c.where) == "ahead right") EXPECT_GT(right, left + 3.0);
    if (std::string(c.where) == "behind left") EXPECT_GT(left, right + 3.0);
  }
  // The source is still behind left here, so equal channels show that its position no longer
  // counts.
  scene.sound->SetSpatialization(false);
  auto [left, right] = scene.LevelsDb();
  EXPECT_NEAR(left, 0.0, 0.05) << "unspatialised: the file's own level";
  EXPECT_NEAR(right, 0.0, 0.05);
}

// The expected pitch is (c - f x vl) / (c - f x vs), with c = 343.3 and both speeds taken along
// the line from source to listener. Approaching at 34.33 gives 343.3 / 308.97 = 1.111; a listener
// closing in at that speed gives 377.63 / 343.3 = 1.1.
TEST(Spatialiser, DopplerFollowsOpenAL) {
  struct Case {
    const char* what;
    AudioVec3 sourceVelocity, listenerVelocity;
    float factor;
    // 0 marks the capped case, which has no tone to measure and is checked through the pitch
    // alone.
    double hz;
  };
  // The source stands 20 units ahead of a listener at the origin (along -z).
  const Case cases[] = {
      {"approaching", {0, 0, 34.33f}, {0, 0, 0}, 1.0f, 1111.1},
      {"receding", {0, 0, -34.33f}, {0, 0, 0}, 1.0f, 909.1},
      {"factor 0", {0, 0, 34.33f}, {0, 0, 0}, 0.0f, 1000.0},
      {"listener approaching", {0, 0, 0}, {0, 0, -34.33f}, 1.0f, 1100.0},
      {"crossing", {20, 0, 0}, {0, 0, 0}, 1.0f, 1000.0},
      {"faster than c / f", {0, 0, 5000}, {0, 0, 0}, 100.0f, 0.0},  // capped: never negative
  };
  for (const Case& c : cases) {
    // A new scene for each case keeps velocities and the factor from carrying over.
    SpatialScene scene;
    scene.sound->SetPosition({0, 0, -20});
    scene.sound->SetVelocity(c.sourceVelocity);
    scene.sound->SetDopplerFactor(c.factor);
    scene.engine.SetListenerVelocity(c.listenerVelocity);
    Render(scene.engine, 1024);
    std::vector<float> out = Render(scene.engine, 48000);
    if (c.hz > 0.0) {
      EXPECT_NEAR(audiotest::Frequency(out, 0, 48000, 0, 48000.0), c.hz, c.hz * 0.002) << c.what;
      EXPECT_NEAR(scene.sound->DopplerPitch(), c.hz / 1000.0, 0.002) << c.what;
    } else {
      EXPECT_GE(scene.sound->DopplerPitch(), 0.0f) << c.what;
      // Capping the speed at exactly c / f makes the divisor zero, so the pitch must also be
      // checked for infinity.
      EXPECT_TRUE(std::isfinite(scene.sound->DopplerPitch())) << c.what;
    }
  }
}

}  // namespace
}  // namespace qs
