// The OpenGL function loader against fake drivers: every missing function is named, the optional
// features need both their extension and their functions, and QS_NO_INDIRECT_COUNT takes indirect
// count away whatever its value.
#include "app/core/GlLoader.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace qs {
namespace {

using test::LogCapture;

// Only its address matters: it stands for a function that was found, and the tests compare it but
// don't call it.
void SomeEntryPoint() {}

// A driver that has every function except the ones named.
GlProcLookup DriverWithout(std::set<std::string> missing) {
  // The set is captured by value because the lookup outlives this function's parameter. A named
  // function comes back as null, which is how a driver reports a miss.
  return [missing](const char* name) -> GlProc { return missing.count(name) ? nullptr : &SomeEntryPoint; };
}

GlExtensionTest Extensions(std::set<std::string> supported) {
  return [supported](const char* name) { return supported.count(name) > 0; };
}

TEST(GlLoader, ACompleteDriverLoadsEveryFunction) {
  LogCapture log;
  EXPECT_TRUE(LoadGlFunctions(DriverWithout({})));
  // The loader stores what the lookup returns in the global function pointers, so the stub's
  // address must show up there unchanged.
  EXPECT_EQ(glClear, reinterpret_cast<PFNGLCLEARPROC>(&SomeEntryPoint));
  EXPECT_NE(glBindSampler, nullptr);
  EXPECT_NE(glGetInteger64v, nullptr);
  EXPECT_FALSE(log.Contains("not available"));
}

// The loader asks only for the functions on its own list. The made-up third name is therefore
// never missed, and two lines are logged, not three.
TEST(GlLoader, EveryMissingFunctionIsNamedNotOnlyTheFirst) {
  LogCapture log;
  EXPECT_FALSE(LoadGlFunctions(DriverWithout({"glClearTexImage", "glBindSampler", "glNotAFunction"})));
  EXPECT_TRUE(log.Has("error", "OpenGL function not available: glClearTexImage"));
  EXPECT_TRUE(log.Has("error", "OpenGL function not available: glBindSampler"));
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(glClearTexImage, nullptr);
  EXPECT_EQ(glBindSampler, nullptr);
  EXPECT_NE(glUniform3ui, nullptr) << "the ones before and after a miss are still loaded";
  EXPECT_NE(glGenSamplers, nullptr);
}

// A default-made lookup holds nothing to call, so the loader has to test it before use and treat
// each function as missing.
TEST(GlLoader, NoLookupAtAllFailsWithoutCrashing) {
  LogCapture log;
  EXPECT_FALSE(LoadGlFunctions(GlProcLookup()));
  EXPECT_TRUE(log.Has("error", "OpenGL function not available: glClear"));
  EXPECT_TRUE(log.Has("error", "OpenGL function not available: glBindSampler"));
}

// One driver and the features it should end up with. The five flags stand in the order in which
// the log line names them.
struct ProbeCase {
  const char* what;
  std::set<std::string> extensions;
  std::set<std::string> missing;
  bool vrs, bindless, mesh, subgroups, indirect;
};

const char* YesNo(bool on) { return on ? "yes" : "no"; }

void ExpectProbe(const ProbeCase& c) {
  LogCapture log;
  // The feature flags are globals and each probe sets all five anew, on or off, so the cases can
  // run one after another without a reset.
  ProbeGlFeatures(DriverWithout(c.missing), Extensions(c.extensions));
  EXPECT_EQ(glHasVariableRateShading, c.vrs) << c.what;
  EXPECT_EQ(glHasBindlessTextures, c.bindless) << c.what;
  EXPECT_EQ(glHasMeshShaders, c.mesh) << c.what;
  EXPECT_EQ(glHasSubgroups, c.subgroups) << c.what;
  EXPECT_EQ(glHasIndirectCount, c.indirect) << c.what;
  char line[256];
  std::snprintf(line, sizeof line,
                "GPU features: variable rate shading %s, bindless textures %s, mesh shaders %s, subgroups %s, "
                "indirect count %s",
                YesNo(c.vrs), YesNo(c.bindless), YesNo(c.mesh), YesNo(c.subgroups), YesNo(c.indirect));
  // The summary line is rebuilt from the expected flags, so it must agree with the globals checked
  // above, feature by feature.
  EXPECT_TRUE(log.Has("info ", line)) << c.what;
  EXPECT_FALSE(log.Contains("not available")) << "missing optional functions are silent";
}

const std::set<std::string> kAll = {"GL_NV_shading_rate_image", "GL_ARB_bindless_texture", "GL_NV_mesh_shader",
                                    "GL_KHR_shader_subgroup", "GL_ARB_indirect_parameters"};

TEST(GlLoader, FeaturesNeedTheirExtensionAndTheirFunctions) {
  // A value from the developer's own environment would turn indirect count off and fail the cases
  // that expect it.
  unsetenv("QS_NO_INDIRECT_COUNT");
  // Shading rate needs its extension and both of its functions, so the middle rows take away one
  // function at a time. Losing one feature must not switch off another: without the palette
  // function the other four stay on.
  const ProbeCase cases[] = {
      {"nothing offered",
       {},
       {"glBindShadingRateImageNV", "glShadingRateImagePaletteNV", "glMultiDrawElementsIndirectCountARB"},
       false, false, false, false, false},
      {"everything offered", kAll, {}, true, true, true, true, true},
      {"shading-rate extension without its palette function", kAll, {"glShadingRateImagePaletteNV"},
       false, true, true, true, true},
      {"shading-rate extension without its bind function", kAll, {"glBindShadingRateImageNV"},
       false, true, true, true, true},
      {"indirect parameters announced, function missing", kAll, {"glMultiDrawElementsIndirectCountARB"},
       true, true, true, true, false},
      {"functions present, extensions absent", {}, {}, false, false, false, false, false},
      {"only subgroups", {"GL_KHR_shader_subgroup"}, {}, false, false, false, true, false},
  };
  for (const ProbeCase& c : cases) ExpectProbe(c);
  // The last case offers every function but only the subgroups extension. The pointer is loaded
  // all the same, so code must ask the flag, not the pointer, whether it may use the feature.
  EXPECT_NE(glMultiDrawElementsIndirectCountARB, nullptr);
}

// Only the presence of the variable counts, so "0" turns the feature off just as "1" does.
TEST(GlLoader, QsNoIndirectCountTurnsItOffEvenWhenZero) {
  for (const char* value : {"0", "1", ""}) {
    setenv("QS_NO_INDIRECT_COUNT", value, 1);
    ExpectProbe({"QS_NO_INDIRECT_COUNT set", kAll, {}, true, true, true, true, false});
  }
  // Clearing it keeps the setting from later tests, and the probe that follows shows that the
  // variable is read at each probe, not once per process.
  unsetenv("QS_NO_INDIRECT_COUNT");
  ExpectProbe({"QS_NO_INDIRECT_COUNT unset again", kAll, {}, true, true, true, true, true});
}

}  // namespace
}  // namespace qs
