// The `vr` table: the headset and the two tracked hands as the VR side last wrote them into the
// game context, the hands' model choice and haptic pulses. On the desktop the block keeps its
// resting values, so every function answers without error. Vectors cross in the script frame.
#include "app/core/GameContext.h"
#include "script/ScriptFinite.h"
#include "script/ScriptFrame.h"
#include "script/ScriptPaths.h"
#include "script/ScriptSystemImpl.h"

#include <optional>
#include <string>
#include <vector>

namespace qs {

namespace {

// The most haptic pulses waiting for the next VR frame.
constexpr size_t kMaxQueuedHaptics = 64;

ScriptVec3 ToScript(const glm::vec3& engine) { return FromGlm(YUpToZUp(engine)); }

LuaRef HandTable(LuaArgs& a, const VrHandState& hand) {
  LuaRef t = a.NewTable();
  t.Set("active", hand.active);
  t.Set("position", ToScript(hand.position));
  t.Set("forward", ToScript(hand.forward));
  t.Set("up", ToScript(hand.up));
  t.Set("aim_position", ToScript(hand.aim_position));
  t.Set("aim_forward", ToScript(hand.aim_forward));
  t.Set("trigger", static_cast<double>(hand.trigger));
  t.Set("grip", static_cast<double>(hand.grip));
  t.Set("primary", hand.primary);
  t.Set("secondary", hand.secondary);
  t.Set("stick_click", hand.stick_click);
  t.Set("stick_x", static_cast<double>(hand.stick_x));
  t.Set("stick_y", static_cast<double>(hand.stick_y));
  t.Set("holding", hand.holding);
  return t;
}

int HandIndex(const std::string& name) { return name == "left" ? 0 : 1; }

}  // namespace

void ScriptSystem::Impl::BindVr() {
  Impl* host = this;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  LuaRef vr = lua->NewTable();

  vr.Set("active", lua->Function([host](LuaArgs& a) { return a.Return(host->context->vr.vr_active); }));
  vr.Set("head", lua->Function([host](LuaArgs& a) {
    const GameContext& c = *host->context;
    LuaRef t = a.NewTable();
    t.Set("position", ToScript(c.vr.vr_head_position));
    t.Set("forward", ToScript(c.vr.vr_head_forward));
    t.Set("up", ToScript(c.vr.vr_head_up));
    return a.Return(t);
  }));
  vr.Set("hand", lua->Function([host](LuaArgs& a) {
    const std::string name = a.String(1);
    return a.Return(HandTable(a, host->context->vr.vr_hands[HandIndex(name)]));
  }));
  vr.Set("hands", lua->Function([host](LuaArgs& a) {
    GameContext& c = *host->context;
    if (std::optional<std::string> path = a.OptString(1)) {
      c.vr.vr_hands_source = ScriptFilePath(c, "vr.hands", *path);
    } else if (a.IsBool(1) && !a.Bool(1)) {
      c.vr.vr_hands_source = "gloves";
    } else {
      c.vr.vr_hands_source.clear();
    }
  }));
  vr.Set("aim_hand", lua->Function([host](LuaArgs& a) {
    return a.Return(std::string(host->context->vr.vr_aim_hand == 0 ? "left" : "right"));
  }));
  vr.Set("haptic", lua->Function([host, gate](LuaArgs& a) {
    const int hand = HandIndex(a.String(1));
    const double strength = a.OptNumber(2).value_or(0.5), seconds = a.OptNumber(3).value_or(0.1);
    if (!gate->Check("vr.haptic", {strength, seconds})) return;
    const float amplitude = static_cast<float>(strength);
    const float duration = static_cast<float>(seconds);
    std::vector<VrHaptic>& queue = host->context->vr.vr_haptics;
    // Only a VR frame sends and empties the queue: on the desktop a script pulsing every frame
    // would grow it without end, so the oldest pulses make way.
    if (queue.size() >= kMaxQueuedHaptics) queue.erase(queue.begin(), queue.end() - (kMaxQueuedHaptics - 1));
    queue.push_back({duration, amplitude, hand});
  }));
  lua->Globals().Set("vr", vr);
}

}  // namespace qs
