// The action table, the per-frame update, the settings form and the binding labels.
#include "app/core/InputMap.h"

#include "app/core/FiniteGate.h"

#include "app/core/Window.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace qs {
namespace {

// The name is the key under "bindings" in the settings file as well as what ActionIndex matches,
// so renaming a row makes Load skip the binding saved under the old name.
struct ActionDefault {
  const char* name;
  InputMap::Binding binding;  // key, second key, mouse button, pad code
};

// Rows are found by Action index, so they must stay in the enum's order: kJump is 4, and row 4 is
// "jump" with key 32 and pad button 0. A row too few would still compile and leave a null name at
// the end.
const ActionDefault kActions[InputMap::kActionCount] = {
    {"forward", {87, 265, -1, -1}},
    {"back", {83, 264, -1, -1}},
    {"left", {65, 263, -1, -1}},
    {"right", {68, 262, -1, -1}},
    {"jump", {32, -1, -1, 0}},
    {"sprint", {340, -1, -1, 9}},
    {"use", {69, -1, -1, 2}},
    {"grab", {-1, -1, 0, 5}},
    {"throw", {-1, -1, 1, InputMap::kRightTrigger}},
    {"fly", {86, -1, -1, 11}},
    {"fly_up", {69, 32, -1, 0}},
    {"fly_down", {81, 341, -1, 1}},
    {"respawn", {82, -1, -1, 6}},
    {"pause", {256, -1, -1, 7}},
    {"view", {67, -1, -1, 10}},
    {"crouch", {341, -1, -1, 1}},
    {"holster", {72, -1, -1, 13}},
    {"switch_weapon", {81, -1, -1, 3}},
    {"grapple", {70, -1, -1, 4}},
};

// Indexed by GLFW gamepad button code, from 0 for "A" to 14 for "D-Left"; the sprint default, pad
// 9, therefore shows as "L3".
const char* const kPadButtonNames[15] = {"A",  "B",  "X",    "Y",       "LB",     "RB",     "Back",  "Start",
                                         "Guide", "L3", "R3", "D-Up", "D-Right", "D-Down", "D-Left"};

constexpr int kPadButtons = 15;
constexpr float kMoveDeadZone = 0.2f;
constexpr float kLookDeadZone = 0.15f;
// Trigger axes run from -1 at rest to 1 fully pulled, so 0.3 is reached at 65% of the travel and
// the capture threshold of 0.5 at 75%.
constexpr float kTriggerDown = 0.3f;
constexpr float kTriggerCapture = 0.5f;  // higher than kTriggerDown, so a resting finger isn't captured

bool ValidAction(int action) { return action >= 0 && action < InputMap::kActionCount; }

// A stick past its dead zone, rescaled so the edge of the zone is 0 and full deflection stays 1.
glm::vec2 StickPastDeadZone(glm::vec2 stick, float deadZone) {
  float length = std::sqrt(stick.x * stick.x + stick.y * stick.y);
  // Written as a negation so that a NaN length also gives no movement; the early return keeps a
  // zero length out of the division below.
  if (!(length > deadZone)) return {0.0f, 0.0f};
  // With a dead zone of 0.2, a stick at (0.6, 0) is scaled by (0.4 / 0.8) / 0.6 and becomes (0.5,
  // 0). The direction is unchanged, but a corner position longer than 1 stays longer than 1, which
  // MoveVector limits later.
  return stick * ((length - deadZone) / (1.0f - deadZone) / length);
}

// A settings code: a number within 32 bits, truncated toward zero.
std::optional<int32_t> ReadCode(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  if (value.is_number_integer()) {
    // Unsigned values count as integers too and need their own branch: read as int64_t, a very
    // large one could wrap to a negative number and pass the range check.
    if (value.is_number_unsigned()) {
      uint64_t v = value.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
      return static_cast<int32_t>(v);
    }
    int64_t v = value.get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  // Truncating before the range check lets 2147483647.9 through as 2147483647. The negated test
  // also turns NaN away, and the cast is only defined for values in range.
  double v = std::trunc(value.get<double>());
  if (!(v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace

InputMap::InputMap() { ResetDefaults(); }

void InputMap::ResetDefaults() {
  // Only the bindings are reset; the sensitivities, invert_y and a pending rebind stay as they
  // are.
  for (int a = 0; a < kActionCount; ++a) bindings[a] = kActions[a].binding;
}

std::optional<int> InputMap::ActionIndex(const std::string& name) {
  for (int a = 0; a < kActionCount; ++a)
    if (name == kActions[a].name) return a;
  return std::nullopt;
}

const char* InputMap::ActionName(int action) { return ValidAction(action) ? kActions[action].name : ""; }

void InputMap::ReadGamepad() {
  // Must happen before the new state is copied in, because ServeRebind finds a fresh press by
  // comparing the two button arrays.
  std::memcpy(pad.prev_buttons, pad.buttons, sizeof pad.buttons);
  // Starting from a fresh state means that a gamepad that was unplugged reads as all buttons up
  // and both triggers at rest, not as its last held input.
  PadState state;
  if (Window::GlfwActive()) {
    for (int jid = GLFW_JOYSTICK_1; jid <= GLFW_JOYSTICK_LAST; ++jid) {
      GLFWgamepadstate glfwState;
      // Joysticks without a gamepad mapping are skipped, and the first slot that can be read wins;
      // the others are ignored.
      if (!glfwJoystickIsGamepad(jid) || !glfwGetGamepadState(jid, &glfwState)) continue;
      state.connected = true;
      for (int b = 0; b < kPadButtons; ++b) state.buttons[b] = glfwState.buttons[b] == GLFW_PRESS ? 1 : 0;
      for (int i = 0; i < 6; ++i) state.axes[i] = glfwState.axes[i];
      break;
    }
  }
  // Runs even when no gamepad was found, so the hook can supply a connected one of its own.
  if (pad_hook) pad_hook(state);
  pad.connected = state.connected;
  std::memcpy(pad.buttons, state.buttons, sizeof pad.buttons);
  std::memcpy(pad.axes, state.axes, sizeof pad.axes);
}

void InputMap::ServeRebind() {
  if (rebind_action < 0) return;
  // The press that opened the rebind is still on its way through these frames.
  if (rebind_wait >= 1) {
    // BeginRebind sets the count to 2: the first two updates bring it to 1 and 0, and the third is
    // the first to look for a press.
    --rebind_wait;
    return;
  }
  Binding& binding = bindings[rebind_action];
  if (rebind_pad) {
    int code = -1;
    // Only a button that went down in this update counts, so one still held from before is not
    // taken. If several go down together, the lowest code wins.
    for (int b = 0; b < kPadButtons && code < 0; ++b)
      if (pad.buttons[b] && !pad.prev_buttons[b]) code = b;
    // Triggers have no previous value to compare with, so they are judged by position alone, after
    // the buttons and with the right one first.
    if (code < 0 && pad.axes[5] > kTriggerCapture) code = kRightTrigger;
    if (code < 0 && pad.axes[4] > kTriggerCapture) code = kLeftTrigger;
    if (code >= 0) {
      binding.pad = code;
      rebind_action = -1;
    }
    return;
  }
  if (window == nullptr) return;
  // Escape (256) is inside this range, so it is bound like any other key and does not cancel the
  // rebind.
  for (int k = GLFW_KEY_SPACE; k <= GLFW_KEY_LAST; ++k) {
    if (!window->KeyPressed(k)) continue;
    binding.key = k;
    // The new key replaces the whole keyboard and mouse half. A mouse button left in place would
    // still fire the action and would hide the key in KeyBindingLabel.
    binding.second_key = -1;
    binding.mouse = -1;
    rebind_action = -1;
    return;
  }
  for (int m = 0; m <= 2; ++m) {
    if (!window->MousePressed(m)) continue;
    binding.mouse = m;
    binding.key = -1;
    binding.second_key = -1;
    rebind_action = -1;
    return;
  }
}

bool InputMap::PadCodeDown(int code) const {
  if (code == kLeftTrigger) return pad.axes[4] > kTriggerDown;
  if (code == kRightTrigger) return pad.axes[5] > kTriggerDown;
  // The limit is 16, not 15, so the spare slot can be bound when pad_hook fills it. An unbound
  // code of -1 reads as up.
  return code >= 0 && code < 16 && pad.buttons[code] != 0;
}

void InputMap::Update(const Window& w) {
  // The pointer is kept for ServeRebind and LookVector, so the window must outlive its use here.
  window = &w;
  ReadGamepad();
  ServeRebind();
  // Has to come before the loop overwrites down, since Pressed is the difference between the two
  // arrays.
  std::memcpy(prev_down, down, sizeof down);
  for (int a = 0; a < kActionCount; ++a) {
    // While a rebind is waiting, simulated and VR input is held back as well, so the press being
    // captured cannot also play the game.
    if (rebind_action >= 0) {
      down[a] = false;
      continue;
    }
    const Binding& b = bindings[a];
    bool held = w.KeyDown(b.key) || w.KeyDown(b.second_key) || w.MouseDown(b.mouse);
    held = held || (pad.connected && PadCodeDown(b.pad));
    // The simulated and vr flags are only read here; whoever sets one must also clear it, or the
    // action stays held.
    down[a] = held || simulated[a] || vr[a];
  }
}

bool InputMap::Down(int action) const { return ValidAction(action) && down[action]; }

bool InputMap::Pressed(int action) const { return ValidAction(action) && down[action] && !prev_down[action]; }

glm::vec2 InputMap::MoveVector() const {
  // Opposite directions held together cancel out to 0.
  glm::vec2 move(static_cast<float>(Down(kRight)) - static_cast<float>(Down(kLeft)),
                 static_cast<float>(Down(kForward)) - static_cast<float>(Down(kBack)));
  // GLFW's stick y grows downward, so it is negated to make forward positive.
  if (pad.connected) move += StickPastDeadZone({pad.axes[0], -pad.axes[1]}, kMoveDeadZone);
  move += StickPastDeadZone(simulated_move, kMoveDeadZone);
  move += StickPastDeadZone(vr_move, kMoveDeadZone);
  float length = std::sqrt(move.x * move.x + move.y * move.y);
  // Only shortens: forward and right together give (1, 1), which becomes about (0.71, 0.71), while
  // a half-pushed stick keeps its slower speed.
  if (length > 1.0f) move /= length;
  return move;
}

glm::vec2 InputMap::LookVector(float dt) const {
  glm::vec2 look(0.0f, 0.0f);
  // Mouse movement is already a distance for the frame, so it is not multiplied by dt; the stick
  // below is a speed and is.
  if (window != nullptr && mouse_look) look += glm::vec2(window->mouse_dx, window->mouse_dy) * mouse_sensitivity;
  if (pad.connected) {
    glm::vec2 stick(pad.axes[2], pad.axes[3]);
    float length = std::sqrt(stick.x * stick.x + stick.y * stick.y);
    if (length > kLookDeadZone) {
      // A deflection of 0.575 gives r = 0.425 / 0.85 = 0.5, and squared 0.25, so the default
      // sensitivity of 160 turns at 40 degrees per second. The square leaves finer control near
      // the centre.
      float r = (length - kLookDeadZone) / (1.0f - kLookDeadZone);
      look += stick / length * r * r * stick_sensitivity * dt;
    }
  }
  if (invert_y) look.y = -look.y;
  return look;
}

void InputMap::BeginRebind(int action, bool pad_button) {
  if (!ValidAction(action)) return;
  // A second call before the first is served simply replaces it and starts the wait again.
  rebind_action = action;
  rebind_pad = pad_button;
  rebind_wait = 2;
}

void InputMap::Load(const nlohmann::json& value) {
  if (!value.is_object()) return;
  // A sensitivity that is not finite would turn the camera into NaN at the first look.
  FiniteGate gate(FiniteGate::Border::Settings);
  if (auto it = value.find("mouse_sensitivity");
      it != value.end() && it->is_number() && gate.Check("mouse_sensitivity", {it->get<double>()}))
    mouse_sensitivity = it->get<float>();
  if (auto it = value.find("stick_sensitivity");
      it != value.end() && it->is_number() && gate.Check("stick_sensitivity", {it->get<double>()}))
    stick_sensitivity = it->get<float>();
  if (auto it = value.find("invert_y"); it != value.end() && it->is_boolean()) invert_y = it->get<bool>();
  auto list = value.find("bindings");
  if (list == value.end() || !list->is_object()) return;
  for (int a = 0; a < kActionCount; ++a) {
    // Walking the known actions, not the file's entries, means that unknown names are ignored and
    // absent ones keep their current binding.
    auto entry = list->find(kActions[a].name);
    if (entry == list->end() || !entry->is_array() || entry->size() != 4) continue;
    std::optional<int32_t> codes[4];
    bool complete = true;
    // A binding is taken whole or not at all: one unreadable code leaves all four as they were.
    for (int i = 0; i < 4; ++i) complete = (codes[i] = ReadCode((*entry)[i])).has_value() && complete;
    if (!complete) continue;
    bindings[a] = Binding{*codes[0], *codes[1], *codes[2], *codes[3]};
  }
}

nlohmann::json InputMap::Save() const {
  nlohmann::json list = nlohmann::json::object();
  for (int a = 0; a < kActionCount; ++a) {
    const Binding& b = bindings[a];
    // The order key, second key, mouse, pad must match the one Load reads back.
    list[kActions[a].name] = nlohmann::json::array({b.key, b.second_key, b.mouse, b.pad});
  }
  // JSON has no NaN or infinity: a sensitivity that is not finite is saved as the default.
  const InputMap defaults;
  const float mouse = FiniteAsFloat(mouse_sensitivity) ? mouse_sensitivity : defaults.mouse_sensitivity;
  const float stick = FiniteAsFloat(stick_sensitivity) ? stick_sensitivity : defaults.stick_sensitivity;
  return nlohmann::json{{"mouse_sensitivity", mouse},
                        {"stick_sensitivity", stick},
                        {"invert_y", invert_y},
                        {"bindings", std::move(list)}};
}

std::string InputMap::KeyName(int key) {
  if (key < 0) return "";
  // GLFW knows printable names only while it runs, inside its own key range, and for keys this
  // keyboard has (asking about the others logs a GLFW error on every label drawn).
  if (Window::GlfwActive() && key >= GLFW_KEY_SPACE && key <= GLFW_KEY_LAST && glfwGetKeyScancode(key) != -1) {
    if (const char* printable = glfwGetKeyName(key, 0); printable != nullptr && printable[0] != '\0') {
      std::string name = printable;
      // Only ASCII letters are raised; the bytes of a multi-byte UTF-8 character fall outside a to
      // z and pass unchanged.
      for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      return name;
    }
  }
  // Reached for keys without a printable name, and for every key while GLFW is not running, when
  // 87 becomes "Key 87".
  switch (key) {
    case 32: return "Space";
    case 256: return "Esc";
    case 257: return "Enter";
    case 258: return "Tab";
    case 259: return "Backspace";
    case 262: return "Right";
    case 263: return "Left";
    case 264: return "Down";
    case 265: return "Up";
    case 340: return "Shift";
    case 341: return "Ctrl";
    case 342: return "Alt";
    case 344: return "R-Shift";
    case 345: return "R-Ctrl";
    default: break;
  }
  char text[32];
  // Codes 290 to 314 are the function keys, so 290 gives "F1" and 314 gives "F25".
  if (key >= 290 && key <= 314)
    std::snprintf(text, sizeof text, "F%d", key - 289);
  else
    std::snprintf(text, sizeof text, "Key %d", key);
  return text;
}

std::string InputMap::KeyBindingLabel(int action) const {
  if (!ValidAction(action)) return "-";
  const Binding& b = bindings[action];
  // A mouse button hides any keys in the label, although Update accepts all of them.
  if (b.mouse >= 0) {
    if (b.mouse == 0) return "Left Mouse";
    if (b.mouse == 1) return "Right Mouse";
    return "Middle Mouse";
  }
  std::string label = KeyName(b.key);
  if (b.second_key >= 0) {
    std::string second = KeyName(b.second_key);
    // The fly_up default, 69 and 32, reads "E / Space" on a US layout; with no first key, the
    // second stands alone without the slash.
    label = label.empty() ? second : label + " / " + second;
  }
  return label.empty() ? "-" : label;
}

std::string InputMap::PadButtonName(int action) const {
  if (!ValidAction(action)) return "-";
  int code = bindings[action].pad;
  if (code == kLeftTrigger) return "LT";
  if (code == kRightTrigger) return "RT";
  // The spare code 15 has no name, so it falls through to "-" like an unbound one.
  if (code >= 0 && code < kPadButtons) return kPadButtonNames[code];
  return "-";
}

std::string InputMap::VrControlName(int action) {
  // These names are fixed and do not follow the bindings, so a rebind never changes them.
  switch (action) {
    case kForward:
    case kBack:
    case kLeft:
    case kRight: return "Left Stick";
    case kJump: return "A";
    case kSprint: return "Left Stick Click";
    case kUse: return "Right Grip";
    case kGrab: return "Right Trigger";
    case kThrow: return "Left Trigger";
    case kRespawn: return "Left Grip";
    case kPause: return "Y";
    case kCrouch: return "B";
    case kHolster: return "X";
    case kSwitchWeapon: return "Right Stick Click";
    case kGrapple: return "Trigger (empty hand)";
    default: return "-";
  }
}

std::string InputMap::BindingLabel(int action, bool vr) const {
  if (vr) return VrControlName(action);
  // Uses the connection state of the last Update, so labels change as a gamepad comes or goes. An
  // action without a pad button, such as forward by default, then shows "-".
  if (pad.connected) return PadButtonName(action);
  return KeyBindingLabel(action);
}

}  // namespace qs
