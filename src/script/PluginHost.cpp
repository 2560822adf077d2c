// The host functions of the native plug-in table.
#include "script/PluginHost.h"

#include "app/core/Log.h"
#include "script/PluginManager.h"

#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace qs {

namespace {

// Answers the calls that plug-ins make into the host. Each host function checks the thread first,
// then finds its plug-in through the pointers that CallLoad and CallingScope set around calls into
// plug-in code. A registration made while g_loading is null is dropped without a message. RunLua
// also needs a manager from UseManager and a bridge set in it, or it gives null.
Plugin* g_loading = nullptr;
Plugin* g_calling = nullptr;
PluginManager* g_manager = nullptr;
std::thread::id g_main_thread = std::this_thread::get_id();
std::string g_run_lua_result;  // what the last run_lua returned points into it

const char* CurrentId() {
  if (g_loading) return g_loading->id.c_str();
  if (g_calling) return g_calling->id.c_str();
  return "?";
}

// False off the main thread, where the host's state must not be touched; said once per plug-in.
bool OnMainThread() {
  if (std::this_thread::get_id() == g_main_thread) return true;
  static std::mutex mutex;
  static std::set<std::string> warned;
  const std::string id = CurrentId();
  std::lock_guard<std::mutex> lock(mutex);
  if (warned.insert(id).second) {
    Log("warn ", "Plugin %s: host function called from another thread; ignored (main thread only)", id.c_str());
  }
  return false;
}

}  // namespace

void PluginHostApi::Log(const char* text) {
  if (!OnMainThread()) return;
  qs::Log("info ", "plugin %s: %s", CurrentId(), text ? text : "");
}

void PluginHostApi::RegisterFunction(const char* name, PluginNativeFunction fn, void* user) {
  if (!OnMainThread() || !g_loading || !name || !fn) return;
  g_loading->natives.push_back({name, fn, user});
}

void PluginHostApi::OnFrame(PluginFrameCallback callback, void* user) {
  if (!OnMainThread() || !g_loading || !callback) return;
  g_loading->frame_callbacks.push_back({callback, user});
}

void PluginHostApi::OnLevel(PluginLevelCallback callback, void* user) {
  if (!OnMainThread() || !g_loading || !callback) return;
  g_loading->level_callbacks.push_back({callback, user});
}

const char* PluginHostApi::RunLua(const char* source) {
  if (!OnMainThread() || !g_manager || !g_manager->Bridge() || !source) return nullptr;
  // The old result stays untouched until the run is over, since source may itself be the text an
  // earlier call returned.
  std::string result = g_manager->Bridge()(source);
  g_run_lua_result = std::move(result);
  return g_run_lua_result.c_str();
}

namespace plugin_host {

const PluginHostApi& Table() {
  // The values follow the member order of PluginHostApi: version 1, reserved 0, then the five
  // functions. Plug-ins call through these slots, so a changed order would send them to the wrong
  // function.
  static const PluginHostApi table = {1,
                                      0,
                                      &PluginHostApi::Log,
                                      &PluginHostApi::RegisterFunction,
                                      &PluginHostApi::OnFrame,
                                      &PluginHostApi::OnLevel,
                                      &PluginHostApi::RunLua};
  return table;
}

void UseManager(PluginManager* manager) {
  g_manager = manager;
  g_main_thread = std::this_thread::get_id();
}

void ForgetManager(PluginManager* manager) {
  // Compared first, so a manager that goes away late doesn't clear a newer one that has taken its
  // place.
  if (g_manager == manager) g_manager = nullptr;
}

int32_t CallLoad(Plugin& plugin, PluginLoadFunction load) {
  Plugin* previous = g_loading;
  g_loading = &plugin;
  const int32_t result = load(&Table());
  // From here on registrations are refused again, unless this load ran inside another, whose
  // plug-in becomes current once more.
  g_loading = previous;
  return result;
}

// Scopes nest: when a scope for B opens inside one for A, its end makes A current again.
CallingScope::CallingScope(Plugin& plugin) : m_previous(g_calling) { g_calling = &plugin; }

CallingScope::~CallingScope() { g_calling = m_previous; }

}  // namespace plugin_host
}  // namespace qs
