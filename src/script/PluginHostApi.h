/* The native plug-in interface, for plug-in authors: usable from C and C++.
 *
 * A native plug-in is a shared object named by "native" in its folder's plugin.json. The host
 * opens it with dlopen (RTLD_NOW | RTLD_LOCAL; give it a RUNPATH of $ORIGIN to find libraries
 * beside it), calls qs_plugin_load with the host table below, and keeps it loaded until the
 * program ends, when qs_plugin_unload (optional) is called. Opening the library runs its
 * constructors, so a native plug-in is trusted code.
 *
 *   int32_t qs_plugin_load(const PluginHostApi* host);  0 accepts, any other value refuses
 *   void qs_plugin_unload(void);
 *
 * Texts are NUL-terminated UTF-8. Every host function is for the main thread only: the host
 * calls the plug-in on it, and a call from another thread does nothing (run_lua gives NULL).
 */
#ifndef QS_PLUGIN_HOST_API_H
#define QS_PLUGIN_HOST_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
namespace qs {
extern "C" {
#endif

/* A script-callable function: gets its arguments as a JSON array text and its user pointer;
 * returns JSON text (any other text arrives as a string) or NULL for nil. The host copies the
 * text at once and never frees it. */
typedef const char* (*PluginNativeFunction)(const char* args_json, void* user);
/* Called once a frame that is not paused, with the scaled time step in seconds. */
typedef void (*PluginFrameCallback)(float dt, void* user);
/* Called at every level start, after the level's scripts have started, with its name. */
typedef void (*PluginLevelCallback)(const char* level_name, void* user);

typedef struct PluginHostApi {
  int32_t version; /* 1 */
  uint32_t reserved; /* 0 */
  /* Logs "plugin <id>: <text>". */
  void (*log)(const char* text);
  /* Only inside qs_plugin_load: adds a function to the script table named by the plug-in's id. */
  void (*register_function)(const char* name, PluginNativeFunction fn, void* user);
  /* Only inside qs_plugin_load. */
  void (*on_frame)(PluginFrameCallback callback, void* user);
  /* Only inside qs_plugin_load. */
  void (*on_level)(PluginLevelCallback callback, void* user);
  /* Runs Lua in the running level and gives its first result as compact JSON ("null" for nil or
   * an error); NULL while no level's scripts run. The text stays valid until the next call. */
  const char* (*run_lua)(const char* source);

#ifdef __cplusplus
  static void Log(const char* text);
  static void RegisterFunction(const char* name, PluginNativeFunction fn, void* user);
  static void OnFrame(PluginFrameCallback callback, void* user);
  static void OnLevel(PluginLevelCallback callback, void* user);
  static const char* RunLua(const char* source);
#endif
} PluginHostApi;

#ifdef __cplusplus
#define QS_PLUGIN_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define QS_PLUGIN_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif
QS_PLUGIN_STATIC_ASSERT(offsetof(PluginHostApi, version) == 0, "version at 0");
QS_PLUGIN_STATIC_ASSERT(offsetof(PluginHostApi, log) == 8, "log at 8");
QS_PLUGIN_STATIC_ASSERT(offsetof(PluginHostApi, register_function) == 16, "register_function at 16");
QS_PLUGIN_STATIC_ASSERT(offsetof(PluginHostApi, on_frame) == 24, "on_frame at 24");
QS_PLUGIN_STATIC_ASSERT(offsetof(PluginHostApi, on_level) == 32, "on_level at 32");
QS_PLUGIN_STATIC_ASSERT(offsetof(PluginHostApi, run_lua) == 40, "run_lua at 40");
QS_PLUGIN_STATIC_ASSERT(sizeof(PluginHostApi) == 48, "six 8-byte slots");
#undef QS_PLUGIN_STATIC_ASSERT

typedef int32_t (*PluginLoadFunction)(const PluginHostApi* host);
typedef void (*PluginUnloadFunction)(void);

#ifdef __cplusplus
}  /* extern "C" */
}  /* namespace qs */
#endif

#endif /* QS_PLUGIN_HOST_API_H */
