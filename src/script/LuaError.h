// The one exception type of the Lua binding layer. A bound function may throw it (or any
// std::exception) to raise a Lua error in the calling script; the state's panic handler throws it
// when an error happens outside every protected call, and the layer's host-side calls catch it.
#pragma once

#include <stdexcept>
#include <string>

namespace qs {

class LuaError : public std::runtime_error {
 public:
  // An error whose text is "lua: error: " followed by the message, as scripts then see it.
  explicit LuaError(const std::string& message) : std::runtime_error("lua: error: " + message) {}
};

}  // namespace qs
