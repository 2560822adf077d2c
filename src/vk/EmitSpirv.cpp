// The "--emit-spirv" command: the list-file grammar, the text conversions and the SPIR-V files.
#include "vk/EmitSpirv.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

#include "app/core/Log.h"
#include "vk/ShaderModule.h"

namespace qs::vk {

namespace {

// Turns a shader list file into one SPIR-V file per entry. EmitSpirv reads the list,
// ParseShaderList makes the entries, and CompileGlShader compiles each one from the text
// PrepareGlShaderText builds. Failures travel back as text in an error parameter; EmitSpirv logs
// them and goes on with the next entry. The small readers share a cursor into the line, which each
// moves past what it has consumed.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void SkipBlanks(std::string_view text, size_t& at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
}

// One text of a "replace" line: "quoted, with \ escapes" or a word without blanks.
bool ReadListText(std::string_view line, size_t& at, std::string& out) {
  SkipBlanks(line, at);
  if (at >= line.size()) return false;
  out.clear();
  if (line[at] != '"') {
    while (at < line.size() && !IsBlank(line[at])) out += line[at++];
    return true;
  }
  for (++at; at < line.size(); ++at) {
    if (line[at] == '\\' && at + 1 < line.size()) {
      // The character after a backslash is taken literally, so \" gives a quote and \n gives the
      // letter n, not a line break.
      out += line[++at];
    } else if (line[at] == '"') {
      // Stepping past the closing quote lets the next call start on the text that follows.
      ++at;
      return true;
    } else {
      out += line[at];
    }
  }
  return false;  // no closing quote
}

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t at = 0;
  for (;;) {
    SkipBlanks(text, at);
    if (at >= text.size()) break;
    size_t start = at;
    while (at < text.size() && !IsBlank(text[at])) ++at;
    words.emplace_back(text.substr(start, at - start));
  }
  return words;
}

// One combined sampler type, the texture type that replaces it, and whether it needs the
// comparison sampler.
struct SamplerKind {
  const char* combined;
  const char* texture;
  bool shadow;
};

// Types are compared as whole names, so sampler2D doesn't catch sampler2DArray and the order here
// doesn't matter.
constexpr SamplerKind kSamplerKinds[] = {
    {"sampler2DArrayShadow", "texture2DArray", true}, {"sampler2DShadow", "texture2D", true},
    {"samplerCubeShadow", "textureCube", true},       {"sampler2DArray", "texture2DArray", false},
    {"sampler2D", "texture2D", false},                {"sampler3D", "texture3D", false},
    {"samplerCube", "textureCube", false},
};

}  // namespace

std::vector<SpirvListEntry> ParseShaderList(std::string_view text) {
  std::vector<SpirvListEntry> entries;
  // These two settings build up down the list. Each entry copies them as they stand at its line,
  // so a directive affects only the entries below it.
  std::vector<TextReplacement> replacements;
  bool splitSamplers = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;

    if (line.starts_with("samplers separate")) {
      splitSamplers = true;
      continue;
    }
    if (line.starts_with("replace ")) {
      // The 8 skips "replace " itself. The line isn't cut at '#', so either text may contain one;
      // a pair with a missing text or an unclosed quote is dropped.
      size_t at = 8;
      TextReplacement pair;
      if (ReadListText(line, at, pair.from) && ReadListText(line, at, pair.to)) replacements.push_back(std::move(pair));
      continue;
    }
    // Without a '#', find returns npos and substr keeps the whole line. A carriage return counts
    // as a blank, so CRLF lists parse too.
    std::vector<std::string> words = SplitWords(line.substr(0, line.find('#')));
    if (words.size() < 2) continue;
    SpirvListEntry entry;
    entry.outputName = words[0];
    entry.inputName = words[1];
    entry.splitSamplers = splitSamplers;
    entry.replacements = replacements;
    for (size_t i = 2; i < words.size(); ++i) {
      const std::string& word = words[i];
      // The word is split at its first '=': "A=2" becomes "#define A 2", and a bare "B" becomes
      // "#define B 1".
      size_t eq = word.find('=');
      std::string name = eq == std::string::npos ? word : word.substr(0, eq);
      std::string value = eq == std::string::npos ? "1" : word.substr(eq + 1);
      entry.preamble += "#define " + name + " " + value + "\n";
      if (word == "QS_GL_UNIFORMS") entry.openGlStyle = true;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string ApplyReplacements(std::string text, const std::vector<TextReplacement>& replacements) {
  for (const TextReplacement& pair : replacements) {
    // an empty text occurs everywhere: replacing it would never end
    if (pair.from.empty()) continue;
    // The search resumes after the inserted text, so a replacement that contains its own search
    // text still ends: "a" to "aa" turns "aa" into "aaaa". Later pairs see the results of earlier
    // ones.
    for (size_t at = text.find(pair.from); at != std::string::npos; at = text.find(pair.from, at + pair.to.size())) {
      text.replace(at, pair.from.size(), pair.to);
    }
  }
  return text;
}

std::string SplitCombinedSamplers(const std::string& text) {
  // The captures are set, binding, type and name. Only a layout with exactly set then binding
  // matches; further qualifiers or an array size leave the declaration untouched.
  static const std::regex kDeclaration(
      R"(layout\(\s*set\s*=\s*(\w+)\s*,\s*binding\s*=\s*(\w+)\s*\)\s*uniform\s+(sampler\w+)\s+(\w+)\s*;)",
      std::regex::ECMAScript);
  std::string out;
  out.reserve(text.size() + 512);
  bool sharedSamplersWritten = false;
  auto copiedUpTo = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), kDeclaration), end; it != end; ++it) {
    const std::smatch& match = *it;
    // Everything between the last handled match and this one is copied unchanged. The positions
    // point into the input text, which therefore must not change during the loop.
    out.append(copiedUpTo, match[0].first);
    copiedUpTo = match[0].second;
    const SamplerKind* kind = nullptr;
    for (const SamplerKind& each : kSamplerKinds) {
      if (match[3] == each.combined) kind = &each;
    }
    if (!kind) {
      // A sampler type outside the table, such as sampler2DMS, keeps its declaration.
      out.append(match[0].first, match[0].second);
      continue;
    }
    std::string set = match[1], binding = match[2], type = match[3], name = match[4];
    out += "layout(set = " + set + ", binding = " + binding + ") uniform " + kind->texture + " " + name + "_t; ";
    // The shared samplers are declared once, beside the first split texture, so they come before
    // the macros that name them.
    if (!sharedSamplersWritten) {
      out += "layout(set = 3, binding = 0) uniform samplerShadow qsSampleShadow; layout(set = 3, binding = 1) "
             "uniform sampler qsSampleClamp; layout(set = 3, binding = 2) uniform sampler qsSampleRepeat;\n";
      sharedSamplersWritten = true;
    }
    // The set is compared as text: only a literal 1 selects the repeating sampler, while a macro
    // name gets the clamping one.
    const char* sampler = kind->shadow ? "qsSampleShadow" : set == "1" ? "qsSampleRepeat" : "qsSampleClamp";
    // The macro rebuilds the combined sampler under its old name, so calls in the shader needn't
    // change. In set 1, a sampler2D called tex becomes tex_t, and tex expands to sampler2D(tex_t,
    // qsSampleRepeat). The line breaks are needed because a directive must stand on its own line.
    out += "\n#define " + name + " " + type + "(" + name + "_t, " + sampler + ")\n";
  }
  out.append(copiedUpTo, text.cend());
  return out;
}

bool PrepareGlShaderText(std::string_view name, const std::vector<TextReplacement>& replacements,
                         bool splitSamplers, bool openGlStyle, std::string& text, std::string& error) {
  std::vector<std::string> expanded;
  text = ExpandIncludes(name, expanded);
  if (text.size() < 2) {
    error = "no shader " + std::string(name);
    return false;
  }
  if (openGlStyle) text = MoveUniformsToPushConstants(text);
  // "#version " is 9 characters long, so this overwrites just the number.
  if (text.starts_with("#version 450")) text.replace(9, 3, "460");
  // Replacements see the text after includes are expanded and uniforms moved. They run before the
  // split, so a sampler declaration they produce is split as well.
  text = ApplyReplacements(std::move(text), replacements);
  if (splitSamplers) text = SplitCombinedSamplers(text);
  return true;
}

bool CompileGlShader(std::string_view name, const std::string& preamble, std::vector<uint32_t>& words,
                     std::string& error, const std::vector<TextReplacement>& replacements,
                     bool splitSamplers, bool openGlStyle) {
  std::string text;
  if (!PrepareGlShaderText(name, replacements, splitSamplers, openGlStyle, text, error)) return false;
  // the same output whatever machine runs the command
  GlslResult result = CompileGlsl(name, text, ShaderStageOf(name), preamble, SpirvTarget::Vulkan11, words, error);
  return result == GlslResult::Compiled;
}

}  // namespace qs::vk

namespace qs {

namespace {

bool WriteWords(const std::filesystem::path& path, const std::vector<uint32_t>& words) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * sizeof(uint32_t)));
  // Closing first flushes the buffer, so a write error that shows up only then still reaches the
  // check below. A failed open also leaves the fail bit set.
  file.close();
  return !file.fail();
}

}  // namespace

int EmitSpirv(const std::string& outputFolder, const std::string& listFile) {
  std::ifstream list(listFile, std::ios::binary);
  std::ostringstream listText;
  if (list) listText << list.rdbuf();
  // An empty list passes: copying nothing sets the fail bit on listText, not on list, and the
  // command ends with 0 shaders and result 0.
  if (!list || list.bad()) {
    Log("error", "--emit-spirv: can't read %s", listFile.c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(outputFolder, ec);
  if (ec || !std::filesystem::is_directory(outputFolder)) {
    Log("error", "--emit-spirv: can't make the folder %s (%s)", outputFolder.c_str(),
        ec ? ec.message().c_str() : "not a folder");
    return 1;
  }

  int written = 0, failed = 0;
  for (const vk::SpirvListEntry& entry : vk::ParseShaderList(listText.str())) {
    std::vector<uint32_t> words;
    std::string error;
    if (!vk::CompileGlShader(entry.inputName, entry.preamble, words, error, entry.replacements,
                             entry.splitSamplers, entry.openGlStyle)) {
      Log("error", "--emit-spirv: %s (%s):\n%s", entry.outputName.c_str(), entry.inputName.c_str(), error.c_str());
      ++failed;
      continue;
    }
    // The extension is appended, not swapped, so an output name "a.frag" gives "a.frag.spv".
    std::filesystem::path path = std::filesystem::path(outputFolder) / (entry.outputName + ".spv");
    if (!WriteWords(path, words)) {
      // a file that isn't there must not count as written
      Log("error", "--emit-spirv: can't write %s", path.string().c_str());
      ++failed;
      continue;
    }
    ++written;
  }
  Log("info ", "--emit-spirv: %d shaders, %d failed", written, failed);
  return failed > 0 ? 1 : 0;
}

}  // namespace qs
