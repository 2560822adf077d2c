// Reading what a player run's scripts printed out of its log.
#pragma once

#include <string>
#include <vector>

namespace qs::test {

// The texts of the log's "lua: " lines (what the scripts printed), in order.
std::vector<std::string> PrintedLines(const std::string& log);
// How many times the text occurs in the log.
int Occurrences(const std::string& log, const std::string& text);

}  // namespace qs::test
