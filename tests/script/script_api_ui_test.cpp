// The `ui` table: the HUD fields its setters write, the neutral results of immediate-mode items
// with no UI frame open, the reports of ui.simulate, and, with a real ImGui context and frames
// run the way the frame loop runs them, menus, buttons, text fields and the simulated input.
#include "script_tables_fixture.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace qs::test {
namespace {

using UiHud = ScriptTablesTest;

// The rate is one over the seconds given: 2 seconds give 0.5 and 4 give 0.25. Missing or
// non-numeric seconds give a rate of 2, that is half a second, and zero or negative seconds give
// 1000 instead of a division by zero or a fade that runs backwards. The target is held within 0
// and 1, so 3 becomes 1 and -2 becomes 0.
TEST_F(UiHud, FadeRatesFollowTheSecondsGiven) {
  struct Case {
    const char* code;
    float target, rate;
  };
  const Case cases[] = {
      {"ui.fade(1)", 1.0f, 2.0f},       {"ui.fade(1, 0)", 1.0f, 1000.0f}, {"ui.fade(0, 2)", 0.0f, 0.5f},
      {"ui.fade(3, -1)", 1.0f, 1000.0f}, {"ui.fade(-2, 4)", 0.0f, 0.25f}, {"ui.fade(0.5, 'x')", 0.5f, 2.0f},
  };
  for (const Case& c : cases) {
    context.script_files.clear();
    Run(c.code);
    EXPECT_FLOAT_EQ(context.hud.fade_target, c.target) << c.code;
    EXPECT_FLOAT_EQ(context.hud.fade_rate, c.rate) << c.code;
  }
  // The fields are set by hand so that no time has to pass. A gap of 0.0005 between level and
  // target counts as arrived, a gap of 0.1 as still fading.
  context.hud.fade_level = 0.5f;
  context.hud.fade_target = 0.5005f;
  context.script_files.clear();
  Run("print(tostring(ui.fading()))\n");
  context.hud.fade_target = 0.6f;
  context.script_files.clear();
  Run("print(tostring(ui.fading()))\n");
  // Both lines are expected together: clearing the script files between the two runs leaves what
  // was already printed in the log.
  EXPECT_EQ(Printed(), (std::vector<std::string>{"false", "true"}));
}

// A bar is made by the first call that names it and changed by later ones. A call without colours
// keeps those the bar has, so 'mana' still holds 0.1, 0.2 and 3 after its second call, and a call
// without a value removes the bar.
TEST_F(UiHud, BarsAreCreatedClampedKeepTheirColourAndAreRemoved) {
  Run("ui.bar('hp', 1.5)\n"
      "ui.bar('mana', -1, 0.1, 0.2, 3)\n"
      "ui.bar('mana', 0.25)\n"
      "ui.bar('gone', 0.5)\n"
      "ui.bar('gone')\n"
      "ui.bar('hp', 0.5, 'x', 0.4)\n");
  // Of the three names used only 'hp' and 'mana' may remain. The test stops here if the count is
  // wrong, since the lookups with at() below would throw on a missing bar.
  ASSERT_EQ(context.hud.hud_bars.size(), 2u);
  const HudBar& hp = context.hud.hud_bars.at("hp");
  EXPECT_FLOAT_EQ(hp.value, 0.5f);
  EXPECT_FLOAT_EQ(hp.r, 0.9f) << "a new bar is red; a non-number keeps the component";
  EXPECT_FLOAT_EQ(hp.g, 0.4f);
  EXPECT_FLOAT_EQ(hp.b, 0.2f);
  const HudBar& mana = context.hud.hud_bars.at("mana");
  EXPECT_FLOAT_EQ(mana.value, 0.25f);
  EXPECT_FLOAT_EQ(mana.r, 0.1f);
  EXPECT_FLOAT_EQ(mana.g, 0.2f);
  EXPECT_FLOAT_EQ(mana.b, 3.0f) << "colours are not clamped";
}

// An empty string, a missing value and nil each remove a text, and removing a name that was never
// set leaves no empty entry behind. Without a time the title gets 4 seconds and the message 3.
TEST_F(UiHud, TextsTitleMessageAndCursor) {
  Run("ui.set('a', 'one') ui.set('b', 'two') ui.set('c', 'three')\n"
      "ui.set('a', '') ui.set('b') ui.set('c', nil) ui.set('d', 'four') ui.set('none')\n"
      "ui.title('Chapter', 2)\n"
      "ui.message('Hi')\n"
      "ui.cursor(true)\n");
  EXPECT_EQ(context.hud.hud_texts, (std::map<std::string, std::string>{{"d", "four"}}));
  EXPECT_EQ(context.hud.hud_title, "Chapter");
  EXPECT_EQ(context.hud.hud_subtitle, "") << "a number is no subtitle";
  EXPECT_FLOAT_EQ(context.hud.hud_title_time, 4.0f);
  EXPECT_EQ(context.hud.hud_message, "Hi");
  EXPECT_FLOAT_EQ(context.hud.hud_message_time, 3.0f);
  EXPECT_TRUE(context.hud.show_cursor);
  context.script_files.clear();
  // With a subtitle in second place the third argument is read as the time. A time of 0 for the
  // message is kept as given and does not fall back to the default of 3.
  Run("ui.title('T', 'sub', 1.5) ui.message('Bye', 0)\n");
  EXPECT_EQ(context.hud.hud_subtitle, "sub");
  EXPECT_FLOAT_EQ(context.hud.hud_title_time, 1.5f);
  EXPECT_FLOAT_EQ(context.hud.hud_message_time, 0.0f);
}

// A call replaces the whole list, so the 'use' entry put in beforehand is gone. Of the five
// entries two are kept, two are reported, and the plain string is passed over without a report.
TEST_F(UiHud, ControlsKeepValidEntriesAndReportTheOthers) {
  context.hud.hud_controls.push_back({"use", "old"});
  Run("ui.controls({{'Jump it', 'jump'}, {'Jump it', 'Jump'}, 'skipped', {'No action', 3}, {'Run', 'sprint'}})\n");
  ASSERT_EQ(context.hud.hud_controls.size(), 2u);
  EXPECT_EQ(context.hud.hud_controls[0].text, "Jump it");
  EXPECT_EQ(context.hud.hud_controls[0].action, "jump");
  EXPECT_EQ(context.hud.hud_controls[1].action, "sprint");
  // Action names are matched by case, so 'Jump' is unknown although 'jump' is valid. An action
  // that is no string is shown as a question mark, not as the number 3.
  EXPECT_EQ(Errors(), (std::vector<std::string>{
                          "Script ui.controls: each entry is {\"Label\", \"action\"}; unknown action \"Jump\"",
                          "Script ui.controls: each entry is {\"Label\", \"action\"}; unknown action \"?\""}));
  context.script_files.clear();
  // Without an argument the list is emptied and nothing is kept from the call before.
  Run("ui.controls()\n");
  EXPECT_TRUE(context.hud.hud_controls.empty());
}

// Nothing here sets ui_frame_open or creates an ImGui context, so every item has to return before
// it reaches ImGui. The menu's function is not called at all, which is why 'called' stays false.
TEST_F(UiHud, ImmediateItemsWithoutAUiFrameDrawNothingAndGiveNeutralValues) {
  // This loader would succeed with an 8 by 8 image, so the size of 0 by 0 expected below can only
  // come from the closed frame, not from a failed load.
  context.load_ui_image = [](const std::string&, int& w, int& h) {
    w = h = 8;
    return reinterpret_cast<void*>(1);
  };
  Run("local called = false\n"
      "ui.menu('M', function() called = true end)\n"
      "print(tostring(called), tostring(ui.button('Go')), tostring(ui.back()), tostring(ui.rect('Go')))\n"
      "print(ui.input('Name', 'Ann'), ui.input('Name', 'Bob'), ui.input('Other'))\n"
      "print(ui.size())\n"
      "print(ui.image('a.png'))\n"
      "ui.text('x') ui.space() ui.same_line() ui.center(false)\n");
  // Printed values are joined by two spaces, so the second line ends in two: the third field has
  // no default and gives an empty string. 'Bob' never appears because the first call already
  // stored 'Ann' under that label, and a default counts only for a field without a value.
  EXPECT_EQ(Printed(), (std::vector<std::string>{"false  false  false  nil", "Ann  Ann  ", "0.0  0.0", "0  0"}));
  EXPECT_TRUE(Errors().empty());
}

// There are two kinds of failure. An unknown name or kind is logged and the script goes on, while
// an argument of the wrong type raises a Lua error. A known kind with too few arguments, such as
// 'mouse' with a single number, is reported as an unknown kind.
TEST_F(UiHud, SimulateReportsUnknownNamesAndKinds) {
  struct Case {
    const char* code;
    const char* error;  // empty: an argument error
  };
  const Case cases[] = {
      {"ui.simulate('pad', 'zz')", "Script ui.simulate: unknown pad \"zz\""},
      {"ui.simulate('key', 'a')", "Script ui.simulate: unknown key \"a\""},
      {"ui.simulate('key', 'A')", "Script ui.simulate: unknown key \"A\""},
      {"ui.simulate('mouse', 3)", "Script ui.simulate: unknown kind \"mouse\" (mouse, key, pad or text)"},
      {"ui.simulate('text')", "Script ui.simulate: unknown kind \"text\" (mouse, key, pad or text)"},
      {"ui.simulate('wheel', 1)", "Script ui.simulate: unknown kind \"wheel\" (mouse, key, pad or text)"},
      {"ui.simulate('mouse', 'a', 2)", ""},
      {"ui.simulate('key', 'enter', 1)", ""},
  };
  for (const Case& c : cases) {
    // The log is emptied for each case because the checks below compare the full list of errors
    // and of printed lines.
    log.Clear();
    context.script_files.clear();
    Run(std::string(c.code) + "\nprint('went on')\n");
    const std::vector<std::string> errors = Errors();
    ASSERT_EQ(errors.size(), 1u) << c.code;
    // The first character is zero only for the empty string, which marks the cases where a type
    // error is expected. Its wording belongs to the Lua binding, so only a fragment of it is
    // looked for.
    if (*c.error) {
      EXPECT_EQ(errors[0], c.error);
      EXPECT_EQ(Printed(), std::vector<std::string>{"went on"}) << c.code;
    } else {
      EXPECT_NE(errors[0].find("stack index"), std::string::npos) << errors[0];
    }
  }
}

// A real ImGui context, frames run as the frame loop runs them: the queued input flushed, the UI
// frame opened, the scripts' update, the frame ended.
class UiFrames : public ScriptTablesTest {
 protected:
  UiFrames() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without a settings file no window position or size is read from an earlier run or written
    // for a later one, so the layouts checked below start the same way each time.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1000.0f, 800.0f);
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    // ImGui looks up its named keys in KeysDown through this map. Each one gets its own slot from
    // 300 up, so Enter is found at 300 + ImGuiKey_Enter, which is where the Enter test looks.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = 300 + key;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Asking for the pixels builds the font atlas, and NewFrame asserts on an atlas that is not
    // built. The pixels are not uploaded anywhere. The texture id 1 only has to differ from the 7
    // that the image test gives its pictures.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
  }
  ~UiFrames() override {
    // This body runs before the base class is destroyed, so the scripts are stopped while the
    // ImGui context still exists.
    scripts.Stop();
    ImGui::DestroyContext();
  }

  // The flush has to come before NewFrame, which reads the input state. Input that a script
  // simulates in its update is queued and therefore takes effect one frame later. The flag is true
  // only between NewFrame and EndFrame, the span in which items may be drawn.
  void UiFrame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60.0f;
    scripts.FlushSimulatedUiInput();
    ImGui::NewFrame();
    context.hud.ui_frame_open = true;
    Frame(io.DeltaTime);
    ImGui::EndFrame();
    context.hud.ui_frame_open = false;
  }
  // As UiFrame, but rendered, so the draw lists can be read.
  ImDrawData* RenderedUiFrame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60.0f;
    scripts.FlushSimulatedUiInput();
    ImGui::NewFrame();
    context.hud.ui_frame_open = true;
    Frame(io.DeltaTime);
    // Render ends the frame itself, so there is no EndFrame here. The draw data returned belongs
    // to ImGui and holds only until the next NewFrame.
    ImGui::Render();
    context.hud.ui_frame_open = false;
    return ImGui::GetDrawData();
  }
  void UiFrames_(int count) {
    for (int i = 0; i < count; ++i) UiFrame();
  }
  // Counts whole lines, not parts of lines. Values printed by one call are joined by two spaces,
  // so the text to look for needs them too.
  int Count(const std::string& line) const {
    int n = 0;
    for (const std::string& printed : Printed()) n += printed == line;
    return n;
  }
};

// The key pressed in frame 4 reaches ImGui in frame 5, and the release queued in frame 5 reaches
// it in frame 6. No button is chosen by the script, so the first one, 'Go', must have the focus
// from the start.
TEST_F(UiFrames, EnterActivatesTheFocusedButtonOnceAndItsRectIsKept) {
  Run("print('before', tostring(ui.rect('Go')))\n"
      "local frame = 0\n"
      "function on_update()\n"
      "  frame = frame + 1\n"
      "  ui.menu('Main', function()\n"
      "    if ui.button('Go') then print('clicked') end\n"
      "    if ui.button('Other') then print('other') end\n"
      "  end)\n"
      "  if frame == 4 then ui.simulate('key', 'enter') end\n"
      "  if frame == 5 then ui.simulate('key', 'enter', false) end\n"
      "  if frame == 8 then local r = ui.rect('Go') print('rect', r[3], math.floor(r[1] + r[3] / 2 + 0.5)) end\n"
      "end\n");
  UiFrames_(9);
  EXPECT_EQ(Count("before  nil"), 1);
  EXPECT_EQ(Count("clicked"), 1);
  EXPECT_EQ(Count("other"), 0);
  // The rectangle is x, y, width, height. A width of 360 with its middle at 500 puts the left edge
  // at 320 on the display 1000 wide.
  EXPECT_EQ(Count("rect  360.0  500"), 1) << "centred in a window centred on the display";
  EXPECT_FALSE(ImGui::GetIO().KeysDown[300 + ImGuiKey_Enter]);

  // The script host outlives the level: the rectangle stays.
  context.script_files.clear();
  // This is read while the new script loads, before any frame has been drawn for it, so the answer
  // must be the rectangle stored earlier.
  Run("local r = ui.rect('Go') print('next level', r[3])\n");
  EXPECT_EQ(Count("next level  360.0"), 1);
}

// In the second case the pointer goes from 5, 5 to 9, 9. The move is queued in frame 1 and applied
// in frame 2, just before the new menu appears in frame 3, so the pointer is the last device used
// and the cursor stays hidden.
TEST_F(UiFrames, TheNavigationCursorShowsOnANewMenuUnlessThePointerWasUsedLast) {
  // A first menu watches the pointer in frames 1 and 2; a second menu first appears in frame 3.
  struct Case {
    const char* before;
    bool cursorShown;
  };
  const Case cases[] = {
      {"", true},
      {"if frame == 1 then ui.simulate('mouse', 9, 9) end", false},
  };
  int index = 0;
  for (const Case& c : cases) {
    ++index;  // each case its own windows, seen for the first time
    const std::string n = std::to_string(index);
    ScriptSystem host;  // a fresh host: the mouse mode carries over between menus of one host
    // The pointer's first position gives no movement, so it is placed before the run.
    AddFile("t.lua", std::string("ui.simulate('mouse', 5, 5)\n"
                                 "local frame = 0\n"
                                 "function on_update()\n"
                                 "  frame = frame + 1\n  ") +
                         c.before + "\n  local title = frame < 3 and 'Watch" + n + "' or 'Nav" + n + "'\n"
                         "  ui.menu(title, function() ui.button('First') end)\n"
                         "end\n");
    host.Start(context);
    // The script was read by Start. Clearing the list here keeps it from being loaded again beside
    // the next case's file.
    context.script_files.clear();
    for (int i = 0; i < 4; ++i) {
      if (i == 2) ImGui::GetCurrentContext()->NavDisableHighlight = true;  // as the first menu leaves it
      ImGuiIO& io = ImGui::GetIO();
      io.DeltaTime = 1.0f / 60.0f;
      host.FlushSimulatedUiInput();
      ImGui::NewFrame();
      context.hud.ui_frame_open = true;
      // The helper frames above drive the fixture's own host. This test has a local one, so the
      // steps are repeated by hand: flush, new frame, clock, update, end.
      context.game_time += io.DeltaTime;
      host.Update(io.DeltaTime);
      ImGui::EndFrame();
      context.hud.ui_frame_open = false;
    }
    // ImGui stores the opposite of what is asked: the cursor is drawn while NavDisableHighlight is
    // false. As it was forced to true before frame 3, the first case passes only if the new menu
    // turns it back.
    EXPECT_EQ(!ImGui::GetCurrentContext()->NavDisableHighlight, c.cursorShown) << c.before;
    host.Stop();
  }
}

// The timer fires after 0.05 seconds, about three frames of 1/60, so both rectangles exist by then
// and six frames are enough. The first number is the difference in height, the second the gap
// between A's right edge and B's left. A second button centred by itself would not leave a gap of
// 10.
TEST_F(UiFrames, ASameLineButtonFollowsWithoutCentring) {
  Run("function on_update()\n"
      "  ui.menu('Row', function() ui.button('A') ui.same_line() ui.button('B') end)\n"
      "end\n"
      "after(0.05, function() local a, b = ui.rect('A'), ui.rect('B')\n"
      "  print(b[2] - a[2], b[1] - (a[1] + a[3])) end)\n");
  UiFrames_(6);
  EXPECT_EQ(Count("0.0  10.0"), 1) << "same row, one item spacing after the first";
}

// The error is caught by ui.menu, so on_update goes on to its print. Both frames report it, hence
// two errors and two 'after' lines.
TEST_F(UiFrames, ErrorsInsideAMenuAreReportedAndTheWindowClosed) {
  Run("function on_update() ui.menu('Bad', function() ui.button('X') error('in menu') end) print('after') end\n");
  UiFrames_(2);  // EndFrame asserts on a window left open
  const std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), 2u);
  // Searching backwards from position 0 can match only at the very start, so this tests the
  // prefix.
  EXPECT_EQ(errors[0].rfind("Script ui.menu: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("in menu"), std::string::npos) << errors[0];
  EXPECT_EQ(Count("after"), 2);
}

// The field must have the focus before the text arrives. The press of frame 3 acts in frame 4, the
// release in frame 5, and the text queued in frame 6 is typed in frame 7, so frame 9 reads the
// finished value. The click lands 20 pixels in from the left at half the height. The last letter
// takes two bytes in UTF-8, which shows that the text is not typed byte by byte.
TEST_F(UiFrames, ATextFieldTakesTypedTextAndKeepsItAcrossLevels) {
  Run("local frame = 0\n"
      "function on_update()\n"
      "  frame = frame + 1\n"
      "  local text\n"
      "  ui.menu('Form', function() text = ui.input('Name', '') end)\n"
      "  local r = ui.rect('Name')\n"
      "  if frame == 3 then ui.simulate('mouse', r[1] + 20, r[2] + r[4] / 2, true) end\n"
      "  if frame == 4 then ui.simulate('mouse', r[1] + 20, r[2] + r[4] / 2, false) end\n"
      "  if frame == 6 then ui.simulate('text', 'Zoë') end\n"
      "  if frame == 9 then print('typed', text) end\n"
      "end\n");
  UiFrames_(9);
  EXPECT_EQ(Count("typed  Zoë"), 1);
  context.script_files.clear();
  // No UI frame is open here, so the stored value is returned. The typed text wins over the new
  // default 'other'.
  Run("print('kept', ui.input('Name', 'other'))\n");
  EXPECT_EQ(Count("kept  Zoë"), 1);
}

TEST_F(UiFrames, AHeldPadButtonIsAppliedAgainEachFrameUntilLetGo) {
  Run("local frame = 0\n"
      "function on_update()\n"
      "  frame = frame + 1\n"
      "  if frame == 1 then ui.simulate('pad', 'a') end\n"
      "  if frame == 4 then ui.simulate('pad', 'a', false) end\n"
      "end\n");
  ImGuiIO& io = ImGui::GetIO();
  std::vector<bool> held;
  for (int i = 0; i < 6; ++i) {
    io.NavInputs[ImGuiNavInput_Activate] = 0.0f;  // what the back end does at every new frame
    UiFrame();
    held.push_back(io.NavInputsDownDuration[ImGuiNavInput_Activate] >= 0.0f);
  }
  // The script runs after NewFrame has read the input, so the press of the first frame shows in
  // the second, and the release of the fourth shows in the fifth. As the input is zeroed before
  // every frame, the frames in between are true only if the flush sets it again.
  EXPECT_EQ(held, (std::vector<bool>{false, true, true, true, false, false}));
  // ImGui takes gamepad navigation as active only when this flag is set along with the config flag
  // from the constructor.
  EXPECT_TRUE(io.BackendFlags & ImGuiBackendFlags_HasGamepad);
}

// The limits start inverted, so the first point sets all four. A span without points keeps its
// minimum above its maximum.
struct Span {
  float min_x = 1e9f, max_x = -1e9f, min_y = 1e9f, max_y = -1e9f;
  void Add(const ImVec2& p) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
};

// The first line is short and Hebrew, the second longer and English. Left-aligned lines would
// start at about the same x, so the distance between their left edges shows the alignment.
TEST_F(UiFrames, RightToLeftParagraphsAreRightAlignedInTheirBlock) {
  Run("function on_update()\n"
      "  ui.menu('', function() ui.text('שלום\\nHello there, a longer line') end)\n"
      "end\n");
  ImDrawData* data = nullptr;
  for (int i = 0; i < 4; ++i) data = RenderedUiFrame();
  // The text's vertices are the white ones; the first line lies above the second.
  std::vector<ImVec2> text;
  for (int l = 0; l < data->CmdListsCount; ++l)
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
      if (v.col == IM_COL32_WHITE) text.push_back(v.pos);
  ASSERT_FALSE(text.empty());
  Span all;
  for (const ImVec2& p : text) all.Add(p);
  // ImGui's y grows downwards, so vertices above the middle of the two lines belong to the Hebrew
  // one.
  const float middle = (all.min_y + all.max_y) / 2.0f;
  Span rtl, ltr;
  for (const ImVec2& p : text) (p.y < middle ? rtl : ltr).Add(p);
  EXPECT_GT(rtl.min_x, ltr.min_x + 50.0f) << "the short right-to-left line is not at the left";
  EXPECT_NEAR(rtl.max_x, ltr.max_x, 8.0f) << "both end at the block's right edge here";
}

TEST_F(UiFrames, ImagesTakeTheirSizeAndOutsideAMenuTurnAboutTheirAnchor) {
  std::vector<std::string> asked;
  // The loader records the path it is given after ui.image has resolved it, and returns texture 7,
  // by which the draw commands are found again below. The picture is 40 by 20.
  context.load_ui_image = [&](const std::string& path, int& w, int& h) {
    asked.push_back(path);
    w = 40;
    h = 20;
    return reinterpret_cast<void*>(7);
  };
  scene.level_folder = "/levels/one";
  // Only the height of 10 is given for the first image, so its width follows from the aspect: 10 *
  // 40 / 20 = 20. The alignment of 0.5 puts its centre on the point 100, 100.
  Run("function on_update()\n"
      "  print('size', ui.image('hud/a.png', {h = 10, x = 100, y = 100, align = {0.5, 0.5}, angle = 90}))\n"
      "  ui.menu('Pics', function() ui.image('/levels/one/abs/b.png', {w = 10, uv = {0, 0, 0.5}, alpha = 3}) end)\n"
      "end\n");
  ImDrawData* data = nullptr;
  for (int i = 0; i < 2; ++i) data = RenderedUiFrame();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], "/levels/one/hud/a.png");
  EXPECT_EQ(asked[1], "/levels/one/abs/b.png") << "an absolute path inside the level's folder";
  EXPECT_EQ(Count("size  40  20"), 2) << "the image's own size, not the drawn one";

  std::vector<std::vector<ImDrawVert>> quads;  // the vertices of each draw command of texture 7
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.TextureId != reinterpret_cast<ImTextureID>(7)) continue;
      std::vector<ImDrawVert> verts;
      // A quad is drawn as two triangles through the index buffer, so its corners come out as six
      // vertices with two of them repeated. The first is still the first corner.
      for (unsigned i = 0; i < cmd.ElemCount; ++i) verts.push_back(list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + i]]);
      quads.push_back(verts);
    }
  }
  ASSERT_EQ(quads.size(), 2u);
  // The background quad first: 20 x 10 about (100, 100), a quarter turn clockwise, so the
  // texture's top-left corner now stands at the top right.
  const ImDrawVert& topLeft = quads[0][0];
  // Before the turn this corner lies 10 left of and 5 above the centre. A quarter turn clockwise
  // takes the offset (-10, -5) to (5, -10), which gives 105, 90.
  EXPECT_NEAR(topLeft.pos.x, 105.0f, 1e-3f);
  EXPECT_NEAR(topLeft.pos.y, 90.0f, 1e-3f);
  EXPECT_EQ(topLeft.uv.x, 0.0f);
  EXPECT_EQ(topLeft.uv.y, 0.0f);
  Span turned;
  for (const ImDrawVert& v : quads[0]) turned.Add(v.pos);
  // The 20 by 10 quad now measures 10 by 20. The small tolerance is for the rounding in the sine
  // and cosine.
  EXPECT_NEAR(turned.max_x - turned.min_x, 10.0f, 1e-3f);
  EXPECT_NEAR(turned.max_y - turned.min_y, 20.0f, 1e-3f);
  // In the menu: 10 wide keeps the aspect (5 high), uv right 0.5 and bottom 1, alpha clamped to 1.
  Span item, uv;
  for (const ImDrawVert& v : quads[1]) {
    item.Add(v.pos);
    uv.Add(v.uv);
  }
  EXPECT_NEAR(item.max_x - item.min_x, 10.0f, 1e-3f);
  EXPECT_NEAR(item.max_y - item.min_y, 5.0f, 1e-3f);
  EXPECT_FLOAT_EQ(uv.max_x, 0.5f);
  EXPECT_FLOAT_EQ(uv.max_y, 1.0f);
  // White with full alpha shows that the alpha of 3 was held at 1 before it was turned into a
  // byte.
  EXPECT_EQ(quads[1][0].col, IM_COL32_WHITE);
}

}  // namespace
}  // namespace qs::test
