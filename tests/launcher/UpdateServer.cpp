/*
 * Starts a python3 child that serves a folder and learns its port from the first line the child
 * prints into a pipe. The constructor blocks until that line, the end of the output or 60 quiet
 * seconds; the destructor stops the child and reaps it. A start that fails leaves the port at 0,
 * which makes Url() empty.
 */
#include "launcher/UpdateServer.h"

#include "support/PlayerRunner.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace qs::test {

UpdateServer::UpdateServer(const std::filesystem::path& folder) {
  int out[2];
  if (pipe(out) != 0) return;
  const std::string script = (SourceDir() / "tests/launcher/update_server.py").string();
  const std::string root = folder.string();
  std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                             const_cast<char*>(root.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ) == 0) m_pid = pid;
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go: while it is open, a child that dies early gives
  // no end of file and the loop below would wait out its 60 seconds.
  close(out[1]);
  std::string line;
  pollfd fd{out[0], POLLIN, 0};
  while (m_pid > 0 && line.find('\n') == std::string::npos && poll(&fd, 1, 60000) > 0) {
    char buffer[64];
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  m_port = std::atoi(line.c_str());
}

UpdateServer::~UpdateServer() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
}

std::string UpdateServer::Url(const std::string& path) const {
  return m_port > 0 ? "http://127.0.0.1:" + std::to_string(m_port) + "/" + path : std::string();
}

}  // namespace qs::test
