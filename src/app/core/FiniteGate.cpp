// The warnings of the gate on numbers from outside.
#include "app/core/FiniteGate.h"

#include "app/core/Log.h"

namespace qs {

bool FiniteGate::Check(const char* name, std::initializer_list<double> values) {
  for (double v : values) {
    if (!FiniteAsFloat(v)) {
      Refused(name);
      return false;
    }
  }
  return true;
}

float FiniteGate::Clamp(const char* name, double v, double lo, double hi) {
  if (v >= lo && v <= hi) return static_cast<float>(v);
  const double used = v > hi ? hi : lo;
  Clamped(name, v, lo, hi, used);
  return static_cast<float>(used);
}

void FiniteGate::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_warned.clear();
}

bool FiniteGate::FirstTime(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_warned.insert(key).second;
}

void FiniteGate::Refused(const char* name) {
  if (!FirstTime(std::string("refused ") + name)) return;
  switch (m_border) {
    case Border::Script:
      Log("warn ", "Script %s: ignored a value that is not a finite number", name);
      break;
    case Border::Level:
      Log("warn ", "Level: key %s holds a number that is not finite; using its default", name);
      break;
    case Border::Settings:
      Log("warn ", "Settings: key \"%s\" is not a finite number; using its default", name);
      break;
  }
}

void FiniteGate::Clamped(const char* name, double v, double lo, double hi, double used) {
  if (!FirstTime(std::string("clamped ") + name)) return;
  switch (m_border) {
    case Border::Script:
      Log("warn ", "Script %s: %g is outside %g to %g; using %g", name, v, lo, hi, used);
      break;
    case Border::Level:
      Log("warn ", "Level: key %s is %g, outside %g to %g; using %g", name, v, lo, hi, used);
      break;
    case Border::Settings:
      Log("warn ", "Settings: key \"%s\" is %g, outside %g to %g; using %g", name, v, lo, hi, used);
      break;
  }
}

}  // namespace qs
