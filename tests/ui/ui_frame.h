// A headless Dear ImGui context for draw-list tests: no back end, a display of a fixed size, the
// default font (or DejaVu Sans with Hebrew), one frame open between construction and Finish. Helpers
// find what was drawn by its exact colour and read the text a frame rendered.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <string>

namespace qs::test {

// The bounding box of the vertices of one colour.
struct Extent {
  float x0 = FLT_MAX, y0 = FLT_MAX, x1 = -FLT_MAX, y1 = -FLT_MAX;
  int vertices = 0;
};

class UiFrame {
 public:
  explicit UiFrame(float width = 800.0f, float height = 600.0f, const char* fontFile = nullptr, float fontSize = 18.0f) {
    m_context = ImGui::CreateContext();
    ImGui::SetCurrentContext(m_context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(width, height);
    io.DeltaTime = 1.0f / 60.0f;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key + 1;  // a key index of its own each
    if (fontFile) {
      static const ImWchar ranges[] = {0x0020, 0x00FF, 0x0590, 0x05FF, 0};
      io.Fonts->AddFontFromFileTTF(fontFile, fontSize, nullptr, ranges);
    } else {
      io.Fonts->AddFontDefault();
    }
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGui::NewFrame();
  }
  ~UiFrame() {
    ImGui::SetCurrentContext(m_context);
    if (m_open) ImGui::EndFrame();
    ImGui::DestroyContext(m_context);
  }
  UiFrame(const UiFrame&) = delete;
  UiFrame& operator=(const UiFrame&) = delete;

  // Ends this frame and begins the next one.
  void Next() {
    ImGui::EndFrame();
    ImGui::NewFrame();
  }
  void Finish() {
    ImGui::Render();
    m_open = false;
  }

  static ImDrawList* Background() { return ImGui::GetBackgroundDrawList(); }
  static ImDrawList* Foreground() { return ImGui::GetForegroundDrawList(); }

  // The vertices of exactly this colour, within the band of y (inclusive) when given.
  static Extent Find(const ImDrawList* list, ImU32 colour, float yMin = -FLT_MAX, float yMax = FLT_MAX) {
    Extent e;
    for (const ImDrawVert& v : list->VtxBuffer) {
      if (v.col != colour || v.pos.y < yMin || v.pos.y > yMax) continue;
      e.x0 = std::min(e.x0, v.pos.x);
      e.y0 = std::min(e.y0, v.pos.y);
      e.x1 = std::max(e.x1, v.pos.x);
      e.y1 = std::max(e.y1, v.pos.y);
      ++e.vertices;
    }
    return e;
  }
  static int Vertices(const ImDrawList* list, ImU32 colour) { return Find(list, colour).vertices; }
  // Vertices whose alpha is above 0 (the anti-aliased fringes are left out).
  static int VisibleVertices(const ImDrawList* list) {
    int n = 0;
    for (const ImDrawVert& v : list->VtxBuffer)
      if ((v.col >> IM_COL32_A_SHIFT) & 0xFF) ++n;
    return n;
  }

 private:
  ImGuiContext* m_context = nullptr;
  bool m_open = true;
};

// The text the next window renders (every label, text and button in it). The UI's logging ends at
// the window's End and hands its text to the clipboard, which this capture stands in for.
class TextCapture {
 public:
  TextCapture() {
    ImGuiIO& io = ImGui::GetIO();
    io.ClipboardUserData = &m_text;
    io.SetClipboardTextFn = [](void* user, const char* text) { *static_cast<std::string*>(user) += text; };
    ImGui::LogToClipboard();
  }
  ~TextCapture() {
    if (GImGui->LogEnabled) ImGui::LogFinish();
    ImGui::GetIO().SetClipboardTextFn = nullptr;
  }
  std::string Text() const { return m_text; }
  bool Has(const std::string& text) const { return m_text.find(text) != std::string::npos; }

 private:
  std::string m_text;
};

}  // namespace qs::test
