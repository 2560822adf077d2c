// The log: the early buffer, the error tail, cut messages, the fatal report and the crash report.
// The log is process-wide, so each case runs in a child process of its own (a death test).
#include "app/core/Log.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace qs {
namespace {

// Each child starts the program afresh and runs only its own test, rather than copying this
// process: earlier tests of the program have used the log (and its crash handler) already.
#define FRESH_CHILD() GTEST_FLAG_SET(death_test_style, "threadsafe")

// Runs body in a child process; the child exits 0 when body returned true.
#define EXPECT_IN_CHILD(body) EXPECT_EXIT({ std::exit((body)() ? 0 : 1); }, ::testing::ExitedWithCode(0), "")

// A folder both sides see: the parent makes it, and its fresh child (which runs the test from the
// start again) finds it through the environment instead of making its own.
class SharedDir {
 public:
  SharedDir() {
    if (const char* given = std::getenv("QS_LOG_TEST_DIR")) {
      m_path = given;
    } else {
      m_own.emplace();
      m_path = m_own->path();
      setenv("QS_LOG_TEST_DIR", m_path.c_str(), 1);
    }
  }
  ~SharedDir() {
    if (m_own) unsetenv("QS_LOG_TEST_DIR");
  }
  std::filesystem::path operator/(const char* name) const { return m_path / name; }

 private:
  std::optional<test::TempDir> m_own;
  std::filesystem::path m_path;
};

bool Check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "check failed: %s\n", what);
  return ok;
}

TEST(Log, EarlyLinesWaitUntilTheBufferIsFull) {
  FRESH_CHILD();
  EXPECT_IN_CHILD([] {
    test::TempDir dir;
    const std::string line(99, 'x');  // 106 bytes a line with "info " and "\n"
    int n = 0;
    while (n * 106 < 70000) Log("info ", "%s%03d", line.substr(0, 96).c_str(), n++ % 1000);
    std::string early = LogEarlyBuffer();
    size_t kept = early.size() / 106;
    bool ok = Check(early.size() >= 65536 && early.size() < 65536 + 106, "buffer stops just past 64 KiB");
    OpenLogFile(dir / "log.txt");
    std::string file = test::ReadText(dir / "log.txt");
    ok &= Check(file == early, "the kept lines open the file");
    ok &= Check(kept < static_cast<size_t>(n), "later early lines are not kept");
    Log("info ", "after");
    ok &= Check(test::ReadText(dir / "log.txt") == early + "info  after\n", "lines go to the file once open");
    ok &= Check(LogEarlyBuffer().empty(), "the early buffer is emptied");
    return ok;
  });
}

TEST(Log, ErrorTailKeepsTheLast3000Bytes) {
  FRESH_CHILD();
  EXPECT_IN_CHILD([] {
    Log("warn ", "a warning");
    bool ok = Check(LogErrorTail().empty(), "warnings never reach the tail");
    std::string message(3990, 'a');
    message += "0123456789";
    Log("error", "%s", message.c_str());
    std::string tail = LogErrorTail();
    ok &= Check(tail.size() == 3000, "tail is 3000 bytes");
    ok &= Check(tail == message.substr(message.size() - 2999) + "\n", "tail is the message's end and its line end");
    return ok;
  });
}

TEST(Log, LongMessagesAreCutTo8191Bytes) {
  FRESH_CHILD();
  EXPECT_IN_CHILD([] {
    test::TempDir dir;
    OpenLogFile(dir / "log.txt");
    Log("info ", "%s", std::string(10000, 'm').c_str());
    std::string file = test::ReadText(dir / "log.txt");
    return Check(file == "info  " + std::string(8191, 'm') + "\n", "cut to 8191 bytes");
  });
}

TEST(Log, FatalReportShowsMessageTailAndPathOnce) {
  FRESH_CHILD();
  EXPECT_IN_CHILD([] {
    test::TempDir dir;
    std::filesystem::path bad = dir / "file-in-the-way" / "log.txt";
    test::WriteText(dir / "file-in-the-way", "x");  // the log's folder can't be made
    OpenLogFile(bad);
    Log("warn ", "only a warning");
    bool ok = Check(FatalReportText("Vulkan didn't start.") ==
                        "Vulkan didn't start.\n\nThe full log is in:\n" + bad.string(),
                    "warnings only: message, blank line, path");
    Log("error", "Vulkan: vkCreateDevice failed (-3)");
    ok &= Check(FatalReportText("No.") ==
                    "No.\n\nVulkan: vkCreateDevice failed (-3)\n\nThe full log is in:\n" + bad.string(),
                "the error tail stands between message and path");
    return ok;
  });
}

TEST(Log, FatalBoxIsShownOncePerProcess) {
  FRESH_CHILD();
  EXPECT_EXIT(
      {
        ShowFatalError("first failure");
        ShowFatalError("second failure");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "Can't run the game\nfirst failure");
  EXPECT_EXIT(
      {
        ShowFatalError("first failure");
        std::fprintf(stderr, "between\n");
        ShowFatalError("second failure");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "between\n$");
}

TEST(Log, CrashLeavesTheReportInTheLogWithTheCrashLineInTheBox) {
  FRESH_CHILD();
  const std::string crash = "The game crashed (exception 0x0000000b).\n";
  const std::string longError(2990, 'x');
  struct Case {
    const char* what;
    std::string earlier;  // an error logged before the crash; none when empty
    std::string errors;   // what the box shows between its sentence and the log's path
  } cases[] = {
      {"no error before", "", crash},
      {"one error before", "Physics: something went wrong first", "Physics: something went wrong first\n" + crash},
      {"a long error before: the last 3000 bytes", longError, (longError + "\n" + crash).substr(2991 + crash.size() - 3000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SharedDir dir;
    std::filesystem::path logPath = dir / "log.txt";
    EXPECT_EXIT(
        {
          OpenLogFile(logPath);
          InstallCrashHandler();
          if (!c.earlier.empty()) Log("error", "%s", c.earlier.c_str());
          std::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "The game crashed \\(exception 0x0000000b\\)");
    std::string log = test::ReadText(logPath);
    EXPECT_NE(log.find("error The game crashed (exception 0x0000000b)."), std::string::npos) << log;
    EXPECT_NE(log.find("Can't run the game\nThe game crashed.\n\n" + c.errors + "\nThe full log is in:\n" +
                       logPath.string()),
              std::string::npos)
        << log;
  }
}

TEST(Log, CrashAfterAFatalBoxShowsNoSecondBox) {
  FRESH_CHILD();
  const SharedDir dir;
  std::filesystem::path logPath = dir / "log.txt";
  EXPECT_EXIT(
      {
        OpenLogFile(logPath);
        InstallCrashHandler();
        ShowFatalError("Start-up failed.");
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  std::string log = test::ReadText(logPath);
  EXPECT_NE(log.find("The game crashed (exception 0x0000000b)."), std::string::npos);
  EXPECT_EQ(log.find("The game crashed.\n"), std::string::npos) << "no second box";
  EXPECT_NE(log.find("Start-up failed."), std::string::npos);
}

}  // namespace
}  // namespace qs
