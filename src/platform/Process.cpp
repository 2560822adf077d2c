/*
 * Wraps the process calls of Linux: /proc for the program's own path and arguments, the C
 * environment, and posix_spawn, pidfd and waitpid for other processes. StartProcess hands out a
 * plain process id that the two waiting functions take. Only WaitForChild reaps, so a child that
 * is merely waited on with WaitForProcessEnd stays a zombie until it is reaped.
 */
#include "platform/Process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn below, so variables changed with SetEnv reach programs started afterwards.
extern char** environ;

namespace qs::platform {

std::filesystem::path ModulePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

// A variable set to nothing gives an empty string, not nullopt; callers that treat both alike must
// test for it.
std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool SetEnv(const char* name, const std::string& value) { return ::setenv(name, value.c_str(), 1) == 0; }

std::string ErrorText(int error) { return std::generic_category().message(error); }

// The kernel ends each argument with a zero byte, so splitting there keeps spaces and empty
// arguments intact. The list is empty when the file can't be read.
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

int ProcessId() { return static_cast<int>(::getpid()); }

void ReturnFreeHeap() { ::malloc_trim(0); }

int StartProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& workingDir) {
  std::vector<char*> argv;
  // These pointers borrow from args, which must stay unchanged until the spawn returns.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  // The folder change happens in the child, so this process's own working folder stays put.
  if (!workingDir.empty() && posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  pid_t pid = -1;
  // posix_spawn returns the error number itself, and program is used as a path without a PATH
  // search.
  const int result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return result == 0 ? static_cast<int>(pid) : -1;
}

bool WaitForProcessEnd(int pid, int timeoutMs) {
  // StartProcess's -1 counts as ended; kill would also read 0 or a negative id as a group of
  // processes.
  if (pid <= 0) return true;
  // A pidfd becomes readable when the process ends, even one that isn't our child.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    if (errno == ESRCH) return true;
    // No pidfd: poll for the process's existence instead.
    for (int waited = 0; waited < timeoutMs; waited += 50) {
      // Signal 0 only tests for existence. Failing with EPERM still means the process is there, so
      // ESRCH alone ends the wait.
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      ::usleep(50 * 1000);
    }
    return false;
  }
  pollfd entry{fd, POLLIN, 0};
  int result;
  do {
    result = ::poll(&entry, 1, timeoutMs);
  } while (result < 0 && errno == EINTR);
  ::close(fd);
  return result != 0;
}

int WaitForChild(int pid) {
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  // A child killed by a signal has no exit code and gives -1, as does a second wait for one
  // already reaped.
  if (result != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace qs::platform
