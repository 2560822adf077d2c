/* A native plug-in the way an author writes one: "add" sums its JSON array of numbers, a frame
 * callback asks the level for a value in its second frame, a level callback logs the level. */
#include "script/PluginHostApi.h"

#include <stdio.h>
#include <stdlib.h>

static const PluginHostApi* host;
static int frames;
static char answer[64];

static const char* Add(const char* args, void* user) {
  (void)user;
  double sum = 0.0;
  const char* p = args;
  while (*p) {
    if (*p == '-' || (*p >= '0' && *p <= '9')) {
      char* end = NULL;
      sum += strtod(p, &end);
      p = end;
    } else {
      ++p;
    }
  }
  snprintf(answer, sizeof answer, "%.17g", sum);
  return answer;
}

static void Frame(float dt, void* user) {
  (void)dt;
  (void)user;
  if (++frames != 2) return;
  const char* result = host->run_lua("return {a=1}");
  host->log(result ? result : "(no level)");
}

static void Level(const char* name, void* user) {
  char line[256];
  (void)user;
  snprintf(line, sizeof line, "level %s", name);
  host->log(line);
}

int32_t qs_plugin_load(const PluginHostApi* api) {
  if (api->version != 1) return 2;
  host = api;
  host->register_function("add", Add, NULL);
  host->on_frame(Frame, NULL);
  host->on_level(Level, NULL);
  return 0;
}

void qs_plugin_unload(void) { host->log("unloaded"); }
