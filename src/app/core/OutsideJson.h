// JSON that comes from outside the program (save data, game and settings files, level extras, peers,
// plug-ins): one reader that every such path calls, so no structure deeper than the writer and the
// conversions can walk ever enters the program.
// Any thread; keeps no state.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qs {

// Outside JSON that nests arrays and objects deeper than this is refused whole.
inline constexpr int kMaxOutsideJsonDepth = 512;

// The deepest nesting of arrays and objects in JSON text (brackets inside strings don't count).
int JsonNestingDepth(const char* text, size_t length);

// The text parsed without exceptions and without comments; a discarded value when it is not JSON
// or nests deeper than kMaxOutsideJsonDepth, which also logs the warning
// "%s: JSON nested deeper than 512 levels; ignored" with origin (the file, or what sent it).
nlohmann::json ParseOutsideJson(std::string_view text, std::string_view origin);

}  // namespace qs
