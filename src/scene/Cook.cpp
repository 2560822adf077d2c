#include "scene/Cook.h"

namespace qs::cook {

// The encoders and cache writers come with the texture cooker; until then every cook fails plainly.
bool CookLevel(const std::string& levelPath, std::string* error) {
  if (error) *error = "texture cooking is not built yet (" + levelPath + ")";
  return false;
}

bool CookLevelAstc(const std::string& levelPath, std::string* error) {
  if (error) *error = "texture cooking is not built yet (" + levelPath + ")";
  return false;
}

}  // namespace qs::cook
