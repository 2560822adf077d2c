// Script errors: each reported once as "Script <name>: <message>", the failing script silenced,
// the others going on, the six newest kept in the context, and print's own formatting and failure.
// Also the host's own touches of the state, which a script must not be able to turn into a crash.
#include "script_system_fixture.h"

#include <string>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// rfind with position 0 can match at the very start and nowhere else, so the rest of the text is
// not searched. Used for runtime errors, whose stack traceback is not pinned down.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The name appears twice because the host puts the script's name in front and Lua adds its own
// "door.lua:3:" position. A syntax error has no traceback, so the whole text can be compared.
TEST_F(ScriptSystemTest, ASyntaxErrorIsReportedWithTheScriptsNameAndLine) {
  AddFile("door.lua", "local a = 1\nlocal b = 2\nlocal c = = 3\n");
  AddFile("fine.lua", "print('fine')");

  scripts.Start(context);

  EXPECT_EQ(Errors(), Lines{"Script door.lua: door.lua:3: unexpected symbol near '='"});
  EXPECT_EQ(context.script_errors, Lines{"door.lua: door.lua:3: unexpected symbol near '='"});
  EXPECT_EQ(Printed(), Lines{"fine"});
  EXPECT_TRUE(log.Has("info ", "Scripts: 1 running"));
}

// Three frames would give three errors if the failing hook were called again. The three "good"
// lines show that the frames really ran.
TEST_F(ScriptSystemTest, AnErrorInOnUpdateIsReportedOnceAndTheOthersGoOn) {
  AddFile("bad.lua", "function on_update(dt)\n  error('boom')\nend\n");
  AddFile("good.lua", "function on_update() print('good') end");

  scripts.Start(context);
  Frames(3);

  const Lines errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(StartsWith(errors[0], "Script bad.lua: bad.lua:2: boom\nstack traceback:")) << errors[0];
  EXPECT_EQ(Printed(), (Lines{"good", "good", "good"}));
  ASSERT_EQ(context.script_errors.size(), 1u);
  EXPECT_EQ("Script " + context.script_errors[0], errors[0]);
}

TEST_F(ScriptSystemTest, AScriptThatFailsAtLoadOrStartRunsNoHook) {
  AddFile("load.lua", "print('before')\nerror('at load')\nfunction on_update() print('load update') end\n");
  AddFile("start.lua",
          "function on_start() error('at start') end\n"
          "function on_update() print('start update') end\n");
  AddFile("number.lua", "on_update = 42");

  scripts.Start(context);
  Frames(3);

  const Lines errors = Errors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_TRUE(StartsWith(errors[0], "Script load.lua: load.lua:2: at load\nstack traceback:")) << errors[0];
  EXPECT_TRUE(StartsWith(errors[1], "Script start.lua: start.lua:1: at start\nstack traceback:")) << errors[1];
  EXPECT_TRUE(StartsWith(errors[2], "Script number.lua: attempt to call a number value")) << errors[2];
  EXPECT_EQ(Printed(), Lines{"before"});
  // start.lua and number.lua both loaded, so they count as running although each fails later.
  EXPECT_TRUE(log.Has("info ", "Scripts: 2 running")) << "a script that fails at load has no instance";
}

TEST_F(ScriptSystemTest, TheContextKeepsTheSixNewestErrors) {
  // An entry left from before makes eight with the seven new ones. Keeping six must drop both this
  // one and e1.
  context.script_errors = {"from the last level"};
  for (int i = 1; i <= 7; ++i) {
    const std::string n = std::to_string(i);
    AddFile("e" + n + ".lua", "local x = = " + n);
  }

  scripts.Start(context);

  ASSERT_EQ(context.script_errors.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    // Oldest first: index 0 is e2 and index 5 is e7.
    const std::string n = std::to_string(i + 2);
    EXPECT_EQ(context.script_errors[i], "e" + n + ".lua: e" + n + ".lua:1: unexpected symbol near '='");
  }
  EXPECT_EQ(Errors().size(), 7u) << "the log keeps every report";
}

TEST_F(ScriptSystemTest, PrintJoinsItsArgumentsThroughTheGlobalTostring) {
  struct Case {
    const char* code;
    const char* line;
  };
  // The separator is two spaces, added once the line has some text: ('', 'a') gives "a", while
  // ('a', '', 'b') gives "a", two spaces, nothing, two more spaces and "b". A tostring defined the
  // plain way lands in the script's own environment and print does not see it; rawset on _G
  // replaces the one it uses.
  const Case cases[] = {
      {"print(1, nil, true)", "1  nil  true"},
      {"print()", ""},
      {"log('a', 2.5)", "a  2.5"},
      {"print('', 'a')", "a"},
      {"print('a', '', 'b')", "a    b"},
      {"function tostring() return 'mine' end print(1)", "1"},
      {"rawset(_G, 'tostring', function() return 'global' end) print(1, 2)", "global  global"},
      {"coroutine.wrap(function() print('in', 'coroutine') end)()", "in  coroutine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The log collects across starts, so without this the lines of earlier cases would be compared
    // too. Assigning script_files likewise replaces the previous script instead of adding to it.
    log.Clear();
    context.script_files = {{"print.lua", c.code}};

    scripts.Start(context);

    EXPECT_EQ(Printed(), Lines{c.line});
    EXPECT_TRUE(log.Has("info ", std::string("lua: ") + c.line));
  }
}

TEST_F(ScriptSystemTest, PrintFailsWhenTostringFails) {
  AddFile("print.lua",
          "rawset(_G, 'tostring', function() error('no text') end)\n"
          "print(1)\n");

  scripts.Start(context);

  const Lines errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(StartsWith(errors[0], "Script print.lua: print.lua:1: no text\nstack traceback:")) << errors[0];
  EXPECT_TRUE(Printed().empty());
}

// The callback belongs to no hook, so the report is headed "after()" and the script is found
// through Lua's own "tick.lua:1:". on_update still runs in both frames.
TEST_F(ScriptSystemTest, AFailingTimerIsReportedUnderAfterAndSilencesNothing) {
  AddFile("tick.lua",
          "function on_start() after(0, function() error('tick') end) end\n"
          "function on_update() print('alive') end\n");

  scripts.Start(context);
  Frames(2);

  const Lines errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(StartsWith(errors[0], "Script after(): tick.lua:1: tick\nstack traceback:")) << errors[0];
  EXPECT_EQ(Printed(), (Lines{"alive", "alive"}));
}

TEST_F(ScriptSystemTest, AReplacedTimeTableIsReportedOnceAndTheFrameGoesOn) {
  // Writing through _G reaches the table the host uses; a plain `time = 5` would stay in the
  // script's environment. In frame 1 the host fails to write into the number and the script puts a
  // table back, so frames 2 and 3 read 0.5 and 0.75.
  AddFile("time.lua",
          "_G.time = 5\n"
          "function on_update()\n"
          "  if type(time) == 'table' then print(time.now) else print('still') _G.time = {} end\n"
          "end\n");

  scripts.Start(context);
  Frames(3);

  EXPECT_EQ(Errors(), Lines{"Script time: attempt to index a number value"});
  EXPECT_EQ(Printed(), (Lines{"still", "0.5", "0.75"})) << "a table put back is written again";
}

TEST_F(ScriptSystemTest, AGlobalTableThatRaisesOnReadsFailsOnlyTheScriptsThatMeetIt) {
  // The scene script loads first, so the trap is set before later.lua. Neither script defines
  // on_start, and the host's lookup of it falls through to _G and raises. Level 0 keeps a file
  // position out of the message.
  scene.scene_script = "setmetatable(_G, {__index = function(_, key) error('no global ' .. key, 0) end})";
  AddFile("later.lua", "x = 1");

  scripts.Start(context);
  Frame();

  const Lines errors = Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(StartsWith(errors[0], "Script Scene script: no global on_start")) << errors[0];
  EXPECT_TRUE(StartsWith(errors[1], "Script later.lua: no global on_start")) << errors[1];
  EXPECT_TRUE(log.Has("info ", "Scripts: 0 running"));
}

}  // namespace
}  // namespace qs::test
