// `require`: where it looks and in which order, the cache, the module's own environment, its
// errors, and the names and files it refuses.
#include "plugin_fixture.h"

#include "script/Lua.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qs::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The `%s` is filled in by NotFound() below. The rest of the text is compared exactly, so
// rewording the message in the host means changing it here too.
const char* const kNotFound = "module '%s' not found (in plugins or the level's scripts folder)";

// Works on a fresh copy, so kNotFound keeps its placeholder. The name is put in once and not
// scanned again: "nope" gives "lua: error: module 'nope' not found (in ...", and an empty name
// simply leaves two quotes side by side.
std::string NotFound(const std::string& name) {
  std::string text = kNotFound;
  return "lua: error: " + text.replace(text.find("%s"), 2, name);
}

// The same module name is written into several folders with a different value in each, so the
// printed value tells which folder won. Names that exist in one place show that the search goes on
// to the later folders.
TEST_F(PluginScriptTest, ModulesAreFoundInOrderRunOnceAndKeepTheirGlobals) {
  MakePlugin(dir / "plugins", "tools", "{}");
  WriteText(dir / "plugins" / "tools" / "lua" / "util.lua", "print('tools util') return {from = 'tools'}");
  // Lies beside the plug-in's `lua` folder, not in it, so finding it shows that the plug-in's own
  // folder is searched as well.
  WriteText(dir / "plugins" / "tools" / "helper.lua", "return 'tools helper'");
  WriteText(dir / "level" / "scripts" / "util.lua", "return {from = 'scripts'}");
  WriteText(dir / "level" / "scripts" / "lib.lua", "print('lib ran') return {from = 'scripts lib'}");
  // Competes with scripts/lib.lua above: printing "scripts lib" means the scripts folder is
  // searched before the level folder itself. own.lua has no such rival and is found here.
  WriteText(dir / "level" / "lib.lua", "return {from = 'level lib'}");
  WriteText(dir / "level" / "own.lua", "return 'level own'");
  // Stock Lua would turn the dot into a folder separator and look for a/b.lua. Here the file name
  // really contains the dot.
  WriteText(dir / "level" / "scripts" / "a.b.lua", "return 'dotted'");
  WriteText(dir / "level" / "scripts" / "sub" / "deep.lua", "return 'deep'");
  WriteText(dir / "level" / "scripts" / "globals.lua", "function shout() return 'hi' end");
  // A false result is the awkward one for a cache: a lookup that tested for a true value would run
  // the module again and print a second "no ran".
  WriteText(dir / "level" / "scripts" / "no.lua", "print('no ran') return false");
  plugins.LoadAll({dir / "plugins"});
  AddFile("t.lua",
          "local u = require('util') print(u.from, rawequal(u, require('util')))\n"
          "print(require('helper'), require('lib').from, require('lib').from, require('own'))\n"
          "print(require('a.b'), require('sub/deep'))\n"
          "print(require('globals'), shout)\n"
          "print(require('no'), require('no'))\n"
          "print(pcall(require, 'nope'))\n"
          "print(pcall(require, 42))\n");

  scripts.Start(context);

  const Lines printed = Printed();
  // Seven print calls in t.lua plus one line each from util, lib and no make ten. A module that
  // ran twice would add a line and shift the indexes below, so the test stops here if the count is
  // off.
  ASSERT_EQ(printed.size(), 10u) << ::testing::PrintToString(Errors());
  EXPECT_EQ(printed[0], "tools util") << "a plug-in's lua folder comes first";
  EXPECT_EQ(printed[1], "tools  true") << "the same table, run once";
  EXPECT_EQ(printed[2], "lib ran");
  EXPECT_EQ(printed[3], "tools helper  scripts lib  scripts lib  level own");
  EXPECT_EQ(printed[4], "dotted  deep") << "dots stay in the name, slashes reach into folders";
  EXPECT_EQ(printed[5], "true  nil") << "nothing returned is true; the module's globals stay its own";
  EXPECT_EQ(printed[6], "no ran");
  EXPECT_EQ(printed[7], "false  false") << "false is cached as false";
  EXPECT_EQ(printed[8], "false  " + NotFound("nope"));
  // A name that is a number must fail, but the wording is left open, so the check stops at the
  // "false" from pcall.
  EXPECT_EQ(printed[9].rfind("false  ", 0), 0u) << printed[9];
}

// Each reachable target prints 'escaped' if it runs, and the whole output is compared at the end,
// so a single extra line fails the test. keep.lua is the control: an ordinary name still loads.
TEST_F(PluginScriptTest, NamesAndFilesThatCouldLeaveTheFoldersAreNotFound) {
  // Targets a name could reach: beside the level folder, above it, and anywhere by absolute path.
  WriteText(dir / "x.lua", "print('escaped') return 1");
  WriteText(dir / "level" / "x.lua", "print('escaped') return 1");
  WriteText(dir / "outside" / "x.lua", "print('escaped') return 1");
  WriteText(dir / "level" / "scripts" / "keep.lua", "return 'kept'");
  // The folder has to exist for "sub/../keep" to resolve on disk to keep.lua. That name is
  // expected to fail even though its target lies inside the scripts folder.
  fs::create_directories(dir / "level" / "scripts" / "sub");
  // Here the names are harmless and the files lead away: `link` is a linked file, `out/x` an
  // ordinary file behind a linked folder.
  fs::create_symlink(dir / "x.lua", dir / "level" / "scripts" / "link.lua");
  fs::create_directory_symlink(dir / "outside", dir / "level" / "scripts" / "out");
  // Bytes of string.dump: refused as every precompiled chunk.
  {
    // A separate state with the string library makes the bytes, and the block ends it before the
    // host starts. The dumped function is compiled but not called, so its print stays silent here.
    LuaState maker;
    maker.OpenLibraries({LuaLib::Base, LuaLib::String});
    const LuaResult dumped = maker.Run("return string.dump(function() print('escaped') return 1 end)", "=dump");
    ASSERT_TRUE(dumped.ok) << dumped.error;
    WriteText(dir / "level" / "scripts" / "dumped.lua", *dumped.First().ToString());
  }
  const std::string absolute = (dir / "outside" / "x").string();
  const std::vector<std::string> names = {"../x", "../../x", "scripts/../../x", "sub/../keep", absolute,
                                          "..\\x", "", "link", "out/x"};
  std::string lua = "print(require('keep'))\n";
  for (const std::string& name : names) {
    std::string quoted;
    // The name goes into a quoted Lua string, where a backslash starts an escape. Doubling it lets
    // `..\x` reach require unchanged.
    for (char c : name) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
    // select(2, ...) drops pcall's false and leaves the message, which can then be compared with
    // NotFound() directly.
    lua += "print(select(2, pcall(require, '" + quoted + "')))\n";
  }
  lua += "print(pcall(require, 'a\\0b.lua'))\n";
  // The wording around the refusal is not fixed here. A plain find, with pattern matching turned
  // off, reduces it to whether "binary chunk" is mentioned.
  lua += "local ok, err = pcall(require, 'dumped') print(ok, err:find('binary chunk', 1, true) ~= nil)\n";
  AddFile("t.lua", lua);

  scripts.Start(context);

  Lines expected = {"kept"};
  // Built from the same list as the script, so both stay in step when a name is added. With "kept"
  // first and the two special cases last, nine names make twelve lines.
  for (const std::string& name : names) expected.push_back(NotFound(name));
  expected.push_back("false  lua: error: module 'a");  // the message ends at the NUL
  expected.push_back("false  true");
  EXPECT_EQ(Printed(), expected) << ::testing::PrintToString(Errors());
}

// Differs from the test above in that the searched folder itself is the link, so `m` and `p` are
// plain names with nothing suspicious in them.
TEST_F(PluginScriptTest, AScriptsFolderLinkedOutOfItsLevelOrPlugInIsNotSearched) {
  // The link is the folder itself, as a zipped level can carry it; what lies behind it must not run.
  WriteText(dir / "outside" / "scripts" / "m.lua", "print('escaped') return 1");
  WriteText(dir / "outside" / "lua" / "p.lua", "print('escaped') return 1");
  WriteText(dir / "level" / "own.lua", "return 'level own'");
  // The level folder must be there before a link can be made in it, and `scripts` must not exist
  // yet, or creating the link would fail. The same holds for the plug-in's `lua` below.
  fs::create_directories(dir / "level");
  fs::create_directory_symlink(dir / "outside" / "scripts", dir / "level" / "scripts");
  MakePlugin(dir / "plugins", "tools", "{}");
  fs::create_directory_symlink(dir / "outside" / "lua", dir / "plugins" / "tools" / "lua");
  WriteText(dir / "plugins" / "tools" / "mine.lua", "return 'tools own'");
  plugins.LoadAll({dir / "plugins"});
  // `own` and `mine` lie in the level's and the plug-in's main folders: refusing a linked
  // subfolder must not take its parent out of the search.
  AddFile("t.lua",
          "print(select(2, pcall(require, 'm')))\n"
          "print(select(2, pcall(require, 'p')))\n"
          "print(require('own'), require('mine'))\n");

  scripts.Start(context);

  EXPECT_EQ(Printed(), (Lines{NotFound("m"), NotFound("p"), "level own  tools own"}))
      << ::testing::PrintToString(Errors());
}

TEST_F(PluginScriptTest, NoBaseFunctionReadsOrRunsAFile) {
  WriteText(dir / "secret.txt", "password = 'hunter2'\n");
  WriteText(dir / "run.lua", "print('ran run.lua')");
  const std::string secret = (dir / "secret.txt").string(), run = (dir / "run.lua").string();
  // Each script calls one of the functions at its top level, so it fails while loading. They are
  // separate files because the first error ends a script.
  const struct {
    const char* script;
    std::string lua;
    const char* missing;  // the global the error names
  } cases[] = {
      {"a.lua", "local f = loadfile('" + secret + "') f() print(password)", "loadfile"},
      {"b.lua", "dofile('" + run + "')", "dofile"},
      {"c.lua", "loadfile('/etc/hostname')", "loadfile"},
  };
  for (const auto& c : cases) AddFile(c.script, c.lua);
  AddFile("d.lua", "print(loadfile, dofile)");
  scripts.Start(context);

  EXPECT_EQ(Printed(), Lines{"nil  nil"}) << "nothing read or run printed anything";
  const Lines errors = Errors();
  ASSERT_EQ(errors.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // For the first case this gives "Script a.lua: a.lua:1: attempt to call a nil value (global
    // 'loadfile')". Just the start is compared, which leaves room for a traceback after it.
    const std::string expected = std::string("Script ") + cases[i].script + ": " + cases[i].script +
                                 ":1: attempt to call a nil value (global '" + cases[i].missing + "')";
    EXPECT_EQ(errors[i].rfind(expected, 0), 0u) << errors[i];
  }
  // Looks through the whole log, so the file's text may not turn up inside an error message
  // either.
  EXPECT_FALSE(log.Contains("hunter2"));
}

// The file is repaired between Start() and the first frame, and on_update asks for it again in the
// same Lua state. A remembered failure would show up as a second "false".
TEST_F(PluginScriptTest, ABrokenModuleNamesItsFileAndLoadsOnceMended) {
  WriteText(dir / "level" / "scripts" / "broken.lua", "return {");
  WriteText(dir / "level" / "scripts" / "fails.lua", "print('fails ran') error('no luck')");
  AddFile("t.lua",
          "print(pcall(require, 'broken'))\n"
          "print(pcall(require, 'fails'))\n"
          "function on_update() print(pcall(require, 'broken')) end\n");
  scripts.Start(context);
  WriteText(dir / "level" / "scripts" / "broken.lua", "return 'mended'");
  Frame();

  const Lines printed = Printed();
  ASSERT_EQ(printed.size(), 4u) << ::testing::PrintToString(Errors());
  EXPECT_EQ(printed[0].rfind("false  lua: error: broken.lua:1:", 0), 0u) << printed[0];
  EXPECT_EQ(printed[1], "fails ran");
  EXPECT_EQ(printed[2].rfind("false  lua: error: fails.lua:1: no luck", 0), 0u) << printed[2];
  EXPECT_EQ(printed[3], "true  mended") << "a failure is not cached";
}

// A module that is a FIFO, a folder or too large to be a script: the require fails at once naming
// the file and why, the script goes on, and the name loads once a real file takes its place.
TEST_F(PluginScriptTest, AModuleThatIsNoRegularFileFailsAtOnceNamingIt) {
  struct Case {
    const char* name;
    fs::path file;
    std::string why;
  };
  MakePlugin(dir / "plugins", "tools", "{}");
  // One case for each kind of folder: the plug-in's `lua`, the level's scripts and the level
  // itself, so the check has to hold wherever the file is found.
  const std::vector<Case> cases = {
      {"pipe", dir / "plugins" / "tools" / "lua" / "pipe.lua", "it is a FIFO"},
      {"folder", dir / "level" / "scripts" / "folder.lua", "it is a folder"},
      {"huge", dir / "level" / "huge.lua", "it is larger than 16 MB"},
  };
  // mkfifo does not create missing parent folders, so they are made first.
  fs::create_directories(dir / "plugins" / "tools" / "lua");
  fs::create_directories(dir / "level" / "scripts");
  ASSERT_EQ(mkfifo(cases[0].file.c_str(), 0644), 0);
  fs::create_directories(cases[1].file);
  WriteText(cases[2].file, "");
  // Growing an empty file sets its size without writing 17 MB of text. One megabyte over the limit
  // is enough to be refused.
  fs::resize_file(cases[2].file, 17 * 1024 * 1024);
  plugins.LoadAll({dir / "plugins"});
  std::string script;
  for (const Case& c : cases) script += "print(pcall(require, '" + std::string(c.name) + "'))\n";
  script += "print('went on')\nfunction on_update() print(require('pipe'), require('folder'), require('huge')) end\n";
  AddFile("t.lua", script);
  scripts.Start(context);  // a blocking open of the FIFO would hang here

  Lines printed = Printed();
  ASSERT_EQ(printed.size(), 4u) << ::testing::PrintToString(Errors());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The message carries the resolved path, which can differ from c.file when the temporary
    // folder is itself reached through a link. canonical() needs the file to exist, so this runs
    // before the replacements below.
    EXPECT_EQ(printed[i], "false  lua: error: module '" + std::string(cases[i].name) + "' can't be read (" +
                              fs::canonical(cases[i].file).string() + ": " + cases[i].why + ")");
  }
  EXPECT_EQ(printed[3], "went on");

  for (const Case& c : cases) {
    // The old entry has to go first: opening the FIFO for writing would wait for a reader, and a
    // folder cannot be written as a file.
    fs::remove_all(c.file);
    WriteText(c.file, "return '" + std::string(c.name) + " read'");
  }
  Frame();
  printed = Printed();
  // The four earlier lines are still in the log, so one frame brings the count to five.
  ASSERT_EQ(printed.size(), 5u) << ::testing::PrintToString(Errors());
  EXPECT_EQ(printed[4], "pipe read  folder read  huge read") << "a refusal is not cached";
}

}  // namespace
}  // namespace qs::test
