// What a player run's log says of its scripts.
#include "support/ScriptLog.h"

#include <sstream>

namespace qs::test {

std::vector<std::string> ScriptLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t lua = line.find("info  lua: ");
    if (lua != std::string::npos) lines.push_back(line.substr(lua + 11));
    const size_t error = line.find("error Script ");
    if (error != std::string::npos) lines.push_back(line.substr(error + 6));
  }
  return lines;
}

}  // namespace qs::test
