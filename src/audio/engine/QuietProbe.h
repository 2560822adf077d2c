// While SDL probes for a sound card, ALSA prints its own errors straight to standard error
// ("ALSA lib confmisc.c:855:(parse_card) cannot find card '0'", eight of them on a machine
// without one). A missing card is an expected case that the player reports in its own words, so
// ALSA's error output is silenced for as long as one of these lives. Main thread.
#pragma once

namespace qs {

class QuietProbe {
 public:
  QuietProbe();
  // Gives ALSA its own error output back.
  ~QuietProbe();
  QuietProbe(const QuietProbe&) = delete;
  QuietProbe& operator=(const QuietProbe&) = delete;
};

}  // namespace qs
