// The script limits a run takes from its environment: a value a person typed gets a clear word
// rather than a silent default.
#include "script/ScriptSystem.h"

#include "app/core/Log.h"
#include "platform/Process.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace qs {

namespace {

// The whole text as a finite number at or above zero.
std::optional<double> ReadAmount(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0.0) return std::nullopt;
  return value;
}

}  // namespace

ScriptLimits ScriptLimitsFromEnvironment() {
  ScriptLimits limits;
  constexpr double kMiB = 1024.0 * 1024.0;
  if (const std::optional<std::string> text = platform::GetEnv("QS_SCRIPT_TIME_LIMIT")) {
    if (const std::optional<double> seconds = ReadAmount(*text)) {
      limits.seconds = *seconds;
    } else {
      Log("warn ", "QS_SCRIPT_TIME_LIMIT \"%s\" is not a number of seconds; using %g", text->c_str(), limits.seconds);
    }
  }
  if (const std::optional<std::string> text = platform::GetEnv("QS_SCRIPT_MEMORY_LIMIT")) {
    const std::optional<double> mib = ReadAmount(*text);
    // Below a MiB the state could not even hold the script API.
    if (mib && *mib >= 1.0 && *mib * kMiB < 1e15) {
      limits.bytes = static_cast<std::size_t>(*mib * kMiB);
    } else {
      Log("warn ", "QS_SCRIPT_MEMORY_LIMIT \"%s\" is not a size in MiB; using %g", text->c_str(),
          static_cast<double>(limits.bytes) / kMiB);
    }
  }
  return limits;
}

}  // namespace qs
