// The RIFF header and the samples, little-endian as WAV requires.
#include "support/Wav.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <vector>

namespace qs::test {

namespace {

// Appends the low byte first: 0x1234 in 2 bytes becomes 0x34, 0x12.
void Put(std::vector<char>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

bool WriteToneWav(const std::filesystem::path& path, double hz, double seconds, double amplitude, int rate) {
  const uint32_t frames = static_cast<uint32_t>(seconds * rate);
  const uint32_t dataBytes = frames * 2;
  std::vector<char> out;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The size of all that follows this field: 4 for "WAVE", 24 for the fmt chunk, 8 for the data
  // chunk's header, then the samples.
  Put(out, 36 + dataBytes, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put(out, 16, 4);
  Put(out, 1, 2);  // PCM
  Put(out, 1, 2);  // mono
  Put(out, static_cast<uint32_t>(rate), 4);
  // Bytes per second, then bytes per frame, then bits per sample; all three follow from one 16-bit
  // channel.
  Put(out, static_cast<uint32_t>(rate) * 2, 4);
  Put(out, 2, 2);
  Put(out, 16, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  Put(out, dataBytes, 4);
  const double step = 2.0 * 3.14159265358979323846 * hz / rate;
  for (uint32_t i = 0; i < frames; ++i) {
    const auto sample = static_cast<int16_t>(std::lround(32767.0 * amplitude * std::sin(step * i)));
    // Going through uint16_t keeps the two's complement bits, so -1 is written as FF FF.
    Put(out, static_cast<uint16_t>(sample), 2);
  }
  std::ofstream file(path, std::ios::binary);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  // A failed open leaves the stream failed as well, so this one test covers it.
  return static_cast<bool>(file);
}

}  // namespace qs::test
