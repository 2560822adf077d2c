// The hand-over's other side, the first thing main does: "--apply-update" waits for the old game
// to end, copies the staged files over the game folder and restarts it; any start that finds the
// marker of an apply cut short (killed, power lost) finishes it first; "--finish-update" removes the
// used "update" folder before the game's window opens.
#include "launcher/Update.h"

#include "app/core/Files.h"
#include "app/core/Log.h"
#include "platform/DiskSync.h"
#include "platform/FolderLock.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace qs::update {
namespace {

namespace fs = std::filesystem;

constexpr int kOldProcessWaitMs = 60000;
constexpr int kTries = 40;
constexpr auto kPause = std::chrono::milliseconds(250);

fs::path Canonical(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::path() : result;
}

bool IsInside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

// The staged root of a game's own update: "update/staged" or a folder directly in it.
bool IsStagedRootOf(const fs::path& stagedRoot, const fs::path& gameFolder) {
  std::error_code ec;
  if (stagedRoot.empty() || gameFolder.empty() || !fs::is_directory(stagedRoot, ec)) return false;
  const fs::path staged = gameFolder / "update" / "staged";
  return stagedRoot == staged || stagedRoot.parent_path() == staged;
}

// The folders must be this game's own update: the staged root is in its "update/staged", the
// executable lies in the game folder, and this process runs from the staged root. Anything else
// could make a copy over folders that aren't the game's.
bool NamesThisGamesUpdate(const fs::path& stagedRoot, const fs::path& gameFolder, const fs::path& exePath) {
  std::error_code ec;
  if (exePath.empty() || !fs::is_directory(gameFolder, ec) || !IsStagedRootOf(stagedRoot, gameFolder)) return false;
  if (exePath.parent_path() != gameFolder) return false;
  const fs::path self = Canonical(platform::ModulePath());
  return !self.empty() && IsInside(self, stagedRoot) && self != stagedRoot;
}

bool SyncFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Writes beside the target and renames over it, so a running executable is replaced, never
// overwritten in place, and a half-copied file never stands under the real name. A durable copy
// is on the disk before its rename: the files a next start runs and reads first.
bool ReplaceFile(const fs::path& source, const fs::path& target, bool durable) {
  const fs::path temporary = target.string() + ".update-tmp";
  std::error_code ec;
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(temporary, fs::status(source, ec).permissions(), ec);
  if (!ec && durable && !SyncFile(temporary)) ec = std::make_error_code(std::errc::io_error);
  if (!ec) fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  }
  return !ec;
}

bool CopyWithTries(const fs::path& source, const fs::path& target, bool durable) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (ReplaceFile(source, target, durable)) return true;
    std::this_thread::sleep_for(kPause);
  }
  return false;
}

// Copies the staged tree over the game folder: the folders as the walk meets them, then every file
// but the version and the executable, then those two, so a game that reads as the new version has
// all of it; the rest is on the disk before those two, and they before their renames, so a power
// cut never leaves an empty executable to start the finishing with. False when a file stayed
// unreplaced or the walk broke off.
bool CopyStagedFiles(const fs::path& stagedRoot, const fs::path& gameFolder, const fs::path& exeName) {
  std::vector<fs::path> files;
  bool hasVersion = false, hasExe = false;
  std::error_code ec;
  fs::recursive_directory_iterator it(stagedRoot, fs::directory_options::none, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(stagedRoot);
    std::error_code entryError;
    const auto state = it->symlink_status(entryError);
    if (fs::is_directory(state)) {
      fs::create_directories(gameFolder / relative, entryError);
    } else if (!fs::is_regular_file(state)) {
      continue;
    } else if (relative == "game.json") {
      hasVersion = true;
    } else if (relative == exeName) {
      hasExe = true;
    } else {
      files.push_back(relative);
    }
  }
  bool complete = !ec;
  const std::size_t data = files.size();
  if (hasVersion) files.push_back("game.json");
  if (hasExe) files.push_back(exeName);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i == data) platform::SyncFileSystem(gameFolder);
    const fs::path& relative = files[i];
    if (CopyWithTries(stagedRoot / relative, gameFolder / relative, i >= data)) continue;
    Log("warn ", "Update: couldn't replace %s", Utf8Path(gameFolder / relative).c_str());
    complete = false;
  }
  return complete;
}

// The marker names the staged root from the game folder, so a game folder moved after a cut-short
// apply still finds it.
bool WriteMarker(const fs::path& gameFolder, const fs::path& stagedRoot) {
  return WriteFileAtomic(ApplyMarkerPath(gameFolder),
                         nlohmann::json{{"staged", stagedRoot.lexically_relative(gameFolder).generic_string()}});
}

fs::path ReadMarker(const fs::path& marker, const fs::path& gameFolder) {
  const nlohmann::json value = ReadFile(marker);
  const auto staged = value.find("staged");
  if (!value.is_object() || staged == value.end() || !staged->is_string()) return {};
  const fs::path named = staged->get<std::string>();
  return named.is_absolute() ? named : gameFolder / named;  // an older marker's absolute path still counts
}

// The apply's log lines, for the restarted game's log.txt: this process has none of its own.
fs::path ApplyLogPath(const fs::path& gameFolder) { return gameFolder / "update" / "apply-log.txt"; }

void KeepLogForRestart(const fs::path& gameFolder) {
  const std::string lines = LogEarlyBuffer();
  const int fd = ::open(ApplyLogPath(gameFolder).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, lines.data(), lines.size()) < 0) Log("warn ", "Could not write %s", ApplyLogPath(gameFolder).c_str());
  ::close(fd);
}

// Logs the apply's lines again in this (restarted) game, where they reach its log.txt.
void RelogApplyLines(const fs::path& gameFolder) {
  std::string text;
  if (!ReadOutsideFile(ApplyLogPath(gameFolder), kTextFileLimit, text)) return;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() < 7 || line[5] != ' ') continue;
    const std::string level = line.substr(0, 5);
    if (level != "info " && level != "warn " && level != "error") continue;
    Log(level.c_str(), "%s", line.c_str() + 6);
  }
}

void Restart(const fs::path& gameFolder, const fs::path& exePath) {
  platform::StartProcess(exePath, {exePath.string(), "--finish-update"}, gameFolder);
}

// The copy under the marker: written (and on the disk) before the first file, removed once every
// file is in place, so a start after an apply cut short finds it and copies again. An incomplete
// copy drops it as well: the finish step removes the staged files, and the box has sent the
// player to the download page.
int ApplyAndRestart(const fs::path& stagedRoot, const fs::path& gameFolder, const fs::path& exePath) {
  // The staged files as the unpack wrote them, and on the disk, before the marker names them.
  std::string why;
  if (!CheckStagedFiles(gameFolder, stagedRoot, &why)) {
    Log("error", "Update: the staged files aren't whole (%s); nothing copied. If the game doesn't start, download "
                 "it again from its page", why.c_str());
    std::error_code ec;
    fs::remove(ApplyMarkerPath(gameFolder), ec);
    KeepLogForRestart(gameFolder);
    Restart(gameFolder, exePath);
    return 1;
  }
  if (!WriteMarker(gameFolder, stagedRoot)) {
    Log("error", "Update: couldn't write to the game's folder; nothing copied");
    KeepLogForRestart(gameFolder);
    Restart(gameFolder, exePath);
    return 1;
  }
  const bool complete = CopyStagedFiles(stagedRoot, gameFolder, exePath.filename());
  platform::SyncFileSystem(gameFolder);  // every copy on the disk before the marker goes
  std::error_code ec;
  fs::remove(ApplyMarkerPath(gameFolder), ec);
  if (!complete)
    platform::ShowMessageBox(exePath.stem().string(),
                             "The update couldn't replace every file. If the game doesn't start, download it "
                             "again from its page.");
  KeepLogForRestart(gameFolder);
  Restart(gameFolder, exePath);
  return complete ? 0 : 1;
}

int ApplyStaged(const fs::path& stagedRoot, const fs::path& gameFolder, int oldPid, const fs::path& exePath) {
  if (!NamesThisGamesUpdate(stagedRoot, gameFolder, exePath)) {
    Log("error", "Update: --apply-update names folders that aren't this game's update; nothing copied");
    return 1;
  }
  platform::WaitForProcessEnd(oldPid, kOldProcessWaitMs);
  const platform::FolderLock lock(gameFolder / "update");
  return ApplyAndRestart(stagedRoot, gameFolder, exePath);
}

// A marker beside this executable is an apply that was cut short: copy again from its staged root
// and restart, as the apply would have. A marker whose staged root is gone can't be finished.
int FinishInterruptedApply(const fs::path& exePath) {
  if (exePath.empty()) return -1;
  const fs::path gameFolder = exePath.parent_path();
  const fs::path marker = ApplyMarkerPath(gameFolder);
  std::error_code ec;
  if (!fs::exists(marker, ec)) return -1;
  // An apply still under way holds the lock: wait for it, then look again.
  const platform::FolderLock lock(marker.parent_path());
  if (!fs::exists(marker, ec)) return -1;
  const fs::path stagedRoot = Canonical(ReadMarker(marker, gameFolder));
  if (!IsStagedRootOf(stagedRoot, gameFolder)) {
    fs::remove(marker, ec);
    Log("warn ", "Update: an interrupted update's files are gone; if the game doesn't start, download it again "
                 "from its page");
    return -1;
  }
  Log("info ", "Update: finishing an interrupted update");
  return ApplyAndRestart(stagedRoot, gameFolder, exePath);
}

std::future<void>& FolderRemoval() {
  static std::future<void> removal;
  return removal;
}

int ReadPid(const std::string& text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }

}  // namespace

fs::path ApplyMarkerPath(const fs::path& gameFolder) { return gameFolder / "update" / "applying.json"; }

int ApplyPendingUpdate() {
  const std::vector<std::string> args = platform::OwnArguments();
  if (args.empty()) return -1;
  return ApplyPendingUpdate(args);
}

int ApplyPendingUpdate(const std::vector<std::string>& args) {
  if (args.size() >= 6 && args[1] == "--apply-update")
    return ApplyStaged(Canonical(args[2]), Canonical(args[3]), ReadPid(args[4]), Canonical(args[5]));
  // Beside this process's own executable: argument 0 may be a bare name found on the PATH.
  const fs::path exePath = Canonical(platform::ModulePath());
  // The apply that restarts a game has just run: a marker it couldn't remove goes with the folder.
  if (args.size() < 2 || args[1] != "--finish-update") return FinishInterruptedApply(exePath);
  if (!exePath.empty()) {
    RelogApplyLines(exePath.parent_path());
    std::packaged_task<void()> removal([work = exePath.parent_path() / "update"] { RemoveFolderLater(work); });
    FolderRemoval() = removal.get_future();
    std::thread(std::move(removal)).detach();
  }
  return -1;
}

void WaitForFolderRemoval() {
  if (FolderRemoval().valid()) FolderRemoval().wait();
}

void RemoveFolderLater(fs::path folder) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    const auto state = fs::symlink_status(folder, ec);
    if (ec || !fs::exists(state)) return;
    std::this_thread::sleep_for(kPause);
  }
}

}  // namespace qs::update
