// Shader modules from the embedded GLSL: loading a source (the embedded table, or a file of the
// folder QS_SHADER_DIR names, for shader work without rebuilding), expanding its include lines,
// the preamble of defines that describes the device, the rewrite of an OpenGL renderer's shader
// for Vulkan, glslang's compile to SPIR-V and the VkShaderModule around the words.
//
// Use: fill a ShaderDeviceTraits from the context, keep one ShaderCompileTotals, and call
// CreateShaderModule for each module; ReportShaderCompileTotals once after the first frame.
// Modules are made on the main thread; LoadShaderSource and the text functions may run anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct VkDevice_T;
struct VkShaderModule_T;
typedef VkDevice_T* VkDevice;
typedef VkShaderModule_T* VkShaderModule;

namespace qs::vk {

// What the context knows of the device and the chosen rendering path that shaders are told of.
struct ShaderDeviceTraits {
  uint32_t apiVersion = (1u << 22) | (3u << 12);  // VK_API_VERSION_1_3 encoding
  bool leanShading = false;
  bool singleTarget = false;
  bool shaderHalf = false;
  uint32_t msaaSamples = 1;  // 1: no MSAA
  bool clipDistance = true;
  bool descriptorIndexing = true;
  uint32_t fixedTextures = 4096;  // the fixed texture array's length without descriptor indexing
};

// The context's running totals of GLSL-to-SPIR-V work; they only grow.
struct ShaderCompileTotals {
  double shaderCompileMs = 0;
  uint32_t shadersCompiled = 0;
};

enum class ShaderStage { Vertex, Fragment, Task, Mesh, Compute };

// The glslang environment: Vulkan 1.1/SPIR-V 1.3, Vulkan 1.2/SPIR-V 1.5, Vulkan 1.3/SPIR-V 1.6.
enum class SpirvTarget { Vulkan11, Vulkan12, Vulkan13 };

// The stage the name's ending gives: "vert", "frag", "task", "mesh", anything else compute.
ShaderStage ShaderStageOf(std::string_view name);

// The glslang environment for a device of this Vulkan API version (VK_MAKE_API_VERSION encoding).
SpirvTarget SpirvTargetFor(uint32_t apiVersion);

// The shader's text: from QS_SHADER_DIR when set and the file opens (logged once as
// "Vulkan: %s from %s" and then remembered for the run), else the embedded one; empty when
// unknown. The view stays valid for the whole run.
std::string_view LoadShaderSource(std::string_view name);

// The source with its include lines replaced by the included texts, recursively; each name enters
// once (`expanded` lists the names already in, shared by one expansion; start it empty). An unknown
// include becomes an empty line; an unknown top-level name gives "".
std::string ExpandIncludes(std::string_view name, std::vector<std::string>& expanded);

// Gathers an OpenGL shader's loose uniforms into one push-constant block (their uses read the
// members through defines) and gives its "in"/"out" lines location 0.
std::string MoveUniformsToPushConstants(std::string_view source);

// The preamble lines that tell the shaders what the device and the path allow.
std::string ContextDefines(const ShaderDeviceTraits& traits);

// Initialises glslang's process-wide state once; later calls return at once. Any thread.
void InitialiseGlslang();

enum class GlslResult { Compiled, ParseFailed, LinkFailed };

// Compiles the text (one string named `name`) for the stage with the preamble after its
// "#version" line; includes are refused. Gives the SPIR-V words, or the failure with glslang's
// information log in `log`.
GlslResult CompileGlsl(std::string_view name, const std::string& text, ShaderStage stage,
                       const std::string& preamble, SpirvTarget target, std::vector<uint32_t>& words,
                       std::string& log);

// Everything of a module but the driver's part: expands, rewrites, compiles and counts the shader
// into `words`. False with "Vulkan: no shader %s", "Vulkan: compiling %s:\n%s" or
// "Vulkan: linking %s:\n%s" logged when it can't.
bool BuildShaderSpirv(std::string_view name, bool openGlStyle, std::string_view defines,
                      const ShaderDeviceTraits& traits, ShaderCompileTotals& totals,
                      std::vector<uint32_t>& words);

// The named shader as a module of the device; a null handle, with the failure logged, when it
// can't be built or the driver refuses it ("Vulkan: vkCreateShaderModule failed (%d)").
// Needs volk's device entry points loaded. Main thread.
VkShaderModule CreateShaderModule(VkDevice device, std::string_view name, bool openGlStyle,
                                  std::string_view defines, const ShaderDeviceTraits& traits,
                                  ShaderCompileTotals& totals);

// Logs "Vulkan: %d shaders compiled in %.0f ms (GLSL to SPIR-V, at startup)" unless none were.
void ReportShaderCompileTotals(const ShaderCompileTotals& totals);

}  // namespace qs::vk
