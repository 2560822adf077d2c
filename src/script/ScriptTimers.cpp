// The `after` timers: one-shot calls on game time, fired by the frame update in the order they
// were added.
#include "app/core/GameContext.h"
#include "script/ScriptSystemImpl.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace qs {

void ScriptSystem::Impl::RunDueTimers() {
  const float now = context->game_time;
  std::vector<ScriptTimer> due;
  auto kept = std::stable_partition(timers.begin(), timers.end(), [now](const ScriptTimer& t) { return t.due > now; });
  std::move(kept, timers.end(), std::back_inserter(due));
  timers.erase(kept, timers.end());

  // A timer that `after` adds from here waits for the next update.
  for (ScriptTimer& timer : due) {
    Guard("after()", [&] {
      LuaRunBudget budget(*lua, "the timer");
      LuaResult result = timer.fn.Call();
      if (!result.ok) ReportScriptError("after()", result.error.empty() ? "Unknown exception" : result.error);
    });
    timer.fn = LuaFunction();
  }
}

}  // namespace qs
