// qs::Shader: sources from a table, define blocks after the version line, include expansion, the
// compile and link failures, the location cache and copying uniforms between twin programs.
#include "render/Shader.h"
#include "render/renderer_gl_context.h"
#include "render/test_shader_table.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs {
namespace {

using Table = test::TestShaderTable;

// Follows a shader from source text to a linked program with uniform values. The text tests call
// PrepareShaderSource and ExpandIncludes directly and need no context. The OpenGL tests link small
// programs from the fixture's table, then check failures, location lookups and uniform copying.
// Two of its fragment sources are near twins, one having a uniform the other lacks, which the
// cache and copy tests rely on. Values are set with the receiving program in use.
TEST(ShaderSourceText, DefineBlockGoesAfterTheFirstLine) {
  struct Case {
    const char* source;
    const char* defines;
    const char* expected;
  };
  // GLSL wants #version ahead of other code, so the block follows it. Without a version line the
  // block goes first, and an empty block leaves the text as it was.
  const Case cases[] = {
      {"#version 450 core\nvoid main() {}\n", "#define QS_LEAN 1\n", "#version 450 core\n#define QS_LEAN 1\nvoid main() {}\n"},
      {"void main() {}", "#define A 1\n", "#define A 1\nvoid main() {}"},
      {"#version 450 core\nx\n", "", "#version 450 core\nx\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(PrepareShaderSource({}, c.source, c.defines), c.expected) << c.source;
}

TEST(ShaderSourceText, IncludesExpandFromTheTable) {
  Table table;
  table.files = {{"a.glsl", "// a\n#include \"b.glsl\"\nfloat A;"}, {"b.glsl", "float B;\n"}};
  test::LogCapture log;
  // Each line is written with a newline, even a last one that had none, and an include line adds
  // its own after the expanded text. That is where the blank lines after "float B;" and "float A;"
  // come from.
  EXPECT_EQ(ExpandIncludes(table.Library(), "#version 450\n#include \"a.glsl\"\nvoid main() {}", 0),
            "#version 450\n// a\nfloat B;\n\nfloat A;\n\nvoid main() {}\n");
  EXPECT_TRUE(log.Lines().empty());

  // not include lines: indented, without the pair of quotes
  EXPECT_EQ(ExpandIncludes(table.Library(), "  #include \"b.glsl\"\n#include b.glsl\n", 0),
            "  #include \"b.glsl\"\n#include b.glsl\n");

  // A missing file leaves an empty line and an error in the log, and expansion carries on with the
  // next line.
  EXPECT_EQ(ExpandIncludes(table.Library(), "#include \"gone.glsl\"\nfloat C;\n", 0), "\nfloat C;\n");
  EXPECT_TRUE(log.Has("error", "Shader include 'gone.glsl' is not embedded"));
}

TEST(ShaderSourceText, AFileThatIncludesItselfStopsAfterEightLevels) {
  Table table;
  // Nothing remembers which files are open, so the depth, counted from the last argument, is what
  // ends the cycle. Each of the eight expansions adds one newline on its way out.
  table.files = {{"self.glsl", "#include \"self.glsl\"\n"}};
  std::string text = ExpandIncludes(table.Library(), "#include \"self.glsl\"\n", 0);
  // levels 0..7 expand; the ninth include line stays as text for the compiler to reject
  EXPECT_EQ(text, "#include \"self.glsl\"\n" + std::string(8, '\n'));
}

class ShaderGlTest : public test::RendererGlTest {
 protected:
  void SetUp() override {
    // Comes first, as the base set-up provides what the tests use for OpenGL and logging.
    test::RendererGlTest::SetUp();
    // broken.frag fails to compile, while noentry.frag compiles but has no main and fails to link.
    // The last two use every uniform they declare, because a driver may drop unused ones and
    // report -1 for them. Their uTex bindings differ, 2 against 5, so a copied sampler unit would
    // show.
    table.files = {
        {"plain.vert", "#version 450 core\nvoid main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n"},
        {"broken.frag", "#version 450 core\nvoid main() { this is not glsl }\n"},
        {"noentry.frag", "#version 450 core\nout vec4 o;\nvoid helper() {}\n"},
        {"dst.frag",
         "#version 450 core\nuniform float uArr[3];\nuniform vec3 uV;\nuniform int uOnlyHere;\n"
         "uniform mat4 uM;\nlayout(binding = 2) uniform sampler2D uTex;\nout vec4 o;\n"
         "void main() { o = vec4(uArr[0] + uArr[1] + uArr[2], uV.x, float(uOnlyHere), uM[1][1]) + "
         "texture(uTex, vec2(0.5)); }\n"},
        {"src.frag",
         "#version 450 core\nuniform float uArr[3];\nuniform vec3 uV;\nuniform mat4 uM;\n"
         "layout(binding = 5) uniform sampler2D uTex;\nout vec4 o;\n"
         "void main() { o = vec4(uArr[0] + uArr[1] + uArr[2], uV.y, uM[1][1], 0.0) + texture(uTex, vec2(0.5)); }\n"},
    };
    library = table.Library();
  }
  Table table;
  ShaderLibrary library;
};

TEST_F(ShaderGlTest, FailuresAreLoggedAndReportedByTheResult) {
  Shader missing;
  EXPECT_FALSE(missing.Link("plain.vert", "nowhere.frag", "", library));
  EXPECT_EQ(missing.program, 0u) << "no program is made when a stage is missing";
  EXPECT_TRUE(log->Has("error", "Shader 'nowhere.frag' is not embedded"));
  // Only the stage that is missing is named.
  EXPECT_EQ(log->Count("Shader 'plain.vert' is not embedded"), 0);

  Shader broken;
  EXPECT_FALSE(broken.Link("plain.vert", "broken.frag", "", library));
  EXPECT_EQ(broken.program, 0u);
  EXPECT_TRUE(log->Contains("Compiling broken.frag:\n"));

  Shader unlinked;
  EXPECT_FALSE(unlinked.Link("plain.vert", "noentry.frag", "", library));
  // Unlike a compile failure, a link failure leaves a non-zero name, so callers must go by Link's
  // result and not by the program.
  EXPECT_NE(unlinked.program, 0u) << "the failed program is kept";
  EXPECT_TRUE(log->Contains("Linking plain.vert + noentry.frag:\n"));
}

TEST_F(ShaderGlTest, LocationsAreCachedByTheNamesAddress) {
  Shader shader;
  ASSERT_TRUE(shader.Link("plain.vert", "dst.frag", "", library));
  // Two string objects hold equal text at different addresses. As the cache compares addresses, a
  // name's storage must not be reused for another name, or the old location would be returned.
  const std::string first = "uV";
  const std::string second = "uV";
  const int32_t a = shader.Location(first.c_str());
  const int32_t b = shader.Location(second.c_str());
  EXPECT_GE(a, 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(shader.locations.size(), 2u) << "equal text at two addresses is two entries";

  Shader lacking;
  ASSERT_TRUE(lacking.Link("plain.vert", "src.frag", "", library));
  // One pointer for each lookup, so they share a cache entry.
  const char* name = "uOnlyHere";
  EXPECT_EQ(lacking.Location(name), -1);
  // Hand it a program that has the uniform but keep the cache: the cached -1 still answers, so no
  // second lookup was made.
  std::swap(lacking.program, shader.program);
  // LocationOf bypasses the cache and asks the program that is there now.
  EXPECT_GE(lacking.LocationOf(name), 0);
  EXPECT_EQ(lacking.Location(name), -1);
  // Gives each Shader back the program its cache describes.
  std::swap(lacking.program, shader.program);
}

TEST_F(ShaderGlTest, CopyUniformsCopiesArraysByElementAndSkipsSamplers) {
  Shader source;
  Shader destination;
  ASSERT_TRUE(source.Link("plain.vert", "src.frag", "", library));
  ASSERT_TRUE(destination.Link("plain.vert", "dst.frag", "", library));
  // The glUniform calls write to the program in use, so each side is made current before its
  // values are set.
  source.Use();
  const float values[3] = {1.5f, 2.5f, 3.5f};
  glUniform1fv(source.LocationOf("uArr"), 3, values);
  source.SetVec3("uV", {4.0f, 5.0f, 6.0f});
  glm::mat4 m(1.0f);
  m[1][1] = 7.0f;
  source.SetMat4("uM", m);
  destination.Use();
  // Set on the destination alone, to show that the copy leaves it be.
  destination.SetInt("uOnlyHere", 9);

  Shader::CopyUniforms(destination, source);

  float element[4] = {};
  for (int i = 0; i < 3; ++i) {
    // glGetUniformfv returns one array element at a time, so each is looked up by its indexed
    // name.
    glGetUniformfv(destination.program, destination.LocationOf("uArr[" + std::to_string(i) + "]"), element);
    EXPECT_FLOAT_EQ(element[0], values[i]) << "element " << i;
  }
  glGetUniformfv(destination.program, destination.LocationOf("uV"), element);
  EXPECT_FLOAT_EQ(element[1], 5.0f);
  float matrix[16] = {};
  glGetUniformfv(destination.program, destination.LocationOf("uM"), matrix);
  // Column 1, row 1 is at 1 x 4 + 1 = 5.
  EXPECT_FLOAT_EQ(matrix[5], 7.0f);
  GLint kept = 0;
  glGetUniformiv(destination.program, destination.LocationOf("uOnlyHere"), &kept);
  EXPECT_EQ(kept, 9) << "a uniform the source lacks keeps its value";
  GLint unit = 0;
  glGetUniformiv(destination.program, destination.LocationOf("uTex"), &unit);
  // Copying the source's 5 would make the destination sample from a unit its own layout doesn't
  // name.
  EXPECT_EQ(unit, 2) << "sampler units come from the destination's bindings";
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  // After the copy the destination is in use, ready for further uniforms or a draw.
  EXPECT_EQ(static_cast<uint32_t>(current), destination.program);
}

}  // namespace
}  // namespace qs
