// Message boxes. There is no dialog toolkit here: a box's caption and text go to standard error.
#pragma once

#include <string>

namespace qs::platform {

// Shows a blocking error box; here: writes "[Emberwell] <caption>" and the text to standard error.
void ShowMessageBox(const std::string& caption, const std::string& text);

}  // namespace qs::platform
