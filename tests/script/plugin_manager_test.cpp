// Finding and loading plug-ins: folder order and ids, plugin.json and its defaults, scripts,
// native libraries accepted, refused or missing, the host functions and the callbacks.
#include "plugin_fixture.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

namespace qs::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Builds plug-in folders in a temporary directory, hands them to PluginManager::LoadAll and checks
// two results against each other: the list the manager keeps, in load order, and the lines it
// logs. The log capture is created before the manager, so it sees both loading and unloading. The
// native test goes further: it loads the built test plug-ins, drives their level and frame
// callbacks through the manager, and calls the static host functions, which reach the manager that
// is alive at that moment and answer null once it is gone.
Lines Ids(const PluginManager& plugins) {
  Lines ids;
  for (const Plugin& plugin : plugins.Plugins()) ids.push_back(plugin.id);
  return ids;
}

// The order has two levels: paths count in the order given, and the sub-folders of one path are
// sorted by byte value. "A" (0x41) thus precedes "a" (0x61) and "b" (0x62), and "single" and
// "slashed" follow as later paths.
TEST(PluginLoading, FoldersLoadInByteOrderAndEachIdOnce) {
  LogCapture log;
  TempDir dir;
  // Created in an order that differs from the expected one, so a loader that kept creation order
  // would fail.
  for (const char* id : {"b", "A", "a"}) MakePlugin(dir / "plugins", id, "{}");
  // Tried twice: here as an entry of a scanned folder, and below as a path of its own.
  WriteText(dir / "plugins" / "stray.txt", "not a plug-in");
  fs::create_directories(dir / "plugins" / "empty");
  // A path holding plugin.json is one plug-in, whatever its sub-folders hold.
  MakePlugin(dir.path(), "single", "{}");
  // "inner" would be a valid plug-in if scanned; its absence from the ids shows that the search
  // stops at "single".
  MakePlugin(dir / "single", "inner", "{}");
  // The same folder again, and another folder of the same last name, are skipped silently.
  MakePlugin(dir / "elsewhere", "a", "{\"version\":\"other\"}");
  // A trailing "/" still names the folder.
  MakePlugin(dir.path(), "slashed", "{}");

  PluginManager plugins;
  // "plugins" must come first, so that its "a" and "b" claim their ids before the repeats arrive.
  // The path with the trailing "/" has an empty filename() in std::filesystem, so the id has to
  // come from the folder before the slash.
  plugins.LoadAll({dir / "plugins", dir / "single", dir / "plugins" / "b", dir / "elsewhere" / "a",
                   dir / "missing", dir / "plugins" / "stray.txt", (dir / "slashed").string() + "/"});

  EXPECT_EQ(Ids(plugins), (Lines{"A", "a", "b", "single", "slashed"}));
  // The blank before the colon is where an empty version is printed. Had the second "a" loaded,
  // its line would carry the version "other", which the next check rules out.
  EXPECT_EQ(log.Count("Plugin a : 0 scripts, 0 native functions"), 1);
  EXPECT_FALSE(log.Contains("other"));
  EXPECT_FALSE(log.Contains("missing"));
}

TEST(PluginLoading, ManifestFieldsDefaultsAndScripts) {
  // With loads false only the warnings and the empty plug-in list are compared; the other
  // expectations are then left blank.
  struct Case {
    std::string manifest;
    bool loads;
    std::string name, version, description;
    Lines scripts;
    Lines warnings;
  };
  TempDir dir;
  WriteText(dir / "shared" / "abs.lua", "print('abs')");
  const std::string absolute = (dir / "shared" / "abs.lua").string();
  // Wrong types are treated differently by place: a non-string name, version, description or
  // native falls back to its default with a warning, while a "scripts" that is no array, or the 3
  // inside one, is dropped without a word. An empty script counts as unreadable. "[1, 2]" is valid
  // JSON but no object, and gets the same warning as broken text. An absolute script path is read
  // as it stands, yet its name still gets the "p/" prefix.
  const std::vector<Case> cases = {
      {"{}", true, "p", "", "", {}, {}},
      {R"({"name":"Tools","version":"1.0","description":"Handy"})", true, "Tools", "1.0", "Handy", {}, {}},
      {R"({"name":5,"version":[1],"description":null,"native":false})", true, "p", "", "", {},
       {"Plugin p: \"name\" in plugin.json isn't a string; ignored",
        "Plugin p: \"version\" in plugin.json isn't a string; ignored",
        "Plugin p: \"description\" in plugin.json isn't a string; ignored",
        "Plugin p: \"native\" in plugin.json isn't a string; ignored"}},
      {R"({"scripts":"main.lua"})", true, "p", "", "", {}, {}},
      {R"({"scripts":["main.lua", 3, "empty.lua", "gone.lua", ")" + absolute + R"("]})", true, "p", "", "",
       {"p/main.lua", "p/" + absolute},
       {"Plugin p: can't read " + (dir / "p" / "empty.lua").string(),
        "Plugin p: can't read " + (dir / "p" / "gone.lua").string()}},
      {"not json", false, "", "", "", {}, {"Plugin p: plugin.json isn't valid JSON"}},
      {"[1, 2]", false, "", "", "", {}, {"Plugin p: plugin.json isn't valid JSON"}},
      {"", false, "", "", "", {}, {"Plugin p: plugin.json isn't valid JSON"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    // A new capture per case keeps the warnings and the count below to this case's lines.
    LogCapture log;
    fs::remove_all(dir / "p");
    const fs::path folder = MakePlugin(dir.path(), "p", c.manifest);
    // Both files exist in every case, so the "{}" case also shows that scripts come from the
    // manifest's list and not from what lies in the folder.
    WriteText(folder / "main.lua", "print('main')");
    WriteText(folder / "empty.lua", "");

    PluginManager plugins;
    plugins.LoadAll({folder});

    Lines warnings;
    for (const LogCapture::Line& line : log.Lines()) {
      if (line.level == "warn ") warnings.push_back(line.text);
    }
    EXPECT_EQ(warnings, c.warnings);
    // Stops the test on a wrong size, since the code below indexes the first plug-in.
    ASSERT_EQ(plugins.Plugins().size(), c.loads ? 1u : 0u);
    if (!c.loads) continue;
    const Plugin& plugin = plugins.Plugins()[0];
    EXPECT_EQ(plugin.name, c.name);
    EXPECT_EQ(plugin.version, c.version);
    EXPECT_EQ(plugin.description, c.description);
    Lines names;
    for (const Script& script : plugin.scripts) names.push_back(script.name);
    EXPECT_EQ(names, c.scripts);
    EXPECT_EQ(log.Count("Plugin p " + c.version + ": " + std::to_string(c.scripts.size()) +
                        " scripts, 0 native functions"),
              1);
  }
}

// What a FIFO, a device, a folder or an oversized file is in place of a manifest or a script: read
// at once as nothing, named in the warning, and only that plug-in or that script skipped. A
// blocking open would hang here; an unbounded read of /dev/zero would never end.
TEST(PluginLoading, AManifestOrScriptThatIsNoRegularFileIsRefusedAtOnceAndTheRestLoads) {
  enum Kind { Device, Fifo, Folder, Huge };
  struct Case {
    const char* what;
    Kind kind;
    bool manifest;  // in place of plugin.json, else of the script "bad.lua"
    std::string why;
  };
  const std::vector<Case> cases = {
      {"/dev/zero as plugin.json", Device, true, "it is a device"},
      {"a FIFO as plugin.json", Fifo, true, "it is a FIFO"},
      {"a folder as plugin.json", Folder, true, "it is a folder"},
      {"a sparse 17 MB plugin.json", Huge, true, "it is larger than 16 MB"},
      {"/dev/zero as a script", Device, false, "it is a device"},
      {"a FIFO as a script", Fifo, false, "it is a FIFO"},
      {"a folder as a script", Folder, false, "it is a folder"},
      {"a sparse 17 MB script", Huge, false, "it is larger than 16 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LogCapture log;
    // "bad.lua" is listed but not written yet; the switch below creates it, or replaces the
    // manifest instead, in which case neither script of "p" is reached.
    const fs::path folder = MakePlugin(dir / "plugins", "p", R"({"version":"1","scripts":["main.lua","bad.lua"]})");
    WriteText(folder / "main.lua", "print('main')");
    // "q" sorts after "p", so finding it loaded proves that the loader went on past the bad file.
    MakePlugin(dir / "plugins", "q", R"({"scripts":["q.lua"]})");
    WriteText(dir / "plugins" / "q" / "q.lua", "print('q')");
    const fs::path bad = c.manifest ? folder / "plugin.json" : folder / "bad.lua";
    // The name must be free before the switch: symlink and mkfifo fail on an existing entry, and a
    // folder can't replace a file. For "bad.lua" nothing exists yet, and remove simply returns
    // false.
    fs::remove(bad);
    switch (c.kind) {
      case Device: fs::create_symlink("/dev/zero", bad); break;
      case Fifo: ASSERT_EQ(mkfifo(bad.c_str(), 0644), 0); break;
      case Folder: fs::create_directories(bad); break;
      // Growing an empty file leaves a hole that reads as zeros, so 17 * 1024 * 1024 = 17,825,792
      // bytes pass the limit while hardly using the disk.
      case Huge:
        WriteText(bad, "");
        fs::resize_file(bad, 17 * 1024 * 1024);
        break;
    }

    PluginManager plugins;
    plugins.LoadAll({dir / "plugins"});

    Lines warnings;
    for (const LogCapture::Line& line : log.Lines()) {
      if (line.level == "warn ") warnings.push_back(line.text);
    }
    if (c.manifest) {
      EXPECT_EQ(warnings, (Lines{"Plugin p: plugin.json isn't valid JSON (" + bad.string() + ": " + c.why + ")"}));
      EXPECT_EQ(Ids(plugins), (Lines{"q"})) << "the next plug-in loads";
    } else {
      EXPECT_EQ(warnings, (Lines{"Plugin p: can't read " + bad.string() + ": " + c.why}));
      ASSERT_EQ(Ids(plugins), (Lines{"p", "q"}));
      ASSERT_EQ(plugins.Plugins()[0].scripts.size(), 1u) << "the other script is kept";
      EXPECT_EQ(plugins.Plugins()[0].scripts[0].source, "print('main')");
      EXPECT_EQ(log.Count("Plugin p 1: 1 scripts, 0 native functions"), 1);
    }
    // "q" is the last entry in both branches: the list is {q} after a bad manifest and {p, q}
    // after a bad script.
    ASSERT_EQ(plugins.Plugins().back().scripts.size(), 1u);
    EXPECT_EQ(plugins.Plugins().back().scripts[0].source, "print('q')");
  }
}

TEST(PluginLoading, NativeLibrariesLoadFromTheirResolvedPathsOrSayWhyNot) {
  LogCapture log;
  TempDir dir;
  // Relative to the plug-in's folder, reaching out of it; absolute, used unchanged.
  fs::create_directories(dir / "elsewhere");
  fs::copy_file(TestPluginLibrary("cases"), dir / "elsewhere" / "libx.so");
  // From plugins/outside the two ".." climb to the temporary root, so this resolves to
  // elsewhere/libx.so.
  MakePlugin(dir / "plugins", "outside", R"({"native":"../../elsewhere/libx.so"})");
  MakePlugin(dir / "plugins", "pinned", R"({"native":")" + TestPluginLibrary("cases").string() + R"("})");
  MakePlugin(dir / "plugins", "gone", R"({"native":"libgone.so","scripts":["s.lua"]})");
  WriteText(dir / "plugins" / "gone" / "s.lua", "print('still here')");
  // The last argument copies the built library in as "lib" + id + ".so", which is the name the
  // manifest must give.
  MakePlugin(dir / "plugins", "refuser", R"({"version":"1.0","native":"librefuser.so"})", "refuser");
  MakePlugin(dir / "plugins", "tools", R"({"version":"1.0","native":"libtools.so"})", "tools");

  {
    // The inner scope ends the manager's life before the checks at the bottom, while the log
    // capture outside it still records the unloading.
    PluginManager plugins;
    plugins.LoadAll({dir / "plugins"});

    EXPECT_EQ(Ids(plugins), (Lines{"gone", "outside", "pinned", "refuser", "tools"}));
    const std::string missing = (dir / "plugins" / "gone" / "libgone.so").string();
    EXPECT_TRUE(log.Contains("Plugin gone: " + missing + " could not be loaded (" + missing +
                             ": cannot open shared object file"))
        << "the resolved path and dlerror()'s reason";
    EXPECT_TRUE(log.Has("info ", "Plugin gone : 1 scripts, 0 native functions"));
    // The library makes 12 registrations; the one without a name and the one without a function
    // are dropped, which leaves 10.
    EXPECT_TRUE(log.Has("info ", "Plugin outside : 0 scripts, 10 native functions"));
    EXPECT_TRUE(log.Has("info ", "Plugin pinned : 0 scripts, 10 native functions"));
    EXPECT_EQ(log.Count("plugin outside: "), 1) << "log(NULL) prints the id and an empty text";
    EXPECT_TRUE(log.Has("warn ", "Plugin refuser: qs_plugin_load returned 1; not used"));
    // Both functions were registered before the load returned 1, so 0 shows that they were taken
    // back; the plug-in itself stays listed.
    EXPECT_TRUE(log.Has("info ", "Plugin refuser 1.0: 0 scripts, 0 native functions"));
    EXPECT_TRUE(log.Has("info ", "Plugin tools 1.0: 0 scripts, 1 native functions"));

    // A reference to the manager's own list, so the later size check sees its current state. The
    // indices follow the ids above: 0 gone, 1 outside, 3 refuser, 4 tools.
    const std::vector<Plugin>& list = plugins.Plugins();
    EXPECT_EQ(list[0].module, nullptr);
    EXPECT_NE(list[1].module, nullptr);
    EXPECT_EQ(list[3].module, nullptr) << "a refused library is closed";
    EXPECT_TRUE(list[3].natives.empty() && list[3].frame_callbacks.empty());

    // Callbacks run as their plug-in; run_lua finds no level without a bridge.
    plugins.OnLevelLoaded("Hall");
    // The tools plug-in counts its frames and asks for Lua only when the count reaches 2; the
    // third update shows that it doesn't ask again.
    plugins.Update(0.1f);
    plugins.Update(0.1f);
    plugins.Update(0.1f);
    EXPECT_EQ(log.Count("plugin tools: level Hall"), 1);
    EXPECT_EQ(log.Count("plugin tools: (no level)"), 1) << "the second frame only";
    // Set only after the frames above, which needed run_lua to answer null. This bridge wraps the
    // source it gets, so "x" comes back as ["x"].
    plugins.SetLuaBridge([](const std::string& source) { return "[\"" + source + "\"]"; });
    EXPECT_STREQ(PluginHostApi::RunLua("x"), "[\"x\"]");
    EXPECT_EQ(PluginHostApi::RunLua(nullptr), nullptr);
    // Outside any load or callback, nothing registers and log names no plug-in.
    PluginHostApi::RegisterFunction("late", [](const char*, void*) -> const char* { return "1"; }, nullptr);
    PluginHostApi::Log("outside");
    EXPECT_EQ(list[4].natives.size(), 1u);
    EXPECT_TRUE(log.Has("info ", "plugin ?: outside"));
  }
  EXPECT_TRUE(log.Has("info ", "plugin ?: unloaded")) << "qs_plugin_unload runs when the manager goes";
  EXPECT_EQ(PluginHostApi::RunLua("x"), nullptr) << "no manager once it is gone";
}

TEST(PluginLoading, HostFunctionsDoNothingOffTheMainThread) {
  LogCapture log;
  TempDir dir;
  PluginManager plugins;
  plugins.LoadAll({});
  plugins.SetLuaBridge([](const std::string&) { return std::string("1"); });
  // Starts as a non-null text, so the null checked below can only come from the worker's call.
  const char* result = "unset";
  std::thread worker([&] {
    PluginHostApi::Log("from a thread");
    result = PluginHostApi::RunLua("return 1");
    PluginHostApi::Log("again");
  });
  // The join must come before result and the log are read, as the worker writes to both.
  worker.join();
  EXPECT_EQ(result, nullptr);
  EXPECT_FALSE(log.Contains("from a thread"));
  // The worker makes three host calls, but the warning appears once.
  EXPECT_EQ(log.Count("Plugin ?: host function called from another thread; ignored (main thread only)"), 1);
  EXPECT_STREQ(PluginHostApi::RunLua("return 1"), "1") << "the main thread still runs Lua";
}

}  // namespace
}  // namespace qs::test
