// The GLSL sources of src/shaders/, carried inside the program: one read-only table of {name, text}
// records sorted byte-wise by file name, generated at build time (cmake/Embedded.cmake). Both
// renderers, the shader modules, the shader command and the pipeline-cache key read it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace qs {

struct ShaderSource {
  const char* name;
  size_t nameSize;
  const char* text;
  size_t textSize;

  std::string_view Name() const { return {name, nameSize}; }
  std::string_view Text() const { return {text, textSize}; }
};

// Every embedded shader, in name order; any thread may read it.
extern const std::span<const ShaderSource> ShaderTable;

// The embedded text of the named shader; empty when the table has no such name.
std::string_view FindEmbeddedShader(std::string_view name);

}  // namespace qs
