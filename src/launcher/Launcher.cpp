// The launcher window: a remembered choice answered without a window, else one Dear ImGui window on
// GLFW and OpenGL with the update panel and the three ways to play, until one is chosen.
#include "launcher/Launcher.h"

#include "app/core/Files.h"
#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "ui/UiKeyTaps.h"
#include "app/core/Window.h"
#include "launcher/LauncherUpdate.h"
#include "platform/Desktop.h"
#include "platform/Process.h"
#include "ui/Fonts.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <nlohmann/json.hpp>
#include <stb_image_write.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace qs::launcher {
namespace {

// The numbers up to kHeightWithOffer are window sizes; kPanelHeight below is a floor in pixels,
// which PanelHeight raises when the text needs more.
constexpr int kWidth = 640;
constexpr int kHeight = 500;
constexpr int kHeightWithOffer = 610;
// Comes before kPressFrame, so with both hooks set the picture is written before a pressed choice
// closes the window.
constexpr int kScreenshotFrame = 90;
constexpr int kPressFrame = 100;
const ImVec4 kDim{0.62f, 0.65f, 0.70f, 1.0f};
const ImVec2 kPanelInset{14.0f, 10.0f};  // the update panel's text from its left and top edges
constexpr float kPanelHeight = 92.0f;
constexpr int kMaxNoteLines = 3;  // the feed's notes aren't signed: they may never crowd out the button
const ImVec4 kBackground{0.06f, 0.07f, 0.09f, 1.0f};

// Filled by SetUpUi. The fonts belong to ImGui's atlas, so the pointers are dead once ShutDownUi
// destroys the context.
struct LauncherFonts {
  ImFont* normal = nullptr;
  ImFont* button = nullptr;
  ImFont* title = nullptr;
};

// What one run of the window knows and decides.
struct Session {
  Window window;
  UiKeyTaps key_taps;
  LauncherFonts fonts;
  Mode preselected = Play;
  // Starts as Quit, so closing the window without choosing returns Quit.
  Mode answer = Quit;
  bool remember = false;
  bool quit = false;
  // Set beside quit when the update has been handed over; it only tells Run which line to log.
  bool updating = false;
  int frame = 0;
  std::string press;  // QS_LAUNCHER_PRESS
};

// Needs the window created first. The order matters: the context before style and fonts, and the
// back ends last, because they attach to that context.
void SetUpUi(Session& s) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Without this ImGui would save its window layout to a file in the working folder.
  io.IniFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.FrameRounding = 6.0f;
  style.WindowPadding = ImVec2(32.0f, 26.0f);
  style.ItemSpacing = ImVec2(10.0f, 8.0f);
  style.Colors[ImGuiCol_WindowBg] = kBackground;
  style.Colors[ImGuiCol_Button] = ImVec4(0.16f, 0.29f, 0.48f, 1.0f);
  style.Colors[ImGuiCol_ButtonHovered] = ImVec4(0.22f, 0.40f, 0.66f, 1.0f);
  style.Colors[ImGuiCol_ButtonActive] = ImVec4(0.12f, 0.24f, 0.42f, 1.0f);

  // The built-in fonts are static bytes: the atlas never owns them.
  const std::span<const uint8_t> ui = BuiltInUiFont();
  const std::span<const uint8_t> bold = BuiltInTitleFont();
  s.fonts.normal = AddFontWithFallbacks(ui.data(), ui.size(), 18.0f, {});
  s.fonts.button = AddFontWithFallbacks(ui.data(), ui.size(), 22.0f, {});
  s.fonts.title = AddFontWithFallbacks(bold.data(), bold.size(), 40.0f, {});

  // With true the back end installs its own GLFW callbacks and passes events on to those set
  // before it.
  ImGui_ImplGlfw_InitForOpenGL(s.window.handle, true);
  ImGui_ImplOpenGL3_Init("#version 450");
}

// Undoes SetUpUi in reverse: the back ends need the ImGui context and the window's OpenGL context
// to release what they hold, so both must still exist when they shut down.
void ShutDownUi(Session& s) {
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  s.window.Destroy();
}

// Draws one way to play and, when it is pressed, records the answer and ends Run's loop. A
// disabled button is drawn dimmed and can't be clicked.
void ChoiceButton(Session& s, Mode mode, const char* label, const char* description, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  ImGui::PushFont(s.fonts.button);
  const bool preselected = mode == s.preselected;
  if (preselected) ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.20f, 0.42f, 0.70f, 1.0f));
  bool clicked = ImGui::Button(label, ImVec2(-1.0f, 48.0f));
  // Frame counts before it draws, so 1 is the first frame. Asking for focus on later frames could
  // pull it back from where the player moved it.
  if (preselected && s.frame == 1) ImGui::SetItemDefaultFocus();
  if (preselected) ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::TextColored(kDim, "%s", description);
  ImGui::Spacing();
  ImGui::EndDisabled();
  // The hook doesn't go through ImGui, so it has to test enabled itself; otherwise it could choose
  // VR where none is present.
  if (s.frame == kPressFrame && enabled && s.press == ModeWord(mode)) clicked = true;
  if (clicked) {
    s.answer = mode;
    s.preselected = mode;
    s.quit = true;
  }
}

// The notes as they fit the panel: at most kMaxNoteLines wrapped lines, control characters shown as
// blanks, and "..." where they were cut.
std::string NotesThatFit(const std::string& notes, float wrapWidth) {
  // The half pixel absorbs rounding: with 18-pixel lines the limit is 54.5, so three lines (54)
  // pass and four (72) don't.
  const float most = kMaxNoteLines * ImGui::GetTextLineHeight() + 0.5f;
  auto fits = [&](const std::string& text) { return ImGui::CalcTextSize(text.c_str(), nullptr, false, wrapWidth).y <= most; };
  std::string clean = notes;
  for (char& c : clean)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) c = ' ';
  if (fits(clean)) return clean;
  // The longest start that fits with its mark, found by halving: notes may be long.
  size_t low = 0, high = clean.size();
  while (low < high) {
    // Rounding up keeps the loop moving: with low 4 and high 5, mid is 5, and either low becomes 5
    // or high becomes 4. Rounded down, mid would be 4 and low could stay there forever.
    const size_t mid = (low + high + 1) / 2;
    if (fits(clean.substr(0, mid) + "...")) low = mid;
    else high = mid - 1;
  }
  while (low > 0 && (static_cast<unsigned char>(clean[low]) & 0xC0) == 0x80) --low;  // never half a UTF-8 letter
  // clean[low] is the first byte cut off. If the cut fell inside "é" (bytes C3 A9), the step back
  // above moved low from 1 to 0, dropping both bytes.
  return clean.substr(0, low) + "...";
}

// The update panel's height for what it shows this frame: the failure's sentence wrapped to the
// panel and its button whole under it, or the notes as they fit and the button; never below the
// panel's usual 92 pixels.
float PanelHeight(const UpdateState& state, const std::string& failure, const std::string& notes, float width) {
  // This sum mirrors what UpdatePanel draws, so a change to either needs the other. With 18-pixel
  // text, 24-pixel buttons and gaps of 8, no notes gives 10 + 18 + 8 + 24 + 10 = 70, raised to 92;
  // three lines of notes add 8 + 54 and give 132.
  const float gap = ImGui::GetStyle().ItemSpacing.y;
  const float row = ImGui::GetFrameHeight();  // a button or the progress bar
  float height = kPanelInset.y + ImGui::GetTextLineHeight();
  if (state.failed) {
    height += gap + ImGui::CalcTextSize(failure.c_str(), nullptr, false, width - 2.0f * kPanelInset.x).y;
    if (!state.info.page.empty()) height += gap + row;
  } else {
    if (!state.downloading && !notes.empty())
      height += gap + ImGui::CalcTextSize(notes.c_str(), nullptr, false, width - 2.0f * kPanelInset.x).y;
    height += gap + row;
  }
  return std::max(kPanelHeight, height + kPanelInset.y);
}

// The caller holds state.mutex, so info and error can be read here, and locking it again would
// deadlock. share owns the same object as state and is what the download thread keeps.
void UpdatePanel(Session& s, UpdateState& state, const Game& game, const std::shared_ptr<UpdateState>& share) {
  // Makes room for the panel once an offer shows; a framebuffer already 600 pixels high is left
  // alone.
  if (s.window.FramebufferSize().y < 600) glfwSetWindowSize(s.window.handle, kWidth, kHeightWithOffer);
  const float width = ImGui::GetContentRegionAvail().x;
  const std::string failure = "The update didn't work: " + state.error + ".";
  // Cut before measuring, so PanelHeight and the drawing below work on the same text.
  const std::string notes = state.info.notes.empty() ? std::string() : NotesThatFit(state.info.notes, width - 2.0f * kPanelInset.x);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.10f, 0.22f, 0.16f, 1.0f));
  ImGui::BeginChild("##update", ImVec2(width, PanelHeight(state, failure, notes, width)), false,
                    ImGuiWindowFlags_NoScrollbar);
  ImGui::SetCursorPos(kPanelInset);
  ImGui::Text("Version %s is out.", state.info.version.c_str());
  ImGui::Indent(kPanelInset.x);
  if (state.failed) {
    ImGui::PushTextWrapPos(width - kPanelInset.x);
    ImGui::TextWrapped("%s", failure.c_str());
    ImGui::PopTextWrapPos();
    // The 28 is the inset of 14 on both sides: a content width of 576 gives a button of 548.
    if (!state.info.page.empty() && ImGui::Button("Open the download page", ImVec2(width - 28.0f, 0.0f))) {
      if (IsWebAddress(state.info.page)) platform::OpenWebPage(state.info.page);
    }
  } else if (!state.downloading) {
    if (!notes.empty()) {
      ImGui::PushTextWrapPos(width - kPanelInset.x);
      ImGui::PushStyleColor(ImGuiCol_Text, kDim);
      ImGui::TextWrapped("%s", notes.c_str());
      ImGui::PopStyleColor();
      ImGui::PopTextWrapPos();
    }
    const bool pressed = ImGui::Button("Update now", ImVec2(width - 28.0f, 0.0f));
    // Tests for later frames rather than one exact frame, because the offer may arrive at any time
    // after the window opens.
    if (pressed || (s.press == "update" && s.frame > kPressFrame)) {
      // Set before the thread starts, so the next frame takes the progress branch and can't start
      // a second download.
      state.downloading = true;
      std::thread(DownloadThread, share, game).detach();
    }
  } else {
    // Read once, so the bar and its label agree while the download thread keeps storing new
    // values.
    const float progress = state.progress.load();
    ImGui::ProgressBar(progress, ImVec2(width - 28.0f, 0.0f), progress < 0.9f ? "Downloading..." : "Checking...");
  }
  ImGui::Unindent(kPanelInset.x);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::Spacing();
}

// Reads the back buffer, so it must run after drawing and before the swap, which leaves that
// buffer's content undefined.
void WriteScreenshot(Session& s, const std::string& path) {
  const glm::ivec2 size = s.window.FramebufferSize();
  if (size.x <= 0 || size.y <= 0) return;
  // Four bytes a pixel; the cast comes first so the product is computed in size_t rather than int.
  std::vector<uint8_t> pixels(static_cast<size_t>(size.x) * size.y * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, size.x, size.y, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  stbi_flip_vertically_on_write(1);  // OpenGL's rows run bottom-up
  const bool ok = stbi_write_png(path.c_str(), size.x, size.y, 4, pixels.data(), size.x * 4) != 0;
  // The flip is a setting of the whole library, so it is put back for other writers of images.
  stbi_flip_vertically_on_write(0);
  if (!ok) Log("error", "Could not write %s", path.c_str());
}

// One pass of the loop: input, the whole interface built anew, drawing, swap. Decisions are left
// in the session, and Run acts on them after the loop.
void Frame(Session& s, const Game& game, const std::shared_ptr<UpdateState>& state, bool vrPresent,
           const std::string& screenshot) {
  ++s.frame;
  s.window.PollEvents();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  // Sits between the back end's update of io and ImGui::NewFrame, which reads io for this frame.
  s.key_taps.Show(s.window, ImGui::GetIO());
  ImGui::NewFrame();

  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##launcher", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PushFont(s.fonts.title);
  ImGui::TextUnformatted(game.title.c_str());
  ImGui::PopFont();
  if (!game.version.empty()) ImGui::TextColored(kDim, "Version %s", game.version.c_str());
  ImGui::Spacing();

  {
    // Held while the panel is drawn, since the worker threads publish info and error under the
    // same mutex.
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->offered && !state->done) UpdatePanel(s, *state, game, state);
    if (state->done) {
      s.quit = true;
      s.updating = true;
      s.answer = Quit;
    }
  }

  ImGui::TextUnformatted("How do you want to play?");
  ImGui::Spacing();
  ChoiceButton(s, Play, "Play", "On this screen.", true);
  ChoiceButton(s, OpenGl, "Play with OpenGL", "The older renderer: only if the game doesn't start or draw right.",
               true);
  ChoiceButton(s, Vr, "Play in VR",
               vrPresent ? "In a headset: a Quest over Link or Air Link, or SteamVR."
                         : "No VR software found: install the Meta Quest Link app or SteamVR.",
               vrPresent);
  ImGui::Checkbox("Remember my choice", &s.remember);
  ImGui::SameLine();
  ImGui::TextColored(kDim, "(hold Shift as the game starts to see this again)");
  // KeyMap turns ImGui's Escape into the back end's key code, which this version's IsKeyPressed
  // expects. Coming after the buttons, Escape wins over a click in the same frame.
  if (ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_Escape], true)) {
    s.quit = true;
    s.answer = Quit;
  }
  ImGui::End();
  ImGui::Render();

  // The viewport is in framebuffer pixels, which can differ from window units on scaled displays.
  const glm::ivec2 size = s.window.FramebufferSize();
  glViewport(0, 0, size.x, size.y);
  glClearColor(kBackground.x, kBackground.y, kBackground.z, kBackground.w);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (!screenshot.empty() && s.frame == kScreenshotFrame) WriteScreenshot(s, screenshot);
  s.window.SwapBuffers();
}

}  // namespace

// Settles the choice without a window where it can, otherwise runs the window and saves what was
// chosen.
Mode Run(const Game& game) {
  const std::filesystem::path settingsPath = UserFolder(game.title) / "settings.json";
  const nlohmann::json settings = ReadFile(settingsPath);
  Choice choice = ReadChoice(settings, game);
  const bool vrPresent = VrSoftwarePresent();
  // A stored VR choice falls back to Play when the VR software has gone.
  if (choice.mode == Vr && !vrPresent) choice.mode = Play;

  auto state = std::make_shared<UpdateState>();
  const bool canCheck = !game.update_feed.empty() && !game.id.empty() && !game.version.empty();
  // A remembered start waits for the check, at most on a short time-out, because its result
  // decides whether a window is needed at all. Otherwise the check runs on its own thread while
  // the window is already up.
  if (choice.remember && !platform::ShiftHeldAtStart()) {
    bool offered = false;
    if (canCheck)
      offered = update::Check(game.update_feed, game.id, game.version, game.update_key, &state->info, 2000, nullptr);
    if (!offered) {
      Log("info ", "Launcher: %s (remembered; hold Shift as the game starts to choose again)", ModeWord(choice.mode));
      return choice.mode;
    }
    // No lock is needed: no other thread has the state yet.
    state->offered = true;
  } else if (canCheck) {
    std::thread(CheckThread, state, game).detach();
  }

  Session s;
  s.preselected = choice.mode;
  s.remember = choice.remember;
  // Without a window the game still starts, with the pre-selected mode.
  if (!s.window.Create(kWidth, kHeight, game.title, false, true, true, true)) {
    s.window.Destroy();
    state->cancel = true;
    return choice.mode;
  }
  // Stops the player from resizing; UpdatePanel can still change the size from code.
  glfwSetWindowAttrib(s.window.handle, GLFW_RESIZABLE, GLFW_FALSE);
  SetUpUi(s);
  const std::string screenshot = platform::GetEnv("QS_LAUNCHER_SCREENSHOT").value_or("");
  s.press = platform::GetEnv("QS_LAUNCHER_PRESS").value_or("");

  while (!s.window.ShouldClose() && !s.quit) Frame(s, game, state, vrPresent, screenshot);

  state->cancel = true;
  ShutDownUi(s);

  // Quit is never saved, so leaving keeps the earlier choice. An unticked box is saved too, and
  // the mode is then only pre-selected next time.
  if (s.answer != Quit) {
    WriteFileAtomic(settingsPath, WithChoice(settings, {s.answer, s.remember}));
    Log("info ", "Launcher: %s%s", ModeWord(s.answer), s.remember ? " (remembered)" : "");
  } else if (s.updating) {
    Log("info ", "Launcher: quitting so the update can be put in");
  }
  return s.answer;
}

}  // namespace qs::launcher
