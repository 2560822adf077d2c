// One reverb setting of seven values, shared by the reverb node and the audio system's presets
// and zones; kept apart so the audio system's header needs nothing else of the engine.
#pragma once

namespace qs {

// The seven reverb settings; pre_delay and echo_delay in seconds. The defaults are the neutral
// preset: no wet signal, no echo.
struct ReverbPreset {
  float wet = 0.0f;
  float room = 0.5f;
  float damping = 0.5f;
  float pre_delay = 0.0f;
  float echo = 0.0f;
  float echo_delay = 0.3f;
  float echo_feedback = 0.3f;
};

}  // namespace qs
