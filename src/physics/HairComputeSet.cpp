// Loading the hair stages on a compute system.
#include "physics/HairComputeSet.h"

namespace qs {

// Fills shaders in table order, all or nothing: a null system or one failed stage empties the set.
bool HairComputeSet::LoadShaders(std::string& error) {
  const auto& stages = hair::Stages();
  for (size_t i = 0; i < stages.size(); ++i) {
    shaders[i] = system ? system->CreateShader(stages[i].name, error) : nullptr;
    if (!shaders[i]) {
      shaders = {};
      return false;
    }
  }
  return true;
}

const compute::Shader& HairComputeSet::Stage(const char* name) const {
  const hair::StageEntry* stage = hair::FindStage(name);
  // The pointer offset is the index, so name must be in the table.
  return *shaders[static_cast<size_t>(stage - hair::Stages().data())];
}

}  // namespace qs
