/*
 * Walks the argument vector in two separate passes: one looks for a tool command and runs it, the
 * other fills the options. The option pass handles hosting and joining by hand, then looks the
 * argument up in a static table whose rows say how many values follow and how to store them. Sizes
 * and ports that don't read as valid are logged and leave the earlier value or a default in place.
 * Cooking collects its inputs first and then runs one cook function over them, so both formats
 * share a loop.
 */
#include "app/CommandLine.h"

#include "app/core/Log.h"
#include "app/core/Window.h"
#include "platform/Process.h"
#include "scene/Cook.h"
#include "vk/EmitSpirv.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string_view>

namespace qs {
namespace {

constexpr std::string_view kModeOptions[] = {"--vulkan", "--opengl",        "--gl",      "--vr",
                                             "--script", "--screenshot",    "--benchmark", "--rtx-benchmark",
                                             "--timeout", "--host",         "--join"};

bool IsModeOption(std::string_view arg) {
  for (auto mode : kModeOptions)
    if (arg == mode) return true;
  return false;
}

float ReadFloat(const char* text) { return static_cast<float>(std::atof(text)); }

// The whole text as a decimal integer; false for anything else ("abc", "12px", "", overflow).
bool ReadWholeInteger(const char* text, long long& value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but doesn't clear it on success, so an error left by an earlier
  // call would reject a good number.
  errno = 0;
  value = std::strtoll(text, &end, 10);
  // strtoll leaves end at the first character it did not use: "12px" stops at 'p' and fails, "12"
  // stops at the terminator and passes.
  return errno == 0 && end && *end == '\0';
}

void ApplySize(AppOptions& o, char** v) {
  long long width = 0, height = 0;
  // Both sides are checked as long long before the narrowing to int, and neither is stored unless
  // both pass, so a bad height keeps the old width too.
  if (ReadWholeInteger(v[0], width) && ReadWholeInteger(v[1], height) && WindowSizeFits(width, height)) {
    o.width = static_cast<int>(width);
    o.height = static_cast<int>(height);
    return;
  }
  Log("warn ", "--size %s %s is not a window size (%lld to %lld pixels a side); using %dx%d", v[0], v[1],
      kMinWindowSide, kMaxWindowSide, o.width, o.height);
}

// A port from 1 to 65535; anything else keeps the fallback with a warning naming the text.
int ReadPort(const char* text, int fallback, const char* option) {
  long long port = 0;
  if (ReadWholeInteger(text, port) && port >= 1 && port <= 65535) return static_cast<int>(port);
  Log("warn ", "%s: \"%s\" is not a port (1 to 65535); using %d", option, text, fallback);
  return fallback;
}

// One row of the option table: the argument, how many values it takes, and what it does.
struct OptionRow {
  std::string_view name;
  int values;
  std::function<void(AppOptions&, char** values)> apply;
};

const std::vector<OptionRow>& OptionTable() {
  // Built on the first call and shared by later ones. A row's function gets a pointer to the
  // argument after the name and may read only as many entries as its values count, which
  // ParseOptions has checked are there.
  static const std::vector<OptionRow> table = {
      {"--screenshot", 1, [](AppOptions& o, char** v) { o.screenshot_path = v[0]; }},
      {"--frames", 1, [](AppOptions& o, char** v) { o.frames = std::atoi(v[0]); }},
      {"--camera", 5,
       [](AppOptions& o, char** v) {
         for (int i = 0; i < 3; ++i) o.camera_position[i] = ReadFloat(v[i]);
         o.camera_position_given = true;
         o.camera_yaw = ReadFloat(v[3]);
         o.camera_pitch = ReadFloat(v[4]);
       }},
      {"--size", 2, ApplySize},
      {"--fullscreen", 0, [](AppOptions& o, char**) { o.fullscreen = true; }},
      {"--timeout", 1, [](AppOptions& o, char** v) { o.timeout = ReadFloat(v[0]); }},
      {"--plugin", 1, [](AppOptions& o, char** v) { o.plugin_dirs.push_back(v[0]); }},
      {"--script", 1, [](AppOptions& o, char** v) { o.scripts.push_back(v[0]); }},
      {"--record", 1, [](AppOptions& o, char** v) { o.record_path = v[0]; }},
      {"--replay", 1, [](AppOptions& o, char** v) { o.replay_path = v[0]; }},
      // "--host" and "--join" are handled apart: an optional value, and a port split off.
      {"--lobby", 1, [](AppOptions& o, char** v) { o.lobby = v[0]; }},
      {"--vulkan", 0,
       [](AppOptions& o, char**) {
         // Asking for Vulkan by name also rules out the fallback to OpenGL. Rows apply in
         // command-line order, so a later --opengl still clears use_vulkan.
         o.use_vulkan = true;
         o.allow_opengl_fallback = false;
       }},
      {"--opengl", 0, [](AppOptions& o, char**) { o.use_vulkan = false; }},
      {"--gl", 0, [](AppOptions& o, char**) { o.use_vulkan = false; }},
      {"--vr", 0, [](AppOptions& o, char**) { o.vr = true; }},
      {"--vr-graphics", 1, [](AppOptions& o, char** v) { o.vr_graphics = v[0]; }},
      {"--vr-turn", 1, [](AppOptions& o, char** v) { o.vr_turn = v[0]; }},
      {"--vr-scale", 1, [](AppOptions& o, char** v) { o.vr_scale = ReadFloat(v[0]); }},
      {"--monitor", 1, [](AppOptions&, char** v) { platform::SetEnv("QS_MONITOR", v[0]); }},
      {"--finish-update", 0, [](AppOptions&, char**) {}},
      {"--benchmark", 0, [](AppOptions& o, char**) { o.benchmark = true; }},
      {"--rtx-benchmark", 0,
       [](AppOptions& o, char**) {
         o.use_vulkan = true;
         o.allow_opengl_fallback = false;
         o.rtx_benchmark = true;
         o.benchmark = true;
       }},
      {"--out", 1, [](AppOptions& o, char** v) { o.bench_out = v[0]; }},
      {"--stage", 1, [](AppOptions& o, char** v) { o.bench_stage = v[0]; }},
      {"--ssr", 1, [](AppOptions& o, char** v) { o.ssr = std::atoi(v[0]) != 0 ? 1 : 0; }},
      {"--aa", 1, [](AppOptions& o, char** v) { o.aa = v[0]; }},
      {"--bench-frames", 1, [](AppOptions& o, char** v) { o.bench_frames = std::max(std::atoi(v[0]), 30); }},
  };
  return table;
}

void ApplyJoin(AppOptions& options, const std::string& text) {
  // A lobby game id is taken whole: its colon is no port.
  size_t colon = text.rfind(':');
  // Searching backwards from position 0 is a prefix test. "myhost" and "online:42" are kept whole
  // and leave join_port alone.
  if (colon == std::string::npos || text.rfind("online:", 0) == 0) {
    options.join_address = text;
    return;
  }
  // "myhost:27961" splits into "myhost" and 27961. With "myhost:abc" the address is still taken,
  // and the port stays as it was.
  options.join_address = text.substr(0, colon);
  options.join_port = ReadPort(text.c_str() + colon + 1, options.join_port, "--join");
}

using CookFn = bool (*)(const std::string&, std::string*);

int CookAll(int argc, char** argv, int first, CookFn cook) {
  int failures = 0;
  for (const std::string& path : CollectCookInputs(argc, argv, first)) {
    std::string error;
    // A failed level doesn't stop the others; the count only decides the exit code.
    if (!cook(path, &error)) {
      Log("error", "Cooking failed: %s", error.c_str());
      ++failures;
    }
  }
  return failures > 0 ? 1 : 0;
}

}  // namespace

int RunToolPass(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--cook") return CookLevels(argc, argv, i + 1);
    if (arg == "--cook-astc") return CookLevelsAstc(argc, argv, i + 1);
    // With fewer than two arguments after it, this command is passed over and the scan goes on.
    if (arg == "--emit-spirv" && i + 2 < argc) return EmitSpirv(argv[i + 1], argv[i + 2]);
  }
  return -1;
}

bool ParseOptions(int argc, char** argv, AppOptions& options) {
  bool modeChosen = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Tested before the argument is matched, so a mode option counts even when its value is
    // missing. Values never reach this test, because the branches below step over them.
    if (IsModeOption(arg)) modeChosen = true;
    int left = argc - i - 1;

    if (arg == "--host") {
      options.host_port = 27960;
      // The port is optional: the next argument is consumed only when it starts with a digit, so
      // "--host --vr" hosts on 27960 and still reads --vr. Once consumed it is not looked at
      // again, even if it fails as a port: "--host 99999" warns and uses 27960.
      if (left >= 1 && std::isdigit(static_cast<unsigned char>(argv[i + 1][0]))) options.host_port = ReadPort(argv[++i], 27960, "--host");
      continue;
    }
    if (arg == "--join" && left >= 1) {
      ApplyJoin(options, argv[++i]);
      continue;
    }
    bool matched = false;
    for (const OptionRow& row : OptionTable()) {
      // An option with too few arguments left doesn't match and ends in the warning below. Values
      // are taken whatever they look like, which lets --camera accept negative numbers.
      if (arg != row.name || left < row.values) continue;
      row.apply(options, argv + i + 1);
      // Steps over the values; the loop's own increment then moves past the last one. For --size
      // at index 3 this gives 5, and the next argument read is 6.
      i += row.values;
      matched = true;
      break;
    }
    if (matched) continue;
    if (!arg.empty() && arg[0] == '-') {
      Log("warn ", "Unknown argument %s: ignored (the renderer's flags are --vulkan and --opengl)", argv[i]);
      continue;
    }
    // Each plain argument overwrites the one before, so the last one is the level.
    options.level_path = argv[i];
  }
  return modeChosen;
}

std::vector<std::string> CollectCookInputs(int argc, char** argv, int first) {
  namespace fs = std::filesystem;
  std::vector<std::string> inputs;
  for (int i = first; i < argc; ++i) {
    inputs.push_back(argv[i]);
    // The folder sits beside the level and shares its stem: "maps/town.glb" looks in
    // "maps/town.cells".
    fs::path cells = fs::path(argv[i]).replace_extension(".cells");
    std::error_code ec;
    // The error code overload doesn't throw: a level without a cell folder sets ec, the loop is
    // skipped and only the level itself is listed.
    fs::directory_iterator it(cells, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& entry = it->path();
      if (entry.extension() != ".glb") continue;
      // Names with ".tmp" in the stem, such as "a.tmp.glb", are left out although their extension
      // matches.
      if (entry.stem().string().find(".tmp") != std::string::npos) continue;
      inputs.push_back((cells / entry.filename()).string());
    }
  }
  return inputs;
}

int CookLevels(int argc, char** argv, int first) { return CookAll(argc, argv, first, &cook::CookLevel); }

int CookLevelsAstc(int argc, char** argv, int first) { return CookAll(argc, argv, first, &cook::CookLevelAstc); }

}  // namespace qs
