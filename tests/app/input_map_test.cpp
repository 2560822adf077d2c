// The input map: the action table and its defaults, the settings "input" object, the move and look
// vectors with their dead zones, the trigger thresholds, rebinding and the labels. A window without
// GLFW stands in for the keyboard (injected keys reach its arrays through the poll), and the pad hook
// stands in for a gamepad, as the replay uses it.
#include "app/core/InputMap.h"
#include "app/core/Window.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cmath>
#include <cstdlib>

namespace qs {
namespace {

using nlohmann::json;
using Binding = InputMap::Binding;

// A keyboard, a mouse and a gamepad under the test's control.
struct Devices {
  Devices() {
    // The hook replaces the whole pad state in each update, so a test sets up a pad by editing the
    // member below. It captures this object, which must therefore not be copied or moved.
    input.pad_hook = [this](InputMap::PadState& state) { state = pad; };
  }
  // One frame: the window polls (merging held keys), then the map updates.
  void Frame() {
    // The order matters: injected keys reach the window's arrays in the poll, and the map reads
    // those arrays. Updating first would show each key a frame late.
    window.PollEvents();
    input.Update(window);
  }
  // A key stays down over the following frames until it is injected as up.
  void Hold(int key, bool down = true) { window.InjectKey(key, down); }
  void ConnectPad() { pad.connected = true; }

  Window window;
  InputMap input;
  InputMap::PadState pad;
};

// Compares all four parts of a binding: two keys, a mouse button and a pad code.
bool Same(const Binding& a, const Binding& b) {
  return a.key == b.key && a.second_key == b.second_key && a.mouse == b.mouse && a.pad == b.pad;
}

float Length(glm::vec2 v) { return std::sqrt(v.x * v.x + v.y * v.y); }

TEST(InputMap, TheNineteenActionsAndTheirDefaultBindings) {
  struct Row {
    const char* name;
    Binding binding;
  };
  // The rows are in the order of the action numbers, so the index is the action. The codes are
  // key, second key, mouse button and pad; -1 means none, and pad code 101 is the right trigger.
  const Row table[InputMap::kActionCount] = {
      {"forward", {87, 265, -1, -1}},  {"back", {83, 264, -1, -1}},     {"left", {65, 263, -1, -1}},
      {"right", {68, 262, -1, -1}},    {"jump", {32, -1, -1, 0}},        {"sprint", {340, -1, -1, 9}},
      {"use", {69, -1, -1, 2}},        {"grab", {-1, -1, 0, 5}},         {"throw", {-1, -1, 1, 101}},
      {"fly", {86, -1, -1, 11}},       {"fly_up", {69, 32, -1, 0}},      {"fly_down", {81, 341, -1, 1}},
      {"respawn", {82, -1, -1, 6}},    {"pause", {256, -1, -1, 7}},      {"view", {67, -1, -1, 10}},
      {"crouch", {341, -1, -1, 1}},    {"holster", {72, -1, -1, 13}},    {"switch_weapon", {81, -1, -1, 3}},
      {"grapple", {70, -1, -1, 4}},
  };
  InputMap input;
  EXPECT_EQ(input.mouse_sensitivity, 0.1f);
  EXPECT_EQ(input.stick_sensitivity, 160.0f);
  EXPECT_FALSE(input.invert_y);
  EXPECT_TRUE(input.mouse_look);
  for (int a = 0; a < InputMap::kActionCount; ++a) {
    EXPECT_STREQ(InputMap::ActionName(a), table[a].name);
    // Name and number must lead back to each other, because the settings file stores bindings by
    // name.
    EXPECT_EQ(InputMap::ActionIndex(table[a].name), a);
    EXPECT_TRUE(Same(input.bindings[a], table[a].binding)) << table[a].name;
  }
  EXPECT_EQ(InputMap::ActionIndex("Forward"), std::nullopt) << "names are case-sensitive";
  EXPECT_EQ(InputMap::ActionIndex("forward "), std::nullopt);
  EXPECT_EQ(InputMap::ActionIndex(""), std::nullopt);
  // A number just past the table or below it gives an empty name, not a null pointer, so callers
  // can print it unchecked.
  EXPECT_STREQ(InputMap::ActionName(19), "");
  EXPECT_STREQ(InputMap::ActionName(-1), "");

  // One binding is emptied and one field of another is changed, so the reset has to restore whole
  // bindings.
  input.bindings[InputMap::kJump] = Binding{};
  input.bindings[InputMap::kGrapple].key = 999;
  input.ResetDefaults();
  EXPECT_TRUE(Same(input.bindings[InputMap::kJump], table[InputMap::kJump].binding));
  EXPECT_TRUE(Same(input.bindings[InputMap::kGrapple], table[InputMap::kGrapple].binding));
}

// The sensitivities 0.25 and 90 are exact as floats, so they survive the trip through text bit for
// bit and can be compared for equality.
TEST(InputMap, SaveThenLoadRoundTrips) {
  InputMap saved;
  saved.mouse_sensitivity = 0.25f;
  saved.stick_sensitivity = 90.0f;
  saved.invert_y = true;
  saved.bindings[InputMap::kJump] = {75, 76, -1, 3};
  saved.bindings[InputMap::kThrow] = {-1, -1, 2, 100};
  json value = saved.Save();
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value["bindings"].size(), 19u);
  EXPECT_EQ(value["bindings"]["jump"], json::array({75, 76, -1, 3}));
  EXPECT_EQ(value["invert_y"], true);

  InputMap loaded;
  loaded.Load(json::parse(value.dump()));  // through text, as the settings file holds it
  EXPECT_EQ(loaded.mouse_sensitivity, 0.25f);
  EXPECT_EQ(loaded.stick_sensitivity, 90.0f);
  EXPECT_TRUE(loaded.invert_y);
  for (int a = 0; a < InputMap::kActionCount; ++a)
    EXPECT_TRUE(Same(loaded.bindings[a], saved.bindings[a])) << InputMap::ActionName(a);
  // Saving again must give the same object, which also covers whatever the checks above don't
  // name.
  EXPECT_EQ(loaded.Save(), value);
}

// A binding is taken whole or not at all: one bad element among the four leaves the default in
// place, never a mix of old and new codes.
TEST(InputMap, LoadTakesOnlyWellFormedBindings) {
  const Binding jumpDefault = InputMap().bindings[InputMap::kJump];
  struct Case {
    const char* what;
    json entry;
    Binding expected;
  };
  // Codes must fit a 32-bit int: 4294967296 is 2 to the 32nd and -3000000000 is below the lowest
  // int, so both are refused. Fractions are cut toward zero, 87.9 to 87 and 0.5 to 0. Codes that
  // no device has are kept, so reading them has to check the range.
  const Case cases[] = {
      {"four codes", json::array({10, 11, 2, 5}), {10, 11, 2, 5}},
      {"three numbers", json::array({10, 11, 2}), jumpDefault},
      {"five numbers", json::array({10, 11, 2, 5, 6}), jumpDefault},
      {"a string among them", json::array({10, "11", 2, 5}), jumpDefault},
      {"a bool among them", json::array({10, true, 2, 5}), jumpDefault},
      {"null among them", json::array({10, nullptr, 2, 5}), jumpDefault},
      {"not an array", json{{"key", 10}}, jumpDefault},
      {"a plain number", json(10), jumpDefault},
      {"a code beyond 32 bits", json::array({10, 11, 2, 4294967296LL}), jumpDefault},
      {"a huge float code", json::array({1e12, 11, 2, 5}), jumpDefault},
      {"a very negative code", json::array({10, -3000000000LL, 2, 5}), jumpDefault},
      {"fractional codes truncate", json::array({87.9, -1.0, 0.5, 4}), {87, -1, 0, 4}},
      {"out-of-range device codes are kept", json::array({9999, 600, 50, 77}), {9999, 600, 50, 77}},
  };
  for (const Case& c : cases) {
    InputMap input;
    input.Load(json{{"bindings", {{"jump", c.entry}}}});
    EXPECT_TRUE(Same(input.bindings[InputMap::kJump], c.expected)) << c.what;
    // An action that the object doesn't mention keeps its binding, so settings that hold only some
    // actions load well.
    EXPECT_TRUE(Same(input.bindings[InputMap::kForward], InputMap().bindings[InputMap::kForward])) << c.what;
  }

  // Names are matched exactly; other keys are ignored.
  InputMap input;
  // The unknown names come with well-formed codes, so only the name can be the reason they are
  // passed over, and "use" beside them still loads.
  input.Load(json{{"bindings", {{"Jump", {1, 2, 3, 4}}, {"teleport", {1, 2, 3, 4}}, {"use", {44, -1, -1, 2}}}}});
  EXPECT_TRUE(Same(input.bindings[InputMap::kJump], jumpDefault));
  EXPECT_EQ(input.bindings[InputMap::kUse].key, 44);

  // Wrong types keep the current values, whatever the rest of the object holds.
  InputMap typed;
  // Types are not converted into each other: true is no number and 1 is no bool.
  typed.Load(json{{"mouse_sensitivity", "fast"}, {"stick_sensitivity", true}, {"invert_y", 1},
                  {"bindings", json::array({1, 2, 3, 4})}});
  EXPECT_EQ(typed.mouse_sensitivity, 0.1f);
  EXPECT_EQ(typed.stick_sensitivity, 160.0f);
  EXPECT_FALSE(typed.invert_y);
  // A whole number is accepted for a sensitivity, since JSON text may well write 1.0 as 1.
  typed.Load(json{{"mouse_sensitivity", 1}, {"stick_sensitivity", 2.5}});
  EXPECT_EQ(typed.mouse_sensitivity, 1.0f);
  EXPECT_EQ(typed.stick_sensitivity, 2.5f);

  for (const json& notAnObject : {json("input"), json::array({1}), json(nullptr), json(3)}) {
    InputMap untouched;
    untouched.Load(notAnObject);
    EXPECT_EQ(untouched.Save(), InputMap().Save());
  }
}

// Each real key, mouse button and pad button is held and both triggers are pulled, so a code that
// wrapped or read past an array would most likely find something down.
TEST(InputMap, OutOfRangeCodesNeverReadAsDown) {
  Devices d;
  d.input.Load(json{{"bindings", {{"jump", {9999, -7, 50, 77}}}}});
  d.ConnectPad();
  for (uint8_t& b : d.pad.buttons) b = 1;
  d.pad.axes[4] = d.pad.axes[5] = 1.0f;
  for (int k = 0; k < Window::kKeyCount; ++k) d.Hold(k);
  for (int b = 0; b < Window::kMouseButtonCount; ++b) d.window.InjectMouseButton(b, true);
  d.Frame();
  EXPECT_FALSE(d.input.Down(InputMap::kJump));
  EXPECT_TRUE(d.input.Down(InputMap::kUse)) << "the rest still works";
  EXPECT_EQ(d.input.KeyBindingLabel(InputMap::kJump), "Middle Mouse") << "any mouse code past 1 reads as middle";
  // The mouse label goes before the key label, so the mouse code is cleared to see the key's. The
  // second key, -7, adds nothing to it.
  d.input.bindings[InputMap::kJump].mouse = -1;
  EXPECT_EQ(d.input.KeyBindingLabel(InputMap::kJump), "Key 9999");
  EXPECT_EQ(d.input.PadButtonName(InputMap::kJump), "-");
  // Action numbers outside the table, just below and just above, read as up instead of indexing
  // past it.
  EXPECT_FALSE(d.input.Down(-1));
  EXPECT_FALSE(d.input.Pressed(19));
}

// Down is the state in the current frame, and Pressed is true only in the frame where that state
// begins.
TEST(InputMap, KeysMouseAndPadMakeActionsDownAndPressed) {
  Devices d;
  d.Hold(GLFW_KEY_UP);  // the second key of "forward"
  d.Frame();
  EXPECT_TRUE(d.input.Down(InputMap::kForward));
  EXPECT_TRUE(d.input.Pressed(InputMap::kForward));
  // Nothing changed since the last frame: the key is still down but no longer newly pressed.
  d.Frame();
  EXPECT_TRUE(d.input.Down(InputMap::kForward));
  EXPECT_FALSE(d.input.Pressed(InputMap::kForward));
  d.Hold(GLFW_KEY_UP, false);
  d.window.InjectMouseButton(GLFW_MOUSE_BUTTON_LEFT, true);
  d.Frame();
  EXPECT_FALSE(d.input.Down(InputMap::kForward));
  EXPECT_TRUE(d.input.Pressed(InputMap::kGrab));

  // A pad button counts only while a pad is connected.
  d.pad.buttons[GLFW_GAMEPAD_BUTTON_X] = 1;
  d.Frame();
  EXPECT_FALSE(d.input.Down(InputMap::kUse));
  d.ConnectPad();
  d.Frame();
  EXPECT_TRUE(d.input.Down(InputMap::kUse));
  // Connecting with the button already held counts as a press, because the action was up in the
  // frame before.
  EXPECT_TRUE(d.input.Pressed(InputMap::kUse));

  // The script simulation holds an action by itself.
  d.input.simulated[InputMap::kRespawn] = true;
  d.Frame();
  EXPECT_TRUE(d.input.Pressed(InputMap::kRespawn));
}

TEST(InputMap, ThePadHookDecidesWhatThePadIs) {
  Devices d;
  d.ConnectPad();
  d.pad.buttons[GLFW_GAMEPAD_BUTTON_A] = 1;
  d.Frame();
  EXPECT_TRUE(d.input.pad.connected);
  EXPECT_TRUE(d.input.Down(InputMap::kJump));
  EXPECT_EQ(d.input.BindingLabel(InputMap::kJump, false), "A");

  // Without a hook and without GLFW there is no pad: buttons and sticks 0, triggers resting at -1.
  d.input.pad_hook = nullptr;
  d.Frame();
  EXPECT_FALSE(d.input.pad.connected);
  EXPECT_EQ(d.input.pad.buttons[GLFW_GAMEPAD_BUTTON_A], 0);
  EXPECT_EQ(d.input.pad.prev_buttons[GLFW_GAMEPAD_BUTTON_A], 1) << "the previous frame's buttons are kept";
  // Trigger axes run from -1 to 1, so -1 is released. A resting value of 0 would mean half pulled.
  EXPECT_EQ(d.input.pad.axes[4], -1.0f);
  EXPECT_EQ(d.input.pad.axes[5], -1.0f);
  EXPECT_FALSE(d.input.Down(InputMap::kJump));

  // The hook sees the pad as read (here: none) and may replace it.
  bool sawDisconnected = false;
  // The hook gets the state by reference after the real pad was read, so it can look at that
  // result and then change it. The action checks use what it leaves behind.
  d.input.pad_hook = [&](InputMap::PadState& state) {
    sawDisconnected = !state.connected && state.axes[5] == -1.0f;
    state.connected = true;
    state.axes[5] = 1.0f;
  };
  d.Frame();
  EXPECT_TRUE(sawDisconnected);
  EXPECT_TRUE(d.input.Down(InputMap::kThrow));
}

TEST(InputMap, TriggersFireAboveThreeTenthsButAreCapturedOnlyAboveAHalf) {
  Devices d;
  d.ConnectPad();
  struct Case {
    float right, left;
    bool throwDown;
  };
  // Grab is moved to the left trigger so that one frame can test both triggers through two
  // actions.
  d.input.bindings[InputMap::kGrab].pad = InputMap::kLeftTrigger;
  for (const Case& c : {Case{0.29f, -1.0f, false}, Case{0.31f, -1.0f, true}, Case{-1.0f, 0.31f, false},
                        Case{1.0f, 1.0f, true}}) {
    d.pad.axes[5] = c.right;
    d.pad.axes[4] = c.left;
    d.Frame();
    EXPECT_EQ(d.input.Down(InputMap::kThrow), c.throwDown) << "right trigger " << c.right;
    EXPECT_EQ(d.input.Down(InputMap::kGrab), c.left > 0.3f) << "left trigger " << c.left;
  }

  d.pad.axes[4] = d.pad.axes[5] = -1.0f;
  d.input.BeginRebind(InputMap::kJump, true);
  d.Frame();
  d.Frame();
  // 0.4 lies between the two thresholds of 0.3 and 0.5. A resting finger or a worn trigger may
  // fire an action, but it must not take over a binding.
  d.pad.axes[5] = 0.4f;  // fires an action, but is no rebind press
  d.Frame();
  EXPECT_EQ(d.input.rebind_action, InputMap::kJump);
  EXPECT_EQ(d.input.bindings[InputMap::kJump].pad, GLFW_GAMEPAD_BUTTON_A);
  d.pad.axes[4] = 0.6f;
  d.Frame();
  EXPECT_EQ(d.input.rebind_action, -1);
  EXPECT_EQ(d.input.bindings[InputMap::kJump].pad, InputMap::kLeftTrigger);
  EXPECT_EQ(d.input.PadButtonName(InputMap::kJump), "LT");

  // Both triggers are already pulled during the two waiting updates and are captured all the same.
  // Unlike buttons, triggers are judged by their position and need no new press.
  d.pad.axes[4] = 0.9f;
  d.pad.axes[5] = 0.9f;
  d.input.BeginRebind(InputMap::kUse, true);
  d.Frame();
  d.Frame();
  d.Frame();
  EXPECT_EQ(d.input.bindings[InputMap::kUse].pad, InputMap::kRightTrigger) << "the right trigger is tried first";
}

// A capture needs a key that goes down after the wait. Enter was held from the start, and K and W
// went down during the wait, so all three are old by the third update and only G is taken.
TEST(InputMap, RebindingWaitsTwoFramesAndKeepsTheOtherHalf) {
  Devices d;
  d.Hold(GLFW_KEY_ENTER);  // the key that opened the menu's rebind, held through the wait
  d.input.BeginRebind(InputMap::kJump, false);
  d.Frame();
  d.Hold(GLFW_KEY_K);  // a fresh press, still inside the wait
  d.Hold(GLFW_KEY_W);
  d.Frame();
  EXPECT_EQ(d.input.rebind_action, InputMap::kJump) << "nothing captured during the first two updates";
  // W is held and is bound to "forward", yet it must not move the player while the menu listens
  // for a key.
  for (int a = 0; a < InputMap::kActionCount; ++a) EXPECT_FALSE(d.input.Down(a)) << "every action reads up";
  d.Hold(GLFW_KEY_G);
  d.Frame();
  EXPECT_EQ(d.input.rebind_action, -1);
  EXPECT_TRUE(Same(d.input.bindings[InputMap::kJump], {GLFW_KEY_G, -1, -1, GLFW_GAMEPAD_BUTTON_A}))
      << "the key replaces both keys and keeps the pad button";
  // W is still held, so "forward" reads down in the same update that took G.
  EXPECT_TRUE(d.input.Down(InputMap::kForward)) << "actions read again once captured";

  // A mouse button clears both keys; a pad rebind keeps the keys.
  d.input.BeginRebind(InputMap::kFlyUp, false);
  d.Frame();
  d.Frame();
  // The keys from the first part are still held here, and none is captured: the middle button is
  // the only new press after the wait.
  d.window.InjectMouseButton(GLFW_MOUSE_BUTTON_MIDDLE, true);
  d.Frame();
  EXPECT_TRUE(Same(d.input.bindings[InputMap::kFlyUp], {-1, -1, GLFW_MOUSE_BUTTON_MIDDLE, GLFW_GAMEPAD_BUTTON_A}));
  EXPECT_EQ(d.input.KeyBindingLabel(InputMap::kFlyUp), "Middle Mouse");

  d.ConnectPad();
  d.input.BeginRebind(InputMap::kSprint, true);
  d.Frame();
  // Y goes down in the second waiting update, so it is no longer new when capturing starts. Only
  // the D-pad button pressed later is taken.
  d.pad.buttons[GLFW_GAMEPAD_BUTTON_Y] = 1;
  d.Frame();
  d.Frame();  // Y is held, not newly down: no capture
  EXPECT_EQ(d.input.rebind_action, InputMap::kSprint);
  d.pad.buttons[GLFW_GAMEPAD_BUTTON_DPAD_LEFT] = 1;
  d.Frame();
  EXPECT_TRUE(
      Same(d.input.bindings[InputMap::kSprint], {GLFW_KEY_LEFT_SHIFT, -1, -1, GLFW_GAMEPAD_BUTTON_DPAD_LEFT}));
}

// The two keys add up to (1, 1), of length 1.414, which is scaled back to (0.707, 0.707). Without
// that, walking diagonally would be faster than walking straight.
TEST(InputMap, MoveVectorHasLengthAtMostOne) {
  Devices d;
  d.Hold(GLFW_KEY_W);
  d.Hold(GLFW_KEY_D);
  d.Frame();
  glm::vec2 move = d.input.MoveVector();
  EXPECT_NEAR(move.x, std::sqrt(0.5f), 1e-6f);
  EXPECT_NEAR(move.y, std::sqrt(0.5f), 1e-6f);
  EXPECT_NEAR(Length(move), 1.0f, 1e-6f) << "diagonal keys give 1, not 1.41";

  // S joins W and D: the y parts cancel, and the x part left over has length 1 and is not scaled.
  d.Hold(GLFW_KEY_S);
  d.Frame();
  EXPECT_EQ(d.input.MoveVector(), glm::vec2(1.0f, 0.0f)) << "forward and back cancel";
}

TEST(InputMap, SticksHaveDeadZonesThatKeepFullRange) {
  struct Case {
    glm::vec2 stick;  // GLFW's axes: y down
    glm::vec2 move;   // y forward
  };
  // The dead zone of 0.2 is taken from the stick's length, and the rest is stretched to the full
  // range: (0.6 - 0.2) / 0.8 = 0.5. The diagonal (0.6, 0.8) has length 1 and keeps its direction;
  // a dead zone per axis would bend it to (0.5, 0.75).
  const Case cases[] = {
      {{0.2f, 0.0f}, {0.0f, 0.0f}},
      {{0.0f, -0.19f}, {0.0f, 0.0f}},
      {{0.6f, 0.0f}, {0.5f, 0.0f}},
      {{0.0f, -1.0f}, {0.0f, 1.0f}},
      {{-1.0f, 0.0f}, {-1.0f, 0.0f}},
      {{0.6f, 0.8f}, {0.6f, -0.8f}},  // full deflection on a diagonal
  };
  for (const Case& c : cases) {
    // Fresh devices for each case, so no stick or button state is left from the one before.
    Devices d;
    d.ConnectPad();
    d.pad.axes[0] = c.stick.x;
    d.pad.axes[1] = c.stick.y;
    d.Frame();
    glm::vec2 move = d.input.MoveVector();
    EXPECT_NEAR(move.x, c.move.x, 1e-5f) << c.stick.x << "," << c.stick.y;
    EXPECT_NEAR(move.y, c.move.y, 1e-5f) << c.stick.x << "," << c.stick.y;
  }

  // A disconnected pad's stick is ignored; the simulated stick has the same dead zone.
  Devices d;
  d.pad.axes[0] = 1.0f;
  // The simulated stick already has y pointing forward, so 0.6 gives +0.5 without the sign change
  // that the real stick needs.
  d.input.simulated_move = {0.0f, 0.6f};
  d.Frame();
  EXPECT_NEAR(d.input.MoveVector().x, 0.0f, 1e-6f);
  EXPECT_NEAR(d.input.MoveVector().y, 0.5f, 1e-6f);
  d.input.simulated_move = {0.0f, 0.2f};
  // No update is run in between: the vector is worked out from the simulated stick when it is
  // asked for. Exactly 0.2 still counts as inside the dead zone.
  EXPECT_EQ(d.input.MoveVector(), glm::vec2(0.0f, 0.0f));
  // Keys plus stick clamp to 1.
  d.ConnectPad();
  // The D key and the fully deflected stick add up to 2 along x, which is cut back to length 1.
  d.Hold(GLFW_KEY_D);
  d.Frame();
  EXPECT_NEAR(Length(d.input.MoveVector()), 1.0f, 1e-6f);
}

TEST(InputMap, LookVectorFromMouseAndRightStick) {
  Devices d;
  d.window.injected_dx = 10.0f;
  d.window.injected_dy = -20.0f;
  d.Frame();
  // Mouse movement is a distance, not a speed, so the time step of 0.5 must not scale it: 10
  // pixels at 0.1 give 1 degree and -20 give -2.
  glm::vec2 look = d.input.LookVector(0.5f);
  EXPECT_NEAR(look.x, 1.0f, 1e-6f) << "0.1 degree per pixel";
  EXPECT_NEAR(look.y, -2.0f, 1e-6f);
  d.input.invert_y = true;
  // Inverting turns only the sign of y, and it applies when the vector is asked for, so the same
  // frame's movement can be checked again.
  EXPECT_NEAR(d.input.LookVector(0.5f).y, 2.0f, 1e-6f);
  d.input.mouse_look = false;
  EXPECT_EQ(d.input.LookVector(0.5f), glm::vec2(0.0f, 0.0f));

  struct Case {
    glm::vec2 stick;
    glm::vec2 look;  // dt 0.5, 160 degrees per second
  };
  // The look stick has a dead zone of 0.15 and a squared response for fine aiming. 0.575 gives
  // (0.575 - 0.15) / 0.85 = 0.5, squared 0.25, times 160 degrees and 0.5 s makes 20. Full
  // deflection gives 80.
  const Case cases[] = {
      {{0.15f, 0.0f}, {0.0f, 0.0f}},
      {{1.0f, 0.0f}, {80.0f, 0.0f}},
      {{0.575f, 0.0f}, {20.0f, 0.0f}},  // half way past the dead zone, squared: a quarter
      {{0.0f, -1.0f}, {0.0f, -80.0f}},
  };
  for (const Case& c : cases) {
    Devices pad;
    pad.ConnectPad();
    // Switching mouse look off must leave the stick working.
    pad.input.mouse_look = false;
    pad.pad.axes[2] = c.stick.x;
    pad.pad.axes[3] = c.stick.y;
    pad.Frame();
    glm::vec2 result = pad.input.LookVector(0.5f);
    EXPECT_NEAR(result.x, c.look.x, 1e-3f) << c.stick.x << "," << c.stick.y;
    EXPECT_NEAR(result.y, c.look.y, 1e-3f) << c.stick.x << "," << c.stick.y;
  }
}

TEST(InputMap, Labels) {
  InputMap input;
  struct KeyCase {
    int key;
    const char* name;
  };
  // Without GLFW no printable names are known: the fixed names and "Key <code>" remain.
  for (const KeyCase& c : {KeyCase{-1, ""}, KeyCase{-5, ""}, KeyCase{32, "Space"}, KeyCase{256, "Esc"},
                           KeyCase{257, "Enter"}, KeyCase{258, "Tab"}, KeyCase{259, "Backspace"},
                           KeyCase{262, "Right"}, KeyCase{263, "Left"}, KeyCase{264, "Down"}, KeyCase{265, "Up"},
                           KeyCase{290, "F1"}, KeyCase{314, "F25"}, KeyCase{315, "Key 315"},
                           KeyCase{340, "Shift"}, KeyCase{341, "Ctrl"}, KeyCase{342, "Alt"},
                           KeyCase{343, "Key 343"}, KeyCase{344, "R-Shift"}, KeyCase{345, "R-Ctrl"},
                           KeyCase{87, "Key 87"}, KeyCase{100000, "Key 100000"}})
    EXPECT_EQ(InputMap::KeyName(c.key), c.name) << c.key;

  EXPECT_EQ(input.KeyBindingLabel(InputMap::kGrab), "Left Mouse");
  EXPECT_EQ(input.KeyBindingLabel(InputMap::kThrow), "Right Mouse");
  EXPECT_EQ(input.KeyBindingLabel(InputMap::kJump), "Space");
  // The second key is joined to the first with a slash. 69 has no fixed name, so it shows as its
  // code while GLFW isn't running.
  EXPECT_EQ(input.KeyBindingLabel(InputMap::kFlyUp), "Key 69 / Space");
  input.bindings[InputMap::kView] = {-1, GLFW_KEY_UP, -1, -1};
  EXPECT_EQ(input.KeyBindingLabel(InputMap::kView), "Up") << "no separator before an empty first name";
  input.bindings[InputMap::kView] = {-1, -1, 5, -1};
  EXPECT_EQ(input.KeyBindingLabel(InputMap::kView), "Middle Mouse");
  input.bindings[InputMap::kView] = {};
  EXPECT_EQ(input.KeyBindingLabel(InputMap::kView), "-");
  // An action number outside the table gets the same dash as an action without a binding.
  EXPECT_EQ(input.KeyBindingLabel(99), "-");

  // In the order of the action numbers. The four move actions have no pad code by default, because
  // the stick moves the player without a binding.
  const char* padNames[InputMap::kActionCount] = {"-",  "-",     "-",  "-",  "A",  "L3",     "X",
                                                  "RB", "RT",    "D-Up", "A", "B", "Back", "Start",
                                                  "R3", "B", "D-Down", "Y", "LB"};
  // The VR names depend only on the action, not on its binding, so a rebind doesn't change them.
  const char* vrNames[InputMap::kActionCount] = {
      "Left Stick", "Left Stick", "Left Stick", "Left Stick", "A",  "Left Stick Click", "Right Grip",
      "Right Trigger", "Left Trigger", "-", "-", "-", "Left Grip", "Y", "-", "B", "X", "Right Stick Click",
      "Trigger (empty hand)"};
  InputMap defaults;
  for (int a = 0; a < InputMap::kActionCount; ++a) {
    EXPECT_EQ(defaults.PadButtonName(a), padNames[a]) << InputMap::ActionName(a);
    EXPECT_EQ(InputMap::VrControlName(a), vrNames[a]) << InputMap::ActionName(a);
  }
  EXPECT_EQ(InputMap::VrControlName(19), "-");
  // The place in this list is GLFW's gamepad button code.
  const char* buttons[15] = {"A", "B", "X", "Y", "LB", "RB", "Back", "Start", "Guide", "L3", "R3",
                             "D-Up", "D-Right", "D-Down", "D-Left"};
  for (int code = 0; code < 15; ++code) {
    defaults.bindings[InputMap::kUse].pad = code;
    EXPECT_EQ(defaults.PadButtonName(InputMap::kUse), buttons[code]);
  }
  // 15 is one past the last button, and 99 and 102 lie on either side of the two trigger codes,
  // 100 and 101.
  for (int code : {15, 99, 102, -1}) {
    defaults.bindings[InputMap::kUse].pad = code;
    EXPECT_EQ(defaults.PadButtonName(InputMap::kUse), "-") << code;
  }

  // The label follows the device in use.
  Devices d;
  d.Frame();
  // The second argument asks for the VR name and wins over the rest. Without it a connected pad
  // gives the pad's name, otherwise the keyboard or mouse name is shown.
  EXPECT_EQ(d.input.BindingLabel(InputMap::kGrab, false), "Left Mouse");
  EXPECT_EQ(d.input.BindingLabel(InputMap::kGrab, true), "Right Trigger");
  d.ConnectPad();
  d.Frame();
  EXPECT_EQ(d.input.BindingLabel(InputMap::kGrab, false), "RB");
  EXPECT_EQ(d.input.BindingLabel(InputMap::kGrab, true), "Right Trigger");
}

TEST(InputMap, PrintableKeyNamesComeFromGlfwWhileItRuns) {
  // A runtime folder that the environment already names is kept; the fallback is only for sessions
  // without one.
  if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", "/tmp", 0);
  test::LogCapture log;
  Window window;
  // The window has to exist, since it is what starts GLFW; without it the letters would read "Key
  // 87" and the like.
  ASSERT_TRUE(window.Create(160, 120, "key names", false, false, false, false));
  EXPECT_EQ(InputMap::KeyName(GLFW_KEY_W), "W");
  EXPECT_EQ(InputMap::KeyName(GLFW_KEY_Q), "Q");
  EXPECT_EQ(InputMap::KeyName(GLFW_KEY_SPACE), "Space");
  EXPECT_EQ(InputMap::KeyName(GLFW_KEY_F3), "F3");
  EXPECT_EQ(InputMap::KeyName(400), "Key 400");
  // The sweep includes numbers that are no GLFW key at all. Asking GLFW for their names would
  // raise an error in the log, so KeyName has to sort them out first.
  for (int key = 0; key < 600; ++key) InputMap::KeyName(key);
  EXPECT_FALSE(log.Contains("GLFW")) << "no key name question makes GLFW complain";
  InputMap input;
  EXPECT_EQ(input.KeyBindingLabel(InputMap::kForward), "W / Up");
  EXPECT_EQ(input.KeyBindingLabel(InputMap::kFlyDown), "Q / Ctrl");
  window.Destroy();
  // The name is looked up at each call, so once GLFW has stopped the letter falls back to its
  // code.
  EXPECT_EQ(InputMap::KeyName(GLFW_KEY_W), "Key 87");
}

}  // namespace
}  // namespace qs
