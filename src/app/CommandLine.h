// The command line: the tool pass (cook and shader commands, which end the run) and the option
// pass that fills qs::AppOptions for a game run.
#pragma once

#include "app/core/AppOptions.h"

#include <string>
#include <vector>

namespace qs {

// The tool pass: the first "--cook", "--cook-astc" or "--emit-spirv <out> <list>" decides and its
// exit code is returned; -1 when the line holds no tool command.
int RunToolPass(int argc, char** argv);

// The option pass over argv[1..]; returns true when one of the eleven mode options stood as an
// argument of its own (so the launcher is not shown). Unknown "-" arguments are logged and ignored.
bool ParseOptions(int argc, char** argv, AppOptions& options);

// The levels to cook: each argument from `first` on, followed by the ".glb" cells in its ".cells" folder.
std::vector<std::string> CollectCookInputs(int argc, char** argv, int first);

// Cook every collected level to BC7 (ASTC); 1 when any failed ("Cooking failed: %s" each), else 0.
int CookLevels(int argc, char** argv, int first);
int CookLevelsAstc(int argc, char** argv, int first);

}  // namespace qs
