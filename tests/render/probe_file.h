// Writes "QSLP" light-probe files for tests: a header and per-probe SH and distances.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <glm/vec3.hpp>

namespace qs::test {

struct ProbeFile {
  uint32_t version = 2;
  int32_t nx = 1, ny = 1, nz = 1;
  glm::vec3 origin{0.0f};
  float spacing = 1.0f;
  std::vector<std::array<float, 27>> sh;          // one per probe; missing ones are zero
  std::vector<std::array<float, 6>> distances;    // one per probe (version 2); missing ones 10000
  const char* magic = "QSLP";

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out;
    auto put = [&](const void* p, size_t n) {
      const uint8_t* b = static_cast<const uint8_t*>(p);
      out.insert(out.end(), b, b + n);
    };
    put(magic, 4);
    put(&version, 4);
    put(&nx, 4);
    put(&ny, 4);
    put(&nz, 4);
    put(&origin, 12);
    put(&spacing, 4);
    const size_t count = nx > 0 && ny > 0 && nz > 0 ? static_cast<size_t>(nx) * ny * nz : 0;
    for (size_t i = 0; i < count; ++i) {
      std::array<float, 27> c{};
      if (i < sh.size()) c = sh[i];
      put(c.data(), sizeof c);
    }
    if (version == 2) {
      for (size_t i = 0; i < count; ++i) {
        std::array<float, 6> d;
        d.fill(10000.0f);
        if (i < distances.size()) d = distances[i];
        put(d.data(), sizeof d);
      }
    }
    return out;
  }
  void Write(const std::filesystem::path& path) const {
    const std::vector<uint8_t> bytes = Bytes();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
};

// SH whose constant term is `value` in every channel.
inline std::array<float, 27> ConstantSh(float value) {
  std::array<float, 27> c{};
  c[0] = c[1] = c[2] = value;
  return c;
}

}  // namespace qs::test
