// No signature verification exists for shared objects here: every file is refused.
#include "platform/Signer.h"

namespace qs::platform {

bool SignedBy(const std::string& path, const std::string& publisher, std::string& reason) {
  reason = "not signed by the expected publisher";
  return false;
}

}  // namespace qs::platform
