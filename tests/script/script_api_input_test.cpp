// The `input` table against a window and input map that the test sets by hand: the order in which
// names are tried, what simulate injects, and the label.
#include "script_tables_fixture.h"

#include <string>
#include <vector>

namespace qs::test {
namespace {

// Script chunks run against a window whose keys and buttons are plain arrays, so a test sets the
// input state first, runs a chunk and then compares the printed answers or the window's injected
// state. Action states pass through the input map and need its Update, while simulate writes
// injected input that the window takes up at its next PollEvents. Printed lines and errors add up
// over the runs of a test. The constant is the index of the space key in the window's key array.
constexpr int kSpace = 32;

using InputTable = ScriptTablesTest;

TEST_F(InputTable, NamesAreActionsThenMouseButtonsThenKeys) {
  // Taken from the map, so the test does not depend on which key jump is bound to.
  const int jumpKey = input.bindings[InputMap::kJump].key;
  ASSERT_GE(jumpKey, 0);
  window.keys[jumpKey] = true;
  window.mouse[0] = true;
  // Runs after the key and the button are set, so this update sees them go down and they read as
  // both down and pressed.
  input.Update(window);
  window.keys[kSpace] = true;
  // Action names are case-sensitive: 'Jump' is no action and no key either, so it reads false.
  // Mouse and key names match in either case, and an unknown name gives false without an error.
  Run("for _, n in ipairs({'jump', 'Jump', 'mouse1', 'MOUSE1', 'MOUSE2', 'MOUSE3', 'space', 'SPACE', 'nokey'}) do\n"
      "  print(n, tostring(input.down(n)), tostring(input.pressed(n)))\n"
      "end\n");
  EXPECT_EQ(Printed(), (std::vector<std::string>{"jump  true  true", "Jump  false  false", "mouse1  true  true",
                                                 "MOUSE1  true  true", "MOUSE2  false  false", "MOUSE3  false  false",
                                                 "space  true  true", "SPACE  true  true", "nokey  false  false"}));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(InputTable, WithoutAnInputMapActionNamesFallThroughAndTheRestIsNeutral) {
  // 'jump' can then only be tried as a button or a key, and it is neither. move still returns two
  // numbers, and the label becomes "?".
  context.input = nullptr;
  window.keys[kSpace] = true;
  Run("print(tostring(input.down('jump')), input.move())\n"
      "print(tostring(input.gamepad()), input.label('jump'))\n");
  EXPECT_EQ(Printed(), (std::vector<std::string>{"false  0.0  0.0", "false  ?"}));
}

TEST_F(InputTable, SimulateInjectsTheFirstBindingAndLookAddsUp) {
  const int jumpKey = input.bindings[InputMap::kJump].key;
  // In a binding, -1 means that nothing is assigned.
  input.bindings[InputMap::kGrapple] = {-1, -1, -1, 3};  // a gamepad button only
  input.bindings[InputMap::kThrow] = {-1, 70, 1, -1};    // a second key and a mouse button
  // The look calls add 10 + 10 across and 0 - 4 down, as a missing second number counts as 0.
  // 'grapple' has nothing but a gamepad button and logs no error. 'Look' is not the special name,
  // so it is tried as a key and fails.
  Run("input.simulate('jump')\n"
      "input.simulate('look', 10)\n"
      "input.simulate('look', 10, -4)\n"
      "input.simulate('grapple')\n"
      "input.simulate('throw')\n"
      "input.simulate('mouse1')\n"
      "input.simulate('W', true)\n"
      "input.simulate('Look')\n"
      "input.simulate('nokey', false)\n"
      "print('went on')\n");
  EXPECT_TRUE(window.injected_keys[jumpKey]);
  EXPECT_FLOAT_EQ(window.injected_dx, 20.0f);
  EXPECT_FLOAT_EQ(window.injected_dy, -4.0f);
  EXPECT_FALSE(window.injected_keys[70]) << "only the first binding record's key";
  EXPECT_TRUE(window.injected_mouse[1]) << "throw's mouse button stands in for its missing key";
  EXPECT_TRUE(window.injected_mouse[0]);
  EXPECT_TRUE(window.injected_keys[87]);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"Script input.simulate: unknown key \"Look\"",
                                                "Script input.simulate: unknown key \"nokey\""}));
  EXPECT_EQ(Printed(), std::vector<std::string>{"went on"});

  // Held until let go, and pressed only in the first polled frame.
  window.PollEvents();
  EXPECT_TRUE(window.KeyDown(jumpKey));
  EXPECT_TRUE(window.KeyPressed(jumpKey));
  EXPECT_FLOAT_EQ(window.mouse_dx, 20.0f);
  // The key was already down in the frame before, so it is still held but no longer newly pressed.
  window.PollEvents();
  EXPECT_TRUE(window.KeyDown(jumpKey));
  EXPECT_FALSE(window.KeyPressed(jumpKey));
  EXPECT_FLOAT_EQ(window.mouse_dx, 0.0f) << "the injected movement counts once";
}

TEST_F(InputTable, WrongArgumentTypesAreScriptErrors) {
  for (const char* call : {"input.down(1)", "input.simulate('look', 'x')", "input.simulate('jump', 1)"}) {
    // Each call gets a script system of its own, and the file list is emptied after it, so each
    // faulty chunk runs once and gives one of the three errors.
    ScriptSystem host;
    AddFile("t.lua", std::string(call) + "\n");
    host.Start(context);
    context.script_files.clear();
  }
  ASSERT_EQ(Errors().size(), 3u);
  for (const std::string& error : Errors()) EXPECT_NE(error.find("stack index"), std::string::npos) << error;
}

TEST_F(InputTable, LabelFollowsTheDeviceInUse) {
  // The expected texts come from the input map itself, so they follow the bindings.
  const std::string keyLabel = input.KeyBindingLabel(InputMap::kJump);
  const std::string padLabel = input.PadButtonName(InputMap::kJump);
  const std::string vrLabel = InputMap::VrControlName(InputMap::kJump);
  Run("print(input.label('jump'), input.label('x'), input.label('Jump'), tostring(input.gamepad()))\n");
  input.pad.connected = true;
  context.script_files.clear();
  Run("print(input.label('jump'), tostring(input.gamepad()))\n");
  // The gamepad is still connected here, so this also shows that VR takes precedence over it.
  context.vr.vr_active = true;
  context.script_files.clear();
  Run("print(input.label('jump'))\n");
  EXPECT_EQ(Printed(), (std::vector<std::string>{keyLabel + "  ?  ?  false", padLabel + "  true", vrLabel}));
  // If the two labels were equal, the second printed line would not show that the device had
  // changed.
  EXPECT_NE(keyLabel, padLabel);
}

}  // namespace
}  // namespace qs::test
