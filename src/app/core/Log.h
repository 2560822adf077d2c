// The one process-wide log: every part of the program reports through qs::Log.
// A line goes to standard error at once and to "log.txt" once qs::OpenLogFile has run; before that
// up to 64 KB wait in memory. "error" lines are also kept in a 3000-byte tail for the fatal report.
// Any thread may log; one mutex (not re-entrant) makes each line one unit.
#pragma once

#include <filesystem>
#include <string>

namespace qs {

// Formats a printf-style message (cut to 8191 bytes) and writes it with its level ("info ", "warn ", "error").
void Log(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Creates the folder, opens (truncating) the log file and moves the early buffer into it.
// When the file can't be opened the early buffer keeps collecting; the path is remembered either way.
void OpenLogFile(const std::filesystem::path& path);

// Installs the crash handler: a crash logs "The game crashed (exception 0x%08lx)." and the fatal report,
// whose errors end with that line.
void InstallCrashHandler();

// The crash filter itself, called with the crash's code (the signal number here); answers that the
// default handling (ending the process) should follow. Async-signal-safe.
void CrashFilter(long code);

// Shows the fatal report "Can't run the game" with the message, the error tail and the log's path,
// at most once per process (later calls return at once).
void ShowFatalError(const std::string& message);

// ---- for tests and tools ----

// The recent "error" messages, at most 3000 bytes.
std::string LogErrorTail();
// The lines waiting for the log file.
std::string LogEarlyBuffer();
// The text the fatal report would show for a message now (without showing it).
std::string FatalReportText(const std::string& message);
// Called under the log lock with each message (after formatting); must not log. Null removes it.
using LogHook = void (*)(const char* level, const char* message, void* user);
void SetLogHook(LogHook hook, void* user);

}  // namespace qs
