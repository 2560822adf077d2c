// Script file paths against the level's folder.
#include <gtest/gtest.h>

#include "script/ScriptPaths.h"

namespace {

TEST(ScriptPaths, RelativePathsJoinTheLevelFolderAndAbsoluteOnesStay) {
  struct Case {
    const char* folder;
    const char* path;
    const char* expected;
  } cases[] = {
      {"/games/demo", "a/b.wav", "/games/demo/a/b.wav"},
      {"/games/demo/", "a/b.wav", "/games/demo/a/b.wav"},
      {"/games/demo", "/x.wav", "/x.wav"},
      {"/games/demo", "C:\\x.wav", "C:\\x.wav"},
      {"/games/demo", "\\\\server\\x.wav", "\\\\server\\x.wav"},
      {"", "a/b.wav", "a/b.wav"},
  };
  for (const Case& c : cases) EXPECT_EQ(qs::ResolveLevelPath(c.folder, c.path), c.expected) << c.path;
}

}  // namespace
