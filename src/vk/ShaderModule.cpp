// Loading, include expansion, preambles, the OpenGL-style rewrite and glslang's compile.
#include "vk/ShaderModule.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include "app/core/Log.h"
#include "scene/ChangeStamp.h"
#include "render/ShaderTable.h"

namespace qs::vk {

namespace {

// Calls `line` for each line of the text split at "\n"; a last line without one counts too.
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& line) {
  // An empty text gives no call, and a "\n" at the very end adds no empty last line: "a\n\nb\n"
  // gives "a", "" and "b". The pieces are views into the text, which must outlive them.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    line(text.substr(start, end - start));
    start = end + 1;
  }
}

// SPIR-V already made in this process, by its whole input: a renderer made again (a device lost, a
// settings change, another context in the same process) gets the same words without glslang. Two
// unrelated 64-bit hashes of the input name an entry; a failed compile is never kept.
struct SpirvMemory {
  struct Key {
    uint64_t a = 0, b = 0;
    // b decides only when a is equal, so two inputs meet in one entry only if both hashes agree.
    bool operator<(const Key& o) const { return a != o.a ? a < o.a : b < o.b; }
  };
  // Guards `words`. BuildShaderSpirv holds it for the look-up and for the insertion, but not while
  // glslang runs.
  std::mutex lock;
  std::map<Key, std::vector<uint32_t>> words;

  // Hashes what reaches glslang. The shader's name and the OpenGL-style flag aren't part of the
  // key: the text comes in already expanded and rewritten, so their effect is in it.
  static Key KeyOf(const std::string& text, const std::string& preamble, ShaderStage stage, SpirvTarget target) {
    const char kind[2] = {static_cast<char>(stage), static_cast<char>(target)};
    uint64_t a = ChangeStamp(kind, sizeof kind);
    a = ChangeStamp(preamble, a);
    // Separates the preamble from the text: without it "ab" followed by "c" and "a" followed by
    // "bc" would be the same run of bytes.
    a = ChangeStamp("\xFF", 1, a);
    a = ChangeStamp(text, a);
    const std::hash<std::string_view> hash;
    uint64_t b = hash(text);
    b ^= hash(preamble) + 0x9e3779b97f4a7c15ull + (b << 6) + (b >> 2);
    // The stage sits above the low eight bits and the target within them, so two different pairs
    // can't give one number: Fragment with Vulkan13 is 1 << 8 | 2 = 258.
    b ^= (static_cast<uint64_t>(stage) << 8 | static_cast<uint64_t>(target)) * 0x9e3779b97f4a7c15ull;
    return {a, b};
  }
};

SpirvMemory& Spirv() {
  static SpirvMemory memory;
  return memory;
}

// Texts read from QS_SHADER_DIR, kept for the run so the views handed out stay valid.
struct ShaderFolderMemory {
  std::mutex lock;
  // std::less<> lets find take a string_view without making a string. The map's nodes don't move,
  // so inserting one text leaves the views of the others intact.
  std::map<std::string, std::string, std::less<>> texts;
};

ShaderFolderMemory& FolderMemory() {
  static ShaderFolderMemory memory;
  return memory;
}

// Strips spaces only, not tabs. A text of nothing but spaces gives an empty view, which the caller
// takes as "no name here".
std::string_view Trim(std::string_view text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

EShLanguage GlslangStage(ShaderStage stage) {
  switch (stage) {
    case ShaderStage::Vertex: return EShLangVertex;
    case ShaderStage::Fragment: return EShLangFragment;
    case ShaderStage::Task: return EShLangTask;
    case ShaderStage::Mesh: return EShLangMesh;
    // Leaves the switch for the return below it, so every path returns a value without a default
    // case.
    case ShaderStage::Compute: break;
  }
  return EShLangCompute;
}

}  // namespace

ShaderStage ShaderStageOf(std::string_view name) {
  // Only what follows the last dot counts: "sky.frag" is a fragment shader, but "sky.frag.glsl"
  // and a name without a dot are compute.
  size_t dot = name.rfind('.');
  std::string_view ending = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (ending == "vert") return ShaderStage::Vertex;
  if (ending == "frag") return ShaderStage::Fragment;
  if (ending == "task") return ShaderStage::Task;
  if (ending == "mesh") return ShaderStage::Mesh;
  return ShaderStage::Compute;
}

SpirvTarget SpirvTargetFor(uint32_t apiVersion) {
  // major/minor of the VK_MAKE_API_VERSION encoding, variant bits left out
  uint32_t major = (apiVersion >> 22) & 0x7f;
  // For version 1.2 the value is (1 << 22) | (2 << 12) = 4202496, which gives major 1 and minor 2
  // here.
  uint32_t minor = (apiVersion >> 12) & 0x3ff;
  if (major == 1 && minor < 2) return SpirvTarget::Vulkan11;
  if (major == 1 && minor < 3) return SpirvTarget::Vulkan12;
  if (major < 1) return SpirvTarget::Vulkan11;
  // Versions above 1.3 land here too and get the highest environment there is.
  return SpirvTarget::Vulkan13;
}

std::string_view LoadShaderSource(std::string_view name) {
  const char* folder = std::getenv("QS_SHADER_DIR");
  if (folder && *folder) {
    ShaderFolderMemory& memory = FolderMemory();
    // Held while the file is read, so threads asking for the same name read it once. It is
    // released on return, which lets ExpandIncludes come back here for the included names.
    std::lock_guard<std::mutex> hold(memory.lock);
    auto known = memory.texts.find(name);
    // Remembered by name alone: an edit to the file, or a change of the folder, isn't seen until
    // the program starts again.
    if (known != memory.texts.end()) return known->second;
    std::ifstream file(std::string(folder) + "/" + std::string(name), std::ios::binary);
    if (file) {
      std::ostringstream text;
      text << file.rdbuf();
      // a folder of that name opens but doesn't read: it counts as a file that did not open
      if (!file.bad()) {
        Log("info ", "Vulkan: %.*s from %s", static_cast<int>(name.size()), name.data(), folder);
        return memory.texts.emplace(std::string(name), std::move(text).str()).first->second;
      }
    }
  }
  return FindEmbeddedShader(name);
}

std::string ExpandIncludes(std::string_view name, std::vector<std::string>& expanded) {
  for (const std::string& done : expanded) {
    if (done == name) return {};
  }
  // Entered before its own lines are read, so a file that includes itself, directly or in a
  // circle, gets an empty text instead of endless recursion.
  expanded.emplace_back(name);

  static constexpr std::string_view kInclude = "#include \"";
  std::string out;
  ForEachLine(LoadShaderSource(name), [&](std::string_view line) {
    size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line.substr(first, kInclude.size()) == kInclude) {
      std::string_view rest = line.substr(first + kInclude.size());
      std::string_view included = rest.substr(0, rest.find('"'));
      out += ExpandIncludes(included, expanded);
    } else {
      out += line;
    }
    // An included text already ends in a newline, so its include leaves one more blank line. Line
    // numbers in glslang's log therefore count the expanded text, not the files.
    out += '\n';
  });
  return out;
}

std::string MoveUniformsToPushConstants(std::string_view source) {
  std::vector<std::string> kept;
  std::string members;
  std::string defines;

  ForEachLine(source, [&](std::string_view line) {
    // Only lines that begin with "uniform " in the first column are moved. Samplers and images
    // can't be members of a block, and a brace means the line already opens one; a line beginning
    // with "layout(" stays as it is too.
    bool looseUniform = line.starts_with("uniform ") && line.find("sampler") == std::string_view::npos &&
                        line.find("image") == std::string_view::npos && line.find('{') == std::string_view::npos;
    if (looseUniform) {
      std::string_view afterKeyword = line.substr(8);
      size_t space = afterKeyword.find(' ');
      std::string_view type = afterKeyword.substr(0, space);
      std::string_view names = space == std::string_view::npos ? std::string_view{} : afterKeyword.substr(space + 1);
      names = names.substr(0, names.find(';'));
      for (;;) {
        size_t comma = names.find(',');
        std::string_view each = Trim(names.substr(0, comma));
        if (!each.empty()) {
          // "uniform vec2 a, b;" becomes the members "vec2 a_;" and "vec2 b_;", with "#define a
          // qsGlUniforms.a_" and the same for b, so the shader's body needs no change.
          members.append("  ").append(type).append(" ").append(each).append("_;\n");
          defines.append("#define ").append(each).append(" qsGlUniforms.").append(each).append("_\n");
        }
        if (comma == std::string_view::npos) break;
        names = names.substr(comma + 1);
      }
      return;
    }
    // All of them get the same location, so this fits shaders with one input and one output at
    // most. Indented lines, such as parameters on lines of their own, aren't touched.
    if (line.starts_with("in ") || line.starts_with("out ")) {
      kept.push_back("layout(location = 0) " + std::string(line));
      return;
    }
    kept.emplace_back(line);
  });

  // GLSL doesn't allow a block without members.
  if (members.empty()) members = "  int unused_;\n";
  std::string out;
  out.reserve(source.size() + members.size() + defines.size() + 128);
  // "#version" must come before any declaration, so the first kept line goes ahead of the block.
  // The other lines follow the defines, or their uses of the uniforms wouldn't be replaced.
  if (!kept.empty()) out.append(kept.front()).append("\n");
  out += "layout(push_constant) uniform QsGlUniforms {\n";
  out += members;
  out += "} qsGlUniforms;\n";
  out += defines;
  for (size_t i = 1; i < kept.size(); ++i) out.append(kept[i]).append("\n");
  return out;
}

// Some defines need two traits at once: QS_HALF comes only with lean shading, and QS_MOBILE only
// with a single target as well. The result becomes part of the preamble and so of the SPIR-V key:
// devices with different defines don't share words.
std::string ContextDefines(const ShaderDeviceTraits& traits) {
  std::string defines;
  if (!traits.descriptorIndexing) defines += "#define QS_FIXED_TEXTURES " + std::to_string(traits.fixedTextures) + "\n";
  if (!traits.clipDistance) defines += "#define QS_NO_CLIP_DISTANCE 1\n";
  if (traits.leanShading) defines += "#define QS_LEAN 1\n";
  if (traits.leanShading && traits.shaderHalf) defines += "#define QS_HALF 1\n";
  if (traits.singleTarget) defines += "#define QS_SINGLE_TARGET 1\n";
  if (traits.singleTarget && traits.leanShading) defines += "#define QS_VERTEX_LAMPS 1\n#define QS_MOBILE 1\n";
  if (traits.msaaSamples != 1) defines += "#define QS_MSAA 1\n";
  return defines;
}

void InitialiseGlslang() {
  static std::once_flag once;
  std::call_once(once, [] { glslang::InitializeProcess(); });
}

GlslResult CompileGlsl(std::string_view name, const std::string& text, ShaderStage stage,
                       const std::string& preamble, SpirvTarget target, std::vector<uint32_t>& words,
                       std::string& log) {
  InitialiseGlslang();
  EShLanguage language = GlslangStage(stage);
  glslang::EShTargetClientVersion client = glslang::EShTargetVulkan_1_3;
  glslang::EShTargetLanguageVersion spirv = glslang::EShTargetSpv_1_6;
  if (target == SpirvTarget::Vulkan11) {
    client = glslang::EShTargetVulkan_1_1;
    spirv = glslang::EShTargetSpv_1_3;
  } else if (target == SpirvTarget::Vulkan12) {
    client = glslang::EShTargetVulkan_1_2;
    spirv = glslang::EShTargetSpv_1_5;
  }

  // glslang keeps the pointers it is given, so the name and the three arrays are declared before
  // the shader and outlive it. The copy also supplies the closing zero that a string_view may
  // lack.
  std::string shaderName(name);
  const char* strings[] = {text.c_str()};
  const int lengths[] = {static_cast<int>(text.size())};
  const char* names[] = {shaderName.c_str()};
  glslang::TShader shader(language);
  shader.setStringsWithLengthsAndNames(strings, lengths, names, 1);
  if (!preamble.empty()) shader.setPreamble(preamble.c_str());
  shader.setEnvInput(glslang::EShSourceGlsl, language, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, client);
  shader.setEnvTarget(glslang::EShTargetSpv, spirv);
  EShMessages messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
  glslang::TShader::ForbidIncluder includer;
  // 460 without a profile is only the default for a text with no "#version" line; as the default
  // isn't forced, the text's own version wins.
  if (!shader.parse(GetDefaultResources(), 460, ENoProfile, false, false, messages, includer)) {
    log = shader.getInfoLog();
    return GlslResult::ParseFailed;
  }
  // The program refers to the shader, so it must be declared after it and be destroyed first.
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) {
    log = program.getInfoLog();
    return GlslResult::LinkFailed;
  }
  words.clear();
  glslang::GlslangToSpv(*program.getIntermediate(language), words);
  return GlslResult::Compiled;
}

bool BuildShaderSpirv(std::string_view name, bool openGlStyle, std::string_view defines,
                      const ShaderDeviceTraits& traits, ShaderCompileTotals& totals,
                      std::vector<uint32_t>& words) {
  std::vector<std::string> expanded;
  std::string text = ExpandIncludes(name, expanded);
  // "#version " is nine characters long, so the three from offset 9 are the number: "#version 450"
  // becomes "#version 460". This happens only when the caller passes defines.
  if (!defines.empty() && text.starts_with("#version 450")) text.replace(9, 3, "460");
  if (openGlStyle) text = MoveUniformsToPushConstants(text);
  std::string printable(name);
  if (text.size() < 2) {
    Log("error", "Vulkan: no shader %s", printable.c_str());
    return false;
  }

  std::string preamble(defines);
  // The context's lines are joined on directly, so `defines` must end its own last line with a
  // newline.
  preamble += ContextDefines(traits);
  auto start = std::chrono::steady_clock::now();
  const ShaderStage stage = ShaderStageOf(name);
  const SpirvTarget target = SpirvTargetFor(traits.apiVersion);
  const SpirvMemory::Key key = SpirvMemory::KeyOf(text, preamble, stage, target);
  {
    SpirvMemory& memory = Spirv();
    std::lock_guard<std::mutex> lock(memory.lock);
    // Empty words stand for "not found" below, and they are also what the caller is left with when
    // compiling fails.
    if (auto found = memory.words.find(key); found != memory.words.end()) words = found->second;
    else words.clear();
  }
  if (!words.empty()) {
    totals.shaderCompileMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Words taken from memory count as a compiled shader too, with the short time the look-up
    // took.
    totals.shadersCompiled += 1;
    return true;
  }
  std::string log;
  GlslResult result = CompileGlsl(name, text, stage, preamble, target, words, log);
  if (result == GlslResult::ParseFailed) {
    Log("error", "Vulkan: compiling %s:\n%s", printable.c_str(), log.c_str());
    return false;
  }
  if (result == GlslResult::LinkFailed) {
    Log("error", "Vulkan: linking %s:\n%s", printable.c_str(), log.c_str());
    return false;
  }
  {
    SpirvMemory& memory = Spirv();
    std::lock_guard<std::mutex> lock(memory.lock);
    // Two threads may have compiled the same input at once; emplace keeps the first entry, and the
    // second thread still returns its own words.
    memory.words.emplace(key, words);
  }
  totals.shaderCompileMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  totals.shadersCompiled += 1;
  return true;
}

void ReportShaderCompileTotals(const ShaderCompileTotals& totals) {
  if (totals.shadersCompiled == 0) return;
  Log("info ", "Vulkan: %d shaders compiled in %.0f ms (GLSL to SPIR-V, at startup)",
      static_cast<int>(totals.shadersCompiled), totals.shaderCompileMs);
}

}  // namespace qs::vk
