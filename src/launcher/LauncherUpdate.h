// The launcher's update: the state its window and its two detached threads share, and the two
// thread bodies. Each holds a share of the state, so a thread may outlive the window.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "launcher/Launcher.h"
#include "launcher/Update.h"

namespace qs::launcher {

// offered, info and error are guarded by the mutex; the rest are atomics written without it. The
// download reads info unguarded: nothing writes it once offered is set.
struct UpdateState {
  std::mutex mutex;
  bool offered = false;
  update::Info info;
  std::atomic<bool> downloading{false};
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> cancel{false};  // the window has closed: a running download stops at its next piece
  std::atomic<float> progress{0.0f};
  std::string error;
};

// Checks the feed (8 s time-out) and publishes the offer under the mutex.
void CheckThread(std::shared_ptr<UpdateState> state, Game game);
// Downloads and stages the offered update, hands over to the staged player, and publishes done or
// failed (warning "Update failed: %s").
void DownloadThread(std::shared_ptr<UpdateState> state, Game game);

}  // namespace qs::launcher
