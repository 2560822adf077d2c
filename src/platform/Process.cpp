#include "platform/Process.h"

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace qs::platform {

std::filesystem::path ModulePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool SetEnv(const char* name, const std::string& value) { return ::setenv(name, value.c_str(), 1) == 0; }

std::string ErrorText(int error) { return std::generic_category().message(error); }

}  // namespace qs::platform
