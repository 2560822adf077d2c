/*
 * Builds GL programs from shader sources held in a table in memory and sets their uniforms. A
 * stage is looked up by name, has its includes expanded and its defines inserted, and is then
 * compiled; linking puts the stages into a program owned by the Shader object. Uniform locations
 * are cached per program, so the cache is emptied or exchanged whenever the program is. The
 * setters act on the program in use, so Use must come before them. Failures are logged and
 * reported through a zero name or false.
 */
#include "render/Shader.h"

#include "app/core/GlLoader.h"
#include "app/core/Log.h"

#include <utility>
#include <vector>

namespace qs {
namespace {

// The source itself is depth 0, so includes may nest eight deep. Past that an include line is
// copied as it stands, which also ends a file that includes itself.
constexpr int kMaxIncludeDepth = 7;
constexpr GLsizei kInfoLogSize = 4096;

// The %.*s format takes its length as an int, and a string_view need not end in a zero byte.
int Size(std::string_view text) { return static_cast<int>(text.size()); }

// The file name of an include line, or false when the line is not one.
bool IncludeName(std::string_view line, std::string_view& name) {
  // The directive must start in the first column and use double quotes; an indented or
  // angle-bracket include is not recognised.
  if (line.size() < 8 || !line.starts_with("#include")) return false;
  size_t open = line.find('"');
  if (open == std::string_view::npos) return false;
  size_t close = line.find('"', open + 1);
  if (close == std::string_view::npos) return false;
  name = line.substr(open + 1, close - open - 1);
  return true;
}

}  // namespace

// A missing name and an empty source both give an empty view, so callers cannot tell them apart.
std::string_view FindShaderSource(ShaderLibrary table, std::string_view name) {
  for (const ShaderSource& record : table) {
    if (record.Name() == name) return record.Text();
  }
  return {};
}

// Replaces each include line with the included text, itself expanded one level deeper. There is no
// include guard: a file named twice is inserted twice.
std::string ExpandIncludes(ShaderLibrary table, std::string_view source, int depth) {
  std::string out;
  out.reserve(source.size() + 64);
  size_t start = 0;
  while (start < source.size()) {
    size_t end = source.find('\n', start);
    // The last line may lack a newline; taking the end of the text keeps it from being lost.
    if (end == std::string_view::npos) end = source.size();
    std::string_view line = source.substr(start, end - start);
    std::string_view name;
    if (depth <= kMaxIncludeDepth && IncludeName(line, name)) {
      const ShaderSource* found = nullptr;
      for (const ShaderSource& record : table) {
        if (record.Name() == name) {
          found = &record;
          break;
        }
      }
      if (found) {
        out += ExpandIncludes(table, found->Text(), depth + 1);
      } else {
        // Expansion goes on with an empty line in place of the include, so the fault usually shows
        // up again as a compile error.
        Log("error", "Shader include '%.*s' is not embedded", Size(name), name.data());
      }
    } else {
      out += line;
    }
    // Every line gets a newline, the last one too, so "a\nb" becomes "a\nb\n". Line numbers in
    // compile logs refer to this expanded text, not to the source file.
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string PrepareShaderSource(ShaderLibrary table, std::string_view source, std::string_view defines) {
  std::string text = source.size() >= 8 && source.find("#include") != std::string_view::npos
                         ? ExpandIncludes(table, source, 0)
                         : std::string(source);
  if (defines.empty()) return text;
  size_t newline = text.find('\n');
  if (newline == std::string::npos) return std::string(defines) + text;
  // GLSL wants #version ahead of everything but comments and blanks, so the defines go in after
  // the first line. They must end with a newline themselves, or the last one would join the
  // source's second line.
  text.insert(newline + 1, defines);
  return text;
}

// Returns a shader the caller must delete, or 0 when the name is unknown or compilation fails; the
// reason is logged and nothing is left allocated.
uint32_t CompileShaderStage(uint32_t stage, std::string_view name, std::string_view defines, ShaderLibrary table) {
  const ShaderSource* found = nullptr;
  for (const ShaderSource& record : table) {
    if (record.Name() == name) {
      found = &record;
      break;
    }
  }
  if (!found) {
    Log("error", "Shader '%.*s' is not embedded", Size(name), name.data());
    return 0;
  }
  GLuint shader = glCreateShader(stage);
  std::string text = PrepareShaderSource(table, found->Text(), defines);
  const GLchar* pointer = text.data();
  GLint length = static_cast<GLint>(text.size());
  glShaderSource(shader, 1, &pointer, &length);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    std::vector<char> log(kInfoLogSize, '\0');
    glGetShaderInfoLog(shader, kInfoLogSize, nullptr, log.data());
    Log("error", "Compiling %.*s:\n%s", Size(name), name.data(), log.data());
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

Shader::~Shader() { Release(); }

// The cached locations must go with the program, since they mean nothing for another one.
void Shader::Release() {
  // A renderer that never had a context (a Vulkan run) has no program and no function pointers.
  if (program != 0 && glDeleteProgram != nullptr) glDeleteProgram(program);
  program = 0;
  locations.clear();
}

// Links the stages already attached to program. The second name only serves the log message and is
// empty for a compute program.
bool Shader::Finish(std::string_view what, std::string_view second) {
  glLinkProgram(program);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok) return true;
  std::vector<char> log(kInfoLogSize, '\0');
  glGetProgramInfoLog(program, kInfoLogSize, nullptr, log.data());
  if (second.empty()) {
    Log("error", "Linking %.*s:\n%s", Size(what), what.data(), log.data());
  } else {
    Log("error", "Linking %.*s + %.*s:\n%s", Size(what), what.data(), Size(second), second.data(), log.data());
  }
  return false;
}

bool Shader::Link(std::string_view vertex, std::string_view fragment, std::string_view defines, ShaderLibrary table) {
  GLuint vs = CompileShaderStage(GL_VERTEX_SHADER, vertex, defines, table);
  GLuint fs = CompileShaderStage(GL_FRAGMENT_SHADER, fragment, defines, table);
  // Both stages are compiled before this test, so one run logs the errors of both.
  if (!vs || !fs) {
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    return false;
  }
  // The old program is released only once both stages have compiled, so a compile error during a
  // reload leaves the previous program in place.
  Release();
  program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  bool ok = Finish(vertex, fragment);
  // An attached shader is only marked for deletion and goes away with the program, so this is
  // right whether or not linking worked.
  glDeleteShader(vs);
  glDeleteShader(fs);
  return ok;
}

bool Shader::LinkCompute(std::string_view compute, ShaderLibrary table) {
  GLuint cs = CompileShaderStage(GL_COMPUTE_SHADER, compute, {}, table);
  if (!cs) return false;
  Release();
  program = glCreateProgram();
  glAttachShader(program, cs);
  bool ok = Finish(compute, {});
  glDeleteShader(cs);
  return ok;
}

void Shader::Use() const { glUseProgram(program); }

// The cache is keyed by the pointer, not the text, so pass string literals or names that outlive
// the Shader. A reused buffer would return the location of an earlier name. A missing uniform is
// cached as -1, which the glUniform calls ignore.
int32_t Shader::Location(const char* name) {
  auto found = locations.find(name);
  if (found != locations.end()) return found->second;
  int32_t location = glGetUniformLocation(program, name);
  locations.emplace(name, location);
  return location;
}

// Skips the cache, so names built at run time can be looked up here.
int32_t Shader::LocationOf(const std::string& name) const { return glGetUniformLocation(program, name.c_str()); }

void Shader::SetMat4(const char* name, const glm::mat4& value) {
  glUniformMatrix4fv(Location(name), 1, GL_FALSE, &value[0][0]);
}
void Shader::SetVec2(const char* name, const glm::vec2& value) { glUniform2f(Location(name), value.x, value.y); }
void Shader::SetVec3(const char* name, const glm::vec3& value) { glUniform3fv(Location(name), 1, &value.x); }
void Shader::SetVec4(const char* name, const glm::vec4& value) { glUniform4fv(Location(name), 1, &value.x); }
void Shader::SetInt(const char* name, int32_t value) { glUniform1i(Location(name), value); }
void Shader::SetUint(const char* name, uint32_t value) { glUniform1ui(Location(name), value); }
void Shader::SetFloat(const char* name, float value) { glUniform1f(Location(name), value); }

// Locations travel with their program, so each object stays consistent after the exchange.
void Shader::Swap(Shader& other) {
  std::swap(program, other.program);
  locations.swap(other.locations);
}

// Carries uniform values from one program to another by name, walking the destination's active
// uniforms. It leaves the destination in use; the source is only queried.
void Shader::CopyUniforms(Shader& destination, const Shader& source) {
  if (destination.program == 0 || source.program == 0) return;
  destination.Use();
  GLint count = 0;
  glGetProgramiv(destination.program, GL_ACTIVE_UNIFORMS, &count);
  for (GLint u = 0; u < count; ++u) {
    char buffer[256] = {};
    GLint size = 0;
    GLenum type = 0;
    glGetActiveUniform(destination.program, static_cast<GLuint>(u), sizeof buffer, nullptr, &size, &type, buffer);
    std::string name = buffer;
    if (name.starts_with("gl_")) continue;
    // GL reports an array once, as its first element plus a size. A uniform reported as
    // "weights[0]" with size 4 becomes the base "weights", and the loop below copies weights[0] to
    // weights[3].
    bool array = name.size() > 3 && name.ends_with("[0]");
    std::string base = array ? name.substr(0, name.size() - 3) : name;
    for (GLint e = 0; e < (array ? size : 1); ++e) {
      // Names made here live only for this call: they must not enter the pointer-keyed cache.
      std::string element = array ? base + "[" + std::to_string(e) + "]" : base;
      GLint to = destination.LocationOf(element);
      GLint from = source.LocationOf(element);
      // A uniform absent from the source keeps the destination's value. Members of uniform blocks
      // have no location and are skipped too.
      if (to < 0 || from < 0) continue;
      GLint iv[16] = {};
      GLuint uv[4] = {};
      GLfloat fv[16] = {};
      // The type is the destination's, so a uniform of the same name is expected to have the same
      // type in both programs.
      switch (type) {
        case GL_INT:
        case GL_BOOL:
          glGetUniformiv(source.program, from, iv);
          glUniform1iv(to, 1, iv);
          break;
        case GL_UNSIGNED_INT:
          glGetUniformuiv(source.program, from, uv);
          glUniform1uiv(to, 1, uv);
          break;
        case GL_FLOAT:
          glGetUniformfv(source.program, from, fv);
          glUniform1fv(to, 1, fv);
          break;
        case GL_FLOAT_VEC2:
          glGetUniformfv(source.program, from, fv);
          glUniform2fv(to, 1, fv);
          break;
        case GL_FLOAT_VEC3:
          glGetUniformfv(source.program, from, fv);
          glUniform3fv(to, 1, fv);
          break;
        case GL_FLOAT_VEC4:
          glGetUniformfv(source.program, from, fv);
          glUniform4fv(to, 1, fv);
          break;
        case GL_INT_VEC2:
          glGetUniformiv(source.program, from, iv);
          glUniform2iv(to, 1, iv);
          break;
        case GL_INT_VEC3:
          glGetUniformiv(source.program, from, iv);
          glUniform3iv(to, 1, iv);
          break;
        case GL_INT_VEC4:
          glGetUniformiv(source.program, from, iv);
          glUniform4iv(to, 1, iv);
          break;
        case GL_FLOAT_MAT3:
          glGetUniformfv(source.program, from, fv);
          // glGetUniform returns matrices column by column, the order expected here, so no
          // transpose is needed.
          glUniformMatrix3fv(to, 1, GL_FALSE, fv);
          break;
        case GL_FLOAT_MAT4:
          glGetUniformfv(source.program, from, fv);
          glUniformMatrix4fv(to, 1, GL_FALSE, fv);
          break;
        default:
          break;  // samplers and images take their units from the sources' bindings
      }
    }
  }
}

}  // namespace qs
