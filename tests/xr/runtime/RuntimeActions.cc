// Actions: one set of actions, suggested bindings per profile, and states read from the scripted
// controllers through the active profile's bindings (the first suggested, or the file's "profile").
#include "Runtime.h"

#include <cstring>

namespace xrt {
namespace {

// Answers the app's action calls from the scripted controllers. CreateAction and CreateActionSpace
// hand out the addresses of objects the runtime owns as handles, and SuggestBindings files pairs
// of action and path by profile. The boolean, float and vector getters all go through Read, which
// finds the action's pairs in the active profile and looks their values up in the script; it
// reports nothing until the action sets are attached and the session has focus. LookupActions
// gives the functions out by their OpenXR names.
Action* ActionOf(XrAction action) { return reinterpret_cast<Action*>(action); }

// The controller value a binding path reads: the file's key, and whether a click is made of a value.
struct Component {
  const char* suffix;
  const char* key;
  bool click;
};
// Suffixes are compared whole, so the order of the rows is free and a path without a row never
// makes an action active. X and A share a key, as do Y, B and menu, so a script names the button
// the same way for either controller.
constexpr Component kComponents[] = {
    {"/input/thumbstick/click", "stick_click", false}, {"/input/thumbstick", "stick", false},
    {"/input/trigger/value", "trigger", false},        {"/input/select/click", "trigger", true},
    {"/input/squeeze/value", "squeeze", false},        {"/input/x/click", "primary", false},
    {"/input/a/click", "primary", false},              {"/input/y/click", "secondary", false},
    {"/input/b/click", "secondary", false},            {"/input/menu/click", "secondary", false},
};

// Gives 0 for left, 1 for right and -1 for a path under neither hand.
int HandOfPath(const std::string& path) {
  if (path.rfind("/user/hand/left", 0) == 0) return 0;
  if (path.rfind("/user/hand/right", 0) == 0) return 1;
  return -1;
}

// The active flag says that a binding matched, whatever its value: a bound trigger at rest is
// active and reads 0.
struct Reading {
  bool active = false;
  float value = 0.0f;
  XrVector2f stick{0, 0};
};

// Merges all of the action's bindings. Without a subaction path both hands count and the larger
// value wins, so a left trigger at 0.2 and a right one at 0.8 read 0.8. Sticks aren't merged: the
// last matching binding with a usable stick entry sets the reading.
Reading Read(XrAction action, XrPath subaction) {
  Reading reading;
  Runtime& r = R();
  // As OpenXR has it, a session without focus gets no input, so its actions are inactive rather
  // than active at zero.
  if (!r.attached || r.state != XR_SESSION_STATE_FOCUSED) return reading;
  auto found = r.bindings.find(r.activeProfile);
  if (found == r.bindings.end()) return reading;
  const int wantedHand = subaction == XR_NULL_PATH ? -1 : HandOfPath(PathText(subaction));
  for (auto& [bound, path] : found->second) {
    if (bound != action) continue;
    const std::string& text = PathText(path);
    const int hand = HandOfPath(text);
    if (hand < 0 || (wantedHand >= 0 && hand != wantedHand)) continue;
    // "/user/hand/left" has 15 characters and "/user/hand/right" 16, so the rest begins at
    // "/input".
    const std::string component = text.substr(hand == 0 ? 15 : 16);
    for (const Component& c : kComponents) {
      if (component != c.suffix) continue;
      reading.active = true;
      if (std::strcmp(c.key, "stick") == 0) {
        const json& values = r.current.value(hand == 0 ? "left" : "right", json::object());
        // An entry of another shape leaves the stick as it was, (0, 0) at first, with the action
        // still active.
        if (values.contains("stick") && values["stick"].is_array() && values["stick"].size() == 2)
          reading.stick = {values["stick"][0].get<float>(), values["stick"][1].get<float>()};
      } else {
        float v = HandValue(hand, c.key);
        // A click made of an analog value is all or nothing: a trigger at 0.6 gives 1, at 0.4 it
        // gives 0.
        if (c.click) v = v >= 0.5f ? 1.0f : 0.0f;
        // The reading starts at 0, so a negative scripted value reads as 0.
        reading.value = std::max(reading.value, v);
      }
    }
  }
  return reading;
}

XRAPI_ATTR XrResult XRAPI_CALL CreateActionSet(XrInstance, const XrActionSetCreateInfo*, XrActionSet* set) {
  if (Fails("xrCreateActionSet")) return XR_ERROR_RUNTIME_FAILURE;
  // Actions aren't filed by set, so the handle only has to be non-null and one address serves each
  // set.
  static int token;
  R().actionSets.push_back(&token);
  *set = reinterpret_cast<XrActionSet>(&token);
  return XR_SUCCESS;
}

// Drops the actions of the whole runtime, whichever set is named. XrAction handles point at those
// objects and end with them.
XRAPI_ATTR XrResult XRAPI_CALL DestroyActionSet(XrActionSet) {
  R().actions.clear();
  R().actionSets.clear();
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL CreateAction(XrActionSet, const XrActionCreateInfo* info, XrAction* out) {
  // The action's own name in the script's "fail" list makes just this one fail.
  if (Fails("xrCreateAction") || Fails(info->actionName)) return XR_ERROR_RUNTIME_FAILURE;
  auto action = std::make_unique<Action>();
  action->name = info->actionName;
  action->type = info->actionType;
  action->subactions.assign(info->subactionPaths, info->subactionPaths + info->countSubactionPaths);
  *out = reinterpret_cast<XrAction>(action.get());
  // Moving the pointer leaves the object where it is, so the handle given out stays good while the
  // list grows.
  R().actions.push_back(std::move(action));
  return XR_SUCCESS;
}

// Leaves the object with the runtime, whose list is emptied by DestroyActionSet.
XRAPI_ATTR XrResult XRAPI_CALL DestroyAction(XrAction) { return XR_SUCCESS; }

XRAPI_ATTR XrResult XRAPI_CALL SuggestBindings(XrInstance, const XrInteractionProfileSuggestedBinding* info) {
  const std::string profile = PathText(info->interactionProfile);
  // Recorded before the failure checks, so a test also sees a profile that is then refused.
  Record("xrSuggestInteractionProfileBindings", {{"profile", profile}, {"count", info->countSuggestedBindings}});
  if (Fails("xrSuggestInteractionProfileBindings") || Fails(profile.c_str())) return XR_ERROR_PATH_UNSUPPORTED;
  auto& pairs = R().bindings[profile];
  // A second suggestion for the same profile replaces the first instead of adding to it.
  pairs.clear();
  for (uint32_t i = 0; i < info->countSuggestedBindings; ++i)
    pairs.emplace_back(info->suggestedBindings[i].action, info->suggestedBindings[i].binding);
  // The first accepted suggestion settles the profile, a refused one having returned above. If the
  // script names a profile the app never suggests, Read finds no bindings and reports its actions
  // inactive.
  if (R().activeProfile.empty()) R().activeProfile = R().config.value("profile", profile);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL AttachSessionActionSets(XrSession, const XrSessionActionSetsAttachInfo*) {
  if (Fails("xrAttachSessionActionSets")) return XR_ERROR_RUNTIME_FAILURE;
  R().attached = true;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL CreateActionSpace(XrSession, const XrActionSpaceCreateInfo* info, XrSpace* out) {
  Action* action = ActionOf(info->action);
  // The name with "_space" added lets a script fail the space while the action itself is made.
  if (Fails("xrCreateActionSpace") || Fails((action->name + "_space").c_str())) return XR_ERROR_RUNTIME_FAILURE;
  auto space = std::make_unique<Space>();
  space->kind = 1;
  space->actionName = action->name;
  // Anything but a right-hand path counts as left.
  space->hand = HandOfPath(PathText(info->subactionPath)) == 1 ? 1 : 0;
  *out = reinterpret_cast<XrSpace>(space.get());
  R().spaces.push_back(std::move(space));
  return XR_SUCCESS;
}

// Takes no snapshot: the getters read the values in force when they are called. Without focus it
// returns XR_SESSION_NOT_FOCUSED, which is a success code, so XR_SUCCEEDED still holds.
XRAPI_ATTR XrResult XRAPI_CALL SyncActions(XrSession, const XrActionsSyncInfo*) {
  if (!R().attached) return XR_ERROR_ACTIONSET_NOT_ATTACHED;
  if (Fails("xrSyncActions")) return XR_ERROR_RUNTIME_FAILURE;
  return R().state == XR_SESSION_STATE_FOCUSED ? XR_SUCCESS : XR_SESSION_NOT_FOCUSED;
}

XRAPI_ATTR XrResult XRAPI_CALL GetBoolean(XrSession, const XrActionStateGetInfo* info, XrActionStateBoolean* state) {
  Reading reading = Read(info->action, info->subactionPath);
  state->isActive = reading.active;
  // An analog value bound to a boolean action counts as pressed from 0.5 up.
  state->currentState = reading.value >= 0.5f;
  state->changedSinceLastSync = XR_FALSE;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetFloat(XrSession, const XrActionStateGetInfo* info, XrActionStateFloat* state) {
  Reading reading = Read(info->action, info->subactionPath);
  state->isActive = reading.active;
  state->currentState = reading.value;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetVector2f(XrSession, const XrActionStateGetInfo* info,
                                           XrActionStateVector2f* state) {
  Reading reading = Read(info->action, info->subactionPath);
  state->isActive = reading.active;
  state->currentState = reading.stick;
  return XR_SUCCESS;
}

// Unlike the other getters this needs neither a binding nor focus, only attached action sets.
XRAPI_ATTR XrResult XRAPI_CALL GetPose(XrSession, const XrActionStateGetInfo*, XrActionStatePose* state) {
  state->isActive = R().attached;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL ApplyHaptic(XrSession, const XrHapticActionInfo* info,
                                           const XrHapticBaseHeader* feedback) {
  // Vibration is the one feedback type in core OpenXR, so the header is read as that without a
  // look at its type.
  auto* vibration = reinterpret_cast<const XrHapticVibration*>(feedback);
  const int hand = HandOfPath(PathText(info->subactionPath));
  Record("xrApplyHapticFeedback", {{"hand", hand == 0 ? "left" : hand == 1 ? "right" : "both"},
                                   {"duration_ns", vibration->duration},
                                   {"amplitude", vibration->amplitude}});
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL StopHaptic(XrSession, const XrHapticActionInfo*) { return XR_SUCCESS; }

}  // namespace

PFN_xrVoidFunction LookupActions(const char* name) {
  struct Entry {
    const char* name;
    PFN_xrVoidFunction fn;
  };
#define XRT_ENTRY(n, f) {n, reinterpret_cast<PFN_xrVoidFunction>(f)}
  static const Entry kEntries[] = {
      XRT_ENTRY("xrCreateActionSet", CreateActionSet),
      XRT_ENTRY("xrDestroyActionSet", DestroyActionSet),
      XRT_ENTRY("xrCreateAction", CreateAction),
      XRT_ENTRY("xrDestroyAction", DestroyAction),
      XRT_ENTRY("xrSuggestInteractionProfileBindings", SuggestBindings),
      XRT_ENTRY("xrAttachSessionActionSets", AttachSessionActionSets),
      XRT_ENTRY("xrCreateActionSpace", CreateActionSpace),
      XRT_ENTRY("xrSyncActions", SyncActions),
      XRT_ENTRY("xrGetActionStateBoolean", GetBoolean),
      XRT_ENTRY("xrGetActionStateFloat", GetFloat),
      XRT_ENTRY("xrGetActionStateVector2f", GetVector2f),
      XRT_ENTRY("xrGetActionStatePose", GetPose),
      XRT_ENTRY("xrApplyHapticFeedback", ApplyHaptic),
      XRT_ENTRY("xrStopHapticFeedback", StopHaptic),
  };
#undef XRT_ENTRY
  // A name without an entry gives null, on which GetInstanceProcAddr asks the next lookup.
  for (const Entry& e : kEntries)
    if (std::strcmp(e.name, name) == 0) return e.fn;
  return nullptr;
}

}  // namespace xrt
