// What a player run's log says of its scripts: the printed lines, the script errors, and how often a
// text occurs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "support/PlayerRunner.h"

namespace qs::test {

// The texts of the log's "lua: " lines (what the scripts printed), in order.
std::vector<std::string> PrintedLines(const std::string& log);
// The texts of the "lua: " lines and the "Script ..." error lines of a log, in order.
std::vector<std::string> ScriptLines(const std::string& log);
// The "m <key> <value>" lines scripts print to report a measure, by key (the last one wins).
std::map<std::string, double> Measures(const std::string& log);
// The same for "m <key> <x> <y> <z>" lines.
std::map<std::string, glm::vec3> MeasuredPoints(const std::string& log);
// Where the run saved the screenshot of that file name ("Saved screenshot" lines); empty when it didn't.
std::string SavedScreenshot(const std::string& log, const std::string& name);
// How many times the text occurs in the log.
int Occurrences(const std::string& log, const std::string& text);
// How many of the lines start with the prefix.
int CountStarting(const std::vector<std::string>& lines, const std::string& prefix);
// A player run for script tests: OpenGL at 160 x 90, silent audio, these arguments after, two
// minutes at most.
PlayerRunOptions SmallScriptRun(const std::vector<std::string>& args);

}  // namespace qs::test
