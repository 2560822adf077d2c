#include "QuietProbe.h"

#include <alsa/asoundlib.h>

namespace qs {
namespace {

void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

QuietProbe::QuietProbe() { snd_lib_error_set_handler(&IgnoreAlsaError); }

QuietProbe::~QuietProbe() { snd_lib_error_set_handler(nullptr); }  // null is ALSA's own printer

}  // namespace qs
