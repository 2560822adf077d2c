/*
 * Runs a Node.js script over the files through the shell, keeps all it prints, and picks each
 * file's error and warning counts out of that text. Both early returns leave ran false with the
 * reason in output.
 */
#include "support/GltfValidator.h"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "support/PlayerRunner.h"

namespace qs::test {

namespace fs = std::filesystem;

namespace {

// A single quote closes the string, follows as an escaped quote and opens it again, so a'b becomes
// 'a'\''b'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

GltfReport ValidateGltf(const std::vector<fs::path>& files) {
  GltfReport report;
  const fs::path script = SourceDir() / "tools" / "gltf_check" / "validate.js";
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    report.output = "node is not installed (make deps installs Debian's nodejs)";
    return report;
  }
  std::string command = "node " + Quoted(script.string());
  for (const fs::path& f : files) command += " " + Quoted(f.string());
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    report.output = "cannot start " + command;
    return report;
  }
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) report.output.append(buf, n);
  const int status = pclose(pipe);
  report.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // "<file>: <errors> errors, <warnings> warnings"
  std::istringstream lines(report.output);
  for (std::string line; std::getline(lines, line);) {
    for (const fs::path& f : files) {
      const std::string head = f.string() + ": ";
      // The path has to start the line, so lines that begin with ERROR are passed over.
      if (line.rfind(head, 0) != 0) continue;
      int errors = -1;
      int warnings = -1;
      if (std::sscanf(line.c_str() + head.size(), "%d errors, %d warnings", &errors, &warnings) == 2) {
        report.errors[f] = errors;
        report.warnings[f] = warnings;
      }
    }
  }
  // errors has one entry per path, so a file without a count line, or one listed twice, leaves ran
  // false.
  report.ran = (report.exitCode == 0 || report.exitCode == 1) && report.errors.size() == files.size();
  return report;
}

}  // namespace qs::test
