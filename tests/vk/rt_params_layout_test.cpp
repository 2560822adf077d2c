// The C++ parameter block against the shaders' own: every member's std140 offset as glslang lays
// out vk_rt_params.glsl, and the block's size.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

#include "vk/RtRecords.h"
#include "vk/ShaderModule.h"

namespace qs::vk::test {
namespace {

// Compiles a small compute shader around the shaders' RtParams block, has glslang's reflection
// report where each member lies, and compares that with the C++ struct. A member moved, added or
// removed on one side alone fails the test. ShaderOffsets returns a value, so it can't use ASSERT
// macros: it records a failure and returns an empty map, which the caller must check before
// comparing. A second test pins the struct's default values.
std::map<std::string, int> ShaderOffsets(int& blockSize) {
  InitialiseGlslang();
  std::vector<std::string> expanded;
  // The version line has to come before the included text. Reading uIBL in main puts the block to
  // use, and writing it to a buffer gives the read an effect.
  const std::string text = "#version 450\nlayout(local_size_x = 1) in;\n" +
                           ExpandIncludes("vk_rt_params.glsl", expanded) +
                           "\nlayout(std430, set = 1, binding = 0) buffer Out { float o; };\nvoid main() { o = uIBL; }\n";
  glslang::TShader shader(EShLangCompute);
  const char* source = text.c_str();
  // glslang keeps the pointer and doesn't copy the text, so both source and text must live until
  // parse is done.
  shader.setStrings(&source, 1);
  shader.setEnvInput(glslang::EShSourceGlsl, EShLangCompute, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_3);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_6);
  std::map<std::string, int> offsets;
  if (!shader.parse(GetDefaultResources(), 450, false, EShMsgDefault)) {
    ADD_FAILURE() << shader.getInfoLog();
    return offsets;
  }
  // Declared after the shader so that it is destroyed first, as glslang requires of a program
  // linked from it.
  glslang::TProgram program;
  program.addShader(&shader);
  // Without this option, reflection would leave out the members that main doesn't read, which is
  // all but uIBL.
  if (!program.link(EShMsgDefault) || !program.buildReflection(EShReflectionAllBlockVariables)) {
    ADD_FAILURE() << program.getInfoLog();
    return offsets;
  }
  int block = -1;
  for (int b = 0; b < program.getNumUniformBlocks(); ++b)
    if (program.getUniformBlock(b).name == "RtParams") block = b;
  if (block < 0) {
    ADD_FAILURE() << "no RtParams block";
    return offsets;
  }
  blockSize = program.getUniformBlock(block).size;
  for (int i = 0; i < program.getNumUniformVariables(); ++i) {
    if (program.getUniform(i).index != block) continue;
    std::string name = program.getUniform(i).name;
    // Cuts a block prefix, so RtParams.uFrame becomes uFrame; a name without a dot is kept whole.
    if (const size_t dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
    offsets[name] = program.getUniform(i).offset;
  }
  return offsets;
}

TEST(RtParamsLayout, MatchesTheShadersBlock) {
  int size = 0;
  const std::map<std::string, int> shader = ShaderOffsets(size);
  ASSERT_FALSE(shader.empty());
  // Matching offsets say nothing about padding after the last member, so the size is checked
  // separately.
  EXPECT_EQ(size, int(sizeof(RtParams)));
// The key and the offset come from the same token, so they can't name different members.
#define QS_FIELD(name) {#name, int(offsetof(RtParams, name))}
  const std::map<std::string, int> ours = {
      QS_FIELD(uInvViewProj),  QS_FIELD(uRayRotation),     QS_FIELD(uCamPos),        QS_FIELD(uFrame),
      QS_FIELD(uToSun),        QS_FIELD(uSunCosAngle),     QS_FIELD(uSunColor),      QS_FIELD(uIBL),
      QS_FIELD(uDdgiOrigin),   QS_FIELD(uSkyIntensity),    QS_FIELD(uDdgiSpacing),   QS_FIELD(uHistoryCap),
      QS_FIELD(uDdgiCounts),   QS_FIELD(uDdgiColumns),     QS_FIELD(uDdgiIrrSize),   QS_FIELD(uDdgiDistSize),
      QS_FIELD(uSize),         QS_FIELD(uRtInstanceCount), QS_FIELD(uLightCount),    QS_FIELD(uReset),
      QS_FIELD(uMaxBounces),   QS_FIELD(uRaysPerProbe),    QS_FIELD(uFirstProbe),    QS_FIELD(uProbeCount),
      QS_FIELD(uHysteresis),   QS_FIELD(uMaxDistance),     QS_FIELD(uDdgi),          QS_FIELD(uProbesPerFrame),
      QS_FIELD(uRelocate),     QS_FIELD(uReflMaxRough),    QS_FIELD(uReflLamps)};
#undef QS_FIELD
  // Map equality compares names as well as offsets, so a member missing from either side fails
  // too.
  EXPECT_EQ(shader, ours);
}

TEST(RtParamsLayout, DefaultsAreThePassesStartingBlock) {
  const RtParams p;
  EXPECT_EQ(p.uInvViewProj, glm::mat4(1.0f));
  EXPECT_EQ(p.uToSun, glm::vec3(0.0f, 1.0f, 0.0f));
  EXPECT_EQ(p.uSunCosAngle, 1.0f);
  EXPECT_EQ(p.uHistoryCap, 1.0e9f);
  EXPECT_EQ(p.uMaxBounces, 4);
  EXPECT_EQ(p.uRaysPerProbe, 128);
  EXPECT_EQ(p.uDdgiSpacing, glm::vec3(1.0f));
  EXPECT_EQ(p.uSize, glm::vec2(1.0f));
  EXPECT_EQ(p.uRtInstanceCount, 0);
  EXPECT_EQ(p.uReflMaxRough, 0.0f);
  // Blocks laid one stride apart would overlap if the struct outgrew it.
  EXPECT_LE(sizeof(RtParams), kRtParamsStride);
}

}  // namespace
}  // namespace qs::vk::test
