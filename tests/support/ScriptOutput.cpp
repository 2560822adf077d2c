/*
 * Picks the script prints out of a player log line by line, and counts how often a text occurs in
 * it.
 */
#include "support/ScriptOutput.h"

#include <sstream>

namespace qs::test {

std::vector<std::string> PrintedLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("info  lua: ");
    // 11 skips "info  lua: " itself, along with anything before it.
    if (at != std::string::npos) lines.push_back(line.substr(at + 11));
  }
  return lines;
}

int Occurrences(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

}  // namespace qs::test
