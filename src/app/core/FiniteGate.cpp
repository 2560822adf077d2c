// The warnings of the gate on numbers from outside.
#include "app/core/FiniteGate.h"

#include "app/core/Log.h"

namespace qs {

namespace {

thread_local std::string t_node;  // the level node being read on this thread; empty for none

// " of '<node>'" while a node is read, else nothing.
std::string OfNode() { return t_node.empty() ? std::string() : " of '" + t_node + "'"; }

}  // namespace

// Keeps a copy of the enclosing scope's node, so scopes nest and the outer name returns at the
// end. A scope must end on the thread that began it, since t_node is per thread.
FiniteGate::NodeScope::NodeScope(const std::string& node) : m_outer(t_node) { t_node = node; }
FiniteGate::NodeScope::~NodeScope() { t_node = m_outer; }

// Stops at the first bad value, so one call logs at most one refusal.
bool FiniteGate::Check(const char* name, std::initializer_list<double> values) {
  for (double v : values) {
    if (!FiniteAsFloat(v)) {
      Refused(name);
      return false;
    }
  }
  return true;
}

// A NaN fails both comparisons and then v > hi, so it ends at lo. With a range of 1 to 179, 200
// gives 179 and NaN gives 1.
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

// Lookup and insertion share one lock, so two threads can't both be first with a key.
bool FiniteGate::FirstTime(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_warned.insert(key).second;
}

void FiniteGate::Refused(const char* name) {
  // Only the Level border adds the node, to the key as well as the text. The "refused " prefix
  // keeps this warning apart from a clamp of the same name.
  const std::string of = m_border == Border::Level ? OfNode() : std::string();
  if (!FirstTime(std::string("refused ") + name + of)) return;
  switch (m_border) {
    case Border::Script:
      Log("warn ", "Script %s: ignored a value that is not a finite number", name);
      break;
    case Border::Level:
      Log("warn ", "Level: key %s%s holds a number that is not finite; using its default", name, of.c_str());
      break;
    case Border::Settings:
      Log("warn ", "Settings: key \"%s\" is not a finite number; using its default", name);
      break;
  }
}

void FiniteGate::Clamped(const char* name, double v, double lo, double hi, double used) {
  const std::string of = m_border == Border::Level ? OfNode() : std::string();
  if (!FirstTime(std::string("clamped ") + name + of)) return;
  switch (m_border) {
    case Border::Script:
      Log("warn ", "Script %s: %g is outside %g to %g; using %g", name, v, lo, hi, used);
      break;
    case Border::Level:
      Log("warn ", "Level: key %s%s is %g, outside %g to %g; using %g", name, of.c_str(), v, lo, hi, used);
      break;
    case Border::Settings:
      Log("warn ", "Settings: key \"%s\" is %g, outside %g to %g; using %g", name, v, lo, hi, used);
      break;
  }
}

}  // namespace qs
