// The shader compile command, "--emit-spirv <output folder> <shader list file>": shaders of the
// embedded table (or of QS_SHADER_DIR) written as SPIR-V 1.3 files, without a window or a device,
// for consumers that take SPIR-V. The list can gather an OpenGL shader's loose uniforms into push
// constants (the define QS_GL_UNIFORMS), replace texts ("replace") and split combined samplers
// into textures and shared samplers ("samplers separate"). Runs alone in its process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

// Compiles the listed shaders to SPIR-V files in the output folder; 0 when every shader was
// written, 1 when the list can't be read ("--emit-spirv: can't read %s"), the folder can't be made
// or any shader failed (each failure logged with glslang's text).
int EmitSpirv(const std::string& outputFolder, const std::string& listFile);

}  // namespace qs

namespace qs::vk {

// One "replace" of the list: every occurrence of `from` becomes `to`.
struct TextReplacement {
  std::string from;
  std::string to;
};

// One shader entry of a list, with the replacements and the splitting that apply to it.
struct SpirvListEntry {
  std::string outputName;
  std::string inputName;
  std::string preamble;  // "#define W V\n" for each define word, in order
  bool openGlStyle = false;
  bool splitSamplers = false;
  std::vector<TextReplacement> replacements;
};

// The entries of a shader list text; lines the grammar doesn't know are skipped silently.
std::vector<SpirvListEntry> ParseShaderList(std::string_view text);

// Every occurrence of each pair's `from` replaced, the pairs in order; an empty `from` is skipped.
std::string ApplyReplacements(std::string text, const std::vector<TextReplacement>& replacements);

// Combined-sampler declarations ("layout(set = S, binding = B) uniform sampler2D N;") become a
// texture of their own plus one of three shared samplers of set 3; others stay as they are.
std::string SplitCombinedSamplers(const std::string& text);

// The text CompileGlShader hands glslang; false, with "no shader <name>" in error, when unknown.
bool PrepareGlShaderText(std::string_view name, const std::vector<TextReplacement>& replacements,
                         bool splitSamplers, bool openGlStyle, std::string& text, std::string& error);

// Compiles the shader for Vulkan 1.1 / SPIR-V 1.3 with the preamble; false with the missing
// shader or glslang's information log in `error`.
bool CompileGlShader(std::string_view name, const std::string& preamble, std::vector<uint32_t>& words,
                     std::string& error, const std::vector<TextReplacement>& replacements,
                     bool splitSamplers, bool openGlStyle);

}  // namespace qs::vk
