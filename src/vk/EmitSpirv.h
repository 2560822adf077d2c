// The shader compile command: "--emit-spirv <output folder> <shader list file>".
#pragma once

#include <string>

namespace qs {

// Compiles the listed shaders to SPIR-V files in the output folder; 0 when every shader was
// written, 1 otherwise.
int EmitSpirv(const std::string& outputFolder, const std::string& listFile);

}  // namespace qs
