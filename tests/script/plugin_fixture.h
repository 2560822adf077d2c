// Plug-in folders for the plug-in tests: a temporary root, a plugin.json writer, and the test
// plug-ins' shared objects copied in the way an author ships them; plus the script host over a
// plug-in manager.
#pragma once

#include "script/PluginManager.h"
#include "script_system_fixture.h"
#include "support/PlayerRunner.h"

#include <filesystem>
#include <string>

namespace qs::test {

// The built test plug-in of that name ("tools", "refuser", "cases").
inline std::filesystem::path TestPluginLibrary(const std::string& name) {
  return (PlayerPath().parent_path() / "tests/script/plugins") / ("libqs_test_plugin_" + name + ".so");
}

// A plug-in folder under root: its plugin.json and, when library is given, that test plug-in
// copied in as "lib<id>.so".
inline std::filesystem::path MakePlugin(const std::filesystem::path& root, const std::string& id,
                                        const std::string& manifest, const std::string& library = "") {
  const std::filesystem::path folder = root / id;
  WriteText(folder / "plugin.json", manifest);
  if (!library.empty()) {
    std::filesystem::copy_file(TestPluginLibrary(library), folder / ("lib" + id + ".so"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  return folder;
}

class PluginScriptTest : public ScriptSystemTest {
 protected:
  PluginScriptTest() {
    context.plugins = &plugins;
    scene.level_folder = (dir / "level").string();
  }
  // Scripting stops before the libraries unload, as at the application's end.
  ~PluginScriptTest() override { scripts.Stop(); }

  TempDir dir;
  PluginManager plugins;
};

}  // namespace qs::test
