// What the pause window's files share: the graphics block and the tooltip helper.
#pragma once

#include "ui/MenuRules.h"

namespace qs {

// The graphics block of the settings panel, every item under its PauseMenuRules rule.
void DrawGraphicsBlock(GraphicsSettings& settings, const MenuCapabilities& caps);
// The rule's tooltip over the last item while it is hovered (over a disabled item only when the
// rule says so); the text is shown as it is, never as a format.
void ItemTooltip(const MenuItemRule& rule);
// A plain tooltip over the last (enabled) item.
void ItemTooltip(const char* text);

}  // namespace qs
