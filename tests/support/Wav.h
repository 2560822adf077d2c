// A sine tone written as a 16-bit PCM mono WAV file, for tests that give a level a sound without
// depending on an audio library's writer.
#pragma once

#include <filesystem>

namespace qs::test {

// Writes seconds of a sine of the frequency (amplitude 0..1) at the rate; false when the file
// can't be written.
bool WriteToneWav(const std::filesystem::path& path, double hz, double seconds, double amplitude = 0.5,
                  int rate = 44100);

}  // namespace qs::test
