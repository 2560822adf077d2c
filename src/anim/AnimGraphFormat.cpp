// Reading an animation graph's JSON into its definition, and binding it to the scene's clips and
// nodes on first use. Every read checks the JSON type: a key of the wrong type counts as missing,
// so no exception leaves the loader.
#include "anim/AnimGraphDef.h"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "anim/AnimationInternal.h"
#include "app/core/Log.h"
#include "app/core/OutsideJson.h"
#include "scene/Scene.h"

namespace qs {
namespace {

using nlohmann::json;

// The other readers go through this lookup, so a value that isn't an object, such as a number in a
// list of states, reads as if it had no keys. The pointer points into j and is good only as long
// as j lives unchanged.
const json* Key(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string String(const json& j, const char* key, const std::string& fallback) {
  const json* v = Key(j, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

// Integers pass too, since is_number covers both kinds. The type test comes before get, which
// throws on a value of another type.
float Number(const json& j, const char* key, float fallback) {
  const json* v = Key(j, key);
  return v && v->is_number() ? v->get<float>() : fallback;
}

bool Bool(const json& j, const char* key, bool fallback) {
  const json* v = Key(j, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

// Numbers as themselves, true 1, false 0; anything else (or missing) 0.
float NumberOrBool(const json& j, const char* key) {
  const json* v = Key(j, key);
  if (!v) return 0.0f;
  if (v->is_number()) return v->get<float>();
  if (v->is_boolean()) return v->get<bool>() ? 1.0f : 0.0f;
  return 0.0f;
}

// Returns a reference, so the fallback is a static that outlives the call. Callers can loop over
// the result without a null check: a missing key or a value that isn't an array gives no rounds.
const json& List(const json& j, const char* key) {
  static const json empty = json::array();
  const json* v = Key(j, key);
  return v && v->is_array() ? *v : empty;
}

const std::pair<const char*, AnimParamSource> kSources[] = {
    {"script", AnimParamSource::Script},     {"speed", AnimParamSource::Speed}, {"forward", AnimParamSource::Forward},
    {"side", AnimParamSource::Side},         {"vertical", AnimParamSource::Vertical},
    {"in_air", AnimParamSource::InAir},      {"turn", AnimParamSource::Turn}};
const std::pair<const char*, AnimConditionOp> kOps[] = {
    {">", AnimConditionOp::Greater},       {"<", AnimConditionOp::Less},      {">=", AnimConditionOp::GreaterEqual},
    {"<=", AnimConditionOp::LessEqual},    {"==", AnimConditionOp::Equal},    {"!=", AnimConditionOp::NotEqual},
    {"true", AnimConditionOp::True},       {"false", AnimConditionOp::False}, {"trigger", AnimConditionOp::Trigger}};

// Names must match exactly, case included. The table's length is deduced from the array, so a new
// row in kSources or kOps needs no other change here.
template <typename T, size_t N>
T Lookup(const std::pair<const char*, T> (&table)[N], const std::string& name, T fallback) {
  for (const auto& [key, value] : table)
    if (name == key) return value;
  return fallback;
}

// Returns false whatever happens, so a parser can store its reason and leave in one return
// statement. A null reason drops the text.
bool Fail(std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
  return false;
}

// Takes a bare number for x or an array for x and y, and leaves out's own values where nothing
// fits. For example 1.5 gives (1.5, 0), and ["a", 2] gives (0, 2), because each element is checked
// by itself.
void ReadPos(const json& point, AnimGraphDef::BlendPoint& out) {
  const json* pos = Key(point, "pos");
  if (!pos) return;
  if (pos->is_number()) {
    out.x = pos->get<float>();
  } else if (pos->is_array() && !pos->empty()) {
    if ((*pos)[0].is_number()) out.x = (*pos)[0].get<float>();
    if (pos->size() > 1 && (*pos)[1].is_number()) out.y = (*pos)[1].get<float>();
  }
}

}  // namespace

int32_t AnimGraphDef::FindParam(const std::string& name) const {
  for (size_t i = 0; i < params.size(); ++i)
    if (params[i].name == name) return int32_t(i);
  return -1;
}

// Looks parameters up in def, so def.params must be filled before the first motion is parsed. On
// failure motion may be left partly filled.
bool ParseMotion(const json& j, const AnimGraphDef& def, AnimGraphDef::Motion& motion, std::string* reason) {
  motion = AnimGraphDef::Motion{};
  const std::string type = String(j, "type", "clip");
  if (type == "clip") {
    motion.type = AnimMotionType::Clip;
    // A single clip is stored as one point, so code that walks the points, as the binding does,
    // needs no case for it. A missing name gives an empty string, not an error.
    motion.points.push_back({String(j, "clip", ""), 0.0f, 0.0f});
    return true;
  }
  // Any type other than "clip" and "blend2d" is read as a one-dimensional blend.
  const bool twoD = type == "blend2d";
  motion.type = twoD ? AnimMotionType::Blend2D : AnimMotionType::Blend1D;
  motion.x_param = def.FindParam(String(j, twoD ? "x" : "param", ""));
  if (twoD) motion.y_param = def.FindParam(String(j, "y", ""));
  if (motion.x_param < 0 || (twoD && motion.y_param < 0))
    return Fail(reason, "a blend space's parameter isn't one of the graph's");
  for (const json& p : List(j, "points")) {
    AnimGraphDef::BlendPoint point;
    point.clip = String(p, "clip", "");
    ReadPos(p, point);
    motion.points.push_back(std::move(point));
  }
  if (motion.points.empty()) return Fail(reason, "a blend space has no clips");
  // Points on a line are put in ascending x, so 4, 0, 2 become 0, 2, 4; points with equal x keep
  // their written order. Two-dimensional points stay as written.
  if (!twoD)
    std::stable_sort(motion.points.begin(), motion.points.end(),
                     [](const AnimGraphDef::BlendPoint& a, const AnimGraphDef::BlendPoint& b) { return a.x < b.x; });
  return true;
}

// Works in dependency order: parameters first, since motions and conditions store indices into
// them, then each layer's states, then its transitions, which store state indices. The first error
// ends the parse and leaves def partly filled, so a caller must discard it on false.
bool ParseAnimGraph(const json& j, AnimGraphDef& def, std::string* reason) {
  def = AnimGraphDef{};
  if (!j.is_object()) return Fail(reason, "");
  for (const json& p : List(j, "params")) {
    AnimGraphDef::Param param;
    param.name = String(p, "name", "");
    const std::string type = String(p, "type", "float");
    param.type = type == "bool" ? AnimParamType::Bool : type == "trigger" ? AnimParamType::Trigger : AnimParamType::Float;
    param.default_value = NumberOrBool(p, "default");
    param.source = Lookup(kSources, String(p, "source", "script"), AnimParamSource::Script);
    // Unnamed parameters are skipped, and of several with one name the first stays.
    if (!param.name.empty() && def.FindParam(param.name) < 0) def.params.push_back(std::move(param));
  }
  const json* layers = Key(j, "layers");
  if (!layers || !layers->is_array() || layers->empty()) return Fail(reason, "no layers");
  for (const json& l : *layers) {
    AnimGraphDef::Layer layer;
    layer.name = String(l, "name", "Layer");
    layer.weight = Number(l, "weight", 1.0f);
    layer.additive = String(l, "blend", "override") == "additive";
    for (const json& m : List(l, "mask"))
      if (m.is_string()) layer.mask.push_back(m.get<std::string>());
    layer.mask_children = Bool(l, "mask_children", true);
    std::unordered_map<std::string, int32_t> byName;
    for (const json& s : List(l, "states")) {
      AnimGraphDef::State state;
      state.name = String(s, "name", "");
      state.speed = Number(s, "speed", 1.0f);
      state.loop = Bool(s, "loop", true);
      const json* m = Key(s, "motion");
      // A state without a motion is parsed from an empty object and so becomes a clip motion with
      // an empty clip name.
      if (!ParseMotion(m ? *m : json::object(), def, state.motion, reason)) return false;
      // The size before the push is the new state's index. A repeated name maps to the later
      // state: with idle, run, idle, the name idle means 2.
      byName[state.name] = int32_t(layer.states.size());
      layer.states.push_back(std::move(state));
    }
    if (layer.states.empty()) return Fail(reason, "layer '" + layer.name + "' has no states");
    const auto start = byName.find(String(l, "start", ""));
    // An unknown start name falls back to the first state, which exists because a layer without
    // states has already failed.
    layer.start = start != byName.end() ? start->second : 0;
    for (const json& t : List(l, "transitions")) {
      const std::string from = String(t, "from", "*");
      const std::string to = String(t, "to", "");
      // Both names are checked before byName is indexed below, since operator[] would add an
      // unknown name with index 0 and quietly send the transition to the first state.
      if (!byName.count(to) || (from != "*" && !byName.count(from)))
        return Fail(reason, "a transition in layer '" + layer.name + "' goes from or to a state it doesn't have");
      AnimGraphDef::Transition transition;
      transition.from = from == "*" ? -1 : byName[from];
      transition.to = byName[to];
      transition.duration = std::max(0.0f, Number(t, "duration", 0.2f));
      transition.exit_time = Number(t, "exit_time", -1.0f);
      for (const json& c : List(t, "conditions")) {
        const std::string name = String(c, "param", "");
        AnimGraphDef::Condition condition;
        condition.param = def.FindParam(name);
        if (condition.param < 0)
          return Fail(reason, "a condition reads '" + name + "', which isn't one of the graph's parameters");
        condition.op = Lookup(kOps, String(c, "op", ">"), AnimConditionOp::Greater);
        condition.value = NumberOrBool(c, "value");
        transition.conditions.push_back(condition);
      }
      layer.transitions.push_back(std::move(transition));
    }
    def.layers.push_back(std::move(layer));
  }
  return true;
}

// Parsing happens at most once, but the binding below is redone on each call that has a
// definition. The lists are built in order: clip names, then clip indices and nodes, then the
// channel, rest pose and mask lists, which are indexed by those.
bool LoadAnimGraph(Scene& scene, Entity entity, AnimGraph& graph) {
  Registry& registry = scene.registry;
  const NameComponent* nameComponent = registry.TryGet<NameComponent>(entity);
  const char* name = nameComponent ? nameComponent->name.c_str() : "";
  if (!graph.definition) {
    if (graph.load_tried) return false;
    // Set before parsing, so a text that can't be read is neither parsed nor warned about again.
    graph.load_tried = true;
    const json parsed = ParseOutsideJson(graph.source, std::string("Animation graph on '") + name + "'");
    auto def = std::make_shared<AnimGraphDef>();
    std::string reason;
    if (parsed.is_discarded() || !ParseAnimGraph(parsed, *def, &reason)) {
      Log("warn ", "Animation graph on '%s' can't be read: %s", name, parsed.is_discarded() ? "" : reason.c_str());
      return false;
    }
    // Stored only after a full parse, so a partly filled definition never reaches the graph.
    graph.definition = std::move(def);
  }
  const AnimGraphDef& def = *graph.definition;

  graph.clip_names.clear();
  for (const AnimGraphDef::Layer& layer : def.layers)
    for (const AnimGraphDef::State& state : layer.states)
      for (const AnimGraphDef::BlendPoint& point : state.motion.points)
        if (std::find(graph.clip_names.begin(), graph.clip_names.end(), point.clip) == graph.clip_names.end())
          graph.clip_names.push_back(point.clip);

  graph.nodes.clear();
  graph.clip_index.assign(graph.clip_names.size(), -1);
  for (size_t i = 0; i < graph.clip_names.size(); ++i) {
    // Searches from the back, so of several clips with this name that affect the entity the last
    // one wins. A clip that isn't found keeps index -1, and the graph still binds without it.
    for (size_t c = scene.clips.size(); c-- > 0;) {
      if (scene.clips[c].name == graph.clip_names[i] && scene.ClipAffects(scene.clips[c], entity)) {
        graph.clip_index[i] = int32_t(c);
        break;
      }
    }
    if (graph.clip_index[i] < 0) {
      Log("warn ", "Animation graph on '%s': no clip '%s'", name, graph.clip_names[i].c_str());
      continue;
    }
    for (const AnimationChannel& channel : scene.clips[graph.clip_index[i]].channels)
      if (channel.path != 3 && registry.Valid(channel.target) &&
          std::find(graph.nodes.begin(), graph.nodes.end(), channel.target) == graph.nodes.end())
        graph.nodes.push_back(channel.target);
  }
  // Holds one entry for each channel of the clip, in channel order, so a channel's index serves
  // for both lists. Channels left out of nodes get -1 instead of being skipped, which would shift
  // the later entries.
  graph.channel_nodes.assign(graph.clip_names.size(), {});
  for (size_t i = 0; i < graph.clip_names.size(); ++i) {
    if (graph.clip_index[i] < 0) continue;
    for (const AnimationChannel& channel : scene.clips[graph.clip_index[i]].channels) {
      int32_t node = -1;
      if (channel.path != 3) {
        const auto it = std::find(graph.nodes.begin(), graph.nodes.end(), channel.target);
        if (it != graph.nodes.end()) node = int32_t(it - graph.nodes.begin());
      }
      graph.channel_nodes[i].push_back(node);
    }
  }

  graph.rest_pose.clear();
  for (Entity node : graph.nodes) {
    Transform t;
    // The imported pose comes first because the live Transform may already hold an animated pose,
    // which would then be taken for the rest pose.
    if (const RestPose* rest = registry.TryGet<RestPose>(node)) {
      t.position = rest->position;
      t.rotation = rest->rotation;
      t.scale = rest->scale;
    } else if (const Transform* local = registry.TryGet<Transform>(node)) {
      t = *local;
    }
    graph.rest_pose.push_back(t);
    if (!registry.AllOf<GraphPosed>(node)) registry.Emplace<GraphPosed>(node);
  }

  // Values survive a new binding while the parameter count is unchanged, so what a script has set
  // isn't lost.
  if (graph.values.size() != def.params.size()) {
    graph.values.clear();
    for (const AnimGraphDef::Param& p : def.params) graph.values.push_back(p.default_value);
    graph.set_by_script.assign(def.params.size(), false);
  }

  graph.layers.resize(def.layers.size());
  for (size_t i = 0; i < def.layers.size(); ++i) {
    const AnimGraphDef::Layer& layer = def.layers[i];
    AnimGraph::LayerState& state = graph.layers[i];
    state.current = layer.start;
    state.weight = layer.weight;
    // Without a mask the layer covers each node; with one, nodes start at 0 and must be found by
    // name below.
    state.mask.assign(graph.nodes.size(), layer.mask.empty() ? 1.0f : 0.0f);
    if (!layer.mask.empty()) {
      auto listed = [&](Entity e) {
        const NameComponent* n = registry.TryGet<NameComponent>(e);
        return n && !n->name.empty() && std::find(layer.mask.begin(), layer.mask.end(), n->name) != layer.mask.end();
      };
      for (size_t n = 0; n < graph.nodes.size(); ++n) {
        Entity e = graph.nodes[n];
        bool in = listed(e);
        // Climbs the parents until one is listed. With the mask "Spine", a Hand under an Arm under
        // Spine fails twice, then matches, and gets 1. The link limit ends the climb even if the
        // parents form a loop.
        for (int links = 0; !in && layer.mask_children && links < anim::kMaxChainEntities; ++links) {
          e = anim::LiveParent(registry, e);
          if (e == NullEntity) break;
          in = listed(e);
        }
        state.mask[n] = in ? 1.0f : 0.0f;
      }
    }
    // The start state is queued as a change like a later one, so a reader of the queue learns of
    // it too.
    graph.state_changes.push_back({int32_t(i), layer.start});
  }

  std::vector<PlayingClip>& playing = scene.playing;
  // Looping clips that the graph now plays itself are taken off the scene's list, since playing
  // clips blend over the graph's pose and would cover it. Clips that play once stay.
  playing.erase(std::remove_if(playing.begin(), playing.end(),
                               [&](const PlayingClip& p) {
                                 return p.loop && std::find(graph.clip_index.begin(), graph.clip_index.end(),
                                                            p.clip) != graph.clip_index.end();
                               }),
                playing.end());
  graph.bound = true;
  return true;
}

}  // namespace qs
