// Strand points as the Blender add-on writes them: little-endian floats, three a point, in Base64.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace qs::test {

// Copies the points into one byte array and encodes it three bytes to four characters; no points
// give an empty string.
inline std::string Base64Points(const std::vector<glm::vec3>& points) {
  std::vector<uint8_t> bytes(points.size() * 12);
  // Each copy takes x, y and z as 12 adjacent bytes in the machine's own byte order.
  for (size_t i = 0; i < points.size(); ++i) std::memcpy(&bytes[i * 12], &points[i].x, 12);
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // One point's 12 bytes make 4 groups, so 16 characters.
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t n = (uint32_t(bytes[i]) << 16) | (i + 1 < bytes.size() ? uint32_t(bytes[i + 1]) << 8 : 0) |
                       (i + 2 < bytes.size() ? uint32_t(bytes[i + 2]) : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace qs::test
