// The process: its own executable path, arguments and environment, and starting and waiting for
// other processes (the Linux form of the module path, the command line, GetEnvironmentVariable,
// _putenv_s, CreateProcess and waiting on a process handle).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qs::platform {

// The running executable's full path (from /proc/self/exe); empty when it can't be read.
std::filesystem::path ModulePath();

// The variable's value, or nothing when it is unset.
std::optional<std::string> GetEnv(const char* name);

// Sets (overwriting) a variable of this process's environment; false when the system refused.
bool SetEnv(const char* name, const std::string& value);

// The system's text for an errno value.
std::string ErrorText(int error);

// This process's arguments as the system passed them (argument 0 the program).
std::vector<std::string> OwnArguments();

// This process's id.
int ProcessId();

// Gives the heap's free pages back to the system (the Linux form of HeapCompact), so freeing a
// large amount of memory lowers the resident size rather than waiting for reuse.
void ReturnFreeHeap();

// Starts a program with its arguments (no shell, nothing quoted: argument 0 is the program) in the
// given folder (empty: this one); returns its process id, or -1 when it didn't start.
int StartProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& workingDir);

// Waits up to timeoutMs for a process (not necessarily our child) to end; true when it ended or
// wasn't running, false when it still runs at the time-out.
bool WaitForProcessEnd(int pid, int timeoutMs);

// Waits for a child started by StartProcess and returns its exit code (-1 when it didn't exit
// normally or isn't our child).
int WaitForChild(int pid);

}  // namespace qs::platform
