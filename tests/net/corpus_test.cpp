// A deterministic mutated corpus: every kind of message, bent field by field and byte by byte,
// into the packet reader of a host and of a client with a level attached. Nothing may crash,
// throw or leave the state unable to serialise.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "level_side.h"
#include "mutate.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

// Built once and shared, so callers copy before they change anything. In these braces a list made
// only of pairs that start with a string becomes a JSON object, and any other list an array:
// {{"1", "Host"}} is an object, while {{5, 2}, {6, 3}} is an array of pairs.
const std::vector<Json>& Seeds() {
  static const std::vector<Json> seeds = {
      {{"t", "welcome"},
       {"id", 3},
       {"level", "cave.glb"},
       {"seq", 4},
       {"state", {{"a", 1}}},
       {"players", {1, 2, 3}},
       {"names", {{"1", "Host"}, {"2", "Two"}}},
       {"looks", {{"2", "knight.glb"}}},
       {"owners", {{5, 2}, {6, 3}}}},
      {{"t", "hello"}, {"name", "Someone"}, {"look", "me.glb"}},
      {{"t", "joined"}, {"id", 4}},
      {{"t", "left"}, {"id", 2}},
      {{"t", "name"}, {"id", 2}, {"name", "Two"}, {"look", "a.gltf"}},
      {{"t", "owner"}, {"id", 5}, {"owner", 2}, {"touch", true}},
      {{"t", "state"}, {"key", "door"}, {"value", {{"open", true}}}},
      {{"t", "msg"}, {"name", "chat"}, {"value", {1, "two", {{"three", 3}}}}, {"to", 0}, {"from", 2}},
      {{"t", "level"}, {"file", "next.glb"}, {"seq", 5}},
      {{"t", "spawn"},
       {"id", 0x100001},
       {"level", 4},
       {"source", "Crate"},
       {"parts", {0x100002, 0}},
       {"p", {1, 2, 3}},
       {"q", {0, 0, 0, 1}}},
      {{"t", "spawn"},
       {"id", 0x100003},
       {"level", 4},
       {"source", "model:props/box.glb"},
       {"parts", {7}},
       {"p", {1, 2, 3}},
       {"q", {0, 0, 0, 1}}},
      {{"t", "destroy"}, {"id", 5}, {"level", 4}},
      {{"t", "obj"},
       {"id", 5},
       {"level", 4},
       {"ev", {{"anim", "wave"}, {"loop", true}, {"speed", 1.5}, {"fade", 0.2}}}},
      {{"t", "obj"},
       {"id", 5},
       {"level", 4},
       {"ev", {{"aset", "s"}, {"atrig", "j"}, {"agoto", "run"}, {"layer", "up"}, {"v", 1}}}},
      {{"t", "obj"}, {"id", 5}, {"level", 4}, {"ev", {{"montage", "punch"}, {"mask", {"arm"}}, {"in", 0.1}}}},
      {{"t", "obj"},
       {"id", 5},
       {"level", 4},
       {"ev", {{"ragdoll", {{"blend", 0.1}}}, {"ragdoll_pose", {{"p", {0, 0, 0}}}}}}},
      {{"t", "obj"}, {"id", 5}, {"level", 4}, {"ev", {{"break", {0, 0, 0}}, {"force", 20}}}},
      {{"t", "obj"},
       {"id", 5},
       {"level", 4},
       {"ev", {{"get_up", "rise"}, {"blend", 0.6}, {"auto", false}, {"stop", "x"}}}},
      {{"t", "take"}, {"id", 5}},
      {{"t", "return"}, {"id", 5}, {"p", {1, 2, 3}}, {"q", {0, 0, 0, 1}}, {"v", {0, 1, 0}}, {"w", {0, 0, 1}}},
      {{"t", "break"}, {"id", 5}, {"p", {0, 0, 0}}, {"force", 100}},
      {{"t", "rope"}, {"id", 2}, {"pts", {0, 0, 0, 1, 1, 1, 2, 2, 2}}},
  };
  return seeds;
}

// Handed to MutateStructure with each message. It holds every top-level key the seeds use, plus
// the nested "anim" and "layer"; a seed with a new key should bring it here too.
const char* const kMessageKeys[] = {"t",      "id",      "level", "seq",   "name",   "look",  "to",   "from",
                             "value",  "p",       "q",     "v",     "w",      "pts",   "ev",   "parts",
                             "source", "players", "names", "looks", "owners", "state", "file", "key",
                             "owner",  "touch",   "force", "anim",  "layer"};

// Hands one text to the packet reader as if it came from sender, then serialises what messages can
// change. Strict mode throws on invalid UTF-8, so a name, look or event that let bad bytes through
// fails the caller's ASSERT_NO_THROW. The shared state is dumped with replacement and tolerates
// them.
void Feed(Side& side, int sender, const std::string& text) {
  // The packet starts with a zero byte before the JSON. It is built by count, since the literal
  // "\0" would be taken as an empty string.
  const std::string bytes = std::string(1, '\0') + text;
  side.impl.HandlePacket(sender, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Every state the messages touch must still serialise.
  for (const auto& [id, remote] : side.impl.remotes)
    (void)Json({{"name", remote.name}, {"look", remote.look}}).dump(-1, ' ', false, Json::error_handler_t::strict);
  (void)side.impl.sharedState.dump(-1, ' ', false, Json::error_handler_t::replace);
  for (const NetEvent& e : side.impl.events)
    (void)Json({{"n", e.text}, {"v", e.value}}).dump(-1, ' ', false, Json::error_handler_t::strict);
  // Keeps the queue from growing over the whole run and limits each check to the events of one
  // packet.
  side.impl.events.clear();
  side.impl.clock += 1.0f;  // past the drop lines' once-a-second limit
}

TEST(NetCorpus, MutatedMessagesOfEveryKindNeverBreakEitherSide) {
  LogCapture quiet;  // the drop lines are expected by the thousand
  // A fixed seed makes a failure repeatable. The generator's numbers are set by the standard, but
  // std::shuffle's use of them is not, so the order may differ between standard libraries.
  std::mt19937 rng(20261217u);
  size_t fed = 0;
  for (bool hosting : {true, false}) {
    SCOPED_TRACE(hosting ? "host" : "client");
    // One side lives through all 300 rounds, so damage that gets into its state is still there for
    // later messages.
    Side side(hosting);
    for (int round = 0; round < 300; ++round) {
      std::vector<Json> order = Seeds();
      std::shuffle(order.begin(), order.end(), rng);  // "left" and "welcome" in every place
      for (const Json& seed : order) {
        Json message = seed;
        const int changes = 1 + static_cast<int>(rng() % 3);
        for (int c = 0; c < changes; ++c) MutateStructure(message, rng, kMessageKeys);
        // Dumped in strict mode outside the no-throw checks, so MutateStructure has to leave valid
        // UTF-8 behind; only MutateBytes may break the encoding.
        std::string text = message.dump();
        // Senders 2 to 4 take turns at random, so messages arrive under different players' ids.
        ASSERT_NO_THROW(Feed(side, 2 + static_cast<int>(rng() % 3), text));
        // The bytes are bent on top of the structural changes, so this text may no longer be JSON
        // at all.
        MutateBytes(text, rng);
        ASSERT_NO_THROW(Feed(side, 2, text));
        ASSERT_NO_THROW(Feed(side, 2, seed.dump()));  // the seed itself, after the damage
        // Three packets for each of 22 seeds over 300 rounds make 19,800 a side and 39,600 in all.
        fed += 3;
      }
    }
    // No message, a "welcome" sent to a host included, may change which role the side plays.
    EXPECT_TRUE(side.impl.isHost == hosting);
  }
  EXPECT_GT(fed, 0u);
}

}  // namespace
}  // namespace qs::test
