// Finding a hair stage's SPIR-V in the embedded table.
#include "physics/HairSpirv.h"

#include <algorithm>
#include <cstring>

namespace qs::hair {

bool LoadEmbeddedSpirv(std::string_view name, std::vector<uint32_t>& words, std::string& error) {
  const auto it = std::lower_bound(SpirvTable.begin(), SpirvTable.end(), name,
                                   [](const SpirvModule& m, std::string_view n) { return m.Name() < n; });
  if (it == SpirvTable.end() || it->Name() != name) {
    error = "no embedded SPIR-V " + std::string(name) + " (cmake/HairSpirv.cmake)";
    return false;
  }
  // The table's bytes have no alignment of their own; the words are a copy.
  words.assign((it->textSize + 3) / 4, 0u);
  std::memcpy(words.data(), it->text, it->textSize);
  return true;
}

}  // namespace qs::hair
