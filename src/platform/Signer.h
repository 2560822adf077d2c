// The signer check of a vendor library (the Linux form of Authenticode trust verification).
// Linux has no code signatures on shared objects, so no file ever verifies: the caller then
// refuses to load the library, which is the safe outcome.
#pragma once

#include <string>

namespace qs::platform {

// True when the file carries a valid signature by the publisher; otherwise false with the reason.
bool SignedBy(const std::string& path, const std::string& publisher, std::string& reason);

}  // namespace qs::platform
