#include "vk/EmitSpirv.h"

#include "app/Log.h"

namespace qs {

// The shader compiler comes with the shader modules; until then the command fails plainly.
int EmitSpirv(const std::string& outputFolder, const std::string& listFile) {
  Log("error", "Shaders: the SPIR-V command is not built yet (%s, %s)", outputFolder.c_str(), listFile.c_str());
  return 1;
}

}  // namespace qs
