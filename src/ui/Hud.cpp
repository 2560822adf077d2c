// The HUD's drawing: every shape at the place, size and colour the overlay's layout fixes, from
// one HudInputs record.
#include "ui/Hud.h"

#include "ui/Rtl.h"

#include <algorithm>
#include <cfloat>

#include <imgui.h>

namespace qs {
namespace {

constexpr uint32_t kWhite = IM_COL32(255, 255, 255, 255);

// Lays the text out on one line: no width limit and no wrapping. The end pointer comes from the
// string's length, so it covers exactly the bytes that Text draws with the same font and size, and
// the extent can be used to centre or right-align the text.
ImVec2 Measure(ImFont* font, float size, const std::string& text) {
  return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

void Text(ImDrawList* list, ImFont* font, float size, ImVec2 at, uint32_t colour, const std::string& text) {
  list->AddText(font, size, at, colour, text.data(), text.data() + text.size());
}

// Takes alpha on the 0 to 255 scale, not 0 to 1. The clamp matters because IM_COL32 shifts the
// number into a packed colour, where a value outside a byte would spill into other channels.
uint32_t WhiteWithAlpha(float alpha) {
  return IM_COL32(255, 255, 255, static_cast<int>(std::clamp(alpha, 0.0f, 255.0f)));
}

void DrawCinematic(const HudInputs& hud, ImDrawList* background) {
  const float bar = hud.height * hud.letterbox;
  // A share of 0 draws no bars. At a height of 1080 a letterbox of 0.1 covers rows 0 to 108 and
  // 972 to 1080.
  if (bar > 0.0f) {
    background->AddRectFilled(ImVec2(0.0f, 0.0f), ImVec2(hud.width, bar), IM_COL32(0, 0, 0, 255));
    background->AddRectFilled(ImVec2(0.0f, hud.height - bar), ImVec2(hud.width, hud.height), IM_COL32(0, 0, 0, 255));
  }
  // Doesn't depend on the bars, so a cinematic without a letterbox still shows how to skip it. The
  // prompt is measured first because it is anchored by its bottom right corner, 20 px and 14 px
  // from the display's edges.
  if (hud.cinematic_skippable && !hud.paused) {
    const std::string prompt = hud.pause_label + "  Skip";
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const ImVec2 extent = Measure(font, size, prompt);
    Text(background, font, size, ImVec2(hud.width - extent.x - 20.0f, hud.height - extent.y - 14.0f),
         IM_COL32(255, 255, 255, 150), prompt);
  }
}

void DrawCrosshairAndPrompt(const HudInputs& hud, ImDrawList* list) {
  const ImVec2 centre(hud.width / 2.0f, hud.height / 2.0f);
  // In VR only the dot is left out; the use prompt below is still drawn.
  if (!hud.vr_running) {
    const uint32_t colour = hud.has_use_target ? IM_COL32(255, 220, 120, 230) : IM_COL32(255, 255, 255, 160);
    list->AddCircleFilled(centre, 2.5f, colour);
  }
  // The prompt is passed in its stored order, since DrawCaption does the reordering itself;
  // reordering it here as well would apply it twice.
  if (!hud.use_prompt.empty()) DrawCaption(list, centre.x, centre.y + 24.0f, hud.use_prompt, kWhite, 1.0f);
}

void DrawKeyedTexts(const HudInputs& hud, ImDrawList* list) {
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  float y = 12.0f;
  for (const auto& [key, text] : hud.texts) {
    // Shaping comes before measuring because it can change the glyphs, and with them the width
    // that the right alignment is computed from.
    const std::string shown = rtl::ToVisualOrder(text);
    const ImVec2 extent = Measure(font, size, shown);
    // The box reaches 8 px past the text on both sides and 3 px above and below. With the 10 px
    // added to y after each row, neighbouring boxes stay 4 px apart.
    list->AddRectFilled(ImVec2(hud.width - extent.x - 24.0f, y - 3.0f), ImVec2(hud.width - 8.0f, y + extent.y + 3.0f),
                        IM_COL32(0, 0, 0, 120), 4.0f);
    Text(list, font, size, ImVec2(hud.width - extent.x - 16.0f, y), kWhite, shown);
    y += extent.y + 10.0f;
  }
}

// Turns a 0 to 1 colour share into a byte, cutting off the fraction: 0.5 gives 127, and anything
// above 1 gives 255.
int Channel(float value) { return static_cast<int>(std::clamp(value, 0.0f, 1.0f) * 255.0f); }

void DrawBars(const HudInputs& hud, ImDrawList* list) {
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  // Rows grow upwards from the bottom edge, so the first label in the map's order is the lowest.
  // Each box is 18 px high and the step is 26, which leaves 8 px between boxes.
  float y = hud.height - 34.0f;
  for (const auto& [label, bar] : hud.bars) {
    list->AddRectFilled(ImVec2(22.0f, y - 2.0f), ImVec2(286.0f, y + 16.0f), IM_COL32(0, 0, 0, 150), 4.0f);
    // A full bar is 260 px inside a 264 px box. A value of 0.25 fills 65 px, and values outside 0
    // to 1 draw as empty or full.
    const float fill = 260.0f * std::clamp(bar.value, 0.0f, 1.0f);
    if (fill > 0.0f)  // a zero-width fill would still leave its anti-aliased fringe
      list->AddRectFilled(ImVec2(24.0f, y), ImVec2(24.0f + fill, y + 14.0f),
                          IM_COL32(Channel(bar.r), Channel(bar.g), Channel(bar.b), 230), 3.0f);
    Text(list, font, size, ImVec2(294.0f, y - 3.0f), IM_COL32(255, 255, 255, 200), rtl::ToVisualOrder(label));
    y -= 26.0f;
  }
}

void DrawTitleCard(const HudInputs& hud, ImDrawList* list) {
  // The seconds left double as the opacity, so the card stays solid until its last second and then
  // fades. With 0.5 s left the alphas are 127 for the title, 80 for its shadow and 115 for the
  // subtitle.
  const float t = std::clamp(hud.title_time, 0.0f, 1.0f);
  ImFont* titleFont = hud.title_font ? hud.title_font : ImGui::GetFont();
  // Size and font are chosen by the same test, so a font is drawn at its own size and the fallback
  // at the current one.
  const float titleSize = hud.title_font ? hud.title_font->FontSize : ImGui::GetFontSize();
  const std::string title = rtl::ToVisualOrder(hud.title);
  const ImVec2 extent = Measure(titleFont, titleSize, title);
  const float x = hud.width / 2.0f - extent.x / 2.0f;
  const float y = 0.3f * hud.height;
  // The shadow is drawn first, so the title covers it except for the 2 px by 3 px offset.
  Text(list, titleFont, titleSize, ImVec2(x + 2.0f, y + 3.0f), IM_COL32(0, 0, 0, static_cast<int>(160.0f * t)), title);
  Text(list, titleFont, titleSize, ImVec2(x, y), IM_COL32(255, 236, 200, static_cast<int>(255.0f * t)), title);

  const std::string subtitle = rtl::ToVisualOrder(hud.subtitle);
  if (subtitle.empty()) return;
  ImFont* font = hud.large_font ? hud.large_font : ImGui::GetFont();
  const float size = hud.large_font ? hud.large_font->FontSize : ImGui::GetFontSize();
  const ImVec2 sub = Measure(font, size, subtitle);
  Text(list, font, size, ImVec2(hud.width / 2.0f - sub.x / 2.0f, y + extent.y + 6.0f),
       IM_COL32(230, 230, 230, static_cast<int>(230.0f * t)), subtitle);
}

void DrawErrorLines(const HudInputs& hud, ImDrawList* list) {
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  float y = hud.height - 20.0f;
  // Walks from the newest line to the oldest while moving up, so the newest is always at the
  // bottom and, when there are too many, the oldest run off the top.
  for (auto line = hud.error_lines.rbegin(); line != hud.error_lines.rend(); ++line) {
    Text(list, font, size, ImVec2(12.0f, y), IM_COL32(255, 90, 90, 255), *line);
    y -= 18.0f;
  }
}

}  // namespace

void DrawCaption(ImDrawList* list, float centreX, float y, const std::string& text, uint32_t colour, float scale) {
  // All the geometry below uses the reordered text and the scaled size, so the box fits what is
  // drawn. The caller's x is the centre, while y is the top of the text.
  const std::string shown = rtl::ToVisualOrder(text, -1);
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize() * scale;
  const ImVec2 extent = Measure(font, size, shown);
  const float x = centreX - extent.x / 2.0f;
  list->AddRectFilled(ImVec2(x - 8.0f, y - 4.0f), ImVec2(x + extent.x + 8.0f, y + extent.y + 4.0f),
                      IM_COL32(0, 0, 0, 120), 4.0f);
  Text(list, font, size, ImVec2(x, y), colour, shown);
}

void DrawHud(const HudInputs& hud, ImDrawList* background, ImDrawList* foreground) {
  // Set only while a cinematic runs, so a leftover cinematic_hides_hud has no effect afterwards.
  // It holds back the keyed texts and bars alone; crosshair, message and title card have their own
  // conditions.
  bool hideHud = false;
  if (hud.cinematic_running) {
    DrawCinematic(hud, background);
    hideHud = hud.cinematic_hides_hud;
  }
  if (hud.vr_running && hud.vr_pointer_on_panel) {
    const ImVec2 at(hud.mouse_x, hud.mouse_y);
    foreground->AddCircleFilled(at, 6.0f, IM_COL32(255, 255, 255, 230));
    foreground->AddCircle(at, 9.0f, IM_COL32(40, 120, 255, 230), 0, 2.5f);
  }
  // Turning the crosshair off, pausing, a camera override or a script cursor hides the use prompt
  // together with the dot.
  if (!hud.paused && !hud.camera_override && !hud.script_cursor && hud.crosshair) DrawCrosshairAndPrompt(hud, foreground);
  // The text is opaque until its last second and then fades with the time left: 0.4 s gives an
  // alpha of 102.
  if (hud.message_time > 0.0f && !hud.message.empty())
    DrawCaption(foreground, hud.width / 2.0f, 0.22f * hud.height, hud.message,
                WhiteWithAlpha(255.0f * std::min(hud.message_time, 1.0f)), 1.6f);
  if (!hideHud) {
    DrawKeyedTexts(hud, foreground);
    DrawBars(hud, foreground);
  }
  if (hud.title_time > 0.0f && !hud.title.empty()) DrawTitleCard(hud, foreground);
  if (!hud.game_build) DrawErrorLines(hud, foreground);
  // The threshold skips a full-screen rectangle that would be invisible, and negative values with
  // it. The upper limit keeps the alpha within its byte; a fade of 0.5 gives 127.
  if (hud.fade > 0.001f)
    foreground->AddRectFilled(ImVec2(0.0f, 0.0f), ImVec2(hud.width, hud.height),
                              IM_COL32(0, 0, 0, static_cast<int>(255.0f * std::min(hud.fade, 1.0f))));
}

}  // namespace qs
