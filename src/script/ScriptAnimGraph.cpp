// The `Entity` animation-graph members: anim_graph, anim_set, anim_get, anim_trigger, anim_state,
// anim_goto, anim_layer_weight and anim_info, on the first graph at or below the entity. Until the
// graph's first update builds its definition they answer as if no name were in the graph. On the
// host, changes also go to the clients for the entity that holds the graph.
#include "anim/AnimGraphDef.h"
#include "app/core/GameContext.h"
#include "scene/Scene.h"
#include "script/ScriptFinite.h"
#include "script/ScriptSystemImpl.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace qs {

namespace {

constexpr float kGoToFade = 0.2f;  // seconds, when anim_goto is given none

// The graph found from the entity, with its holder.
struct FoundGraph {
  // Stays null when the entity is not valid or no graph is found, and each member below turns that
  // into its own "no graph" answer.
  AnimGraph* graph = nullptr;
  // Can be a descendant of the entity the script named. Network events must be addressed to this
  // one, because the graph belongs to it.
  Entity holder = NullEntity;
};

// The running layer that the name selects; null without a definition, such a layer or its state.
const AnimGraph::LayerState* RunningLayer(const AnimGraph& graph, const std::string& name, int32_t& index) {
  // The index is written even when the result is null, so callers may use it only after testing
  // the pointer.
  index = graph.FindLayer(name);
  // The second test matters because the running layers can be fewer than the definition's: a name
  // found at index 2 while only one layer is running gives null, not a read past the end.
  if (index < 0 || size_t(index) >= graph.layers.size()) return nullptr;
  return &graph.layers[size_t(index)];
}

// The name of a state of the layer; empty when the index is out of the list.
std::string StateName(const AnimGraphDef& def, int32_t layer, int32_t state) {
  // Only the state is range-checked. The layer must already be a valid index into the definition,
  // which callers get from a RunningLayer call that did not return null.
  const std::vector<AnimGraphDef::State>& states = def.layers[size_t(layer)].states;
  return state >= 0 && size_t(state) < states.size() ? states[size_t(state)].name : std::string();
}

}  // namespace

void ScriptSystem::Impl::SendAnimGraphEvent(Entity holder, const nlohmann::json& event) {
  SendNetEntityEvent(holder, event);
}

void ScriptSystem::Impl::BindAnimGraphMembers() {
  Impl* host = this;
  // Each closure that needs the gate holds a share of it, so it lives as long as the Lua functions
  // do. The host is a plain pointer and must outlive them.
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  auto find = [host](const Ent& e) {
    FoundGraph found;
    // The scene is dereferenced only after the entity has passed the validity test, so this order
    // has to stay.
    if (host->EntValid(Id(e))) found.graph = FindAnimGraph(*host->context->scene, Id(e), &found.holder);
    return found;
  };

  LuaUsertype<Ent>::Of(lua->Get())
      .Property(
          "anim_graph",
          [find](const Ent& e) {
            // False means either that there is no graph or that it is switched off; a script
            // cannot tell the two apart here.
            const FoundGraph found = find(e);
            return found.graph != nullptr && found.graph->enabled;
          },
          [find](Ent& e, bool on) {
            if (AnimGraph* graph = find(e).graph) graph->enabled = on;
          })
      .Method("anim_set", [host, find, gate](Ent& e, LuaArgs& a) {
        const std::string param = a.String(2);
        // Parameters are stored as floats, so true becomes 1 and false becomes 0. A missing value,
        // or one that is neither boolean nor number, also becomes 0.
        const float value = a.IsBool(3) ? (a.Bool(3) ? 1.0f : 0.0f)
                            : a.IsNumber(3) ? static_cast<float>(a.Number(3))
                                            : 0.0f;
        // A value that is not finite refuses the whole call, since there is no sensible default
        // for a parameter. The check sees the value after it has been narrowed to float.
        if (!gate->Check("anim_set", {value})) return a.Return(false);
        const FoundGraph found = find(e);
        // The graph decides first, so clients are sent only a change that was accepted here.
        if (!found.graph || !found.graph->SetParam(param, value)) return a.Return(false);
        host->SendAnimGraphEvent(found.holder, {{"aset", param}, {"v", value}});
        return a.Return(true);
      })
      .Method("anim_get", [find](Ent& e, LuaArgs& a) {
        const std::string param = a.String(2);
        const AnimGraph* graph = find(e).graph;
        if (!graph || !graph->definition) return a.Return(kLuaNil);
        const int32_t index = graph->definition->FindParam(param);
        if (index < 0) return a.Return(kLuaNil);
        const float value = graph->GetParam(param);
        // GetParam gives a float whatever the type, so the declared type picks the Lua type. A
        // Float parameter holding 1 reads as the number 1.0; a parameter of another type holding 1
        // reads as true.
        if (graph->definition->params[size_t(index)].type == AnimParamType::Float) return a.Return(double(value));
        return a.Return(value != 0.0f);
      })
      .Method("anim_trigger", [host, find](Ent& e, LuaArgs& a) {
        const std::string param = a.String(2);
        const FoundGraph found = find(e);
        if (!found.graph || !found.graph->Trigger(param)) return a.Return(false);
        host->SendAnimGraphEvent(found.holder, {{"atrig", param}});
        return a.Return(true);
      })
      .Method("anim_state", [find](Ent& e, LuaArgs& a) {
        // An argument that is not a string is passed on as the empty name, and FindLayer decides
        // what that selects.
        const std::string layer = a.IsString(2) ? a.String(2) : std::string();
        const AnimGraph* graph = find(e).graph;
        int32_t index = -1;
        const AnimGraph::LayerState* running = graph ? RunningLayer(*graph, layer, index) : nullptr;
        if (!running) return a.Return(std::string());
        // The definition needs no test of its own here, because RunningLayer gives null without
        // one.
        return a.Return(StateName(*graph->definition, index, running->current));
      })
      .Method("anim_goto", [host, find, gate](Ent& e, LuaArgs& a) {
        const std::string state = a.String(2);
        // Unlike in anim_set, a bad number does not refuse the call: a missing or non-finite fade
        // falls back to kGoToFade and the transition still goes ahead.
        const bool given = a.IsNumber(3) && gate->Check("anim_goto", {a.Number(3)});
        const float fade = given ? static_cast<float>(a.Number(3)) : kGoToFade;
        const std::string layer = a.IsString(4) ? a.String(4) : std::string();
        const FoundGraph found = find(e);
        if (!found.graph) return a.Return(false);
        const int32_t index = found.graph->FindLayer(layer);
        // The layer is resolved before GoTo so that a negative index never reaches it.
        if (index < 0 || !found.graph->GoTo(state, fade, index)) return a.Return(false);
        // Carries the fade after its fallback, so clients use the same length as the host, and the
        // layer by name instead of by index.
        host->SendAnimGraphEvent(found.holder, {{"agoto", state}, {"fade", fade}, {"layer", layer}});
        return a.Return(true);
      })
      .Method("anim_layer_weight", [host, find, gate](Ent& e, LuaArgs& a) {
        const std::string layer = a.String(2);
        const FoundGraph found = find(e);
        if (!found.graph) return a.Return(0.0);
        AnimGraph& graph = *found.graph;
        const int32_t index = graph.FindLayer(layer);
        if (index < 0) return a.Return(0.0);
        // The running list can still be shorter than the definition's, so it is grown before
        // indexing. With three layers defined and none running, layer 2 would otherwise lie past
        // the end. A non-negative index implies that the definition exists.
        if (graph.layers.size() < graph.definition->layers.size()) graph.layers.resize(graph.definition->layers.size());
        AnimGraph::LayerState& running = graph.layers[size_t(index)];
        // Without a usable number the call only reads: the weight stays as it was, nothing is
        // sent, and the current weight is returned.
        if (a.IsNumber(3) && gate->Check("anim_layer_weight", {a.Number(3)})) {
          // The clamped weight is stored, sent and returned, so a request for 1.7 is 1.0
          // everywhere.
          running.weight = std::clamp(static_cast<float>(a.Number(3)), 0.0f, 1.0f);
          host->SendAnimGraphEvent(found.holder, {{"aweight", layer}, {"v", running.weight}});
        }
        return a.Return(double(running.weight));
      })
      .Method("anim_info", [find](Ent& e, LuaArgs& a) {
        const std::string layer = a.IsString(2) ? a.String(2) : std::string();
        const AnimGraph* graph = find(e).graph;
        int32_t index = -1;
        const AnimGraph::LayerState* running = graph ? RunningLayer(*graph, layer, index) : nullptr;
        if (!running) return a.Return(kLuaNil);
        LuaRef info = a.NewTable();
        info.Set("state", StateName(*graph->definition, index, running->current));
        info.Set("time", double(running->seconds));
        info.Set("blend", double(std::clamp(running->blend, 0.0f, 1.0f)));
        info.Set("weight", double(running->weight));
        // The previous state is reported only during a transition. Once blend reaches 1, or when
        // there was no previous state, the table has no "from" key.
        if (running->blend < 1.0f && running->previous >= 0)
          info.Set("from", StateName(*graph->definition, index, running->previous));
        LuaRef weights = a.NewTable();
        for (const AnimGraph::SampledClip& clip : running->sampled_clips) {
          // One clip can be sampled more than once in a layer, so its weights are summed under its
          // name: samples of 0.25 and 0.5 give 0.75. The first sample finds no entry and starts
          // from 0.
          const LuaRef before = weights.RawGet(clip.clip);
          weights.RawSet(clip.clip, before.ToNumber().value_or(0.0) + double(clip.weight));
        }
        info.Set("weights", weights);
        return a.Return(info);
      });
}

}  // namespace qs
