// The HUD's draw lists in a headless UI context: what each input draws, where, in which colour,
// and what hides it.
#include "font_bytes.h"
#include "ui/Hud.h"
#include "ui/Rtl.h"
#include "ui_frame.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

using test::UiFrame;
// Fills a HudInputs, lets DrawHud write into the draw lists of a headless UiFrame, and then looks
// for the shapes by their exact colour and, where colours repeat, by a vertical band. The
// letterbox and the skip prompt are read from the background list, all other shapes from the
// foreground list. A UiFrame must exist before anything is drawn or measured, since the lists and
// the current font come from its context. Most tests start from Base and change only the fields
// they are about.
constexpr float W = 800.0f, H = 600.0f;
// Several shapes are black and differ only in alpha: 120 here, 150 for a bar's box, 80 for the
// shadow of a half-faded title.
constexpr ImU32 kCaptionBox = IM_COL32(0, 0, 0, 120);
constexpr ImU32 kCrosshair = IM_COL32(255, 255, 255, 160);
constexpr ImU32 kCrosshairOnTarget = IM_COL32(255, 220, 120, 230);
constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);
constexpr ImU32 kTitle = IM_COL32(255, 236, 200, 255);

// A game build shows no error lines, so tests about them must turn game_build off. The crosshair
// is on by default, and a test that expects an empty foreground has to hide it.
HudInputs Base() {
  HudInputs hud;
  hud.width = W;
  hud.height = H;
  hud.game_build = true;
  return hud;
}

// The cast cuts the fraction off, so a fade of 0.5 gives alpha 127.
ImU32 Fade(float fade) { return IM_COL32(0, 0, 0, static_cast<int>(255.0f * fade)); }

TEST(Hud, AThreeSecondMessageIsOpaqueForTwoSecondsAndFadesInTheThird) {
  struct Case {
    float left;
    int alpha;
  };
  // Alpha is 255 times the seconds left, capped at one second and cut to a whole number: 0.5 s
  // gives 127.5 and so 127, 0.1 s gives 25.5 and so 25.
  for (const Case& c : {Case{3.0f, 255}, Case{2.0f, 255}, Case{1.0f, 255}, Case{0.5f, 127}, Case{0.1f, 25}}) {
    SCOPED_TRACE(c.left);
    UiFrame frame(W, H);
    HudInputs hud = Base();
    hud.message = "Find the key";
    hud.message_time = c.left;
    DrawHud(hud, UiFrame::Background(), UiFrame::Foreground());
    // The search colour includes the alpha, so finding any vertex at all proves the exact opacity.
    const test::Extent text = UiFrame::Find(UiFrame::Foreground(), IM_COL32(255, 255, 255, c.alpha));
    EXPECT_GT(text.vertices, 0);
    const test::Extent box = UiFrame::Find(UiFrame::Foreground(), kCaptionBox);
    // The text starts at 0.22 * 600 = 132 and the box reaches 4 px above it, to 128.
    EXPECT_NEAR(box.y0, 0.22f * H - 4.0f, 1.0f) << "the caption stands at 0.22 of the height";
    EXPECT_NEAR((box.x0 + box.x1) / 2.0f, W / 2.0f, 1.0f);
  }
  UiFrame frame(W, H);
  HudInputs gone = Base();
  gone.message = "Find the key";
  gone.message_time = 0.0f;
  // The text is still set and only its time has run out; with the crosshair off too, nothing may
  // be left to draw.
  gone.crosshair = false;
  DrawHud(gone, UiFrame::Background(), UiFrame::Foreground());
  EXPECT_EQ(UiFrame::VisibleVertices(UiFrame::Foreground()), 0);
}

TEST(Hud, TheCaptionBoxHugsItsTextAtTheScale) {
  UiFrame frame(W, H);
  // The x given is the middle of the caption and the y is the top of its text. The box adds 8 px
  // at the sides and 4 px above and below, and this padding doesn't grow with the scale.
  DrawCaption(UiFrame::Foreground(), 300.0f, 100.0f, "Use", kWhite, 2.0f);
  const ImVec2 size = ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize() * 2.0f, FLT_MAX, 0.0f, "Use");
  const test::Extent box = UiFrame::Find(UiFrame::Foreground(), kCaptionBox);
  EXPECT_NEAR(box.x0, 300.0f - size.x / 2.0f - 8.0f, 1.0f);
  EXPECT_NEAR(box.x1, 300.0f + size.x / 2.0f + 8.0f, 1.0f);
  EXPECT_NEAR(box.y0, 96.0f, 1.0f);
  EXPECT_NEAR(box.y1, 100.0f + size.y + 4.0f, 1.0f);
}

TEST(Hud, WhatHidesTheCrosshairThePromptAndTheHudTexts) {
  struct Case {
    const char* name;
    bool paused, vr, hideHud;
    // The flags above are inputs; these say which shapes must appear for them.
    bool crosshair, prompt, keyed, bar, title, message, fade, skip;
  };
  const Case cases[] = {
      {"playing", false, false, false, true, true, true, true, true, true, true, true},
      {"hide-HUD cinematic", false, false, true, true, true, false, false, true, true, true, true},
      {"VR", false, true, false, false, true, true, true, true, true, true, true},
      {"paused", true, false, false, false, false, true, true, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UiFrame frame(W, H);
    HudInputs hud = Base();
    hud.paused = c.paused;
    hud.vr_running = c.vr;
    // Set in every row, so that the skip prompt can show and hideHud is the only difference
    // between the first two rows.
    hud.cinematic_running = true;
    hud.cinematic_skippable = true;
    hud.cinematic_hides_hud = c.hideHud;
    hud.pause_label = "Esc";
    hud.use_prompt = "Open";
    hud.message = "Hello";
    hud.message_time = 5.0f;
    hud.texts["a"] = "Keyed";
    // The amount comes first, then red, green and blue from 0 to 1, so this bar is drawn in (0,
    // 255, 0) with alpha 230.
    hud.bars["Health"] = HudBar{0.5f, 0.0f, 1.0f, 0.0f};
    hud.title = "Title";
    hud.title_time = 5.0f;
    hud.fade = 0.5f;
    DrawHud(hud, UiFrame::Background(), UiFrame::Foreground());
    const ImDrawList* fg = UiFrame::Foreground();
    EXPECT_EQ(UiFrame::Vertices(fg, kCrosshair) > 0, c.crosshair);
    // Prompt, keyed text and message share one box colour, so the band around the top edge tells
    // them apart: 320 for the prompt, 9 for the keyed text, 128 for the message.
    const float promptY = H / 2.0f + 24.0f - 4.0f;
    EXPECT_EQ(UiFrame::Find(fg, kCaptionBox, promptY - 1.0f, promptY + 1.0f).vertices > 0, c.prompt);
    EXPECT_EQ(UiFrame::Find(fg, kCaptionBox, 8.0f, 10.0f).vertices > 0, c.keyed) << "the keyed text's box";
    EXPECT_EQ(UiFrame::Vertices(fg, IM_COL32(0, 255, 0, 230)) > 0, c.bar);
    EXPECT_EQ(UiFrame::Vertices(fg, kTitle) > 0, c.title);
    EXPECT_EQ(UiFrame::Find(fg, kCaptionBox, 0.22f * H - 5.0f, 0.22f * H - 3.0f).vertices > 0, c.message);
    EXPECT_EQ(UiFrame::Vertices(fg, Fade(0.5f)) > 0, c.fade);
    EXPECT_EQ(UiFrame::Vertices(UiFrame::Background(), IM_COL32(255, 255, 255, 150)) > 0, c.skip) << "Esc  Skip";
    // A draw list is painted in buffer order, so the shape that owns the last vertex covers the
    // others.
    EXPECT_EQ(fg->VtxBuffer.back().col, Fade(0.5f)) << "the fade is the last shape, over every window";
  }
}

TEST(Hud, TheCrosshairTakesTheUseColourOverATarget) {
  UiFrame frame(W, H);
  HudInputs hud = Base();
  hud.has_use_target = true;
  DrawHud(hud, UiFrame::Background(), UiFrame::Foreground());
  const test::Extent dot = UiFrame::Find(UiFrame::Foreground(), kCrosshairOnTarget);
  ASSERT_GT(dot.vertices, 0);
  EXPECT_NEAR((dot.x0 + dot.x1) / 2.0f, W / 2.0f, 0.5f);
  EXPECT_NEAR((dot.y0 + dot.y1) / 2.0f, H / 2.0f, 0.5f);
  // The target colour replaces the plain one; the two dots are not drawn over each other.
  EXPECT_EQ(UiFrame::Vertices(UiFrame::Foreground(), kCrosshair), 0);

  // Pointers to members let one loop set each flag alone. The prompt is set as well, so an empty
  // foreground shows that either flag hides both it and the crosshair.
  for (auto off : {&HudInputs::camera_override, &HudInputs::script_cursor}) {
    UiFrame other(W, H);
    HudInputs hidden = Base();
    hidden.*off = true;
    hidden.use_prompt = "Open";
    DrawHud(hidden, UiFrame::Background(), UiFrame::Foreground());
    EXPECT_EQ(UiFrame::VisibleVertices(UiFrame::Foreground()), 0);
  }
}

TEST(Hud, LetterboxBarsAndErrorLinesHaveTheirExactRectanglesAndColours) {
  UiFrame frame(W, H);
  HudInputs hud = Base();
  hud.cinematic_running = true;
  hud.letterbox = 0.1f;
  hud.bars["A low"] = HudBar{0.25f, 1.0f, 0.0f, 0.0f};
  hud.bars["B zero"] = HudBar{0.0f, 0.0f, 0.0f, 1.0f};
  hud.game_build = false;
  hud.error_lines = {"old error", "new error"};
  DrawHud(hud, UiFrame::Background(), UiFrame::Foreground());

  const ImDrawList* bg = UiFrame::Background();
  // Both letterbox bars have the same colour, so each half of the screen is searched by itself. A
  // letterbox of 0.1 takes 0.1 * 600 = 60 px from each edge.
  const test::Extent top = UiFrame::Find(bg, IM_COL32(0, 0, 0, 255), 0.0f, H / 2.0f);
  const test::Extent bottom = UiFrame::Find(bg, IM_COL32(0, 0, 0, 255), H / 2.0f, H);
  EXPECT_FLOAT_EQ(top.x0, 0.0f);
  EXPECT_FLOAT_EQ(top.y0, 0.0f);
  EXPECT_FLOAT_EQ(top.x1, W);
  EXPECT_FLOAT_EQ(top.y1, 60.0f);
  EXPECT_FLOAT_EQ(bottom.y0, H - 60.0f);
  EXPECT_FLOAT_EQ(bottom.y1, H);
  EXPECT_EQ(UiFrame::Vertices(bg, IM_COL32(255, 255, 255, 150)), 0) << "not skippable: no prompt";

  const ImDrawList* fg = UiFrame::Foreground();
  // The first bar in label order at H - 34, the next 26 px higher; boxes from x 22 to 286.
  const ImU32 barBox = IM_COL32(0, 0, 0, 150);
  const test::Extent lowBox = UiFrame::Find(fg, barBox, H - 37.0f, H - 17.0f);
  EXPECT_NEAR(lowBox.x0, 22.0f, 0.6f);
  EXPECT_NEAR(lowBox.x1, 286.0f, 0.6f);
  EXPECT_NEAR(lowBox.y0, H - 36.0f, 0.6f);
  EXPECT_NEAR(lowBox.y1, H - 18.0f, 0.6f);
  const test::Extent fill = UiFrame::Find(fg, IM_COL32(255, 0, 0, 230));
  EXPECT_NEAR(fill.x0, 24.0f, 0.6f);
  // A full bar is 260 px wide, from 24 to 284, so 0.25 fills 65 px. The box stands 2 px outside it
  // on each side, hence 22 to 286.
  EXPECT_NEAR(fill.x1, 24.0f + 65.0f, 0.6f);
  EXPECT_NEAR(fill.y0, H - 34.0f, 0.6f);
  EXPECT_NEAR(fill.y1, H - 20.0f, 0.6f);
  const test::Extent zeroBox = UiFrame::Find(fg, barBox, H - 63.0f, H - 43.0f);
  // The first box's top at H - 36, moved up by the 26 px row step.
  EXPECT_NEAR(zeroBox.y0, H - 62.0f, 0.6f);
  EXPECT_EQ(UiFrame::Vertices(fg, IM_COL32(0, 0, 255, 230)), 0) << "a bar of 0 draws its box and label only";
  const test::Extent labels = UiFrame::Find(fg, IM_COL32(255, 255, 255, 200));
  EXPECT_GE(labels.x0, 294.0f);
  // The extent covers both labels, so its top lies in the upper row only if the empty bar has its
  // label too.
  EXPECT_LT(labels.y0, H - 55.0f) << "both labels";

  const test::Extent errors = UiFrame::Find(fg, IM_COL32(255, 90, 90, 255));
  EXPECT_GE(errors.x0, 12.0f);
  EXPECT_LT(errors.x0, 16.0f);
  EXPECT_GE(errors.y0, H - 38.0f) << "two lines, 18 px apart, the newest at H - 20";
  EXPECT_LE(errors.y1, H);

  UiFrame shipped(W, H);
  // The error lines are still filled in, so this flag alone must hide them.
  hud.game_build = true;
  DrawHud(hud, UiFrame::Background(), UiFrame::Foreground());
  EXPECT_EQ(UiFrame::Vertices(UiFrame::Foreground(), IM_COL32(255, 90, 90, 255)), 0) << "a game build shows none";
}

TEST(Hud, TheNewestErrorLineIsAtTheBottom) {
  // With one font line height, the first glyph row of each line says which line is where.
  UiFrame frame(W, H);
  HudInputs hud = Base();
  hud.game_build = false;
  hud.error_lines = {"older"};
  DrawHud(hud, UiFrame::Background(), UiFrame::Foreground());
  const float one = UiFrame::Find(UiFrame::Foreground(), IM_COL32(255, 90, 90, 255)).y0;
  // Starts a new frame, so that the vertices of the first drawing don't mix with those of the
  // second.
  frame.Next();
  hud.error_lines = {"older", "newest"};
  DrawHud(hud, UiFrame::Background(), UiFrame::Foreground());
  const test::Extent two = UiFrame::Find(UiFrame::Foreground(), IM_COL32(255, 90, 90, 255));
  // Both tops are measured on the same word, so the difference is the bare line step; the
  // tolerance is narrow because no other glyph shape should come into it.
  EXPECT_NEAR(two.y0, one - 18.0f, 0.01f) << "the older line moved up by 18";
}

TEST(Hud, AHebrewKeyedTextIsDrawnInDisplayOrderAndRightAligned) {
  // The glyph comparison needs a font with Hebrew letters, so DejaVu is loaded in place of ImGui's
  // default.
  UiFrame frame(W, H, test::kDejaVu.c_str(), 18.0f);
  HudInputs hud = Base();
  const std::string hebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";  // shalom, logical order
  hud.texts["greeting"] = hebrew;
  DrawHud(hud, UiFrame::Background(), UiFrame::Foreground());
  const ImDrawList* fg = UiFrame::Foreground();

  // Glyph quads of the white text, left to right, against the display-order letters' glyphs.
  std::vector<float> u;
  int run = 0;
  for (const ImDrawVert& v : fg->VtxBuffer) {
    if (v.col != kWhite) {
      run = 0;
      continue;
    }
    // ImGui writes four vertices for each visible glyph, so the four letters give 16 vertices and
    // four entries. A space draws no quad and would make the counts below differ.
    if (run++ % 4 == 0) u.push_back(v.uv.x);  // a glyph's first corner: its top-left
  }
  const std::vector<uint32_t> shown = rtl::Utf8ToCodepoints(rtl::ToVisualOrder(hebrew));
  ASSERT_EQ(u.size(), shown.size());
  EXPECT_NE(shown, rtl::Utf8ToCodepoints(hebrew)) << "display order differs from logical order";
  // The left texture coordinate tells which glyph a quad shows, so matching them one by one from
  // left to right proves the order on screen.
  for (size_t i = 0; i < shown.size(); ++i)
    EXPECT_FLOAT_EQ(u[i], ImGui::GetFont()->FindGlyph(static_cast<ImWchar>(shown[i]))->U0) << i;

  const test::Extent box = UiFrame::Find(fg, kCaptionBox);
  EXPECT_NEAR(box.x1, W - 8.0f, 0.6f) << "right-aligned like any keyed text";
  EXPECT_NEAR(box.y0, 9.0f, 0.6f);
  const ImVec2 size = ImGui::GetFont()->CalcTextSizeA(18.0f, FLT_MAX, 0.0f, rtl::ToVisualOrder(hebrew).c_str());
  // The text ends 16 px from the right edge, and the box adds 8 px on both sides: its right edge
  // is at W - 8 and its left at W - 16 - width - 8.
  EXPECT_NEAR(box.x0, W - size.x - 24.0f, 0.6f);
}

TEST(Hud, TheTitleUsesItsFontAndTheSubtitleSitsBelow) {
  UiFrame frame(W, H);
  HudInputs hud = Base();
  hud.title = "Chapter";
  hud.subtitle = "The start";
  hud.title_time = 0.5f;  // the last half second: half opaque
  DrawHud(hud, UiFrame::Background(), UiFrame::Foreground());
  // 255 * 0.5 is cut to 127. Title, shadow and subtitle each have their own colour, so each can be
  // measured alone.
  const test::Extent title = UiFrame::Find(UiFrame::Foreground(), IM_COL32(255, 236, 200, 127));
  const test::Extent shadow = UiFrame::Find(UiFrame::Foreground(), IM_COL32(0, 0, 0, 80));
  const test::Extent subtitle = UiFrame::Find(UiFrame::Foreground(), IM_COL32(230, 230, 230, 115));
  ASSERT_GT(title.vertices, 0);
  // The shadow repeats the same glyphs, so the distance between the two extents is its shift: 2 px
  // right and 3 px down.
  EXPECT_NEAR(shadow.x0 - title.x0, 2.0f, 0.01f);
  EXPECT_NEAR(shadow.y0 - title.y0, 3.0f, 0.01f);
  EXPECT_GE(title.y0, 0.3f * H);
  EXPECT_GT(subtitle.y0, title.y1);
}

}  // namespace
}  // namespace qs
