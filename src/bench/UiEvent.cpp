// UI input events made from ImGuiIO and put back into it: the stand-in for the newer library's
// input event queue, which the replay records and replays.
#include "bench/UiEvent.h"

#include <cfloat>
#include <cstring>

#include <imgui.h>

namespace qs {
namespace {

constexpr int kUiKeyCount = 512;  // ImGuiIO::KeysDown
constexpr int kUiButtonCount = 5;  // ImGuiIO::MouseDown

// Takes the next number from the caller's counter, so ids run on across calls as long as the same
// counter is passed.
UiEvent MakeEvent(int32_t type, int32_t source, uint32_t& nextId) {
  UiEvent event;
  event.type = type;
  event.source = source;
  event.id = nextId++;
  return event;
}

void AddKey(std::vector<UiEvent>& out, int32_t key, uint32_t& nextId) {
  UiEvent event = MakeEvent(kUiKey, kUiSourceKeyboard, nextId);
  event.key.key = key;
  event.key.down = 1;
  event.key.analog = 1.0f;
  out.push_back(event);
}

// Null for any other key, which lets ApplyUiEvents ignore codes it doesn't know.
bool* ModifierFlag(ImGuiIO& io, int32_t key) {
  switch (key) {
    case kUiKeyModCtrl: return &io.KeyCtrl;
    case kUiKeyModShift: return &io.KeyShift;
    case kUiKeyModAlt: return &io.KeyAlt;
    case kUiKeyModSuper: return &io.KeySuper;
    default: return nullptr;
  }
}

}  // namespace

// Describes the state at this moment, not changes: a held key gives a down event on every call and
// a release gives none. Replaying therefore needs ClearUiInput before ApplyUiEvents, or keys would
// stay down. The position is always sent; with button 0 held and the wheel turned, a nextId of 7
// gives ids 7, 8 and 9 and ends at 10.
std::vector<UiEvent> UiEventsFromIo(const ImGuiIO& io, uint32_t& nextId) {
  std::vector<UiEvent> out;
  UiEvent pos = MakeEvent(kUiMousePos, kUiSourceMouse, nextId);
  pos.mouse = {io.MousePos.x, io.MousePos.y, 0};
  out.push_back(pos);
  for (int b = 0; b < kUiButtonCount; ++b) {
    if (!io.MouseDown[b]) continue;
    UiEvent button = MakeEvent(kUiMouseButton, kUiSourceMouse, nextId);
    button.button.button = b;
    button.button.down = 1;
    out.push_back(button);
  }
  if (io.MouseWheel != 0.0f || io.MouseWheelH != 0.0f) {
    UiEvent wheel = MakeEvent(kUiMouseWheel, kUiSourceMouse, nextId);
    // Horizontal goes in x and vertical in y; ApplyUiEvents reads them back the same way.
    wheel.mouse = {io.MouseWheelH, io.MouseWheel, 0};
    out.push_back(wheel);
  }
  for (int k = 0; k < kUiKeyCount; ++k)
    if (io.KeysDown[k]) AddKey(out, k, nextId);
  if (io.KeyCtrl) AddKey(out, kUiKeyModCtrl, nextId);
  if (io.KeyShift) AddKey(out, kUiKeyModShift, nextId);
  if (io.KeyAlt) AddKey(out, kUiKeyModAlt, nextId);
  if (io.KeySuper) AddKey(out, kUiKeyModSuper, nextId);
  for (const ImWchar c : io.InputQueueCharacters) {
    UiEvent text = MakeEvent(kUiText, kUiSourceKeyboard, nextId);
    text.text.character = c;
    out.push_back(text);
  }
  if (io.AppFocusLost) {
    UiEvent focus = MakeEvent(kUiFocus, kUiSourceNone, nextId);
    focus.focus.focused = 0;
    out.push_back(focus);
  }
  return out;
}

// Empties the fields that UiEventsFromIo reads, so nothing live mixes with the recorded events. A
// position of -FLT_MAX is ImGui's mark for no mouse.
void ClearUiInput(ImGuiIO& io) {
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  for (bool& down : io.MouseDown) down = false;
  io.MouseWheel = 0.0f;
  io.MouseWheelH = 0.0f;
  for (bool& down : io.KeysDown) down = false;
  io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
  io.InputQueueCharacters.resize(0);
  io.AppFocusLost = false;
}

void ApplyUiEvents(ImGuiIO& io, const uint8_t* bytes, size_t size) {
  // A trailing piece shorter than a whole record is ignored. Records are copied out because the
  // bytes need not be aligned for UiEvent.
  for (size_t at = 0; at + sizeof(UiEvent) <= size; at += sizeof(UiEvent)) {
    UiEvent event;
    std::memcpy(&event, bytes + at, sizeof event);
    switch (event.type) {
      case kUiMousePos: io.MousePos = ImVec2(event.mouse.x, event.mouse.y); break;
      case kUiMouseWheel:
        // Wheel events add up, so what io held before would be counted in too.
        io.MouseWheelH += event.mouse.x;
        io.MouseWheel += event.mouse.y;
        break;
      case kUiMouseButton:
        // The index comes from recorded bytes, so it is checked before it reaches the array.
        if (event.button.button >= 0 && event.button.button < kUiButtonCount)
          io.MouseDown[event.button.button] = event.button.down != 0;
        break;
      case kUiKey:
        // Codes 0 to 511 index KeysDown and only the others are tried as modifiers, so the
        // modifier codes must stay outside that range.
        if (event.key.key >= 0 && event.key.key < kUiKeyCount) io.KeysDown[event.key.key] = event.key.down != 0;
        else if (bool* flag = ModifierFlag(io, event.key.key)) *flag = event.key.down != 0;
        break;
      case kUiText:
        io.AddInputCharacter(event.text.character);  // past this library's range: its invalid mark
        break;
      case kUiFocus: io.AddFocusEvent(event.focus.focused != 0); break;
      default: break;  // a kind this build doesn't make
    }
  }
}

}  // namespace qs
