// What a player run's log says of its scripts: the printed lines and the script errors.
#pragma once

#include <string>
#include <vector>

namespace qs::test {

// The texts of the "lua: " lines and the "Script ..." error lines of a log, in order.
std::vector<std::string> ScriptLines(const std::string& log);

}  // namespace qs::test
