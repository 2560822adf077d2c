// What a player run's log says of its scripts.
#include "support/ScriptLog.h"

#include <algorithm>

#include <filesystem>
#include <sstream>

namespace qs::test {

namespace {

// Goes through the log once, so prints and errors keep their order relative to each other.
std::vector<std::string> Lines(const std::string& log, bool withErrors) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t lua = line.find("info  lua: ");
    // 11 is the length of "info  lua: ", so whatever stands before the script's text goes too.
    if (lua != std::string::npos) lines.push_back(line.substr(lua + 11));
    const size_t error = withErrors ? line.find("error Script ") : std::string::npos;
    // Skips only the 6 characters of "error ", so the text still begins with "Script ".
    if (error != std::string::npos) lines.push_back(line.substr(error + 6));
  }
  return lines;
}

// Each "m <key> ..." line's key and the rest of its words.
template <typename Read>
void EachMeasure(const std::string& log, Read read) {
  for (const std::string& line : Lines(log, false)) {
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    if (line.rfind("m ", 0) != 0) continue;
    std::istringstream words(line.substr(2));
    std::string key;
    // A line without a key is passed over; read gets the stream standing just after the key.
    if (words >> key) read(key, words);
  }
}

}  // namespace

std::vector<std::string> PrintedLines(const std::string& log) { return Lines(log, false); }

std::vector<std::string> ScriptLines(const std::string& log) { return Lines(log, true); }

std::map<std::string, double> Measures(const std::string& log) {
  std::map<std::string, double> out;
  EachMeasure(log, [&](const std::string& key, std::istringstream& words) {
    double value = 0.0;
    // A line whose value isn't a number is ignored and leaves an earlier value of that key in
    // place.
    if (words >> value) out[key] = value;
  });
  return out;
}

std::map<std::string, glm::vec3> MeasuredPoints(const std::string& log) {
  std::map<std::string, glm::vec3> out;
  EachMeasure(log, [&](const std::string& key, std::istringstream& words) {
    glm::vec3 v;
    // All three numbers must parse, so a single-value measure adds no point.
    if (words >> v.x >> v.y >> v.z) out[key] = v;
  });
  return out;
}

int Occurrences(const std::string& log, const std::string& text) {
  int n = 0;
  // Moving on by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

std::string SavedScreenshot(const std::string& log, const std::string& name) {
  const std::string saved = "info  Saved screenshot ";
  for (size_t at = log.find(saved); at != std::string::npos; at = log.find(saved, at + 1)) {
    const size_t start = at + saved.size();
    // On a last line without a newline, find gives npos and the huge length simply takes the rest
    // of the log.
    const std::string path = log.substr(start, log.find('\n', start) - start);
    // Only the file name is compared, and the first match wins when a name was saved more than
    // once.
    if (std::filesystem::path(path).filename() == name) return path;
  }
  return {};
}

int CountStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

PlayerRunOptions SmallScriptRun(const std::vector<std::string>& args) {
  PlayerRunOptions run;
  run.args = {"--opengl", "--size", "160", "90"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.env["QS_AUDIO_NULL"] = "1";
  run.timeLimitSeconds = 120;
  return run;
}

}  // namespace qs::test
