// string.find, match, gmatch and gsub over Lua's patterns, answering exactly as Lua's own but
// with a matcher that looks at the time limit every few thousand steps: a pattern that
// backtracks (("a*"):rep(20) .. "b" on forty a's) spends its whole time inside one C call, where
// the hook never fires.
#include "script/LuaInternal.h"

#include <cctype>
#include <cstring>

namespace qs::lua_detail {

namespace {

// Introduces a class such as %a in a pattern and a capture such as %1 in a replacement string.
constexpr char kEscape = '%';
// A lone ']' isn't listed, because outside a set the matcher takes it literally.
constexpr const char* kSpecials = "^$*+?.([%-";
// Limits how deeply Match may nest, not how often it runs in total, which bounds the use of the C
// stack.
constexpr int kMaxMatchCalls = 200;
constexpr int kMaxCaptures = 32;
// The two negative values are markers stored in a capture's len. A real length is never negative,
// so code that reads len must test for them before using it as a size.
constexpr int kCapUnfinished = -1;
constexpr int kCapPosition = -2;
// A power of two, so the rhythm holds even when the unsigned counter wraps to zero.
constexpr unsigned kStepsBetweenChecks = 4096;

// The pointers lead into strings owned by Lua, which must stay reachable for as long as the state
// is used. Only the captures below level hold meaningful data. PrepState and then ReprepState must
// run before Match.
struct MatchState {
  const char* src_init;
  const char* src_end;
  const char* p_end;
  lua_State* L;
  int matchdepth;
  unsigned char level;
  unsigned steps;
  struct {
    const char* init;
    std::ptrdiff_t len;
  } capture[kMaxCaptures];
};

// Match calls this on entry, and each retry of MaxExpand and MinExpand enters Match again, so
// backtracking is counted.
void Step(MatchState* ms) {
  if (++ms->steps % kStepsBetweenChecks == 0) CheckTime(ms->L);
}

// Turns the digit after '%' into an index: '1' becomes 0, while '0' becomes -1 and is refused. A
// capture that is still open is refused too, as in "(a%1)".
int CheckCapture(MatchState* ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms->level || ms->capture[l].len == kCapUnfinished)
    return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
  return l;
}

// Scans downwards so that ')' closes the innermost open capture. In "((a)b)" the first ')' finds
// index 1; by the second, that one has a length and index 0 is found.
int CaptureToClose(MatchState* ms) {
  int level = ms->level;
  for (level--; level >= 0; level--)
    if (ms->capture[level].len == kCapUnfinished) return level;
  return luaL_error(ms->L, "invalid pattern capture");
}

// Returns the position just past one single-character item, which is where a repetition sign would
// stand: for "[a-z]*" that is the '*'. The result may equal p_end, where reading it yields the
// string's terminating zero.
const char* ClassEnd(MatchState* ms, const char* p) {
  switch (*p++) {
    case kEscape:
      if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (ends with '%%')");
      return p + 1;
    case '[':
      if (*p == '^') p++;
      // The body runs before ']' is tested, so a ']' that comes first is a member of the set:
      // "[]]" holds just that character.
      do {
        if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (missing ']')");
        if (*(p++) == kEscape && p < ms->p_end) p++;
      } while (*p != ']');
      return p + 1;
    default: return p;
  }
}

// c must be in the range of unsigned char, as the ctype functions require. An upper-case class
// letter inverts the result.
bool MatchClass(int c, int cl) {
  bool res;
  switch (std::tolower(cl)) {
    case 'a': res = std::isalpha(c); break;
    case 'c': res = std::iscntrl(c); break;
    case 'd': res = std::isdigit(c); break;
    case 'g': res = std::isgraph(c); break;
    case 'l': res = std::islower(c); break;
    case 'p': res = std::ispunct(c); break;
    case 's': res = std::isspace(c); break;
    case 'u': res = std::isupper(c); break;
    case 'w': res = std::isalnum(c); break;
    case 'x': res = std::isxdigit(c); break;
    // Returns before the inversion below, so an escaped character that names no class matches only
    // itself, even if it is upper case.
    default: return cl == c;
  }
  if (std::isupper(cl)) res = !res;
  return res;
}

// p points at '[' and ec at the closing ']'. sig is the answer for a character found in the set,
// so '^' flips both outcomes.
bool MatchBracketClass(int c, const char* p, const char* ec) {
  bool sig = true;
  if (*(p + 1) == '^') {
    sig = false;
    p++;
  }
  while (++p < ec) {
    if (*p == kEscape) {
      p++;
      if (MatchClass(c, static_cast<unsigned char>(*p))) return sig;
    } else if (*(p + 1) == '-' && (p + 2 < ec)) {
      // A '-' makes a range only when an end character follows inside the set; in "[a-]" it stands
      // for itself. For "[a-c]" and 'b' the test is 97 <= 98 <= 99.
      p += 2;
      if (static_cast<unsigned char>(*(p - 2)) <= c && c <= static_cast<unsigned char>(*p)) return sig;
    } else if (static_cast<unsigned char>(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

bool SingleMatch(MatchState* ms, const char* s, const char* p, const char* ep) {
  // At the end of the text nothing matches, not even '.', and this is also what stops the counting
  // loop in MaxExpand.
  if (s >= ms->src_end) return false;
  const int c = static_cast<unsigned char>(*s);
  switch (*p) {
    case '.': return true;
    case kEscape: return MatchClass(c, static_cast<unsigned char>(*(p + 1)));
    case '[': return MatchBracketClass(c, p, ep - 1);
    default: return static_cast<unsigned char>(*p) == c;
  }
}

const char* Match(MatchState* ms, const char* s, const char* p);

// p points at the two delimiters. With "()" on "(a(b)c)d", cont goes 1, 2, 1, 0 and the result
// points at 'd'.
const char* MatchBalance(MatchState* ms, const char* s, const char* p) {
  if (p >= ms->p_end - 1) luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
  if (*s != *p) return nullptr;
  const int b = *p;
  const int e = *(p + 1);
  int cont = 1;
  while (++s < ms->src_end) {
    // The closing delimiter is tested first, so when both delimiters are the same character the
    // second one ends the match.
    if (*s == e) {
      if (--cont == 0) return s + 1;
    } else if (*s == b) {
      cont++;
    }
  }
  return nullptr;
}

// Takes as many characters as it can, then gives them back one by one until the rest matches.
// "a*ab" on "aab" counts 2, fails on "b", and succeeds with i at 1. i is signed because the loop
// ends at -1.
const char* MaxExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
  std::ptrdiff_t i = 0;
  while (SingleMatch(ms, s + i, p, ep)) i++;
  while (i >= 0) {
    const char* res = Match(ms, (s + i), ep + 1);
    if (res) return res;
    i--;
  }
  return nullptr;
}

// Tries the rest of the pattern first and takes another character only when that fails, so the
// shortest repetition wins.
const char* MinExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
  for (;;) {
    const char* res = Match(ms, s, ep + 1);
    if (res != nullptr) return res;
    if (SingleMatch(ms, s, p, ep)) {
      s++;
    } else {
      return nullptr;
    }
  }
}

// what is the marker stored as the length: unfinished for '(' or position for "()". If the rest
// fails, the level drops again, so the caller can try another path with the captures it had
// before.
const char* StartCapture(MatchState* ms, const char* s, const char* p, int what) {
  int level = ms->level;
  if (level >= kMaxCaptures) luaL_error(ms->L, "too many captures");
  ms->capture[level].init = s;
  ms->capture[level].len = what;
  ms->level = static_cast<unsigned char>(level + 1);
  const char* res = Match(ms, s, p);
  if (res == nullptr) ms->level--;
  return res;
}

const char* EndCapture(MatchState* ms, const char* s, const char* p) {
  const int l = CaptureToClose(ms);
  ms->capture[l].len = s - ms->capture[l].init;
  const char* res = Match(ms, s, p);
  // Reopened so that another path can close it elsewhere. "(a-)b" on "aab" closes the capture at
  // lengths 0 and 1 in vain before 2 succeeds.
  if (res == nullptr) ms->capture[l].len = kCapUnfinished;
  return res;
}

const char* MatchCapture(MatchState* ms, const char* s, int l) {
  l = CheckCapture(ms, l);
  const std::size_t len = static_cast<std::size_t>(ms->capture[l].len);
  // The length is compared before the bytes so that memcmp stays inside the text. A position
  // capture's -2 turns into a huge size here and simply fails to match.
  if (static_cast<std::size_t>(ms->src_end - s) >= len && std::memcmp(ms->capture[l].init, s, len) == 0)
    return s + len;
  return nullptr;
}

// Returns the end of the match, or null. Plain items advance within the loop; captures and
// repetitions recurse, because they need the result of the rest before they can settle.
const char* Match(MatchState* ms, const char* s, const char* p) {
  Step(ms);
  // Starting from 200, the 200th nested call leaves 0 and the 201st raises the error.
  if (ms->matchdepth-- == 0) luaL_error(ms->L, "pattern too complex");
  while (true) {
    if (p == ms->p_end) break;
    switch (*p) {
      case '(':
        if (*(p + 1) == ')') {
          s = StartCapture(ms, s, p + 2, kCapPosition);
        } else {
          s = StartCapture(ms, s, p + 1, kCapUnfinished);
        }
        goto done;
      case ')': s = EndCapture(ms, s, p + 1); goto done;
      case '$':
        // '$' is an anchor only as the last character of the pattern; in "a$b" it is literal.
        if ((p + 1) != ms->p_end) goto dflt;
        s = (s == ms->src_end) ? s : nullptr;
        goto done;
      case kEscape:
        switch (*(p + 1)) {
          case 'b':
            s = MatchBalance(ms, s, p + 2);
            if (s != nullptr) {
              // Skips the four characters of "%bxy".
              p += 4;
              continue;
            }
            goto done;
          case 'f': {
            p += 2;
            if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
            const char* ep = ClassEnd(ms, p);
            // Both ends of the text count as a zero byte: the start through this test, the end
            // through the terminator that Lua keeps after each string. "%f[%w]" on " ab" matches
            // before 'a', since the space is outside the set and 'a' is in it.
            const char previous = (s == ms->src_init) ? '\0' : *(s - 1);
            if (!MatchBracketClass(static_cast<unsigned char>(previous), p, ep - 1) &&
                MatchBracketClass(static_cast<unsigned char>(*s), p, ep - 1)) {
              p = ep;
              continue;
            }
            s = nullptr;
            goto done;
          }
          case '0': case '1': case '2': case '3': case '4':
          case '5': case '6': case '7': case '8': case '9':
            s = MatchCapture(ms, s, static_cast<unsigned char>(*(p + 1)));
            if (s != nullptr) {
              p += 2;
              continue;
            }
            goto done;
          default: goto dflt;
        }
      default:
      dflt: {
        const char* ep = ClassEnd(ms, p);
        if (!SingleMatch(ms, s, p, ep)) {
          // These three suffixes accept zero occurrences, so the item is skipped. With '+' or no
          // suffix the match fails.
          if (*ep == '*' || *ep == '?' || *ep == '-') {
            p = ep + 1;
            continue;
          }
          s = nullptr;
        } else {
          switch (*ep) {
            case '?': {
              // Tries with the character first; if the rest fails, the loop goes on as though the
              // item were absent.
              const char* res = Match(ms, s + 1, ep + 1);
              if (res != nullptr) {
                s = res;
              } else {
                p = ep + 1;
                continue;
              }
              break;
            }
            // The first occurrence is already matched, so only the further ones are left to
            // expand.
            case '+': s = MaxExpand(ms, s + 1, p, ep); break;
            case '*': s = MaxExpand(ms, s, p, ep); break;
            case '-': s = MinExpand(ms, s, p, ep); break;
            default:
              s++;
              p = ep;
              continue;
          }
        }
        goto done;
      }
    }
  }
done:
  // Restores the depth on each normal exit. A raised error skips this, but ReprepState sets the
  // depth afresh before the next attempt.
  ms->matchdepth++;
  return s;
}

// Without captures, index 0 stands for the whole match from s to e. For a position capture the
// integer is pushed onto the stack and the returned size is kCapPosition converted, so callers
// must convert it back and test for it.
std::size_t GetOneCapture(MatchState* ms, int i, const char* s, const char* e, const char** cap) {
  if (i >= ms->level) {
    if (i != 0) luaL_error(ms->L, "invalid capture index %%%d", i + 1);
    *cap = s;
    return static_cast<std::size_t>(e - s);
  }
  const std::ptrdiff_t capl = ms->capture[i].len;
  *cap = ms->capture[i].init;
  if (capl == kCapUnfinished) {
    luaL_error(ms->L, "unfinished capture");
  } else if (capl == kCapPosition) {
    lua_pushinteger(ms->L, (ms->capture[i].init - ms->src_init) + 1);
  }
  return static_cast<std::size_t>(capl);
}

void PushOneCapture(MatchState* ms, int i, const char* s, const char* e) {
  const char* cap;
  const std::ptrdiff_t l = static_cast<std::ptrdiff_t>(GetOneCapture(ms, i, s, e, &cap));
  if (l != kCapPosition) lua_pushlstring(ms->L, cap, static_cast<std::size_t>(l));
}

// A null s, as find passes it, means that the whole match isn't added when the pattern has no
// captures.
int PushCaptures(MatchState* ms, const char* s, const char* e) {
  const int nlevels = (ms->level == 0 && s) ? 1 : ms->level;
  luaL_checkstack(ms->L, nlevels, "too many captures");
  for (int i = 0; i < nlevels; i++) PushOneCapture(ms, i, s, e);
  return nlevels;
}

// strpbrk stops at a zero byte, so the search resumes after each one. For the four bytes 'a', 0,
// '%', 'd' the first round finds nothing, upto becomes 2, and the second finds '%'.
bool NoSpecials(const char* p, std::size_t l) {
  std::size_t upto = 0;
  do {
    if (std::strpbrk(p + upto, kSpecials)) return false;
    upto += std::strlen(p + upto) + 1;
  } while (upto <= l);
  return true;
}

const char* MemFind(const char* s1, std::size_t l1, const char* s2, std::size_t l2) {
  if (l2 == 0) return s1;
  if (l2 > l1) return nullptr;
  const char* init;
  l2--;
  // From here l1 counts the possible start positions: a text of 5 and a needle of 2 leave 4. l2 is
  // now the needle's length without its first byte.
  l1 = l1 - l2;
  while (l1 > 0 && (init = static_cast<const char*>(std::memchr(s1, *s2, l1))) != nullptr) {
    init++;
    if (std::memcmp(init, s2 + 1, l2) == 0) return init - 1;
    l1 -= static_cast<std::size_t>(init - s1);
    s1 = init;
  }
  return nullptr;
}

// Gives a position counted from 1. With length 5, -2 becomes 4 and -9 becomes 1. A position beyond
// the end comes back unchanged, so callers must check it.
std::size_t StartPosition(lua_Integer pos, std::size_t len) {
  if (pos > 0) return static_cast<std::size_t>(pos);
  if (pos == 0) return 1;
  if (pos < -static_cast<lua_Integer>(len)) return 1;
  return len + static_cast<std::size_t>(pos) + 1;
}

void PrepState(MatchState* ms, lua_State* L, const char* s, std::size_t ls, const char* p, std::size_t lp) {
  ms->L = L;
  ms->matchdepth = kMaxMatchCalls;
  ms->src_init = s;
  ms->src_end = s + ls;
  ms->p_end = p + lp;
  ms->steps = 0;
}

// Needed before each attempt, since a successful match leaves its captures in place.
void ReprepState(MatchState* ms) {
  ms->level = 0;
  ms->matchdepth = kMaxMatchCalls;
}

int FindAux(lua_State* L, bool find) {
  std::size_t ls, lp;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const std::size_t init = StartPosition(luaL_optinteger(L, 3, 1), ls) - 1;
  // A start right at the end is allowed: ("abc"):find("", 4) returns 4 and 3.
  if (init > ls) {
    luaL_pushfail(L);
    return 1;
  }
  if (find && (lua_toboolean(L, 4) || NoSpecials(p, lp))) {
    const char* s2 = MemFind(s + init, ls - init, p, lp);
    if (s2) {
      lua_pushinteger(L, (s2 - s) + 1);
      lua_pushinteger(L, static_cast<lua_Integer>((s2 - s) + lp));
      return 2;
    }
  } else {
    MatchState ms;
    const char* s1 = s + init;
    // The anchor is handled here and removed, because Match itself treats '^' as an ordinary
    // character.
    const bool anchor = (*p == '^');
    if (anchor) {
      p++;
      lp--;
    }
    PrepState(&ms, L, s, ls, p, lp);
    do {
      ReprepState(&ms);
      const char* res = Match(&ms, s1, p);
      if (res != nullptr) {
        if (find) {
          lua_pushinteger(L, (s1 - s) + 1);
          // res is one past the match counted from 0, which equals the last character counted from
          // 1.
          lua_pushinteger(L, res - s);
          return PushCaptures(&ms, nullptr, nullptr) + 2;
        }
        return PushCaptures(&ms, s1, res);
      }
    } while (s1++ < ms.src_end && !anchor);
  }
  luaL_pushfail(L);
  return 1;
}

int Find(lua_State* L) { return FindAux(L, true); }
int MatchFn(lua_State* L) { return FindAux(L, false); }

// Lives in a userdata held as the iterator's third upvalue. The first two upvalues are the text
// and the pattern, which keeps the pointers valid between calls.
struct GMatchState {
  const char* src;
  const char* p;
  const char* lastmatch;
  MatchState ms;
};

int GMatchAux(lua_State* L) {
  auto* gm = static_cast<GMatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
  // The iterator may be called from another coroutine than the one that created it, so the state
  // is refreshed on each call.
  gm->ms.L = L;
  gm->ms.steps = 0;
  for (const char* src = gm->src; src <= gm->ms.src_end; src++) {
    ReprepState(&gm->ms);
    const char* e = Match(&gm->ms, src, gm->p);
    // An empty match right where the last one ended is skipped. "%a*" over "ab c" yields "ab" and
    // "c", without an empty string between them.
    if (e != nullptr && e != gm->lastmatch) {
      gm->src = gm->lastmatch = e;
      return PushCaptures(&gm->ms, src, e);
    }
  }
  return 0;
}

int GMatch(lua_State* L) {
  std::size_t ls, lp;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const std::size_t init = StartPosition(luaL_optinteger(L, 3, 1), ls) - 1;
  // Leaves exactly the two strings, so that with the userdata they form the closure's three
  // upvalues in order.
  lua_settop(L, 2);
  auto* gm = static_cast<GMatchState*>(lua_newuserdatauv(L, sizeof(GMatchState), 0));
  // One past the end makes the iterator's loop finish without a single attempt.
  const std::size_t start = init > ls ? ls + 1 : init;
  PrepState(&gm->ms, L, s, ls, p, lp);
  gm->src = s + start;
  gm->p = p;
  gm->lastmatch = nullptr;
  lua_pushcclosure(L, &GMatchAux, 3);
  return 1;
}

void AddString(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  std::size_t l;
  lua_State* L = ms->L;
  // A number given as the replacement is converted to a string in place at index 3.
  const char* news = lua_tolstring(L, 3, &l);
  const char* p;
  while ((p = static_cast<const char*>(std::memchr(news, kEscape, l))) != nullptr) {
    luaL_addlstring(b, news, static_cast<std::size_t>(p - news));
    p++;
    if (*p == kEscape) {
      luaL_addchar(b, *p);
    } else if (*p == '0') {
      luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
    } else if (std::isdigit(static_cast<unsigned char>(*p))) {
      const char* cap;
      const std::ptrdiff_t resl = static_cast<std::ptrdiff_t>(GetOneCapture(ms, *p - '1', s, e, &cap));
      if (resl == kCapPosition) {
        // GetOneCapture has pushed the position; this pops it and appends its digits.
        luaL_addvalue(b);
      } else {
        luaL_addlstring(b, cap, static_cast<std::size_t>(resl));
      }
    } else {
      luaL_error(L, "invalid use of '%c' in replacement string", kEscape);
    }
    // Drops everything up to and including the character after '%': for "x%1y" 4 - 3 leaves 1.
    l -= static_cast<std::size_t>(p + 1 - news);
    news = p + 1;
  }
  luaL_addlstring(b, news, l);
}

// Whether anything was replaced: false keeps the original text.
bool AddValue(MatchState* ms, luaL_Buffer* b, const char* s, const char* e, int tr) {
  lua_State* L = ms->L;
  switch (tr) {
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      const int n = PushCaptures(ms, s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      // The key is the first capture, or the whole match if there are none.
      PushOneCapture(ms, 0, s, e);
      lua_gettable(L, 3);
      break;
    default:
      AddString(ms, b, s, e);
      return true;
  }
  if (!lua_toboolean(L, -1)) {
    // Popped before the text is added, because the buffer may keep its own slot on the stack and
    // expects it on top.
    lua_pop(L, 1);
    luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
    return false;
  }
  if (!lua_isstring(L, -1)) return luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  luaL_addvalue(b);
  return true;
}

int Gsub(lua_State* L) {
  std::size_t srcl, lp;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checklstring(L, 2, &lp);
  const char* lastmatch = nullptr;
  const int tr = lua_type(L, 3);
  // The default can't cut anything short: a text of n characters has n + 1 places to match, so an
  // empty pattern on "abc" is replaced 4 times.
  const lua_Integer max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
  const bool anchor = (*p == '^');
  lua_Integer n = 0;
  bool changed = false;
  MatchState ms;
  luaL_Buffer b;
  luaL_argexpected(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                   "string/function/table");
  luaL_buffinit(L, &b);
  if (anchor) {
    p++;
    lp--;
  }
  PrepState(&ms, L, src, srcl, p, lp);
  while (n < max_s) {
    ReprepState(&ms);
    const char* e = Match(&ms, src, p);
    if (e != nullptr && e != lastmatch) {
      n++;
      // AddValue stands on the left so that it runs even after changed has become true.
      changed = AddValue(&ms, &b, src, e, tr) || changed;
      src = lastmatch = e;
    } else if (src < ms.src_end) {
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  // The original string is returned and the buffer dropped. n can still be above zero, for
  // instance when the function returned nil for each match.
  if (!changed) {
    lua_pushvalue(L, 1);
  } else {
    luaL_addlstring(&b, src, static_cast<std::size_t>(ms.src_end - src));
    luaL_pushresult(&b);
  }
  lua_pushinteger(L, n);
  return 2;
}

}  // namespace

// Expects the table that receives the functions on top of the stack, and leaves it there.
void BoundStringLibrary(lua_State* L) {
  const luaL_Reg functions[] = {{"find", &Find}, {"match", &MatchFn}, {"gmatch", &GMatch}, {"gsub", &Gsub}};
  for (const luaL_Reg& f : functions) {
    lua_pushcfunction(L, f.func);
    lua_setfield(L, -2, f.name);
  }
  BoundStringRep(L);
}

}  // namespace qs::lua_detail
