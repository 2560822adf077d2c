// The updater's HTTP getter on libcurl: one GET, the status checked before any byte reaches the
// sink, the body in 64 KiB pieces, redirects followed by hand so each hop's scheme is checked.
#include "launcher/Update.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace qs::update {
namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr int kMaxRedirects = 5;
constexpr std::size_t kMaxHost = 255;
constexpr std::size_t kMaxPath = 2047;

// curl's global set-up has to be done before the first easy handle; call_once keeps it to one run
// when several threads fetch at the same time.
void StartCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The address's scheme when it is an http or https address with a host and path we accept.
std::string WebScheme(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return {};
  std::string scheme;
  // With no flags set, curl refuses an address without a scheme instead of guessing one.
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    char* host = nullptr;
    char* path = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
      std::string candidate = part;
      if ((candidate == "http" || candidate == "https") && host[0] != '\0' && std::strlen(host) <= kMaxHost &&
          std::strlen(path) <= kMaxPath)
        scheme = candidate;
    }
    // The three start as null, and curl_free accepts null, so this also holds when one of the
    // reads above failed and the later ones never ran.
    curl_free(part);
    curl_free(host);
    curl_free(path);
  }
  curl_url_cleanup(parsed);
  return scheme;
}

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// One request's state, shared with the write callback.
struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  // Body bytes not yet handed on, never more than kPieceBytes. What is left when the transfer ends
  // is handed over by HttpGet.
  std::vector<std::uint8_t> piece;
  // The length the server announced, 0 when it gave none; the sink gets it with each piece.
  std::uint64_t total = 0;
  long status = 0;
  bool statusRead = false;
  // Tells a refusal by the sink from a broken connection: curl reports only that the transfer
  // failed.
  bool sinkStopped = false;

  bool Hand(const std::uint8_t* bytes, std::size_t count) {
    if ((*sink)(bytes, count, total)) return true;
    sinkStopped = true;
    return false;
  }
};

bool IsRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// curl's write callback: any return other than the number of bytes given ends the transfer with an
// error.
std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!transfer.statusRead) {
    // Body bytes come after the headers, so status and length are known at the first call. curl
    // gives -1 for an unknown length, which becomes 0 here.
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &transfer.status);
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    transfer.total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    transfer.statusRead = true;
  }
  if (IsRedirect(transfer.status)) return bytes;  // a redirect's own body is not the answer
  // Ends the transfer at an error page's first bytes; HttpGet then finds the status, 404 for
  // instance, and puts it in its message.
  if (transfer.status != 200) return 0;
  const auto* in = reinterpret_cast<const std::uint8_t*>(data);
  std::size_t used = 0;
  while (used < bytes) {
    // Fills the piece up to exactly 64 KiB: with 60000 bytes held and 10000 arriving, 5536
    // complete it and go to the sink, and the other 4464 start the next one.
    const std::size_t take = std::min(bytes - used, kPieceBytes - transfer.piece.size());
    transfer.piece.insert(transfer.piece.end(), in + used, in + used + take);
    used += take;
    if (transfer.piece.size() == kPieceBytes) {
      const bool carryOn = transfer.Hand(transfer.piece.data(), transfer.piece.size());
      transfer.piece.clear();
      if (!carryOn) return 0;
    }
  }
  return bytes;
}

}  // namespace

// A name that is a full address replaces the base, so a feed can point to another host. Otherwise
// exactly one slash is put between them when the base lacks it: "feed" and "feed/" both give
// "feed/x.zip".
std::string JoinUrl(const std::string& base, const std::string& name) {
  if (name.find("://") != std::string::npos) return name;
  if (base.empty()) return name;
  return base.back() == '/' ? base + name : base + "/" + name;
}

// True only when a 200 answer came in whole and the sink took every piece. The sink runs on the
// calling thread, and an empty body never calls it. On failure it may already have had part of the
// body, so callers must drop what they gathered.
bool HttpGet(const std::string& url, int timeoutMs, const BodySink& sink, std::string* error) {
  std::string scheme = WebScheme(url);
  if (scheme.empty()) {
    SetError(error, "not a web address: " + url);
    return false;
  }
  StartCurlOnce();
  CURL* curl = curl_easy_init();
  if (!curl) {
    SetError(error, "couldn't reach " + url + " (error " + std::to_string(CURLE_FAILED_INIT) + ")");
    return false;
  }
  // Rounded up to whole seconds, 1500 ms to 2, and never below 1, because curl takes 0 as no stall
  // limit at all.
  const long stallSeconds = std::max(1L, static_cast<long>((timeoutMs + 999) / 1000));
  Transfer transfer;
  transfer.curl = curl;
  transfer.sink = &sink;
  transfer.piece.reserve(kPieceBytes);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Emberwell-Updater/1.0");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The loop below follows redirects itself; if curl did, WebScheme and the https-to-http test
  // would not see the hops between.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time-outs, which don't go well with threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kPieceBytes));
  // A connect time-out and a stall limit, never a total: a slow, big download goes on.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
  // Gives up when less than one byte a second arrives over stallSeconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  std::string current = url;
  bool ok = false;
  // Hops 0 to 5 make at most six requests. A redirect on the last one isn't followed and ends as
  // "the server answered 302" or the like.
  for (int hop = 0;; ++hop) {
    transfer.status = 0;
    // Without this reset, the next answer would be judged by the redirect's status and its body
    // thrown away.
    transfer.statusRead = false;
    transfer.total = 0;
    transfer.piece.clear();
    curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    // Asked again here because WriteBody never runs for an answer without a body.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) {
      // The sink comes first, as its refusal happens under a status of 200 and would otherwise
      // read as a broken download. An error text that is already there is kept. A status of 0
      // means that no answer came.
      if (transfer.sinkStopped) {
        if (error && error->empty()) *error = "cancelled";
      } else if (status != 0 && status != 200 && !IsRedirect(status)) {
        SetError(error, "the server answered " + std::to_string(status) + " for " + url);
      } else if (status != 0) {
        SetError(error, "the download broke off");
      } else {
        SetError(error, "couldn't reach " + url + " (error " + std::to_string(static_cast<int>(code)) + ")");
      }
      break;
    }
    if (IsRedirect(status) && hop < kMaxRedirects) {
      char* location = nullptr;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      if (location) {
        // curl owns the location text and has already made it absolute; the copy outlasts the next
        // request on this handle.
        const std::string next = location;
        const std::string nextScheme = WebScheme(next);
        if (nextScheme.empty()) {
          SetError(error, "not a web address: " + next);
          break;
        }
        // As the system's default policy: no redirect from https down to http.
        if (!(scheme == "https" && nextScheme == "http")) {
          current = next;
          // The scheme moves with each hop, so http to https and back to http is stopped at the
          // last step. A refused hop falls through to the status error below.
          scheme = nextScheme;
          continue;
        }
      }
    }
    if (status != 200) {
      SetError(error, "the server answered " + std::to_string(status) + " for " + url);
      break;
    }
    // The last, shorter piece: of 100000 bytes WriteBody hands on 65536 and this the other 34464.
    // A body under 64 KiB arrives only here, and a refusal now still fails the whole request.
    if (!transfer.piece.empty() && !transfer.Hand(transfer.piece.data(), transfer.piece.size())) {
      if (error && error->empty()) *error = "cancelled";
      break;
    }
    ok = true;
    break;
  }
  curl_easy_cleanup(curl);
  return ok;
}

}  // namespace qs::update
