#include "app/Application.h"

#include "app/Files.h"
#include "app/Log.h"

namespace qs {

Application::Application() = default;
Application::~Application() = default;

int Application::Run(const AppOptions& options) {
  m_options = options;
  const bool scripted = !m_options.scripts.empty();
  const std::string folderTitle = scripted ? m_options.title + " Tests" : m_options.title;
  OpenLogFile(UserFolder(folderTitle) / "log.txt");
  if (!m_options.IsTestRun()) InstallCrashHandler();

  // The window, the renderers and the frame loop come with the application's start-up; for now the
  // run reports what it was asked to do and ends.
  Log("info ", "Options: level \"%s\", %dx%d%s, renderer %s%s, timeout %.1f s, %zu scripts", m_options.level_path.c_str(),
      m_options.width, m_options.height, m_options.fullscreen ? " fullscreen" : "",
      m_options.use_vulkan ? "Vulkan" : "OpenGL", m_options.allow_opengl_fallback ? "" : " (no fall-back)",
      m_options.timeout, m_options.scripts.size());
  if (!m_options.join_address.empty())
    Log("info ", "Options: join %s port %d", m_options.join_address.c_str(), m_options.join_port);
  if (m_options.host_port != 0) Log("info ", "Options: host on port %d", m_options.host_port);
  if (m_options.bench_frames != 0) Log("info ", "Options: benchmark frames %d", m_options.bench_frames);
  return 0;
}

}  // namespace qs
