// A BC7 block decoder for the tests, written from the format's bit layout and apart from the
// encoder, so an encoder fault shows as a wrong picture rather than cancelling out.
#pragma once

#include <cstdint>
#include <vector>

namespace qs::test {

// Decodes one block to 16 RGBA8 pixels; false for a mode this decoder doesn't read (0, 2, 3, 4)
// or a reserved mode, with the pixels then zero.
bool DecodeBc7Block(const uint8_t block[16], uint8_t pixels[64]);

// The mode of a block (0 to 7), -1 for the reserved all-zero first byte.
int Bc7BlockMode(const uint8_t block[16]);

// Decodes a whole level of blocks (row by row, ceil(w/4) x ceil(h/4)) to w x h RGBA8 pixels;
// false when a block didn't decode or the byte count is wrong.
bool DecodeBc7Image(const std::vector<uint8_t>& blocks, int width, int height, std::vector<uint8_t>& rgba);

// Peak signal-to-noise ratio in dB of two RGBA8 images over the chosen channels (3: RGB, 4: RGBA).
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int channels);

}  // namespace qs::test
