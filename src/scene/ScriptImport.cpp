// Level scripts: the add-on embeds every script's text in the level and the game runs that copy.
// The file of the same name beside the level is only compared with it, so an author who edited a
// script without exporting again learns why the change has no effect. Also the built-in vehicle
// scripts' table look-up.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "app/core/Log.h"
#include "app/core/Files.h"
#include "scene/GameplayKeyImport.h"

namespace qs {
namespace fs = std::filesystem;

namespace {

// Script files already warned about; main thread only, never shrinks, so a file warns once a run.
std::set<fs::path::string_type>& WarnedScripts() {
  static std::set<fs::path::string_type> warned;
  return warned;
}

bool ReadWhole(const fs::path& path, std::string& out) {
  return ReadOutsideFile(path, kScriptFileLimit, out);
}

}  // namespace

std::string_view FindBuiltInScript(std::string_view fileName) {
  const auto it = std::lower_bound(BuiltInScripts.begin(), BuiltInScripts.end(), fileName,
                                   [](const BuiltInScript& s, std::string_view n) { return s.Name() < n; });
  if (it == BuiltInScripts.end() || it->Name() != fileName) return {};
  return it->Text();
}

std::string NormalizeScriptText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != '\r') out.push_back(c);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void CheckScriptCopy(const std::string& levelFolder, const std::string& name, const std::string& text) {
  if (name.empty() || text.empty() || name.size() < 4 || name.find(".lua") == std::string::npos) return;
  const fs::path folder(levelFolder);
  const fs::path relative = fs::u8path(name);
  const fs::path candidates[] = {folder / "scripts", folder.parent_path() / "scripts", folder};
  for (const fs::path& candidate : candidates) {
    const fs::path file = candidate / relative;
    std::string contents;
    if (!ReadWhole(file, contents)) continue;
    if (NormalizeScriptText(text) == NormalizeScriptText(contents)) return;
    if (WarnedScripts().insert(file.native()).second)
      Log("warn ",
          "%s has changed since this file was exported: the game runs the older copy inside it. Export it again "
          "from Blender to use the new one.",
          file.string().c_str());
    return;
  }
}

}  // namespace qs
