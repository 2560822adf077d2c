// The OpenGL renderer's program object: programs built from the GLSL sources carried in the
// executable (a table of {name, text} records, the embedded one unless a caller hands another), with
// a block of "#define" lines after each source's "#version" line and "#include" lines resolved from
// the same table. Failures are logged at "error" and reported by the return value only.
// Main thread only, with an OpenGL context current.
#pragma once

#include "render/ShaderTable.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qs {

using ShaderLibrary = std::span<const ShaderSource>;

// The named source of the table (exact, case-sensitive, first match); empty when it has none.
std::string_view FindShaderSource(ShaderLibrary table, std::string_view name);

// The source with its include lines replaced by the included files' expansions (at most eight levels
// deep; deeper include lines stay as text). A missing file logs "Shader include '%.*s' is not
// embedded" and its line is dropped. Every line of the result ends with '\n'.
std::string ExpandIncludes(ShaderLibrary table, std::string_view source, int depth);

// The source as it is compiled: includes expanded, the define block after the first line.
std::string PrepareShaderSource(ShaderLibrary table, std::string_view source, std::string_view defines);

// A compiled shader object of the stage (GL_VERTEX_SHADER, GL_FRAGMENT_SHADER, GL_COMPUTE_SHADER), or
// 0 with "Shader '%.*s' is not embedded" or "Compiling %.*s:\n%s" logged.
uint32_t CompileShaderStage(uint32_t stage, std::string_view name, std::string_view defines,
                            ShaderLibrary table = ShaderTable);

class Shader {
 public:
  Shader() = default;
  // Deletes the program when there is one (and OpenGL is still there to take it).
  ~Shader();
  Shader(const Shader&) = delete;
  Shader& operator=(const Shader&) = delete;
  // Moving hands the program over; the moved-from object holds the other's (none for a new one).
  Shader(Shader&& other) noexcept { Swap(other); }
  Shader& operator=(Shader&& other) noexcept {
    Swap(other);
    return *this;
  }

  // Builds the program from a vertex and a fragment source with one define block; false when a stage
  // doesn't compile (no program made) or it doesn't link ("Linking %.*s + %.*s:\n%s"; the failed
  // program is kept).
  bool Link(std::string_view vertex, std::string_view fragment, std::string_view defines,
            ShaderLibrary table = ShaderTable);
  // The same for one compute source without defines ("Linking %.*s:\n%s").
  bool LinkCompute(std::string_view compute, ShaderLibrary table = ShaderTable);
  // Deletes the program and forgets the locations; nothing when there is none.
  void Release();
  // glUseProgram of the program.
  void Use() const;
  // The uniform's location, looked up once per name constant (the cache is keyed by the pointer, so
  // pass string literals only; -1 is cached too).
  int32_t Location(const char* name);
  // The location of a name built at run time, not cached.
  int32_t LocationOf(const std::string& name) const;

  // One uniform call each, on the program in use (call Use first).
  void SetMat4(const char* name, const glm::mat4& value);
  void SetVec2(const char* name, const glm::vec2& value);
  void SetVec3(const char* name, const glm::vec3& value);
  void SetVec4(const char* name, const glm::vec4& value);
  void SetInt(const char* name, int32_t value);
  void SetUint(const char* name, uint32_t value);
  void SetFloat(const char* name, float value);

  // Exchanges the programs and their location caches.
  void Swap(Shader& other);
  // Makes the destination current and gives each of its active non-sampler uniforms the value the
  // source program holds under the same name; nothing when either program is 0.
  static void CopyUniforms(Shader& destination, const Shader& source);

  uint32_t program = 0;
  std::unordered_map<const char*, int32_t> locations;

 private:
  bool Finish(std::string_view what, std::string_view second);
};

}  // namespace qs
