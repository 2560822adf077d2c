// The updater's hand-over step, run first thing in main.
#pragma once

namespace qs::update {

// Reads the process's own command line. "--apply-update" first: applies the staged update and
// returns the exit code (0 or more). "--finish-update" first: cleans up and returns a negative
// number. Otherwise returns a negative number: nothing to do, start-up goes on.
int ApplyPendingUpdate();

}  // namespace qs::update
