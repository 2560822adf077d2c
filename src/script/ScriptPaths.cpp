// Script file paths, resolved against the level's folder.
#include "script/ScriptPaths.h"

#include "app/core/GameContext.h"
#include "scene/Scene.h"
#include "script/PluginManager.h"

#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace qs {

std::string ResolveLevelPath(const GameContext& context, const std::string& path) {
  return ResolveLevelPath(context.scene ? context.scene->level_folder : std::string(), path);
}

fs::path RealPathInside(const fs::path& root, const fs::path& candidate) {
  std::error_code ec;
  const fs::path realRoot = fs::weakly_canonical(root, ec);  // a level folder made in memory may not exist
  if (ec) return {};
  fs::path real;
  if (fs::exists(fs::symlink_status(candidate, ec))) {
    real = fs::canonical(candidate, ec);  // a dangling link leads nowhere we may read
  } else {
    real = fs::weakly_canonical(candidate, ec);
  }
  if (ec || real.empty()) return {};
  auto r = realRoot.begin();
  auto c = real.begin();
  for (; r != realRoot.end(); ++r, ++c) {
    if (c == real.end() || *r != *c) return {};
  }
  return real;
}

std::string ScriptFilePath(const GameContext& context, const char* what, const std::string& path) {
  const std::string folder = context.scene ? context.scene->level_folder : std::string();
  // Without a level file the scripts are the command line's own, which may name any file.
  if (folder.empty()) return path;
  const fs::path level = fs::u8path(folder);
  fs::path candidate = fs::u8path(ResolveLevelPath(folder, path));
  if (candidate.is_relative()) {
    // Absolute on Windows ("C:\\x", "\\x"): a file outside the level, whatever it would name here.
    if (IsAbsoluteAnywhere(path)) candidate.clear();
    else candidate = level / candidate;
  }
  if (candidate.empty()) throw std::runtime_error(std::string(what) + ": " + path + " is outside the level's folders");
  if (fs::path real = RealPathInside(level, candidate); !real.empty()) return real.string();
  if (context.plugins) {
    for (const Plugin& plugin : context.plugins->Plugins()) {
      if (fs::path real = RealPathInside(plugin.folder, candidate); !real.empty()) return real.string();
    }
  }
  throw std::runtime_error(std::string(what) + ": " + path + " is outside the level's folders");
}

}  // namespace qs
