// The UI input event record of replay files: 28 bytes laid out as the newer UI library's input event
// queue holds them. This build's UI library (Dear ImGui 1.86) has no such queue, so the records are
// made from what the back ends wrote into ImGuiIO in a frame and applied to ImGuiIO on playback.
// The key field holds this build's key code (GLFW's, or one of the kUiKeyMod codes below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ImGuiIO;

namespace qs {

enum UiEventType : int32_t {
  kUiMousePos = 1,
  kUiMouseWheel = 2,
  kUiMouseButton = 3,
  kUiKey = 5,
  kUiText = 6,
  kUiFocus = 7,
};

enum UiEventSource : int32_t { kUiSourceNone = 0, kUiSourceMouse = 1, kUiSourceKeyboard = 2 };

// Modifier keys, beyond the 512 key codes the library indexes.
constexpr int32_t kUiKeyModCtrl = 0x1000;
constexpr int32_t kUiKeyModShift = 0x1001;
constexpr int32_t kUiKeyModAlt = 0x1002;
constexpr int32_t kUiKeyModSuper = 0x1003;

struct UiMousePayload {  // the position and the wheel
  float x, y;
  int32_t mouse_source;
};
struct UiButtonPayload {
  int32_t button;
  uint8_t down;
  uint8_t fill[3];
  int32_t mouse_source;
};
struct UiKeyPayload {
  int32_t key;
  uint8_t down;
  uint8_t fill[3];
  float analog;
};
struct UiTextPayload {
  uint32_t character;
  uint8_t fill[8];
};
struct UiFocusPayload {
  uint8_t focused;
  uint8_t fill[11];
};

struct UiEvent {
  int32_t type = 0;
  int32_t source = 0;
  uint32_t id = 0;  // renumbered on playback
  union {
    uint8_t payload[12] = {};
    UiMousePayload mouse;
    UiButtonPayload button;
    UiKeyPayload key;
    UiTextPayload text;
    UiFocusPayload focus;
  };
  uint8_t added_by_test_engine = 0;
  uint8_t fill[3] = {};
};
static_assert(sizeof(UiEvent) == 28, "the replay file's UI event record");
static_assert(offsetof(UiEvent, payload) == 12 && offsetof(UiEvent, added_by_test_engine) == 24);

// The events that stand for this frame's UI input as io holds it before the UI's new frame: the
// mouse position, each button and key held (modifiers as kUiKeyMod codes), the wheel when turned,
// each typed character, and a focus loss. Ids count up from nextId.
std::vector<UiEvent> UiEventsFromIo(const ImGuiIO& io, uint32_t& nextId);
// Drops the live input from io: no mouse, no button, key, modifier, wheel or typed character.
void ClearUiInput(ImGuiIO& io);
// Applies whole records in order onto io; a trailing part of a record is left out.
void ApplyUiEvents(ImGuiIO& io, const uint8_t* bytes, size_t size);

}  // namespace qs
