// Runs the built player as a child process, the way a person or CI would: its own temporary user
// data folder, arguments, extra environment and a time limit. Returns what a test checks.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qs::test {

// A line of the child's standard error (where every log line goes at once) and when it came.
struct TimedLine {
  double seconds = 0.0;  // since the child started
  std::string text;
};

// The child's resident memory at one moment.
struct MemorySample {
  double seconds = 0.0;  // since the child started
  long residentKb = 0;
};

struct PlayerRun {
  int exitCode = -1;      // the exit status, or 128 + signal when killed
  bool timedOut = false;  // the time limit ran out and the child was killed
  std::string standardError;
  std::string standardOutput;
  std::string log;  // every log.txt under the user folder, concatenated
  std::filesystem::path userDir;
  double seconds = 0.0;                    // how long the child ran
  std::vector<TimedLine> errorLines;       // standard error line by line, as it came
  std::vector<MemorySample> memory;        // every 50 ms while it ran, when asked for
};

struct PlayerRunOptions {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to (or replacing) the test's environment
  std::vector<std::string> unsetEnv;       // removed from it
  double timeLimitSeconds = 120;
  std::filesystem::path executable;  // empty: the built player
  std::filesystem::path workingDir;  // empty: the user folder
  std::filesystem::path userDir;     // empty: a fresh temporary folder
  bool sampleMemory = false;         // fill PlayerRun::memory
};

// The time the first standard error line holding the text came, or a negative number.
double TimeOfLine(const PlayerRun& run, const std::string& text);

// The built player's path.
std::filesystem::path PlayerPath();

// The source tree the tests were built from.
std::filesystem::path SourceDir();

// Runs the player and waits for it (killing it when the time limit runs out).
PlayerRun RunPlayer(const PlayerRunOptions& options);

// A player started without waiting for it, in a process group of its own, so that killing it also
// kills every process it started, as a power cut would. Its output goes nowhere; the environment,
// folders and executable come from the options as for RunPlayer (the time limit is not used).
class PlayerProcess {
 public:
  explicit PlayerProcess(const PlayerRunOptions& options);
  // Kills what still runs.
  ~PlayerProcess();
  PlayerProcess(const PlayerProcess&) = delete;
  PlayerProcess& operator=(const PlayerProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  // SIGKILL to the player and everything it started, then Wait.
  void KillAll();
  // Sends the signal to the player alone, or to its whole group as a terminal's Ctrl+C does.
  void Signal(int signal, bool wholeGroup = false);
  // The user data folder it runs with (removed with the object).
  const std::filesystem::path& UserDir() const { return m_userDir; }
  // Waits up to `seconds` for the player and every process it started to end: the player's exit
  // status (128 + signal when it was killed), -1 when something still runs.
  int Wait(double seconds);

 private:
  int m_pid = -1;
  int m_status = -1;
  std::filesystem::path m_userDir;
};

// A fresh, empty temporary folder for one test; removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

// Holds a connection to the X server while it lives, so a server started without -noreset doesn't
// reset (and refuse a child player for a moment) when a player closes its last window.
class DisplayHold {
 public:
  DisplayHold();
  ~DisplayHold();
  DisplayHold(const DisplayHold&) = delete;
  DisplayHold& operator=(const DisplayHold&) = delete;

 private:
  bool m_on = false;
};

// True when an X display is set, so a player's window can open.
bool HasDisplay();

// Skips the test, saying why, when the player's window can't open here.
#define QS_SKIP_WITHOUT_DISPLAY() \
  if (!::qs::test::HasDisplay()) GTEST_SKIP() << "needs a display: the player opens a window (run under xvfb-run)"

// Writes a text file (creating its folders).
void WriteText(const std::filesystem::path& path, const std::string& text);
// Reads a whole file; empty when missing.
std::string ReadText(const std::filesystem::path& path);

}  // namespace qs::test
