// Name look-up in the embedded shader table (the table itself is generated at build time).
#include "render/ShaderTable.h"

namespace qs {

std::string_view FindEmbeddedShader(std::string_view name) {
  // a linear scan from the first record: the table is small and looked up a few hundred times a run
  for (const ShaderSource& source : ShaderTable) {
    if (source.Name() == name) return source.Text();
  }
  return {};
}

}  // namespace qs
