// The depth check runs over the text before the parser: the parser itself copes with any depth, but
// what later walks the value (the writer, copies, the conversions to Lua) recurses.
#include "app/core/OutsideJson.h"

#include "app/core/Log.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

namespace qs {

int JsonNestingDepth(const char* text, size_t length) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

nlohmann::json ParseOutsideJson(std::string_view text, std::string_view origin) {
  if (JsonNestingDepth(text.data(), text.size()) > kMaxOutsideJsonDepth) {
    const std::string name(origin);
    Log("warn ", "%s: JSON nested deeper than %d levels; ignored", name.c_str(), kMaxOutsideJsonDepth);
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                               /*ignore_comments=*/false);
}

}  // namespace qs
