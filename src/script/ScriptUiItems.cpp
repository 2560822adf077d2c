// The `ui` table's immediate-mode items (menu, button, input, text, image, rect, size, back,
// center, space, same_line) drawn through Dear ImGui while the frame's UI frame is open, and
// `ui.simulate` with the flush that hands its queue to the UI before the next UI frame.
//
// ImGui 1.86 has no input-event queue, and its GLFW back end rewrites the mouse and the
// navigation inputs at every new frame, so the flush runs after the back end's new frame and a
// simulated mouse button or pad button is applied again at every flush until it is let go.
#include "app/core/GameContext.h"
#include "scene/Scene.h"
#include "script/ScriptPaths.h"
#include "script/ScriptFinite.h"
#include "script/ScriptSystemImpl.h"
#include "ui/Rtl.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

namespace qs {

namespace {

// Adds the drawing closures to the `ui` table and turns simulated input into ImGui's input state.
// The drawing closures touch ImGui only while ui_frame_open is set. `menu` opens a window, resets
// the shared centring and item count, and runs the script's function, whose button, input and text
// calls draw into that window. Buttons and fields store their rectangles for `rect`, so a script
// can aim a simulated mouse at something it drew. `simulate` only queues actions;
// FlushSimulatedUiInput runs them and then lays the held mouse and pad state over the real
// devices.
constexpr float kItemWidth = 360.0f;
constexpr float kTextWrap = 420.0f;
constexpr size_t kFieldBytes = 256;  // 255 bytes and the terminator

// KeyMap turns ImGui's named key into the back end's own key index, which is negative while the
// key is unmapped. Passing false turns key repeat off, so holding the key counts once.
bool KeyPressedOnce(ImGuiKey key) {
  const int index = ImGui::GetIO().KeyMap[key];
  return index >= 0 && ImGui::IsKeyPressed(index, false);
}

// The down duration is exactly 0 only in the frame where the input goes down, so a held button
// counts once.
bool NavPressedOnce(ImGuiNavInput input) {
  const ImGuiIO& io = ImGui::GetIO();
  return io.NavInputs[input] > 0.0f && io.NavInputsDownDuration[input] == 0.0f;
}

// Must be called right after the item is submitted, since ImGui reports the rectangle of the last
// item. It keeps the two screen corners, and a later item with the same label replaces them.
void StoreRect(std::unordered_map<std::string, std::array<float, 4>>& rects, const std::string& label) {
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  rects[label] = {min.x, min.y, max.x, max.y};
}

// The numbers of ui.image's options; one that is not finite counts as absent.
float OptionNumber(const LuaRef& table, const char* key, float fallback, FiniteGate& gate) {
  const std::optional<double> v = table.Get(key).ToNumber();
  return v && gate.Check("ui.image", {*v}) ? static_cast<float>(*v) : fallback;
}
float ElementNumber(const LuaRef& table, long long index, float fallback, FiniteGate& gate) {
  const std::optional<double> v = table.Get(index).ToNumber();
  return v && gate.Check("ui.image", {*v}) ? static_cast<float>(*v) : fallback;
}

}  // namespace

// Names match exactly, in lower case, and an unknown one gives -1. The two tables return codes
// from different ImGui enums, so a code is only meaningful together with the `pad` flag it was
// looked up with.
int ScriptSystem::Impl::UiKeyCode(const std::string& name, bool pad) {
  struct Name {
    const char* name;
    int code;
  };
  static const Name keys[] = {{"down", ImGuiKey_DownArrow},  {"up", ImGuiKey_UpArrow},   {"left", ImGuiKey_LeftArrow},
                              {"right", ImGuiKey_RightArrow}, {"enter", ImGuiKey_Enter}, {"space", ImGuiKey_Space},
                              {"escape", ImGuiKey_Escape},   {"tab", ImGuiKey_Tab},     {"backspace", ImGuiKey_Backspace}};
  static const Name pads[] = {{"down", ImGuiNavInput_DpadDown},   {"up", ImGuiNavInput_DpadUp},
                              {"left", ImGuiNavInput_DpadLeft},   {"right", ImGuiNavInput_DpadRight},
                              {"a", ImGuiNavInput_Activate},      {"b", ImGuiNavInput_Cancel}};
  if (pad) {
    for (const Name& entry : pads)
      if (name == entry.name) return entry.code;
  } else {
    for (const Name& entry : keys)
      if (name == entry.name) return entry.code;
  }
  return -1;
}

void ScriptSystem::Impl::CenterUiItem(float width) {
  if (!ui_centring) return;
  const ImVec2 cursor = ImGui::GetCursorPos();
  // An item that starts exactly where same_line left the cursor stays beside its neighbour;
  // centring it would move it away from there.
  if (cursor.x == same_line_pos[0] && cursor.y == same_line_pos[1]) return;
  // The current cursor is the lower limit, so a narrow window does not push the item out to the
  // left. A 360 wide item in a 500 wide window starts at 70; in a 300 wide one the sum gives -30
  // and the cursor's x is used.
  ImGui::SetCursorPosX(std::max((ImGui::GetWindowWidth() - width) / 2.0f, cursor.x));
}

// Wraps the text in its logical order and only then reorders each line for display; reordering a
// whole paragraph first would put its end on the first line. All lines are measured before any is
// drawn, because right-to-left lines align to the right edge of a block whose width depends on the
// widest line.
void ScriptSystem::Impl::DrawWrappedText(const std::string& text, float width) {
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  // The wrap function wants a scale relative to the font's base size, not a size in pixels.
  const float scale = size / font->FontSize;
  const std::string shaped = rtl::ShapeArabic(text);

  struct Line {
    std::string text;
    float width;
    bool rtl;
  };
  std::vector<Line> lines;
  size_t start = 0;
  // The comparison includes the end, so a text that ends in a newline, or an empty one, still
  // yields a last blank line.
  while (start <= shaped.size()) {
    size_t end = shaped.find('\n', start);
    if (end == std::string::npos) end = shaped.size();
    const std::string paragraph = shaped.substr(start, end - start);
    const bool rtl = rtl::IsRtlParagraph(paragraph);
    const int direction = rtl ? 1 : 0;
    // The loop below adds nothing for an empty paragraph, so its blank line is added here.
    if (paragraph.empty()) lines.push_back({std::string(), 0.0f, rtl});
    const char* p = paragraph.data();
    const char* stop = p + paragraph.size();
    while (p < stop) {
      const char* cut = font->CalcWordWrapPositionA(scale, p, stop, width);
      // When the width is too small for even one character the wrap position does not advance, and
      // the loop would never end. Stepping by the decoded length keeps UTF-8 sequences whole.
      if (cut <= p) {  // at least one whole character
        unsigned int c = 0;
        cut = p + std::max(ImTextCharFromUtf8(&c, p, stop), 1);
      }
      const std::string shown = rtl::ToVisualOrder(std::string_view(p, static_cast<size_t>(cut - p)), direction);
      lines.push_back({shown, ImGui::CalcTextSize(shown.c_str()).x, rtl});
      // Blanks at the break are dropped, so the next line does not begin with them.
      p = cut;
      while (p < stop && (*p == ' ' || *p == '\t')) ++p;
    }
    if (end == shaped.size()) break;
    start = end + 1;
  }

  float widest = 0.0f;
  for (const Line& line : lines) widest = std::max(widest, line.width);
  const float available = ImGui::GetContentRegionAvail().x;
  const float block = available > 0.0f ? std::max(widest, std::min(width, available)) : widest;
  const float x = ImGui::GetCursorPosX();
  for (const Line& line : lines) {
    ImGui::SetCursorPosX(line.rtl ? x + block - line.width : x);
    ImGui::TextUnformatted(line.text.c_str());
  }
}

void ScriptSystem::Impl::BindUiItems() {
  Impl* host = this;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  GameContext* c = context;
  LuaRef ui = lua->Globals().Get("ui");

  ui.Set("menu", lua->Function([host, c](LuaArgs& a) {
    const std::string title = a.String(1);
    const LuaFunction fn = a.Function(2);
    if (!c->hud.ui_frame_open) return;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The pivot makes this the window's centre, slightly below the middle: (960, 594) on a 1920 by
    // 1080 display. It is set every frame because the window resizes itself to its content.
    ImGui::SetNextWindowPos(ImVec2(0.5f * display.x, 0.55f * display.y), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(0.0f, 0.0f), ImVec2(0.95f * display.x, 0.88f * display.y));
    ImGui::SetNextWindowBgAlpha(0.6f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(28.0f, 22.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10.0f, 12.0f));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoSavedSettings;
    // The "##" hides the title while keeping it as the window's ID, so two menus with the same
    // title in one frame share a window.
    ImGui::Begin(("##menu_" + title).c_str(), nullptr, flags);
    if (!title.empty()) {
      ImFont* titleFont = static_cast<ImFont*>(c->hud.title_font);
      if (titleFont) ImGui::PushFont(titleFont);
      const std::string shown = rtl::ToVisualOrder(title, -1);
      // Measured while the title font is pushed, since CalcTextSize uses the current font.
      const float width = ImGui::CalcTextSize(shown.c_str()).x;
      ImGui::SetCursorPosX(std::max((ImGui::GetWindowWidth() - width) / 2.0f, ImGui::GetCursorPosX()));
      ImGui::TextUnformatted(shown.c_str());
      if (titleFont) ImGui::PopFont();
      ImGui::Spacing();
    }
    ImFont* uiFont = static_cast<ImFont*>(c->hud.ui_font);
    if (uiFont) ImGui::PushFont(uiFont);

    // Starts again at zero so that the first button of this menu can take the default focus.
    host->menu_item_count = 0;
    const ImGuiIO& io = ImGui::GetIO();
    bool mouseHeld = false;
    for (bool down : io.MouseDown) mouseHeld = mouseHeld || down;
    // The mode lasts between calls: it changes only when the mouse or the navigation inputs are
    // used.
    if (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f || mouseHeld) host->menu_mouse_mode = true;
    const bool navigated = NavPressedOnce(ImGuiNavInput_Activate) || NavPressedOnce(ImGuiNavInput_Cancel) ||
                           NavPressedOnce(ImGuiNavInput_DpadUp) || NavPressedOnce(ImGuiNavInput_DpadDown) ||
                           NavPressedOnce(ImGuiNavInput_LStickUp) || NavPressedOnce(ImGuiNavInput_LStickDown) ||
                           KeyPressedOnce(ImGuiKey_UpArrow) || KeyPressedOnce(ImGuiKey_DownArrow) ||
                           KeyPressedOnce(ImGuiKey_Enter) || KeyPressedOnce(ImGuiKey_Space) ||
                           KeyPressedOnce(ImGuiKey_Escape);
    // Tested after the mouse, so a navigation press wins when both happen in one frame.
    if (navigated) host->menu_mouse_mode = false;

    // Every menu starts centred; a script's ui.center(false) holds until the next menu begins.
    host->ui_centring = true;
    host->in_menu = true;
    // A script error comes back in the result, so the font, the window and the style values are
    // still unwound below before it is reported.
    const LuaResult result = fn.Call();
    host->in_menu = false;

    if (uiFont) ImGui::PopFont();
    // ImGui needs End after every Begin, whatever Begin returned.
    ImGui::End();
    ImGui::PopStyleVar(2);
    if (!result.ok) host->ReportScriptError("ui.menu", result.error.empty() ? "Unknown exception" : result.error);
  }));

  ui.Set("button", lua->Function([host, c](LuaArgs& a) {
    const std::string label = a.String(1);
    if (!c->hud.ui_frame_open) return a.Return(false);
    host->CenterUiItem(kItemWidth);
    const bool clicked = ImGui::Button(rtl::ToVisualOrderKeepId(label).c_str(), ImVec2(kItemWidth, 0.0f));
    StoreRect(host->ui_item_rects, label);
    // Only the first button, and only in the frame where the window appears; doing this every
    // frame would keep pulling the focus back from where the player moved it.
    if (host->menu_item_count == 0 && ImGui::IsWindowAppearing()) {
      ImGui::SetItemDefaultFocus();
      // Shows the focus frame at once for keyboard or pad players, while mouse users do not see
      // it.
      if (!host->menu_mouse_mode) ImGui::GetCurrentContext()->NavDisableHighlight = false;
    }
    ++host->menu_item_count;
    // ImGui 1.86 activates a focused button with Space only; Enter counts here too.
    const bool entered = ImGui::IsItemFocused() && KeyPressedOnce(ImGuiKey_Enter);
    return a.Return(clicked || entered);
  }));

  ui.Set("input", lua->Function([host, c](LuaArgs& a) {
    const std::string label = a.String(1);
    const std::optional<std::string> fallback = a.OptString(2);
    // The fallback counts only the first time a label is seen; after that the stored text stays.
    // It is returned even when no UI frame is open.
    auto entry = host->ui_text_fields.try_emplace(label, fallback.value_or(std::string())).first;
    if (c->hud.ui_frame_open) {
      char buffer[kFieldBytes] = {};
      // The zeroed buffer and the limit of 255 bytes keep the text terminated. A longer stored
      // text is shown cut but returned whole until the field is edited, when the buffer replaces
      // it.
      std::strncpy(buffer, entry->second.c_str(), kFieldBytes - 1);
      host->CenterUiItem(kItemWidth);
      ImGui::SetNextItemWidth(kItemWidth);
      // The label shows as the hint inside the empty field; the "##" form only serves as its ID.
      if (ImGui::InputTextWithHint(("##" + label).c_str(), rtl::ToVisualOrder(label).c_str(), buffer, kFieldBytes))
        entry->second = buffer;
      StoreRect(host->ui_item_rects, label);
    }
    return a.Return(entry->second);
  }));

  ui.Set("text", lua->Function([host, c](LuaArgs& a) {
    const std::string text = a.String(1);
    if (!c->hud.ui_frame_open) return;
    // ImGui lays text out from left to right only, so right-to-left text takes its own wrapping
    // path.
    if (rtl::ContainsRtl(text)) {
      host->DrawWrappedText(text, kTextWrap);
      return;
    }
    // The wrap position is an x within the window, not a width, so the cursor is added: from 28
    // the text wraps at 448.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kTextWrap);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
  }));

  ui.Set("space", lua->Function([c, gate](LuaArgs& a) {
    const double pixels = a.OptNumber(1).value_or(10.0);
    if (c->hud.ui_frame_open && gate->Check("ui.space", {pixels})) ImGui::Dummy(ImVec2(1.0f, static_cast<float>(pixels)));
  }));
  ui.Set("center", lua->Function([host](LuaArgs& a) { host->ui_centring = a.OptBool(1).value_or(true); }));
  ui.Set("back", lua->Function([c](LuaArgs& a) {
    // While a text field has the keyboard, Escape belongs to that field and must not also leave
    // the menu.
    if (!c->hud.ui_frame_open || ImGui::GetIO().WantTextInput) return a.Return(false);
    return a.Return(KeyPressedOnce(ImGuiKey_Escape) || NavPressedOnce(ImGuiNavInput_Cancel));
  }));
  ui.Set("same_line", lua->Function([host, c](LuaArgs&) {
    if (!c->hud.ui_frame_open || !host->in_menu) return;
    ImGui::SameLine();
    // Remembered for CenterUiItem, which compares the next item's cursor with it exactly.
    const ImVec2 cursor = ImGui::GetCursorPos();
    host->same_line_pos[0] = cursor.x;
    host->same_line_pos[1] = cursor.y;
  }));
  ui.Set("size", lua->Function([c](LuaArgs& a) {
    if (!c->hud.ui_frame_open) return a.Return(0.0, 0.0);
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    return a.Return(static_cast<double>(size.x), static_cast<double>(size.y));
  }));
  ui.Set("rect", lua->Function([host](LuaArgs& a) {
    // Looks up the rectangle last stored for a button or input label, and gives nil if there is
    // none. Corners become position and size: (100, 50) to (460, 80) is returned as {100, 50, 360,
    // 30}.
    auto found = host->ui_item_rects.find(a.String(1));
    if (found == host->ui_item_rects.end()) return a.Return(kLuaNil);
    const std::array<float, 4>& r = found->second;
    LuaRef table = a.NewTable();
    table.RawSet(1, static_cast<double>(r[0]));
    table.RawSet(2, static_cast<double>(r[1]));
    table.RawSet(3, static_cast<double>(r[2] - r[0]));
    table.RawSet(4, static_cast<double>(r[3] - r[1]));
    return a.Return(table);
  }));

  ui.Set("image", lua->Function([host, c, gate](LuaArgs& a) {
    const std::string path = ScriptFilePath(*c, "ui.image", a.String(1));
    const LuaRef options = a.OptTable(2);
    if (!c->hud.ui_frame_open || !c->load_ui_image) return a.Return(0, 0);
    int imageW = 0, imageH = 0;
    void* texture = c->load_ui_image(path, imageW, imageH);
    if (!texture) return a.Return(0, 0);

    float w = options.IsNil() ? 0.0f : OptionNumber(options, "w", 0.0f, *gate);
    float h = options.IsNil() ? 0.0f : OptionNumber(options, "h", 0.0f, *gate);
    // With neither side given the image's own size is used; with one, the other follows the
    // proportions. A 200 by 100 image with w = 50 gets h = 25. The tests on the image's size avoid
    // a division by zero.
    if (w <= 0.0f && h <= 0.0f) {
      w = static_cast<float>(imageW);
      h = static_cast<float>(imageH);
    } else if (w <= 0.0f) {
      w = imageH > 0 ? imageW * h / imageH : 0.0f;
    } else if (h <= 0.0f) {
      h = imageW > 0 ? imageH * w / imageW : 0.0f;
    }
    ImVec2 uv0(0.0f, 0.0f), uv1(1.0f, 1.0f);
    ImVec4 tint(1.0f, 1.0f, 1.0f, 1.0f);
    float ax = 0.0f, ay = 0.0f, x = 0.0f, y = 0.0f, angle = 0.0f;
    if (!options.IsNil()) {
      const LuaRef uv = options.Get("uv");
      if (uv.Type() == LuaType::Table) {
        // Missing elements fall back to the full image, so {0.5} alone selects its right half.
        uv0 = ImVec2(ElementNumber(uv, 1, 0.0f, *gate), ElementNumber(uv, 2, 0.0f, *gate));
        uv1 = ImVec2(ElementNumber(uv, 3, 1.0f, *gate), ElementNumber(uv, 4, 1.0f, *gate));
      }
      const LuaRef color = options.Get("color");
      if (color.Type() == LuaType::Table)
        tint = ImVec4(ElementNumber(color, 1, 1.0f, *gate), ElementNumber(color, 2, 1.0f, *gate),
                      ElementNumber(color, 3, 1.0f, *gate), 1.0f);
      // Opacity comes from `alpha` only; a fourth element in `color` is not read.
      tint.w = std::clamp(OptionNumber(options, "alpha", 1.0f, *gate), 0.0f, 1.0f);
      const LuaRef align = options.Get("align");
      if (align.Type() == LuaType::Table) {
        ax = ElementNumber(align, 1, 0.0f, *gate);
        ay = ElementNumber(align, 2, 0.0f, *gate);
      }
      x = OptionNumber(options, "x", 0.0f, *gate);
      y = OptionNumber(options, "y", 0.0f, *gate);
      angle = OptionNumber(options, "angle", 0.0f, *gate);
    }
    // Inside a menu the image is an item in the layout, so x, y, align and angle have no effect
    // there.
    if (host->in_menu) {
      ImGui::Image(texture, ImVec2(w, h), uv0, uv1, tint, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    } else {
      // `align` chooses which point of the image sits at x, y: 0 is the left or top edge, 1 the
      // right or bottom. With x = 100 and w = 50 the centre is at 125 for 0 and at 75 for 1.
      const ImVec2 centre(x + (0.5f - ax) * w, y + (0.5f - ay) * h);
      const float radians = angle * 0.017453292f;
      const float cs = std::cos(radians), sn = std::sin(radians);
      // Rotates an offset about the centre. Screen y points down, so a positive angle turns
      // clockwise: at 90 degrees (10, 0) becomes (0, 10).
      auto corner = [&](float dx, float dy) { return ImVec2(centre.x + dx * cs - dy * sn, centre.y + dx * sn + dy * cs); };
      // The background list draws behind all windows, in screen coordinates. Corners and texture
      // coordinates must run in the same order, clockwise from the top left.
      ImGui::GetBackgroundDrawList()->AddImageQuad(
          texture, corner(-w / 2, -h / 2), corner(w / 2, -h / 2), corner(w / 2, h / 2), corner(-w / 2, h / 2),
          ImVec2(uv0.x, uv0.y), ImVec2(uv1.x, uv0.y), ImVec2(uv1.x, uv1.y), ImVec2(uv0.x, uv1.y),
          ImGui::ColorConvertFloat4ToU32(tint));
    }
    // The image's own size, not the size it was drawn at.
    return a.Return(imageW, imageH);
  }));

  ui.Set("simulate", lua->Function([host, gate](LuaArgs& a) {
    const std::string kind = a.String(1);
    auto badKind = [&] {
      host->ReportScriptError("ui.simulate", "unknown kind \"" + kind + "\" (mouse, key, pad or text)");
    };
    if (kind == "mouse") {
      if (a.IsNil(2) || a.IsNil(3)) return badKind();
      const float x = static_cast<float>(a.Number(2));
      const float y = static_cast<float>(a.Number(3));
      const bool down = a.IsNil(4) ? false : a.Bool(4);
      if (!gate->Check("ui.simulate", {x, y})) return;
      // The values are captured by copy because the action runs later, in the flush. Mouse actions
      // overwrite the same fields, so a press and a release queued before one flush leave only the
      // release; a click needs a flush between them.
      host->ui_input_queue.push_back([host, x, y, down](ImGuiIO&) {
        host->ui_mouse_given = true;
        host->ui_mouse_pos[0] = x;
        host->ui_mouse_pos[1] = y;
        host->ui_mouse_held = down;
      });
    } else if (kind == "key" || kind == "pad") {
      if (a.IsNil(2)) return badKind();
      const std::string name = a.String(2);
      const bool down = a.IsNil(3) ? true : a.Bool(3);
      const bool pad = kind == "pad";
      const int code = UiKeyCode(name, pad);
      if (code < 0) {
        host->ReportScriptError("ui.simulate", "unknown " + kind + " \"" + name + "\"");
        return;
      }
      if (pad) {
        // A release is stored as 0 rather than erased; the flush removes it. As with the mouse,
        // press and release need separate flushes.
        host->ui_input_queue.push_back([host, code, down](ImGuiIO&) { host->ui_held_nav[code] = down ? 1.0f : 0.0f; });
      } else {
        // Keys need no held copy: the back end changes KeysDown only on real key events, so the
        // value set here stays until another action or event changes it.
        host->ui_input_queue.push_back([code, down](ImGuiIO& io) {
          const int index = io.KeyMap[code];
          if (index >= 0 && index < IM_ARRAYSIZE(io.KeysDown)) io.KeysDown[index] = down;
        });
      }
    } else if (kind == "text") {
      if (a.IsNil(2)) return badKind();
      const std::string text = a.String(2);
      host->ui_input_queue.push_back([text](ImGuiIO& io) { io.AddInputCharactersUTF8(text.c_str()); });
    } else {
      badKind();
    }
  }));
}

// Runs each queued action once, in order, then applies the held mouse and pad state, which has to
// be repeated at every flush.
void ScriptSystem::FlushSimulatedUiInput() {
  Impl& s = *m_impl;
  // There is no IO to write to without a context. The queue is dropped so that old input does not
  // arrive once one exists.
  if (!ImGui::GetCurrentContext()) {
    s.ui_input_queue.clear();
    return;
  }
  ImGuiIO& io = ImGui::GetIO();
  for (const std::function<void(ImGuiIO&)>& action : s.ui_input_queue) action(io);
  s.ui_input_queue.clear();
  // The back end has just rewritten these from the real devices; what a script holds goes on top.
  if (s.ui_mouse_given) {
    // Also applied in the flush that releases the button, so the release lands at the simulated
    // position and not at the real pointer.
    io.MousePos = ImVec2(s.ui_mouse_pos[0], s.ui_mouse_pos[1]);
    // Combined with the real button, so a simulated release does not let go of one the player is
    // holding.
    io.MouseDown[0] = io.MouseDown[0] || s.ui_mouse_held;
    if (!s.ui_mouse_held) s.ui_mouse_given = false;  // a release hands the pointer back
  }
  bool padUsed = false;
  for (auto& [input, value] : s.ui_held_nav) {
    // The stronger of the real and the simulated input counts.
    io.NavInputs[input] = std::max(io.NavInputs[input], value);
    padUsed = true;
  }
  // With no real pad connected the back end leaves this flag off, and ImGui would not treat the
  // simulated buttons as gamepad input.
  if (padUsed) io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
  // Entries at 0 are releases and go after this flush; erase returns the next iterator, which
  // keeps the loop valid.
  for (auto it = s.ui_held_nav.begin(); it != s.ui_held_nav.end();) it = it->second > 0.0f ? std::next(it) : s.ui_held_nav.erase(it);
}

}  // namespace qs
