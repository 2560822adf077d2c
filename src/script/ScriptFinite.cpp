// The warning of the gate on script numbers that are not finite.
#include "script/ScriptFinite.h"

#include "app/Log.h"

namespace qs {

void FiniteGate::Warn(const char* member) {
  if (m_warned.insert(member).second) {
    Log("warn ", "Script %s: ignored a value that is not a finite number", member);
  }
}

}  // namespace qs
