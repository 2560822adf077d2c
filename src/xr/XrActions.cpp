// The controllers through OpenXR actions: one "gameplay" set of ten actions, bindings suggested for
// the Touch, Index and simple profiles, four pose spaces, the per-frame read into two Hand records
// (emptied on every read, filled only while focused) and vibration.
#include "xr/XrImpl.h"

#include <algorithm>
#include <cstdio>

#include "app/core/Log.h"
#include "xr/XrChoices.h"

namespace qs {
namespace {

XrPath ToPath(XrInstance instance, const char* text) {
  XrPath path = XR_NULL_PATH;
  xrStringToPath(instance, text, &path);
  return path;
}

// Needs x.action_set, and for a per-hand action x.hand_paths, to be filled already. Naming both
// hands as subaction paths lets one action be bound on left and right and still be read for each
// hand separately; SyncInput and Haptic rely on that. A failed call leaves the handle null.
bool MakeAction(Xr::Impl& x, XrAction& action, const char* name, const char* localized, XrActionType type,
                bool perHand) {
  XrActionCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
  std::snprintf(info.actionName, sizeof info.actionName, "%s", name);
  std::snprintf(info.localizedActionName, sizeof info.localizedActionName, "%s", localized);
  info.actionType = type;
  if (perHand) {
    info.countSubactionPaths = 2;
    info.subactionPaths = x.hand_paths;
  }
  if (!x.CheckResult(xrCreateAction(x.action_set, &info, &action), name)) {
    action = XR_NULL_HANDLE;
    return false;
  }
  return true;
}

}  // namespace

// Follows the order OpenXR imposes: the set, the actions in it, their suggested bindings, and the
// attach last. Needs a live instance and session. A failed set, action or attach returns false,
// while a refused profile or a pose space that can't be made is passed over.
bool Xr::Impl::CreateActions() {
  XrActionSetCreateInfo setInfo{XR_TYPE_ACTION_SET_CREATE_INFO};
  std::snprintf(setInfo.actionSetName, sizeof setInfo.actionSetName, "%s", "gameplay");
  std::snprintf(setInfo.localizedActionSetName, sizeof setInfo.localizedActionSetName, "%s", "Gameplay");
  setInfo.priority = 0;
  if (!CheckResult(xrCreateActionSet(instance, &setInfo, &action_set), "xrCreateActionSet")) {
    action_set = XR_NULL_HANDLE;
    return false;
  }
  hand_paths[0] = ToPath(instance, "/user/hand/left");
  hand_paths[1] = ToPath(instance, "/user/hand/right");

  // Move and turn each belong to one stick, so they have no subaction paths and are read without a
  // hand. The || chain stops at the first action that fails.
  if (!MakeAction(*this, move, "move", "Move", XR_ACTION_TYPE_VECTOR2F_INPUT, false) ||
      !MakeAction(*this, turn, "turn", "Turn", XR_ACTION_TYPE_VECTOR2F_INPUT, false) ||
      !MakeAction(*this, trigger, "trigger", "Trigger", XR_ACTION_TYPE_FLOAT_INPUT, true) ||
      !MakeAction(*this, squeeze, "squeeze", "Grip", XR_ACTION_TYPE_FLOAT_INPUT, true) ||
      !MakeAction(*this, primary, "primary", "A / X", XR_ACTION_TYPE_BOOLEAN_INPUT, true) ||
      !MakeAction(*this, secondary, "secondary", "B / Y", XR_ACTION_TYPE_BOOLEAN_INPUT, true) ||
      !MakeAction(*this, stick_click, "stick_click", "Thumbstick click", XR_ACTION_TYPE_BOOLEAN_INPUT, true) ||
      !MakeAction(*this, grip_pose, "grip_pose", "Hand", XR_ACTION_TYPE_POSE_INPUT, true) ||
      !MakeAction(*this, aim_pose, "aim_pose", "Pointer", XR_ACTION_TYPE_POSE_INPUT, true) ||
      !MakeAction(*this, haptic, "haptic", "Rumble", XR_ACTION_TYPE_VIBRATION_OUTPUT, true))
    return false;

  using Pairs = std::vector<std::pair<XrAction, const char*>>;
  const Pairs common{{grip_pose, "/user/hand/left/input/grip/pose"}, {grip_pose, "/user/hand/right/input/grip/pose"},
                     {aim_pose, "/user/hand/left/input/aim/pose"},   {aim_pose, "/user/hand/right/input/aim/pose"},
                     {haptic, "/user/hand/left/output/haptic"},      {haptic, "/user/hand/right/output/haptic"}};
  // A new suggestion for a profile replaces the earlier one, so the shared poses and haptics have
  // to travel in the same list as the profile's own buttons.
  auto withCommon = [&](Pairs own) {
    own.insert(own.end(), common.begin(), common.end());
    return own;
  };
  // Only the left hand's two buttons differ between the profiles that use this list: x and y on
  // Touch, a and b on Index.
  auto sticksAndValues = [&](const char* leftPrimary, const char* leftSecondary) {
    return Pairs{{move, "/user/hand/left/input/thumbstick"},
                 {turn, "/user/hand/right/input/thumbstick"},
                 {trigger, "/user/hand/left/input/trigger/value"},
                 {trigger, "/user/hand/right/input/trigger/value"},
                 {squeeze, "/user/hand/left/input/squeeze/value"},
                 {squeeze, "/user/hand/right/input/squeeze/value"},
                 {primary, leftPrimary},
                 {primary, "/user/hand/right/input/a/click"},
                 {secondary, leftSecondary},
                 {secondary, "/user/hand/right/input/b/click"},
                 {stick_click, "/user/hand/left/input/thumbstick/click"},
                 {stick_click, "/user/hand/right/input/thumbstick/click"}};
  };
  SuggestBindings("/interaction_profiles/oculus/touch_controller",
                  withCommon(sticksAndValues("/user/hand/left/input/x/click", "/user/hand/left/input/y/click")));
  SuggestBindings("/interaction_profiles/valve/index_controller",
                  withCommon(sticksAndValues("/user/hand/left/input/a/click", "/user/hand/left/input/b/click")));
  // Sticks, squeeze and primary get no binding here, so under this profile they stay inactive and
  // read as zero or false. Select is a click bound to a float action, which the runtime reports as
  // 0.0 or 1.0.
  SuggestBindings("/interaction_profiles/khr/simple_controller",
                  withCommon({{trigger, "/user/hand/left/input/select/click"},
                              {trigger, "/user/hand/right/input/select/click"},
                              {secondary, "/user/hand/left/input/menu/click"}}));

  struct SpaceToMake {
    XrSpace* space;
    XrAction action;
    int hand;
    const char* name;
  };
  const SpaceToMake spaces[] = {{&grip_spaces[0], grip_pose, 0, "grip space"},
                                {&aim_spaces[0], aim_pose, 0, "aim space"},
                                {&grip_spaces[1], grip_pose, 1, "grip space"},
                                {&aim_spaces[1], aim_pose, 1, "aim space"}};
  // A space that fails is left null, which Locate answers with an empty pose, so the other spaces
  // still work. The pose in action space is the identity (quaternion first, w last, then
  // position), so no offset is added.
  for (const SpaceToMake& s : spaces) {
    XrActionSpaceCreateInfo info{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    info.action = s.action;
    info.subactionPath = hand_paths[s.hand];
    info.poseInActionSpace = {{0, 0, 0, 1}, {0, 0, 0}};
    if (!CheckResult(xrCreateActionSpace(session, &info, s.space), s.name)) *s.space = XR_NULL_HANDLE;
  }

  // Attaching freezes the set: OpenXR then takes no further actions or suggested bindings for it,
  // and a session accepts this call only once. New actions and bindings must go above.
  XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
  attach.countActionSets = 1;
  attach.actionSets = &action_set;
  return CheckResult(xrAttachSessionActionSets(session, &attach), "xrAttachSessionActionSets");
}

// Sends all of a profile's pairs in one call. A refusal is logged as information and returned, but
// CreateActions goes on, because the other profiles can still serve.
bool Xr::Impl::SuggestBindings(const char* profile, const std::vector<std::pair<XrAction, const char*>>& pairs) {
  std::vector<XrActionSuggestedBinding> bindings;
  for (const auto& [action, path] : pairs) bindings.push_back({action, ToPath(instance, path)});
  XrInteractionProfileSuggestedBinding suggested{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
  suggested.interactionProfile = ToPath(instance, profile);
  suggested.countSuggestedBindings = static_cast<uint32_t>(bindings.size());
  suggested.suggestedBindings = bindings.data();
  const XrResult result = xrSuggestInteractionProfileBindings(instance, &suggested);
  if (XR_FAILED(result)) {
    Log("info ", "VR: no bindings for %s (%s)", profile, ResultText(result).c_str());
    return false;
  }
  return true;
}

// Clearing first means that every early return leaves both hands at rest, so a button held when
// focus goes can't stay down. Expects frame_state from this frame's wait, since the poses are
// located at its display time.
void Xr::Impl::SyncInput() {
  hands[0] = Hand{};
  hands[1] = Hand{};
  if (session_state != XR_SESSION_STATE_FOCUSED) return;
  XrActiveActionSet active{action_set, XR_NULL_PATH};
  XrActionsSyncInfo sync{XR_TYPE_ACTIONS_SYNC_INFO};
  sync.countActiveActionSets = 1;
  sync.activeActionSets = &active;
  // If focus goes between the check above and this call, OpenXR answers XR_SESSION_NOT_FOCUSED, a
  // success code; the actions then read as inactive and give zeros.
  if (XR_FAILED(xrSyncActions(session, &sync))) return;

  // Writes only when the action is active, so an unbound stick keeps the zeros from the reset.
  auto vector = [&](XrAction action, float out[2]) {
    XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
    info.action = action;
    XrActionStateVector2f state{XR_TYPE_ACTION_STATE_VECTOR2F};
    if (XR_SUCCEEDED(xrGetActionStateVector2f(session, &info, &state)) && state.isActive) {
      out[0] = state.currentState.x;
      out[1] = state.currentState.y;
    }
  };
  vector(move, hands[0].stick);
  vector(turn, hands[1].stick);
  for (int h = 0; h < 2; ++h) {
    Hand& hand = hands[h];
    XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
    info.subactionPath = hand_paths[h];
    auto value = [&](XrAction action) {
      info.action = action;
      XrActionStateFloat state{XR_TYPE_ACTION_STATE_FLOAT};
      return XR_SUCCEEDED(xrGetActionStateFloat(session, &info, &state)) && state.isActive ? state.currentState : 0.0f;
    };
    auto down = [&](XrAction action) {
      info.action = action;
      XrActionStateBoolean state{XR_TYPE_ACTION_STATE_BOOLEAN};
      return XR_SUCCEEDED(xrGetActionStateBoolean(session, &info, &state)) && state.isActive && state.currentState;
    };
    hand.trigger = value(trigger);
    hand.squeeze = value(squeeze);
    hand.primary = down(primary);
    hand.secondary = down(secondary);
    hand.stick_click = down(stick_click);
    // The eyes are located for the same predicted time, so hands and picture agree when the frame
    // is shown.
    hand.grip = Locate(grip_spaces[h], frame_state.predictedDisplayTime);
    hand.aim = Locate(aim_spaces[h], frame_state.predictedDisplayTime);
  }
}

// The reference points into the live record, which the next SyncInput overwrites; copy the Hand to
// keep a value.
const Xr::Hand& Xr::GetHand(int right) const { return m_impl->hands[right ? 1 : 0]; }

void Xr::Haptic(int hand, float amplitude, float seconds) {
  Impl& x = *m_impl;
  if (!Focused()) return;
  XrHapticVibration vibration{XR_TYPE_HAPTIC_VIBRATION};
  vibration.duration = xr::HapticNanoseconds(seconds);
  vibration.frequency = XR_FREQUENCY_UNSPECIFIED;
  vibration.amplitude = std::clamp(amplitude, 0.0f, 1.0f);
  XrHapticActionInfo info{XR_TYPE_HAPTIC_ACTION_INFO};
  info.action = x.haptic;
  // Any non-zero hand means right, as in GetHand.
  info.subactionPath = x.hand_paths[hand == 0 ? 0 : 1];
  xrApplyHapticFeedback(x.session, &info, reinterpret_cast<const XrHapticBaseHeader*>(&vibration));
}

}  // namespace qs
