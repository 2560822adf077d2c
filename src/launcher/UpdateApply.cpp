// The hand-over's other side, the first thing main does: "--apply-update" waits for the old game
// to end, copies the staged files over the game folder and restarts it; "--finish-update" removes
// the used "update" folder in the background while the new version starts.
#include "launcher/Update.h"

#include "app/Log.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"

#include <chrono>
#include <cstdlib>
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

// The folders must be this game's own update: the staged root is "update/staged" or a folder
// directly in it, the executable lies in the game folder, and this process runs from the staged
// root. Anything else could make a copy over folders that aren't the game's.
bool NamesThisGamesUpdate(const fs::path& stagedRoot, const fs::path& gameFolder, const fs::path& exePath) {
  if (stagedRoot.empty() || gameFolder.empty() || exePath.empty()) return false;
  std::error_code ec;
  if (!fs::is_directory(stagedRoot, ec) || !fs::is_directory(gameFolder, ec)) return false;
  const fs::path staged = gameFolder / "update" / "staged";
  if (stagedRoot != staged && stagedRoot.parent_path() != staged) return false;
  if (exePath.parent_path() != gameFolder) return false;
  const fs::path self = Canonical(platform::ModulePath());
  return !self.empty() && IsInside(self, stagedRoot) && self != stagedRoot;
}

// Writes beside the target and renames over it, so a running executable is replaced, never
// overwritten in place, and a half-copied file never stands under the real name.
bool ReplaceFile(const fs::path& source, const fs::path& target) {
  const fs::path temporary = target.string() + ".update-tmp";
  std::error_code ec;
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(temporary, fs::status(source, ec).permissions(), ec);
  if (!ec) fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  }
  return !ec;
}

bool CopyWithTries(const fs::path& source, const fs::path& target) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (ReplaceFile(source, target)) return true;
    std::this_thread::sleep_for(kPause);
  }
  return false;
}

int ApplyStaged(const fs::path& stagedRoot, const fs::path& gameFolder, int oldPid, const fs::path& exePath) {
  if (!NamesThisGamesUpdate(stagedRoot, gameFolder, exePath)) {
    Log("error", "Update: --apply-update names folders that aren't this game's update; nothing copied");
    return 1;
  }
  platform::WaitForProcessEnd(oldPid, kOldProcessWaitMs);

  bool incomplete = false;
  std::error_code ec;
  fs::recursive_directory_iterator it(stagedRoot, fs::directory_options::none, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(stagedRoot);
    const fs::path target = gameFolder / relative;
    std::error_code entryError;
    const auto state = it->symlink_status(entryError);
    if (fs::is_directory(state)) {
      fs::create_directories(target, entryError);
    } else if (fs::is_regular_file(state) && !CopyWithTries(it->path(), target)) {
      Log("warn ", "Update: couldn't replace %s", Utf8Path(target).c_str());
      incomplete = true;
    }
  }
  if (ec) incomplete = true;
  if (incomplete)
    platform::ShowMessageBox(exePath.stem().string(),
                             "The update couldn't replace every file. If the game doesn't start, download it "
                             "again from its page.");
  platform::StartProcess(exePath, {exePath.string(), "--finish-update"}, gameFolder);
  return incomplete ? 1 : 0;
}

int ReadPid(const std::string& text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }

}  // namespace

int ApplyPendingUpdate() {
  const std::vector<std::string> args = platform::OwnArguments();
  if (args.empty()) return -1;
  return ApplyPendingUpdate(args);
}

int ApplyPendingUpdate(const std::vector<std::string>& args) {
  if (args.size() >= 6 && args[1] == "--apply-update")
    return ApplyStaged(Canonical(args[2]), Canonical(args[3]), ReadPid(args[4]), Canonical(args[5]));
  if (args.size() >= 2 && args[1] == "--finish-update") {
    // Beside this process's own executable: argument 0 may be a bare name found on the PATH.
    const fs::path work = Canonical(platform::ModulePath()).parent_path() / "update";
    std::thread(RemoveFolderLater, work).detach();
  }
  return -1;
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
