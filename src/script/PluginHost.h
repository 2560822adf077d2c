// The process-wide host context behind the native plug-ins' host functions, which receive no
// context argument: the plug-in being loaded, the one being called back, and the manager whose
// run-Lua bridge run_lua uses. Plain variables: all of it is main-thread state.
#pragma once

#include "script/PluginHostApi.h"

namespace qs {

struct Plugin;
class PluginManager;

namespace plugin_host {

// The table handed to every qs_plugin_load; lives as long as the program.
const PluginHostApi& Table();
// Makes the manager the one run_lua uses, and the calling thread the main thread.
void UseManager(PluginManager* manager);
// Forgets the manager when it is the one run_lua uses.
void ForgetManager(PluginManager* manager);
// Calls a library's qs_plugin_load with the plug-in as the one being loaded.
int32_t CallLoad(Plugin& plugin, PluginLoadFunction load);

// Makes a plug-in the one being called back for its lifetime.
class CallingScope {
 public:
  explicit CallingScope(Plugin& plugin);
  ~CallingScope();
  CallingScope(const CallingScope&) = delete;
  CallingScope& operator=(const CallingScope&) = delete;

 private:
  Plugin* m_previous;
};

}  // namespace plugin_host
}  // namespace qs
