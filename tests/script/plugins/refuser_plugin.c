/* Registers two functions, then refuses to be used. */
#include "script/PluginHostApi.h"

#include <stddef.h>

static const char* Nothing(const char* args, void* user) {
  (void)args;
  (void)user;
  return "1";
}

int32_t qs_plugin_load(const PluginHostApi* host) {
  host->register_function("one", Nothing, NULL);
  host->register_function("two", Nothing, NULL);
  return 1;
}
