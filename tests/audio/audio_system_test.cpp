// The audio system's device layer on SDL's silent driver, and its bus table.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "audio/AudioSystem.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

std::string CurrentDriver() {
  const char* name = SDL_GetCurrentAudioDriver();
  return name ? name : "";
}

TEST(AudioSystem, QsAudioNullMixesToTheDummyDriverAndShutsDownCleanly) {
  setenv("QS_AUDIO_NULL", "1", 1);
  test::LogCapture log;
  AudioSystem audio;
  ASSERT_TRUE(audio.Init());
  EXPECT_TRUE(log.Has("info ", "Audio: mixing to a silent device (QS_AUDIO_NULL)"));
  EXPECT_EQ(CurrentDriver(), "dummy");
  EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u);

  audio.SetPaused(true);
  audio.SetPaused(false);
  audio.Shutdown();
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "the audio subsystem must be released";
  audio.Shutdown();  // a second shut-down does nothing
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

TEST(AudioSystem, QsAudioNullStartingWithZeroUsesTheNormalDevice) {
  setenv("QS_AUDIO_NULL", "0", 1);
  test::LogCapture log;
  AudioSystem audio;
  ASSERT_TRUE(audio.Init()) << "the start never fails for want of a sound card";
  EXPECT_FALSE(log.Contains("(QS_AUDIO_NULL)"));
  if (CurrentDriver() == "dummy") {
    EXPECT_TRUE(log.Has("warn ", "Audio device unavailable - mixing to a silent one"));
  }
  audio.Shutdown();
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

TEST(AudioSystem, SelectOutputKeepsTheOutputWhenNoDeviceMatches) {
  setenv("QS_AUDIO_NULL", "1", 1);
  AudioSystem audio;
  EXPECT_FALSE(audio.SelectOutput(L"", {"Speakers"})) << "not initialised yet";
  ASSERT_TRUE(audio.Init());
  test::LogCapture log;
  EXPECT_FALSE(audio.SelectOutput(L"", {"no such device anywhere"}));
  EXPECT_TRUE(log.Lines().empty()) << "a failed choice changes and says nothing";
  EXPECT_TRUE(audio.SelectOutput(L"", {})) << "no id and no names go back to the default";
  EXPECT_TRUE(log.Has("info ", "Audio: playing through the default output"));
  EXPECT_EQ(CurrentDriver(), "dummy");
}

TEST(AudioSystem, BusNamesAndVolumes) {
  const struct {
    Bus bus;
    const char* name;
  } cases[] = {
      {Bus::Master, "master"}, {Bus::Music, "music"},           {Bus::Effects, "effects"},
      {Bus::Voice, "voice"},   {Bus::Ambience, "ambience"},     {Bus::None, "?"},
      {static_cast<Bus>(-1), "?"}, {static_cast<Bus>(6), "?"},
  };
  for (const auto& c : cases) EXPECT_STREQ(AudioSystem::BusName(c.bus), c.name) << static_cast<int>(c.bus);

  AudioSystem audio;  // volumes exist before any device
  for (int i = 0; i < AudioSystem::kBusCount; ++i) EXPECT_EQ(audio.BusVolume(static_cast<Bus>(i)), 1.0f);
  audio.BusVolume(Bus::Music) = 1.7f;  // kept unclamped; the mixer clamps
  audio.BusVolume(Bus::None) = 0.25f;  // no bus is master
  EXPECT_EQ(audio.BusVolume(Bus::Music), 1.7f);
  EXPECT_EQ(audio.BusVolume(Bus::Master), 0.25f);
  EXPECT_EQ(audio.BusVolume(Bus::Effects), 1.0f);
}

}  // namespace
}  // namespace qs
