// The "--emit-spirv" command: its list grammar, its text conversions and its files and results.
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/PlayerRunner.h"
#include "vk/EmitSpirv.h"

namespace qs::vk {
namespace {

namespace fs = std::filesystem;
using qs::test::LogCapture;
using qs::test::ReadText;
using qs::test::TempDir;
using qs::test::WriteText;

// Drives the shader list command at three depths: its parser and text rewriting as plain
// functions, EmitSpirv in this process, and the player started as a process of its own. In the
// fixture a test writes its shaders first, then Run writes the list and returns the command's
// result, and the test looks at the files left in the output folder and at the captured log. Many
// lists mix entries that must fail with ones that must compile, so a result of 1 is often the
// expected one and the files tell which entry worked. FirstWord gives 0 for content shorter than
// four bytes, which no valid SPIR-V file starts with.
uint32_t FirstWord(const fs::path& file) {
  std::string bytes = ReadText(file);
  uint32_t word = 0;
  if (bytes.size() >= 4) std::memcpy(&word, bytes.data(), 4);
  return word;
}

// A complete shader with no inputs, for tests where compiling must succeed and something else is
// in question.
constexpr const char* kPlainFrag =
    "#version 450\nlayout(location = 0) out vec4 color;\nvoid main() { color = vec4(1.0); }\n";

// A shader folder (QS_SHADER_DIR), an output folder and a list file of the test's own.
class EmitSpirvRun : public ::testing::Test {
 protected:
  // This has to be set before Run. gtest builds a new fixture object for each test, so each one
  // gets its own folder and none sees another's output.
  void SetUp() override { setenv("QS_SHADER_DIR", (m_dir / "shaders").c_str(), 1); }
  // The environment belongs to the whole process; left set, the variable would lead later tests to
  // a folder that was only this test's.
  void TearDown() override { unsetenv("QS_SHADER_DIR"); }
  void Shader(const std::string& name, const std::string& text) { WriteText(m_dir / "shaders" / name, text); }
  // The output folder isn't made here, so its presence or absence afterwards is the command's
  // doing.
  int Run(const std::string& list) {
    WriteText(m_dir / "list.txt", list);
    return EmitSpirv((m_dir / "out").string(), (m_dir / "list.txt").string());
  }
  fs::path Out(const std::string& name) { return m_dir / "out" / name; }
  TempDir m_dir;
  LogCapture m_log;
};

TEST_F(EmitSpirvRun, WritesOneFilePerEntry) {
  Shader("plain.frag", kPlainFrag);
  // The test writes no vk_fullscreen.vert, so that entry can only be found among the built-in
  // shaders. The list's first line is a comment and doesn't count as an entry.
  EXPECT_EQ(Run("# built-in and folder shaders\nfull vk_fullscreen.vert\nplain plain.frag\n"), 0);
  // This is the magic number that opens a SPIR-V module.
  EXPECT_EQ(FirstWord(Out("full.spv")), 0x07230203u);
  EXPECT_EQ(FirstWord(Out("plain.spv")), 0x07230203u);
  std::string bytes = ReadText(Out("plain.spv"));
  // The version is the second word, so eight bytes must be there before it is read at offset 4.
  ASSERT_GE(bytes.size(), 8u);
  // SPIR-V is a stream of 32-bit words; a remainder would mean a file cut short or written as
  // text.
  EXPECT_EQ(bytes.size() % 4, 0u);
  uint32_t version = 0;
  std::memcpy(&version, bytes.data() + 4, 4);
  EXPECT_EQ(version, 0x00010300u) << "SPIR-V 1.3 whatever the machine";
  EXPECT_TRUE(m_log.Has("info ", "--emit-spirv: 2 shaders, 0 failed"));
}

TEST_F(EmitSpirvRun, ListOfCommentsWritesNothingAndSucceeds) {
  // A line with an output name but no shader is passed over without counting as a failure.
  EXPECT_EQ(Run("# nothing here\n\n   \none-word-only\n"), 0);
  // The folder is made even when there is nothing to put into it.
  EXPECT_TRUE(fs::is_directory(m_dir / "out"));
  EXPECT_TRUE(fs::is_empty(m_dir / "out"));
  EXPECT_TRUE(m_log.Has("info ", "--emit-spirv: 0 shaders, 0 failed"));
}

TEST_F(EmitSpirvRun, UnreadableListFails) {
  EXPECT_EQ(EmitSpirv((m_dir / "out").string(), (m_dir / "missing.txt").string()), 1);
  EXPECT_TRUE(m_log.Has("error", "--emit-spirv: can't read " + (m_dir / "missing.txt").string()));
  EXPECT_FALSE(fs::exists(m_dir / "out")) << "nothing is done without a list";
}

TEST_F(EmitSpirvRun, OutputFolderThatCantBeMadeFails) {
  // A plain file already holds the folder's name, so creating the folder has to fail.
  WriteText(m_dir / "out", "a file where the folder should be");
  Shader("plain.frag", kPlainFrag);
  EXPECT_EQ(Run("plain plain.frag\n"), 1);
  EXPECT_TRUE(m_log.Contains("--emit-spirv: can't make the folder "));
}

TEST_F(EmitSpirvRun, FailuresAreLoggedAndTheRestGoesOn) {
  Shader("broken.frag", "#version 450\nvoid main() { this is not glsl }\n");
  Shader("plain.frag", kPlainFrag);
  // The entry that compiles stands last, so its file shows that the two failures before it didn't
  // end the run. One failed entry is enough for a result of 1.
  EXPECT_EQ(Run("bad broken.frag\nghost nowhere.frag\ngood plain.frag\n"), 1);
  EXPECT_FALSE(fs::exists(Out("bad.spv")));
  EXPECT_FALSE(fs::exists(Out("ghost.spv")));
  EXPECT_TRUE(fs::exists(Out("good.spv")));
  EXPECT_TRUE(m_log.Has("error", "--emit-spirv: ghost (nowhere.frag):\nno shader nowhere.frag"));
  // Only the entry's heading and the word ERROR: are looked for, so the test doesn't depend on the
  // compiler's exact wording.
  bool glslangText = false;
  for (const auto& line : m_log.Lines()) {
    glslangText |= line.text.starts_with("--emit-spirv: bad (broken.frag):\n") && line.text.find("ERROR:") != std::string::npos;
  }
  EXPECT_TRUE(glslangText) << "glslang's message follows the entry";
  // The first number counts the shaders written, not the entries: one of three here.
  EXPECT_TRUE(m_log.Has("info ", "--emit-spirv: 1 shaders, 2 failed"));
}

TEST_F(EmitSpirvRun, ReplacementsApplyBelowTheirLineInOrder) {
  // compiles only once FIRST became SECOND and SECOND then became a real value
  Shader("r.frag", "#version 450\nlayout(location = 0) out vec4 color;\nvoid main() { color = vec4(FIRST); }\n");
  // The first entry still has FIRST, an unknown name. The second has it turned into SECOND, which
  // is unknown too. The third goes from FIRST to SECOND to 0.5 * 2.0 and compiles. The quotes let
  // a text contain blanks.
  EXPECT_EQ(Run("above r.frag\n"
                "replace FIRST SECOND\n"
                "middle r.frag\n"
                "replace \"SECOND\" \"0.5 * 2.0\"\n"
                "below r.frag\n"),
            1);
  EXPECT_FALSE(fs::exists(Out("above.spv")));
  EXPECT_FALSE(fs::exists(Out("middle.spv")));
  EXPECT_TRUE(fs::exists(Out("below.spv")));
}

TEST_F(EmitSpirvRun, SplittingStartsAtItsLine) {
  // the shared samplers exist only in split shaders
  Shader("s.frag",
         "#version 450\n"
         "layout(set = 1, binding = 0) uniform sampler2D uAlbedo;\n"
         "layout(location = 0) out vec4 color;\n"
         "void main() { color = texture(sampler2D(uAlbedo_t, qsSampleRepeat), vec2(0.5)) + texture(uAlbedo, vec2(0.5)); }\n");
  // Before the switch uAlbedo_t and qsSampleRepeat aren't declared, so the first entry fails.
  // After it both ways of sampling must compile, the split names and the old name uAlbedo.
  EXPECT_EQ(Run("before s.frag\nsamplers separate\nafter s.frag\n"), 1);
  EXPECT_FALSE(fs::exists(Out("before.spv")));
  EXPECT_TRUE(fs::exists(Out("after.spv")));
}

TEST_F(EmitSpirvRun, GlUniformsWordDefinesAndRewrites) {
  Shader("gl.frag",
         "#version 450\n"
         "out vec4 color;\n"
         "uniform float uGain;\n"
         "#ifndef QS_GL_UNIFORMS\n#error the define is missing\n#endif\n"
         "void main() { color = vec4(uGain); }\n");
  // The plain entry stops at the #error. For the other one the define alone wouldn't do: GLSL for
  // Vulkan refuses a loose float uniform outside a block, so the text has to be rewritten as well.
  EXPECT_EQ(Run("rewritten gl.frag QS_GL_UNIFORMS\nplain gl.frag\n"), 1);
  EXPECT_TRUE(fs::exists(Out("rewritten.spv")));
  EXPECT_FALSE(fs::exists(Out("plain.spv")));
}

TEST_F(EmitSpirvRun, SpvIsAlwaysAppended) {
  Shader("plain.frag", kPlainFrag);
  // The output name is taken as it stands, with no look at an ending it may already have.
  EXPECT_EQ(Run("named.spv plain.frag\n"), 0);
  EXPECT_TRUE(fs::exists(Out("named.spv.spv")));
  EXPECT_FALSE(fs::exists(Out("named.spv")));
}

TEST(ShaderList, EntriesDefinesAndReplacements) {
  // Tabs, repeated blanks and a carriage return separate words just like single blanks. The line
  // with a single word and the two malformed replacements must leave no trace in the entries.
  std::vector<SpirvListEntry> entries = ParseShaderList(
      "a x.frag DEBUG LEVEL=3 EXPR=a=b # comment QS_GL_UNIFORMS\r\n"
      "replace \"with \\\"quote\\\" and blank\" to\n"
      "replace onlyone\n"
      "replace \"unclosed to\n"
      "samplers separate now\n"
      "\tb\ty.comp   QS_GL_UNIFORMS\n"
      "lonely\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].outputName, "a");
  EXPECT_EQ(entries[0].inputName, "x.frag");
  // A word without a value is defined as 1, and a value starts after the first equals sign, so
  // EXPR=a=b keeps its second one.
  EXPECT_EQ(entries[0].preamble, "#define DEBUG 1\n#define LEVEL 3\n#define EXPR a=b\n");
  EXPECT_FALSE(entries[0].openGlStyle) << "a word behind the comment marker doesn't count";
  EXPECT_FALSE(entries[0].splitSamplers);
  EXPECT_TRUE(entries[0].replacements.empty());
  EXPECT_EQ(entries[1].outputName, "b");
  EXPECT_EQ(entries[1].inputName, "y.comp");
  EXPECT_EQ(entries[1].preamble, "#define QS_GL_UNIFORMS 1\n");
  EXPECT_TRUE(entries[1].openGlStyle);
  // The switch stands above this entry and below the first, and the extra word behind it does no
  // harm.
  EXPECT_TRUE(entries[1].splitSamplers);
  ASSERT_EQ(entries[1].replacements.size(), 1u) << "lines whose two texts can't be read are ignored";
  EXPECT_EQ(entries[1].replacements[0].from, "with \"quote\" and blank");
  EXPECT_EQ(entries[1].replacements[0].to, "to");
}

TEST(ShaderList, ReplacementsSearchOnAfterTheInsertedText) {
  // Going over the inserted text again would find a new "a" each time and never end.
  EXPECT_EQ(ApplyReplacements("a a a", {{"a", "aa"}}), "aa aa aa");
  // Each replacement works on the result of the one before: x becomes y, then y becomes z.
  EXPECT_EQ(ApplyReplacements("x", {{"x", "y"}, {"y", "z"}}), "z");
  EXPECT_EQ(ApplyReplacements("keep", {{"", "never"}}), "keep") << "an empty text is not replaced";
}

TEST(SplitCombinedSamplers, DeclarationsBecomeTexturesAndSharedSamplers) {
  std::string text =
      "layout(set = 1, binding = 4) uniform sampler2D uAlbedo;\n"
      "layout( set=0 ,binding= 2 ) uniform samplerCube uSky ;\n"
      "layout(set = 1, binding = 5) uniform sampler2DShadow uShadow;\n"
      "layout(set = 1, binding = 6) uniform usampler2D uIds;\n"
      "layout(set = 2, binding = 7) uniform sampler2DMS uMs;\n"
      "void main() {}\n";
  // The three shared samplers are declared once, behind the first texture. Each define has a line
  // of its own, as the preprocessor requires. Colour textures repeat, cubes clamp and shadow maps
  // get the comparing sampler, while integer and multisampled ones stay as they were.
  EXPECT_EQ(SplitCombinedSamplers(text),
            "layout(set = 1, binding = 4) uniform texture2D uAlbedo_t; "
            "layout(set = 3, binding = 0) uniform samplerShadow qsSampleShadow; layout(set = 3, binding = 1) uniform "
            "sampler qsSampleClamp; layout(set = 3, binding = 2) uniform sampler qsSampleRepeat;\n"
            "\n#define uAlbedo sampler2D(uAlbedo_t, qsSampleRepeat)\n\n"
            "layout(set = 0, binding = 2) uniform textureCube uSky_t; \n#define uSky samplerCube(uSky_t, qsSampleClamp)\n\n"
            "layout(set = 1, binding = 5) uniform texture2D uShadow_t; "
            "\n#define uShadow sampler2DShadow(uShadow_t, qsSampleShadow)\n\n"
            "layout(set = 1, binding = 6) uniform usampler2D uIds;\n"
            "layout(set = 2, binding = 7) uniform sampler2DMS uMs;\n"
            "void main() {}\n");
  // With no set and binding to carry over, the declaration is left alone.
  EXPECT_EQ(SplitCombinedSamplers("uniform sampler2D loose;\n"), "uniform sampler2D loose;\n");
}

// ---- the command as the player runs it ----

TEST(EmitSpirvCommand, PlayerWritesSpirvAndExitsZero) {
  TempDir dir;
  WriteText(dir / "list.txt", "fullscreen vk_fullscreen.vert\n");
  qs::test::PlayerRunOptions options;
  options.args = {"--emit-spirv", (dir / "out").string(), (dir / "list.txt").string()};
  // A folder inherited from the environment could supply a different shader; without one the
  // built-in must be used.
  options.unsetEnv = {"QS_SHADER_DIR"};
  options.timeLimitSeconds = 60;
  qs::test::PlayerRun run = qs::test::RunPlayer(options);
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_EQ(FirstWord(dir / "out" / "fullscreen.spv"), 0x07230203u);
  EXPECT_NE(run.standardError.find("--emit-spirv: 1 shaders, 0 failed"), std::string::npos) << run.standardError;
}

TEST(EmitSpirvCommand, PlayerReportsASyntaxErrorAndExitsOne) {
  TempDir dir;
  WriteText(dir / "shaders" / "typo.frag", "#version 450\nvoid main() { float x = ; }\n");
  WriteText(dir / "list.txt", "typo typo.frag\n");
  qs::test::PlayerRunOptions options;
  options.args = {"--emit-spirv", (dir / "out").string(), (dir / "list.txt").string()};
  options.env = {{"QS_SHADER_DIR", (dir / "shaders").string()}};
  options.timeLimitSeconds = 60;
  qs::test::PlayerRun run = qs::test::RunPlayer(options);
  EXPECT_EQ(run.exitCode, 1) << run.standardError;
  EXPECT_FALSE(fs::exists(dir / "out" / "typo.spv"));
  EXPECT_NE(run.standardError.find("--emit-spirv: typo (typo.frag):\nERROR: typo.frag:2:"), std::string::npos)
      << run.standardError;
  EXPECT_NE(run.standardError.find("--emit-spirv: 0 shaders, 1 failed"), std::string::npos);
}

}  // namespace
}  // namespace qs::vk
