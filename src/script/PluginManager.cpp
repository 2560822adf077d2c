// Plug-in discovery; loading the plug-ins themselves comes with the script host.
#include "script/PluginManager.h"

#include <algorithm>
#include <system_error>

#include "app/Log.h"

namespace fs = std::filesystem;

namespace qs {

namespace {

bool HoldsManifest(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(folder / "plugin.json", ec)) && !ec;
}

std::string IdOf(const fs::path& folder) {
  fs::path name = folder.filename();
  if (name.empty()) name = folder.parent_path().filename();  // "plugins/a/" names "a"
  return name.string();
}

}  // namespace

PluginManager::PluginManager() = default;
PluginManager::~PluginManager() = default;

void PluginManager::LoadAll(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) {
    if (HoldsManifest(path)) {
      Load(path);
      continue;
    }
    std::error_code ec;
    if (!fs::is_directory(path, ec)) continue;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kindError;
      if (it->is_directory(kindError) && HoldsManifest(it->path())) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    for (const fs::path& folder : found) Load(folder);
  }
}

void PluginManager::Load(const fs::path& folder) {
  std::string id = IdOf(folder);
  if (std::find(m_ids.begin(), m_ids.end(), id) != m_ids.end()) return;
  m_ids.push_back(id);
  Log("warn ", "Plugin %s: not loaded (plug-ins aren't supported by this build yet)", id.c_str());
}

void PluginManager::Update(float dt) {}

void PluginManager::OnLevelLoaded(const std::string& level) {}

}  // namespace qs
