// The `Entity` members that steer the entity's navigation agent: move_to, stop, arrived, moving and
// nav_speed. A failing handle, an entity without an agent or a level without navigation gives the
// neutral value and changes nothing.
#include "app/core/GameContext.h"
#include "nav/NavComponents.h"
#include "nav/Navigation.h"
#include "scene/Scene.h"
#include "script/ScriptFinite.h"
#include "script/ScriptFrame.h"
#include "script/ScriptSystemImpl.h"

#include <cfloat>

#include <glm/geometric.hpp>

namespace qs {

namespace {

}  // namespace

void ScriptSystem::Impl::BindNavigationMembers() {
  Impl* host = this;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  // The navigation and the agent's entity, or null when the member has nothing to act on.
  auto agentOf = [host](const Ent& e) -> Navigation* {
    Navigation* navigation = host->context->navigation;
    if (!navigation || !host->EntValid(Id(e))) return nullptr;
    return host->context->scene->registry.AllOf<NavAgent>(Id(e)) ? navigation : nullptr;
  };

  LuaUsertype<Ent>::Of(lua->Get())
      .Method("move_to",
              [host, agentOf, gate](Ent& e, LuaArgs& a) {
                const glm::vec3 target = ZUpToYUp(ToGlm(a.User<ScriptVec3>(2)));
                Navigation* navigation = agentOf(e);
                if (!gate->Check("move_to", target)) return a.Return(false);
                return a.Return(navigation && navigation->MoveTo(*host->context->scene, Id(e), target));
              })
      .Method("stop",
              [host, agentOf](Ent& e, LuaArgs&) {
                if (Navigation* navigation = agentOf(e)) navigation->Stop(*host->context->scene, Id(e));
              })
      .ReadOnly("arrived",
                [host, agentOf](const Ent& e) {
                  Navigation* navigation = agentOf(e);
                  return !navigation || navigation->Arrived(*host->context->scene, Id(e));
                })
      .ReadOnly("moving",
                [host, agentOf](const Ent& e) {
                  Navigation* navigation = agentOf(e);
                  return navigation && glm::length(navigation->AgentVelocity(*host->context->scene, Id(e))) > 0.1f;
                })
      .Property(
          "nav_speed",
          [host](const Ent& e) -> double {
            if (!host->EntValid(Id(e))) return 0.0;
            const NavAgent* agent = host->context->scene->registry.TryGet<NavAgent>(Id(e));
            return agent ? agent->max_speed : 0.0;
          },
          [host, agentOf, gate](Ent& e, double speed) {
            Navigation* navigation = agentOf(e);
            if (!navigation || !gate->Check("nav_speed", {speed})) return;
            // A negative speed would leave the agent standing while move_to says it walks.
            navigation->SetAgentSpeed(*host->context->scene, Id(e), gate->Clamp("nav_speed", speed, 0.0, FLT_MAX));
          });
}

}  // namespace qs
