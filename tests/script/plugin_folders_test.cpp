// Finding plug-in folders: which paths count as plug-ins, and in which order they load.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "script/PluginManager.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

namespace qs {
namespace {

namespace fs = std::filesystem;

void MakePlugin(const fs::path& folder) {
  fs::create_directories(folder);
  test::WriteText(folder / "plugin.json", "{}");
}

// The ids named by the loader's lines, in order.
std::vector<std::string> LoadedIds(const test::LogCapture& log) {
  std::vector<std::string> ids;
  for (const auto& line : log.Lines()) {
    const std::string prefix = "Plugin ";
    if (line.text.rfind(prefix, 0) != 0) continue;
    ids.push_back(line.text.substr(prefix.size(), line.text.find_first_of(" :", prefix.size()) - prefix.size()));
  }
  return ids;
}

TEST(PluginManager, FindsPluginsInPathOrderAndSubFoldersSorted) {
  test::TempDir dir;
  MakePlugin(dir / "game/plugins/zeta");
  MakePlugin(dir / "game/plugins/Beta");
  MakePlugin(dir / "game/plugins/alpha");
  fs::create_directories(dir / "game/plugins/empty");  // no plugin.json: not a plug-in
  test::WriteText(dir / "game/plugins/notes.txt", "a file");
  MakePlugin(dir / "game/plugins/alpha/inner");  // only direct sub-folders count
  MakePlugin(dir / "extra");  // a path that is itself a plug-in
  test::WriteText(dir / "single.txt", "a file");

  test::LogCapture log;
  PluginManager plugins;
  plugins.LoadAll({dir / "game/plugins", dir / "missing", dir / "single.txt", dir / "extra"});

  // Sorted by path, code unit by code unit: upper case before lower case.
  EXPECT_EQ(LoadedIds(log), (std::vector<std::string>{"Beta", "alpha", "zeta", "extra"}));
  EXPECT_TRUE(log.Has("info ", "Plugin Beta : 0 scripts, 0 native functions"));
}

TEST(PluginManager, TheFirstPluginOfAnIdWins) {
  test::TempDir dir;
  MakePlugin(dir / "a/tools");
  MakePlugin(dir / "b/tools");
  MakePlugin(dir / "b/other");

  test::LogCapture log;
  PluginManager plugins;
  plugins.LoadAll({dir / "a", dir / "b"});
  EXPECT_EQ(LoadedIds(log), (std::vector<std::string>{"tools", "other"}));
}

TEST(PluginManager, AManifestOfAnyKindMakesThePathOnePlugin) {
  test::TempDir dir;
  fs::create_directories(dir / "odd/plugin.json");  // a folder named like the manifest still counts
  MakePlugin(dir / "odd/sub");

  test::LogCapture log;
  PluginManager plugins;
  plugins.LoadAll({dir / "odd"});
  EXPECT_EQ(LoadedIds(log), (std::vector<std::string>{"odd"}));
}

}  // namespace
}  // namespace qs
