/*
 * Runs the launcher's slow update work off the window's thread: each body works without the mutex
 * and takes it only to publish its result, so drawing isn't held up.
 */
#include "launcher/LauncherUpdate.h"

#include "app/core/Log.h"

namespace qs::launcher {

void CheckThread(std::shared_ptr<UpdateState> state, Game game) {
  update::Info info;
  const bool offered =
      update::Check(game.update_feed, game.id, game.version, game.update_key, &info, 8000, nullptr);
  std::lock_guard<std::mutex> lock(state->mutex);
  state->info = info;
  state->offered = offered;
}

void DownloadThread(std::shared_ptr<UpdateState> state, Game game) {
  std::string error;
  std::filesystem::path staged;
  bool ok = update::Download(
      game.update_feed, state->info, game.folder, game.exe, staged,
      [&state](float progress) { state->progress.store(progress); }, state->cancel, &error);
  // Hands over only what was staged; a failed start counts as a failed update, so the launcher
  // stays open.
  if (ok) ok = update::Handover(staged, game.folder, game.exe, &error);
  std::lock_guard<std::mutex> lock(state->mutex);
  state->error = error;
  if (ok) {
    state->done = true;
    state->downloading = false;
  } else {
    state->failed = true;
    state->downloading = false;
    Log("warn ", "Update failed: %s", error.c_str());
  }
}

}  // namespace qs::launcher
