// The replay file: a recording survives a write and a read bit for bit; bad, cut or hostile files
// are refused with their one message, leave the loaded recording alone and never make the reader
// ask for more memory than the file could fill; a failed write keeps the older file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include <imgui.h>

#include "allocation_probe.h"
#include "bench/Replay.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"

namespace qs {
namespace {

// Builds file bytes field by field, as the file's tables lay them out.
struct Bytes {
  // The file image so far. The builders below append to it and return the object, so a chain of
  // calls reads in file order.
  std::vector<uint8_t> data;
  // Appends the value's own bytes, so the type decides the field's width: Put(0.0) adds eight
  // bytes and Put(0.0f) four. That is why integers name their type at the call. It suits plain
  // numbers, not types that hold pointers.
  template <typename T>
  Bytes& Put(T value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    data.insert(data.end(), p, p + sizeof value);
    return *this;
  }
  // Adds the characters alone, with no length and no terminator; String below puts a 4-byte length
  // in front.
  Bytes& Raw(const std::string& text) {
    data.insert(data.end(), text.begin(), text.end());
    return *this;
  }
  Bytes& String(const std::string& text) { return Put(static_cast<uint32_t>(text.size())).Raw(text); }
  Bytes& Zeros(size_t n) {
    data.insert(data.end(), n, 0);
    return *this;
  }
  // Twenty bytes: the 8-byte magic, then version, UI event record size and level count at four
  // bytes each. The defaults are the values the reader accepts, so a test can spoil one field and
  // leave the others good.
  Bytes& Header(uint32_t levels, uint32_t version = 1, uint32_t recordSize = 28) {
    return Raw("QSREPLAY").Put(version).Put(recordSize).Put(levels);
  }
  // A level of empty strings: seed, clock and the frame count.
  Bytes& Level(uint32_t frames) { return String("").String("").Put<uint32_t>(7).Put(1.5f).Put(frames); }
  // One frame without events or notes; its 134 fixed bytes are zero apart from dt.
  Bytes& Frame(float dt) { return Put(dt).Zeros(130).Put<uint32_t>(0).Put<uint64_t>(0).Put<uint32_t>(0); }
};

// Builds the string from a range rather than a C string, so zero bytes inside the data are written
// too.
void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  test::WriteText(path, std::string(bytes.begin(), bytes.end()));
}

// A recording of one level with one frame, made through the replay itself.
Replay::Frame SampleFrame() {
  Replay::Frame frame;
  frame.dt = 0.0175f;
  // The keys and buttons sit at the ends of their packed bytes: key 32 is the lowest bit of its
  // byte, key 511 the highest bit of the last one, and mouse buttons 0 and 7 are the two ends of a
  // single byte.
  frame.input.keys[32] = 1;
  frame.input.keys[511] = 1;
  frame.input.mouse[0] = 1;
  frame.input.mouse[7] = 1;
  // Has more digits than a float can hold, so a cursor stored in four bytes would show up as a
  // difference.
  frame.input.cursor_x = 123.456789012345;
  frame.input.cursor_y = -0.25;
  frame.input.mouse_dx = 3.5f;
  frame.input.mouse_dy = -1.25f;
  frame.pad.connected = true;
  frame.pad.buttons[0] = 1;
  frame.pad.buttons[14] = 1;
  frame.pad.axes[0] = 0.5f;
  frame.pad.axes[5] = 1.0f;
  frame.ui_events.assign(30, 0xAB);  // one whole record and two bytes
  frame.world_hash = 0x0123456789ABCDEFull;
  // The second note has an empty key and an empty value, and has to come back as a note rather
  // than vanish.
  frame.notes = {{"score", "12"}, {"", ""}};
  return frame;
}

// Records the frame through the replay: a level start, the frame's input, its hash and notes.
void RecordSample(const std::string& path) {
  Replay replay;
  // A failed assertion here returns from this helper alone; the calling test goes on and then
  // fails at its own load or read.
  ASSERT_TRUE(replay.Record(path));
  float clock = 4.0f;
  replay.LevelStarted("/levels/a.glb", R"({"coins":3})", clock);
  const Replay::Frame sample = SampleFrame();
  Window window;
  window.SetInputState(sample.input);
  InputMap input;
  // FrameInput takes the step by reference, because playback writes to it, so the constant sample
  // needs a copy.
  float dt = sample.dt;
  replay.FrameInput(window, input, dt);
  InputMap::PadState pad = sample.pad;
  // FrameInput has just installed this hook. Calling it by hand stands in for the input map's
  // update and gives the recording its copy of the pad.
  input.pad_hook(pad);
  // The hash and the notes belong to the frame FrameInput opened, so they have to follow it. The
  // file is written at Stop.
  replay.CheckSync(sample.world_hash);
  for (const auto& [key, value] : sample.notes) replay.Note(key, value);
  replay.Stop();
}

TEST(ReplayFile, KeepsEveryFieldThroughAWriteAndARead) {
  test::TempDir dir;
  const std::string path = (dir / "r.qsreplay").string();
  RecordSample(path);
  Replay replay;
  ASSERT_TRUE(replay.Load(path));
  ASSERT_EQ(replay.Levels().size(), 1u);
  const Replay::Level& level = replay.Levels()[0];
  EXPECT_EQ(level.path, "/levels/a.glb");
  EXPECT_EQ(level.game_data, R"({"coins":3})");
  EXPECT_EQ(level.clock, 4.0f);
  ASSERT_EQ(level.frames.size(), 1u);
  const Replay::Frame& got = level.frames[0];
  const Replay::Frame want = SampleFrame();
  // Exact comparison is right even for floats, since the file stores their bytes and does no
  // conversion to text.
  EXPECT_EQ(got.dt, want.dt);
  EXPECT_EQ(std::memcmp(got.input.keys, want.input.keys, sizeof want.input.keys), 0) << "key 511 too";
  EXPECT_EQ(std::memcmp(got.input.mouse, want.input.mouse, sizeof want.input.mouse), 0) << "button 7 too";
  EXPECT_EQ(got.input.cursor_x, want.input.cursor_x);
  EXPECT_EQ(got.input.cursor_y, want.input.cursor_y);
  EXPECT_EQ(got.input.mouse_dx, want.input.mouse_dx);
  EXPECT_EQ(got.input.mouse_dy, want.input.mouse_dy);
  EXPECT_TRUE(got.pad.connected);
  EXPECT_EQ(std::memcmp(got.pad.buttons, want.pad.buttons, sizeof want.pad.buttons), 0);
  EXPECT_EQ(std::memcmp(got.pad.axes, want.pad.axes, sizeof want.pad.axes), 0);
  EXPECT_EQ(got.world_hash, want.world_hash);
  EXPECT_EQ(got.notes, want.notes);
  // Recording made the UI events itself (none here: no UI); the file keeps what it is given.
  EXPECT_TRUE(got.ui_events.empty());
}

TEST(ReplayFile, PacksKeysAndButtonsAsBitsLowestFirst) {
  test::TempDir dir;
  const std::string path = (dir / "r.qsreplay").string();
  RecordSample(path);
  const std::string text = test::ReadText(path);
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  // header 20, path 4 + 13, game data 4 + 11, seed, clock, frame count 12
  const size_t frame = 20 + 17 + 15 + 12;
  // The frame starts at byte 64. Its fixed part runs dt (4), key bits (64), mouse button bits (1),
  // cursor and mouse movement (24), then the pad.
  ASSERT_GT(bytes.size(), frame + 69);
  float dt;
  std::memcpy(&dt, &bytes[frame], 4);
  EXPECT_EQ(dt, 0.0175f);
  // Key k is bit k % 8 of byte k / 8. Key 32 gives byte 4, bit 0, hence 0x01; key 511 gives byte
  // 63, bit 7, hence 0x80.
  EXPECT_EQ(bytes[frame + 4 + 32 / 8], 0x01) << "key 32";
  EXPECT_EQ(bytes[frame + 4 + 63], 0x80) << "key 511";
  // Bit 0 and bit 7 together: 0x01 + 0x80 = 0x81.
  EXPECT_EQ(bytes[frame + 68], 0x81) << "buttons 0 and 7";
  // Two 8-byte cursor coordinates and two 4-byte movements take 24 bytes between the mouse bits
  // and the pad.
  EXPECT_EQ(bytes[frame + 69 + 24], 1) << "pad connected";
}

TEST(ReplayFile, AUiEventsLengthOfThirtyBytesLoadsAndPlaysOneRecord) {
  test::TempDir dir;
  const std::string path = (dir / "r.qsreplay").string();
  Bytes file;
  // Written by hand instead of with Frame, which always stores an events length of 0. Here the
  // length is 30, one 28-byte record and two bytes more.
  file.Header(1).Level(1).Put(0.016f).Zeros(130).Put<uint32_t>(30);
  const float x = 40.0f, y = 30.0f;
  file.Put<int32_t>(1).Put<int32_t>(1).Put<uint32_t>(9).Put(x).Put(y).Put<int32_t>(0).Zeros(4);  // mouse position
  file.Put<int32_t>(3).Put<int16_t>(0);  // two bytes of a mouse button record
  file.Put<uint64_t>(0).Put<uint32_t>(0);
  WriteBytes(path, file.data);

  Replay replay;
  ASSERT_TRUE(replay.Play(path, -1));
  // Loading keeps the odd length as it is; leaving out the incomplete record is up to
  // InjectUiEvents.
  EXPECT_EQ(replay.Levels()[0].frames[0].ui_events.size(), 30u);
  ImGui::CreateContext();
  float clock = 0.0f, dt = 0.1f;
  Window window;
  InputMap input;
  // Playback hands out frames after a level start. FrameInput then picks the frame whose UI events
  // InjectUiEvents applies, so the three calls keep this order.
  replay.LevelStarted("", "{}", clock);
  replay.FrameInput(window, input, dt);
  ImGuiIO& io = ImGui::GetIO();
  // Starts away from the recorded position, so that finding 40, 30 afterwards proves the record
  // was applied.
  io.MousePos = ImVec2(1, 2);
  replay.InjectUiEvents();
  EXPECT_EQ(io.MousePos.x, x);
  EXPECT_EQ(io.MousePos.y, y);
  for (bool down : io.MouseDown) EXPECT_FALSE(down) << "the partial record is left out";
  ImGui::DestroyContext();
}

struct BadFile {
  // Serves as the trace label and as the file's name, so it has to be unique and fit for a path.
  const char* name;
  std::vector<uint8_t> bytes;
  const char* message;  // after "Replay: <path> "
};

TEST(ReplayFile, RefusesBadFilesWithTheirMessageAndKeepsTheLoadedRecording) {
  Bytes good;
  good.Header(1).Level(2).Frame(0.016f).Frame(0.017f);
  // The whole file is 20 + 20 + 2 * 150 = 340 bytes. Half of it, 170, ends 130 bytes into the
  // first frame, inside its 134 fixed bytes.
  const std::vector<uint8_t> half(good.data.begin(), good.data.begin() + good.data.size() / 2);
  // The first 16 bytes decide between the two messages. A wrong magic, version or record size, or
  // a file shorter than that, isn't a replay. Fifteen bytes get this message, while sixteen good
  // ones without a level count get the other.
  const char* notReplay = "isn't a replay this build can play";
  const char* cutShort = "is cut short or empty";
  const std::vector<BadFile> cases = {
      {"empty", {}, notReplay},
      {"another magic", Bytes().Raw("QSREPLAX").Put<uint32_t>(1).Put<uint32_t>(28).Put<uint32_t>(1).Level(0).data,
       notReplay},
      {"version 2", Bytes().Header(1, 2).Level(0).data, notReplay},
      {"32-byte events", Bytes().Header(1, 1, 32).Level(0).data, notReplay},
      {"fifteen bytes", Bytes().Raw("QSREPLAY").Zeros(7).data, notReplay},
      {"no level count", Bytes().Raw("QSREPLAY").Put<uint32_t>(1).Put<uint32_t>(28).data, cutShort},
      {"no level", Bytes().Header(0).data, cutShort},
      {"cut in half", half, cutShort},
      {"a frame missing", Bytes().Header(1).Level(2).Frame(0.016f).data, cutShort},
      {"a string past the end", Bytes().Header(1).Put<uint32_t>(1000).Raw("abc").Zeros(40).data, cutShort},
  };
  test::TempDir dir;
  const std::string goodPath = (dir / "good.qsreplay").string();
  WriteBytes(goodPath, good.data);
  for (const BadFile& bad : cases) {
    SCOPED_TRACE(bad.name);
    Replay replay;
    // A recording is loaded first so that the refusal has something to leave alone.
    ASSERT_TRUE(replay.Load(goodPath));
    const std::string path = (dir / (std::string(bad.name) + ".qsreplay")).string();
    WriteBytes(path, bad.bytes);
    // Starts after the good load, so the count of one line below covers the refusal by itself.
    test::LogCapture log;
    EXPECT_FALSE(replay.Load(path));
    EXPECT_TRUE(log.Has("error", "Replay: " + path + " " + bad.message)) << "got " << log.Lines().size() << " lines";
    EXPECT_EQ(log.Lines().size(), 1u);
    ASSERT_EQ(replay.Levels().size(), 1u) << "the loaded recording stays";
    EXPECT_EQ(replay.Levels()[0].frames.size(), 2u);
  }

  test::LogCapture log;
  Replay replay;
  const std::string missing = (dir / "missing.qsreplay").string();
  EXPECT_FALSE(replay.Load(missing));
  EXPECT_TRUE(log.Has("error", "Replay: no file " + missing));
  EXPECT_FALSE(replay.Load(dir.path().string()));
  EXPECT_TRUE(log.Has("error", "Replay: no file " + dir.path().string())) << "a folder is no file";
}

// A frame whose numbers the game can't take: each field set alone in an otherwise good frame.
Bytes& NumbersFrame(Bytes& b, float dt, double cursorX, float mouseDx, float axis) {
  // Same 150-byte layout as Frame with four fields open: 4 + 65 (keys and buttons) + 8 + 8 + 4 + 4
  // + 17 (pad up to its axes) + 4 + 20 (the other axes) = 134 fixed bytes, then no events, no hash
  // and no notes. It returns its argument so that a further frame can be chained on.
  return b.Put(dt).Zeros(65).Put(cursorX).Put(0.0).Put(mouseDx).Put(0.0f).Zeros(17).Put(axis).Zeros(20)
      .Put<uint32_t>(0).Put<uint64_t>(0).Put<uint32_t>(0);
}

// Steps of NaN, of 1e30 or below 0, a clock that is not finite, a NaN cursor or a stick at 3e38: the
// file is refused before it plays, with a message naming the level, the frame and the number, and
// the recording loaded before stays. Steps up to the world's own longest frame load.
TEST(ReplayFile, NumbersTheGameCantPlayRefuseTheFileNamingTheFrame) {
  const float nan = std::nanf("");
  // A row spoils one number and keeps the rest playable. The clock goes into the level's head and
  // the others into its second frame; the cursor is a double, as in the file.
  struct Case {
    const char* name;
    float dt, clock;
    double cursor;
    float mouse, axis;
    const char* message;  // after "Replay: <path> "
  } cases[] = {
      {"nan step", nan, 1.5f, 0, 0, 0, "level 0 frame 2 holds a time step of nan, outside what the game plays; it isn't played"},
      {"huge step", 1e30f, 1.5f, 0, 0, 0, "level 0 frame 2 holds a time step of 1e+30, outside what the game plays; it isn't played"},
      {"negative step", -0.016f, 1.5f, 0, 0, 0, "level 0 frame 2 holds a time step of -0.016, outside what the game plays; it isn't played"},
      {"nan clock", 0.016f, nan, 0, 0, 0, "level 0 starts at a game clock of nan s, outside 0 to 1e+07 s; it isn't played"},
      {"huge clock", 0.016f, 3e30f, 0, 0, 0, "level 0 starts at a game clock of 3e+30 s, outside 0 to 1e+07 s; it isn't played"},
      {"nan cursor", 0.016f, 1.5f, std::nan(""), 0, 0, "level 0 frame 2 holds a cursor coordinate of nan, outside what the game plays; it isn't played"},
      {"mouse flung", 0.016f, 1.5f, 0, 3e38f, 0, "level 0 frame 2 holds a mouse movement of 3e+38, outside what the game plays; it isn't played"},
      {"stick at 3e38", 0.016f, 1.5f, 0, 0, 3e38f, "level 0 frame 2 holds a gamepad axis of 3e+38, outside what the game plays; it isn't played"},
  };
  test::TempDir dir;
  const std::string goodPath = (dir / "good.qsreplay").string();
  Bytes good;
  // The 0.4 s step sits in the second frame and is read again at the end, where it shows that this
  // recording is still the loaded one.
  good.Header(1).Level(2).Frame(0.016f).Frame(0.4f);
  WriteBytes(goodPath, good.data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replay replay;
    ASSERT_TRUE(replay.Load(goodPath)) << "a step of 0.4 s is one the world takes";
    Bytes bad;
    // The level's head is spelled out because Level fixes the clock at 1.5. Of the three frames
    // the middle one is bad, and since messages count frames from 1 and levels from 0, it is
    // "level 0 frame 2".
    bad.Header(1).String("").String("").Put<uint32_t>(7).Put(c.clock).Put<uint32_t>(3).Frame(0.016f);
    // The good frame at the end makes the file complete, so a refusal can't come from its length.
    NumbersFrame(bad, c.dt, c.cursor, c.mouse, c.axis).Frame(0.016f);
    const std::string path = (dir / (std::string(c.name) + ".qsreplay")).string();
    WriteBytes(path, bad.data);
    test::LogCapture log;
    EXPECT_FALSE(replay.Load(path));
    EXPECT_TRUE(log.Has("error", "Replay: " + path + " " + c.message)) << (log.Lines().empty() ? "" : log.Lines()[0].text);
    ASSERT_EQ(replay.Levels().size(), 1u);
    EXPECT_EQ(replay.Levels()[0].frames[1].dt, 0.4f) << "the loaded recording stays";
  }
}

TEST(ReplayFile, ACountTheRestOfTheFileCantHoldIsRefusedWithoutALargeAllocation) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The largest 32-bit count. A reader that reserved memory for it before comparing it with the
  // bytes left would ask for gigabytes.
  const uint32_t huge = 4294967295u;
  std::vector<Case> cases;
  cases.push_back({"level count", Bytes().Header(huge)});
  cases.push_back({"frame count", Bytes().Header(1).Level(huge)});
  // 8 frames' worth of room claimed as 9.
  cases.push_back({"frame count of a frame more", Bytes().Header(1).Level(9)});
  // Eight frames fill 1200 bytes where nine would need 1350. This catches a check that is off by
  // one frame, which the huge counts would not.
  for (int i = 0; i < 8; ++i) cases.back().bytes.Frame(0.01f);
  cases.push_back({"events length", Bytes().Header(1).Level(1).Put(0.016f).Zeros(130).Put(huge)});
  cases.push_back({"note count",
                   Bytes().Header(1).Level(1).Put(0.016f).Zeros(130).Put<uint32_t>(0).Put<uint64_t>(0).Put(huge)});
  cases.push_back({"note key length", Bytes()
                                          .Header(1)
                                          .Level(1)
                                          .Put(0.016f)
                                          .Zeros(130)
                                          .Put<uint32_t>(0)
                                          .Put<uint64_t>(0)
                                          .Put<uint32_t>(1)
                                          .Put(huge)});
  test::TempDir dir;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Padding lets the reader get past the count itself, so it is the claim that fails. In the
    // first case 180 bytes follow the header, room for nine empty levels of 20 bytes.
    if (c.bytes.data.size() < 200) c.bytes.Zeros(200 - c.bytes.data.size());  // room, but never enough
    const std::string path = (dir / "hostile.qsreplay").string();
    WriteBytes(path, c.bytes.data);
    test::LogCapture log;
    Replay replay;
    // Reset right before the load, so what the test allocated to build the file isn't counted.
    test::ResetLargestAllocation();
    EXPECT_FALSE(replay.Load(path));
    // Where the probe isn't active the size goes unchecked and the refusal alone is tested.
    if (test::AllocationProbeActive()) EXPECT_LT(test::LargestAllocation(), 64u * 1024u);
    EXPECT_TRUE(log.Has("error", "Replay: " + path + " is cut short or empty"));
  }
}

TEST(ReplayFile, ALevelWithoutFramesLoadsAndBytesAfterTheLastLevelAreIgnored) {
  test::TempDir dir;
  const std::string path = (dir / "r.qsreplay").string();
  // The first level has no frames, so the second one's head follows it directly. The two strings
  // differ from a cut file in that the counts are satisfied before the extra bytes begin.
  WriteBytes(path, Bytes().Header(2).Level(0).Level(1).Frame(0.02f).Raw("trailing bytes").data);
  Replay replay;
  ASSERT_TRUE(replay.Load(path));
  ASSERT_EQ(replay.Levels().size(), 2u);
  EXPECT_TRUE(replay.Levels()[0].frames.empty());
  ASSERT_EQ(replay.Levels()[1].frames.size(), 1u);
  EXPECT_EQ(replay.Levels()[1].frames[0].dt, 0.02f);
  EXPECT_EQ(replay.Levels()[1].seed, 7u);
  EXPECT_EQ(replay.Levels()[1].clock, 1.5f);
}

TEST(ReplayFile, AWriteThatFailsKeepsTheOlderRecording) {
  test::TempDir dir;
  const std::string path = (dir / "r.qsreplay").string();
  RecordSample(path);
  const std::string older = test::ReadText(path);
  ASSERT_FALSE(older.empty());

  Replay replay;
  ASSERT_TRUE(replay.Record(path));
  // The new recording has a level and a frame, so Stop has something to write; without a level
  // start it would write no file at all.
  float clock = 0.0f, dt = 0.016f;
  replay.LevelStarted("", "{}", clock);
  Window window;
  InputMap input;
  replay.FrameInput(window, input, dt);
  std::filesystem::create_directory(path + ".tmp");  // the temporary file can't be made now
  test::LogCapture log;
  replay.Stop();
  EXPECT_TRUE(log.Has("error", "Replay: couldn't write " + path));
  EXPECT_FALSE(log.Contains("Replay: wrote"));
  // The new data goes to the temporary name first, so when that step fails the file at the final
  // path hasn't been touched.
  EXPECT_EQ(test::ReadText(path), older);
}

}  // namespace
}  // namespace qs
