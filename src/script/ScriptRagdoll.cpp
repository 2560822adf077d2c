// The `Entity` ragdoll members: ragdoll (go limp, or with false get up), get_up, the read-only
// ragdolled, ragdoll_state, ragdoll_settled and face_up, and ragdoll_bones. The ragdolls themselves
// are qs::Ragdolls; an entity that fails the validity test or a context without ragdolls gives
// false, "off" or an empty list.
#include "app/core/GameContext.h"
#include "physics/Ragdolls.h"
#include "scene/Scene.h"
#include "script/ScriptFrame.h"
#include "script/ScriptFinite.h"
#include "script/ScriptSystemImpl.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace qs {

namespace {

// Registers the ragdoll members on the script entity type and turns their Lua arguments into calls
// on the context's Ragdolls. Each member first asks ragdollsOf, which looks the pointer up again
// at that moment, so a stale entity or a missing system is caught on every access. Going limp
// reads its table through ReadRagdollOptions and, once started, also sends a network event.
// Getting up takes its clip and blend straight from the arguments.
constexpr float kGetUpAfterRest = 1.5f;  // seconds, for { get_up = true }

// The options table of `ragdoll`; values of another type, and numbers that are not finite, keep
// their defaults.
RagdollOptions ReadRagdollOptions(const LuaRef& table, FiniteGate& gate) {
  // Anything but a table, such as ragdoll(true) or ragdoll(), leaves every option at its default.
  RagdollOptions options;
  if (table.Type() != LuaType::Table) return options;
  auto vector = [&](const char* key) -> const ScriptVec3* {
    const ScriptVec3* v = table.Get(key).ToUser<ScriptVec3>();
    return v && gate.Check("ragdoll", ToGlm(*v)) ? v : nullptr;
  };
  auto given = [&](const LuaRef& v) { return v.Type() == LuaType::Number && gate.Check("ragdoll", {*v.ToNumber()}); };
  // Scripts work with Z up and the engine with Y up, so both vectors are converted after the
  // finite check.
  if (const ScriptVec3* v = vector("impulse")) options.impulse = ZUpToYUp(ToGlm(*v));
  if (const ScriptVec3* v = vector("at")) {
    options.point = ZUpToYUp(ToGlm(*v));
    // The flag tells a given point from the default one, so an "at" of (0, 0, 0) still counts as
    // given.
    options.hasPoint = true;
  }
  auto text = [&](const char* key, std::string& into) {
    if (const LuaRef v = table.Get(key); v.Type() == LuaType::String) into = *v.ToString();
  };
  auto number = [&](const char* key, float& into) {
    if (const LuaRef v = table.Get(key); given(v)) into = static_cast<float>(*v.ToNumber());
  };
  text("bone", options.bone);
  number("blend", options.blend);
  if (const LuaRef v = table.Get("get_up"); given(v)) {
    // A negative delay becomes 0: get_up = -2 gives 0 and get_up = 3 gives 3. The boolean true
    // takes the constant's 1.5 instead, while false keeps the default.
    options.getUpDelay = std::max(0.0f, static_cast<float>(*v.ToNumber()));
  } else if (v.Type() == LuaType::Boolean && *v.ToBool()) {
    options.getUpDelay = kGetUpAfterRest;
  }
  text("get_up_front", options.getUpFront);
  text("get_up_back", options.getUpBack);
  number("get_up_blend", options.getUpBlend);
  return options;
}

}  // namespace

void ScriptSystem::Impl::BindRagdollMembers() {
  Impl* host = this;
  // The gate is shared by the functions registered below, which outlive this call; their
  // shared_ptr copies keep it alive.
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  // The ragdolls when the entity passes the test and the context has them, else null.
  auto ragdollsOf = [host](const Ent& e) -> Ragdolls* {
    return host->EntValid(Id(e)) ? host->context->ragdolls : nullptr;
  };

  LuaUsertype<Ent>::Of(lua->Get())
      .Method("ragdoll",
              [host, ragdollsOf, gate](Ent& e, LuaArgs& a) {
                Ragdolls* ragdolls = ragdollsOf(e);
                // Start needs the physics world. This test also stands before the get-up branch,
                // so ragdoll(false) gives false without physics, while get_up needs only the
                // ragdolls.
                if (!ragdolls || !host->context->physics) return a.Return(false);
                Scene& scene = *host->context->scene;
                // Only an explicit false means getting up; a missing or nil argument goes limp.
                // The index is 2 because the entity is argument 1.
                if (a.IsBool(2) && !a.Bool(2)) return a.Return(ragdolls->GetUp(scene, Id(e)));
                const RagdollOptions options = ReadRagdollOptions(a.Any(2), *gate);
                if (!ragdolls->Start(scene, *host->context->physics, Id(e), options)) return a.Return(false);
                // Sent only after a successful start, so a refused one is not announced. Of the
                // options, the event carries only the blend.
                host->SendNetEntityEvent(Id(e), {{"ragdoll", {{"blend", options.blend}}}});
                return a.Return(true);
              })
      .Method("get_up",
              [host, ragdollsOf, gate](Ent& e, LuaArgs& a) {
                Ragdolls* ragdolls = ragdollsOf(e);
                if (!ragdolls) return a.Return(false);
                Scene& scene = *host->context->scene;
                // A string names the clip directly and uses a blend of 0.6. A table, even an empty
                // one, also goes to BeginGetUp; other arguments fall through to GetUp.
                if (a.IsString(2)) return a.Return(ragdolls->BeginGetUp(scene, Id(e), a.String(2), 0.6f));
                if (a.Type(2) == LuaType::Table) {
                  const LuaRef options = a.Any(2);
                  const LuaRef clip = options.Get("clip");
                  const LuaRef blend = options.Get("blend");
                  const bool given = blend.Type() == LuaType::Number && gate->Check("get_up", {*blend.ToNumber()});
                  return a.Return(ragdolls->BeginGetUp(scene, Id(e), clip.Type() == LuaType::String ? *clip.ToString() : "",
                                                       given ? static_cast<float>(*blend.ToNumber()) : 0.6f));
                }
                return a.Return(ragdolls->GetUp(scene, Id(e)));
              })
      .ReadOnly("ragdoll_state", [ragdollsOf](const Ent& e) -> std::string {
        Ragdolls* ragdolls = ragdollsOf(e);
        // Without ragdolls the state counts as 0, which reads "off", as does any value other than
        // 1 and 2.
        const int32_t state = ragdolls ? ragdolls->State(Id(e)) : 0;
        return state == 1 ? "limp" : state == 2 ? "getting_up" : "off";
      })
      .ReadOnly("ragdolled", [ragdollsOf](const Ent& e) {
        Ragdolls* ragdolls = ragdollsOf(e);
        return ragdolls != nullptr && ragdolls->State(Id(e)) == 1;
      })
      .ReadOnly("ragdoll_settled", [ragdollsOf](const Ent& e) {
        Ragdolls* ragdolls = ragdollsOf(e);
        return ragdolls != nullptr && ragdolls->IsLimp(Id(e));
      })
      .ReadOnly("face_up", [ragdollsOf](const Ent& e) {
        Ragdolls* ragdolls = ragdollsOf(e);
        return ragdolls != nullptr && ragdolls->IsFaceUp(Id(e));
      })
      .Method("ragdoll_bones", [host, ragdollsOf](Ent& e, LuaArgs& a) {
        LuaRef list = a.NewTable();
        Ragdolls* ragdolls = ragdollsOf(e);
        if (!ragdolls) return a.Return(list);
        // Lua lists start at 1.
        long long index = 1;
        for (const std::string& bone : ragdolls->Bones(*host->context->scene, Id(e))) list.RawSet(index++, bone);
        return a.Return(list);
      });
}

}  // namespace qs
