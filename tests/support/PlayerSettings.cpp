/*
 * Works out which folder a player run will use for its data and puts a settings.json there before
 * the run starts. The path comes from the options alone, so userDir and a --script argument must
 * be set before either function is called; an empty userDir throws.
 */
#include "support/PlayerSettings.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qs::test {

std::filesystem::path RunDataFolder(const PlayerRunOptions& run) {
  if (run.userDir.empty()) throw std::invalid_argument("a run's settings need its user folder chosen first");
  const bool scripted = std::find(run.args.begin(), run.args.end(), "--script") != run.args.end();
  return run.userDir / (scripted ? "Emberwell Tests" : "Emberwell");
}

void WritePlainSettings(const PlayerRunOptions& run, const std::string& graphics) {
  nlohmann::ordered_json plain = {{"ssao", false},           {"ssr", false},
                                  {"volumetrics", false},    {"motion_blur", false},
                                  {"dof", false},            {"shadows", false},
                                  {"vrs", false},            {"contact_shadows", false},
                                  {"gi", false},             {"shadow_resolution", 1024},
                                  {"shadow_distance", 60.0}, {"render_scale", 0.67}};
  const nlohmann::json extra = nlohmann::json::parse(graphics);
  if (!extra.is_object()) throw std::invalid_argument("graphics settings are a JSON object");
  // Each member replaces the plain value of the same key whole, or is added when the key is new:
  // {"ssao": true} turns that one pass on and leaves the other values as they are.
  for (const auto& [key, value] : extra.items()) plain[key] = value;
  WriteText(RunDataFolder(run) / "settings.json", nlohmann::ordered_json{{"graphics", plain}}.dump(2));
}

}  // namespace qs::test
