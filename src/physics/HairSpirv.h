// The hair stages as SPIR-V, compiled at build time (cmake/HairSpirv.cmake) and carried in the
// program: one record per "<stage>.spv", sorted byte-wise by file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qs::hair {

struct SpirvModule {
  const char* name;
  size_t nameSize;
  const char* text;  // the module's bytes
  size_t textSize;

  std::string_view Name() const { return {name, nameSize}; }
};

extern const std::span<const SpirvModule> SpirvTable;

// The embedded module of that file name (exactly, e.g. "HairTeleport.spv") as words; false with
// error "no embedded SPIR-V <name> (cmake/HairSpirv.cmake)" when the table has none.
bool LoadEmbeddedSpirv(std::string_view name, std::vector<uint32_t>& words, std::string& error);

}  // namespace qs::hair
