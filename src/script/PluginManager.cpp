// Finding and loading plug-ins, their native libraries and callbacks, and the module search of
// `require` inside the plug-ins' folders.
#include "script/PluginManager.h"

#include "app/core/Files.h"
#include "app/core/Log.h"
#include "app/core/OutsideJson.h"
#include "script/PluginHost.h"
#include "script/ScriptPaths.h"

#include <dlfcn.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace qs {

namespace {

// Turns plug-in folders into Plugin records and runs their callbacks. LoadAll hands each folder
// with a manifest to Load, which reads the manifest and the scripts, stores the record and lets
// LoadNative open the library. The library's load function then fills the record's natives and
// callbacks through the host table. Update and OnLevelLoaded call those back in load order, and
// FindModule searches the same folders for Lua modules. A failure is logged and costs just the
// folder, script or library concerned, so the remaining plug-ins still load.
bool HoldsManifest(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(folder / "plugin.json", ec)) && !ec;
}

// The last named component: "plugins/a/" names "a".
std::string IdOf(fs::path folder) {
  for (int i = 0; i < 64 && folder.filename().empty() && folder.has_parent_path(); ++i) {
    const fs::path parent = folder.parent_path();
    // The root directory is its own parent; without this stop "/" would go round until the limit
    // of 64.
    if (parent == folder) break;
    folder = parent;
  }
  return folder.filename().string();
}

// A string member of the manifest; a member of another type counts as absent, with a warning.
std::string StringMember(const nlohmann::json& manifest, const char* key, const std::string& fallback,
                         const std::string& id) {
  const auto it = manifest.find(key);
  if (it == manifest.end()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  Log("warn ", "Plugin %s: \"%s\" in plugin.json isn't a string; ignored", id.c_str(), key);
  return fallback;
}

}  // namespace

bool IsSafeModuleName(const std::string& name) {
  // A leading slash would make the name an absolute path, which replaces the folder it is joined
  // to.
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return false;
  // Whole path elements are compared, so "a..b" passes while "a/../b" is refused.
  for (const fs::path& element : fs::path(name)) {
    if (element == "..") return false;
  }
  return true;
}

fs::path FindModuleIn(const fs::path& folder, const std::string& name, const fs::path& root) {
  if (folder.empty()) return {};
  // Dots in the name are kept and slashes lead into subfolders: "a/b" looks for a/b.lua, "a.b" for
  // a.b.lua.
  const fs::path candidate = folder / (name + ".lua");
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(candidate, ec)) || ec) return {};
  // The root, not the folder searched: a "scripts" entry that links out of the level takes its
  // real place with it.
  return RealPathInside(root, candidate);
}

PluginManager::PluginManager() = default;

PluginManager::~PluginManager() {
  for (Plugin& plugin : m_plugins) {
    if (!plugin.module) continue;
    // The unload function is part of the library, so it has to run before dlclose. The manager is
    // forgotten after this loop, so host functions called from an unload function still find it.
    if (auto unload = reinterpret_cast<PluginUnloadFunction>(dlsym(plugin.module, "qs_plugin_unload"))) unload();
    dlclose(plugin.module);
    plugin.module = nullptr;
  }
  plugin_host::ForgetManager(this);
  m_plugins.clear();
  m_bridge = nullptr;
}

void PluginManager::LoadAll(const std::vector<fs::path>& paths) {
  // Must come before the first Load, as a library's load function may call host functions at once,
  // and they check the thread set here.
  plugin_host::UseManager(this);
  for (const fs::path& path : paths) {
    // A path may be a plug-in itself or a folder of plug-ins; the latter is searched one level
    // deep.
    if (HoldsManifest(path)) {
      Load(path);
      continue;
    }
    std::error_code ec;
    if (!fs::is_directory(path, ec)) continue;
    std::vector<fs::path> found;
    fs::directory_iterator it(path, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      // A separate error code, so an entry whose kind can't be read is passed over without ending
      // the listing.
      std::error_code kindError;
      if (it->is_directory(kindError) && HoldsManifest(it->path())) found.push_back(it->path());
    }
    // An error partway drops the folders found so far too, so a listing is loaded whole or not at
    // all.
    if (ec) {
      Log("warn ", "Plugins: can't list %s (%s); skipped", path.string().c_str(), ec.message().c_str());
      continue;
    }
    // Byte order of the names; every kept path shares the parent, so the names decide.
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const fs::path& folder : found) Load(folder);
  }
}

void PluginManager::Load(const fs::path& folder) {
  const std::string id = IdOf(folder);
  for (const Plugin& loaded : m_plugins) {
    // The first plug-in with an id wins: with plugins/a loaded, a later mods/a is ignored without
    // a message.
    if (loaded.id == id) return;
  }
  const fs::path manifestPath = folder / "plugin.json";
  std::string manifestText;
  std::string why;
  if (!ReadOutsideFile(manifestPath, kTextFileLimit, manifestText, &why)) {
    Log("warn ", "Plugin %s: plugin.json isn't valid JSON (%s: %s)", id.c_str(), manifestPath.string().c_str(),
        why.c_str());
    return;
  }
  const nlohmann::json manifest = ParseOutsideJson(manifestText, manifestPath.string());
  // Valid JSON of another kind, such as [1], is turned down here too, as the members below are
  // looked up by name.
  if (!manifest.is_object()) {
    Log("warn ", "Plugin %s: plugin.json isn't valid JSON", id.c_str());
    return;
  }

  Plugin plugin;
  plugin.id = id;
  plugin.name = StringMember(manifest, "name", id, id);
  plugin.version = StringMember(manifest, "version", "", id);
  plugin.description = StringMember(manifest, "description", "", id);
  plugin.folder = folder;
  const auto scripts = manifest.find("scripts");
  if (scripts != manifest.end() && scripts->is_array()) {
    for (const nlohmann::json& entry : *scripts) {
      if (!entry.is_string()) continue;
      const std::string element = entry.get<std::string>();
      const fs::path file = folder / element;  // an absolute entry replaces the folder
      std::string text;
      std::error_code ec;
      const bool there = fs::exists(fs::symlink_status(file, ec));
      if (!ReadOutsideFile(file, kScriptFileLimit, text, &why) && there) {
        // A missing script keeps the bare line; what else is there (a FIFO, a device) is named.
        Log("warn ", "Plugin %s: can't read %s: %s", id.c_str(), file.string().c_str(), why.c_str());
        continue;
      }
      // An empty file ends here as well, so a stored script has at least one byte of text.
      if (text.empty()) {
        Log("warn ", "Plugin %s: can't read %s", id.c_str(), file.string().c_str());
        continue;
      }
      // Scripts are named by plug-in: "main.lua" of plug-in "a" becomes "a/main.lua".
      plugin.scripts.push_back({id + "/" + element, std::move(text)});
    }
  }
  const std::string native = StringMember(manifest, "native", "", id);
  // Stored before the library is loaded, so that the load function registers into the kept record
  // and not into the moved-from local. The record also stays when the native part fails, with its
  // scripts still usable.
  m_plugins.push_back(std::move(plugin));
  Plugin& record = m_plugins.back();
  if (!native.empty()) LoadNative(record, native);
  Log("info ", "Plugin %s %s: %zu scripts, %zu native functions", record.id.c_str(), record.version.c_str(),
      record.scripts.size(), record.natives.size());
}

void PluginManager::LoadNative(Plugin& plugin, const std::string& native) {
  std::error_code ec;
  // dlopen searches the system's library folders for a name without a slash; a full path makes it
  // open the plug-in's own file.
  fs::path path = fs::absolute(plugin.folder / native, ec);
  if (ec) path = plugin.folder / native;
  const std::string file = path.string();
  const char* id = plugin.id.c_str();

  // Clears any earlier error, so the reason logged below belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes an unresolved symbol fail here instead of at a later call; RTLD_LOCAL keeps the
  // library's symbols from being used to resolve those of libraries loaded after it.
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* reason = dlerror();
    Log("warn ", "Plugin %s: %s could not be loaded (%s)", id, file.c_str(), reason ? reason : "unknown reason");
    return;
  }
  auto load = reinterpret_cast<PluginLoadFunction>(dlsym(module, "qs_plugin_load"));
  if (!load) {
    Log("warn ", "Plugin %s: %s has no qs_plugin_load", id, file.c_str());
    dlclose(module);
    return;
  }
  const int32_t result = plugin_host::CallLoad(plugin, load);
  if (result != 0) {
    Log("warn ", "Plugin %s: qs_plugin_load returned %d; not used", id, static_cast<int>(result));
    // The load function may have registered something before it refused. Those pointers lead into
    // the library, so they have to go before dlclose unmaps it.
    plugin.natives.clear();
    plugin.frame_callbacks.clear();
    plugin.level_callbacks.clear();
    dlclose(module);
    return;
  }
  // Set for an accepted library only, so the destructor doesn't call the unload function of one
  // that refused.
  plugin.module = module;
}

fs::path PluginManager::FindModule(const std::string& name) const {
  if (!IsSafeModuleName(name)) return {};
  for (const Plugin& plugin : m_plugins) {
    // The "lua" subfolder goes before the plug-in's own folder, and an earlier plug-in before a
    // later one; the first match ends the search.
    if (fs::path found = FindModuleIn(plugin.folder / "lua", name, plugin.folder); !found.empty()) return found;
    if (fs::path found = FindModuleIn(plugin.folder, name, plugin.folder); !found.empty()) return found;
  }
  return {};
}

void PluginManager::Update(float dt) {
  for (Plugin& plugin : m_plugins) {
    plugin_host::CallingScope scope(plugin);
    // Callbacks run in the order they were registered. One that calls on_frame again from here is
    // ignored, as no plug-in is being loaded, so the list doesn't change under the loop.
    for (const auto& callback : plugin.frame_callbacks) callback.fn(dt, callback.user);
  }
}

void PluginManager::OnLevelLoaded(const std::string& level) {
  for (Plugin& plugin : m_plugins) {
    // Names the plug-in for the callbacks' log lines; it ends with each round, so the next plug-in
    // isn't logged under this id.
    plugin_host::CallingScope scope(plugin);
    for (const auto& callback : plugin.level_callbacks) callback.fn(level.c_str(), callback.user);
  }
}

}  // namespace qs
