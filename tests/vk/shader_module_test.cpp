// Shader sources, include expansion, the OpenGL-style rewrite and the compile to SPIR-V.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/PlayerRunner.h"
#include "vk/ShaderModule.h"
#include "render/ShaderTable.h"

namespace qs::vk {
namespace {

namespace fs = std::filesystem;
using qs::test::LogCapture;
using qs::test::TempDir;
using qs::test::WriteText;

// A shader folder of the test's own, set as QS_SHADER_DIR for this test process.
class ShaderFolder : public ::testing::Test {
 protected:
  // The last argument replaces a value already in the environment, so a folder set by whoever runs
  // the tests can't take part.
  void SetUp() override { setenv("QS_SHADER_DIR", m_dir.path().c_str(), 1); }
  void TearDown() override { unsetenv("QS_SHADER_DIR"); }
  void Put(const std::string& name, const std::string& text) { WriteText(m_dir / name, text); }
  // The list records which files were already taken in. A new one for each call makes every
  // expansion start afresh, so an include used by an earlier call is expanded again.
  std::string Expand(const std::string& name) {
    std::vector<std::string> expanded;
    return ExpandIncludes(name, expanded);
  }
  TempDir m_dir;
};

TEST(ShaderTable, HoldsEveryShaderFileSortedByName) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(qs::test::SourceDir() / "src/shaders")) {
    files.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with the table record by record.
  std::sort(files.begin(), files.end());
  // The loop below indexes the table by the number of files, so unequal sizes must end the test
  // here, before a read past the table's end.
  ASSERT_EQ(ShaderTable.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(ShaderTable[i].Name(), files[i]) << "record " << i << " is out of order or missing";
    EXPECT_EQ(ShaderTable[i].Text(), qs::test::ReadText(qs::test::SourceDir() / "src/shaders" / files[i]))
        << files[i] << " differs from its file";
  }
}

TEST(ShaderTable, CompiledSourcesBeginWithTheirVersion) {
  for (const ShaderSource& source : ShaderTable) {
    // A .glsl file may be only a piece for other shaders to include, with no version line of its
    // own.
    if (source.Name().ends_with(".glsl")) continue;
    EXPECT_TRUE(source.Text().starts_with("#version 450") || source.Text().starts_with("#version 460")) << source.Name();
  }
}

TEST(ShaderSource, EmbeddedTextAndUnknownName) {
  // A folder set in the environment would replace the embedded text, so it is cleared before the
  // lookups.
  unsetenv("QS_SHADER_DIR");
  EXPECT_EQ(LoadShaderSource("vk_fullscreen.vert"), FindEmbeddedShader("vk_fullscreen.vert"));
  // The comparison above would also hold if both lookups found nothing, so the text must be shown
  // to be there.
  EXPECT_FALSE(LoadShaderSource("vk_fullscreen.vert").empty());
  EXPECT_TRUE(LoadShaderSource("vk_fullscreen.ver").empty()) << "a prefix of a name is not the name";
  EXPECT_TRUE(LoadShaderSource("nothing.frag").empty());
}

TEST_F(ShaderFolder, FolderFileReplacesTheEmbeddedOneOnceForTheRun) {
  LogCapture log;
  Put("vk_fullscreen.vert", "#version 450\nvoid main() {}\n");
  // This first load reads the file and fixes its text. The rewrite that follows changes only the
  // disk, and the second load must still return the old text.
  std::string_view first = LoadShaderSource("vk_fullscreen.vert");
  EXPECT_EQ(first, "#version 450\nvoid main() {}\n");
  Put("vk_fullscreen.vert", "changed");
  EXPECT_EQ(LoadShaderSource("vk_fullscreen.vert"), "#version 450\nvoid main() {}\n") << "later changes are not seen";
  // Two loads give one message, because only the load that really reads the folder reports it.
  EXPECT_EQ(log.Count("Vulkan: vk_fullscreen.vert from " + m_dir.path().string()), 1);
  // a name the folder lacks falls back to the embedded text, silently
  EXPECT_EQ(LoadShaderSource("vk_common.glsl"), FindEmbeddedShader("vk_common.glsl"));
  // The embedded fallback isn't reported, so the log names just the shaders that the folder
  // replaced.
  EXPECT_FALSE(log.Contains("vk_common.glsl"));
}

TEST_F(ShaderFolder, IncludesExpandRecursivelyEachFileOnce) {
  // There is no newline at the end of this text, yet the expansion ends its last line with one:
  // lines are copied one at a time, each with a newline added.
  Put("common.glsl", "// common\nconst int C = 1;");
  Put("a.glsl", "#include \"common.glsl\"\nint a;\n");
  // By the time b.glsl is reached, common.glsl is already on the list. Its include adds no text
  // and leaves only the empty line that stands before int b in the expected result.
  Put("b.glsl", "#include \"common.glsl\"\nint b;\n");
  Put("main.frag", "#version 450\n#include \"a.glsl\"\n#include \"b.glsl\"\nvoid main() {}\n");
  // common enters where a first included it, and only there; each include is followed by an empty line
  EXPECT_EQ(Expand("main.frag"),
            "#version 450\n"
            "// common\nconst int C = 1;\n\n"
            "int a;\n\n"
            "\n"
            "int b;\n\n"
            "void main() {}\n");
}

TEST_F(ShaderFolder, IncludeLineForms) {
  Put("x.glsl", "X");
  // In the expected texts, the first newline ends the line X and the second ends the include line
  // itself. An unmatched line is copied as it is, with one newline.
  struct Case {
    const char* line;
    const char* expanded;
  } cases[] = {
      {"#include \"x.glsl\"", "X\n\n"},
      {"   #include \"x.glsl\"", "X\n\n"},
      {"\t \t#include \"x.glsl\"", "X\n\n"},
      {"#include \"x.glsl\" // trailing text is dropped", "X\n\n"},
      {"#include \"x.glsl", "X\n\n"},  // no closing quote: the name runs to the line's end
      {"// #include \"x.glsl\"", "// #include \"x.glsl\"\n"},
      {"#include <x.glsl>", "#include <x.glsl>\n"},
      {"#include \"missing.glsl\"", "\n"},  // an unknown include is an empty line, no message
  };
  for (const Case& c : cases) {
    // a fresh name per case: the folder memory keeps a file's first text for the run
    std::string name = "t" + std::to_string(&c - cases) + ".frag";
    // None of the lines ends in a newline, so the newline after an unmatched line comes from the
    // expansion.
    Put(name, c.line);
    EXPECT_EQ(Expand(name), c.expanded) << c.line;
  }
}

TEST_F(ShaderFolder, IncludeCyclesEndAndUnknownNamesGiveNothing) {
  LogCapture log;
  Put("ping.glsl", "ping\n#include \"pong.glsl\"\n");
  Put("pong.glsl", "pong\n#include \"ping.glsl\"\n");
  // The starting file counts as taken too, which is what ends the cycle. After pong come three
  // newlines: one ends its own line, one is left by the refused include of ping.glsl, and one
  // follows the include of pong.glsl.
  EXPECT_EQ(Expand("ping.glsl"), "ping\npong\n\n\n");
  EXPECT_EQ(Expand("unknown.frag"), "");
  EXPECT_FALSE(log.Contains("unknown"));
}

// Only a uniform of a plain type at the very start of a line moves into the block. The list
// "uStrength, uRadius ;" becomes two members and loses the stray space, while samplers, images,
// blocks and indented uniforms stay where they were. The defines lead each old name to its member,
// so the body of main needs no change. Inputs and outputs are numbered separately, hence location
// 0 for both.
TEST(MoveUniformsToPushConstants, GathersLooseUniformsInOrder) {
  std::string source =
      "#version 450 core\n"
      "in vec2 vUv;\n"
      "out vec4 fragColor;\n"
      "uniform sampler2D uImage;\n"
      "uniform float uStrength, uRadius ;\n"
      "uniform vec2 uTexel;\n"
      "uniform image2D uImg;\n"
      "uniform Block { float x; };\n"
      "  uniform float notAtLineStart;\n"
      "void main() { fragColor = texture(uImage, vUv) * uStrength * uRadius + uTexel.x; }\n";
  EXPECT_EQ(MoveUniformsToPushConstants(source),
            "#version 450 core\n"
            "layout(push_constant) uniform QsGlUniforms {\n"
            "  float uStrength_;\n"
            "  float uRadius_;\n"
            "  vec2 uTexel_;\n"
            "} qsGlUniforms;\n"
            "#define uStrength qsGlUniforms.uStrength_\n"
            "#define uRadius qsGlUniforms.uRadius_\n"
            "#define uTexel qsGlUniforms.uTexel_\n"
            "layout(location = 0) in vec2 vUv;\n"
            "layout(location = 0) out vec4 fragColor;\n"
            "uniform sampler2D uImage;\n"
            "uniform image2D uImg;\n"
            "uniform Block { float x; };\n"
            "  uniform float notAtLineStart;\n"
            "void main() { fragColor = texture(uImage, vUv) * uStrength * uRadius + uTexel.x; }\n");
}

// GLSL doesn't allow a block without members, so an unused int fills it. The last source line has
// no newline and gains one in the rewrite.
TEST(MoveUniformsToPushConstants, ShaderWithoutLooseUniformsGetsAPlaceholder) {
  EXPECT_EQ(MoveUniformsToPushConstants("#version 450\nvoid main() {}"),
            "#version 450\n"
            "layout(push_constant) uniform QsGlUniforms {\n"
            "  int unused_;\n"
            "} qsGlUniforms;\n"
            "void main() {}\n");
}

TEST(MoveUniformsToPushConstants, RewrittenShaderCompilesForVulkan) {
  std::string source =
      "#version 450\n"
      "in vec2 vUv;\n"
      "out vec4 fragColor;\n"
      "uniform float uGain, uBias;\n"
      "void main() { fragColor = vec4(vUv * uGain + uBias, 0.0, 1.0); }\n";
  std::vector<uint32_t> words;
  std::string log;
  // The unchanged source must fail first. Otherwise the second compile could succeed without
  // showing that the rewrite was needed.
  EXPECT_EQ(CompileGlsl("gl.frag", source, ShaderStage::Fragment, "", SpirvTarget::Vulkan11, words, log),
            GlslResult::ParseFailed)
      << "loose uniforms are not Vulkan GLSL";
  // The rewrite has two things to put right for SPIR-V: the loose uniforms need a block, and the
  // input and output need locations.
  EXPECT_EQ(CompileGlsl("gl.frag", MoveUniformsToPushConstants(source), ShaderStage::Fragment, "",
                        SpirvTarget::Vulkan11, words, log),
            GlslResult::Compiled)
      << log;
}

TEST(ShaderStageOf, FollowsTheNameEnding) {
  EXPECT_EQ(ShaderStageOf("a.vert"), ShaderStage::Vertex);
  // The last ending decides, so the .b in the middle has no effect.
  EXPECT_EQ(ShaderStageOf("a.b.frag"), ShaderStage::Fragment);
  EXPECT_EQ(ShaderStageOf("a.task"), ShaderStage::Task);
  EXPECT_EQ(ShaderStageOf("vk_vg.mesh"), ShaderStage::Mesh);
  EXPECT_EQ(ShaderStageOf("a.comp"), ShaderStage::Compute);
  // Compute is the answer for a name with no known stage ending. That covers .glsl here and,
  // below, a bare "vert", which has no dot and so isn't an ending.
  EXPECT_EQ(ShaderStageOf("a.glsl"), ShaderStage::Compute);
  EXPECT_EQ(ShaderStageOf("vert"), ShaderStage::Compute);
}

TEST(ContextDefines, EachTraitInItsOrder) {
  ShaderDeviceTraits full;
  // Default traits describe a device that needs no special path, so they add no text at all.
  EXPECT_EQ(ContextDefines(full), "");
  ShaderDeviceTraits weakest;
  weakest.descriptorIndexing = false;
  weakest.clipDistance = false;
  weakest.leanShading = true;
  weakest.shaderHalf = true;
  weakest.singleTarget = true;
  // The define says only that there is more than one sample: 4 samples still give QS_MSAA 1, not
  // 4.
  weakest.msaaSamples = 4;
  EXPECT_EQ(ContextDefines(weakest),
            "#define QS_FIXED_TEXTURES 4096\n#define QS_NO_CLIP_DISTANCE 1\n#define QS_LEAN 1\n#define QS_HALF 1\n"
            "#define QS_SINGLE_TARGET 1\n#define QS_VERTEX_LAMPS 1\n#define QS_MOBILE 1\n#define QS_MSAA 1\n");
  ShaderDeviceTraits halfOnly;
  halfOnly.shaderHalf = true;  // 16-bit colour maths only on the lean path
  halfOnly.singleTarget = true;
  // The half trait adds nothing without lean shading, and singleTarget adds just its own define.
  // So QS_VERTEX_LAMPS and QS_MOBILE in the list above depend on something other than these two
  // traits.
  EXPECT_EQ(ContextDefines(halfOnly), "#define QS_SINGLE_TARGET 1\n");
}

TEST(CompileGlsl, TargetFollowsTheDeviceVersion) {
  struct Case {
    // A Vulkan version is packed with the major number from bit 22, the minor from bit 12 and the
    // patch below that. The second case carries patch 195 to show that the patch doesn't change
    // the target.
    uint32_t apiVersion;
    // The second word of a module holds the SPIR-V version with the major number in bits 16 to 23
    // and the minor in bits 8 to 15, so 0x00010300 is 1.3, the highest that Vulkan 1.1 takes by
    // itself.
    uint32_t spirvVersion;
  } cases[] = {
      {(1u << 22) | (1u << 12), 0x00010300},
      {(1u << 22) | (2u << 12) | 195, 0x00010500},
      {(1u << 22) | (3u << 12), 0x00010600},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> words;
    std::string log;
    ASSERT_EQ(CompileGlsl("v.vert", std::string(FindEmbeddedShader("vk_fullscreen.vert")), ShaderStage::Vertex, "",
                          SpirvTargetFor(c.apiVersion), words, log),
              GlslResult::Compiled)
        << log;
    // A SPIR-V header is five words long. This stops the test before the two reads below if the
    // result is shorter.
    ASSERT_GE(words.size(), 5u);
    EXPECT_EQ(words[0], 0x07230203u);
    EXPECT_EQ(words[1], c.spirvVersion);
  }
}

TEST_F(ShaderFolder, VersionRisesTo460OnlyWithCallerDefines) {
  // gl_BaseInstance is a 460 built-in: the shader compiles only when its version was raised
  Put("base.vert", "#version 450\nvoid main() { gl_Position = vec4(float(gl_BaseInstance)); }\n");
  ShaderDeviceTraits weak;
  weak.msaaSamples = 2;  // context defines alone don't raise the version
  ShaderCompileTotals totals;
  std::vector<uint32_t> words;
  LogCapture log;
  EXPECT_FALSE(BuildShaderSpirv("base.vert", false, "", weak, totals, words));
  EXPECT_TRUE(log.Contains("Vulkan: compiling base.vert:\n"));
  EXPECT_EQ(totals.shadersCompiled, 0u) << "a failed compile is not counted";
  // The shader never uses ANY, so the build can succeed only because caller text is present,
  // whatever that text says.
  EXPECT_TRUE(BuildShaderSpirv("base.vert", false, "#define ANY 1\n", weak, totals, words));
  EXPECT_EQ(totals.shadersCompiled, 1u);
  EXPECT_GE(totals.shaderCompileMs, 0.0);
}

TEST_F(ShaderFolder, PreambleHoldsCallerThenContextDefines) {
  // The shader does the checking itself: a define that is missing or has the wrong value reaches
  // #error and the build fails. Its version is already 460, so raising the version plays no part
  // here.
  Put("defs.frag",
      "#version 460\n"
      "#if !defined(CALLER) || !defined(QS_MSAA) || !defined(QS_FIXED_TEXTURES) || QS_FIXED_TEXTURES != 4096\n"
      "#error the preamble is missing a define\n"
      "#endif\n"
      "void main() {}\n");
  ShaderDeviceTraits traits;
  traits.msaaSamples = 4;
  traits.descriptorIndexing = false;
  ShaderCompileTotals totals;
  std::vector<uint32_t> words;
  LogCapture log;
  EXPECT_TRUE(BuildShaderSpirv("defs.frag", false, "#define CALLER 1\n", traits, totals, words));
  // Only the caller's define is left out this time. The failure shows that the #if really sees the
  // preamble, and that the success above wasn't given for any input.
  EXPECT_FALSE(BuildShaderSpirv("defs.frag", false, "", traits, totals, words));
  EXPECT_TRUE(log.Contains("the preamble is missing a define"));
}

TEST_F(ShaderFolder, GlslNameCompilesAsComputeAndUnknownNameIsReported) {
  // A comment may stand before #version in GLSL, so the build has to accept a version line that
  // isn't the first line of the text.
  Put("work.glsl", "// a compute kernel kept in a .glsl file\n#version 450\nlayout(local_size_x = 8) in;\nvoid main() {}\n");
  Put("broken.comp", "#version 450\nlayout(local_size_x = 1) in;\nvoid main() { undefinedCall(); }\n");
  ShaderCompileTotals totals;
  std::vector<uint32_t> words;
  LogCapture log;
  EXPECT_TRUE(BuildShaderSpirv("work.glsl", false, "", {}, totals, words)) << "compiled as compute";
  EXPECT_FALSE(BuildShaderSpirv("nowhere.frag", false, "", {}, totals, words));
  EXPECT_TRUE(log.Has("error", "Vulkan: no shader nowhere.frag"));
  EXPECT_FALSE(BuildShaderSpirv("broken.comp", false, "", {}, totals, words));
  EXPECT_TRUE(log.Contains("undefinedCall")) << "glslang's message is logged";
  // Of the three builds only work.glsl produced a module; neither the unknown name nor the failed
  // compile is counted.
  EXPECT_EQ(totals.shadersCompiled, 1u);
}

TEST_F(ShaderFolder, TheSameInputBuiltAgainGivesItsOwnWordsAndEveryChangeOfInputOthers) {
  // VALUE is left undefined in the file, so it must come from the caller's defines, and the
  // QS_MSAA branch makes a change of the context defines show in the resulting words.
  Put("again.frag",
      "#version 450\nlayout(location = 0) out vec4 c;\n"
      "#ifdef QS_MSAA\nvoid main() { c = vec4(VALUE, 1.0, 0.0, 1.0); }\n"
      "#else\nvoid main() { c = vec4(VALUE); }\n#endif\n");
  Put("again.vert", "#version 450\nvoid main() { gl_Position = vec4(VALUE); }\n");
  Put("again_bad.frag", "#version 450\nvoid main() { undefinedCall(); }\n");
  ShaderDeviceTraits msaa;
  msaa.msaaSamples = 4;
  ShaderDeviceTraits older;
  // A lower device version selects an older SPIR-V target, so at least the version word differs
  // although the shader text is the same.
  older.apiVersion = (1u << 22) | (1u << 12);
  struct Case {
    const char* label;
    const char* name;
    const char* defines;
    ShaderDeviceTraits traits;
  };
  // Each later case changes one thing against the first one: the defines, the traits, the target
  // or the shader and its stage. Words kept under a key that lacks one of these would come back
  // for the wrong case.
  const Case cases[] = {{"first", "again.frag", "#define VALUE 0.25\n", {}},
                        {"other defines", "again.frag", "#define VALUE 0.75\n", {}},
                        {"other context", "again.frag", "#define VALUE 0.25\n", msaa},
                        {"other target", "again.frag", "#define VALUE 0.25\n", older},
                        {"other stage", "again.vert", "#define VALUE 0.25\n", {}}};
  ShaderCompileTotals totals;
  std::vector<std::vector<uint32_t>> first;
  for (const Case& c : cases) {
    std::vector<uint32_t> words;
    ASSERT_TRUE(BuildShaderSpirv(c.name, false, c.defines, c.traits, totals, words)) << c.label;
    // Comparing with all earlier results, not just the first, also catches two later cases that
    // share words.
    for (const auto& earlier : first) EXPECT_NE(words, earlier) << c.label << " gives words of its own";
    first.push_back(words);
  }
  // The second round starts only after every case was built once, so each repeat must find its own
  // words among those of the others.
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The vector starts with foreign words to show that a build replaces the contents and doesn't
    // append to them.
    std::vector<uint32_t> words{1, 2, 3};  // whatever the caller held goes
    ASSERT_TRUE(BuildShaderSpirv(cases[i].name, false, cases[i].defines, cases[i].traits, totals, words));
    EXPECT_EQ(words, first[i]) << cases[i].label << ", built again";
  }
  // Five cases built twice make 10. A repeat counts like a first build, whether or not its words
  // had to be compiled again.
  EXPECT_EQ(totals.shadersCompiled, 2 * std::size(cases)) << "every module the caller got counts";

  LogCapture log;
  std::vector<uint32_t> words;
  EXPECT_FALSE(BuildShaderSpirv("again_bad.frag", false, "", {}, totals, words));
  // The second build has to fail in the same way and report again, so a caller that retries still
  // learns the reason.
  EXPECT_FALSE(BuildShaderSpirv("again_bad.frag", false, "", {}, totals, words)) << "a failure is never kept as words";
  size_t reports = 0;
  for (const auto& line : log.Lines())
    reports += line.text.starts_with("Vulkan: compiling again_bad.frag:\n") && line.text.find("undefinedCall") != std::string::npos;
  EXPECT_EQ(reports, 2u) << "each failed build reports glslang's message";
}

TEST(ShaderCompileTotals, ReportedOnlyWhenSomethingCompiled) {
  LogCapture log;
  // With a count of zero the report stays silent, so a run that compiled nothing adds no line to
  // the log.
  ReportShaderCompileTotals({});
  EXPECT_TRUE(log.Lines().empty());
  ReportShaderCompileTotals({12.4, 3});
  // The time is printed in whole milliseconds, 12.4 as 12. The level is written with a trailing
  // space, which makes it as wide as "error".
  EXPECT_TRUE(log.Has("info ", "Vulkan: 3 shaders compiled in 12 ms (GLSL to SPIR-V, at startup)"));
}

TEST(EmbeddedShaders, EveryVulkanShaderCompiles) {
  ShaderCompileTotals totals;
  for (const ShaderSource& source : ShaderTable) {
    // Other names belong to shaders that aren't written for Vulkan directly, and the .glsl files
    // are left out because they may be only includes.
    if (!source.Name().starts_with("vk_") || source.Name().ends_with(".glsl")) continue;
    std::vector<uint32_t> words;
    // A failed expectation doesn't end the loop, so one run lists every shader that doesn't
    // compile with default traits and no caller defines.
    EXPECT_TRUE(BuildShaderSpirv(source.Name(), false, "", {}, totals, words)) << source.Name();
  }
}

}  // namespace
}  // namespace qs::vk
