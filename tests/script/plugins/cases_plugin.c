/* Natives with every kind of answer, for the host's table tests. Each function's user pointer
 * is the text it answers with (NULL answers NULL); "echo" answers "=" and its arguments and
 * "echoes" how often it ran; "lua" runs its
 * argument array's first string as Lua through run_lua; "deep" answers arrays nested 600 deep. */
#include "script/PluginHostApi.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

static const PluginHostApi* host;
static char copy[4096];
static char deep[1201];

static const char* Answer(const char* args, void* user) {
  (void)args;
  return (const char*)user;
}

static int echoes;

/* The arguments behind "=", so they arrive as a string rather than parsed back. */
static const char* Echo(const char* args, void* user) {
  (void)user;
  ++echoes;
  snprintf(copy, sizeof copy, "=%s", args);
  return copy;
}

static const char* Echoes(const char* args, void* user) {
  (void)args;
  (void)user;
  snprintf(copy, sizeof copy, "%d", echoes);
  return copy;
}

/* args is ["<source>"]: the source sits between the first quote and the last. */
static const char* Lua(const char* args, void* user) {
  char source[1024];
  const char* first = strchr(args, '"');
  const char* last = strrchr(args, '"');
  const char* result;
  (void)user;
  if (!first || last <= first || (size_t)(last - first) >= sizeof source) return NULL;
  memcpy(source, first + 1, (size_t)(last - first - 1));
  source[last - first - 1] = '\0';
  result = host->run_lua(source);
  return result ? result : "\"no level\"";
}

int32_t qs_plugin_load(const PluginHostApi* api) {
  host = api;
  host->log(NULL);
  host->register_function("forty_two", Answer, "42");
  host->register_function("hello", Answer, "hello");
  host->register_function("empty", Answer, "");
  host->register_function("none", Answer, NULL);
  host->register_function("point", Answer, "{\"x\":1,\"y\":2.5,\"z\":-3}");
  host->register_function("huge", Answer, "[18446744073709551615,9223372036854775807]");
  memset(deep, '[', 600);
  memset(deep + 600, ']', 600);
  host->register_function("deep", Answer, deep);
  host->register_function("echo", Echo, NULL);
  host->register_function("echoes", Echoes, NULL);
  host->register_function("lua", Lua, NULL);
  host->register_function(NULL, Echo, NULL);
  host->register_function("missing", NULL, NULL);
  return 0;
}
