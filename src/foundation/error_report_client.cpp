/*
 * Sends error events to a reporting service from one background thread. Init turns the DSN into an
 * envelope URL and an auth header, queues envelopes kept by earlier runs and starts the worker.
 * CaptureMessage builds a scrubbed event from the scope under scopeMutex_ and queues it under
 * queueMutex_. The worker posts each envelope outside the lock and keeps the ones that fail for a
 * retryable reason. Close aborts a post in flight, stops the worker and keeps whatever is still
 * queued for the next Init.
 */
#include "foundation/error_report_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>

#include "foundation/deployment_settings.h"
#include "foundation/log_scrubber.h"
#include "foundation/logger.h"
#include "foundation/secure_transfer.h"
#include "platform/file_io.h"

namespace ravo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kClientName = "ravo.error-reporter/1.0.0";
// Keep stops writing once the pending folder holds this many entries, so later undeliverable
// reports are dropped rather than stored.
constexpr std::size_t kMaxKeptEnvelopes = 50;
// An envelope holds one event of text, no attachment: far below this.
constexpr std::uint64_t kMaxKeptEnvelopeBytes = platform::kMaxDocumentBytes;

const char* LevelText(int level) {
  switch (level) {
    case -1: return "debug";
    case 0: return "info";
    case 1: return "warning";
    case 3: return "fatal";
    default: return "error";
  }
}

// Each draw supplies only its low four bits, one hex digit, so 32 draws make a 128-bit id; callers
// hold scopeMutex_ because the generator is shared.
std::string RandomHex32(std::mt19937_64& gen) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) out += digits[gen() & 15];
  return out;
}

// UTC to whole seconds in ISO 8601 form with a trailing Z; gmtime_r fills a local tm rather than a
// shared buffer, so concurrent captures do not clash.
std::string UtcNowText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// A report never carries a secret: every text in it passes the log scrubber.
std::string Scrub(const std::string& text) {
  try {
    return ScrubLogText(text);
  } catch (...) {
    // If the scrubber throws, the whole text is masked at the same length rather than sent
    // unscrubbed.
    return std::string(text.size(), '*');
  }
}

// A value under a secret name is masked whole: on its own ("hunter2") it
// would not look like a secret to the scrubber.
std::string ScrubNamed(const std::string& name, const std::string& text) {
  return IsSecretName(name) ? std::string(text.size(), '*') : Scrub(text);
}

// Recurses through objects and arrays; once a key is a secret name, every string below it is
// masked and every other non-null leaf becomes "*", so if "pw" is a secret name, {"pw": {"n": 5}}
// gives {"pw": {"n": "*"}}.
nlohmann::json ScrubJson(const nlohmann::json& value, bool secret) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    return secret ? std::string(text.size(), '*') : Scrub(text);
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) out[key] = ScrubJson(member, secret || IsSecretName(key));
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(ScrubJson(item, secret));
    return out;
  }
  return secret && !value.is_null() ? nlohmann::json("*") : value;
}

// Progress callback: a non-zero return makes curl abort the transfer, which it does once Close
// sets abort_, so the join in Close does not wait out a slow post.
int AbortOnClose(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

ErrorReportClient::~ErrorReportClient() { Close(); }

// The lock is held throughout, so Init and Close cannot interleave; codes: 1 already running, 2
// empty release or environment, 3 no database folder, 4 no URL handle, 5 unparsable DSN, 6 not
// https or missing key, host or project.
int ErrorReportClient::Init(ErrorReportOptions options) {
  std::unique_lock lock(queueMutex_);
  if (running_) return 1;
  if (options.release.empty() || options.environment.empty()) return 2;
  std::error_code ec;
  if (!fs::is_directory(options.databaseFolder, ec)) return 3;

  // The DSN names the project's envelope endpoint and the public key.
  CURLU* dsn = curl_url();
  if (!dsn) return 4;
  int result = 0;
  if (curl_url_set(dsn, CURLUPART_URL, options.dsn.c_str(), 0) != CURLUE_OK) {
    result = 5;
  } else {
    std::string scheme = UrlPart(dsn, CURLUPART_SCHEME);
    std::string key = UrlPart(dsn, CURLUPART_USER);
    std::string host = UrlPart(dsn, CURLUPART_HOST);
    std::string port = UrlPart(dsn, CURLUPART_PORT);
    std::string path = UrlPart(dsn, CURLUPART_PATH);
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::string project = path.substr(path.rfind('/') + 1);
    std::string prefix = path.substr(0, path.rfind('/'));
    if (scheme != "https" || key.empty() || host.empty() || project.empty()) {
      result = 6;
    } else {
      envelopeUrl_ = "https://" + host + (port.empty() ? "" : ":" + port) + prefix + "/api/" + project + "/envelope/";
      authHeader_ = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=" + std::string(kClientName) + ", sentry_key=" + key;
    }
  }
  curl_url_cleanup(dsn);
  if (result != 0) return result;

  options.sampleRate = std::clamp(options.sampleRate, 0.0, 1.0);
  options_ = std::move(options);
  running_ = true;
  stopping_ = false;
  abort_ = false;
  // Kept envelopes are queued before the worker starts, so they go out ahead of any new event.
  const std::vector<IgnoredEnvelope> ignored = RestoreKept();
  worker_ = std::thread([this] { Work(); });
  lock.unlock();
  for (const auto& [file, odd] : ignored) {
    RAVO_LOG_ONCE(kLogError, "Ignoring error report \"{}\": it is {}", file.string(), odd);
  }
  return 0;
}

void ErrorReportClient::Close() {
  std::deque<Envelope> left;
  {
    std::lock_guard lock(queueMutex_);
    if (!running_) return;
    // stopping_ wakes the worker out of its wait; abort_ makes a post in flight fail, and the
    // worker then keeps that envelope.
    stopping_ = true;
    abort_ = true;
  }
  queueChanged_.notify_all();
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard lock(queueMutex_);
    left.swap(queue_);
    running_ = false;
  }
  // Leftovers are written only after the worker has ended and outside the lock, since Keep does
  // file I/O and takes scopeMutex_.
  for (const auto& envelope : left) Keep(envelope);
}

void ErrorReportClient::SetUser(nlohmann::json user) {
  std::lock_guard lock(scopeMutex_);
  user_ = std::move(user);
}

void ErrorReportClient::SetTag(const std::string& key, const std::string& value) {
  std::lock_guard lock(scopeMutex_);
  tags_[key] = value;
}

void ErrorReportClient::SetExtra(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(scopeMutex_);
  extras_[key] = std::move(value);
}

void ErrorReportClient::RemoveExtra(const std::string& key) {
  std::lock_guard lock(scopeMutex_);
  extras_.erase(key);
}

bool ErrorReportClient::CaptureMessage(int level, const std::string& logger, const std::string& message) {
  {
    std::lock_guard lock(queueMutex_);
    if (!running_ || stopping_) return false;
  }
  std::string eventId;
  nlohmann::json event;
  {
    std::lock_guard lock(scopeMutex_);
    double draw = std::uniform_real_distribution<double>(0.0, 1.0)(sampler_);
    // The draw lies in [0, 1), so a rate of 1 sends every event and a rate of 0 sends none.
    if (!(draw < options_.sampleRate)) return true;  // sampled out: captured, not sent
    eventId = RandomHex32(sampler_);
    nlohmann::json tags = nlohmann::json::object();
    for (const auto& [key, value] : tags_) tags[key] = ScrubNamed(key, value);
    nlohmann::json extra = nlohmann::json::object();
    for (const auto& [key, value] : extras_) extra[key] = ScrubJson(value, IsSecretName(key));
    event = {{"event_id", eventId},
             {"timestamp", UtcNowText()},
             {"platform", "native"},
             {"level", LevelText(level)},
             {"logger", logger},
             {"message", {{"formatted", Scrub(message)}}},
             {"release", options_.release},
             {"environment", options_.environment},
             {"tags", tags},
             {"extra", extra},
             {"sdk", {{"name", "ravo.error-reporter"}, {"version", "1.0.0"}}}};
    if (!user_.is_null()) event["user"] = user_;
  }
  std::string payload = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::json header = {{"event_id", eventId}, {"dsn", options_.dsn}, {"sent_at", UtcNowText()}};
  nlohmann::json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  // An envelope is three newline-ended lines: the header, the item header whose length is the
  // payload's byte count, and the payload.
  Envelope envelope{header.dump() + "\n" + item.dump() + "\n" + payload + "\n", {}};
  {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(std::move(envelope));
  }
  queueChanged_.notify_all();
  return true;
}

// True at once when the client does not run; otherwise waits until the queue is empty and no post
// is in flight, which the worker signals after each envelope.
bool ErrorReportClient::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(queueMutex_);
  return queueChanged_.wait_for(lock, limit, [&] { return !running_ || (queue_.empty() && !busy_); });
}

void ErrorReportClient::Work() {
  std::unique_lock lock(queueMutex_);
  for (;;) {
    queueChanged_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // On stop the worker leaves without draining the queue; Close keeps what remains.
    if (stopping_) return;
    Envelope envelope = std::move(queue_.front());
    queue_.pop_front();
    // busy_ covers the time between popping and finishing, so Flush cannot see an empty queue
    // while the last envelope is still being posted.
    busy_ = true;
    lock.unlock();
    bool delivered = Post(envelope.bytes);
    std::error_code ec;
    // A delivered kept envelope is deleted from disk, a failed new one is kept, and a failed kept
    // one stays where it is for the next start.
    if (delivered && !envelope.keptFile.empty()) fs::remove(envelope.keptFile, ec);
    if (!delivered && envelope.keptFile.empty()) Keep(envelope);
    lock.lock();
    busy_ = false;
    queueChanged_.notify_all();
  }
}

bool ErrorReportClient::Post(const std::string& bytes) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, authHeader_.c_str());
  // An empty Expect header stops curl from waiting for a 100-continue reply before it sends the
  // body.
  headers = curl_slist_append(headers, "Expect:");
  long status = 0;
  CURLcode code;
  {
    SecureTransfer secure(curl, DeploymentSettings::Current(), options_.limits);
    curl_easy_setopt(curl, CURLOPT_URL, envelopeUrl_.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bytes.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kClientName);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortOnClose);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort_);
    code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
  }
  curl_slist_free_all(headers);
  if (code != CURLE_OK) return false;
  // Busy or failing service: keep it for later. Any other refusal is final,
  // since sending the same envelope again would be refused again.
  return !(status == 429 || status >= 500);
}

void ErrorReportClient::Keep(const Envelope& envelope) {
  // Envelopes that came from the pending folder already have a file and are never written again.
  if (!envelope.keptFile.empty()) return;
  fs::path folder = options_.databaseFolder / "pending";
  std::error_code ec;
  // Only a folder of the user's own: a link in its place would take the
  // reports elsewhere.
  std::string why;
  if (!platform::EnsurePrivateFolder(folder, platform::WiderFolder::kNarrow, &why)) {
    // A folder can only be refused for its owner; anything else is named.
    const std::string odd = platform::OddEntryAt(folder);
    if (!odd.empty() && odd != "a folder") why = "it is " + odd;
    RAVO_LOG_ONCE(kLogError, "Cannot keep error reports in \"{}\": {}", folder.string(), why);
    return;
  }
  std::size_t count = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++count;
  if (count >= kMaxKeptEnvelopes) return;  // the folder never grows without bound
  std::string id;
  {
    std::lock_guard lock(scopeMutex_);
    id = RandomHex32(sampler_);
  }
  // A kept report is private to the user and never half written.
  platform::WriteFileAtomically(folder / (id + ".envelope"), envelope.bytes, 0600);
}

// Runs inside Init under queueMutex_ before the worker exists; each entry read as kOk with content
// is queued with its path, so the worker can delete it after delivery.
std::vector<ErrorReportClient::IgnoredEnvelope> ErrorReportClient::RestoreKept() {
  std::vector<IgnoredEnvelope> ignored;
  fs::path folder = options_.databaseFolder / "pending";
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".envelope") continue;
    // Only what this client kept is sent again: a FIFO, a device, a link (to
    // any file of the user's) or a huge file under the name is skipped, never
    // waited on, followed or read whole.
    platform::ReadFileResult kept = platform::ReadOwnFile(it->path(), kMaxKeptEnvelopeBytes);
    if (!kept.oddEntry.empty()) ignored.push_back({it->path(), kept.oddEntry});
    if (kept.status == platform::ReadFileStatus::kOk && !kept.bytes.empty()) {
      queue_.push_back(Envelope{std::move(kept.bytes), it->path()});
    }
  }
  return ignored;
}

}  // namespace ravo
