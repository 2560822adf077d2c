// The game's 19 named actions, a move vector and a look vector, made once a frame from the window's
// keys and mouse buttons and the first gamepad. Each action has four bindings (a key, a second key,
// a mouse button, a gamepad button; GLFW codes, -1 none, 100 and 101 the left and right triggers);
// the settings menu rebinds them by capturing the next press, the settings file keeps them in its
// "input" object (Load / Save), and the labels are what menus and scripts show for a binding.
//
// Use: Update(window) once a frame after the window's poll; then Down / Pressed by action index,
// MoveVector and LookVector. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <glm/vec2.hpp>
#include <nlohmann/json_fwd.hpp>

namespace qs {

class Window;

class InputMap {
 public:
  static constexpr int kActionCount = 19;
  // Action indices, in the order of the settings file and the menus.
  enum Action : int {
    kForward, kBack, kLeft, kRight, kJump, kSprint, kUse, kGrab, kThrow, kFly, kFlyUp, kFlyDown,
    kRespawn, kPause, kView, kCrouch, kHolster, kSwitchWeapon, kGrapple,
  };
  static constexpr int kLeftTrigger = 100;  // pad codes beyond GLFW's 15 gamepad buttons
  static constexpr int kRightTrigger = 101;

  // The first gamepad as one frame reads it; the replay records or replaces it through pad_hook.
  struct PadState {
    bool connected = false;
    uint8_t buttons[16] = {};  // GLFW's 15 gamepad buttons, then one spare
    float axes[6] = {0.0f, 0.0f, 0.0f, 0.0f, -1.0f, -1.0f};  // left x, y, right x, y, left, right trigger
  };

  struct Binding {
    int32_t key = -1;
    int32_t second_key = -1;
    int32_t mouse = -1;
    int32_t pad = -1;
  };

  std::function<void(PadState&)> pad_hook;  // called every Update; what it leaves is the pad
  Binding bindings[kActionCount];
  float mouse_sensitivity = 0.1f;  // degrees per pixel
  bool mouse_look = true;
  float stick_sensitivity = 160.0f;  // degrees per second at full deflection
  bool invert_y = false;
  bool simulated[kActionCount] = {};  // held from outside (script input simulation)
  glm::vec2 simulated_move{0.0f, 0.0f};
  bool vr[kActionCount] = {};  // pressed by the VR controllers this frame
  glm::vec2 vr_move{0.0f, 0.0f};  // the VR walking stick: x right, y forward
  const Window* window = nullptr;  // of the last Update
  struct {
    bool connected = false;
    uint8_t buttons[16] = {};
    uint8_t prev_buttons[16] = {};
    float axes[6] = {0.0f, 0.0f, 0.0f, 0.0f, -1.0f, -1.0f};
  } pad;
  bool down[kActionCount] = {};
  bool prev_down[kActionCount] = {};
  int32_t rebind_action = -1;
  bool rebind_pad = false;
  int32_t rebind_wait = 0;

  // Starts with the default bindings.
  InputMap();

  // Once a frame after the window's poll: reads the gamepad, serves a pending rebind, and sets this
  // frame's action states.
  void Update(const Window& window);
  // Held this frame; false for an index outside 0..18.
  bool Down(int action) const;
  // Down this frame and not in the previous one.
  bool Pressed(int action) const;
  // Keys, left stick and the simulated stick (dead zone 0.2): x to the right, y forward, length <= 1.
  glm::vec2 MoveVector() const;
  // Mouse movement and right stick (dead zone 0.15, squared response) in degrees: yaw, pitch change.
  glm::vec2 LookVector(float dt) const;

  // The next press, after two frames' wait, becomes the action's key or mouse button (pad false) or
  // its gamepad button (pad true); the other half of the binding stays. Every action reads up
  // meanwhile. Nothing for an index outside 0..18.
  void BeginRebind(int action, bool pad_button);
  // Every action's default bindings.
  void ResetDefaults();

  // The action with exactly that name (case-sensitive), or nothing.
  static std::optional<int> ActionIndex(const std::string& name);
  // The action's name; "" for an index outside 0..18.
  static const char* ActionName(int action);

  // Takes the sensitivities, invert_y and each well-formed binding (an array of exactly four numbers,
  // each within 32 bits, truncated) from a settings "input" object; anything else keeps its value.
  void Load(const nlohmann::json& value);
  // The settings "input" object: sensitivities, invert_y and every action's four codes.
  nlohmann::json Save() const;

  // GLFW's printable name in upper case, else "Space", "Esc", ..., "F1".."F25", "Key <code>";
  // "" for a negative code.
  static std::string KeyName(int key);
  // "Left Mouse" / "Right Mouse" / "Middle Mouse", else "<key> / <second key>"; "-" when unbound.
  std::string KeyBindingLabel(int action) const;
  // The gamepad button's name ("A", ..., "LT", "RT"); "-" when unbound.
  std::string PadButtonName(int action) const;
  // The VR controller input shown for the action; "-" for those VR plays differently.
  static std::string VrControlName(int action);
  // The VR name in VR, else the pad name with a gamepad connected, else the key binding label.
  std::string BindingLabel(int action, bool vr) const;

 private:
  void ReadGamepad();
  void ServeRebind();
  bool PadCodeDown(int code) const;
};

}  // namespace qs
