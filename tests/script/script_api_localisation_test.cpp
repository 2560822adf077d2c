// The `localisation` table and `tr` over a string table loaded beside the level, the placeholder
// scan, the language choice and its save, right-to-left text, and glyph coverage of the UI's font.
#include <imgui.h>

#include "support/PlayerRunner.h"
#include "script_system_fixture.h"
#include "ui/Localisation.h"

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

class ScriptLocalisationTest : public ScriptSystemTest {
 protected:
  // Replaces the script list before starting, so a test can call this several times and have just
  // the newest text run. The log is left as it was: a test that compares Printed() again after a
  // second Run clears the log in between, or it would see the earlier lines too.
  void Run(const std::string& text) {
    context.script_files.clear();
    AddFile("t.lua", text);
    scripts.Start(context);
  }
  // Held by the fixture but not wired to the context. A test that wants the service sets
  // context.localisation itself, and one that leaves it unset sees the neutral answers.
  Localisation localisation;
  TempDir dir;
};

TEST_F(ScriptLocalisationTest, TrFillsOnlyWellFormedPlaceholdersWithValues) {
  localisation.Load(R"({"default": "en", "strings": {"k": {"en": "Hello {name}!"}}})", "");
  // Without this pointer tr has no string table, so "k" would come back as the bare key and the
  // first four rows would fail.
  context.localisation = &localisation;
  struct Case {
    const char* text;    // the key (no table text) or "k"
    const char* values;  // Lua table text, or empty for none
    const char* result;
  } cases[] = {
      {"k", "{name = 'Ann'}", "Hello Ann!"},
      {"k", "{name = 3}", "Hello 3!"},
      {"k", "{}", "Hello {name}!"},
      {"k", "", "Hello {name}!"},
      {"none", "", "none"},
      {"a{}b", "{}", "a{}b"},
      {"{a b}", "{a = 1}", "{a b}"},
      {"{a", "{a = 1}", "{a"},
      {"{a}{", "{a = 1}", "1{"},
      {"{{a}}", "{a = 'x'}", "{x}"},
      {"{é}", "{}", "{é}"},
      {"{a_1}{B2}", "{a_1 = true, B2 = 2.5}", "true2.5"},
      {"{n}", "{n = false}", "false"},
      {"{n}", "{n = setmetatable({}, {__tostring = function() return 'meta' end})}", "meta"},
      {"[{n}]", "{n = setmetatable({}, {__tostring = function() error('no') end})}", "[]"},
  };
  // A placeholder is a pair of braces around ASCII letters, digits or underscores, and it is
  // filled when the table has a value of that name, false included. In "{{a}}" the inner {a}
  // matches, so x lands between the outer braces and gives "{x}".
  for (const Case& c : cases) {
    log.Clear();
    // An empty string leaves the second argument out altogether, while "{}" passes an empty table,
    // so the two rows for "k" test different calls. The first row becomes print(tr('k', {name =
    // 'Ann'})). The key goes between single quotes, so a row's text must not hold one.
    const std::string values = *c.values ? std::string(", ") + c.values : "";
    Run(std::string("print(tr('") + c.text + "'" + values + "))");
    EXPECT_EQ(Printed(), (Lines{c.result})) << c.text << " with " << c.values;
  }
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ScriptLocalisationTest, TrTakesTheGlobalTostringOfTheCall) {
  // The first replacement gives "<number> <string>" and leaves {c}, which has no value. The second
  // returns nil, so the placeholder vanishes and "[]" remains. A plain assignment to tostring
  // lands in the script's own environment, so tr still finds the restored _G.tostring and gives 1.
  Run(R"(
local original = tostring
_G.tostring = function(v) return "<" .. type(v) .. ">" end
local r = tr("{a} {b} {c}", {a = 1, b = "x"})
_G.tostring = function() return nil end
local empty = tr("[{a}]", {a = 1})
_G.tostring = original
tostring = function() return "mine" end  -- the script's own name, not the global
local own = tr("{a}", {a = 1})
tostring = nil
print(r, empty, own)
)");
  EXPECT_EQ(Printed(), (Lines{"<number> <string> {c}  []  1"})) << "a result that is no text fills nothing";
}

TEST_F(ScriptLocalisationTest, LoadReadsBesideTheLevelAndTheTableAnswers) {
  WriteText(dir / "lang" / "strings.json",
            R"({"default": "en", "languages": {"en": "English", "fr": "Français"},
                "strings": {"hi": {"en": "Hello {name}!", "fr": "Bonjour {name} !"}, "bye": {"en": "Bye"}}})");
  // The relative path in the script is resolved from this folder. The count of 2 is read after the
  // failed load of missing.json, so it also shows that a failed load keeps the strings already
  // there.
  scene.level_folder = dir.path().string();
  context.localisation = &localisation;
  Run(R"(
print(localisation.load("lang/strings.json"), localisation.load("missing.json"), localisation.count())
print(tr("hi", {name = "Ann"}), localisation.has("bye"), localisation.has("nope"), localisation.language())
local names = {}
for i, l in ipairs(localisation.languages()) do names[i] = l.code .. "=" .. l.name end
print(table.concat(names, ","))
print(localisation.set_language("de"), localisation.language())
)");
  EXPECT_EQ(Printed(), (Lines{"true  false  2", "Hello Ann!  true  false  en", "en=English,fr=Français", "false  en"}));
  EXPECT_TRUE(context.level.settings_changed) << "the save is asked for even when the language isn't offered";
  // Lowered again so that the second set_language has to raise it by itself.
  context.level.settings_changed = false;
  log.Clear();
  // "fr-CA" isn't in the table, so the choice falls back to "fr". The key "bye" has no French
  // text, so tr answers with the default language's "Bye".
  Run(R"(print(localisation.set_language("fr-CA"), localisation.language(), tr("hi", {name = "Léa"}), tr("bye")))");
  EXPECT_EQ(Printed(), (Lines{"true  fr  Bonjour Léa !  Bye"}));
  EXPECT_TRUE(context.level.settings_changed);
}

TEST_F(ScriptLocalisationTest, AbsolutePathsAndFontsFolder) {
  WriteText(dir / "elsewhere" / "abs.json", R"({"default": "en", "strings": {"x": {"en": "X"}}})");
  scene.level_folder = (dir / "elsewhere").string();
  context.localisation = &localisation;
  Run("print(localisation.load('" + (dir / "elsewhere" / "abs.json").string() + "'), tr('x'))");
  EXPECT_EQ(Printed(), (Lines{"true  X"}));
  // Stops the test here on an empty list, since back() of an empty vector is undefined.
  ASSERT_FALSE(localisation.font_folders.empty());
  EXPECT_EQ(localisation.font_folders.back(), (dir / "elsewhere" / "fonts").string()) << "beside the level";
}

TEST_F(ScriptLocalisationTest, WithoutTheServiceEveryFunctionIsNeutral) {
  // A key is still treated as text with placeholders when there is no table, which is why "Hi {n}"
  // gives "Hi 1".
  Run(R"(
print(tr("k", {name = "Ann"}), tr("k"), tr("Hi {n}", {n = 1}), localisation.language(), localisation.set_language("fr"))
print(#localisation.languages(), localisation.has("k"), localisation.count(), localisation.load("x.json"))
print(#localisation.fonts(), localisation.unfound(), localisation.has_glyphs("a"))
)");
  EXPECT_EQ(Printed(), (Lines{"k  k  Hi 1  en  false", "0  false  0  false", "0  0  false"}));
  EXPECT_FALSE(context.level.settings_changed);
  AddFile("e.lua", "tr(5)");
  scripts.Start(context);
  EXPECT_EQ(Errors().size(), 1u) << "a number is not a key";
}

TEST_F(ScriptLocalisationTest, RightToLeftNeedsNoService) {
  // The first letter with a direction decides rtl, and "123" has none, so it reads false. The
  // second argument of visual counts when it is a boolean: true sets a right-to-left base and
  // turns "a ב" into "ב a", while 1 changes nothing.
  Run(R"(
print(localisation.rtl("שלום abc"), localisation.rtl("abc שלום"), localisation.rtl("123"))
print(localisation.visual("abc") == "abc", localisation.visual("אב") == "בא", localisation.visual("ab", true) == "ab")
print(localisation.visual("a ב", 1) == localisation.visual("a ב"), localisation.visual("a ב", true) == "ב a")
)");
  EXPECT_EQ(Printed(), (Lines{"true  false  false", "true  true  true", "true  true"}));
}

TEST_F(ScriptLocalisationTest, GlyphsComeFromTheUisFirstFont) {
  // Run before any ImGui context exists. Even the empty string, which needs no glyph, reads false
  // here and true once a font is there.
  Run("print(localisation.has_glyphs(''))");
  EXPECT_EQ(Printed(), (Lines{"false"})) << "no UI, no font";
  ImGui::CreateContext();
  ImGui::GetIO().Fonts->AddFontDefault();
  ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
  log.Clear();
  // Newline and tab need no glyph of their own, and a single uncovered character makes the whole
  // text false, as "a😀" shows.
  Run(R"(
print(localisation.has_glyphs(""), localisation.has_glyphs("Hello, world!\n\t"), localisation.has_glyphs("é"))
print(localisation.has_glyphs("😀"), localisation.has_glyphs("a😀"), localisation.has_glyphs("ש"))
)");
  ImGui::DestroyContext();
  EXPECT_EQ(Printed(), (Lines{"true  true  true", "false  false  false"}));
}

}  // namespace
}  // namespace qs::test
