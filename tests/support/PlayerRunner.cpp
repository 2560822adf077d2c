/*
 * Starts the player as a child process in two ways. RunPlayer reads its output through pipes until
 * both close or the time limit passes, then reaps it and gathers its logs; PlayerProcess starts it
 * and leaves the test to signal, kill or wait for its process group. Both build their argument and
 * environment lists with SpawnLists, so the options mean the same to either. The rest is support
 * for tests: temporary folders, text files, the display check and a hold on GLFW.
 */
#include "support/PlayerRunner.h"

#include <GLFW/glfw3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qs::test {
namespace fs = std::filesystem;

namespace {

// Builds the environment in layers, a later one winning over an earlier: the test's own, the
// defaults set here, unsetEnv, then env. So unsetEnv can remove a default such as GLIBC_TUNABLES,
// and a name in both unsetEnv and env ends with env's value.
std::vector<std::string> BuildEnvironment(const PlayerRunOptions& options, const fs::path& userDir) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["QS_USER_DIR"] = userDir.string();
  if (env.find("XDG_RUNTIME_DIR") == env.end()) env["XDG_RUNTIME_DIR"] = userDir.string();
  // The CPU drivers zero every new texture and allocate and free vertex buffers on each draw; on a
  // virtual machine each 4 KiB page fault of that is dear, so the heap gets huge pages and keeps
  // what it freed. Only how memory is mapped changes, never what the player does.
  if (env.find("GLIBC_TUNABLES") == env.end())
    env["GLIBC_TUNABLES"] = "glibc.malloc.hugetlb=1:glibc.malloc.trim_threshold=268435456";
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// VmRSS of /proc/<pid>/status in KiB; 0 when it can't be read.
long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For a line like "VmRSS:    51234 kB", atol starts after the six characters of the label,
    // skips the blanks and stops at the unit, giving 51234.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Moves the whole lines of `pending` into the run, stamped with the time they came.
void TakeLines(std::string& pending, double seconds, std::vector<TimedLine>& lines) {
  // A read can end in the middle of a line, so whatever follows the last newline stays in
  // `pending` for the next call: "ab\ncd" yields the line "ab" and leaves "cd". Lines that came in
  // one read share one time.
  size_t start = 0;
  for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back({seconds, pending.substr(start, end - start)});
  }
  pending.erase(0, start);
}

std::string CollectLogs(const fs::path& userDir) {
  std::string all;
  std::error_code ec;
  // Errors go into ec and end the walk instead of throwing, so a missing folder gives an empty
  // log. Directory order is unspecified, so several logs join in no fixed order.
  for (fs::recursive_directory_iterator it(userDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "log.txt") all += ReadText(it->path());
  }
  return all;
}

fs::path FreshUserDir() {
  // The process id keeps test programs running side by side apart, and the counter does so for
  // runs within one program.
  static std::atomic<int> counter{0};
  const fs::path dir =
      fs::temp_directory_path() / ("qs-run-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// True while a process of the group runs (zombies, waiting for whoever reaps them, don't count).
bool GroupRuns(pid_t group) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string stat = ReadText(it->path() / "stat");
    const size_t close = stat.rfind(')');  // the command name may hold blanks and parentheses
    if (close == std::string::npos) continue;
    // Behind the name come state, parent and process group: "42 (a) b) S 7 42" is cut at its last
    // parenthesis and reads as S, 7 and 42. Entries of /proc without such a stat file read as
    // empty text and are passed over above.
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long parent = 0, processGroup = 0;
    if (fields >> state >> parent >> processGroup && processGroup == group && state != 'Z') return true;
  }
  return false;
}

// The argument and environment lists of a player start, kept alive for posix_spawn.
struct SpawnLists {
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;

  SpawnLists(const PlayerRunOptions& options, const fs::path& userDir) {
    args.push_back((options.executable.empty() ? PlayerPath() : options.executable).string());
    for (const auto& a : options.args) args.push_back(a);
    // The pointers refer to the strings' own storage, so each list must be complete before data()
    // is taken; a push_back afterwards could move the strings. posix_spawn finds the end of each
    // list by its null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env = BuildEnvironment(options, userDir);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

}  // namespace

fs::path PlayerPath() { return QS_PLAYER_PATH; }

fs::path SourceDir() { return QS_SOURCE_DIR; }

PlayerRun RunPlayer(const PlayerRunOptions& options) {
  PlayerRun run;
  run.userDir = options.userDir.empty() ? FreshUserDir() : options.userDir;
  SpawnLists lists(options, run.userDir);
  const std::vector<std::string>& args = lists.args;

  int errPipe[2], outPipe[2];
  // Close-on-exec keeps these descriptors out of the started program. The copies that dup2 makes
  // lose the flag, so the child holds the pipes only as its stdout and stderr.
  if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  fs::path cwd = options.workingDir.empty() ? run.userDir : options.workingDir;
  // The child changes folder before it loads the program, so a relative executable path is looked
  // up from the new folder.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, lists.argv[0], &actions, nullptr, lists.argv.data(), lists.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write ends: a pipe reports its end only when every write end is
  // closed, so the loop below would otherwise run until the time limit.
  close(errPipe[1]);
  close(outPipe[1]);
  if (rc != 0) {
    close(errPipe[0]);
    close(outPipe[0]);
    // posix_spawn returns the error number itself, so errno isn't used here; exitCode stays -1.
    run.standardError = std::string("spawn failed: ") + std::strerror(rc);
    return run;
  }

  const auto started = std::chrono::steady_clock::now();
  auto since = [&started] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  auto deadline = started + std::chrono::duration<double>(options.timeLimitSeconds);
  std::string pendingError;
  pollfd fds[2] = {{errPipe[0], POLLIN, 0}, {outPipe[0], POLLIN, 0}};
  int open = 2;
  char buffer[65536];
  // Both pipes are drained together, because a child blocked on a full stdout pipe would never
  // finish if only stderr were read. The loop lasts until both have closed, so a process that
  // inherited them from the player keeps it going too.
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      // SIGKILL is signal 9, so unless the child had just ended by itself, exitCode becomes 128 +
      // 9 = 137.
      kill(pid, SIGKILL);
      break;
    }
    const long long wait = options.sampleMemory ? 50 : 1000;
    // Wakes when output comes, or at the latest after the sampling interval or the time left,
    // whichever is shorter: with 20 ms left it waits 20. A child that writes a lot is therefore
    // sampled more often than every 50 ms.
    int n = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), wait)));
    if (n < 0 && errno != EINTR) break;
    if (options.sampleMemory) {
      if (const long kb = ResidentKb(pid); kb > 0) run.memory.push_back({since(), kb});
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up is answered with a read as well, since bytes may still wait in the pipe; only a
      // read that returns nothing closes it. The descriptor then becomes -1, which poll ignores.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? run.standardError : run.standardOutput).append(buffer, static_cast<size_t>(got));
      if (i == 0) {
        pendingError.append(buffer, static_cast<size_t>(got));
        TakeLines(pendingError, since(), run.errorLines);
      }
    }
  }
  // A last line without its newline still counts, stamped with the time the loop ended.
  if (!pendingError.empty()) run.errorLines.push_back({since(), pendingError});
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  run.seconds = since();
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) run.exitCode = 128 + WTERMSIG(status);
  // Read only after the child has been reaped, when it can't add to its logs any more.
  run.log = CollectLogs(run.userDir);
  // A sanitizer report in the child fails the test, also one that expects the run to fail
  // (UndefinedBehaviorSanitizer beside AddressSanitizer reports on stderr only).
  for (const char* report : {": runtime error: ", "ERROR: AddressSanitizer"})
    if (run.standardError.find(report) != std::string::npos) {
      ADD_FAILURE() << "sanitizer report in " << args[0] << ":\n" << run.standardError;
      break;
    }
  return run;
}

double TimeOfLine(const PlayerRun& run, const std::string& text) {
  for (const TimedLine& line : run.errorLines)
    if (line.text.find(text) != std::string::npos) return line.seconds;
  return -1.0;
}

PlayerProcess::PlayerProcess(const PlayerRunOptions& options)
    : m_userDir(options.userDir.empty() ? FreshUserDir() : options.userDir) {
  SpawnLists lists(options, m_userDir);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const fs::path cwd = options.workingDir.empty() ? m_userDir : options.workingDir;
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);  // a group of its own, led by the player
  pid_t pid = -1;
  // The player leads its group, so its process id is the group's id too; Signal, KillAll and Wait
  // rely on that one number for both. After a failed start m_pid stays -1.
  if (posix_spawn(&pid, lists.argv[0], &actions, &attributes, lists.argv.data(), lists.envp.data()) == 0) m_pid = pid;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

PlayerProcess::~PlayerProcess() {
  if (m_pid > 0 && m_status < 0) KillAll();
  // With an error code, a folder that can't be removed doesn't throw out of the destructor.
  std::error_code ec;
  fs::remove_all(m_userDir, ec);
}

void PlayerProcess::KillAll() {
  if (m_pid <= 0) return;
  ::kill(-m_pid, SIGKILL);
  // Waits until the group is gone, so that its processes no longer write into the user folder when
  // the destructor removes it.
  Wait(60);
}

void PlayerProcess::Signal(int signal, bool wholeGroup) {
  // A negative id addresses the whole group. The check matters after a failed start: kill(-1,
  // signal) would reach every process this user may signal.
  if (m_pid > 0) ::kill(wholeGroup ? -m_pid : m_pid, signal);
}

int PlayerProcess::Wait(double seconds) {
  if (m_pid <= 0) return m_status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // The player can be reaped only once, so its status is kept for later rounds and calls.
    // Processes it started aren't children of the test and waitpid can't see them, hence the look
    // through /proc. If the player exits with 3 while a helper runs on, the result is -1 at the
    // deadline, and 3 from a later call once the helper has ended.
    if (m_status < 0) {
      int status = 0;
      const pid_t done = waitpid(m_pid, &status, WNOHANG);
      if (done == m_pid) m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (m_status >= 0 && !GroupRuns(m_pid)) return m_status;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    ::usleep(2 * 1000);
  }
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  m_path = fs::temp_directory_path() / ("qs-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(m_path);
  fs::create_directories(m_path);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(m_path, ec);
}

bool HasDisplay() {
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY counts as none.
  return display && *display;
}

void WriteText(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // Copies until the stream ends instead of asking for the file's size, since the /proc files
  // GroupRuns reads report a size of 0.
  ss << in.rdbuf();
  return ss.str();
}

DisplayHold::DisplayHold() : m_on(glfwInit() == GLFW_TRUE) {}

DisplayHold::~DisplayHold() {
  // GLFW doesn't count its users: one glfwTerminate ends it for the whole process, so a second
  // hold alive at that time would lose its connection.
  if (m_on) glfwTerminate();
}

}  // namespace qs::test
