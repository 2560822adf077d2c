// The records the renderer writes for its shaders lie where vk_common.glsl reads them: each
// member's byte offset in the compiled SPIR-V equals the C++ record's, member by member, and the
// shader declares no member the C++ record lacks.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "vk/FrameRecords.h"
#include "vk/ShaderModule.h"

namespace qs::vk {
namespace {

// Member offsets of every named struct type of a SPIR-V module: type name -> member name -> offset.
std::map<std::string, std::map<std::string, uint32_t>> MemberOffsets(const std::vector<uint32_t>& words) {
  // The numbers are SPIR-V's own opcodes and its Offset decoration. One walk over the module
  // collects names and offsets by type id and member index; the loops at the end join them, so it
  // doesn't matter whether a name comes before or after its offset.
  constexpr uint32_t kOpName = 5, kOpMemberName = 6, kOpMemberDecorate = 72, kOffset = 35;
  std::map<uint32_t, std::string> typeNames;
  std::map<uint32_t, std::map<uint32_t, std::string>> memberNames;
  std::map<uint32_t, std::map<uint32_t, uint32_t>> offsets;
  // SPIR-V packs a string four characters to a word, the first in the lowest byte, and ends it
  // with a zero byte. On a little-endian machine that is plain memory order, so the constructor
  // stops at the right place.
  auto text = [&](size_t at) { return std::string(reinterpret_cast<const char*>(&words[at])); };
  // The first five words are the module's header, not instructions.
  for (size_t i = 5; i < words.size();) {
    // An instruction's first word holds its length in the high half and its opcode in the low
    // half: 0x00050048 is five words long with opcode 72, a member decoration that carries one
    // value.
    uint32_t count = words[i] >> 16, op = words[i] & 0xFFFF;
    // A length of zero would leave i where it is and loop for ever.
    if (count == 0) break;
    if (op == kOpName) typeNames[words[i + 1]] = text(i + 2);
    if (op == kOpMemberName) memberNames[words[i + 1]][words[i + 2]] = text(i + 3);
    // The operands are type id, member index, decoration and value. Some decorations have no
    // value, so the fifth word is read only once the fourth is known to be Offset.
    if (op == kOpMemberDecorate && words[i + 3] == kOffset) offsets[words[i + 1]][words[i + 2]] = words[i + 4];
    // The length counts the instruction's first word as well, so this lands on the next
    // instruction.
    i += count;
  }
  std::map<std::string, std::map<std::string, uint32_t>> out;
  // Types with no member offsets don't reach the result, and a type without a name is filed under
  // the empty string.
  for (const auto& [type, members] : offsets) {
    for (const auto& [member, offset] : members) out[typeNames[type]][memberNames[type][member]] = offset;
  }
  return out;
}

// The member's spelling becomes the key looked up in the shader, so the C++ and GLSL names have to
// match letter for letter.
#define FIELD(Record, member) {#member, static_cast<uint32_t>(offsetof(Record, member))}

// The glslType is the name of the struct or block type, as SPIR-V names the type, not a variable
// of that type.
struct RecordCase {
  const char* glslType;
  std::map<std::string, uint32_t> fields;
};

// Equal member counts, and each C++ name found in the shader, together mean that both sides have
// the same members; the offsets are then compared one by one.
TEST(RendererRecords, TheShadersReadEveryRecordMemberAtTheCppOffset) {
  const std::vector<RecordCase> records = {
      {"FrameBlock",
       {FIELD(GpuFrameBlock, viewProj),      FIELD(GpuFrameBlock, invViewProj),  FIELD(GpuFrameBlock, cascades),
        FIELD(GpuFrameBlock, curViewProj),   FIELD(GpuFrameBlock, prevViewProj), FIELD(GpuFrameBlock, cascadeFar),
        FIELD(GpuFrameBlock, cameraPos),     FIELD(GpuFrameBlock, cameraForward), FIELD(GpuFrameBlock, sunDir),
        FIELD(GpuFrameBlock, sunColor),      FIELD(GpuFrameBlock, sh),           FIELD(GpuFrameBlock, params),
        FIELD(GpuFrameBlock, params2),       FIELD(GpuFrameBlock, params3),      FIELD(GpuFrameBlock, camRight),
        FIELD(GpuFrameBlock, camUp),         FIELD(GpuFrameBlock, invViewProjJ), FIELD(GpuFrameBlock, probeOrigin),
        FIELD(GpuFrameBlock, probeDims),     FIELD(GpuFrameBlock, params4),      FIELD(GpuFrameBlock, cascadeSpan),
        FIELD(GpuFrameBlock, ddgiOrigin),    FIELD(GpuFrameBlock, ddgiSpacing),  FIELD(GpuFrameBlock, ddgiCounts),
        FIELD(GpuFrameBlock, ddgiSizes),     FIELD(GpuFrameBlock, rt),           FIELD(GpuFrameBlock, cellGrid),
        FIELD(GpuFrameBlock, cellProbe),     FIELD(GpuFrameBlock, cellProbeDims), FIELD(GpuFrameBlock, viewProjR),
        FIELD(GpuFrameBlock, invViewProjR),  FIELD(GpuFrameBlock, cameraPosR),   FIELD(GpuFrameBlock, materialFlags),
        FIELD(GpuFrameBlock, decalGrid),     FIELD(GpuFrameBlock, gradeWB),      FIELD(GpuFrameBlock, grade),
        FIELD(GpuFrameBlock, clouds0),       FIELD(GpuFrameBlock, clouds1),      FIELD(GpuFrameBlock, clouds2),
        FIELD(GpuFrameBlock, ocean0),        FIELD(GpuFrameBlock, ocean1),       FIELD(GpuFrameBlock, wind0),
        FIELD(GpuFrameBlock, wind1)}},
      {"Material",
       {FIELD(GpuMaterial, baseColor), FIELD(GpuMaterial, emissive),    FIELD(GpuMaterial, params),
        FIELD(GpuMaterial, tex),       FIELD(GpuMaterial, params2),     FIELD(GpuMaterial, uvTransform),
        FIELD(GpuMaterial, uvClamp),   FIELD(GpuMaterial, params3),     FIELD(GpuMaterial, extras0),
        FIELD(GpuMaterial, extras1),   FIELD(GpuMaterial, extras2),     FIELD(GpuMaterial, extras3),
        FIELD(GpuMaterial, height),    FIELD(GpuMaterial, splatColor),  FIELD(GpuMaterial, splatNormal),
        FIELD(GpuMaterial, splatScale), FIELD(GpuMaterial, splatRect),  FIELD(GpuMaterial, splatParams),
        FIELD(GpuMaterial, motion)}},
      {"Light",
       {FIELD(GpuLight, posRange), FIELD(GpuLight, color), FIELD(GpuLight, dir), FIELD(GpuLight, params),
        FIELD(GpuLight, axis)}},
      {"PushBlock",
       {FIELD(PushBlock, object),     FIELD(PushBlock, material),    FIELD(PushBlock, jointBase),
        FIELD(PushBlock, view),       FIELD(PushBlock, morphCount),  FIELD(PushBlock, morphBase),
        FIELD(PushBlock, vertexCount), FIELD(PushBlock, baseVertex), FIELD(PushBlock, morphIndex),
        FIELD(PushBlock, morphWeight), FIELD(PushBlock, lamps)}},
  };

  // a fragment shader that reads one member of each record, so the compiler keeps every block
  ShaderDeviceTraits traits;
  ShaderCompileTotals totals;
  std::vector<uint32_t> words;
  // The names come from the module's debug instructions, so this needs a build that keeps them:
  // without them no record would be found below.
  ASSERT_TRUE(BuildShaderSpirv("vk_mesh.frag", false, "", traits, totals, words));
  auto offsets = MemberOffsets(words);
  for (const RecordCase& record : records) {
    // Checked before the lookup, because operator[] would quietly add an empty entry for a missing
    // type.
    ASSERT_TRUE(offsets.count(record.glslType)) << record.glslType << " is not in the compiled shader";
    const auto& shader = offsets[record.glslType];
    // The loop below walks the C++ names and can't see an extra shader member. The count can: a
    // sixth member in the shader's Light would stand against five here.
    EXPECT_EQ(shader.size(), record.fields.size()) << record.glslType << ": the shader and C++ differ in members";
    for (const auto& [name, offset] : record.fields) {
      auto found = shader.find(name);
      // Stops the test on a missing member, since found is dereferenced next.
      ASSERT_NE(found, shader.end()) << record.glslType << "." << name << " is missing in vk_common.glsl";
      EXPECT_EQ(found->second, offset) << record.glslType << "." << name;
    }
  }
}

TEST(RendererRecords, AFreshMaterialRecordHoldsItsDefaults) {
  // Declared without braces or values, so what the checks read has to come from the record's own
  // defaults.
  GpuMaterial m;
  EXPECT_EQ(m.uvTransform, glm::vec4(1, 1, 0, 0));
  // Exact comparison is fine here: a float holds whole numbers up to 16777216 exactly, and 0.5
  // below is exact too.
  EXPECT_EQ(m.uvClamp, glm::vec4(-1000000, -1000000, 1000000, 1000000));
  EXPECT_EQ(m.height, glm::vec4(-1, 0, 0.5f, 0));
  // A single argument fills all four components in glm, so this expects -1 in each of them.
  EXPECT_EQ(m.splatColor, glm::ivec4(-1));
  EXPECT_EQ(m.splatNormal, glm::ivec4(-1));
  EXPECT_EQ(m.splatScale, glm::vec4(4));
  EXPECT_EQ(m.splatRect, glm::vec4(0, 0, 1, 1));
  EXPECT_EQ(m.splatParams, glm::vec4(-1, 4, 0, 0));
  EXPECT_EQ(m.tex, glm::ivec4(0));
  EXPECT_EQ(m.baseColor, glm::vec4(0));
}

}  // namespace
}  // namespace qs::vk
