// The process: its own executable path and its environment (the Linux form of the module path,
// GetEnvironmentVariable and _putenv_s).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qs::platform {

// The running executable's full path (from /proc/self/exe); empty when it can't be read.
std::filesystem::path ModulePath();

// The variable's value, or nothing when it is unset.
std::optional<std::string> GetEnv(const char* name);

// Sets (overwriting) a variable of this process's environment; false when the system refused.
bool SetEnv(const char* name, const std::string& value);

// The system's text for an errno value.
std::string ErrorText(int error);

}  // namespace qs::platform
