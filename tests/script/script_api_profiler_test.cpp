// The `profiler` table over the process's stage profiler: the switches and the context's flags,
// zones sorted and limited, script zones with their bound, and GPU pass times of the renderer.
#include "app/core/Profiler.h"
#include "render/RendererCore.h"
#include "script_system_fixture.h"

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// Runs script text against timing state that belongs to the whole process, so timing is switched
// off both before and after each test. Run replaces the script list but leaves the log alone: a
// test that runs several scripts clears the log itself or looks at the last printed line.
class ScriptProfilerTest : public ScriptSystemTest {
 protected:
  ScriptProfilerTest() { profiler::SetEnabled(false); }
  ~ScriptProfilerTest() override { profiler::SetEnabled(false); }
  void Run(const std::string& text) {
    context.script_files.clear();
    AddFile("t.lua", text);
    scripts.Start(context);
  }
};

TEST_F(ScriptProfilerTest, EnableAndOverlayTakeOnlyBooleans) {
  // Only a plain false switches off: 0, a string, nil and a missing argument all switch on. An
  // overlay needs the profiler too, so overlay(nil) sets both flags and starts timing, while
  // enable leaves the overlay flag as it was.
  struct Case {
    const char* call;
    bool wanted, overlay, timing;
  } cases[] = {
      {"profiler.enable(0)", true, false, true},
      {"profiler.enable()", true, false, true},
      {"profiler.enable(false)", false, false, false},
      {"profiler.enable('no')", true, false, true},
      {"profiler.overlay(false)", false, false, false},
      {"profiler.overlay(nil)", false, true, true},
  };
  for (const Case& c : cases) {
    // The switch and both flags outlive a script run, so they are put back for each row; otherwise
    // a row could pass on what an earlier call left behind.
    profiler::SetEnabled(false);
    context.hud.profiler_wanted = context.hud.profiler_overlay_wanted = false;
    log.Clear();
    Run(std::string(c.call) + " print(profiler.enabled(), profiler.tracy())");
    EXPECT_EQ(context.hud.profiler_wanted, c.wanted) << c.call;
    EXPECT_EQ(context.hud.profiler_overlay_wanted, c.overlay) << c.call;
    EXPECT_EQ(Printed(), (Lines{std::string(c.timing ? "true" : "false") + "  off"})) << c.call;
  }
}

TEST_F(ScriptProfilerTest, EnablingKeepsTheTotalsWhenTimingIsOnAlready) {
  profiler::SetEnabled(true);
  // Added and closed into a frame before the script runs: if enabling a second time cleared the
  // totals, zone('Kept') would come back nil.
  profiler::Add("Kept", 2'000'000);
  profiler::NewFrame();
  Run("profiler.enable() profiler.overlay() print(profiler.zone('Kept') ~= nil, profiler.zone('kept'))");
  EXPECT_EQ(Printed(), (Lines{"true  nil"})) << "names match exactly";
}

TEST_F(ScriptProfilerTest, ZonesAreSortedAndLimited) {
  profiler::SetEnabled(true);
  static const char* kNames[] = {"z1", "z2", "z3", "z4", "z5", "z6", "z7", "z8", "z9", "z10"};
  // Stepping by 7 modulo 10 gives each zone a different time in mixed order: i = 7 gives 49 % 10 +
  // 1 = 10 ms for z8, i = 4 gives 9 ms for z5. The order the script sees must therefore come from
  // sorting.
  for (int i = 0; i < 10; ++i) profiler::Add(kNames[i], static_cast<uint64_t>((i * 7 % 10) + 1) * 1'000'000);
  profiler::NewFrame();
  struct Case {
    const char* limit;
    size_t count;
  } cases[] = {{"3", 3}, {"0", 10}, {"2.5", 10}, {"", 10}, {"-1", 10}, {"20", 10}};
  // A limit counts only when it is a positive integer. 0, -1, 2.5 and no argument return all ten
  // zones, as does 20, which is more than there are.
  for (const Case& c : cases) {
    log.Clear();
    Run(std::string("local z = profiler.zones(") + c.limit + R"()
local names, sorted = {}, true
for i, e in ipairs(z) do
  names[i] = e.name
  if i > 1 and e.ms > z[i - 1].ms then sorted = false end
  assert(type(e.max) == "number" and math.type(e.calls) == "integer")
end
print(#z, sorted, table.concat(names, ",", 1, math.min(#z, 3)))
)");
    // Times 1 ms .. 10 ms: z8 has 10, z5 9, z2 8.
    EXPECT_EQ(Printed(), (Lines{std::to_string(c.count) + "  true  z8,z5,z2"})) << "limit " << c.limit;
  }
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ScriptProfilerTest, ScriptZonesOpenAtMost64AndFinishOnlyTheirOwn) {
  profiler::SetEnabled(true);
  // An extra finish must leave the caller's own zone open: it still times what follows.
  profiler::BeginZone("Outer");
  Run("profiler.finish() profiler.finish() profiler.begin('inner') profiler.finish()");
  profiler::EndZone();
  profiler::NewFrame();
  Run("print(profiler.zone('Outer') ~= nil, profiler.zone('inner') ~= nil)");
  EXPECT_EQ(Printed(), (Lines{"true  true"}));

  log.Clear();
  Run("for i = 1, 70 do profiler.begin('deep' .. i) end for i = 1, 70 do profiler.finish() end");
  profiler::NewFrame();
  // Six begins are refused (65 to 70), yet the message is logged once. The six surplus finishes
  // have nothing of the script's left to close.
  EXPECT_EQ(log.Count("profiler.begin: 64 zones are open already; finish some first"), 1);
  Run("print(profiler.zone('deep64') ~= nil, profiler.zone('deep65'))");
  EXPECT_EQ(Printed().back(), "true  nil") << "the 65th and later did nothing";
}

TEST_F(ScriptProfilerTest, GpuPassesOfTheRendererLargestFirst) {
  Run("print(#profiler.gpu())");
  EXPECT_EQ(Printed(), (Lines{"0"})) << "no renderer";
  Renderer renderer;
  // Listed in neither rising nor falling order, so the expected line proves the sort. The renderer
  // holds only a pointer to this table, which has to stay alive while the script reads it.
  const GpuPassTimes passes = {{"Shadows", 0.5f}, {"Opaque", 2.0f}, {"Post", 1.0f}};
  renderer.Internals().m_vulkan.gpu_times = &passes;
  context.graphics = &renderer.Settings();
  context.renderer = &renderer;
  log.Clear();
  Run(R"(
local rows = {}
for i, p in ipairs(profiler.gpu()) do rows[i] = p.name .. "=" .. p.ms end
print(table.concat(rows, " "))
)");
  EXPECT_EQ(Printed(), (Lines{"Opaque=2.0 Post=1.0 Shadows=0.5"}));
}

}  // namespace
}  // namespace qs::test
